// The host's ledger of what TAPI holds towards the provider, kept on every
// run: the asynchronous requests the provider accepted and has not completed,
// the calls TAPI holds (announced by LINE_NEWCALL or made by a request, until
// TSPI_lineCloseCall), and the lines and phones open. Each callback is checked
// against it; a callback about something TAPI does not hold is a breach of the
// provider's side of the contract, recorded with what it names.
//
// Requests still pending when their line or phone closes, or when the
// provider shuts down, are ended by TAPI itself with LINEERR_OPERATIONFAILED
// (PHONEERR_OPERATIONFAILED for a phone's): the ledger hands them back so the
// host can complete them the way TAPI does, and a completion the provider
// sends later for one of them is a breach.
#pragma once

#include <tspi.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "host/events.h"

namespace host {

enum class BreachKind {
  CompletionNotPending,  // a completion for a request that is not pending
  CallNotHeld,           // a call event for an htCall TAPI does not hold
  LineNotOpen,           // a line event for a line that is not open
  PhoneNotOpen,          // a phone event for a phone that is not open
  NewCallInUse,          // LINE_NEWCALL for a call TAPI already holds
};
const char *breach_name(BreachKind kind);

struct Breach {
  BreachKind kind = BreachKind::CompletionNotPending;
  DRV_REQUESTID request = 0;   // CompletionNotPending
  HTAPICALL htCall = nullptr;  // CallNotHeld, NewCallInUse
  DWORD device = 0;            // LineNotOpen, PhoneNotOpen, NewCallInUse: the device ID
  DWORD msg = 0;               // the message the provider sent (0 for a completion)
  std::string text;            // what TAPI held and what the provider sent, for a person
};

// A request TAPI ended itself: its result and why.
struct EndedRequest {
  DRV_REQUESTID id = 0;
  std::string entry;  // the entry point that accepted it
  LONG result = 0;
  std::string why;    // "still pending when line 3 closed"
};

// What one entry-point call names, read from its arguments by type (the
// TSPI handle types are distinct): the request ID (first argument of an
// asynchronous entry point), the provider's handles it acts on, and the
// TAPI handles of the calls it makes with the places their provider handles
// are written to.
struct EntryArgs {
  const char *entry = "";
  bool asynchronous = false;
  DRV_REQUESTID request = 0;
  DWORD device = 0;  // the first integral argument (TSPI_lineOpen, TSPI_phoneOpen)
  bool has_device = false;
  HDRVLINE hdLine = nullptr;
  HDRVPHONE hdPhone = nullptr;
  std::vector<HDRVCALL> hdCalls;
  std::vector<HTAPICALL> htCalls;
  std::vector<LPHDRVCALL> lphdCalls;
  LPHDRVLINE lphdLine = nullptr;
  LPHDRVPHONE lphdPhone = nullptr;
  int index = 0;
};

template <class T>
void note_arg(EntryArgs &a, const T &v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, HDRVLINE>) {
    if (!a.hdLine) a.hdLine = v;
  } else if constexpr (std::is_same_v<D, HDRVPHONE>) {
    if (!a.hdPhone) a.hdPhone = v;
  } else if constexpr (std::is_same_v<D, HDRVCALL>) {
    if (v) a.hdCalls.push_back(v);
  } else if constexpr (std::is_same_v<D, HTAPICALL>) {
    if (v) a.htCalls.push_back(v);
  } else if constexpr (std::is_same_v<D, LPHDRVCALL>) {
    if (v) a.lphdCalls.push_back(v);
  } else if constexpr (std::is_same_v<D, LPHDRVLINE>) {
    a.lphdLine = v;
  } else if constexpr (std::is_same_v<D, LPHDRVPHONE>) {
    a.lphdPhone = v;
  } else if constexpr (std::is_integral_v<D>) {
    if (a.index == 0) {
      a.request = static_cast<DRV_REQUESTID>(v);
      a.device = static_cast<DWORD>(v);
      a.has_device = true;
    }
  }
  ++a.index;
}

