// The stand-in's transfers, conferences and completions: the events each
// request raises, at which ports and in which order.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pbx/answers.h"
#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/outgoing_events.h"
#include "pbx/transfer_events.h"
#include "pbx/ports.h"

#include "model_requests.h"

namespace {

using pbx::Bytes;
using pbx_test::MakeCall;
using pbx_test::Text;
using pbx_test::Request;


Bytes Port(const std::string& port) {
  std::uint16_t p = *pbx::parse_port(port);
  return {static_cast<std::uint8_t>(p & 0xFF), static_cast<std::uint8_t>(p >> 8)};
}


std::vector<std::string> Names(const std::vector<pbx::TimedEvent>& events) {
  std::vector<std::string> r;
  for (const auto& e : events) {
    char code[8];
    std::snprintf(code, sizeof code, "%02X", e.payload[1]);
    r.push_back(std::string(code) + "@" + pbx::port_name(pbx::get_u16(e.payload, 2)));
  }
  return r;
}

class TransferModel : public ::testing::Test {
 protected:
  pbx::Config config = pbx::small_config();
  pbx::CallModel m{[] {
    pbx::CallModelOptions o;
    o.caller_progress = true;
    return o;
  }()};
  std::string Num(int i) { return config.extensions[i].number; }
  void SetUp() override {
    if (config.conference.empty()) config.conference.resize(2);
    Bytes mc = MakeCall(Num(1));
        m.on_request(config, Request(10, "E001", 0x100, mc));
    m.on_request(config, Request(1, "E002", 0x200, {0, 0, 0, 0}));
  }
  // E001 talks to E003 too, on a later call (0x102, answered as 0x300): the
  // caller's set is not played for it, so nothing refuses the second call.
  void AlsoTalkingToE003() {
    pbx::CallModelOptions o = m.options();
    o.caller_progress = false;
    m.set_options(o);
    Bytes mc = MakeCall(Num(2));
        m.on_request(config, Request(10, "E001", 0x102, mc));
    m.on_request(config, Request(1, "E003", 0x300, {0, 0, 0, 0}));
    o.caller_progress = true;
    m.set_options(o);
  }
  // The requests that put a port's talking call aside for another; the
  // blind transfer sends it to `blind_to`.
  struct AsideRequest {
    std::string what;
    std::uint8_t func;
    Bytes params;
  };
  std::vector<AsideRequest> AsideRequests(int blind_to) {
    return {{"setup transfer", 19, {0, 0, 0}}, {"blind transfer", 2, Text(Num(blind_to))}, {"setup conference", 18, {0, 0, 0}}};
  }
};

TEST_F(TransferModel, SetupTransferDialAndComplete) {
  // Aside with dial tone naming the held call's handle.
  EXPECT_EQ(Names(m.on_request(config, Request(19, "E001", 0x100, {0, 0, 0}))),
            (std::vector<std::string>{"17@E001", "07@E001"}));
  auto dialled = m.on_request(config, Request(6, "E001", 0x101, Text(Num(2))));
  EXPECT_EQ(Names(dialled), (std::vector<std::string>{"08@E001", "02@E003", "03@E003", "04@E003", "09@E001", "0A@E001"}));
  // Complete: E002 and E003 are joined; E001 keeps nothing and hears both
  // of its calls released.
  Bytes ct = Port("E003");
  Bytes held = Port("E002");
  ct.insert(ct.end(), held.begin(), held.end());
  EXPECT_EQ(Names(m.on_request(config, Request(4, "E001", 0x100, ct))),
            (std::vector<std::string>{"1A@E001", "1A@E001"}));
  auto calls = m.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].a, "E002");
  EXPECT_EQ(calls[0].b, "E003");
  // Still ringing at E003: its answer connects it with E002, each told of the
  // other.
  auto answered = m.on_request(config, Request(1, "E003", 0x300, {0, 0, 0, 0}));
  EXPECT_EQ(Names(answered),
            (std::vector<std::string>{"06@E003", "0D@E002", "0E@E002", "0F@E002", "0D@E003", "0E@E003", "0F@E003"}));
}

TEST_F(TransferModel, TransferAfterTheConsultationAnsweredTellsBothFarParties) {
  m.on_request(config, Request(19, "E001", 0x100, {0, 0, 0}));
  m.on_request(config, Request(6, "E001", 0x101, Text(Num(2))));
  m.on_request(config, Request(1, "E003", 0x300, {0, 0, 0, 0}));
  Bytes ct = Port("E003");
  Bytes held = Port("E002");
  ct.insert(ct.end(), held.begin(), held.end());
  auto ev = m.on_request(config, Request(4, "E001", 0x100, ct));
  ASSERT_EQ(Names(ev), (std::vector<std::string>{"1A@E001", "1A@E001", "0D@E002", "0E@E002", "0F@E002", "0D@E003",
                                                 "0E@E003", "0F@E003"}));
  ev.erase(ev.begin(), ev.begin() + 2);
  // Each connect names the other far party, for the transfer, and the
  // port's own call by the handle it answered it with: unnamed, it went to
  // any other call of the port with that party (one that met it busy).
  for (const auto& [at, port, other, handle, number] :
       {std::tuple{0, "E002", "E003", std::uint32_t{0x200}, Num(2)},
        std::tuple{3, "E003", "E002", std::uint32_t{0x300}, Num(1)}}) {
    SCOPED_TRACE(port);
    pbx::ConnectParts x;
    x.port = port;
    x.other = other;
    x.reason = "TF";
    x.origin = "II";
    x.connected = number;
    pbx::put_u32(x.handle, handle);
    EXPECT_EQ(ev[at].payload, pbx::connect(x)[0]);
    EXPECT_EQ(ev[at + 1].payload, pbx::connect(x)[1]);
  }
  ASSERT_EQ(m.calls().size(), 1u);
  EXPECT_EQ(m.calls()[0].state, pbx::ModelCall::State::Connected);
}

// The transferring port leaves both of its calls by the transfer, whether the
// consultation rang or talked, and whether or not the PBX plays the caller's
// set: each release says so, naming the party the port knows in that call
// (nobody for a consultation it was told nothing of while it rings). A plain
// release would tell the port's line that a party hung up, and a line takes
// that for the end of whichever call it finds with the party; with no release
// at all, a call the port named as the consultation stayed in use there.
TEST_F(TransferModel, TheTransferringPortHearsBothCallsReleasedByTheTransfer) {
  struct Case {
    bool progress, answered;
    const char* consultation;  // the party the port hears the consultation released with
  } cases[] = {{true, false, "E003"}, {true, true, "E003"}, {false, false, ""}, {false, true, "E003"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.progress ? "set played, " : "set not played, ") +
                 (k.answered ? "consultation answered" : "consultation ringing"));
    m.clear();
    pbx::CallModelOptions o = m.options();
    o.caller_progress = true;
    m.set_options(o);
    SetUp();
    o.caller_progress = k.progress;
    m.set_options(o);
    m.on_request(config, Request(19, "E001", 0x100, {0, 0, 0}));
    m.on_request(config, Request(6, "E001", 0x101, Text(Num(2))));
    if (k.answered) m.on_request(config, Request(1, "E003", 0x300, {0, 0, 0, 0}));
    Bytes ct = Port("E003");
    Bytes held = Port("E002");
    ct.insert(ct.end(), held.begin(), held.end());
    auto ev = m.on_request(config, Request(4, "E001", 0x100, ct));
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].payload, pbx::disconnect("E001", 0, "", "E002", '1'));
    EXPECT_EQ(ev[1].payload, pbx::disconnect("E001", 0, "", k.consultation, '1'));
  }
}

// E003 talking to an outside party over the trunk, transferred to E004 once
// E004 answered: the trunk, like an extension, hears whom it now talks to;
// the joined call's release then reaches the trunk too.
TEST_F(TransferModel, TransferOfAnOutsideCallTellsTheTrunk) {
  Bytes mc = {0, 10};
  for (char ch : std::string("0311112222")) mc.push_back(static_cast<std::uint8_t>(ch));
  mc.insert(mc.end(), {0, 0, 0});
  EXPECT_EQ(Names(m.on_request(config, Request(10, "E003", 0x300, mc))),
            (std::vector<std::string>{"07@E003", "08@E003", "07@T001", "08@T001", "27@E003", "28@E003", "0D@E003",
                                      "0E@E003", "0F@E003", "0D@T001", "0E@T001", "0F@T001"}));
  m.on_request(config, Request(19, "E003", 0x300, {0, 0, 0}));
  m.on_request(config, Request(6, "E003", 0x301, Text(Num(3))));
  m.on_request(config, Request(1, "E004", 0x400, {0, 0, 0, 0}));
  Bytes ct = Port("E004");
  Bytes held = Port("T001");
  ct.insert(ct.end(), held.begin(), held.end());
  auto ev = m.on_request(config, Request(4, "E003", 0x300, ct));
  ASSERT_EQ(Names(ev), (std::vector<std::string>{"1A@E003", "1A@E003", "0D@T001", "0E@T001", "0F@T001", "0D@E004",
                                                 "0E@E004", "0F@E004"}));
  ev.erase(ev.begin(), ev.begin() + 2);
  pbx::ConnectParts x;
  x.port = "T001";
  x.other = "E004";
  x.reason = "TF";
  x.origin = "II";
  x.connected = Num(3);
  EXPECT_EQ(ev[0].payload, pbx::connect(x)[0]);
  EXPECT_EQ(ev[1].payload, pbx::connect(x)[1]);
  EXPECT_EQ(Names(m.on_request(config, Request(7, "E004", 0x400, {0, 0, 0, 0}))),
            (std::vector<std::string>{"1A@T001", "1A@E004"}));
}

