// The record of everything the provider calls back: line and phone events,
// asynchronous completions, device creation and UI data callbacks, in the
// order they arrived, across the provider's threads. Tests and the console
// wait on it.
#pragma once

#include <tspi.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace host {

enum class EventKind {
  LineEvent,    // the line event procedure handed over in TSPI_lineOpen
  PhoneEvent,   // the phone event procedure handed over in TSPI_phoneOpen
  Completion,   // the asynchronous completion procedure of TSPI_providerInit
  LineCreate,   // the line create procedure of TSPI_providerEnumDevices
  PhoneCreate,  // the phone create procedure of TSPI_providerEnumDevices
  UiCallback,   // a UI library's data sent to the provider through the host
  DialogEnd,    // a generic dialog returned: htLine = its htDlgInst, result = what
                // TUISPI_providerGenericDialog returned, param1 = the free's result
  Breach,       // the provider broke its side of the contract: text says how
                // (what TAPI held, what the provider sent); msg, htCall,
                // request_id name what it was about
};
const char *kind_name(EventKind kind);

struct Event {
  std::uint64_t seq = 0;  // 1, 2, ... in arrival order
  EventKind kind = EventKind::LineEvent;
  HTAPILINE htLine = nullptr;
  HTAPICALL htCall = nullptr;  // for LINE_NEWCALL: the handle the host gave the new call
  HTAPIPHONE htPhone = nullptr;
  DWORD msg = 0;
  DWORD_PTR param1 = 0, param2 = 0, param3 = 0;
  DRV_REQUESTID request_id = 0;  // Completion
  LONG result = 0;               // Completion; UiCallback: what the provider answered
  // Completion: made by the host itself, as TAPI ends a request still pending
  // when its line or phone closed or the provider shut down (text says which).
  bool by_host = false;
  std::chrono::steady_clock::time_point at;
  std::thread::id thread;
  // Bytes the callback pointed at, copied while they were valid: the dialog
  // parameters of LINE_CREATEDIALOGINSTANCE and LINE_SENDDIALOGINSTANCEDATA,
  // the data block of a UI callback.
  std::vector<unsigned char> data;
  std::string text;  // LINE_CREATEDIALOGINSTANCE: the UI library's name; Breach, host completion: why
};

using EventPredicate = std::function<bool(const Event &)>;

class EventLog {
 public:
  EventLog();
  // Stamps seq, time and thread (when unset) and appends; returns the seq.
  std::uint64_t add(Event e);
  // Events with seq above `after`, in order.
  std::vector<Event> snapshot(std::uint64_t after = 0) const;
  std::uint64_t last_seq() const;
  std::size_t size() const;
  // The first event after `after` that matches, waiting up to timeout_ms
  // for it to arrive; nothing when the time runs out.
  std::optional<Event> wait_for(const EventPredicate &pred, int timeout_ms, std::uint64_t after = 0) const;
  // The events after `after`, waiting up to timeout_ms for at least one.
  std::vector<Event> wait_new(std::uint64_t after, int timeout_ms) const;
  // The same with no time limit: waits until there is one or stop() is
  // true; stop() is asked again whenever wake() is called.
  std::vector<Event> wait_new(std::uint64_t after, const std::function<bool()> &stop) const;
  void wake() const;
  // Milliseconds since the log was made, for readable time stamps.
  double ms_since_start(std::chrono::steady_clock::time_point t) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::chrono::steady_clock::time_point start_;
};

// The host's own TAPI handles encode what they stand for, so that any record
// prints readably: htLine of line device 3 is line_handle(3), and so on.
HTAPILINE line_handle(DWORD device_id);
bool line_device_of(HTAPILINE h, DWORD *device_id);
HTAPIPHONE phone_handle(DWORD device_id);
bool phone_device_of(HTAPIPHONE h, DWORD *device_id);
HTAPICALL call_handle(DWORD number);
bool call_number_of(HTAPICALL h, DWORD *number);
HTAPIDIALOGINSTANCE dialog_handle(DWORD number);
bool dialog_number_of(HTAPIDIALOGINSTANCE h, DWORD *number);

// "LINE_CALLSTATE line 3 call 2 CONNECTED mode 0x1 media 0x4",
// "completion request 7 -> LINEERR_OPERATIONFAILED", ...
std::string format_event(const Event &e);

// Predicates for wait_for. A device of kAnyDevice matches every device.
inline constexpr DWORD kAnyDevice = 0xFFFFFFFFu;
EventPredicate line_message(DWORD msg, DWORD device_id = kAnyDevice);
// LINE_CALLSTATE with this state on this line (and this call, when given).
EventPredicate call_state(DWORD device_id, DWORD state, HTAPICALL call = nullptr);
EventPredicate phone_message(DWORD msg, DWORD device_id = kAnyDevice);
EventPredicate completion_of(DRV_REQUESTID request_id);
EventPredicate kind_is(EventKind kind);

}  // namespace host
