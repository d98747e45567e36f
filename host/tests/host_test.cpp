// The host against a tiny fake provider: loading and binding by name, the
// call wrappers, and the record of callbacks made from the provider's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "host/host.h"
#include "host/setup.h"

namespace {

using namespace std::chrono_literals;

constexpr int kBound = 10000;  // generous bound of every wait; never reached when things work

std::string fake_path() { return host::bin_dir() + "/fake_tsp.so"; }

struct DevSpecific {
  char cmd[4];
  DWORD n;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = host::make_temp_root("host-test");
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(h.load(fake_path())) << h.last_error();
  }
  void TearDown() override {
    if (h.loaded()) {
      h.shutdown();
      h.unload();
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Enumerate, initialise and open line 0.
  void bring_up() {
    ASSERT_EQ(h.enum_devices(), 0);
    ASSERT_EQ(h.init(), 0);
    ASSERT_EQ(h.open_line(0), 0) << h.last_error();
  }
  // Line 0 brought up and a call made on it, its request completed.
  void call_made(HTAPICALL *call) {
    ASSERT_NO_FATAL_FAILURE(bring_up());
    DRV_REQUESTID req = 0;
    ASSERT_GT(h.make_call(0, "201", call, nullptr, &req), 0);
    ASSERT_EQ(h.wait_completion(req, kBound), std::optional<LONG>(0));
  }
  LONG dev_specific(char cmd, DWORD n, DRV_REQUESTID *req) {
    DevSpecific p{{cmd, 0, 0, 0}, n};
    *req = h.next_request_id();
    return h.call(&host::Entries::TSPI_lineDevSpecific, *req, h.line(0)->hdLine, DWORD{0}, HDRVCALL{}, &p,
                  DWORD{sizeof p});
  }
  host::Host h;
  std::string root;
};

TEST_F(HostTest, BindsTheExportsByNameAndReportsTheMissingOnes) {
  auto exported = h.exported_names();
  std::set<std::string> got(exported.begin(), exported.end());
  for (const char *name : {"TSPI_providerEnumDevices", "TSPI_providerInit", "TSPI_providerShutdown", "TSPI_lineOpen",
                           "TSPI_lineMakeCall", "TSPI_lineDevSpecific"})
    EXPECT_TRUE(got.count(name)) << name;
  EXPECT_NE(h.fn().TSPI_lineOpen, nullptr);
  EXPECT_EQ(h.fn().TSPI_lineAnswer, nullptr);
  EXPECT_FALSE(h.exports("TSPI_lineAnswer"));
  EXPECT_EQ(exported.size() + h.missing_names().size(), host::Host::entry_names().size());
  EXPECT_EQ(host::Host::entry_names().size(), 92u);

  // A missing entry point is a result, not a crash, whichever way it is called.
  EXPECT_EQ(h.call(&host::Entries::TSPI_lineAnswer, DRV_REQUESTID{1}, HDRVCALL{}, LPCSTR{}, DWORD{0}),
            host::kNotExported);
  EXPECT_NE(h.last_error().find("TSPI_lineAnswer is not exported"), std::string::npos) << h.last_error();
  host::TapiBuffer caps;
  EXPECT_EQ(h.line_dev_caps(0, caps), host::kNotExported);
  EXPECT_NE(h.last_error().find("TSPI_lineGetDevCaps"), std::string::npos);

  // Other symbols by name.
  EXPECT_NE(h.symbol("fake_init_args"), nullptr);
  EXPECT_EQ(h.symbol("no_such_symbol"), nullptr);
}

TEST(HostLoad, RefusesWhatCannotBeLoaded) {
  std::string root = host::make_temp_root("host-load");
  ASSERT_FALSE(root.empty());
  host::Host h;
  EXPECT_EQ(h.enum_devices(), host::kNotExported);
  EXPECT_EQ(h.last_error(), "no provider loaded");

  EXPECT_FALSE(h.load(root + "/missing.so"));
  EXPECT_NE(h.last_error().find("no such file"), std::string::npos) << h.last_error();

  std::ofstream(root + "/not_a_library.so") << "plain text\n";
  EXPECT_FALSE(h.load(root + "/not_a_library.so"));
  EXPECT_NE(h.last_error().find("cannot be loaded"), std::string::npos) << h.last_error();
  EXPECT_FALSE(h.loaded());

  // One loaded provider per process: the callbacks have no other way to
  // find their host.
  ASSERT_TRUE(h.load(fake_path())) << h.last_error();
  EXPECT_FALSE(h.load(fake_path()));
  host::Host other;
  EXPECT_FALSE(other.load(fake_path()));
  EXPECT_NE(other.last_error().find("another host"), std::string::npos);
  h.unload();
  EXPECT_TRUE(other.load(fake_path())) << other.last_error();
  other.unload();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

TEST_F(HostTest, InitPassesTheServiceArgumentsAndRecordsDeviceCreation) {
  h.options().line_id_base = 10;
  h.options().phone_id_base = 20;
  h.options().permanent_provider_id = 7;
  ASSERT_EQ(h.enum_devices(), 0);
  EXPECT_EQ(h.num_lines(), 2u);
  EXPECT_EQ(h.num_phones(), 1u);
  ASSERT_EQ(h.init(), 0);
  EXPECT_EQ(h.tspi_options(), DWORD{LINETSPIOPTION_NONREENTRANT});
  auto *args = static_cast<DWORD *>(h.symbol("fake_init_args"));
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(args[0], 0x20001u);
  EXPECT_EQ(args[1], 7u);
  EXPECT_EQ(args[2], 10u);
  EXPECT_EQ(args[3], 20u);

  auto line = h.wait_for(host::kind_is(host::EventKind::LineCreate), kBound);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->msg, DWORD{LINE_CREATE});
  EXPECT_EQ(line->param1, reinterpret_cast<DWORD_PTR>(h.provider_handle()));
  EXPECT_EQ(line->param2, 1000u);
  auto phone = h.wait_for(host::kind_is(host::EventKind::PhoneCreate), kBound);
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->param2, 2000u);
  EXPECT_LT(line->seq, phone->seq);

  // The new device gets the next ID after the enumerated ones.
  DWORD id = 0;
  EXPECT_EQ(h.create_line_device(line->param2, &id), 0);
  EXPECT_EQ(id, 12u);
  EXPECT_EQ(h.num_lines(), 3u);
  EXPECT_EQ(h.create_line_device(5, &id), LINEERR_BADDEVICEID);
  EXPECT_EQ(h.num_lines(), 3u);
}

TEST_F(HostTest, MakeCallKeepsHandlesAndRecordsStatesAroundTheCompletion) {
  bring_up();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h.line(0)->hdLine), 0x100u);
  EXPECT_EQ(h.line(0)->version, 0x20001u);

  HTAPICALL call = nullptr;
  DRV_REQUESTID req = 0;
  LONG r = h.make_call(0, "201", &call, nullptr, &req);
  ASSERT_GT(r, 0) << host::error_name(r);
  EXPECT_EQ(static_cast<DRV_REQUESTID>(r), req);
  EXPECT_EQ(h.wait_completion(req, kBound), std::optional<LONG>(0));
  auto connected = h.wait_for(host::call_state(0, LINECALLSTATE_CONNECTED, call), kBound);
  ASSERT_TRUE(connected);
  EXPECT_EQ(host::format_event(*connected), "LINE_CALLSTATE line 0 call 1 CONNECTED mode 0x0 media 0x4");
  // A conferenced call's second parameter is the conference call it joined.
  host::Event conferenced = *connected;
  conferenced.param1 = LINECALLSTATE_CONFERENCED;
  conferenced.param2 = reinterpret_cast<DWORD_PTR>(host::call_handle(5));
  EXPECT_EQ(host::format_event(conferenced), "LINE_CALLSTATE line 0 call 1 CONFERENCED into call 5 media 0x4");

  // The provider raised them in this order from one thread.
  std::vector<std::string> seen;
  for (const host::Event &e : h.events()) {
    if (e.kind == host::EventKind::Completion) seen.push_back("completion " + host::error_name(e.result));
    else if (e.msg == LINE_CALLSTATE && e.htCall == call) seen.push_back(host::call_state_name(static_cast<DWORD>(e.param1)));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"DIALING", "completion 0", "RINGBACK", "CONNECTED"}));

  auto rec = h.call_record(call);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, DWORD{LINECALLSTATE_CONNECTED});
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rec->hdCall), 0x5000u + req);

  // A failed completion is recorded with its code.
  DRV_REQUESTID drop_req = 0;
  ASSERT_GT(h.drop(call, &drop_req), 0);
  EXPECT_EQ(h.wait_completion(drop_req, kBound), std::optional<LONG>(LINEERR_OPERATIONFAILED));
  EXPECT_EQ(h.close_line(0), 0);
  // The fake completes the drop twice: the second is a breach, in the record
  // right behind the completion that made it.
  ASSERT_EQ(h.breach_count(), 1u);
  EXPECT_EQ(h.breaches()[0].kind, host::BreachKind::CompletionNotPending);
  EXPECT_EQ(h.breaches()[0].request, drop_req);
  auto events = h.events();
  auto breach = std::find_if(events.begin(), events.end(), host::kind_is(host::EventKind::Breach));
  ASSERT_NE(breach, events.end());
  ASSERT_NE(breach, events.begin());
  EXPECT_EQ(std::prev(breach)->kind, host::EventKind::Completion);
  EXPECT_EQ(std::prev(breach)->request_id, drop_req);
  EXPECT_FALSE(h.call_record(call));  // the line's calls were closed with it
  EXPECT_EQ(h.close_line(0), host::kHostRefused);
}

