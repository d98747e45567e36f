// The callback record, the host's handle encoding and readable event lines.
#include "host/events.h"

#include <cstdio>

#include "host/names.h"

namespace host {

// Keeps callbacks as a numbered, append-only list that threads can add to, copy from and wait on,
// and turns them into readable lines. add() stores an event under the mutex and wakes the waiters,
// which scan on from the position they had reached. Device, call and dialog numbers are packed
// into handle values with a tag, so the formatter and the predicates can recover the number from a
// handle alone. The predicates are what wait_for() tests events with.
const char *kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::LineEvent: return "line event";
    case EventKind::PhoneEvent: return "phone event";
    case EventKind::Completion: return "completion";
    case EventKind::LineCreate: return "line create";
    case EventKind::PhoneCreate: return "phone create";
    case EventKind::UiCallback: return "UI callback";
    case EventKind::DialogEnd: return "dialog end";
  }
  return "?";
}

EventLog::EventLog() : start_(std::chrono::steady_clock::now()) {}

std::uint64_t EventLog::add(Event e) {
  // Time and thread are filled in only when the caller left them unset, so an event can carry
  // those of the moment it really happened.
  if (e.at == std::chrono::steady_clock::time_point{}) e.at = std::chrono::steady_clock::now();
  if (e.thread == std::thread::id{}) e.thread = std::this_thread::get_id();
  std::uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers start at 1, so event n sits at index n - 1 and an "after" value is also the index of
    // the first newer event. With three events stored, snapshot(2) starts at index 2 and returns
    // just number 3.
    seq = events_.size() + 1;
    e.seq = seq;
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
  return seq;
}

std::vector<Event> EventLog::snapshot(std::uint64_t after) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Also covers a number beyond the end, which would otherwise give an invalid iterator range.
  if (after >= events_.size()) return {};
  return std::vector<Event>(events_.begin() + static_cast<std::ptrdiff_t>(after), events_.end());
}

std::uint64_t EventLog::last_seq() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

std::size_t EventLog::size() const { return static_cast<std::size_t>(last_seq()); }

// Stored events after the given number are tested first, so one that arrived before the call is
// found without waiting. A negative timeout counts as 0 and still searches those. The predicate
// runs with mutex_ held and must not call back into the log.
std::optional<Event> EventLog::wait_for(const EventPredicate &pred, int timeout_ms, std::uint64_t after) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t next = static_cast<std::size_t>(after);
  for (;;) {
    // next is kept across wake-ups, so an event already rejected is not tested again.
    for (; next < events_.size(); ++next)
      if (pred(events_[next])) return events_[next];
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // An event may have been added just as the wait ran out, so the unseen rest is checked once
      // more before giving up.
      for (; next < events_.size(); ++next)
        if (pred(events_[next])) return events_[next];
      return std::nullopt;
    }
  }
}

// Returns everything newer than the given number as soon as there is something, or an empty list
// when the time runs out.
std::vector<Event> EventLog::wait_new(std::uint64_t after, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
               [&] { return events_.size() > after; });
  if (after >= events_.size()) return {};
  return std::vector<Event>(events_.begin() + static_cast<std::ptrdiff_t>(after), events_.end());
}

// Has no time limit: it ends on a newer event or when stop() returns true, and the list may then
// be empty. stop() is called with mutex_ held, and whoever changes its answer has to call wake()
// afterwards.
std::vector<Event> EventLog::wait_new(std::uint64_t after, const std::function<bool()> &stop) const {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return events_.size() > after || stop(); });
  if (after >= events_.size()) return {};
  return std::vector<Event>(events_.begin() + static_cast<std::ptrdiff_t>(after), events_.end());
}

void EventLog::wake() const {
  // Under the lock: a waiter between its stop() and its sleep still hears it.
  std::lock_guard<std::mutex> lock(mutex_);
  cv_.notify_all();
}

double EventLog::ms_since_start(std::chrono::steady_clock::time_point t) const {
  return std::chrono::duration<double, std::milli>(t - start_).count();
}

