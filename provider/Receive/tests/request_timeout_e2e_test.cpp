// The request time-out end to end: the PBX stand-in keeps the answer to one
// request back; the provider's answer timer ends the request once, undoes
// what the request prepared and lets the next request go; the answer the
// stand-in sends late changes nothing.
#include <functional>
#include <vector>

#include "features_e2e_fixture.h"
#include "pbx/outgoing_events.h"
#include "../../Common/tests/e2e_dialogs.h"
#include "plat/ui.h"

namespace {

using namespace features_e2e;

class RequestTimeOutE2E : public FeaturesE2E {
 protected:
  void SetUp() override {
    model.caller_progress = true;  // the caller hears its ringback
    Start();
    Open(E001);
    Open(E002);
    Open(E003);
    Open(E004);
    Open(T001);
    Connect();
  }
  int Calls(DWORD id) {
    return Locked(Port(id), [&] {
      int n = 0;
      for (VTSP_CALLTBL *p = G_tsp_exttblp[id].call.calltblp; p != nullptr; p = p->next.addr)
        for (auto &e : p->entry) n += e.hdCall != 0;
      return n;
    });
  }
  static pbx::Bytes Handle(const pbx::Received &q) { return pbx::Bytes(q.payload.begin() + 4, q.payload.begin() + 8); }
};

// Each request on a call or a line whose answer never comes: failed once
// (or, once an event completed it, not again), what it made undone, the
// line's count back at 0; the late answer then changes nothing and the
// next request is answered as usual.
TEST_F(RequestTimeOutE2E, EachRequestEndsOnceAndItsLateAnswerChangesNothing) {
  std::vector<BYTE> vs(64, 0);
  HDRVCALL hd = nullptr;
  HTAPICALL c = nullptr;
  DWORD completion = 0;
  struct Case {
    const char *name;
    DWORD line;
    int func;
    std::function<LONG()> start;
    LONG result;                                        // what TAPI's request ends with
    std::function<void(const pbx::Received &)> during;  // the PBX's events while the answer is kept back
    std::function<void()> check;                       // after the time-out and again after the late answer
    std::function<pbx::Bytes(const pbx::Received &)> late = [](const pbx::Received &q) {
      return pbx::result_payload(q.payload, 0, 0);
    };
  };
  // The call a request made and the time-out failed: IDLE under the handle
  // TAPI gave the request until TAPI closes it (close), then gone.
  auto ended_for_tapis_close = [&](HDRVCALL made, const std::function<LONG()> &close) {
    bool held = Locked("E003", [&] {
      VTSP_CALLTBLENTRY *e = Entry(made);
      if (made == nullptr || e == nullptr || (DWORD)e->hdCall != (DWORD)(ULONG_PTR)made) return false;
      EXPECT_EQ(e->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
      EXPECT_EQ(e->dwRequestID, 0u);
      return true;
    });
    if (held) {
      EXPECT_EQ(close(), 0);
    }
    EXPECT_EQ(Calls(E003), 0);
  };
  auto raw_close = [&] { return H().call(&host::Entries::TSPI_lineCloseCall, hd); };
  Case cases[] = {
      {"park, not directed: the buffer the answer would fill is let go", E001, 11,
       [&] {
         reinterpret_cast<VARSTRING *>(vs.data())->dwTotalSize = 30;
         return H().call(&host::Entries::TSPI_linePark, ++next_id, Hd(a), (DWORD)LINEPARKMODE_NONDIRECTED,
                         (LPCWSTR) nullptr, (LPVARSTRING)vs.data());
       },
       LINEERR_OPERATIONFAILED, nullptr,
       [&] {
         Locked("E001", [&] {
           EXPECT_EQ(Entry(a)->lpNonDirAddress, nullptr);
           EXPECT_EQ(Entry(a)->callreq_state, (DWORD)PBRQNONE);
           EXPECT_EQ(Entry(a)->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
           return 0;
         });
         EXPECT_EQ(reinterpret_cast<VARSTRING *>(vs.data())->dwUsedSize, 0u) << "no slot number written";
       },
       [](const pbx::Received &q) {
         pbx::Bytes ans = pbx::result_payload(q.payload, 0, 0);
         ans.back() = 1;  // the slot behind its length
         ans.push_back(12);
         return ans;
       }},
      {"pickup: the call it made ends for TAPI's close", E003, 12,
       [&] {
         return H().call(&host::Entries::TSPI_linePickup, ++next_id, H().line(E003)->hdLine, (DWORD)0,
                         (HTAPICALL)0x3001, &hd, (LPCWSTR)u"204", (LPCWSTR) nullptr);
       },
       LINEERR_OPERATIONFAILED, nullptr, [&] { ended_for_tapis_close(hd, raw_close); }},
      {"unpark: the call it made ends for TAPI's close", E003, 23,
       [&] {
         return H().call(&host::Entries::TSPI_lineUnpark, ++next_id, H().line(E003)->hdLine, (DWORD)0,
                         (HTAPICALL)0x3002, &hd, (LPCWSTR)u"12");
       },
       LINEERR_OPERATIONFAILED, nullptr, [&] { ended_for_tapis_close(hd, raw_close); }},
      {"user-user information: the call stays", E001, 17,
       [&] { return H().call(&host::Entries::TSPI_lineSendUserUserInfo, ++next_id, Hd(a), "late", (DWORD)4); },
       LINEERR_OPERATIONFAILED, nullptr,
       [&] {
         Locked("E001", [&] {
           EXPECT_EQ(Entry(a)->callreq_state, (DWORD)PBRQNONE);
           EXPECT_EQ(Entry(a)->dwRequestID, 0u);
           EXPECT_EQ(Entry(a)->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
           return 0;
         });
       }},
      {"forwarding of a trunk: its own count comes back", T001, 8,
       [&] {
         std::vector<BYTE> list(512, 0);
         auto *l = reinterpret_cast<LINEFORWARDLIST *>(list.data());
         l->dwTotalSize = 512;
         l->dwNumEntries = 1;
         l->ForwardList[0].dwForwardMode = LINEFORWARDMODE_UNCONDEXTERNAL;
         l->ForwardList[0].dwDestAddressSize = 10;
         l->ForwardList[0].dwDestAddressOffset = 256;
         memcpy(list.data() + 256, u"0311", 10);
         return H().call(&host::Entries::TSPI_lineForward, ++next_id, H().line(T001)->hdLine, (DWORD)1, (DWORD)0,
                         (LPLINEFORWARDLIST)l, (DWORD)0, (HTAPICALL) nullptr, (LPHDRVCALL) nullptr,
                         (LPLINECALLPARAMS) nullptr);
       },
       LINEERR_OPERATIONFAILED, nullptr,
       [&] {
         Locked("T001", [] {
           for (auto &f : G_tsp_trktblp[0].fwd) EXPECT_NE(f.used, 1u) << "only the PBX's report sets forwarding";
           return 0;
         });
       }},
      {"make call before its dial tone: the call it made ends for TAPI's close", E003, 10,
       [&] { return H().make_call(E003, config.extensions[3].number, &c); },
       LINEERR_OPERATIONFAILED, nullptr,
       [&] { ended_for_tapis_close(c ? Hd(c) : nullptr, [&] { return H().close_call(c); }); }},
      {"make call after its dial tone: completed by the tone, the call stays", E004, 10,
       [&] { return H().make_call(E004, config.extensions[2].number, &c); }, 0,
       [&](const pbx::Received &q) {
         ASSERT_GT(P().send_frame(pbx::dial_tone("E004", q.payload[8], "", "", Handle(q))), 0);
       },
       [&] {
         EXPECT_EQ(Calls(E004), 1);
         Locked("E004", [&] {
           EXPECT_EQ(Entry(c)->dwCallStates, (DWORD)LINECALLSTATE_DIALTONE);
           EXPECT_EQ(Entry(c)->callreq_state, (DWORD)PBRQNONE);
           EXPECT_EQ(Entry(c)->dwRequestID, 0u);
           return 0;
         });
       }},
      {"uncomplete call: the completion waits on", E003, 21,
       [&] {
         std::uint64_t from = H().log().last_seq();
         // E002 talks with E001: busy.
         HTAPICALL busy = nullptr;
         EXPECT_EQ(Done(H().make_call(E003, config.extensions[1].number, &busy)), 0);
         EXPECT_TRUE(WaitState(E003, LINECALLSTATE_BUSY, from, busy));
         EXPECT_EQ(Done(H().complete_call(busy, LINECALLCOMPLMODE_CAMPON, &completion)), 0);
         EXPECT_EQ(completion, 1u);
         return H().uncomplete_call(E003, completion);
       },
       LINEERR_OPERATIONFAILED, nullptr,
       [&] {
         TableLocked(VTSP_LOCK_COMPTBL, [&] {
           EXPECT_EQ(G_tsp_cmptblp[0].dwCompletionID, completion) << "the PBX never cancelled it";
           EXPECT_EQ(G_tsp_cmptblp[0].dwRequestID, 0u) << "no request waits on it";
           return 0;
         });
       }},
      // The consultation call the request made ended with it; a dial tone
      // the PBX sends behind the time-out still names the call the request
      // was made on, which must stay the talking call it was instead of
      // turning into a call at dial tone with nobody.
      {"setup transfer, its dial tone late: the call it was made on keeps talking", E001, 19,
       [&] {
         return H().call(&host::Entries::TSPI_lineSetupTransfer, ++next_id, Hd(a), (HTAPICALL)0x3003, &hd,
                         (LPLINECALLPARAMS) nullptr);
       },
       LINEERR_OPERATIONFAILED, nullptr,
       [&] {
         Locked("E001", [&] {
           EXPECT_EQ(Entry(a)->dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
           EXPECT_STREQ(Entry(a)->dsportno, "E002");
           EXPECT_EQ(Entry(a)->hdConsultCall, 0);
           return 0;
         });
       },
       [&](const pbx::Received &q) {
         EXPECT_GT(P().send_frame(pbx::dial_tone("E001", q.payload[8], "", "", Handle(q))), 0);
         return pbx::result_payload(q.payload, 0, 0);
       }},
  };
  for (Case &k : cases) {
    SCOPED_TRACE(k.name);
    P().script('R', k.func, pbx::Reply::silent().times(1));
    std::uint64_t pf = P().next_seq();
    LONG req = k.start();
    ASSERT_GT(req, 0);
    pbx::Received q = Request('R', k.func, pf);
    if (k.during) k.during(q);
    EXPECT_EQ(Done(req), k.result);
    ASSERT_TRUE(WaitFor(NothingOutstanding)) << "the time-out clears the outstanding request";
    EXPECT_EQ(Pending(k.line), 0);
    k.check();
    ASSERT_GT(P().send_frame(k.late(q)), 0);
    Roundtrip();
    EXPECT_EQ(Completions(req), 1u);
    EXPECT_EQ(Pending(k.line), 0);
    k.check();
  }
}

// A digit command whose answer never comes ends with its own event and the
// provider's termination value; no TAPI request waits, no line count moves.
TEST_F(RequestTimeOutE2E, DigitCommandsEndWithTheirEventOnce) {
  WCHAR buf[8] = {};
  struct Case {
    const char *name;
    int func;
    DWORD msg;
    std::function<LONG(DWORD id)> start;
  } cases[] = {
      {"gather", 1, LINE_GATHERDIGITS,
       [&](DWORD id) {
         return H().call(&host::Entries::TSPI_lineGatherDigits, Hd(a), id, (DWORD)LINEDIGITMODE_DTMF, (LPWSTR)buf,
                         (DWORD)4, (LPCWSTR) nullptr, (DWORD)5000, (DWORD)5000);
       }},
      {"generate digits", 2, LINE_GENERATE,
       [&](DWORD id) {
         return H().call(&host::Entries::TSPI_lineGenerateDigits, Hd(a), id, (DWORD)LINEDIGITMODE_DTMF,
                         (LPCWSTR)u"123", (DWORD)0);
       }},
      {"generate tone", 3, LINE_GENERATE,
       [&](DWORD id) {
         return H().call(&host::Entries::TSPI_lineGenerateTone, Hd(a), id, (DWORD)LINETONEMODE_BEEP, (DWORD)1000,
                         (DWORD)0, (LPLINEGENERATETONE) nullptr);
       }},
  };
  DWORD id = 40;
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    id++;
    P().script('C', k.func, pbx::Reply::silent().times(1));
    std::uint64_t from = H().log().last_seq();
    std::uint64_t pf = P().next_seq();
    ASSERT_EQ(k.start(id), 0);
    pbx::Received q = Request('C', k.func, pf);
    auto ev = WaitHeard(E001, k.msg, from);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->param1, 0x80000000u);
    EXPECT_EQ(ev->param2, (DWORD_PTR)id);
    ASSERT_TRUE(WaitFor(NothingOutstanding));
    auto idle = [&] {
      Locked("E001", [&] {
        EXPECT_EQ(Entry(a)->callreq_state, (DWORD)PBRQNONE);
        EXPECT_EQ(Entry(a)->dwEndToEndID, 0u);
        EXPECT_EQ(Entry(a)->lpDigitBuf, nullptr);
        return 0;
      });
    };
    idle();
    // The late success: no second event, nothing taken up again.
    ASSERT_GT(P().send_frame(pbx::result_payload(q.payload, 0, 0)), 0);
    Roundtrip();
    EXPECT_EQ(Heard(E001, k.msg, from), 1u);
    idle();
    EXPECT_EQ(Pending(E001), 0);
  }
  EXPECT_EQ(buf[0], 0) << "the timed-out gathering's buffer is never written";
}

// A line with the talk/drop dialog of make calls: the dialog hears the
// failure of a make call nobody answered; its Hang Up sends a drop nobody
// waits for, whose time-out only clears the way for the next request.
class TimeOutDialogE2E : public FeaturesE2E {
 protected:
  void SetUp() override {
    settings.text_values["makecalldlgflg"] = "1";
    model.caller_progress = true;
    Start();
    Open(E001);
    Open(E002);
  }
  static HWND Dialog() { return tsp_e2e::TalkDropDialog(WAIT); }
};

TEST_F(TimeOutDialogE2E, TheDialogHearsTheFailureAndItsHangUpWaitsForNothing) {
  // The make call's answer never comes: the dialog is told the call failed
  // and closes, TAPI's request fails once, and the call goes with TAPI's
  // close of it.
  std::uint64_t from = H().log().last_seq();
  P().script('R', 10, pbx::Reply::silent().times(1));
  HTAPICALL c = nullptr;
  LONG mc = H().make_call(E001, config.extensions[1].number, &c);
  ASSERT_GT(mc, 0);
  HWND dlg = Dialog();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(Done(mc), LINEERR_OPERATIONFAILED);
  ASSERT_TRUE(plat_UiWaitGone(dlg, WAIT)) << "the dialog closes on the failure";
  // The line takes the next make call once TAPI has freed the dialog.
  ASSERT_TRUE(WaitFor([] { return Locked("E001", [] { return G_tsp_exttblp[0].htDlgInst == nullptr; }); }));
  ASSERT_TRUE(WaitFor(NothingOutstanding));
  std::vector<std::vector<unsigned char>> notices;
  for (auto &e : H().events(from))
    if (e.kind == host::EventKind::LineEvent && e.msg == LINE_SENDDIALOGINSTANCEDATA) notices.push_back(e.data);
  EXPECT_EQ(notices, (std::vector<std::vector<unsigned char>>{{0x03, 0x07, 0, 0}})) << "one failure notice";
  EXPECT_EQ(H().close_call(c), 0);
  EXPECT_EQ(Locked("E001", [&] { return Entry(Hd(c)) == nullptr || Entry(Hd(c))->hdCall == 0; }), true);
  EXPECT_EQ(Pending(E001), 0);
  EXPECT_EQ(Completions(mc), 1u);

  // A call the PBX sets up; Hang Up in its dialog sends a drop that names
  // no request (identifier 0). The PBX keeps its answer back: the time-out
  // finds nothing waiting and only clears.
  from = H().log().last_seq();
  ASSERT_EQ(Done(H().make_call(E001, config.extensions[1].number, &a)), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_RINGBACK, from, a));
  dlg = Dialog();
  ASSERT_NE(dlg, nullptr);
  P().script('R', 7, pbx::Reply::silent().times(1));
  std::uint64_t pf = P().next_seq();
  from = H().log().last_seq();
  ASSERT_TRUE(tsp_e2e::DialogControlUsable(dlg, 1018, WAIT)) << "Hang Up is offered once the telephone rings back";
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1018)));
  pbx::Received q = Request('R', 7, pf);
  EXPECT_EQ(pbx::Bytes(q.payload.begin() + 4, q.payload.begin() + 8), (pbx::Bytes{0, 0, 0, 0}));
  ASSERT_TRUE(WaitFor(NothingOutstanding)) << "the time-out clears the drop nobody waits for";
  EXPECT_EQ(Pending(E001), 0);
  EXPECT_EQ(Locked("E001", [&] { return Entry(a)->dwCallStates; }), (DWORD)LINECALLSTATE_RINGBACK);
  // The late answer names no request: nothing; the call the PBX never
  // dropped is dropped by the next request as usual.
  ASSERT_GT(P().send_frame(pbx::result_payload(q.payload, 0, 0)), 0);
  LONG dr = H().drop(a);
  EXPECT_EQ(Done(dr), 0);
  ASSERT_TRUE(WaitState(E001, LINECALLSTATE_IDLE, from, a));
  for (auto &e : H().events(from))
    EXPECT_FALSE(e.kind == host::EventKind::Completion && e.request_id != (DRV_REQUESTID)dr) << host::format_event(e);
  EXPECT_EQ(Pending(E001), 0);
}

}  // namespace