// The buffers a provider fills after its entry point returned (gathered
// digits, a park's number) are kept until the provider is unloaded, and no
// longer: a host per run, each gathering under many IDs, held them all for
// good (the soak's heap grew round after round).
TEST_F(HostTest, AProvidersLateBuffersGoWhenItIsUnloaded) {
  HTAPICALL call = nullptr;
  ASSERT_NO_FATAL_FAILURE(call_made(&call));
  const std::size_t before = host::Host::late_buffers();
  // The fake provider gathers nothing and parks nothing: the buffers are
  // kept all the same, as for a provider that answers late.
  for (DWORD id = 1; id <= 20; id++) h.gather(call, id, 4, "", 100, 100);
  h.park(call, "");
  EXPECT_EQ(host::Host::late_buffers(), before + 21);
  h.shutdown();
  h.unload();
  EXPECT_EQ(host::Host::late_buffers(), 0u);
}

// TAPI closes a call once, when its last application lets it go: a close
// of the same call by a second application meanwhile never reaches the
// provider, which may have given the handle to a new call by then.
TEST_F(HostTest, ACallIsClosedOnceWhenTwoApplicationsCloseIt) {
  HTAPICALL call = nullptr;
  ASSERT_NO_FATAL_FAILURE(call_made(&call));
  auto hold = reinterpret_cast<void (*)(bool)>(h.symbol("fake_close_hold"));
  auto closes = reinterpret_cast<int (*)(int, int)>(h.symbol("fake_close_calls"));
  ASSERT_TRUE(hold && closes);
  hold(true);
  LONG first = -1;
  std::thread app([&] { first = h.close_call(call); });
  EXPECT_EQ(closes(1, kBound), 1);  // the first close is inside the provider (the app is joined either way)
  const LONG second = h.close_call(call);
  hold(false);
  app.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, host::kHostRefused);
  EXPECT_EQ(closes(2, 0), 1);
  EXPECT_FALSE(h.call_record(call));
}

