// What the fuzz targets of outside input share: the provider's tables built
// once for each PBX model through a link played in the program (the stand-in's
// own answers, no socket), every line and phone opened by a recording TAPI,
// and each input started from the tables exactly as they were built. After
// each step a target asks that no lock of the lock table is held.
#pragma once

#include <windows.h>
#include <tapi/tspi_types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz_tables {

// The PBX models: the small PBX watched by one PC for all its devices
// (third-party), and the same PBX with the PC as extension E001 alone
// (first-party, every bridge mode key on).
enum Model { kThirdParty = 0, kFirstParty = 1, kModels = 2 };

// One callback the recording TAPI took: a line or phone event (the line or
// phone, the call, the message and its parameters) or a completion (the
// request ID in p1, the result in p2).
struct Callback {
  enum Kind { kLine, kPhone, kCompletion } kind;
  void *device;
  HTAPICALL call;
  DWORD msg;
  DWORD_PTR p1, p2, p3;
};

// What the recording TAPI heard since the last Restore.
struct Heard {
  std::vector<Callback> callbacks;
  unsigned long long slept_ms = 0;  // the provider's waits, counted instead of waited
  std::vector<std::vector<BYTE>> records;  // request records the provider sent
};
extern Heard G_heard;

// Builds the tables of both models; the first call only. Aborts when a build
// fails: a target without tables would test nothing.
void BuildOnce();

// The tables, the locks' state, the receive side's work areas and what TAPI
// heard, as they were right after the build of the model, with every line
// and phone open.
void Restore(Model model);

// What the last input made goes at its end rather than at the start of the
// next: the regions it made, what TAPI heard, the ledger's record. An input
// then frees what it allocated, so that libFuzzer's leak check sees a
// balance unless the code under test kept something (it runs every input
// that ends with more allocations than frees a second time, and then the
// leak checker on it). Restore does it too.
void Release();

// Lines and phones open in the current model: TAPI's handles of each, as
// TSPI_lineOpen and TSPI_phoneOpen gave them; the calls of the connected
// call E002 to E001 that every input finds, as LINE_NEWCALL gave them.
const std::vector<HDRVLINE> &Lines();
const std::vector<HDRVPHONE> &Phones();
const std::vector<HDRVCALL> &Calls();

// One payload of the PBX (kind letter first), framed into a driver datagram
// and dispatched message by message as the receive thread does, each message
// followed by the lock check.
void DispatchPayload(const BYTE *payload, std::size_t len);

// Each request record the provider has sent since the last call goes to the
// PBX stand-in as the request thread sends it ("PBXSDRV" taken, the request
// outstanding), and the stand-in's answers come back through the receive
// dispatcher.
void AnswerRecords();

// TAPI's side of the contract, kept by the host's own ledger: once on, every
// callback the recording TAPI takes is checked against what TAPI holds (the
// lines and phones open, the calls LINE_NEWCALL announced, the requests
// pending), which each Restore sets back to what the build left.
void UseLedger();
// Whether TAPI holds request `id` pending: accepted and not yet completed.
bool RequestHeld(DWORD id);
// TAPI accepted request `id` and waits for its completion: the request the
// provider's answer handlers take as outstanding. Nothing when it is pending
// already.
void RequestPending(DWORD id);
// Aborts with what the provider sent and what TAPI held when a callback
// since the last Restore broke the contract.
void CheckLedger();

// Aborts when a lock of the lock table is held. "PBXSDRV" is the request
// thread's while its request is outstanding: it is skipped when may_hold is
// set.
void CheckNoLockHeld(bool pbxsdrv_may_be_held);

}  // namespace fuzz_tables
