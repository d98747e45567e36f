// The whole receive path on the provider's built tables: each input is a
// sequence of what the PBX sends, handed to the receive dispatcher one
// message at a time as the receive thread does (the driver's datagram
// separated by the link's own routine, answers matched against the request
// outstanding, events dispatched to their handlers). Every line and phone is
// open with a recording TAPI. After each message no lock of the lock table
// may be held; every read and write stays inside its table (ASan, UBSan);
// and no callback broke TAPI's side of the contract, as the host's ledger
// keeps it: no completion of a request TAPI does not hold pending, no event
// for a call TAPI does not hold, nor for a line or phone not open.
//
// Input: byte 0 picks the model (bit 0: first-party). Then records, each
//   flags    bit 0: the answer in this datagram is outstanding (the request
//                   thread sent its request and holds "PBXSDRV"; not
//                   a request TAPI holds pending from before),
//            bit 1: a pseudo event instead of a datagram: the byte after
//                   the flags picks time-out, new-call replay or end
//   length   two bytes, little-endian: the datagram's content
//   content  length bytes: what the driver forwards of one frame (the
//            frame's length field and payload), wrapped here in the
//            driver's datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_tables.h"
#include "vtsp_bastbl.h"
#include "vtsp_calltbl.h"
#include "vtsp_frames.h"
#include "vtsp_lock.h"
#include "vtsp_rcv.h"

namespace {

constexpr size_t kMaxRecords = 64;

// Whether the answer carries TAPI's request ID rather than the handle of a
// call, told apart as the dispatcher does.
bool CarriesRequestId(const BYTE *m, DWORD id) {
  const BYTE *code = m + VTSP_RCV_CODE;
  if (m[VTSP_RCV_KIND] != 'r' || rcv_FindRow(VTSP_RCODE_REQ, code) == nullptr) return false;
  if (!rcv_SameCode("BI", code)) return true;
  char kind = 0;
  DWORD row = 0, page = 0, detail = 0;
  VTSP_ERRCODE c = 0;
  return com_dtspDecompoCallHndl(id, &kind, &row, &page, nullptr, &c, &detail) != 0 ||
         com_dtspCallPage(com_dtspLineChain(kind, row), page) == nullptr;
}

// The request the answer in the message answers is the one outstanding:
// its ID and code as the request thread leaves them, "PBXSDRV" taken.
void MakeOutstanding(const BYTE *m, DWORD len) {
  if (len < VTSP_RCV_REQID + 4) return;
  const DWORD id = com_GetLE32(m + VTSP_RCV_REQID);
  // The ID that stands for "nothing outstanding" is no request's; one above
  // the positive LONGs is neither TAPI's (an entry point accepts a request
  // by returning its ID) nor the provider's own.
  if (id == VTSP_REQID_NONE || id > 0x7FFFFFFF) return;
  // TAPI gives no new request the ID of one it still holds pending (say one
  // whose answer came and that waits for its result event), and the request
  // thread sends each request once: such an ID is outstanding only while
  // its own exchange still is. Requests on a call all carry the call's
  // handle, so a handle may be outstanding again.
  if (CarriesRequestId(m, id) && fuzz_tables::RequestHeld(id)) return;
  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  com_ShiteiSemLock(VTSP_LOCK_PBXSDRV, "", 0, &c, &d);
  b->tspRequestID = id;
  // TAPI's request, accepted by its entry point and pending; the provider's
  // own requests (IDs 0 and VTSP_REQID_CMD) are never TAPI's to complete.
  if (id != 0 && id != VTSP_REQID_CMD) fuzz_tables::RequestPending(id);
  memcpy(b->req_code, m + VTSP_RCV_CODE, 2);
  memcpy(b->req_port, m + VTSP_RCV_PORT, 4);
}

// One message in the receive thread's buffer, dispatched; false when the
// dispatcher asked the thread to end.
bool Dispatch(const BYTE *msg, DWORD len) {
  memset(G_tsp_ercvbuff, 0, sizeof(G_tsp_ercvbuff));
  memcpy(G_tsp_ercvbuff, msg, len);
  G_tsp_ercvlen = len;
  int rc = rcv_ProcessMessage();
  fuzz_tables::CheckNoLockHeld(G_tsp_bastblp->tspRequestID != VTSP_REQID_NONE);
  fuzz_tables::CheckLedger();
  return rc != VTSP_RCV_ENDREQ;
}

bool PseudoEvent(BYTE which) {
  static const char *const kinds[] = {VTSP_PSEUDO_TIMEOUT, VTSP_PSEUDO_NEWCALL, VTSP_PSEUDO_END};
  BYTE m[VTSP_PSEUDO_LEN] = {};
  m[0] = VTSP_STX;
  m[5] = '-';
  m[6] = '-';
  memcpy(m + 7, kinds[which % 3], 13);
  m[26] = VTSP_ETX;
  return Dispatch(m, sizeof(m));
}

// The messages of one driver datagram, separated as com_dtspRecv does.
bool Datagram(const uint8_t *content, size_t len, bool outstanding) {
  static BYTE dg[VTSP_RCVBUFF_SIZE];
  if (len + 6 > sizeof(dg)) len = sizeof(dg) - 6;
  dg[0] = VTSP_STX;
  memset(dg + 1, 0xFF, 4);
  memcpy(dg + 5, content, len);
  dg[5 + len] = VTSP_ETX;
  com_dtspRcvBuffLoad(dg, (DWORD)(len + 6));
  for (size_t rounds = 0; G_tsp_com_buffill != 0; rounds++) {
    if (rounds > VTSP_RCVBUFF_SIZE) abort();  // the separation must move on
    BYTE msg[VTSP_RCVMSG_SIZE];
    DWORD mlen = sizeof(msg), code = 0, detail = 0;
    if (com_dtspRecvSepaNext(&mlen, msg, &code, &detail) != 0) continue;
    if (mlen > sizeof(msg)) abort();
    if (outstanding) MakeOutstanding(msg, mlen);
    if (!Dispatch(msg, mlen)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_tables::BuildOnce();
  fuzz_tables::UseLedger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  fuzz_tables::Restore((data[0] & 1) ? fuzz_tables::kFirstParty : fuzz_tables::kThirdParty);
  size_t pos = 1;
  for (size_t n = 0; n < kMaxRecords && pos + 3 <= size; n++) {
    BYTE flags = data[pos];
    if (flags & 2) {
      BYTE which = data[pos + 1];
      pos += 2;
      if (!PseudoEvent(which)) break;
      continue;
    }
    size_t len = data[pos + 1] | (size_t)data[pos + 2] << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    if (!Datagram(data + pos, len, (flags & 1) != 0)) break;
    pos += len;
  }
  fuzz_tables::Release();
  return 0;
}
