// The ledger of what TAPI holds, and the checks of the provider's callbacks
// against it.
#include "host/ledger.h"

#include <algorithm>
#include <cstdio>

#include "host/names.h"

namespace host {

namespace {

// Names are matched whole and exactly by is_asynchronous, so another entry point that answers with
// a request ID must be added here to be recognised.
const char *const kAsynchronous[] = {
    "TSPI_lineAddToConference",  "TSPI_lineAnswer",          "TSPI_lineBlindTransfer",
    "TSPI_lineCompleteCall",     "TSPI_lineCompleteTransfer", "TSPI_lineDevSpecific",
    "TSPI_lineDial",             "TSPI_lineDrop",            "TSPI_lineForward",
    "TSPI_lineHold",             "TSPI_lineMakeCall",        "TSPI_linePark",
    "TSPI_linePickup",           "TSPI_linePrepareAddToConference", "TSPI_lineRedirect",
    "TSPI_lineReleaseUserUserInfo", "TSPI_lineRemoveFromConference", "TSPI_lineSecureCall",
    "TSPI_lineSendUserUserInfo", "TSPI_lineSetCallData",     "TSPI_lineSetCallTreatment",
    "TSPI_lineSetLineDevStatus", "TSPI_lineSetupConference", "TSPI_lineSetupTransfer",
    "TSPI_lineSwapHold",         "TSPI_lineUncompleteCall",  "TSPI_lineUnhold",
    "TSPI_lineUnpark",           "TSPI_phoneDevSpecific",    "TSPI_phoneSetButtonInfo",
    "TSPI_phoneSetDisplay",      "TSPI_phoneSetHookSwitch",  "TSPI_phoneSetLamp",
    "TSPI_phoneSetRing",         "TSPI_phoneSetVolume",
};

std::string line_text(DWORD device) { return "line " + std::to_string(device); }
std::string phone_text(DWORD device) { return "phone " + std::to_string(device); }

std::string handle_text(const void *p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

// Uses the call's number when call_number_of recognises the handle, and otherwise prints the raw
// pointer, so that a breach can still describe a handle the host never made.
std::string htcall_text(HTAPICALL h) {
  DWORD n = 0;
  return call_number_of(h, &n) ? "call " + std::to_string(n) : "call " + handle_text(h);
}

}  // namespace

const char *breach_name(BreachKind kind) {
  switch (kind) {
    case BreachKind::CompletionNotPending: return "completion of a request that is not pending";
    case BreachKind::CallNotHeld: return "event for a call TAPI does not hold";
    case BreachKind::LineNotOpen: return "event for a line that is not open";
    case BreachKind::PhoneNotOpen: return "event for a phone that is not open";
    case BreachKind::NewCallInUse: return "new call for a call TAPI already holds";
  }
  // Reached only by a value outside the cases above; a new kind needs its own case or it prints as
  // "?".
  return "?";
}

bool is_asynchronous(const std::string &entry) {
  return std::any_of(std::begin(kAsynchronous), std::end(kAsynchronous),
                     [&](const char *n) { return entry == n; });
}

// The close and shutdown counts are not reset. They are only compared with the snapshot a request
// took at its call, and no request outlives this, so counting on from the old values changes
// nothing.
void Ledger::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  finished_.clear();
  calls_.clear();
  released_.clear();
  named_.clear();
  lines_.clear();
  phones_.clear();
  closed_lines_.clear();
  closed_phones_.clear();
  breaches_.clear();
}

// The caller must hold mutex_, which is not recursive, so locking here again would deadlock. The
// breach is both kept in the ledger and returned for the caller to report.
Breach Ledger::add(Breach b) {
  breaches_.push_back(b);
  return b;
}

// Looks in calls_ without locking, so call it with mutex_ held. The line is added only while the
// call is held.
std::string Ledger::call_text(HTAPICALL htCall) const {
  std::string s = htcall_text(htCall);
  auto it = calls_.find(htCall);
  if (it != calls_.end()) s += " on " + line_text(it->second.line);
  return s;
}

// A request belongs to the line of the call it acts on, else to the line or
// phone it names: TAPI ends it when that device closes.
void Ledger::owner_of(const EntryArgs &a, Request *r) const {
  // Calls are tried first, then the line, then the phone, and the first match wins. If nothing
  // matches, the request keeps the owner it came with.
  for (HDRVCALL hd : a.hdCalls)
    for (const auto &[ht, c] : calls_)
      if (c.hd == hd) {
        r->owner = Owner::Line;
        r->device = c.line;
        return;
      }
  // The test of a.hdLine matters because a line still being opened is stored with a null handle,
  // which an entry point without a line handle would otherwise match.
  for (const auto &[device, hd] : lines_)
    if (a.hdLine && hd == a.hdLine) {
      r->owner = Owner::Line;
      r->device = device;
      return;
    }
  for (const auto &[device, hd] : phones_)
    if (a.hdPhone && hd == a.hdPhone) {
      r->owner = Owner::Phone;
      r->device = device;
      return;
    }
}

void Ledger::entry_called(const EntryArgs &a) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string entry = a.entry;
  // A device is open from the call of its open on: its first events may come
  // before the entry point returns.
  if (entry == "TSPI_lineOpen" && a.has_device && !lines_.count(a.device)) lines_[a.device] = nullptr;
  // The null handle is a placeholder that entry_returned replaces or removes. The count test keeps
  // a second open of an open phone from overwriting its real handle.
  if (entry == "TSPI_phoneOpen" && a.has_device && !phones_.count(a.device)) phones_[a.device] = nullptr;
  // TAPI lets a call go when it calls the close: the provider may free the
  // call's handle and announce another call under it before the close
  // returns. The closing call's own events are still taken till then.
  if (entry == "TSPI_lineCloseCall")
    for (HDRVCALL hd : a.hdCalls)
      for (auto &[h, c] : calls_)
        if (c.hd == hd) c.closing = true;
  if (!a.asynchronous) return;
  Request r;
  r.entry = a.entry;
  owner_of(a, &r);
  // Takes a snapshot of how often the owning device has closed so far. closed_meanwhile compares
  // it at the return to learn whether a close ran while this request was inside its entry point.
  if (auto c = closes_.find({r.owner, r.device}); r.owner != Owner::None && c != closes_.end()) r.closes = c->second;
  r.shutdowns = shutdowns_;
  requests_[a.request] = r;
  // An ID used again must lose its old fate, or a stray completion would be explained by the
  // earlier request.
  finished_.erase(a.request);
  // TAPI holds the calls it hands a request from the call on: their first
  // states may come before the entry point returns.
  for (HTAPICALL h : a.htCalls) {
    DWORD line = r.owner == Owner::Line ? r.device : 0;
    // The provider's handle is unknown until the entry point returns, so it is null for now;
    // events are matched by the HTAPICALL, which is enough to accept early states.
    calls_[h] = Call{nullptr, line};
    released_.erase(h);
  }
}