// A request the provider never completed is ended by the host when its
// line closes, as TAPI ends it: the waiter hears LINEERR_OPERATIONFAILED.
TEST_F(HostTest, RequestStillPendingWhenItsLineClosesIsEndedByTheHost) {
  bring_up();
  DRV_REQUESTID req;
  ASSERT_GT(dev_specific('P', 0, &req), 0);
  EXPECT_EQ(h.ledger().pending(), std::vector<DRV_REQUESTID>{req});
  EXPECT_EQ(h.close_line(0), 0);
  auto done = h.wait_for(host::completion_of(req), 0);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->result, LINEERR_OPERATIONFAILED);
  EXPECT_TRUE(done->by_host);
  EXPECT_EQ(host::format_event(*done), "completion request " + std::to_string(req) +
                                           " -> LINEERR_OPERATIONFAILED (ended by the host as TAPI does: "
                                           "TSPI_lineDevSpecific still pending when line 0 closed)");
  EXPECT_TRUE(h.ledger().pending().empty());
  EXPECT_EQ(h.breach_count(), 0u);
}

TEST_F(HostTest, CallbacksFromTwoThreadsKeepTheirArrivalOrder) {
  bring_up();
  DRV_REQUESTID req;
  ASSERT_GT(dev_specific('T', 400, &req), 0);
  ASSERT_EQ(h.wait_completion(req, kBound), std::optional<LONG>(0));
  DWORD expect = 1;
  std::uint64_t last_seq = 0;
  std::set<std::thread::id> threads;
  std::thread::id previous;
  for (const host::Event &e : h.events()) {
    if (e.msg != LINE_DEVSPECIFIC) continue;
    EXPECT_EQ(e.param1, expect) << "event " << e.seq;
    EXPECT_GT(e.seq, last_seq);
    EXPECT_NE(e.thread, previous);  // the turnstile alternates the threads
    EXPECT_NE(e.thread, std::this_thread::get_id());
    previous = e.thread;
    threads.insert(e.thread);
    last_seq = e.seq;
    ++expect;
  }
  EXPECT_EQ(expect, 401u);
  EXPECT_EQ(threads.size(), 2u);
}