// Handle values: a four-letter tag in the upper half, the number in the lower.
namespace {

constexpr std::uint64_t kLineTag = 0x4C494E45ull << 32;   // "LINE"
constexpr std::uint64_t kPhoneTag = 0x50484F4Eull << 32;  // "PHON"
constexpr std::uint64_t kCallTag = 0x43414C4Cull << 32;   // "CALL"
constexpr std::uint64_t kDialogTag = 0x444C4749ull << 32; // "DLGI"

// Accepts a handle only if its upper half equals the tag, and leaves *n untouched otherwise. With
// the line tag, 0x4C494E4500000003 gives 3, while a call handle is refused. n may be null when
// only the kind matters.
bool untag(const void *h, std::uint64_t tag, DWORD *n) {
  auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
  if ((v & 0xFFFFFFFF00000000ull) != tag) return false;
  if (n) *n = static_cast<DWORD>(v & 0xFFFFFFFFu);
  return true;
}

template <class H>
H tagged(std::uint64_t tag, DWORD n) {
  return reinterpret_cast<H>(static_cast<std::uintptr_t>(tag | n));
}

std::string hex(unsigned long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", v);
  return buf;
}

std::string ptr_hex(const void *p) { return hex(reinterpret_cast<std::uintptr_t>(p)); }

// A handle that this encoding did not produce is shown as raw hex, so a wrong value passed by the
// provider stays visible in the output. The call and phone versions do the same.
std::string line_text(HTAPILINE h) {
  DWORD n;
  if (line_device_of(h, &n)) return "line " + std::to_string(n);
  return "line " + ptr_hex(h);
}

std::string call_text(HTAPICALL h) {
  DWORD n;
  if (call_number_of(h, &n)) return "call " + std::to_string(n);
  return "call " + ptr_hex(h);
}

std::string phone_text(HTAPIPHONE h) {
  DWORD n;
  if (phone_device_of(h, &n)) return "phone " + std::to_string(n);
  return "phone " + ptr_hex(h);
}

std::string params(const Event &e) {
  return "p1=" + hex(e.param1) + " p2=" + hex(e.param2) + " p3=" + hex(e.param3);
}

std::string line_event_text(const Event &e) {
  std::string s = message_name(e.msg);
  // This message carries the dialog instance in the htLine field, so it is handled before
  // line_text() would read the field as a line.
  if (e.msg == LINE_SENDDIALOGINSTANCEDATA) {
    DWORD n;
    auto dlg = reinterpret_cast<HTAPIDIALOGINSTANCE>(e.htLine);
    s += dialog_number_of(dlg, &n) ? " dialog " + std::to_string(n) : " dialog " + ptr_hex(dlg);
    return s + " " + std::to_string(e.data.size()) + " bytes";
  }
  s += " " + line_text(e.htLine);
  if (e.htCall) s += " " + call_text(e.htCall);
  switch (e.msg) {
    case LINE_CALLSTATE:
      // A conferenced call's second parameter is the conference call it
      // joined, not a mode.
      if (e.param1 == LINECALLSTATE_CONFERENCED)
        return s + " " + call_state_name(static_cast<DWORD>(e.param1)) + " into " +
               call_text(reinterpret_cast<HTAPICALL>(static_cast<std::uintptr_t>(e.param2))) + " media " +
               hex(e.param3);
      return s + " " + call_state_name(static_cast<DWORD>(e.param1)) + " mode " + hex(e.param2) + " media " +
             hex(e.param3);
    case LINE_NEWCALL: return s + " hdCall " + hex(e.param1);
    case LINE_LINEDEVSTATE: return s + " " + line_dev_state_names(static_cast<DWORD>(e.param1)) + " " + hex(e.param2) + " " + hex(e.param3);
    case LINE_ADDRESSSTATE:
      return s + " address " + std::to_string(e.param1) + " " + address_state_names(static_cast<DWORD>(e.param2));
    case LINE_CALLINFO: return s + " " + call_info_state_names(static_cast<DWORD>(e.param1));
    case LINE_CLOSE: return s;
    case LINE_REPLY:
      // The second parameter holds the signed result, so it is narrowed to LONG before the error
      // name is looked up.
      return s + " request " + std::to_string(e.param1) + " -> " + error_name(static_cast<LONG>(e.param2));
    case LINE_CREATEDIALOGINSTANCE: return s + " UI library \"" + e.text + "\" " + std::to_string(e.data.size()) + " bytes";
    default: return s + " " + params(e);
  }
}

}  // namespace