// Settles what entry_called began. Asynchronous requests become pending, finished or refused; for
// the others, the name of the entry point decides which devices and calls go. The result lists the
// requests TAPI must end itself, for the caller to deliver.
std::vector<EndedRequest> Ledger::entry_returned(const EntryArgs &a, LONG result, std::vector<Breach> *breaches) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string entry = a.entry;
  if (a.asynchronous) {
    std::vector<EndedRequest> ended;
    auto it = requests_.find(a.request);
    // Acceptance means returning the request's own ID: for request 7, a result of 7 is accepted,
    // while 0, 8 or a negative error is treated as a refusal. The sign is tested before the cast
    // so that an error cannot pass as a large ID.
    const bool accepted = result > 0 && static_cast<DRV_REQUESTID>(result) == a.request;
    if (it != requests_.end()) {
      const std::string why = accepted ? closed_meanwhile(it->second) : "";
      // Tested before the close, because a result the provider has already given stands: the
      // request must not be ended a second time.
      if (accepted && it->second.state == State::CompletedEarly) {
        finished_[a.request] = it->second.entry + " completed already with " + error_name(it->second.early_result);
        requests_.erase(it);
      } else if (accepted && !why.empty()) {
        // The close ended the device's requests without it, and the provider
        // leaves the requests of a closing line to TAPI: TAPI ends it now.
        const LONG failed = it->second.owner == Owner::Phone ? PHONEERR_OPERATIONFAILED : LINEERR_OPERATIONFAILED;
        ended.push_back(EndedRequest{a.request, it->second.entry, failed, why});
        finished_[a.request] = "ended by TAPI with " + error_name(failed) + ", " + why;
        requests_.erase(it);
      } else if (accepted) {
        // From here on completion() may finish the request and end_requests may end it; before
        // this both leave it to this method.
        it->second.state = State::Pending;
      } else {
        // This breach can only be found here, as completion() could not know how the entry point
        // would answer. It is recorded only when the caller passes a list.
        if (it->second.state == State::CompletedEarly && breaches) {
          Breach b;
          b.kind = BreachKind::CompletionNotPending;
          b.request = a.request;
          b.text = "the provider completed request " + std::to_string(a.request) + " (" + entry + ") with " +
                   error_name(it->second.early_result) + ", but its entry point refused it (returned " +
                   error_name(result) + "): TAPI never held that request";
          breaches->push_back(add(b));
        }
        finished_[a.request] = "refused by " + entry + " (" + error_name(result) + ")";
        requests_.erase(it);
      }
    }
    // htCalls and lphdCalls run in parallel: htCalls[1] gets the handle at lphdCalls[1]. A call
    // already gone from calls_, for instance because its line closed during the request, is
    // skipped and stays released.
    for (std::size_t i = 0; i < a.htCalls.size(); ++i) {
      auto c = calls_.find(a.htCalls[i]);
      if (c == calls_.end()) continue;
      if (!accepted) {
        calls_.erase(c);
        released_[a.htCalls[i]] = "its request was refused by " + entry;
      } else if (i < a.lphdCalls.size()) {
        // The provider's output is read only for an accepted request; after a refusal it may never
        // have been written.
        c->second.hd = *a.lphdCalls[i];
        named_.emplace_back(c->second.hd, a.htCalls[i]);
      }
    }
    return ended;
  }
  if (entry == "TSPI_lineOpen" && a.has_device) {
    if (result == 0 && a.lphdLine) {
      lines_[a.device] = *a.lphdLine;
      closed_lines_.erase(a.device);
    } else if (lines_.count(a.device) && lines_[a.device] == nullptr) {
      lines_.erase(a.device);
    }
  } else if (entry == "TSPI_phoneOpen" && a.has_device) {
    if (result == 0 && a.lphdPhone) {
      phones_[a.device] = *a.lphdPhone;
      closed_phones_.erase(a.device);
    } else if (phones_.count(a.device) && phones_[a.device] == nullptr) {
      phones_.erase(a.device);
    }
  } else if (entry == "TSPI_lineCloseCall") {
    // TAPI lets the call go whatever the provider answers; a call announced
    // under the same handle meanwhile is another, which TAPI keeps.
    for (HDRVCALL hd : a.hdCalls)
      for (auto c = calls_.begin(); c != calls_.end();) {
        if (c->second.hd == hd && c->second.closing) {
          released_[c->first] = "released by TSPI_lineCloseCall";
          c = calls_.erase(c);
        } else {
          ++c;
        }
      }
  } else if (entry == "TSPI_lineClose") {
    // The result is not looked at: the line counts as closed whatever the provider answers.
    // Erasing inside the loop works because the branch returns at once and never advances the
    // erased iterator.
    for (auto l = lines_.begin(); l != lines_.end(); ++l)
      if (a.hdLine && l->second == a.hdLine) {
        // Copied first, since the key goes with the erased entry.
        DWORD device = l->first;
        lines_.erase(l);
        closed_lines_.insert(device);
        // end_requests skips requests still inside their entry points; the raised count is how
        // those discover the close when they return.
        ++closes_[{Owner::Line, device}];
        release_calls_of_line(device, "released when " + line_text(device) + " closed");
        return end_requests(Owner::Line, device, false, "still pending when " + line_text(device) + " closed");
      }
  } else if (entry == "TSPI_phoneClose") {
    // Same steps as for a line, except that calls belong to lines, so there are none to release.
    for (auto p = phones_.begin(); p != phones_.end(); ++p)
      if (a.hdPhone && p->second == a.hdPhone) {
        DWORD device = p->first;
        phones_.erase(p);
        closed_phones_.insert(device);
        ++closes_[{Owner::Phone, device}];
        return end_requests(Owner::Phone, device, false, "still pending when " + phone_text(device) + " closed");
      }
  } else if (entry == "TSPI_providerShutdown") {
    // The closed sets are filled from the open maps, so this must come before they are cleared.
    // Later events can then be reported as following a close and not as naming a device that was
    // never opened.
    for (const auto &[device, hd] : lines_) closed_lines_.insert(device);
    for (const auto &[device, hd] : phones_) closed_phones_.insert(device);
    lines_.clear();
    phones_.clear();
    // Marks the shutdown for requests still in flight, including those with no owner, which the
    // counts per device cannot reach.
    ++shutdowns_;
    for (const auto &[h, c] : calls_) released_[h] = "released when the provider shut down";
    calls_.clear();
    // With all set, the owner and device passed are ignored.
    return end_requests(Owner::None, 0, true, "still pending when the provider shut down");
  }
  return {};
}

