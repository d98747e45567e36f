// The ledger of what TAPI holds: which callbacks are breaches of the
// provider's side of the contract, and which requests TAPI ends itself.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/ledger.h"

namespace {

using host::BreachKind;

HDRVLINE HdLine(DWORD d) { return reinterpret_cast<HDRVLINE>(static_cast<std::uintptr_t>(0x100 + d)); }
HDRVPHONE HdPhone(DWORD d) { return reinterpret_cast<HDRVPHONE>(static_cast<std::uintptr_t>(0x200 + d)); }
HDRVCALL HdCall(DWORD n) { return reinterpret_cast<HDRVCALL>(static_cast<std::uintptr_t>(0x5000 + n)); }

// Drives a ledger the way the host does: each entry point called, then
// returned, and the provider's callbacks in between.
struct Script {
  host::Ledger l;
  // Requests the ledger reported as ended by TAPI, gathered from each entry point that returned,
  // nested ones included. It keeps growing until a test clears it.
  std::vector<host::EndedRequest> ended;
  std::vector<host::Breach> at_return;

  // Second half of an entry point's run. It takes the same arguments that went to entry_called, so
  // that the ledger can match the return to the call.
  void returned(const host::EntryArgs &a, LONG r) {
    auto e = l.entry_returned(a, r, &at_return);
    ended.insert(ended.end(), e.begin(), e.end());
  }
  void open_line(DWORD d) {
    HDRVLINE hd = HdLine(d);
    auto a = host::entry_args("TSPI_lineOpen", d, host::line_handle(d), &hd);
    l.entry_called(a);
    returned(a, 0);
  }
  void close_line(DWORD d) { sync("TSPI_lineClose", HdLine(d)); }
  void open_phone(DWORD d) {
    HDRVPHONE hd = HdPhone(d);
    auto a = host::entry_args("TSPI_phoneOpen", d, host::phone_handle(d), &hd);
    l.entry_called(a);
    returned(a, 0);
  }
  template <class... A>
  void sync(const char *entry, A... args) {
    // For entry points that succeed at once with 0. The arguments follow the entry point's own
    // order, without a request ID.
    auto a = host::entry_args(entry, args...);
    l.entry_called(a);
    returned(a, 0);
  }
  // An asynchronous request; `during` runs while its entry point runs.
  template <class... A>
  void request(const char *entry, DRV_REQUESTID id, LONG r, std::function<void()> during, A... args) {
    // The request ID goes ahead of the other arguments. A return of r equal to id accepts the
    // request, and a negative LINEERR or PHONEERR value refuses it.
    auto a = host::entry_args(entry, id, args...);
    a.asynchronous = true;
    l.entry_called(a);
    // Runs between the call and the return, where a provider thread may already complete the
    // request or another application may close the device. An empty function is skipped, so
    // nullptr means that nothing happens meanwhile.
    if (during) during();
    returned(a, r);
  }
  // TSPI_lineCloseCall of `hd`; `during` runs while it runs.
  void close_call(HDRVCALL hd, std::function<void()> during) {
    auto a = host::entry_args("TSPI_lineCloseCall", hd);
    l.entry_called(a);
    // Called without a check, and an empty std::function would throw here; for a close with
    // nothing in between, use sync().
    during();
    returned(a, 0);
  }
  void drop(DRV_REQUESTID id, HDRVCALL hd, LONG r = 0) {
    // An r of 0 stands for acceptance and is turned into the ID, so drop(8, hd) returns 8; another
    // value is returned as given.
    request("TSPI_lineDrop", id, r ? r : static_cast<LONG>(id), nullptr, hd);
  }
  // TSPI_lineMakeCall on line d making call n (provider handle HdCall(n)).
  void make_call(DRV_REQUESTID id, DWORD d, DWORD n, LONG r = 0, std::function<void()> during = nullptr) {
    // The handle is filled in even when r refuses the call, so the ledger has to go by the return
    // value and not by what the slot holds.
    HDRVCALL hd = HdCall(n);
    request("TSPI_lineMakeCall", id, r ? r : static_cast<LONG>(id), during, HdLine(d), host::call_handle(n), &hd);
  }
  void complete(DRV_REQUESTID id, LONG r = 0) { l.completion(id, r); }
  // The event goes straight to the ledger, without the host's callback or log. Fields not set here
  // keep their defaults, which is why breach texts show mode 0x0 and media 0x0. The slot is the
  // call handle found where LINE_NEWCALL is to write its own.
  void line_event(DWORD d, DWORD msg, HTAPICALL call = nullptr, DWORD_PTR p1 = 0, HTAPICALL slot = nullptr) {
    host::Event e;
    e.kind = host::EventKind::LineEvent;
    e.htLine = host::line_handle(d);
    e.htCall = call;
    e.msg = msg;
    e.param1 = p1;
    l.line_event(e, slot);
  }
  void call_state(DWORD d, DWORD n) { line_event(d, LINE_CALLSTATE, host::call_handle(n), LINECALLSTATE_CONNECTED); }
  // LINE_NEWCALL announcing provider call `hd`, given TAPI's call n.
  void new_call(DWORD d, DWORD n, HDRVCALL hd, HTAPICALL slot = nullptr) {
    // The event comes first, with a null htCall and the provider's handle in param1, and is judged
    // against the calls held before it. Announcing the call first would make the handle look taken
    // by the very call being offered. The announcement follows even if the event was a breach.
    line_event(d, LINE_NEWCALL, nullptr, reinterpret_cast<DWORD_PTR>(hd), slot);
    l.call_announced(host::call_handle(n), hd, d);
  }
  void phone_event(DWORD d, DWORD msg) {
    host::Event e;
    e.kind = host::EventKind::PhoneEvent;
    e.htPhone = host::phone_handle(d);
    e.msg = msg;
    l.phone_event(e);
  }
  // Reduces the breaches to their kinds in recorded order, so that one comparison checks number,
  // kind and order together.
  std::vector<BreachKind> kinds() const {
    std::vector<BreachKind> out;
    for (const host::Breach &b : l.breaches()) out.push_back(b.kind);
    return out;
  }
};

struct Case {
  const char *name;
  std::function<void(Script &)> run;
  // The exact breaches expected, in order; an empty list means the ledger must accept the whole
  // run.
  std::vector<BreachKind> want;
};

TEST(Ledger, EachCallbackAgainstWhatTapiHolds) {
  const auto NotPending = BreachKind::CompletionNotPending, NotHeld = BreachKind::CallNotHeld,
             LineShut = BreachKind::LineNotOpen, PhoneShut = BreachKind::PhoneNotOpen,
             InUse = BreachKind::NewCallInUse;
  const Case cases[] = {
      {"accepted request completed once", [](Script &s) { s.open_line(0); s.make_call(7, 0, 1); s.complete(7); }, {}},
      {"completed twice",
       [](Script &s) { s.open_line(0); s.make_call(7, 0, 1); s.complete(7); s.complete(7, LINEERR_OPERATIONFAILED); },
       {NotPending}},
      {"completion of a request never made", [](Script &s) { s.open_line(0); s.complete(99999); }, {NotPending}},
      {"completed before its entry point returned the ID",
       [](Script &s) { s.open_line(0); s.make_call(7, 0, 1, 0, [&s] { s.complete(7); }); }, {}},
      {"completed before its entry point refused it",
       [](Script &s) { s.open_line(0); s.make_call(7, 0, 1, LINEERR_INVALADDRESS, [&s] { s.complete(7); }); },
       {NotPending}},
      {"completion of a refused request",
       [](Script &s) { s.open_line(0); s.make_call(7, 0, 1, LINEERR_INVALADDRESS); s.complete(7); }, {NotPending}},
      {"an ID used again after its completion is a new request",
       [](Script &s) { s.open_line(0); s.make_call(7, 0, 1); s.complete(7); s.drop(7, HdCall(1)); s.complete(7); }, {}},
      {"states of a call while its request runs and after",
       [](Script &s) { s.open_line(0); s.make_call(7, 0, 1, 0, [&s] { s.call_state(0, 1); }); s.call_state(0, 1); }, {}},
      {"state of a call its request refused",
       [](Script &s) { s.open_line(0); s.make_call(7, 0, 1, LINEERR_INVALADDRESS); s.call_state(0, 1); }, {NotHeld}},
      {"state of a call after TSPI_lineCloseCall",
       [](Script &s) { s.open_line(0); s.make_call(7, 0, 1); s.sync("TSPI_lineCloseCall", HdCall(1)); s.call_state(0, 1); },
       {NotHeld}},
      {"state of a call never announced", [](Script &s) { s.open_line(0); s.call_state(0, 9); }, {NotHeld}},
      {"announced call's states, then closed",
       [](Script &s) {
         s.open_line(0);
         s.new_call(0, 3, HdCall(3));
         // The same event is sent before and after the close. The single NotHeld expected shows
         // that the first one was accepted.
         s.call_state(0, 3);
         s.sync("TSPI_lineCloseCall", HdCall(3));
         s.call_state(0, 3);
       },
       {NotHeld}},
      {"line event during TSPI_lineOpen",
       [](Script &s) {
         // Spelled out instead of using open_line, because the event has to fall between the call
         // and the return. The line must count as open from the moment its entry point is called.
         HDRVLINE hd = HdLine(0);
         auto a = host::entry_args("TSPI_lineOpen", DWORD{0}, host::line_handle(0), &hd);
         s.l.entry_called(a);
         s.line_event(0, LINE_LINEDEVSTATE);
         s.returned(a, 0);
       },
       {}},
      {"line event after TSPI_lineClose returned",
       [](Script &s) { s.open_line(0); s.close_line(0); s.line_event(0, LINE_LINEDEVSTATE); }, {LineShut}},
      {"line event for a line never opened", [](Script &s) { s.open_line(0); s.line_event(1, LINE_ADDRESSSTATE); },
       {LineShut}},
      {"a line's close releases its calls",
       [](Script &s) { s.open_line(0); s.open_line(1); s.new_call(0, 3, HdCall(3)); s.close_line(0); s.open_line(0); s.call_state(0, 3); },
       {NotHeld}},
      {"phone event while open, then after TSPI_phoneClose returned",
       [](Script &s) {
         s.open_phone(0);
         s.phone_event(0, PHONE_STATE);
         s.sync("TSPI_phoneClose", HdPhone(0));
         s.phone_event(0, PHONE_STATE);
       },
       {PhoneShut}},
      {"LINE_NEWCALL whose htCall slot names a call TAPI holds",
       [](Script &s) { s.open_line(0); s.new_call(0, 3, HdCall(3)); s.new_call(0, 4, HdCall(4), host::call_handle(3)); },
       {InUse}},
      {"LINE_NEWCALL under a provider handle TAPI holds",
       [](Script &s) { s.open_line(0); s.make_call(7, 0, 1); s.new_call(0, 4, HdCall(1)); }, {InUse}},
      {"LINE_NEWCALL reusing a slot whose call TAPI released",
       [](Script &s) {
         s.open_line(0);
         s.new_call(0, 3, HdCall(3));
         s.sync("TSPI_lineCloseCall", HdCall(3));
         // Both the handle 0x5003 and the slot's call 3 were released by the close, so neither may
         // count as in use.
         s.new_call(0, 4, HdCall(3), host::call_handle(3));
       },
       {}},
      {"state of a call while its TSPI_lineCloseCall runs",
       [](Script &s) { s.open_line(0); s.new_call(0, 3, HdCall(3)); s.close_call(HdCall(3), [&s] { s.call_state(0, 3); }); },
       {}},
      {"LINE_NEWCALL under the handle of a call TAPI is closing, the new call kept after the close",
       [](Script &s) {
         s.open_line(0);
         s.new_call(0, 3, HdCall(3));
         // The provider gives 0x5003 to call 4 while call 3 is still closing. When the close
         // returns, it must release call 3 and not whatever now goes by that handle: call 4's
         // state passes, and call 3's is the one breach.
         s.close_call(HdCall(3), [&s] { s.new_call(0, 4, HdCall(3)); });
         s.call_state(0, 4);
         s.call_state(0, 3);
       },
       {NotHeld}},
      {"LINE_NEWCALL under a handle TAPI holds while another call closes",
       [](Script &s) {
         s.open_line(0);
         s.new_call(0, 3, HdCall(3));
         s.new_call(0, 4, HdCall(4));
         // Only the handle being closed may be handed out again early. A close of 0x5003 is
         // running, but 0x5004 still belongs to call 4.
         s.close_call(HdCall(3), [&s] { s.new_call(0, 5, HdCall(4)); });
       },
       {InUse}},
      {"completion of a request TAPI ended when its line closed",
       [](Script &s) { s.open_line(0); s.make_call(7, 0, 1); s.close_line(0); s.complete(7); }, {NotPending}},
      {"completion while its line's close runs",
       [](Script &s) {
         s.open_line(0);
         s.make_call(7, 0, 1);
         auto a = host::entry_args("TSPI_lineClose", HdLine(0));
         s.l.entry_called(a);
         // The request is still pending until the close returns, so the provider may complete it
         // here. In the row above the close has already ended it, and the same completion is a
         // breach.
         s.complete(7, LINEERR_OPERATIONFAILED);
         s.returned(a, 0);
       },
       {}},
  };
  for (const Case &c : cases) {
    // A fresh ledger for each case, since the rows reuse request 7 and the same handles.
    Script s;
    c.run(s);
    EXPECT_EQ(s.kinds(), c.want) << c.name;
    for (const host::Breach &b : s.l.breaches()) {
      EXPECT_FALSE(b.text.empty()) << c.name;
      // rfind with position 0 can match only at the start, so this tests the prefix.
      EXPECT_EQ(b.text.rfind("the provider ", 0), 0u) << c.name << ": " << b.text;
    }
  }
}

// TAPI ends a request itself when its line or phone closes or the provider
// shuts down; requests of other devices stay pending.
TEST(Ledger, RequestsTapiEndsAtACloseAndAtShutdown) {
  Script s;
  s.open_line(0);
  s.open_line(1);
  s.open_phone(0);
  s.make_call(7, 0, 1);
  s.drop(8, HdCall(1));                                                     // on line 0 through its call
  s.request("TSPI_lineForward", 9, 9, nullptr, HdLine(1));                // line 1
  s.request("TSPI_phoneSetRing", 10, 10, nullptr, HdPhone(0));            // phone 0
  s.request("TSPI_lineDevSpecific", 11, LINEERR_INVALPARAM, nullptr, HdLine(1));  // refused: never pending
  s.close_line(0);
  ASSERT_EQ(s.ended.size(), 2u);
  EXPECT_EQ(s.ended[0].id, 7u);
  EXPECT_EQ(s.ended[1].id, 8u);
  EXPECT_EQ(s.ended[0].result, LINEERR_OPERATIONFAILED);
  EXPECT_EQ(s.ended[0].entry, "TSPI_lineMakeCall");
  EXPECT_EQ(s.ended[0].why, "still pending when line 0 closed");
  EXPECT_EQ(s.l.pending(), (std::vector<DRV_REQUESTID>{9, 10}));
  // Cleared so that the indexes below count only what the shutdown ends.
  s.ended.clear();
  s.sync("TSPI_providerShutdown", DWORD{0x20001}, DWORD{1});
  ASSERT_EQ(s.ended.size(), 2u);
  EXPECT_EQ(s.ended[0].result, LINEERR_OPERATIONFAILED);
  // The code follows the device: request 9 was on a line, request 10 on a phone.
  EXPECT_EQ(s.ended[1].result, PHONEERR_OPERATIONFAILED);
  EXPECT_EQ(s.ended[1].why, "still pending when the provider shut down");
  EXPECT_TRUE(s.l.pending().empty());
  EXPECT_FALSE(s.l.line_open(1));
  EXPECT_FALSE(s.l.phone_open(0));
  EXPECT_EQ(s.l.breach_count(), 0u);
  // The provider's late completion names what TAPI ended, and why.
  s.complete(9);
  ASSERT_EQ(s.l.breach_count(), 1u);
  EXPECT_NE(s.l.breaches()[0].text.find("still pending when the provider shut down"), std::string::npos)
      << s.l.breaches()[0].text;
}

// A request whose entry point still runs when its line or phone closes (an
// application's thread parks a call while another closes the line) is not
// ended by the close; the provider, told the line is closing, leaves it to
// TAPI. Accepted after the close, TAPI ends it as it returns, or it would be
// pending for good. One of a device that stayed open is the provider's to
// complete.
TEST(Ledger, ARequestWhoseDeviceClosesWhileItsEntryPointRunsIsEndedAtItsReturn) {
  struct Row {
    const char *name;
    std::function<void(Script &)> during;
    bool ended;
    // Compared only in rows where the request is ended.
    const char *why;
  };
  const Row rows[] = {
      {"its line closes", [](Script &s) { s.close_line(0); }, true, "still pending when line 0 closed"},
      {"its line closes and opens again",
       [](Script &s) {
         s.close_line(0);
         // The line is open again when the park returns, so looking only at whether it is open
         // would leave the request pending. It belongs to the earlier opening.
         s.open_line(0);
       },
       true, "still pending when line 0 closed"},
      {"another line closes", [](Script &s) { s.close_line(1); }, false, ""},
      {"the provider shuts down", [](Script &s) { s.sync("TSPI_providerShutdown", DWORD{0x20001}, DWORD{1}); }, true,
       "still pending when the provider shut down"},
  };
  for (const Row &row : rows) {
    Script s;
    s.open_line(0);
    s.open_line(1);
    s.new_call(0, 5, HdCall(5));
    s.request("TSPI_linePark", 7, 7, [&] { row.during(s); }, HdCall(5));
    if (row.ended) {
      // Counts what the nested close and the park's own return reported together, so the request
      // must be ended exactly once.
      ASSERT_EQ(s.ended.size(), 1u) << row.name;
      EXPECT_EQ(s.ended[0].id, 7u) << row.name;
      EXPECT_EQ(s.ended[0].entry, "TSPI_linePark") << row.name;
      EXPECT_EQ(s.ended[0].result, LINEERR_OPERATIONFAILED) << row.name;
      EXPECT_EQ(s.ended[0].why, row.why) << row.name;
      EXPECT_TRUE(s.l.pending().empty()) << row.name;
      // A completion the provider sends after all is of a request TAPI
      // ended.
      s.complete(7);
      EXPECT_EQ(s.kinds(), (std::vector<BreachKind>{BreachKind::CompletionNotPending})) << row.name;
    } else {
      EXPECT_TRUE(s.ended.empty()) << row.name;
      EXPECT_EQ(s.l.pending(), (std::vector<DRV_REQUESTID>{7})) << row.name;
      s.complete(7);
      EXPECT_TRUE(s.l.pending().empty()) << row.name;
      EXPECT_EQ(s.l.breach_count(), 0u) << row.name;
    }
  }
  // A phone's request the same way.
  Script s;
  s.open_phone(0);
  s.request("TSPI_phoneSetRing", 9, 9, [&] { s.sync("TSPI_phoneClose", HdPhone(0)); }, HdPhone(0));
  ASSERT_EQ(s.ended.size(), 1u);
  EXPECT_EQ(s.ended[0].result, PHONEERR_OPERATIONFAILED);
  EXPECT_EQ(s.ended[0].why, "still pending when phone 0 closed");
  EXPECT_TRUE(s.l.pending().empty());
}

// The words a person reads: what TAPI held and what the provider sent.
TEST(Ledger, BreachesSayWhatTapiHeldAndWhatCame) {
  Script s;
  s.open_line(2);
  s.new_call(2, 5, HdCall(5));
  s.sync("TSPI_lineCloseCall", HdCall(5));
  s.call_state(2, 5);
  s.make_call(7, 2, 6);
  // This first result is quoted in the second breach's text, so the ledger has to remember how a
  // finished request ended.
  s.complete(7, 0);
  s.complete(7, LINEERR_OPERATIONFAILED);
  auto b = s.l.breaches();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].text,
            "the provider sent LINE_CALLSTATE line 2 call 5 CONNECTED mode 0x0 media 0x0, but TAPI does not hold "
            "call 5 (released by TSPI_lineCloseCall)");
  EXPECT_EQ(b[1].text,
            "the provider completed request 7 with LINEERR_OPERATIONFAILED, but TAPI no longer holds that request: "
            "TSPI_lineMakeCall completed already with 0");
  EXPECT_EQ(b[1].request, 7u);
}

}  // namespace