TEST_F(TransferModel, ConferenceSetUpFromTheCallThenAddAndRemove) {
  EXPECT_EQ(Names(m.on_request(config, Request(18, "E001", 0x100, {0, 0, 0}))),
            (std::vector<std::string>{"17@E001", "07@E001", "12@E001", "15@C001", "07@E001"}));
  m.on_request(config, Request(6, "E001", 0x102, Text(Num(2))));
  EXPECT_EQ(Names(m.on_request(config, Request(0, "E001", 0x103, Port("C001")))),
            (std::vector<std::string>{"13@E001"}));
  // E003 still rings: it stops ringing, as it never talked.
  EXPECT_EQ(Names(m.on_request(config, Request(15, "E001", 0x104, Port("E003")))),
            (std::vector<std::string>{"1A@E001", "05@E003"}));
}

// A party added to a conference while it still rings was told only its
// offering from the port that set the conference up: it joins when it
// answers, and hears its ringing stop when it refuses the call or the
// conference ends first. Told nothing, its set rang on for good: its answer
// and its drop found no call, and a release never ends an offering.
TEST_F(TransferModel, APartyAddedWhileItRingsJoinsWhenItAnswers) {
  auto ringing_added = [&](bool by_complete) {
    // E001 talks to E002 again, in a model of its own.
    m = pbx::CallModel(m.options());
    SetUp();
    if (by_complete) {
      m.on_request(config, Request(19, "E001", 0x100, {0, 0, 0}));
      m.on_request(config, Request(6, "E001", 0x101, Text(Num(2))));
      Bytes cn = Port("E003");
      Bytes held = Port("E002");
      cn.insert(cn.end(), held.begin(), held.end());
      m.on_request(config, Request(5, "E001", 0x100, cn));
    } else {
      m.on_request(config, Request(18, "E001", 0x100, {0, 0, 0}));
      m.on_request(config, Request(6, "E001", 0x102, Text(Num(2))));
      m.on_request(config, Request(0, "E001", 0x103, Port("C001")));
    }
    ASSERT_EQ(m.conferences().size(), 1u);
  };
  for (bool by_complete : {false, true}) {
    SCOPED_TRACE(by_complete ? "complete in conference mode" : "add to conference");
    // Answered: E003 talks in the conference, with E001 as its party.
    ASSERT_NO_FATAL_FAILURE(ringing_added(by_complete));
    auto answered = m.on_request(config, Request(1, "E003", 0x300, {0, 2, 1, 0}));
    EXPECT_EQ(Names(answered), (std::vector<std::string>{"06@E003", "0D@E003", "0E@E003", "0F@E003"}));
    if (!answered.empty()) {
      EXPECT_EQ(answered[0].payload, pbx::answer("E003", 0, "", "E001"));
    }
    // Talking now, it hangs up and leaves the conference.
    EXPECT_EQ(m.hang_up("E003"), (std::vector<Bytes>{pbx::disconnect("E001", 0, "", "E003"),
                                                      pbx::disconnect("E003", 0, "", "E001")}));
    m.hang_up("E001");
    EXPECT_TRUE(m.conferences().empty());
    // Refused while it rings: its ringing stops, and the port that set the
    // conference up loses the party.
    ASSERT_NO_FATAL_FAILURE(ringing_added(by_complete));
    EXPECT_TRUE(m.hang_up("E003").empty());
    EXPECT_EQ(Names(m.on_request(config, Request(7, "E003", 0x300, {0, 2, 1, 0}))),
              (std::vector<std::string>{"05@E003", "1A@E001"}));
    ASSERT_EQ(m.conferences().size(), 1u);
    EXPECT_EQ(m.conferences()[0].parties, (std::vector<std::string>{"E002"}));
    m.hang_up("E001");
    // The conference ends while it rings: the ringing stops.
    ASSERT_NO_FATAL_FAILURE(ringing_added(by_complete));
    auto ended = m.hang_up("E001");
    EXPECT_NE(std::find(ended.begin(), ended.end(), pbx::stop_offer("E003", 0, "", "E001", '1')), ended.end());
    for (const Bytes& f : ended) EXPECT_NE(f, pbx::disconnect("E003", 0, "", "E001"));
    EXPECT_TRUE(m.conferences().empty());
  }
}

// A conference is set up from the call the port talks on, or from nothing
// at a port with no call. A port already dialling a call aside (the
// consultation of a transfer it set up) has no talking call to set it up
// from and is not free either: the request fails, and the port gets no
// second dial tone whose progress would name no call.
TEST_F(TransferModel, AConferenceIsNotSetUpAtAPortDiallingACallAside) {
  m.on_request(config, Request(19, "E001", 0x100, {0, 0, 0}));  // E002 held, E001 at dial tone
  ASSERT_TRUE(m.take_answer() == std::nullopt);
  const std::size_t calls = m.calls().size();
  const Bytes cf = Request(18, "E001", 0x102, {0, 0, 0});
  EXPECT_TRUE(m.on_request(config, cf).empty());
  auto answer = m.take_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, pbx::result_payload(cf, 1, 0));
  EXPECT_EQ(m.calls().size(), calls);
  EXPECT_TRUE(m.conferences().empty());
  // Freed of its calls, the port sets a conference up from nothing.
  m.hang_up("E001");
  m.hang_up("E001");
  ASSERT_TRUE(m.calls().empty());
  EXPECT_EQ(Names(m.on_request(config, cf)), (std::vector<std::string>{"07@E001", "12@E001", "15@C001", "07@E001"}));
  EXPECT_TRUE(m.take_answer() == std::nullopt);
}

// With every conference port in use a conference cannot be set up: the
// request is refused and the calls stay as they were. Answered as done with
// no event, the port's talking call was told nothing and went on at the
// PBX, while the provider took it for a conference being set up.
TEST_F(TransferModel, NoConferenceIsSetUpWithEveryConferencePortInUse) {
  config.conference.resize(1);
  m.on_request(config, Request(18, "E001", 0x100, {0, 0, 0}));  // C001 taken
  ASSERT_EQ(m.conferences().size(), 1u);
  Bytes mc = MakeCall(Num(3));
    m.on_request(config, Request(10, "E003", 0x300, mc));
  m.on_request(config, Request(1, "E004", 0x400, {0, 0, 0, 0}));
  const auto before = m.calls().size();
  const Bytes cf = Request(18, "E003", 0x300, {0, 0, 0});
  EXPECT_TRUE(m.on_request(config, cf).empty());
  auto answer = m.take_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, pbx::result_payload(cf, 1, 0));
  EXPECT_EQ(m.calls().size(), before);
  EXPECT_EQ(m.conferences().size(), 1u);
  // Nor is a transfer completed in conference mode. (The consultation goes
  // outside: every extension but E003's partner is in the conference, and a
  // party there is rung by no other call.)
  m.on_request(config, Request(19, "E003", 0x300, {0, 0, 0}));
  m.on_request(config, Request(6, "E003", 0x301, Text("0311112222")));
  Bytes cn = Port("T001");
  Bytes held = Port("E004");
  cn.insert(cn.end(), held.begin(), held.end());
  const Bytes complete = Request(5, "E003", 0x300, cn);
  const auto calls = m.calls().size();
  EXPECT_TRUE(m.on_request(config, complete).empty());
  answer = m.take_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, pbx::result_payload(complete, 1, 0));
  EXPECT_EQ(m.calls().size(), calls);
}