// Needs mutex_ held. The reason is kept for each released call, and line_event quotes it if the
// provider still sends an event for that call.
void Ledger::release_calls_of_line(DWORD device, const std::string &why) {
  for (auto c = calls_.begin(); c != calls_.end();) {
    if (c->second.line == device) {
      released_[c->first] = why;
      c = calls_.erase(c);
    } else {
      ++c;
    }
  }
}

// Returns the reason, or an empty string if nothing closed. Counts are compared because testing
// whether the device is open would miss a close followed by a reopen: a line at count 1 when the
// request began and 2 at its return has closed, even if it is open again.
std::string Ledger::closed_meanwhile(const Request &r) const {
  if (shutdowns_ != r.shutdowns) return "still pending when the provider shut down";
  if (r.owner == Owner::None) return "";
  auto c = closes_.find({r.owner, r.device});
  // No entry means the device has not been closed at all since counting began.
  if (c == closes_.end() || c->second == r.closes) return "";
  return "still pending when " + (r.owner == Owner::Line ? line_text(r.device) : phone_text(r.device)) + " closed";
}

// Ends the pending requests of one device, or of all, and notes each fate so that a late
// completion can be explained. The caller must hold mutex_.
std::vector<EndedRequest> Ledger::end_requests(Owner owner, DWORD device, bool all, const std::string &why) {
  std::vector<EndedRequest> out;
  for (auto r = requests_.begin(); r != requests_.end();) {
    // One still inside its entry point is ended at that entry point's return
    // (closed_meanwhile), or completed by the provider before it.
    bool mine = all || (r->second.owner == owner && r->second.device == device);
    if (!mine || r->second.state != State::Pending) {
      ++r;
      continue;
    }
    // Requests without an owner get the line error too; only a phone's requests get the phone
    // error.
    LONG result = r->second.owner == Owner::Phone ? PHONEERR_OPERATIONFAILED : LINEERR_OPERATIONFAILED;
    out.push_back(EndedRequest{r->first, r->second.entry, result, why});
    finished_[r->first] = "ended by TAPI with " + error_name(result) + ", " + why;
    r = requests_.erase(r);
  }
  return out;
}