TEST_F(HostTest, CallbacksRacingFromManyThreadsAreAllRecorded) {
  bring_up();
  DRV_REQUESTID req;
  ASSERT_GT(dev_specific('C', 500, &req), 0);
  ASSERT_EQ(h.wait_completion(req, kBound), std::optional<LONG>(0));
  auto all = h.events();
  std::set<std::pair<DWORD_PTR, DWORD_PTR>> seen;
  std::vector<DWORD_PTR> next(8, 0);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].seq, i + 1);
    if (all[i].msg != LINE_DEVSPECIFIC) continue;
    seen.insert({all[i].param1, all[i].param2});
    // Each thread's own events stay in the order it raised them.
    EXPECT_EQ(all[i].param2, next[all[i].param1]++);
  }
  EXPECT_EQ(seen.size(), 8u * 500u);
}

TEST_F(HostTest, WaitForEndsAtTheTimeOrWhenTheEventArrives) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.wait_for([](const host::Event &) { return false; }, 150));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);

  // An event raised while the wait runs ends it. Either order of the two
  // threads is fine: an event that is already there is found at once.
  std::thread raiser([] {
    host::line_event_proc(host::line_handle(1), nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_INSERVICE, 0, 0);
  });
  auto e = h.wait_for(host::line_message(LINE_LINEDEVSTATE, 1), kBound);
  raiser.join();
  ASSERT_TRUE(e);
  EXPECT_EQ(host::format_event(*e), "LINE_LINEDEVSTATE line 1 INSERVICE 0x0 0x0");
  // `after` skips what was seen already.
  EXPECT_FALSE(h.wait_for(host::line_message(LINE_LINEDEVSTATE, 1), 50, e->seq));
  EXPECT_FALSE(h.wait_completion(12345, 50));
}

// The untimed wait the console's printer uses: it ends for a new event, or
// for a wake once its stop condition holds, and for nothing else.
TEST(EventLogWait, EndsForAnEventOrAWakeWithItsStopConditionTrue) {
  host::EventLog log;
  std::atomic<bool> stop{false};
  std::atomic<int> woken{0};
  std::vector<host::Event> got;
  std::thread waiter([&] {
    got = log.wait_new(0, [&] {
      woken++;
      return stop.load();
    });
  });
  host::Event e;
  e.kind = host::EventKind::LineEvent;
  log.add(e);
  waiter.join();
  ASSERT_EQ(got.size(), 1u);

  woken = 0;
  waiter = std::thread([&] {
    got = log.wait_new(1, [&] {
      woken++;
      return stop.load();
    });
  });
  while (woken.load() == 0) std::this_thread::yield(); // the second wait has asked
  log.wake();                                          // not stopping yet: it waits on
  stop = true;
  log.wake();
  waiter.join();
  EXPECT_TRUE(got.empty());
}

TEST_F(HostTest, NewCallGetsTheHostsHandleBack) {
  bring_up();
  DRV_REQUESTID req;
  ASSERT_GT(dev_specific('N', 0, &req), 0);
  ASSERT_EQ(h.wait_completion(req, kBound), std::optional<LONG>(0));
  auto newcall = h.wait_for(host::line_message(LINE_NEWCALL, 0), 0);
  ASSERT_TRUE(newcall);
  auto *written = static_cast<HTAPICALL *>(h.symbol("fake_newcall_htcall"));
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(*written, newcall->htCall);
  auto rec = h.call_record(newcall->htCall);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->incoming);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rec->hdCall), 0x7777u);
  EXPECT_EQ(rec->state, DWORD{LINECALLSTATE_OFFERING});
  // The fake exports no TSPI_lineAnswer.
  EXPECT_EQ(h.answer(newcall->htCall), host::kNotExported);
}

