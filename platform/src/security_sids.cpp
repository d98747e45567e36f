// Security identifiers: their text and binary forms, the machine's
// well-known accounts, and the identity of the running process.
#include "internal/security.h"
#include "win32/kernel.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// The accounts and groups this machine knows, by SID text. Names as an
// English-language Windows shows them.
struct Account {
  // Has to be spelled just as format_sid prints it, with a capital S and no leading zeros, because
  // LookupAccountSidA finds an account by comparing the two texts.
  const char *sid;
  const char *name;
  const char *domain;
  SID_NAME_USE use;
};
const Account kAccounts[] = {
    {"S-1-1-0", "Everyone", "", SidTypeWellKnownGroup},
    {"S-1-5-11", "Authenticated Users", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-18", "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-19", "LOCAL SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-20", "NETWORK SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
    {"S-1-5-32-544", "Administrators", "BUILTIN", SidTypeAlias},
    {"S-1-5-32-545", "Users", "BUILTIN", SidTypeAlias},
};

// Parses "S-1-<authority>-<sub>..." into the binary layout.
bool parse_sid(const char *text, std::string *out) {
  // The tests run left to right, so a text that ends early fails on its NUL before anything behind
  // it is read.
  if (!text || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
  const char *p = text + 2;
  // Reads one decimal number at p and moves p past it only on success. The first character must be
  // a digit because strtoull would also take leading blanks and a sign. errno catches values too
  // large for strtoull itself, max those too large for the field.
  auto number = [&p](unsigned long long max, unsigned long long *v) {
    if (*p < '0' || *p > '9') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(p, &end, 10);
    if (errno || n > max) return false;
    *v = n;
    p = end;
    return true;
  };
  unsigned long long rev = 0, auth = 0;
  if (!number(255, &rev) || rev != SID_REVISION || *p++ != '-' || !number(0xFFFFFFFFFFFFULL, &auth)) return false;
  std::string sid(8, '\0');
  sid[0] = static_cast<char>(rev);
  // The authority is stored high byte first: for S-1-5-18 it is 5, so bytes 2 to 6 are zero and
  // byte 7 holds 5. The sub-authorities appended below keep the machine's own byte order.
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<char>((auth >> (8 * (5 - i))) & 0xFF);
  int count = 0;
  while (*p == '-') {
    ++p;
    unsigned long long sub = 0;
    // The count is tested before another number is read, so the byte stored in sid[1] stays within
    // the limit that valid checks.
    if (count == SID_MAX_SUB_AUTHORITIES || !number(0xFFFFFFFFULL, &sub)) return false;
    DWORD d = static_cast<DWORD>(sub);
    sid.append(reinterpret_cast<const char *>(&d), 4);
    ++count;
  }
  // Text left over or a missing sub-authority fails: neither "S-1-5" nor "S-1-5-18x" is accepted.
  // *out is written only after this test, so a failed parse leaves it as it was.
  if (*p || count == 0) return false;
  sid[1] = static_cast<char>(count);
  *out = sid;
  return true;
}

// Looks only at the revision and the count in the first two bytes. The caller must supply as many
// bytes as that count implies, since a bare pointer carries no length.
bool valid(const void *p) {
  if (!p) return false;
  auto *b = static_cast<const BYTE *>(p);
  return b[0] == SID_REVISION && b[1] <= SID_MAX_SUB_AUTHORITIES;
}

// Eight bytes of header and four for each sub-authority: S-1-5-32-544 has two, which makes 16. The
// count is taken as it stands, so valid comes first.
size_t sid_size(const void *p) { return 8 + 4u * static_cast<const BYTE *>(p)[1]; }

std::string format_sid(const void *p) {
  auto *b = static_cast<const BYTE *>(p);
  unsigned long long auth = 0;
  for (int i = 0; i < 6; ++i) auth = (auth << 8) | b[2 + i];
  std::string s = "S-" + std::to_string(b[0]) + "-" + std::to_string(auth);
  for (int i = 0; i < b[1]; ++i) {
    DWORD d;
    // Copied out because a caller's SID may lie at an address not aligned for a DWORD.
    memcpy(&d, b + 8 + 4 * i, 4);
    s += "-" + std::to_string(d);
  }
  return s;
}

// The size asked for includes the NUL, the length reported on success does not: "Users" needs 6
// and reports 5. short_of_room is set but not cleared here, so one flag can gather the outcome of
// several calls.
bool put_text(const char *text, LPSTR buf, LPDWORD cch, bool *short_of_room) {
  DWORD need = static_cast<DWORD>(strlen(text)) + 1;
  if (!buf || *cch < need) {
    *cch = need;
    *short_of_room = true;
    return false;
  }
  memcpy(buf, text, need);
  *cch = need - 1;
  return true;
}

} // namespace

namespace plat::sec {

// Binary SID of a text SID, or of an account name ("NETWORK SERVICE",
// "NT AUTHORITY\\NETWORK SERVICE", the manager's "NT AUTHORITY\\NetworkService"
// and "LocalSystem"), compared ignoring case. Empty when unknown.
std::string sid_of_name(const char *name) {
  std::string out;
  if (!name) return out;
  if (parse_sid(name, &out)) return out;
  std::string n(name);
  // Drops spaces as well as case, so "NT AUTHORITY\NetworkService" and the table's "NETWORK
  // SERVICE" entry both become NTAUTHORITY\NETWORKSERVICE.
  auto fold = [](std::string s) {
    std::string r;
    for (char c : s)
      if (c != ' ') r += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
  };
  std::string f = fold(n);
  if (f == "LOCALSYSTEM" || f == ".\\LOCALSYSTEM") f = "NTAUTHORITY\\SYSTEM";
  for (const auto &a : kAccounts) {
    std::string bare = fold(a.name);
    std::string full = fold(std::string(a.domain) + "\\" + a.name);
    if (f == bare || f == full) {
      parse_sid(a.sid, &out);
      return out;
    }
  }
  return out;
}

std::string sid_text(const void *sid) { return valid(sid) ? format_sid(sid) : std::string(); }

// Read afresh on every call (a cheap look at the environment), so a test
// can play a service's process by setting the variable the manager sets.
std::vector<std::string> process_sids() {
  static std::mutex mutex;
  static std::string account_seen;
  static std::vector<std::string> sids;
  const char *env = std::getenv("TLV_SERVICE_ACCOUNT");
  std::string account = env ? env : "";
  std::lock_guard<std::mutex> lock(mutex);
  // The list is rebuilt only when the account changes. Both statics start out empty, so a process
  // without the variable gets the empty list here.
  if (account == account_seen) return sids;
  account_seen = account;
  sids.clear();
  if (account.empty()) return sids;
  std::string own = sid_of_name(account.c_str());
  std::string system;
  parse_sid("S-1-5-18", &system);
  if (!own.empty()) sids.push_back(own); // an account unknown here holds only what all hold
  for (const char *g : {"S-1-1-0", "S-1-5-11", "S-1-5-32-545"}) {
    std::string s;
    parse_sid(g, &s);
    sids.push_back(s);
  }
  // An unknown account leaves own empty, which can't equal system, so only SYSTEM is given the
  // Administrators group.
  if (own == system) {
    std::string admins;
    parse_sid("S-1-5-32-544", &admins);
    sids.push_back(admins);
  }
  return sids;
}

} // namespace plat::sec

BOOL ConvertStringSidToSidA(LPCSTR StringSid, PSID *Sid) {
  if (!StringSid || !Sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string bin;
  if (!parse_sid(StringSid, &bin)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // The SID is handed over in LocalAlloc memory, which the caller releases with LocalFree.
  void *p = LocalAlloc(LMEM_FIXED, bin.size());
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  memcpy(p, bin.data(), bin.size());
  *Sid = p;
  return TRUE;
}

BOOL ConvertSidToStringSidA(PSID Sid, LPSTR *StringSid) {
  if (!valid(Sid) || !StringSid) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::string s = format_sid(Sid);
  auto *p = static_cast<char *>(LocalAlloc(LMEM_FIXED, s.size() + 1));
  if (!p) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  memcpy(p, s.c_str(), s.size() + 1);
  *StringSid = p;
  return TRUE;
}

BOOL IsValidSid(PSID pSid) { return valid(pSid) ? TRUE : FALSE; }

DWORD GetLengthSid(PSID pSid) { return valid(pSid) ? static_cast<DWORD>(sid_size(pSid)) : 0; }

BOOL EqualSid(PSID a, PSID b) {
  if (!valid(a) || !valid(b)) return FALSE;
  // The sizes are compared first so that memcmp stays inside both SIDs.
  return sid_size(a) == sid_size(b) && memcmp(a, b, sid_size(a)) == 0;
}

BOOL LookupAccountSidA(LPCSTR lpSystemName, PSID Sid, LPSTR Name, LPDWORD cchName, LPSTR ReferencedDomainName,
                       LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
  if (lpSystemName && *lpSystemName) { // only this machine is known
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  if (!valid(Sid) || !cchName || !cchReferencedDomainName) {
    SetLastError(!valid(Sid) ? ERROR_INVALID_SID : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string text = format_sid(Sid);
  for (const auto &a : kAccounts) {
    if (text != a.sid) continue;
    bool short_of_room = false;
    // Both texts are tried even when the first doesn't fit, so one failing call tells the caller
    // the room needed for each that is short.
    put_text(a.name, Name, cchName, &short_of_room);
    put_text(a.domain, ReferencedDomainName, cchReferencedDomainName, &short_of_room);
    if (short_of_room) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    if (peUse) *peUse = a.use;
    return TRUE;
  }
  SetLastError(ERROR_NONE_MAPPED);
  return FALSE;
}