// A conference ends at the PBX's side too: its owner hanging up ends it as
// a drop of the conference call does, a party hanging up leaves it as a
// removal does. A conference nobody can end keeps its calls for good.
TEST_F(TransferModel, AConferenceEndsWhenItsOwnerHangsUpAndLosesAPartyThatHangsUp) {
  m.on_request(config, Request(18, "E001", 0x100, {0, 0, 0}));
  m.on_request(config, Request(6, "E001", 0x102, Text(Num(2))));
  m.on_request(config, Request(0, "E001", 0x103, Port("C001")));
  m.on_request(config, Request(1, "E003", 0x300, {0, 0, 0, 0}));
  ASSERT_EQ(m.conferences().size(), 1u);
  EXPECT_EQ(m.conferences()[0].owner, "E001");
  EXPECT_EQ(m.conferences()[0].parties, (std::vector<std::string>{"E002", "E003"}));
  EXPECT_EQ(m.hang_up("E003"), (std::vector<Bytes>{pbx::disconnect("E001", 0, "", "E003"),
                                                    pbx::disconnect("E003", 0, "", "E001")}));
  ASSERT_EQ(m.conferences().size(), 1u);
  EXPECT_EQ(m.conferences()[0].parties, (std::vector<std::string>{"E002"}));
  EXPECT_EQ(m.hang_up("E001"),
            (std::vector<Bytes>{pbx::disconnect("E002", 0, "", "E001"), pbx::disconnect("E001", 0, "", "E002"),
                                pbx::disconnect("E001", 0, "", "C001"), pbx::conference_released("C001")}));
  EXPECT_TRUE(m.conferences().empty());
  EXPECT_TRUE(m.calls().empty());
}

// A second call of the port rings its held party although that party is
// busy (a redirect sends the consultation call on to it); a transfer
// joining that party with itself is refused and both calls stay as they
// were.
TEST_F(TransferModel, ATransferNeverJoinsAPartyWithItself) {
  pbx::CallModel plain;
  plain.on_request(config, Request(10, "E001", 0x100, MakeCall(Num(1))));
  plain.on_request(config, Request(1, "E002", 0x200, {0, 0, 0, 0}));
  plain.on_request(config, Request(9, "E001", 0x100));
  plain.on_request(config, Request(10, "E001", 0x101, MakeCall(Num(2))));
  Bytes rd = {0, 2};
  for (std::uint8_t b : Port("E001")) rd.push_back(b);
  for (std::uint8_t b : Text(Num(1))) rd.push_back(b);
  plain.on_request(config, Request(14, "E003", 0x300, rd));
  ASSERT_EQ(plain.calls().size(), 2u);
  for (const pbx::ModelCall& c : plain.calls()) ASSERT_EQ(c.b, "E002");
  Bytes ct = Port("E002");
  Bytes held = Port("E002");
  ct.insert(ct.end(), held.begin(), held.end());
  const Bytes q = Request(4, "E001", 0x100, ct);
  EXPECT_TRUE(plain.on_request(config, q).empty());
  auto answer = plain.take_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, pbx::result_payload(q, 1, 0));
  for (const pbx::ModelCall& c : plain.calls()) EXPECT_NE(c.a, c.b);
  EXPECT_EQ(plain.calls().size(), 2u);
}

TEST_F(TransferModel, BlindTransferRingsTheDestinationFromTheFarParty) {
  Bytes dest = Text(Num(2));
  EXPECT_EQ(Names(m.on_request(config, Request(2, "E001", 0x100, dest))),
            (std::vector<std::string>{"1A@E001", "02@E003", "03@E003", "04@E003", "09@E002", "0A@E002"}));
}

TEST_F(TransferModel, CallBackFiresWhenItsTargetIsFree) {
  // E003 asks for a call-back on E002, which is busy with E001.
  Bytes cc = {0};
  Bytes t = Port("E002");
  cc.insert(cc.end(), t.begin(), t.end());
  cc.push_back(0);
  EXPECT_EQ(Names(m.on_request(config, Request(3, "E003", 0x300, cc))), (std::vector<std::string>{"18@E003"}));
  auto ev = m.on_request(config, Request(7, "E001", 0x100, {0, 0, 0, 0}));
  std::vector<std::string> want = {"1A@E002", "1A@E001", "02@E003", "03@E003", "04@E003",
                                   "09@E003", "0A@E003", "19@E003", "02@E002", "03@E002", "04@E002"};
  EXPECT_EQ(Names(ev), want);
  // A cancel of a completion the model no longer has raises nothing.
  Bytes uc = {0};
  uc.insert(uc.end(), t.begin(), t.end());
  EXPECT_TRUE(m.on_request(config, Request(21, "E003", 1, uc)).empty());
}

// A transfer's setup, a blind transfer and a conference's setup take the
// talking call their request names, not the port's first talking call: the
// other call's party was told it was transferred or held aside, while the
// call the request named went on at the port and its entry outlived it.
TEST_F(TransferModel, TransferRequestsTakeTheCallTheirRequestNames) {
  // E001 talks to E003 too (the caller's set not played, so nothing refuses
  // the second call), on a call it made later than the one with E002.
  AlsoTalkingToE003();
  struct Case {
    std::string what;
    std::uint8_t func;
    Bytes params;
    Bytes first;
  } cases[] = {
      {"setup transfer", 19, {0, 0, 0}, pbx::setup_transfer("E001", 0, "", "E003", 1)},
      {"blind transfer", 2, Text(Num(3)), pbx::disconnect("E001", 0, "", "E003", '6')},
      {"setup conference", 18, {0, 0, 0}, pbx::setup_transfer("E001", 0, "", "E003", 1)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModel c = m;
    auto ev = c.on_request(config, Request(k.func, "E001", 0x102, k.params));
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].payload, k.first);
    // The call with E002 still talks at E001.
    bool e002_talks = false;
    for (const pbx::ModelCall& call : c.calls())
      if (call.a == "E001" && call.b == "E002" && call.state == pbx::ModelCall::State::Connected) e002_talks = true;
    EXPECT_TRUE(e002_talks);
  }
}

}  // namespace

namespace {

// A call is never offered to its own caller: a blind transfer of the party
// to its own number, or a redirect of a ringing call to its caller's number,
// leaves the call as it was; it rang the party's own port with a call from
// itself, which the port answered and held as a call of its own. Nor does a
// blind transfer send the call back to the port that lets it go: that port
// was told the call went, then offered it anew, an offering its answer
// could never take.
TEST_F(TransferModel, NoCallIsSentBackToItsOwnCaller) {
  for (int number : {1, 0}) {
    SCOPED_TRACE(number == 1 ? "blind transfer to the party's own number" : "blind transfer to the port's own number");
    const Bytes bt = Request(2, "E001", 0x100, Text(Num(number)));
    EXPECT_TRUE(m.on_request(config, bt).empty());
    const auto answer = m.take_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, pbx::result_payload(bt, 1, 0));
    ASSERT_EQ(m.calls().size(), 1u);
    EXPECT_EQ(m.calls()[0].state, pbx::ModelCall::State::Connected);
  }
  // E003 calls E004, which redirects the ringing call to E003's number.
  Bytes mc = MakeCall(Num(3));
    m.on_request(config, Request(10, "E003", 0x300, mc));
  Bytes rd = {0, 2, 0x03, 0x00};
  Bytes own = Text(Num(2));
  rd.insert(rd.end(), own.begin(), own.end());
  EXPECT_TRUE(m.on_request(config, Request(14, "E004", 0x400, rd)).empty()) << "redirect";
  for (const pbx::ModelCall& c : m.calls()) EXPECT_NE(c.a, c.b);
}


// A blind transfer to a number no extension has (an outside number, say)
// is refused: the stand-in rings nobody there. Answered as done, it left
// the call talking at the PBX while the port took it as transferred.
TEST_F(TransferModel, ABlindTransferToANumberNoExtensionHasIsRefused) {
  for (const std::string number : {"0312345678", "999"}) {
    SCOPED_TRACE(number);
    const Bytes q = Request(2, "E001", 0x100, Text(number));
    EXPECT_TRUE(m.on_request(config, q).empty());
    auto answer = m.take_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, pbx::result_payload(q, 1, 0));
    ASSERT_EQ(m.calls().size(), 1u);
    EXPECT_EQ(m.calls()[0].state, pbx::ModelCall::State::Connected);
  }
}

}  // namespace

namespace {

// A transfer or conference set up on a call the port holds (the provider
// still took it as talking) is refused: taken on the port's other call,
// which it answered meanwhile, it held that call for the transfer while the
// provider set the held one up, and the call answered stayed ONHOLD at the
// provider after every line closed.
TEST_F(TransferModel, ATransferNamingAHeldCallTakesNoOtherCall) {
  // E001 talks to E003 too (the caller's set not played, so nothing refuses
  // the second call), then holds its call with E002.
  AlsoTalkingToE003();
  m.on_request(config, Request(9, "E001", 0x100));
  ASSERT_TRUE(m.take_answer() == std::nullopt);
  ASSERT_EQ(m.calls().size(), 2u);
  for (const AsideRequest& k : AsideRequests(2)) {
    SCOPED_TRACE(k.what);
    pbx::CallModel c = m;
    const Bytes q = Request(k.func, "E001", 0x100, k.params);
    EXPECT_TRUE(c.on_request(config, q).empty());
    auto answer = c.take_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, pbx::result_payload(q, 1, 0));
    ASSERT_EQ(c.calls().size(), m.calls().size());
    for (std::size_t i = 0; i < m.calls().size(); i++) EXPECT_EQ(c.calls()[i].state, m.calls()[i].state) << i;
  }
}

}  // namespace

