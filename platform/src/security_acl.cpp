// Access-control lists: building them from explicit-access entries, the
// effective list of an object from the lists above it, and the access
// check a guarded process goes through.
#include "internal/security.h"
#include "win32/kernel.h"
#include "win32/registry.h"

#include <cstring>

namespace {

// One decoded entry. The sid field holds the raw binary SID, so comparing two strings compares two
// trustees.
struct Ace {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  DWORD mask = 0;
  std::string sid;
};

// A SID takes 8 bytes plus 4 for each subauthority counted in its second byte, so S-1-1-0, with
// one, needs 12. The room test comes first so that neither byte is read past the end.
bool sid_ok(const BYTE *p, size_t room) { return room >= 8 && p[0] == SID_REVISION && p[1] <= 15 && room >= 8 + 4u * p[1]; }

// Reads a list's entries; false when its bytes do not hold a sound list.
bool parse(const void *acl, size_t room, std::vector<Ace> *out) {
  out->clear();
  // No list at all reads as an empty one, which lets SetEntriesInAclA start without an old list.
  if (!acl) return true;
  if (room < sizeof(ACL)) return false;
  ACL head;
  memcpy(&head, acl, sizeof head);
  if (head.AclSize < sizeof(ACL) || head.AclSize > room) return false;
  const BYTE *p = static_cast<const BYTE *>(acl);
  size_t at = sizeof(ACL);
  for (WORD i = 0; i < head.AceCount; ++i) {
    if (at + sizeof(ACE_HEADER) > head.AclSize) return false;
    ACE_HEADER h;
    memcpy(&h, p + at, sizeof h);
    // The minimum of 12 is 4 bytes of header, 4 of mask and the 8 of the shortest SID. It also
    // keeps the subtraction below from wrapping.
    if (h.AceSize < 12 || at + h.AceSize > head.AclSize) return false;
    if (h.AceType != ACCESS_ALLOWED_ACE_TYPE && h.AceType != ACCESS_DENIED_ACE_TYPE) return false;
    if (!sid_ok(p + at + 8, h.AceSize - 8u)) return false;
    Ace a;
    a.type = h.AceType;
    a.flags = h.AceFlags;
    memcpy(&a.mask, p + at + 4, 4);
    // The length comes from the SID's own subauthority count, not from AceSize, so padding after
    // the SID is dropped and a rebuilt entry may be shorter.
    a.sid.assign(reinterpret_cast<const char *>(p + at + 8), 8 + 4u * p[at + 9]);
    out->push_back(a);
    at += h.AceSize;
  }
  return true;
}

std::string build(const std::vector<Ace> &aces) {
  size_t size = sizeof(ACL);
  for (const auto &a : aces) size += 8 + a.sid.size();
  std::string out(size, '\0');
  ACL head{ACL_REVISION, 0, static_cast<WORD>(size), static_cast<WORD>(aces.size()), 0};
  memcpy(out.data(), &head, sizeof head);
  size_t at = sizeof(ACL);
  for (const auto &a : aces) {
    ACE_HEADER h{a.type, a.flags, static_cast<WORD>(8 + a.sid.size())};
    memcpy(out.data() + at, &h, sizeof h);
    memcpy(out.data() + at + 4, &a.mask, 4);
    memcpy(out.data() + at + 8, a.sid.data(), a.sid.size());
    at += h.AceSize;
  }
  return out;
}

size_t acl_room(const ACL *acl) { return acl ? acl->AclSize : 0; }

// Explicit entries first, denials before grants, as Windows orders a list.
std::vector<Ace> canonical(const std::vector<Ace> &aces) {
  // One pass per rank keeps entries of equal rank in their given order. Inherited entries must
  // stay as they came, since their order decides which of them wins.
  std::vector<Ace> out;
  for (int pass = 0; pass < 3; ++pass)
    for (const auto &a : aces) {
      bool inherited = a.flags & INHERITED_ACE;
      int rank = inherited ? 2 : a.type == ACCESS_DENIED_ACE_TYPE ? 0 : 1;
      if (rank == pass) out.push_back(a);
    }
  return out;
}

// Masking drops every other bit, INHERITED_ACE among them, so a new entry from a caller always
// counts as explicit.
BYTE ace_flags(DWORD inheritance) {
  return static_cast<BYTE>(inheritance & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE |
                                          INHERIT_ONLY_ACE));
}

} // namespace

