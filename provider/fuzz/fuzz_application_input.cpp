// What applications pass, through the entry points that take structures,
// lists and blocks: call parameters (make call, set up transfer and
// conference), forwarding lists, device-specific blocks of lines and
// phones, tone lists, phone button information and display texts. Sizes,
// offsets and texts come from the input; each structure lies in a heap block
// of exactly the size TAPI would hand over, so that a read or write past it
// is caught. A structure is handed over as TAPI hands it to a provider: at
// least its fixed part, dwTotalSize the block's size (TAPI copies
// dwTotalSize bytes of the application's structure and refuses one smaller
// than the fixed part); every other field, offsets and sizes included, is
// the input's. The provider runs on its built tables with every line and phone
// open and a connected call; the request records it sends are recorded and,
// when the input says so, answered by the PBX stand-in through the receive
// dispatcher. Every call must return 0, its request ID, or a LINEERR_ /
// PHONEERR_ value, and leave no lock held.
//
// Input: byte 0 bit 0 the model (first-party), bit 1 answer the records;
// byte 1 the entry
// point; byte 2 the line, phone or call; bytes 3-18 four values; the rest the
// block (for a make call: its first byte the number of characters of the
// destination taken from the block's front).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_tables.h"
#include "vtsp_provider.h"

namespace {

enum Entry {
  kMakeCall,
  kSetupTransfer,
  kSetupConference,
  kForward,
  kLineDevSpecific,
  kGenerateTone,
  kPhoneDevSpecific,
  kPhoneSetButtonInfo,
  kPhoneSetDisplay,
  kEntries
};

// A heap block of exactly the bytes given (none for an empty one). A
// structure of fixed part `fixed` (0: a plain block) is made up to that size
// with zeros and its dwTotalSize set to the block's size.
struct Block {
  BYTE *p = nullptr;
  DWORD size = 0;
  Block(const uint8_t *data, size_t n, size_t fixed = 0) : size((DWORD)(n > fixed ? n : fixed)) {
    if (size == 0) return;
    p = (BYTE *)calloc(1, size);
    if (n > 0) memcpy(p, data, n);
    if (fixed != 0) memcpy(p, &size, sizeof(DWORD));
  }
  ~Block() { free(p); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
};

DWORD Le32(const uint8_t *p) { return (DWORD)p[0] | (DWORD)p[1] << 8 | (DWORD)p[2] << 16 | (DWORD)p[3] << 24; }

// 0, the request ID of an asynchronous request, or an error of the entry
// point's family.
void CheckResult(LONG rc, DRV_REQUESTID id, bool phone) {
  if (rc == 0 || (id != 0 && rc == (LONG)id)) return;
  DWORD v = (DWORD)rc;
  DWORD family = phone ? 0x90000000u : 0x80000000u;
  if ((v & 0xFFFFFF00u) == family && (v & 0xFF) != 0) return;
  fprintf(stderr, "fuzz application input: entry point returned 0x%08x\n", (unsigned)v);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_tables::BuildOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 19) return 0;
  const BYTE flags = data[0];
  fuzz_tables::Restore((flags & 1) ? fuzz_tables::kFirstParty : fuzz_tables::kThirdParty);
  const Entry entry = (Entry)(data[1] % kEntries);
  const auto &lines = fuzz_tables::Lines();
  const auto &phones = fuzz_tables::Phones();
  const auto &calls = fuzz_tables::Calls();
  HDRVLINE hdLine = lines[data[2] % lines.size()];
  HDRVCALL hdCall = calls[data[2] % calls.size()];
  HDRVPHONE hdPhone = phones.empty() ? nullptr : phones[data[2] % phones.size()];
  const DWORD a0 = Le32(data + 3), a1 = Le32(data + 7), a2 = Le32(data + 11), a3 = Le32(data + 15);
  const uint8_t *rest = data + 19;
  size_t restlen = size - 19;
  static DRV_REQUESTID next_id = 1;
  const DRV_REQUESTID id = next_id++ & 0x7FFFFFFF;
  HTAPICALL ht1 = (HTAPICALL)(uintptr_t)0x7001, ht2 = (HTAPICALL)(uintptr_t)0x7002;
  HDRVCALL out1 = nullptr, out2 = nullptr;
  bool phone = false;
  LONG rc = 0;