namespace {

// A conference is built at a port that has one: a prepare naming a port in
// no conference is refused. Answered as done with no event, it left the
// consultation call the provider made for it waiting for its dial tone, and
// the dial tone of the next conference's consultation went to that stale
// call, leaving the new one at dial tone with no call at the PBX.
TEST_F(TransferModel, APrepareAtAPortInNoConferenceIsRefused) {
  const Bytes pc = Request(13, "E001", 0x100, {0, 0, 0, 0, 0});
  EXPECT_TRUE(m.on_request(config, pc).empty());
  auto answer = m.take_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, pbx::result_payload(pc, 1, 0));
  ASSERT_EQ(m.calls().size(), 1u) << "no consultation call made";
  EXPECT_EQ(m.calls()[0].state, pbx::ModelCall::State::Connected);
  // In its conference the port prepares the next party's consultation.
  m.on_request(config, Request(18, "E001", 0x100, {0, 0, 0}));
  m.on_request(config, Request(6, "E001", 0x102, Text(Num(2))));
  m.on_request(config, Request(0, "E001", 0x103, Port("C001")));
  EXPECT_EQ(Names(m.on_request(config, Request(13, "E001", 0x103, {0, 0, 0, 0, 0}))),
            (std::vector<std::string>{"14@E001", "07@E001"}));
  EXPECT_TRUE(m.take_answer() == std::nullopt);
}

// A prepare at a port whose conference consultation still goes on (at dial
// tone, ringing or talking, not yet added) is refused: the port has that
// call to add first, and a second consultation would give it two calls at
// dial tone. Accepted while the consultation of a trunk's conference still
// heard its dial tone (the provider sent the prepare on the trunk's first
// call before the set-up's events came), the trunk's line took the prepare
// for its active call, the consultation, and that entry stayed
// ONHOLDPENDCONF after every line closed (seed 20).
TEST_F(TransferModel, APrepareBesideTheConsultationStillGoingIsRefused) {
  struct Case {
    const char* what;
    std::vector<Bytes> after_setup;  // what the port does before the prepare
    bool refused;
    std::uint32_t prepared = 0x100;  // the handle the prepare names
  } cases[] = {
      {"consultation at dial tone", {}, true},
      {"consultation ringing", {Request(6, "E001", 0x102, Text(Num(2)))}, true},
      {"consultation talking",
       {Request(6, "E001", 0x102, Text(Num(2))), Request(1, "E003", 0x300, {0, 0, 0, 0})},
       true},
      // Held by its far party, the consultation goes on at the port, which
      // listens to it held and has not added it.
      {"consultation held by its far party",
       {Request(6, "E001", 0x102, Text(Num(2))), Request(1, "E003", 0x300, {0, 0, 0, 0}),
        Request(9, "E003", 0x300)},
       true},
      // Parked by its far party, the consultation waits in the slot with the
      // port still in it, held there by the PBX as by a far party's hold.
      // Accepted, a trunk's line took the prepare for that call, which its
      // later drop released as the parked call: the release named the party
      // of the prepare's own consultation too, and the call stayed
      // ONHOLDPENDCONF after every line closed (third-party seed 21).
      {"consultation parked by its far party",
       {Request(6, "E001", 0x102, Text(Num(2))), Request(1, "E003", 0x300, {0, 0, 0, 0}),
        Request(11, "E003", 0x300, {1, 7})},
       true},
      // Held by the port itself, the consultation is set aside, but a
      // prepare naming it by its handle asks for a conference of that call,
      // which is none. Accepted, a trunk's line (its set not played, never
      // told of the hold) put the call it took to be talking, the
      // consultation, pending the conference, and the plain release that
      // ended it found no call it releases: the entry stayed ONHOLDPENDCONF
      // after every line closed (bridge-2 seed 3).
      {"consultation the port holds, named by the prepare",
       {Request(6, "E001", 0x102, Text(Num(2))), Request(1, "E003", 0x300, {0, 0, 0, 0}),
        Request(9, "E001", 0x102)},
       true, 0x102},
      {"consultation added",
       {Request(6, "E001", 0x102, Text(Num(2))), Request(1, "E003", 0x300, {0, 0, 0, 0}),
        Request(0, "E001", 0x103, Port("C001"))},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m.clear();
    SetUp();
    m.on_request(config, Request(18, "E001", 0x100, {0, 0, 0}));
    for (const Bytes& q : k.after_setup) m.on_request(config, q);
    const std::size_t calls = m.calls().size();
    const Bytes pc = Request(13, "E001", k.prepared, {0, 0, 0, 0, 0});
    auto ev = m.on_request(config, pc);
    auto answer = m.take_answer();
    if (k.refused) {
      EXPECT_TRUE(ev.empty());
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, pbx::result_payload(pc, 1, 0));
      EXPECT_EQ(m.calls().size(), calls) << "no consultation call made";
    } else {
      EXPECT_EQ(Names(ev), (std::vector<std::string>{"14@E001", "07@E001"}));
      EXPECT_FALSE(answer.has_value());
    }
  }
}

// The port's call still going may be one it was rung on: a blind transfer
// sent a party to it (a trunk's caller, here), and it answered at the
// telephone. The port is
// the call's second side there, and a prepare beside that call is refused as
// beside its own consultation. Accepted, the line took the prepare for the
// call it talked on, which stayed ONHOLDPENDCONF after every line closed.
TEST_F(TransferModel, APrepareBesideACallThePortAnsweredIsRefused) {
  // E001 sets up a conference from its call with E002 and adds E003: it
  // has no consultation of its own going.
  m.on_request(config, Request(18, "E001", 0x100, {0, 0, 0}));
  m.on_request(config, Request(6, "E001", 0x102, Text(Num(2))));
  m.on_request(config, Request(1, "E003", 0x300, {0, 0, 0, 0}));
  m.on_request(config, Request(0, "E001", 0x103, Port("C001")));
  ASSERT_EQ(m.conferences().size(), 1u);
  ASSERT_TRUE(m.calls().empty());
  // E004 talks outside on T001 and sends the trunk on to E001, which answers
  // at its telephone (its set not played: nothing there refuses it).
  pbx::CallModelOptions o = m.options();
  o.caller_progress = false;
  m.set_options(o);
  Bytes mc = {0, 10};
  for (char ch : std::string("0311112222")) mc.push_back(static_cast<std::uint8_t>(ch));
  mc.insert(mc.end(), {0, 0, 0});
  m.on_request(config, Request(10, "E004", 0x400, mc));
  m.on_request(config, Request(2, "E004", 0x400, Text(Num(0))));
  m.on_request(config, Request(1, "E001", 0x104, {0, 0, 0, 0}));
  ASSERT_EQ(m.calls().size(), 1u);
  ASSERT_EQ(m.calls()[0].a, "T001");
  ASSERT_EQ(m.calls()[0].b, "E001");
  ASSERT_EQ(m.calls()[0].state, pbx::ModelCall::State::Connected);

  const Bytes pc = Request(13, "E001", 0x105, {0, 0, 0, 0, 0});
  auto ev = m.on_request(config, pc);
  EXPECT_TRUE(ev.empty()) << ::testing::PrintToString(Names(ev));
  auto answer = m.take_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, pbx::result_payload(pc, 1, 0));
  EXPECT_EQ(m.calls().size(), 1u) << "no consultation call made";
}

// Without the caller's set played, a consultation at dial tone that dials a
// party in a call meets busy with nothing told to the port: the port's call
// knows no party, and its release names none. Named after the busy party,
// the release found no call at the port, whose consultation stayed at dial
// tone after every line closed.
TEST_F(TransferModel, AConsultationThatMeetsBusyUntoldIsReleasedNamingNobody) {
  pbx::CallModelOptions o = m.options();
  o.caller_progress = false;
  m.set_options(o);
  // E003 calls E004: both are in a call.
  Bytes mc = MakeCall(Num(3));
    m.on_request(config, Request(10, "E003", 0x300, mc));
  m.on_request(config, Request(19, "E001", 0x100, {0, 0, 0}));
  const Bytes dial = Request(6, "E001", 0x102, Text(Num(2)));
  auto ev = m.on_request(config, dial);
  EXPECT_TRUE(ev.empty()) << ::testing::PrintToString(Names(ev));
  EXPECT_FALSE(m.take_answer().has_value()) << "the dial is done";
  std::vector<Bytes> dropped;
  for (const auto& e : m.on_request(config, Request(7, "E001", 0x102, {0, 0, 0, 0}))) dropped.push_back(e.payload);
  EXPECT_EQ(dropped, (std::vector<Bytes>{pbx::disconnect("E001", 0, "", "")}));
}