namespace plat::sec {

// The stored form is one flag byte, then the list's raw bytes.
std::string encode_list(bool is_protected, const ACL *acl) {
  std::string out(1, static_cast<char>(is_protected ? 1 : 0));
  if (acl) out.append(reinterpret_cast<const char *>(acl), acl->AclSize);
  return out;
}

// An empty string means no list was stored, and the outputs are then left untouched. A lone flag
// byte is still a list, one without entries.
bool decode_list(const std::string &stored, bool *is_protected, std::string *acl) {
  if (stored.empty()) return false;
  *is_protected = stored[0] & 1;
  *acl = stored.substr(1);
  return true;
}

// The chain starts with the object itself at index 0 and climbs from parent to parent, so nearer
// entries come first in the result. False means no level stores a list, which is different from an
// empty list: check_access allows the first and refuses the second.
bool effective_list(const std::vector<std::string> &chain, bool container, std::string *acl) {
  std::vector<Ace> out;
  bool any = false;
  for (size_t d = 0; d < chain.size(); ++d) {
    bool prot = false;
    std::string bytes;
    if (!decode_list(chain[d], &prot, &bytes)) continue;
    any = true;
    std::vector<Ace> aces;
    if (!parse(bytes.data(), bytes.size(), &aces)) aces.clear(); // a damaged list grants nothing
    for (auto a : aces) {
      if (d == 0) {
        if (a.flags & INHERIT_ONLY_ACE) continue;
      } else {
        bool reaches = container ? (a.flags & CONTAINER_INHERIT_ACE) : (a.flags & OBJECT_INHERIT_ACE);
        // An entry marked no-propagate reaches direct children only: it counts from the parent at
        // d = 1 but not from the grandparent at d = 2.
        if (!reaches || ((a.flags & NO_PROPAGATE_INHERIT_ACE) && d > 1)) continue;
        // Inherit-only spared the ancestor, not this object, so the flag is cleared where the
        // entry takes effect.
        a.flags = static_cast<BYTE>((a.flags & ~INHERIT_ONLY_ACE) | INHERITED_ACE);
      }
      out.push_back(a);
    }
    // A protected list still adds its own entries before it cuts off everything above.
    if (prot) break;
  }
  if (any) *acl = build(out);
  return any;
}

DWORD map_generic(DWORD rights, ObjectKind kind) {
  DWORD r = rights & ~static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  bool key = kind == ObjectKind::Key;
  if (rights & GENERIC_READ) r |= key ? KEY_READ : FILE_GENERIC_READ;
  if (rights & GENERIC_WRITE) r |= key ? KEY_WRITE : FILE_GENERIC_WRITE;
  if (rights & GENERIC_EXECUTE) r |= key ? KEY_EXECUTE : FILE_GENERIC_EXECUTE;
  if (rights & GENERIC_ALL) r |= key ? (KEY_ALL_ACCESS | DELETE | WRITE_DAC | WRITE_OWNER) : FILE_ALL_ACCESS;
  // These bits never decide an access: the WOW64 bits pick a registry view, and SYNCHRONIZE is
  // dropped from request and entry alike, so asking for it alone succeeds.
  return r & ~static_cast<DWORD>(SYNCHRONIZE | (key ? KEY_WOW64_RES : 0));
}

DWORD check_access(const std::vector<std::string> &chain, ObjectKind kind, DWORD rights) {
  const auto sids = process_sids();
  // A process without SIDs is not guarded, so nothing is checked.
  if (sids.empty()) return ERROR_SUCCESS;
  std::string list;
  if (!effective_list(chain, kind != ObjectKind::File, &list)) return ERROR_SUCCESS;
  std::vector<Ace> aces;
  parse(list.data(), list.size(), &aces);
  DWORD wanted = map_generic(rights, kind);
  if (!wanted) return ERROR_SUCCESS;
  // Order decides. If read and write are wanted and the first matching entry grants read, a later
  // denial of read no longer matters, but a denial of write still refuses the whole request.
  for (const auto &a : aces) {
    bool mine = false;
    for (const auto &s : sids) mine = mine || s == a.sid;
    if (!mine) continue;
    DWORD mask = map_generic(a.mask, kind);
    if (a.type == ACCESS_DENIED_ACE_TYPE) {
      if (mask & wanted) return ERROR_ACCESS_DENIED;
      continue;
    }
    wanted &= ~mask;
    if (!wanted) return ERROR_SUCCESS;
  }
  return ERROR_ACCESS_DENIED;
}

} // namespace plat::sec

