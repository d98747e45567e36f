// Digits and tones that the PBX ends in its own time, end to end: the TAPI
// host loads the provider, the provider loads the driver, the driver talks
// to the PBX stand-in, whose call model times the gatherings and
// generations and carries the digits one party presses to the other. Each
// end is waited for as TAPI hears it; a time is only checked as the least
// that must have passed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vtsp_calltbl.h"
#include "vtsp_defs.h"
#include "vtsp_lock.h"
#include "vtsp_tables.h"
#include "../../Common/tests/e2e_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using tsp_e2e::Locked;

const DWORD E001 = 0, E002 = 1;
const int WAIT = tsp_e2e::kWait;

template <typename F> bool WaitFor(F cond, int ms = WAIT) { return tsp_e2e::WaitFor(cond, ms); }

pbx::Config Config() {
  pbx::Counts n;
  n.extensions = 3;
  n.trunks = 1;
  pbx::Config c = pbx::make_config(n);
  for (auto &x : c.extensions) x.keys.clear();
  c.system.version = "5.00";
  // Digit time-outs of whole seconds from 1 to 60.
  c.system.dtmf_min = 1;
  c.system.dtmf_max = 60;
  return c;
}

using Ends = std::vector<std::pair<DWORD_PTR, DWORD_PTR>>;

class DigitTimersE2E : public tsp_e2e::ProviderE2E {
 protected:
  HTAPICALL a = nullptr, b = nullptr;  // E001 -> E002, connected

  DigitTimersE2E() {
    config = Config();
    settings.socktimer = 5;
    settings.text_values["newcallwaittime"] = "20";
    call_model = true;
    model.digit_time = milliseconds(100);
    model.tone_time = milliseconds(300);
    lines = {E001, E002};
    line_states = address_states = 0;
  }
  void SetUp() override {
    Start();
    Connect(E001, E002, &a, &b);
  }
  const char *Port(HTAPICALL c) { return c == a ? "E001" : "E002"; }
  // The PBX answered the call's last command: a new one may go, and the
  // PBX's model holds what the command started.
  void Answered(HTAPICALL c) {
    ASSERT_TRUE(WaitFor([&] { return Locked(Port(c), [&] { return Entry(c)->callreq_state; }) == PBRQNONE; }));
  }
  LONG Gather(HTAPICALL c, DWORD id, WCHAR *buf, DWORD count, LPCWSTR term, DWORD first, DWORD inter) {
    return H().call(&host::Entries::TSPI_lineGatherDigits, Hd(c), id, (DWORD)LINEDIGITMODE_DTMF, (LPWSTR)buf, count, term,
                    first, inter);
  }
  LONG Tone(DWORD id, DWORD mode, DWORD ms) {
    return H().call(&host::Entries::TSPI_lineGenerateTone, Hd(a), id, mode, ms, (DWORD)0, (LPLINEGENERATETONE) nullptr);
  }
  LONG Generate(DWORD id, const char16_t *digits) {
    return H().call(&host::Entries::TSPI_lineGenerateDigits, Hd(a), id, (DWORD)LINEDIGITMODE_DTMF, (LPCWSTR)digits,
                    (DWORD)0);
  }
  // The (termination, end-to-end ID) of each message msg at line id since from.
  Ends Heard(DWORD id, DWORD msg, std::uint64_t from) {
    Ends r;
    for (const host::Event &e : H().events(from))
      if (e.kind == host::EventKind::LineEvent && e.msg == msg && host::line_message(msg, id)(e))
        r.push_back({e.param1, e.param2});
    return r;
  }
  bool HeardCount(DWORD id, DWORD msg, std::uint64_t from, size_t n) {
    return WaitFor([&] { return Heard(id, msg, from).size() >= n; });
  }
  static std::u16string Text(const WCHAR *buf) { return std::u16string((const char16_t *)buf); }
};

