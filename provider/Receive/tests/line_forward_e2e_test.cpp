// Forwarding end to end: TAPI asks for it, the PBX stand-in's model applies
// it to the port's slots and reports them, the provider keeps what the PBX
// reported and reads it back. The line hears of every report; an extension
// with a key watching the line hears of a change only.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "features_e2e_fixture.h"
#include "pbx/model_commands.h"

namespace {

using namespace features_e2e;

using Forwards = std::vector<std::pair<DWORD, std::u16string>>;  // mode, destination

class LineForwardE2E : public FeaturesE2E {
 protected:
  static constexpr DWORD kWatchKey = 2;  // E002's key showing E001

  void SetUp() override {
    auto &w = config.extensions[1];
    w.keys = {pbx::KeyDef{1, config.extension_port(1), 0, 1}, pbx::KeyDef{kWatchKey, config.extension_port(0), 0, 0}};
    w.line_key_count = 2;
    w.terminal.line_keys = 2;
    Start();
    Open(E001);
    Open(E002);
    Open(T001);
  }

  // A forward list of (mode, destination) entries; an empty destination
  // is an entry without one.
  static std::vector<BYTE> List(const Forwards &entries) {
    std::vector<BYTE> l(1024, 0);
    auto *f = reinterpret_cast<LINEFORWARDLIST *>(l.data());
    f->dwTotalSize = (DWORD)l.size();
    f->dwNumEntries = (DWORD)entries.size();
    DWORD at = 512;
    for (size_t i = 0; i < entries.size(); i++) {
      f->ForwardList[i].dwForwardMode = entries[i].first;
      if (entries[i].second.empty()) continue;
      DWORD size = (DWORD)(entries[i].second.size() + 1) * 2;
      f->ForwardList[i].dwDestAddressSize = size;
      f->ForwardList[i].dwDestAddressOffset = at;
      memcpy(l.data() + at, entries[i].second.c_str(), size);
      at += size;
    }
    return l;
  }
  // lineForward on a line; a null list when `list` is null.
  LONG Forward(DWORD id, std::vector<BYTE> *list, DWORD rings = 0) {
    return H().call(&host::Entries::TSPI_lineForward, ++next_id, H().line(id)->hdLine, (DWORD)1, (DWORD)0,
                    list == nullptr ? (LPLINEFORWARDLIST) nullptr : (LPLINEFORWARDLIST)list->data(), rings,
                    (HTAPICALL) nullptr, (LPHDRVCALL) nullptr, (LPLINECALLPARAMS) nullptr);
  }
  // The forwarding the line's address status reads.
  Forwards ReadBack(DWORD id) {
    host::TapiBuffer st(8192);
    EXPECT_EQ(H().address_status(id, 0, st), 0);
    const auto *as = st.as<LINEADDRESSSTATUS>();
    Forwards r;
    for (DWORD i = 0; i < as->dwForwardNumEntries; i++) {
      const auto *f = reinterpret_cast<const LINEFORWARD *>((const BYTE *)as + as->dwForwardOffset) + i;
      const char16_t *d = reinterpret_cast<const char16_t *>((const BYTE *)as + f->dwDestAddressOffset);
      r.push_back({f->dwForwardMode, f->dwDestAddressSize != 0 ? std::u16string(d) : u""});
    }
    return r;
  }
  // LINE_ADDRESSSTATE FORWARD a line heard after `after` (on one address).
  size_t ForwardNotices(DWORD id, std::uint64_t after, DWORD address) {
    size_t n = 0;
    for (const host::Event &e : H().events(after))
      n += host::line_message(LINE_ADDRESSSTATE, id)(e) && e.param1 == address &&
           e.param2 == (DWORD_PTR)LINEADDRESSSTATE_FORWARD;
    return n;
  }
  // Waits until the line has heard `n` reports since `after` and the
  // watcher's share has come as well (it is told in the same handling).
  void WaitReports(DWORD id, std::uint64_t after, size_t n) {
    ASSERT_TRUE(WaitFor([&] { return ForwardNotices(id, after, 0) >= n; })) << "reports heard: "
                                                                           << ForwardNotices(id, after, 0);
  }
};

// Every mode an extension takes: set, reported, read back as asked,
// cleared by a null list. The watcher hears each change.
TEST_F(LineForwardE2E, EachExtensionModeSetReadBackAndClearedTheWatcherToldOfEachChange) {
  const DWORD modes[] = {LINEFORWARDMODE_UNCOND,         LINEFORWARDMODE_UNCONDINTERNAL, LINEFORWARDMODE_UNCONDEXTERNAL,
                         LINEFORWARDMODE_BUSY,           LINEFORWARDMODE_BUSYINTERNAL,   LINEFORWARDMODE_BUSYEXTERNAL,
                         LINEFORWARDMODE_NOANSW,         LINEFORWARDMODE_NOANSWINTERNAL, LINEFORWARDMODE_NOANSWEXTERNAL,
                         LINEFORWARDMODE_BUSYNA,         LINEFORWARDMODE_BUSYNAINTERNAL, LINEFORWARDMODE_BUSYNAEXTERNAL};
  for (DWORD mode : modes) {
    SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << mode);
    std::uint64_t from = H().log().last_seq();
    auto l = List({{mode, u"2003"}});
    ASSERT_EQ(Done(Forward(E001, &l, 3)), 0);
    WaitReports(E001, from, 1);
    EXPECT_EQ(ReadBack(E001), (Forwards{{mode, u"2003"}}));
    ASSERT_TRUE(WaitFor([&] { return ForwardNotices(E002, from, kWatchKey) == 1; }));

    from = H().log().last_seq();
    ASSERT_EQ(Done(Forward(E001, nullptr)), 0);
    WaitReports(E001, from, 1);
    EXPECT_EQ(ReadBack(E001), Forwards{});
    EXPECT_EQ(P().model_forwarding("E001").slots, (std::array<std::string, 8>{}));
    ASSERT_TRUE(WaitFor([&] { return ForwardNotices(E002, from, kWatchKey) == 1; }));
    EXPECT_EQ(Pending(E001), 0);
  }
}