BOOL GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID *pAce) {
  std::vector<Ace> aces;
  if (!pAcl || !pAce || !parse(pAcl, acl_room(pAcl), &aces) || dwAceIndex >= aces.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The result points into the caller's list and lives only as long as it does. The parse above
  // has proved every AceSize, so this walk stays inside the list.
  auto *p = reinterpret_cast<BYTE *>(pAcl) + sizeof(ACL);
  for (DWORD i = 0; i < dwAceIndex; ++i) {
    ACE_HEADER h;
    memcpy(&h, p, sizeof h);
    p += h.AceSize;
  }
  *pAce = p;
  return TRUE;
}

void BuildExplicitAccessWithNameA(PEXPLICIT_ACCESS_A pExplicitAccess, LPSTR pTrusteeName, DWORD AccessPermissions,
                                  ACCESS_MODE AccessMode, DWORD Inheritance) {
  if (!pExplicitAccess) return;
  pExplicitAccess->grfAccessPermissions = AccessPermissions;
  pExplicitAccess->grfAccessMode = AccessMode;
  pExplicitAccess->grfInheritance = Inheritance;
  pExplicitAccess->Trustee.pMultipleTrustee = nullptr;
  pExplicitAccess->Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  pExplicitAccess->Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  pExplicitAccess->Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  // Only the pointer is kept, so the name must outlive the entry.
  pExplicitAccess->Trustee.ptstrName = pTrusteeName;
}

DWORD SetEntriesInAclA(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_A pListOfExplicitEntries, PACL OldAcl,
                       PACL *NewAcl) {
  if (!NewAcl || (cCountOfExplicitEntries && !pListOfExplicitEntries)) return ERROR_INVALID_PARAMETER;
  *NewAcl = nullptr;
  std::vector<Ace> aces;
  if (!parse(OldAcl, acl_room(OldAcl), &aces)) return ERROR_INVALID_ACL;
  for (ULONG i = 0; i < cCountOfExplicitEntries; ++i) {
    const EXPLICIT_ACCESS_A &e = pListOfExplicitEntries[i];
    std::string sid;
    if (e.Trustee.TrusteeForm == TRUSTEE_IS_NAME) {
      sid = plat::sec::sid_of_name(e.Trustee.ptstrName);
    } else if (e.Trustee.TrusteeForm == TRUSTEE_IS_SID && e.Trustee.ptstrName &&
               IsValidSid(static_cast<PSID>(e.Trustee.ptstrName))) {
      // In this form the field points to a binary SID that may contain zero bytes, so its length
      // is passed explicitly.
      sid.assign(e.Trustee.ptstrName, GetLengthSid(static_cast<PSID>(e.Trustee.ptstrName)));
    } else {
      return ERROR_INVALID_PARAMETER;
    }
    if (sid.empty()) return ERROR_NONE_MAPPED;
    BYTE flags = ace_flags(e.grfInheritance);
    // Inherited entries are never merged into or removed here, even for the same trustee.
    auto explicit_of_trustee = [&](const Ace &a) { return a.sid == sid && !(a.flags & INHERITED_ACE); };
    switch (e.grfAccessMode) {
    case GRANT_ACCESS: {
      bool merged = false;
      for (auto &a : aces)
        if (explicit_of_trustee(a) && a.type == ACCESS_ALLOWED_ACE_TYPE && a.flags == flags) {
          a.mask |= e.grfAccessPermissions;
          merged = true;
        }
      if (!merged) aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
      break;
    }
    case SET_ACCESS:
    case REVOKE_ACCESS:
      // Both modes drop the trustee's explicit denials as well as its grants; SET_ACCESS then adds
      // the one new grant.
      std::erase_if(aces, explicit_of_trustee);
      if (e.grfAccessMode == SET_ACCESS)
        aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
      break;
    case DENY_ACCESS: aces.push_back(Ace{ACCESS_DENIED_ACE_TYPE, flags, e.grfAccessPermissions, sid}); break;
    case NOT_USED_ACCESS: break;
    default: return ERROR_INVALID_PARAMETER;
    }
  }
  std::string bytes = build(canonical(aces));
  // AclSize has 16 bits, so a longer list could not state its own length.
  if (bytes.size() > 0xFFFF) return ERROR_INVALID_ACL;
  // The caller owns the new list and releases it with LocalFree.
  void *p = LocalAlloc(LMEM_FIXED, bytes.size());
  if (!p) return ERROR_NOT_ENOUGH_MEMORY;
  memcpy(p, bytes.data(), bytes.size());
  *NewAcl = static_cast<PACL>(p);
  return ERROR_SUCCESS;
}