  switch (entry) {
  case kMakeCall: {
    // A destination of up to 64 characters from the block's front, ended as
    // TAPI ends it; the rest (if any) the call parameters.
    size_t chars = restlen > 0 ? rest[0] % 65 : 0;
    size_t bytes = restlen > 1 ? (restlen - 1 < chars * 2 ? (restlen - 1) / 2 * 2 : chars * 2) : 0;
    std::vector<WCHAR> dest(bytes / 2 + 1, 0);
    if (bytes > 0) memcpy(dest.data(), rest + 1, bytes);
    size_t used = restlen > 0 ? 1 + bytes : 0;
    Block params(rest + used, restlen - used, restlen > used ? sizeof(LINECALLPARAMS) : 0);
    rc = TSPI_lineMakeCall(id, hdLine, ht1, &out1, (a3 & 1) ? nullptr : dest.data(), a0,
                           (LPLINECALLPARAMS)params.p);
    break;
  }
  case kSetupTransfer: {
    Block params(rest, restlen, restlen > 0 ? sizeof(LINECALLPARAMS) : 0);
    rc = TSPI_lineSetupTransfer(id, hdCall, ht1, &out1, (LPLINECALLPARAMS)params.p);
    break;
  }
  case kSetupConference: {
    Block params(rest, restlen, restlen > 0 ? sizeof(LINECALLPARAMS) : 0);
    rc = TSPI_lineSetupConference(id, (a0 & 1) ? nullptr : hdCall, hdLine, ht1, &out1, ht2, &out2, a1,
                                  (LPLINECALLPARAMS)params.p);
    break;
  }
  case kForward: {
    // The list, and call parameters after it when a3 says so (a3's upper
    // half the list's share of the block).
    size_t split = (a3 & 1) ? (restlen == 0 ? 0 : (a3 >> 16) % (restlen + 1)) : restlen;
    Block list(rest, split, split > 0 ? sizeof(LINEFORWARDLIST) : 0);
    Block params(rest + split, restlen - split, restlen > split ? sizeof(LINECALLPARAMS) : 0);
    rc = TSPI_lineForward(id, hdLine, a0 & 1, a1, (LPLINEFORWARDLIST)list.p, a2, ht1, &out1,
                          (LPLINECALLPARAMS)params.p);
    break;
  }
  case kLineDevSpecific: {
    Block block(rest, restlen);
    rc = TSPI_lineDevSpecific(id, hdLine, a0, (a1 & 1) ? hdCall : nullptr, block.p, block.size);
    break;
  }
  case kGenerateTone: {
    // TAPI hands over exactly dwNumTones entries.
    DWORD n = (DWORD)(restlen / sizeof(LINEGENERATETONE));
    Block tones(rest, n * sizeof(LINEGENERATETONE));
    rc = TSPI_lineGenerateTone(hdCall, a0, a1, a2, n, (LPLINEGENERATETONE)tones.p);
    break;
  }
  case kPhoneDevSpecific: {
    phone = true;
    Block block(rest, restlen);
    rc = TSPI_phoneDevSpecific(id, hdPhone, block.p, block.size);
    break;
  }
  case kPhoneSetButtonInfo: {
    phone = true;
    Block info(rest, restlen, restlen > 0 ? sizeof(PHONEBUTTONINFO) : 0);
    rc = TSPI_phoneSetButtonInfo(id, hdPhone, a0, (LPPHONEBUTTONINFO)info.p);
    break;
  }
  case kPhoneSetDisplay: {
    phone = true;
    Block text(rest, restlen);
    rc = TSPI_phoneSetDisplay(id, hdPhone, a0, a1, (LPCWSTR)text.p, text.size);
    break;
  }
  case kEntries:
    break;
  }
  CheckResult(rc, id, phone);
  fuzz_tables::CheckNoLockHeld(false);
  if (flags & 2) fuzz_tables::AnswerRecords();
  return 0;
}