// A report that changes nothing reaches the line but not its watcher; do
// not disturb set and cleared at the PBX (the stand-in's "dnd" line) reads
// as unconditional forwarding without a destination and is a change.
TEST_F(LineForwardE2E, TheWatcherHearsChangesOnlyAndDoNotDisturbFromThePbx) {
  auto pbx_line = [&](std::vector<std::string> words) {
    std::string reply;
    bool ok = false;
    ASSERT_TRUE(pbx::model_command(P(), words, &reply, &ok));
    ASSERT_TRUE(ok) << reply;
  };
  std::uint64_t from = H().log().last_seq();
  pbx_line({"fwd", "E001", "2", "301"});
  pbx_line({"fwd", "E001", "2", "301"});  // the same again
  pbx_line({"fwd", "E001", "3", "302"});
  pbx_line({"fwd", "E001", "3", "302"});  // the same again
  // Events are handled one after the other: once the line has heard the
  // fourth, the watcher has heard all it will of the first three.
  WaitReports(E001, from, 4);
  EXPECT_EQ(ForwardNotices(E002, from, kWatchKey), 2u) << "the unchanged report is not told to the watcher";
  EXPECT_EQ(ReadBack(E001), (Forwards{{LINEFORWARDMODE_BUSYINTERNAL, u"301"}, {LINEFORWARDMODE_NOANSWINTERNAL, u"302"}}));

  from = H().log().last_seq();
  pbx_line({"dnd", "E001", "on"});
  WaitReports(E001, from, 1);
  EXPECT_EQ(Locked("E001", [] { return G_tsp_exttblp[0].fwd_flag; }), 1u);
  Forwards dnd = ReadBack(E001);
  ASSERT_FALSE(dnd.empty());
  EXPECT_EQ(dnd[0].first, (DWORD)LINEFORWARDMODE_UNCOND);
  EXPECT_EQ(dnd[0].second, u"") << "do not disturb forwards nowhere";
  ASSERT_TRUE(WaitFor([&] { return ForwardNotices(E002, from, kWatchKey) == 1; }));
  from = H().log().last_seq();
  pbx_line({"dnd", "E001", "off"});
  WaitReports(E001, from, 1);
  EXPECT_EQ(Locked("E001", [] { return G_tsp_exttblp[0].fwd_flag; }), 0u);
  EXPECT_EQ(ReadBack(E001), (Forwards{{LINEFORWARDMODE_BUSYINTERNAL, u"301"}, {LINEFORWARDMODE_NOANSWINTERNAL, u"302"}}));
  ASSERT_TRUE(WaitFor([&] { return ForwardNotices(E002, from, kWatchKey) == 1; }));
}