template <class... A>
EntryArgs entry_args(const char *entry, const A &...args) {
  EntryArgs a;
  a.entry = entry;
  (note_arg(a, args), ...);
  return a;
}

// true for the TSPI_* entry points whose first argument is a request ID.
bool is_asynchronous(const std::string &entry);

class Ledger {
 public:
  // Forgets everything (a provider loaded anew).
  void reset();

  // An entry point is about to be called / has returned. Asynchronous ones
  // are in flight until they return: a completion that comes first is kept
  // for them. The calls a request makes are held from the call on, released
  // when its entry point refuses. TSPI_lineOpen/Close, TSPI_phoneOpen/Close,
  // TSPI_lineCloseCall and TSPI_providerShutdown change what is held once
  // they return; the requests TAPI ends then are returned. A call whose
  // TSPI_lineCloseCall runs no longer holds its provider handle.
  void entry_called(const EntryArgs &a);
  std::vector<EndedRequest> entry_returned(const EntryArgs &a, LONG result, std::vector<Breach> *breaches);

  // The provider's callbacks. Each returns the breach it is, if any.
  std::optional<Breach> completion(DRV_REQUESTID id, LONG result);
  // slot: what the LINE_NEWCALL's lphtCall held before the host wrote to it.
  std::optional<Breach> line_event(const Event &e, HTAPICALL slot = nullptr);
  std::optional<Breach> phone_event(const Event &e);
  // The host gave the call of a LINE_NEWCALL this handle.
  void call_announced(HTAPICALL htCall, HDRVCALL hdCall, DWORD device);

  // What is held now.
  std::vector<DRV_REQUESTID> pending() const;
  bool holds_call(HTAPICALL htCall) const;
  bool line_open(DWORD device) const;
  bool phone_open(DWORD device) const;
  std::vector<Breach> breaches() const;
  std::size_t breach_count() const;
  // Every call TAPI has held under a provider handle since the reset,
  // oldest first: the provider gives an entry's handle to its next call, so
  // a finding about a handle may concern any of them.
  std::vector<HTAPICALL> calls_named(HDRVCALL hd) const;
  // The provider handle a call held (nullptr: none known).
  HDRVCALL handle_of(HTAPICALL call) const;

 private:
  enum class Owner { None, Line, Phone };
  enum class State { InFlight, Pending, CompletedEarly };
  struct Request {
    std::string entry;
    Owner owner = Owner::None;
    DWORD device = 0;
    State state = State::InFlight;
    LONG early_result = 0;
    // The closes of its device and the shutdowns before its entry point
    // was called: one after it, while the entry point ran, ended nothing.
    unsigned closes = 0, shutdowns = 0;
  };
  struct Call {
    HDRVCALL hd = nullptr;
    DWORD line = 0;
    bool closing = false;  // inside its TSPI_lineCloseCall
  };

  void owner_of(const EntryArgs &a, Request *r) const;
  std::vector<EndedRequest> end_requests(Owner owner, DWORD device, bool all, const std::string &why);
  // Why TAPI ends a request its entry point accepted ("" when it does not):
  // its device closed, or the provider shut down, while the entry point ran.
  std::string closed_meanwhile(const Request &r) const;
  void release_calls_of_line(DWORD device, const std::string &why);
  std::string call_text(HTAPICALL htCall) const;
  Breach add(Breach b);

  mutable std::mutex mutex_;
  std::map<DRV_REQUESTID, Request> requests_;
  std::map<DRV_REQUESTID, std::string> finished_;  // request ID -> how it ended
  std::map<HTAPICALL, Call> calls_;
  std::map<HTAPICALL, std::string> released_;      // htCall -> how TAPI let it go
  std::vector<std::pair<HDRVCALL, HTAPICALL>> named_;  // every handle a call held, in order
  std::map<DWORD, HDRVLINE> lines_;
  std::map<DWORD, HDRVPHONE> phones_;
  std::set<DWORD> closed_lines_, closed_phones_;
  std::map<std::pair<Owner, DWORD>, unsigned> closes_;  // how often each line or phone closed
  unsigned shutdowns_ = 0;
  std::vector<Breach> breaches_;
};

}  // namespace host