// Returns nothing when the completion is in order. A pending request is finished, one in flight is
// marked for entry_returned to settle, and everything else falls through to a breach.
std::optional<Breach> Ledger::completion(DRV_REQUESTID id, LONG result) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(id);
  if (it != requests_.end()) {
    if (it->second.state == State::Pending) {
      // The fate is written before the erase, as it reads the entry's name. If request 7 is
      // completed twice, the second time finds this text and becomes a breach.
      finished_[id] = it->second.entry + " completed already with " + error_name(result);
      requests_.erase(it);
      return std::nullopt;
    }
    if (it->second.state == State::InFlight) {
      // Completed before its entry point returned: TAPI matches the two up
      // once the entry point says it took the request.
      it->second.state = State::CompletedEarly;
      it->second.early_result = result;
      return std::nullopt;
    }
  }
  Breach b;
  b.kind = BreachKind::CompletionNotPending;
  b.request = id;
  std::string what = "the provider completed request " + std::to_string(id) + " with " + error_name(result);
  // A request found here was neither pending nor in flight: it had completed early and is being
  // completed again while its entry point still runs.
  if (it != requests_.end()) {
    b.text = what + ", but it had completed it already (with " + error_name(it->second.early_result) +
             ") before " + it->second.entry + " returned";
  } else if (auto f = finished_.find(id); f != finished_.end()) {
    b.text = what + ", but TAPI no longer holds that request: " + f->second;
  } else {
    b.text = what + ", but TAPI has no such request pending (none was accepted under that ID)";
  }
  return add(b);
}