TEST_F(HostTest, DialogInstanceDataIsCopiedAndUiCallbacksReachTheProvider) {
  bring_up();
  DRV_REQUESTID req;
  ASSERT_GT(dev_specific('D', 0, &req), 0);
  ASSERT_EQ(h.wait_completion(req, kBound), std::optional<LONG>(0));
  auto create = h.wait_for(host::line_message(LINE_CREATEDIALOGINSTANCE), 0);
  ASSERT_TRUE(create);
  EXPECT_EQ(create->text, "fake_ui.so");
  EXPECT_EQ(std::string(create->data.begin(), create->data.end()), "hello");
  auto dialogs = h.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(dialogs[0].hdDlgInst), 0xD1Au);
  auto data = h.wait_for(
      [](const host::Event &e) { return e.kind == host::EventKind::LineEvent && e.msg == LINE_SENDDIALOGINSTANCEDATA; },
      0);
  ASSERT_TRUE(data);
  EXPECT_EQ(reinterpret_cast<HTAPIDIALOGINSTANCE>(data->htLine), dialogs[0].htDlgInst);
  EXPECT_EQ(std::string(data->data.begin(), data->data.end()), "data!");

  // The UI library names the dialog by TAPI's handle; the provider sees its own.
  char buf[8] = "ask";
  EXPECT_EQ(host::ui_callback_proc(reinterpret_cast<DWORD_PTR>(dialogs[0].htDlgInst), TUISPIDLL_OBJECT_DIALOGINSTANCE,
                                   buf, 4),
            0);
  EXPECT_EQ(*static_cast<DWORD_PTR *>(h.symbol("fake_dialog_object")), 0xD1Au);
  EXPECT_EQ(buf[0], '!');
  auto ui = h.wait_for(host::kind_is(host::EventKind::UiCallback), 0);
  ASSERT_TRUE(ui);
  EXPECT_EQ(std::string(ui->data.begin(), ui->data.end() - 1), "ask");

  std::string name;
  EXPECT_EQ(h.ui_identify(&name), 0);
  EXPECT_EQ(name, "fake_ui.so");
}

TEST_F(HostTest, CallbacksAfterUnloadAreCountedNotRecorded) {
  auto before_stray = host::stray_callbacks();
  auto before = h.events().size();
  h.unload();
  host::line_event_proc(host::line_handle(0), nullptr, LINE_CLOSE, 0, 0, 0);
  host::completion_proc(3, 0);
  EXPECT_EQ(host::stray_callbacks(), before_stray + 2);
  EXPECT_EQ(h.events().size(), before);
}

TEST(HostNames, ReadableNamesOfValuesAndResults) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {host::error_name(0), "0"},
      {host::error_name(LINEERR_OPERATIONFAILED), "LINEERR_OPERATIONFAILED"},
      {host::error_name(LINEERR_INVALCALLHANDLE), "LINEERR_INVALCALLHANDLE"},
      {host::error_name(PHONEERR_INVALPHONEHANDLE), "PHONEERR_INVALPHONEHANDLE"},
      {host::error_name(17), "request 17"},
      {host::error_name(host::kNotExported), "not exported"},
      {host::error_name(static_cast<LONG>(0xA0000001u)), "0xa0000001"},
      {host::message_name(LINE_CALLSTATE), "LINE_CALLSTATE"},
      {host::message_name(LINE_NEWCALL), "LINE_NEWCALL"},
      {host::message_name(PHONE_STATE), "PHONE_STATE"},
      {host::message_name(77), "message 77"},
      {host::call_state_name(LINECALLSTATE_CONNECTED), "CONNECTED"},
      {host::call_state_name(LINECALLSTATE_IDLE | LINECALLSTATE_BUSY), "IDLE|BUSY"},
      {host::call_state_name(0x80000000u), "0x80000000"},
      {host::line_dev_state_names(LINEDEVSTATE_OPEN | LINEDEVSTATE_INSERVICE), "INSERVICE|OPEN"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want);
  DWORD v = 0;
  EXPECT_TRUE(host::parse_call_state("connected", &v));
  EXPECT_EQ(v, DWORD{LINECALLSTATE_CONNECTED});
  EXPECT_TRUE(host::parse_call_state("LINECALLSTATE_OFFERING", &v));
  EXPECT_FALSE(host::parse_call_state("ringing", &v));
  EXPECT_TRUE(host::parse_message("callstate", &v));
  EXPECT_EQ(v, DWORD{LINE_CALLSTATE});
}

}  // namespace

TEST(HostText, WideTextRoundTripsThroughThePlatform) {
  const std::string samples[] = {"", "E001", "内線 ２０１", "\xF0\x9F\x93\x9E phone"};
  for (const auto &s : samples) {
    std::u16string w = host::to_wide(s);
    EXPECT_EQ(host::from_wide(w.c_str(), w.size() + 1), s);
  }
  // A length limit stops the read even without a terminator.
  const char16_t unterminated[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(host::from_wide(unterminated, 2), "ab");
}