TEST_F(DigitTimersE2E, GatheringEndsByItsTimeOutsOrANewGathering) {
  // No digit within the first-digit time-out of 1 s: the PBX receives it
  // in its own unit (ms) and ends the gathering with nothing.
  WCHAR buf[8] = {};
  std::uint64_t from = H().log().last_seq();
  std::uint64_t pf = P().next_seq();
  const auto t0 = steady_clock::now();
  ASSERT_EQ(Gather(a, 31, buf, 4, nullptr, 1000, 60000), 0);
  auto ga = P().wait_for(pbx::is_query('C', 1), milliseconds(WAIT), pf);
  ASSERT_TRUE(ga.has_value());
  const pbx::Bytes &q = ga->payload;
  const size_t at = 9 + q[8];  // behind the other party's port field
  ASSERT_GE(q.size(), at + 13);
  EXPECT_EQ(pbx::get_u32(q, at), 31u);
  EXPECT_EQ(q[at + 4], 4);
  EXPECT_EQ(pbx::get_u32(q, at + 5), 1000u);
  EXPECT_EQ(pbx::get_u32(q, at + 9), 60000u);
  ASSERT_TRUE(HeardCount(E001, LINE_GATHERDIGITS, from, 1));
  EXPECT_GE(steady_clock::now() - t0, milliseconds(1000));
  EXPECT_EQ(Heard(E001, LINE_GATHERDIGITS, from), (Ends{{LINEGATHERTERM_FIRSTTIMEOUT, 31}}));
  EXPECT_EQ(buf[0], 0);
  Answered(a);
  EXPECT_EQ(Locked("E001", [&] { return Entry(a)->dwEndToEndID; }), 0u);

  // Digits pressed at E002, then none for the inter-digit time-out of 1 s
  // (the first-digit one is long): ended with the digits gathered.
  WCHAR buf2[8] = {};
  from = H().log().last_seq();
  ASSERT_EQ(Gather(a, 32, buf2, 6, u"#", 60000, 1000), 0);
  Answered(a);
  const auto t1 = steady_clock::now();
  ASSERT_TRUE(P().press_digits("E002", "58"));
  ASSERT_TRUE(HeardCount(E001, LINE_GATHERDIGITS, from, 1));
  EXPECT_GE(steady_clock::now() - t1, milliseconds(1000));
  EXPECT_EQ(Heard(E001, LINE_GATHERDIGITS, from), (Ends{{LINEGATHERTERM_INTERTIMEOUT, 32}}));
  EXPECT_EQ(Text(buf2), u"58");

  // A new gathering cancels the one running, which ends with the ID it
  // had; the new one's buffer gets its own digits, the old one's nothing.
  WCHAR buf3[8] = {}, buf4[8] = {};
  from = H().log().last_seq();
  ASSERT_EQ(Gather(a, 33, buf3, 6, u"#", 60000, 60000), 0);
  Answered(a);
  ASSERT_TRUE(P().press_digits("E002", "7"));
  ASSERT_EQ(Gather(a, 34, buf4, 6, u"#", 60000, 60000), 0);
  ASSERT_TRUE(HeardCount(E001, LINE_GATHERDIGITS, from, 1));
  Answered(a);
  ASSERT_TRUE(P().press_digits("E002", "9#"));
  ASSERT_TRUE(HeardCount(E001, LINE_GATHERDIGITS, from, 2));
  EXPECT_EQ(Heard(E001, LINE_GATHERDIGITS, from), (Ends{{LINEGATHERTERM_CANCEL, 33}, {LINEGATHERTERM_TERMDIGIT, 34}}));
  EXPECT_EQ(Text(buf4), u"9#");
  EXPECT_EQ(buf3[0], 0);
  EXPECT_TRUE(Heard(E002, LINE_GATHERDIGITS, 0).empty()) << "E002 gathers nothing";
}