// A set-up naming a call the PBX has at the port that does not talk (held
// aside by its far party, say) is refused: it is not set up from nothing in
// its place. Told of a conference from nothing while the provider set one up
// from that call, the port's dial tone went to the conference call and the
// call itself became the conference, leaving two calls at dial tone where
// the PBX had one consultation.
TEST_F(TransferModel, AConferenceIsNotSetUpFromNothingForANamedCallThatDoesNotTalk) {
  // E002 holds the call aside for a transfer of its own.
  m.on_request(config, Request(19, "E002", 0x200, {0, 0, 0}));
  const auto calls = m.calls().size();
  const Bytes cf = Request(18, "E001", 0x100, {0, 0, 0});
  EXPECT_TRUE(m.on_request(config, cf).empty());
  auto answer = m.take_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, pbx::result_payload(cf, 1, 0));
  EXPECT_EQ(m.calls().size(), calls);
  EXPECT_TRUE(m.conferences().empty());
  // A handle the PBX does not know is a conference set up from nothing.
  m.hang_up("E002");
  m.hang_up("E002");
  ASSERT_TRUE(m.calls().empty());
  EXPECT_EQ(Names(m.on_request(config, cf)), (std::vector<std::string>{"07@E001", "12@E001", "15@C001", "07@E001"}));
  EXPECT_TRUE(m.take_answer() == std::nullopt);
}

}  // namespace

namespace {

// The party whose call its far party holds (aside for a transfer, say) is in
// that call still, listening to it held: its telephone makes no other call
// and answers none, and a transfer set up naming the held call is refused.
// Taken for free, it made a call whose progress names no call, which the
// provider, knowing the held call as talking, gave to that call; and a
// set-up answered as done with no event left the provider's consultation
// call waiting for a dial tone that never came.
TEST_F(TransferModel, APartyItsFarPartyHoldsIsStillInTheCall) {
  m.on_request(config, Request(19, "E001", 0x100, {0, 0, 0}));  // E001 holds E002 aside
  ASSERT_TRUE(m.take_answer() == std::nullopt);
  const auto calls = m.calls().size();
  Bytes mc = MakeCall(Num(2));
    const Bytes make = Request(10, "E002", 0x201, mc);
  const Bytes setup = Request(19, "E002", 0x200, {0, 0, 0});
  const Bytes conference = Request(18, "E002", 0x200, {0, 0, 0});
  // A conference set up naming a call the PBX knows by no handle (one
  // made at the telephone, say) is not set up from nothing either: told
  // of a conference from nothing while the provider set one up from its
  // call, the port's dial tone went to the conference call, left at dial
  // tone with no party for a call the PBX never had.
  const Bytes unknown = Request(18, "E002", 0x2FF, {0, 0, 0});
  for (const Bytes& q : {make, setup, conference, unknown}) {
    SCOPED_TRACE(testing::Message() << int(q[1]) << " naming " << std::hex << pbx::get_u32(q, 4));
    EXPECT_TRUE(m.on_request(config, q).empty());
    auto answer = m.take_answer();
    ASSERT_TRUE(answer.has_value());
    // A new call is refused for the port's call, with that reason.
    EXPECT_EQ(*answer, pbx::result_payload(q, 1, q[1] == 10 ? 5 : 0));
    EXPECT_EQ(m.calls().size(), calls);
  }
  // Nor does it answer a call that rings there meanwhile.
  Bytes mc4 = {0};
  Bytes t4 = Text(Num(1));
  mc4.insert(mc4.end(), t4.begin(), t4.end());
  mc4.insert(mc4.end(), {0, 0, 0});
  m.on_request(config, Request(10, "E004", 0x400, mc4));
  const Bytes an = Request(1, "E002", 0x202, {0, 2, 0x04, 0x00});
  EXPECT_TRUE(m.on_request(config, an).empty());
  auto answer = m.take_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, pbx::result_payload(an, 1, 0));
}

}  // namespace

namespace {

// A transfer request naming a call the PBX knows by its handle takes that
// call or none: the named call held by its far party is not swapped for
// another call talking at the port. Put aside in its place, that other call
// was told held while the provider held the named one, and the call at dial
// tone that followed was one the provider did not wait for.
TEST_F(TransferModel, ATransferTakesTheNamedCallOrNone) {
  AlsoTalkingToE003();
  m.on_request(config, Request(19, "E002", 0x200, {0, 0, 0}));  // E002 holds its call with E001 aside
  for (std::uint8_t func : {19, 2}) {
    SCOPED_TRACE(int(func));
    pbx::CallModel c = m;
    const Bytes q = Request(func, "E001", 0x100, func == 2 ? Text(Num(3)) : Bytes{0, 0, 0});
    EXPECT_TRUE(c.on_request(config, q).empty());
    auto answer = c.take_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, pbx::result_payload(q, 1, 0));
    bool e003_talks = false;
    for (const pbx::ModelCall& call : c.calls())
      if (call.a == "E001" && call.b == "E003" && call.state == pbx::ModelCall::State::Connected) e003_talks = true;
    EXPECT_TRUE(e003_talks);
  }
}

// A transfer request naming a call by a handle the PBX no longer knows takes
// no other call of the port that it knows by another handle. Here E002's
// call with E001 went on at the PBX as a conference party, unnamed, once
// E001 set a conference up from it, while E002 answered a call from E003
// that E004 sent on to it. Put aside in place of the call named, E003's
// call was held at the PBX while the provider kept it talking, and the
// held-party release that ended it left the provider's entry in use after
// every line closed.
TEST_F(TransferModel, ATransferNamingACallThePbxNoLongerKnowsTakesNoOtherNamedCall) {
  pbx::CallModelOptions o = m.options();
  o.caller_progress = false;  // E002 is rung beside its call with E001
  m.set_options(o);
  config.conference.resize(2);  // one for E001, one E002 could set up
  m.on_request(config, Request(10, "E004", 0x400, MakeCall(Num(2))));
  m.on_request(config, Request(1, "E003", 0x300, {0, 0, 0, 0}));
  m.on_request(config, Request(2, "E004", 0x400, Text(Num(1))));  // sent on to E002
  m.on_request(config, Request(1, "E002", 0x201, {0, 2, 0x03, 0x00}));
  m.on_request(config, Request(18, "E001", 0x100, {0, 0, 0}));  // E002's call joins E001's conference
  ASSERT_EQ(m.conferences().size(), 1u);
  ASSERT_EQ(m.calls().size(), 2u);  // E003 with E002, E001's consultation
  for (const AsideRequest& k : AsideRequests(3)) {
    SCOPED_TRACE(k.what);
    pbx::CallModel c = m;
    const Bytes q = Request(k.func, "E002", 0x200, k.params);
    EXPECT_TRUE(c.on_request(config, q).empty());
    EXPECT_EQ(c.take_answer(), std::optional<Bytes>(pbx::result_payload(q, 1, 0)));
    EXPECT_EQ(c.conferences().size(), 1u);
    bool e003_talks = false;
    for (const pbx::ModelCall& call : c.calls())
      if (call.a == "E003" && call.b == "E002" && call.bhandle == 0x201 &&
          call.state == pbx::ModelCall::State::Connected)
        e003_talks = true;
    EXPECT_TRUE(e003_talks);
  }
}

}  // namespace

namespace {

// A party waiting parked is in its call still: a conference set up at its
// port is not one set up from nothing, however the request names the call
// (a trunk's handle the PBX never learnt). Taken, the provider put the
// parked call to the conference that had no party, and its entries for the
// port no longer matched what the PBX held.
TEST_F(TransferModel, NoConferenceIsSetUpAtAPortWaitingParked) {
  struct Case {
    const char* name;
    std::string parked, parker;
    std::uint32_t parker_handle;
  };
  const Bytes outside = [] {
    Bytes b = {0};
    Bytes t = Text("0312345678");
    b.insert(b.end(), t.begin(), t.end());
    b.insert(b.end(), {0, 0, 0});
    return b;
  }();
  for (const Case& c : {Case{"extension", "E001", "E002", 0x200}, Case{"trunk", "T001", "E003", 0x300}}) {
    SCOPED_TRACE(c.name);
    pbx::CallModel k = m;
    if (c.parked == "T001") {
      k.clear();
      k.on_request(config, Request(10, "E003", 0x300, outside));
      bool talks = false;
      for (const pbx::ModelCall& call : k.calls())
        talks |= call.a == "E003" && call.b == "T001" && call.state == pbx::ModelCall::State::Connected;
      ASSERT_TRUE(talks);
    }
    k.on_request(config, Request(11, c.parker, c.parker_handle, {1, 7}));  // c.parked waits in slot 7
    ASSERT_FALSE(k.take_answer().has_value());
    ASSERT_EQ(k.parked_parties(), std::vector<std::string>{c.parked});
    const Bytes cf = Request(18, c.parked, 0x1FF, {0, 0, 0});
    EXPECT_TRUE(k.on_request(config, cf).empty());
    EXPECT_EQ(k.take_answer(), std::optional<Bytes>(pbx::result_payload(cf, 1, 0)));
    EXPECT_TRUE(k.conferences().empty());
    EXPECT_EQ(k.parked_parties(), std::vector<std::string>{c.parked});
  }
}

}  // namespace