namespace {

// The provider hands an entry's handle to its next call: a finding about the
// handle names every call TAPI held under it, the made and the announced
// alike, oldest first; one refused by its request is none.
TEST(Ledger, TheCallsAHandleNamedAreKeptInOrder) {
  Script s;
  s.open_line(2);
  s.make_call(7, 2, 6);
  s.complete(7, 0);
  s.sync("TSPI_lineCloseCall", HdCall(6));
  // Handle 0x5006 now names call 8, after call 6 was closed. The history must keep both, although
  // TAPI holds only the later one.
  s.new_call(2, 8, HdCall(6));
  s.make_call(9, 2, 10, LINEERR_CALLUNAVAIL);
  EXPECT_EQ(s.l.calls_named(HdCall(6)), (std::vector<HTAPICALL>{host::call_handle(6), host::call_handle(8)}));
  EXPECT_TRUE(s.l.calls_named(HdCall(10)).empty());
  EXPECT_EQ(s.l.handle_of(host::call_handle(8)), HdCall(6));
  EXPECT_EQ(s.l.handle_of(host::call_handle(10)), nullptr);
  // A close leaves the history in place; a reset empties it.
  s.l.reset();
  EXPECT_TRUE(s.l.calls_named(HdCall(6)).empty());
}

}  // namespace