// A trunk forwards outside calls unconditionally and nothing else; an
// empty list cancels as a null one does.
TEST_F(LineForwardE2E, TrunkForwardsUnconditionallyOutsideAndAnEmptyListCancels) {
  std::uint64_t pf = P().next_seq();
  // Refused before anything is sent: two entries, or another mode.
  auto two = List({{LINEFORWARDMODE_UNCONDEXTERNAL, u"0311"}, {LINEFORWARDMODE_UNCONDEXTERNAL, u"0322"}});
  auto uncond = List({{LINEFORWARDMODE_UNCOND, u"0311"}});
  auto busy = List({{LINEFORWARDMODE_BUSYEXTERNAL, u"0311"}});
  for (auto *l : {&two, &uncond, &busy}) EXPECT_EQ(Forward(T001, l), LINEERR_INVALPARAM);
  std::uint64_t from = H().log().last_seq();
  auto ok = List({{LINEFORWARDMODE_UNCONDEXTERNAL, u"0312345678"}});
  ASSERT_EQ(Done(Forward(T001, &ok)), 0);
  // The first forwarding request the PBX saw is the one accepted.
  pbx::Received q = Request('R', 8, pf);
  ASSERT_GT(q.payload.size(), 12u);
  EXPECT_EQ(q.payload[8], 1) << "one entry";
  EXPECT_EQ(q.payload[10], 46) << "always, outside only";
  WaitReports(T001, from, 1);
  EXPECT_EQ(ReadBack(T001), (Forwards{{LINEFORWARDMODE_UNCONDEXTERNAL, u"0312345678"}}));
  EXPECT_EQ(Locked("T001", [] { return G_tsp_trktblp[0].pbx_reqcntT; }), 0);

  // dwNumEntries 0: the stored forwarding is cancelled.
  from = H().log().last_seq();
  pf = P().next_seq();
  auto empty = List({});
  ASSERT_EQ(Done(Forward(T001, &empty)), 0);
  q = Request('R', 8, pf);
  ASSERT_GT(q.payload.size(), 10u);
  EXPECT_EQ(q.payload[10], 0x8E) << "the cancel of what is stored";
  WaitReports(T001, from, 1);
  EXPECT_EQ(ReadBack(T001), Forwards{});
  EXPECT_EQ(P().model_forwarding("T001").slots, (std::array<std::string, 8>{}));
}

// TAPI ends a line's pending requests itself when the line closes: the
// PBX's answer to a forwarding sent before the close, or its time-out,
// completes nothing, also once the line is open again, and the next
// forwarding is completed.
TEST_F(LineForwardE2E, AnAnswerOrTimeOutAfterTheLineClosedCompletesNothing) {
  struct Case {
    DWORD id;
    const char *port;
    DWORD mode;
    std::function<LONG()> pending;
  };
  const Case cases[] = {
      {E001, "E001", LINEFORWARDMODE_UNCOND, [] { return G_tsp_exttblp[0].pbx_reqcntE; }},
      {T001, "T001", LINEFORWARDMODE_UNCONDEXTERNAL, [] { return G_tsp_trktblp[0].pbx_reqcntT; }},
  };
  for (const Case &k : cases) {
    for (bool answered : {true, false}) {
      SCOPED_TRACE(testing::Message() << k.port << (answered ? " answered" : " timed out"));
      P().script('R', 8, pbx::Reply::silent().times(1));
      const std::uint64_t sent = P().next_seq();
      auto set = List({{k.mode, u"0311"}});
      LONG held = Forward(k.id, &set);
      ASSERT_GT(held, 0);
      const pbx::Received q = Request('R', 8, sent);
      ASSERT_FALSE(q.payload.empty());
      ASSERT_EQ(H().close_line(k.id), 0);
      if (answered) ASSERT_GT(P().send_frame(pbx::result_payload(q.payload, 0, 0)), 0);
      else ASSERT_TRUE(WaitFor(NothingOutstanding)) << "the time-out clears the request";
      Open(k.id);
      // The answers come in order: once the next forwarding is answered,
      // the late one has been handled.
      EXPECT_EQ(Done(Forward(k.id, &set)), 0);
      EXPECT_EQ(Completions(held), 1u) << "TAPI's own at the close only";
      EXPECT_EQ(H().breach_count(), 0u);
      EXPECT_EQ(Locked(k.port, k.pending), 0);
    }
  }
}

}  // namespace