TEST_F(DigitTimersE2E, GenerationsEndOncePlayedAndALaterOneCancelsTheRunningOne) {
  // Four digits of 100 ms, a beep for the PBX's tone time of 300 ms.
  std::uint64_t from = H().log().last_seq();
  auto t0 = steady_clock::now();
  ASSERT_EQ(Generate(41, u"1234"), 0);
  ASSERT_TRUE(HeardCount(E001, LINE_GENERATE, from, 1));
  EXPECT_GE(steady_clock::now() - t0, milliseconds(400));
  Answered(a);
  t0 = steady_clock::now();
  ASSERT_EQ(Tone(42, LINETONEMODE_BEEP, 1000), 0);
  ASSERT_TRUE(HeardCount(E001, LINE_GENERATE, from, 2));
  EXPECT_GE(steady_clock::now() - t0, milliseconds(300));
  EXPECT_EQ(Heard(E001, LINE_GENERATE, from), (Ends{{LINEGENERATETERM_DONE, 41}, {LINEGENERATETERM_DONE, 42}}));
  Answered(a);

  // Tones that play on until something else comes: a busy tone ended by
  // ringback, ringback by the cancel (tone mode 0), which ends nothing of
  // its own; then digits play out.
  model.tone_time = milliseconds(600000);
  P().enable_call_model(model);
  from = H().log().last_seq();
  ASSERT_EQ(Tone(43, LINETONEMODE_BUSY, 5000), 0);
  Answered(a);
  ASSERT_EQ(Tone(44, LINETONEMODE_RINGBACK, 5000), 0);
  ASSERT_TRUE(HeardCount(E001, LINE_GENERATE, from, 1));
  Answered(a);
  ASSERT_EQ(Tone(45, 0, 0), 0);
  ASSERT_TRUE(HeardCount(E001, LINE_GENERATE, from, 2));
  Answered(a);
  ASSERT_EQ(Generate(46, u"9"), 0);
  ASSERT_TRUE(HeardCount(E001, LINE_GENERATE, from, 3));
  EXPECT_EQ(Heard(E001, LINE_GENERATE, from),
            (Ends{{LINEGENERATETERM_CANCEL, 43}, {LINEGENERATETERM_CANCEL, 44}, {LINEGENERATETERM_DONE, 46}}));
  for (const host::Event &e : H().events(from))
    if (e.kind == host::EventKind::LineEvent && e.msg == LINE_GENERATE) {
      EXPECT_EQ(e.htCall, a);
    }
}

// A digit pressed at one party of the call is heard at the other: its
// monitoring and its gathering; the party that pressed it hears nothing.
TEST_F(DigitTimersE2E, DigitsPressedAtOnePartyAreHeardAtTheOther) {
  std::uint64_t from = H().log().last_seq();
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineMonitorDigits, Hd(a), (DWORD)LINEDIGITMODE_DTMF), 0);
  ASSERT_EQ(H().call(&host::Entries::TSPI_lineMonitorDigits, Hd(b), (DWORD)LINEDIGITMODE_DTMF), 0);
  WCHAR buf[8] = {};
  ASSERT_EQ(Gather(b, 51, buf, 2, nullptr, 60000, 60000), 0);
  Answered(b);
  ASSERT_TRUE(P().press_digits("E002", "5*"));
  ASSERT_TRUE(P().press_digits("E001", "42"));
  ASSERT_TRUE(HeardCount(E002, LINE_GATHERDIGITS, from, 1));
  EXPECT_EQ(Heard(E002, LINE_GATHERDIGITS, from), (Ends{{LINEGATHERTERM_BUFFERFULL, 51}}));
  EXPECT_EQ(Text(buf), u"42");
  // A last digit, heard at E001: whatever was sent before it has been heard.
  ASSERT_TRUE(P().press_digits("E002", "0"));
  ASSERT_TRUE(HeardCount(E001, LINE_MONITORDIGITS, from, 3));
  ASSERT_TRUE(HeardCount(E002, LINE_MONITORDIGITS, from, 2));
  EXPECT_EQ(Heard(E001, LINE_MONITORDIGITS, from),
            (Ends{{'5', LINEDIGITMODE_DTMF}, {'*', LINEDIGITMODE_DTMF}, {'0', LINEDIGITMODE_DTMF}}));
  EXPECT_EQ(Heard(E002, LINE_MONITORDIGITS, from), (Ends{{'4', LINEDIGITMODE_DTMF}, {'2', LINEDIGITMODE_DTMF}}));
  for (const host::Event &e : H().events(from))
    if (e.kind == host::EventKind::LineEvent && e.msg == LINE_MONITORDIGITS) {
      EXPECT_EQ(e.htCall, host::line_message(LINE_MONITORDIGITS, E001)(e) ? a : b);
    }
  EXPECT_TRUE(Heard(E001, LINE_GATHERDIGITS, from).empty());
}

}  // namespace