namespace {

// A party blind-transferred while its set is not played hears nothing of
// the move: its port still knows its call by its handle and shows the
// party that transferred it. Rebuilt without that handle, the moved call
// was found by none of the port's requests (its drop left the call ringing
// on at the PBX), and its release named a party the port never heard of,
// so the call stayed CONNECTED at the provider after every line closed.
TEST_F(TransferModel, ABlindTransferredPartyKeepsItsCallAndTheFarPartyItWasToldOf) {
  pbx::CallModelOptions o = m.options();
  o.caller_progress = false;
  m.set_options(o);
  // E002 sends E001 on to E003: E001's port is told nothing.
  auto moved = m.on_request(config, Request(2, "E002", 0x200, Text(Num(2))));
  for (const auto& e : moved) EXPECT_NE(pbx::port_name(pbx::get_u16(e.payload, 2)), "E001");
  struct Case {
    std::string what;
    bool answered;
  } cases[] = {{"still ringing", false}, {"answered", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModel c = m;
    // Whoever E001's port last heard of is the party its release names.
    std::string known = "E002";
    if (k.answered) {
      auto ev = c.on_request(config, Request(1, "E003", 0x300, {0, 0, 0, 0}));
      // The connect names E001's call by its handle, and the new party.
      pbx::ConnectParts p;
      p.port = "E001";
      p.other = "E003";
      pbx::put_u32(p.handle, 0x100);
      const std::vector<Bytes> want = pbx::connect(p);
      std::vector<Bytes> at_e001;
      for (const auto& e : ev)
        if (pbx::port_name(pbx::get_u16(e.payload, 2)) == "E001") at_e001.push_back(e.payload);
      EXPECT_EQ(at_e001, want);
      known = "E003";
    } else {
      // A hold of the call that rings on elsewhere is refused: the call
      // does not talk at the port.
      const Bytes hold = Request(9, "E001", 0x100);
      EXPECT_TRUE(c.on_request(config, hold).empty());
      EXPECT_EQ(c.take_answer(), std::optional<Bytes>(pbx::result_payload(hold, 1, 0)));
      for (const pbx::ModelCall& call : c.calls()) EXPECT_EQ(call.state, pbx::ModelCall::State::Ringing);
    }
    // E001's drop names its call by its handle alone and ends it.
    auto dropped = c.on_request(config, Request(7, "E001", 0x100, {0, 0, 0, 0}));
    EXPECT_TRUE(c.calls().empty());
    bool released = false;
    for (const auto& e : dropped)
      if (e.payload == pbx::disconnect("E001", 0, "", known)) released = true;
    EXPECT_TRUE(released) << "E001 hears its call released, naming " << known;
  }
}

}  // namespace

namespace {

// A transfer completed while the consultation still rings joins the held
// party to it, and that party hears nothing until the consultation
// answers: its port knows its call by its handle and shows the party that
// transferred it. Its drop of that call ends it (the consultation stops
// ringing), its release naming the party the port knows.
TEST_F(TransferModel, ATransferredPartyKeepsItsCallWhileTheConsultationRings) {
  m.on_request(config, Request(19, "E001", 0x100, {0, 0, 0}));
  m.on_request(config, Request(6, "E001", 0x101, Text(Num(2))));
  Bytes ct = Port("E003");
  Bytes held = Port("E002");
  ct.insert(ct.end(), held.begin(), held.end());
  m.on_request(config, Request(4, "E001", 0x100, ct));
  ASSERT_EQ(m.calls().size(), 1u);
  ASSERT_EQ(m.calls()[0].state, pbx::ModelCall::State::Ringing);
  auto dropped = m.on_request(config, Request(7, "E002", 0x200, {0, 0, 0, 0}));
  EXPECT_TRUE(m.calls().empty());
  std::vector<Bytes> got;
  for (const auto& e : dropped) got.push_back(e.payload);
  EXPECT_EQ(got, (std::vector<Bytes>{pbx::stop_offer("E003", 0, "", "E001", '1'), pbx::disconnect("E002", 0, "", "E001")}));
}

// The consultation party sends the joined call on (a redirect, or its
// forwarding on no answer) before it answers: the transferred party, told
// nothing of the join and perhaps holding the call itself, hears nothing of
// where it rings now either, so that its release names the party its port
// knows. Told a ringback naming the new party, a virtual extension's call
// entry took that party for its far party, and the release of the held
// call naming the transferring party found nothing there: the entry stayed
// RINGBACK after every line closed (soak bridge-2, seed 1).
TEST_F(TransferModel, ATransferredPartyHearsNothingOfTheRingingSentOnBeforeAnAnswer) {
  struct Case {
    const char* what;
    bool redirect;  // else forwarded on no answer
    bool held_by_transferred;
  } cases[] = {
      {"redirected", true, false},
      {"redirected, the transferred party holding the call", true, true},
      {"forwarded on no answer", false, false},
      {"forwarded on no answer, the transferred party holding the call", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModel c = m;
    c.on_request(config, Request(19, "E001", 0x100, {0, 0, 0}));
    if (k.held_by_transferred) {
      c.on_request(config, Request(9, "E002", 0x200));
      ASSERT_FALSE(c.take_answer().has_value()) << "hold refused";
    }
    c.on_request(config, Request(6, "E001", 0x101, Text(Num(2))));
    Bytes ct = Port("E003");
    Bytes held = Port("E002");
    ct.insert(ct.end(), held.begin(), held.end());
    c.on_request(config, Request(4, "E001", 0x100, ct));
    ASSERT_EQ(c.calls().size(), 1u);
    std::vector<Bytes> on;
    if (k.redirect) {
      Bytes rd = {0, 0};
      for (std::uint8_t b : Text(Num(3))) rd.push_back(b);
      for (const auto& e : c.on_request(config, Request(14, "E003", 0x300, rd))) on.push_back(e.payload);
      ASSERT_FALSE(c.take_answer().has_value()) << "redirect refused";
    } else {
      c.change_forwarding("E003", 3, Num(3));
      on = c.ring_out(config, "E003");
    }
    ASSERT_EQ(c.calls().size(), 1u);
    ASSERT_EQ(c.calls()[0].b, "E004");
    for (const Bytes& f : on) EXPECT_NE(pbx::port_name(pbx::get_u16(f, 2)), "E002") << pbx::hex(f);
    auto dropped = c.on_request(config, Request(7, "E002", 0x200, {0, 0, 0, 0}));
    EXPECT_TRUE(c.calls().empty());
    std::vector<Bytes> got;
    for (const auto& e : dropped) got.push_back(e.payload);
    const Bytes release = k.held_by_transferred ? pbx::held_released("E002", 0, "", "E001")
                                                : pbx::disconnect("E002", 0, "", "E001");
    EXPECT_EQ(got, (std::vector<Bytes>{pbx::stop_offer("E004", 0, "", "E002", '1'), release}));
  }
}

// An outside party hangs up whatever became of its call at the PBX: once
// the call was transferred its release reaches the party the trunk is joined
// to now and the trunk, each as its port knows the call, and ends the joined
// call. Dropped as the release of a call that had ended, it left both ports
// in a call the far party had left.
TEST_F(TransferModel, AFarEndThatHangsUpAfterATransferReleasesTheJoinedCall) {
  struct Case {
    const char* what;
    bool outside_is_held;     // else the outside call is the consultation
    bool consult_answers;
    std::vector<Bytes> heard;  // what the scheduled releases carry when due
  } cases[] = {
      {"outside call transferred after the consultation answered", true, true,
       {pbx::disconnect("E004", 0, "", "T001"), pbx::disconnect("T001", 0, "", "E004")}},
      {"outside call transferred while the consultation rings", true, false,
       {pbx::stop_offer("E004", 0, "", "E003", '1'), pbx::disconnect("T001", 0, "", "E003")}},
      {"outside consultation joined to the held party", false, true,
       {pbx::disconnect("E002", 0, "", "T001"), pbx::disconnect("T001", 0, "", "E002")}},
  };
  const std::string outside = "0311112222";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    pbx::CallModelOptions o;
    o.caller_progress = true;
    o.far_end = pbx::FarEnd::Releases;
    o.far_end_delay = std::chrono::milliseconds(10);
    o.release_delay = std::chrono::milliseconds(20);
    pbx::CallModel t(o);
    // E001 talks to E002 (fixture's call) in this model too.
    Bytes mc = MakeCall(Num(1));
        t.on_request(config, Request(10, "E001", 0x100, mc));
    t.on_request(config, Request(1, "E002", 0x200, {0, 0, 0, 0}));
    std::vector<pbx::TimedEvent> far;
    Bytes ct;
    if (k.outside_is_held) {
      Bytes oc = {0};
      Bytes n = Text(outside);
      oc.insert(oc.end(), n.begin(), n.end());
      oc.insert(oc.end(), {0, 0, 0});
      far = t.on_request(config, Request(10, "E003", 0x300, oc));
      t.on_request(config, Request(19, "E003", 0x300, {0, 0, 0}));
      t.on_request(config, Request(6, "E003", 0x301, Text(Num(3))));
      if (k.consult_answers) t.on_request(config, Request(1, "E004", 0x400, {0, 0, 0, 0}));
      ct = Port("E004");
      Bytes held = Port("T001");
      ct.insert(ct.end(), held.begin(), held.end());
      t.on_request(config, Request(4, "E003", 0x300, ct));
    } else {
      t.on_request(config, Request(19, "E001", 0x100, {0, 0, 0}));
      far = t.on_request(config, Request(6, "E001", 0x101, Text(outside)));
      ct = Port("T001");
      Bytes held = Port("E002");
      ct.insert(ct.end(), held.begin(), held.end());
      t.on_request(config, Request(4, "E001", 0x100, ct));
    }
    ASSERT_EQ(t.calls().size(), k.outside_is_held ? 2u : 1u);
    std::vector<Bytes> got;
    int ends = 0;
    for (const auto& e : far) {
      if (e.release_at.empty()) continue;
      auto now = t.release_of(e.call, e.release_at);
      got.push_back(now.size() == 1 ? now[0] : Bytes{});
      if (e.ends_call) ends = e.call;
    }
    EXPECT_EQ(got, k.heard);
    ASSERT_NE(ends, 0);
    // The trunk's call ends with its release; the fixture's other call
    // (E001 with E002) goes on.
    t.end_call(ends);
    for (const auto& c : t.calls()) EXPECT_TRUE(c.a != "T001" && c.b != "T001") << c.a << " " << c.b;
  }
}

}  // namespace

// The conference call is dropped by a drop naming the conference port (or
// naming nobody); a drop naming another party is of a call with that party,
// one the PBX may have released already (its far end hung up, say), and
// leaves the conference as it is. Taken for the conference's drop, it ended
// the conference behind the port's back: the release of the conference call
// came on the key of the other call, where the port's conference call is
// not, and that call stayed on hold pending the conference (seed 32).
TEST_F(TransferModel, OnlyADropOfTheConferenceCallEndsTheConference) {
  m.on_request(config, Request(18, "E001", 0x100, {0, 0, 0}));
  // The consultation call meets busy (its own number): no call of the port
  // goes on.
  m.on_request(config, Request(6, "E001", 0x102, Text(Num(0))));
  ASSERT_EQ(m.conferences().size(), 1u);
  const Bytes other = {8, 2, Port("T001")[0], Port("T001")[1], 0, 0};
  auto dropped = m.on_request(config, Request(7, "E001", 0x107, other));
  ASSERT_EQ(dropped.size(), 1u) << ::testing::PrintToString(Names(dropped));
  EXPECT_EQ(dropped[0].payload, pbx::disconnect("E001", 8, "", "T001"));
  ASSERT_EQ(m.conferences().size(), 1u);
  const Bytes conf = {0, 2, Port("C001")[0], Port("C001")[1], 0, 0};
  EXPECT_EQ(Names(m.on_request(config, Request(7, "E001", 0x10C, conf))),
            (std::vector<std::string>{"1A@E002", "1A@E001", "1A@E001", "16@C001"}));
  EXPECT_TRUE(m.conferences().empty());
}

// The conference call sits on the key its set-up showed it on (key 0): a
// drop naming nobody on another key is of a call the port showed there,
// one the PBX released already, and leaves the conference as it is. Taken
// for the conference's drop, it ended the conference behind the port's
// back, with its release on a key where the port's conference call is not.
TEST_F(TransferModel, ADropNamingNobodyOnAnotherKeyLeavesTheConference) {
  m.on_request(config, Request(18, "E001", 0x100, {0, 0, 0}));
  // The consultation call meets busy (its own number): no call of the port
  // goes on.
  m.on_request(config, Request(6, "E001", 0x102, Text(Num(0))));
  ASSERT_EQ(m.conferences().size(), 1u);
  auto dropped = m.on_request(config, Request(7, "E001", 0x107, {8, 0, 0, 0}));
  EXPECT_EQ(Names(dropped), (std::vector<std::string>{"1A@E001"}));
  ASSERT_EQ(m.conferences().size(), 1u);
  EXPECT_EQ(m.conferences()[0].parties, (std::vector<std::string>{"E002"}));
  EXPECT_EQ(Names(m.on_request(config, Request(7, "E001", 0x10C, {0, 0, 0, 0}))),
            (std::vector<std::string>{"1A@E002", "1A@E001", "1A@E001", "16@C001"}));
  EXPECT_TRUE(m.conferences().empty());
}

namespace {

// A party in a conference talks there: it is in a call, and a PBX rings it
// with no other, whoever calls (the conference's own owner dialling it
// again, another extension, a call from outside). Rung, it took the second
// offering from the owner; the provider's port held two calls with the
// owner, and the owner's removal of the party released one of them only:
// the other stayed CONNECTED after every line closed.
TEST_F(TransferModel, APartyInAConferenceIsNotRungByAnotherCall) {
  struct Case {
    const char* what;
    std::string caller;  // "" : a call from outside on T001
  } cases[] = {{"the owner's consultation", "E001"}, {"another extension", "E003"}, {"a call from outside", ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m.clear();
    SetUp();
    // E001 sets up a conference from its call with E002.
    m.on_request(config, Request(18, "E001", 0x100, {0, 0, 0}));
    ASSERT_EQ(m.conferences().size(), 1u);
    ASSERT_EQ(m.conferences()[0].parties, (std::vector<std::string>{"E002"}));
    std::vector<pbx::TimedEvent> out;
    if (k.caller == "E001") {
      out = m.on_request(config, Request(6, "E001", 0x101, Text(Num(1))));
    } else if (!k.caller.empty()) {
      Bytes mc = MakeCall(Num(1));
            out = m.on_request(config, Request(10, k.caller, 0x300, mc));
    } else {
      for (Bytes& b : m.offer_from_outside(config, "T001", Num(1), "0311112222")) out.push_back({{}, b});
    }
    for (const std::string& n : Names(out)) EXPECT_NE(n.substr(2), "@E002") << n;
    for (const auto& c : m.calls()) EXPECT_NE(c.b, "E002") << c.a << " rings E002";
    if (!k.caller.empty()) {
      const auto names = Names(out);
      EXPECT_NE(std::find(names.begin(), names.end(), "0B@" + k.caller), names.end()) << "the caller hears busy";
    }
  }
}

}  // namespace

namespace {

// A call-back rings its target once the target is free. A party waiting in
// a park slot is in its call still, and one in a conference talks there:
// rung by the call-back meanwhile, the party's port took a second call
// beside the one it was in, and the call-back's offering stayed at the
// asker after every line closed. The call-back waits, and rings once the
// parked call ends.
TEST_F(TransferModel, CallBackWaitsWhileItsTargetWaitsParked) {
  struct Case {
    const char* what;
    Bytes aside;  // E001's request that puts E002 out of every call but its own
  } cases[] = {{"parked", Request(11, "E001", 0x100, {1, 7})}, {"in a conference", Request(18, "E001", 0x100, {0, 0, 0})}};
  Bytes cc = {0};
  cc.insert(cc.end(), {Port("E002")[0], Port("E002")[1]});
  cc.push_back(0);
  Bytes mc = MakeCall(Num(3));
    for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m.clear();
    SetUp();
    m.on_request(config, Request(3, "E003", 0x300, cc));  // E003 asks for a call-back on E002
    m.on_request(config, k.aside);
    ASSERT_FALSE(m.take_answer().has_value());
    // E003 rings E004 and gives up: the release that frees E003 finds E002
    // not free.
    m.on_request(config, Request(10, "E003", 0x301, mc));
    for (const std::string& n : Names(m.on_request(config, Request(7, "E003", 0x301, {0, 0, 0, 0}))))
      EXPECT_NE(n.substr(2), "@E002") << n;
    for (const auto& c : m.calls()) EXPECT_NE(c.b, "E002") << c.a << " rings E002";
    if (std::string(k.what) != "parked") continue;
    // The parked party hangs up: its call has ended, and the call-back rings.
    const auto names = Names(m.on_request(config, Request(7, "E002", 0x200, {0, 0, 0, 0})));
    EXPECT_NE(std::find(names.begin(), names.end(), "02@E003"), names.end()) << ::testing::PrintToString(names);
    EXPECT_NE(std::find(names.begin(), names.end(), "02@E002"), names.end()) << ::testing::PrintToString(names);
  }
}

}  // namespace

namespace {

// A conference's owner whose consultation met a busy party holds that call
// until it drops it: the drop, by the consultation's handle, ends that call
// and leaves the conference alone. Its set not played, the owner's port was
// told nothing of the busy party, and the drop names nobody: the
// conference ended in the consultation's place, whose call stayed at the
// provider; the release names nobody either, as the port knows nobody.
TEST_F(TransferModel, ADropOfARefusedConsultationEndsItAndNotTheConference) {
  struct Case {
    const char* what;
    bool played;
    std::string heard;  // the party the owner's port was told of
  } cases[] = {{"the caller's set played", true, "E003"}, {"the caller's set not played", false, ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m.clear();
    pbx::CallModelOptions o = m.options();
    o.caller_progress = true;
    m.set_options(o);
    SetUp();
    // E003 talks to E004: it is busy.
    Bytes mc = MakeCall(Num(3));
        m.on_request(config, Request(10, "E003", 0x300, mc));
    m.on_request(config, Request(1, "E004", 0x400, {0, 0, 0, 0}));
    o.caller_progress = k.played;
    m.set_options(o);
    m.on_request(config, Request(18, "E001", 0x100, {0, 0, 0}));
    ASSERT_EQ(m.conferences().size(), 1u);
    m.on_request(config, Request(6, "E001", 0x102, Text(Num(2))));
    ASSERT_FALSE(m.take_answer().has_value());
    Bytes drop = {0, 0, 0, 0};
    if (!k.heard.empty()) drop = {0, 2, Port(k.heard)[0], Port(k.heard)[1], 0, 0};
    const auto ev = m.on_request(config, Request(7, "E001", 0x102, drop));
    ASSERT_EQ(ev.size(), 1u) << ::testing::PrintToString(Names(ev));
    EXPECT_EQ(ev[0].payload, pbx::disconnect("E001", 0, "", k.heard));
    EXPECT_EQ(m.conferences().size(), 1u);
    for (const auto& c : m.calls()) EXPECT_NE(c.a, "E001") << "E001's consultation with " << c.b << " goes on";
  }
}

}  // namespace

namespace {

// A conference its owner prepared a further party for waits at the PBX
// until that party is added: the port was told it holds the conference, and
// an unhold takes nothing back, whether the caller's set is played or not
// and whatever handle the unhold names. Answered as done with no event, the
// unhold left the line's conference call ONHOLDPENDCONF for good, and it
// stayed so after every line closed (make-call-dialog seed 13).
TEST_F(TransferModel, AnUnholdOfAConferenceWaitingForAnAddIsRefused) {
  for (const bool progress : {false, true}) {
    for (const std::uint32_t handle : {0u, 0x100u, 0x103u}) {
      SCOPED_TRACE(testing::Message() << (progress ? "caller's set played" : "caller's set not played")
                                      << ", unhold by handle " << handle);
      m.clear();
      pbx::CallModelOptions o = m.options();
      o.caller_progress = progress;
      m.set_options(o);
      SetUp();
      // E001 conferences E002 and E003, then prepares a further party.
      m.on_request(config, Request(18, "E001", 0x100, {0, 0, 0}));
      m.on_request(config, Request(6, "E001", 0x102, Text(Num(2))));
      m.on_request(config, Request(1, "E003", 0x300, {0, 0, 0, 0}));
      m.on_request(config, Request(0, "E001", 0x103, Port("C001")));
      ASSERT_EQ(Names(m.on_request(config, Request(13, "E001", 0x103, {0, 0, 0, 0, 0}))),
                (std::vector<std::string>{"14@E001", "07@E001"}));
      ASSERT_TRUE(m.take_answer() == std::nullopt);
      const std::size_t calls = m.calls().size();
      const Bytes uh = Request(22, "E001", handle);
      auto ev = m.on_request(config, uh);
      EXPECT_TRUE(ev.empty()) << ::testing::PrintToString(Names(ev));
      auto answer = m.take_answer();
      ASSERT_TRUE(answer.has_value()) << "the unhold answered as done with nothing taken back";
      EXPECT_EQ(*answer, pbx::result_payload(uh, 1, 0));
      EXPECT_EQ(m.calls().size(), calls);
      EXPECT_EQ(m.conferences().size(), 1u);
    }
  }
}

}  // namespace

namespace {

// A transfer or conference completion the PBX cannot carry out (the port
// holds no call aside, or has no consultation with the party named) is
// refused: answered as done with no event, the provider kept the conference
// call it made marked as waiting for the PBX, and the next conference
// set-up's first dial tone went to that leftover.
TEST_F(TransferModel, ACompletionWithoutItsTwoCallsIsRefused) {
  Bytes parties = Port("E003");  // the consultation party, then the held one
  const Bytes held = Port("E002");
  parties.insert(parties.end(), held.begin(), held.end());
  auto refused = [&](pbx::CallModel& c, std::uint8_t func) {
    SCOPED_TRACE(int(func));
    const Bytes q = Request(func, "E001", 0x100, parties);
    const auto calls = c.calls().size();
    EXPECT_TRUE(c.on_request(config, q).empty());
    auto answer = c.take_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, pbx::result_payload(q, 1, 0));
    EXPECT_TRUE(c.conferences().empty());
    EXPECT_EQ(c.calls().size(), calls);
  };
  // E001 talks to E002 and has set nothing up.
  for (std::uint8_t func : {4, 5}) {
    pbx::CallModel c = m;
    refused(c, func);
  }
  // E001 holds E002 aside and rings E003, but E002 hangs up meanwhile: the
  // held call is gone at the PBX.
  m.on_request(config, Request(19, "E001", 0x100, {0, 0, 0}));
  m.on_request(config, Request(6, "E001", 0x101, Text(Num(2))));
  m.hang_up("E002");
  for (std::uint8_t func : {4, 5}) {
    pbx::CallModel c = m;
    refused(c, func);
  }
}

}  // namespace

namespace {

// A port holding two calls completes a transfer or a conference with the
// held call whose party the request names, not with its first held call:
// joined in its place, the other call's party was named in the conference
// set-up, the port's line found no conference call by it, and the one it
// made stayed waiting for the PBX, taking the next set-up's first dial tone.
TEST_F(TransferModel, ACompletionJoinsTheHeldCallItNames) {
  // E001 holds E002, calls E003 and holds it too, then talks to E004.
  m.on_request(config, Request(9, "E001", 0x100));
  m.on_request(config, Request(10, "E001", 0x101, MakeCall(Num(2))));
  m.on_request(config, Request(1, "E003", 0x300, {0, 0, 0, 0}));
  m.on_request(config, Request(9, "E001", 0x101));
  m.on_request(config, Request(10, "E001", 0x102, MakeCall(Num(3))));
  m.on_request(config, Request(1, "E004", 0x400, {0, 0, 0, 0}));
  Bytes parties = Port("E004");  // the consultation party, then the held one
  const Bytes held = Port("E003");
  parties.insert(parties.end(), held.begin(), held.end());
  const std::vector<std::string> pair = {"E003", "E004"};
  for (std::uint8_t func : {4, 5}) {
    SCOPED_TRACE(func == 4 ? "transfer" : "conference");
    pbx::CallModel c = m;
    const std::vector<pbx::TimedEvent> ev = c.on_request(config, Request(func, "E001", 0x101, parties));
    EXPECT_FALSE(c.take_answer().has_value()) << "the default success answer";
    const std::vector<pbx::ModelCall> left = c.calls();
    if (func == 5) {
      ASSERT_EQ(c.conferences().size(), 1u);
      EXPECT_EQ(c.conferences()[0].parties, pair);
      ASSERT_FALSE(ev.empty());
      EXPECT_EQ(ev[0].payload, pbx::setup_conference("E001", 0, "", "C001", "E003"));
    } else {
      EXPECT_EQ(std::count_if(left.begin(), left.end(),
                              [](const pbx::ModelCall& k) { return k.a == "E003" && k.b == "E004"; }),
                1)
          << "E003 and E004 joined";
    }
    // E001 keeps its call with E002, held.
    ASSERT_EQ(std::count_if(left.begin(), left.end(), [](const pbx::ModelCall& k) { return k.a == "E001"; }), 1);
    const auto kept = std::find_if(left.begin(), left.end(), [](const pbx::ModelCall& k) { return k.a == "E001"; });
    EXPECT_EQ(kept->b, "E002");
    EXPECT_EQ(kept->state, pbx::ModelCall::State::Held);
  }
}

}  // namespace