HTAPILINE line_handle(DWORD device_id) { return tagged<HTAPILINE>(kLineTag, device_id); }
bool line_device_of(HTAPILINE h, DWORD *device_id) { return untag(h, kLineTag, device_id); }
HTAPIPHONE phone_handle(DWORD device_id) { return tagged<HTAPIPHONE>(kPhoneTag, device_id); }
bool phone_device_of(HTAPIPHONE h, DWORD *device_id) { return untag(h, kPhoneTag, device_id); }
HTAPICALL call_handle(DWORD number) { return tagged<HTAPICALL>(kCallTag, number); }
bool call_number_of(HTAPICALL h, DWORD *number) { return untag(h, kCallTag, number); }
HTAPIDIALOGINSTANCE dialog_handle(DWORD number) { return tagged<HTAPIDIALOGINSTANCE>(kDialogTag, number); }
bool dialog_number_of(HTAPIDIALOGINSTANCE h, DWORD *number) { return untag(h, kDialogTag, number); }

std::string format_event(const Event &e) {
  switch (e.kind) {
    case EventKind::LineEvent: return line_event_text(e);
    case EventKind::PhoneEvent: {
      std::string s = message_name(e.msg) + " " + phone_text(e.htPhone);
      if (e.msg == PHONE_STATE) return s + " " + phone_state_names(static_cast<DWORD>(e.param1)) + " " + hex(e.param2);
      if (e.msg == PHONE_REPLY)
        return s + " request " + std::to_string(e.param1) + " -> " + error_name(static_cast<LONG>(e.param2));
      return s + " " + params(e);
    }
    case EventKind::Completion:
      return "completion request " + std::to_string(e.request_id) + " -> " + error_name(e.result);
    case EventKind::LineCreate:
      return message_name(e.msg) + " provider " + hex(e.param1) + " temp id " + std::to_string(e.param2);
    case EventKind::PhoneCreate:
      return message_name(e.msg) + " provider " + hex(e.param1) + " temp id " + std::to_string(e.param2);
    case EventKind::UiCallback:
      return "UI callback object " + std::to_string(e.param1) + " type " + std::to_string(e.param2) + " " +
             std::to_string(e.data.size()) + " bytes -> " + error_name(e.result);
    case EventKind::DialogEnd: {
      DWORD n;
      auto dlg = reinterpret_cast<HTAPIDIALOGINSTANCE>(e.htLine);
      // Two results are shown: what the dialog returned, and what freeing its instance returned,
      // which travels in param1.
      return "dialog " + (dialog_number_of(dlg, &n) ? std::to_string(n) : ptr_hex(dlg)) + " of \"" + e.text +
             "\" ended -> " + error_name(e.result) + ", freed -> " + error_name(static_cast<LONG>(e.param1));
    }
  }
  // Reached only for a kind value outside the enumeration.
  return "?";
}

// The arguments are captured by copy, so the predicate can outlive this call. Given a specific
// device, a handle without the line tag does not match; kAnyDevice skips the handle check.
EventPredicate line_message(DWORD msg, DWORD device_id) {
  return [=](const Event &e) {
    DWORD d;
    return e.kind == EventKind::LineEvent && e.msg == msg &&
           (device_id == kAnyDevice || (line_device_of(e.htLine, &d) && d == device_id));
  };
}

// A null call matches any call on the device. With a handle given, the same state reported for
// another call is passed over.
EventPredicate call_state(DWORD device_id, DWORD state, HTAPICALL call) {
  return [=](const Event &e) {
    DWORD d;
    return e.kind == EventKind::LineEvent && e.msg == LINE_CALLSTATE && e.param1 == state &&
           (device_id == kAnyDevice || (line_device_of(e.htLine, &d) && d == device_id)) &&
           (!call || e.htCall == call);
  };
}

EventPredicate phone_message(DWORD msg, DWORD device_id) {
  return [=](const Event &e) {
    DWORD d;
    return e.kind == EventKind::PhoneEvent && e.msg == msg &&
           (device_id == kAnyDevice || (phone_device_of(e.htPhone, &d) && d == device_id));
  };
}

// Matches by request number alone, so the numbers must be distinct among the events searched.
EventPredicate completion_of(DRV_REQUESTID request_id) {
  return [=](const Event &e) { return e.kind == EventKind::Completion && e.request_id == request_id; };
}

EventPredicate kind_is(EventKind kind) {
  return [=](const Event &e) { return e.kind == kind; };
}

}  // namespace host