// Checks the line first, then a new call, then the call itself, and reports just the first breach.
// slot is the handle meant for a new call. A valid new call is not recorded here; call_announced
// does that.
std::optional<Breach> Ledger::line_event(const Event &e, HTAPICALL slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  DWORD device = 0;
  // Events on the provider's own handle (device creation, dialog instances)
  // name no line.
  if (line_device_of(e.htLine, &device) && !lines_.count(device)) {
    Breach b;
    b.kind = BreachKind::LineNotOpen;
    b.device = device;
    b.msg = e.msg;
    b.htCall = e.htCall;
    b.text = "the provider sent " + format_event(e) + ", but TAPI has no " + line_text(device) + " open" +
             (closed_lines_.count(device) ? " (TSPI_lineClose had returned)" : " (it was never opened)");
    return add(b);
  }
  if (e.msg == LINE_NEWCALL) {
    // In LINE_NEWCALL the first parameter carries the provider's own call handle.
    auto hd = reinterpret_cast<HDRVCALL>(e.param1);
    std::string held;
    HTAPICALL in_use = nullptr;
    if (slot && calls_.count(slot)) {
      in_use = slot;
      held = "its call handle already names " + call_text(slot) + ", which TAPI holds";
    } else {
      // A closing call does not count, since the provider may reuse its handle before the close
      // returns. A null handle matches nothing, or it would hit calls whose handles are not yet
      // known.
      for (const auto &[h, c] : calls_)
        if (hd && c.hd == hd && !c.closing) {
          in_use = h;
          held = "TAPI already holds " + call_text(h) + " under that provider handle " + handle_text(hd);
          break;
        }
    }
    if (!in_use) return std::nullopt;
    Breach b;
    b.kind = BreachKind::NewCallInUse;
    b.device = device;
    b.msg = e.msg;
    b.htCall = in_use;
    b.text = "the provider announced a new call (LINE_NEWCALL on " + line_text(device) + ", provider handle " +
             handle_text(hd) + "), but " + held;
    return add(b);
  }
  // Events that name no call pass, as do those for a call being closed, which stays in calls_
  // until the close returns.
  if (!e.htCall || calls_.count(e.htCall)) return std::nullopt;
  Breach b;
  b.kind = BreachKind::CallNotHeld;
  b.htCall = e.htCall;
  b.device = device;
  b.msg = e.msg;
  auto r = released_.find(e.htCall);
  b.text = "the provider sent " + format_event(e) + ", but TAPI does not hold " + htcall_text(e.htCall) + " (" +
           (r != released_.end() ? r->second : std::string("TAPI never had it")) + ")";
  return add(b);
}

std::optional<Breach> Ledger::phone_event(const Event &e) {
  std::lock_guard<std::mutex> lock(mutex_);
  DWORD device = 0;
  // A handle that phone_device_of does not recognise names no phone and is no breach.
  if (!phone_device_of(e.htPhone, &device) || phones_.count(device)) return std::nullopt;
  Breach b;
  b.kind = BreachKind::PhoneNotOpen;
  b.device = device;
  b.msg = e.msg;
  b.text = "the provider sent " + format_event(e) + ", but TAPI has no " + phone_text(device) + " open" +
           (closed_phones_.count(device) ? " (TSPI_phoneClose had returned)" : " (it was never opened)");
  return add(b);
}

// Here the provider's handle is known at once, so the call is stored complete. Clearing the old
// release reason matters if the same HTAPICALL is used again.
void Ledger::call_announced(HTAPICALL htCall, HDRVCALL hdCall, DWORD device) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_[htCall] = Call{hdCall, device};
  released_.erase(htCall);
  named_.emplace_back(hdCall, htCall);
}

HDRVCALL Ledger::handle_of(HTAPICALL call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Searches the naming history from the newest entry, not calls_, so a released call's last
  // handle can still be found. Null means that none was recorded since the reset.
  for (auto it = named_.rbegin(); it != named_.rend(); ++it)
    if (it->second == call) return it->first;
  return nullptr;
}

// May return several calls, oldest first, because the provider can reuse a handle once a call is
// closing. A null handle gives an empty list.
std::vector<HTAPICALL> Ledger::calls_named(HDRVCALL hd) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HTAPICALL> out;
  for (const auto &[h, t] : named_)
    if (h == hd && hd != nullptr) out.push_back(t);
  return out;
}

std::vector<DRV_REQUESTID> Ledger::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DRV_REQUESTID> out;
  for (const auto &[id, r] : requests_)
    if (r.state == State::Pending) out.push_back(id);
  return out;
}

bool Ledger::holds_call(HTAPICALL htCall) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.count(htCall) != 0;
}

bool Ledger::line_open(DWORD device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // True from the call of the open on, before the provider has returned a handle.
  return lines_.count(device) != 0;
}

bool Ledger::phone_open(DWORD device) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return phones_.count(device) != 0;
}

std::vector<Breach> Ledger::breaches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returned as a copy, so the caller can read it without the lock while callbacks add more.
  return breaches_;
}

std::size_t Ledger::breach_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return breaches_.size();
}

}  // namespace host
