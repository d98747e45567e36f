// The park table, the terminal information and the trunk-group data, from
// the stand-in's answers for its model.
#include "tables_fixture.h"

#include <pbx/ports.h>

#include <tapi/messages.h>

using namespace tbltest;
using pbx::make_port;
using pbx::PortKind;

namespace {

// Ports go over the link as 16-bit numbers, low byte first: E001 is 0x0001 and T001 is 0x1001, the
// bytes 01 10.
std::uint16_t E(unsigned n) { return make_port(PortKind::Extension, n); }
std::uint16_t T(unsigned n) { return make_port(PortKind::Trunk, n); }

// The partner comes before the holder, both as port numbers. Group and slot count from 1, while
// the table's index counts from 0.
pbx::ParkSlot Slot(unsigned g, unsigned s, unsigned state, std::uint16_t partner, std::uint16_t holder) {
  pbx::ParkSlot p;
  p.group = (std::uint8_t)g;
  p.slot = (std::uint8_t)s;
  p.state = (std::uint8_t)state;
  p.partner = partner;
  p.holder = holder;
  return p;
}

struct Notice {
  DWORD msg;
  DWORD_PTR p1, p2, p3;
};
// LineEvent is a plain callback with no place for a test's own pointer, so what it receives is
// kept here. The list outlives a test: clear it before each check.
std::vector<Notice> g_notices;
void CALLBACK LineEvent(HTAPILINE, HTAPICALL, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
  g_notices.push_back({msg, p1, p2, p3});
}

} // namespace

// The index is (group - 1) * 64 + (slot - 1). The slots below sit on the edges: group 1 slot 64 at
// 63, group 3 slot 1 at 128, and group 64 slot 64 at 4095.
TEST_F(TablesTest, ParkSlotsOfEveryGroupLandAtTheirIndex) {
  pbx::Config c = pbx::small_config();
  c.records_per_block = 2; // several blocks for group 1
  c.parks = {Slot(1, 1, 1, T(1), E(1)), Slot(1, 2, 1, T(2), E(2)), Slot(1, 3, 1, E(3), E(4)),
             Slot(1, 64, 1, T(1), E(1)), Slot(3, 1, 1, T(2), E(3)), Slot(64, 64, 1, T(1), E(2))};
  Build(c);
  ASSERT_EQ(req_dtspInitParkTbl(0), 0);
  EXPECT_EQ(park[0].call.dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(park[0].call.callreq_state, (DWORD)PBRQNONE);
  ASSERT_EQ(req_dtspSetParkStatusAll(), 0) << TspLog();
  // One query goes out for each of the 64 groups, though only three of them have parked calls. The
  // query's third byte is the group.
  EXPECT_EQ(Sent('S'), 64u);
  EXPECT_EQ(link.sent[0], (pbx::Bytes{'S', 2, 1}));
  for (const auto &p : c.parks) {
    const VTSP_PRKTBL &s = park[(p.group - 1) * 64 + (p.slot - 1)];
    EXPECT_EQ(s.park_state, 1) << int(p.group) << "/" << int(p.slot);
    // A trunk's dial number is its port text.
    auto dial = [&](std::uint16_t port) {
      return pbx::port_kind(port) == PortKind::Trunk ? pbx::port_name(port) : c.number_of(port);
    };
    std::string holder = dial(p.holder), partner = dial(p.partner);
    // At most 8 characters are compared, and strnlen stops there, so a number that fills the field
    // needs no ending null.
    EXPECT_EQ(std::string(s.holder, strnlen(s.holder, 8)), holder.substr(0, 8));
    EXPECT_EQ(std::string(s.partner, strnlen(s.partner, 8)), partner.substr(0, 8));
  }
  // The loop above looks only at the expected rows. This count also catches a record written to a
  // second, wrong row.
  size_t used = 0;
  for (const auto &s : park) used += s.park_state != 0;
  EXPECT_EQ(used, c.parks.size());
}

TEST_F(TablesTest, FreedSlotKeepsItsNumbersAndBadRecordsAreSkipped) {
  pbx::Config c = pbx::small_config();
  c.parks = {Slot(2, 5, 0, T(1), E(1))};
  Build(c);
  req_dtspInitParkTbl(0);
  // Group 2, slot 5: 1 * 64 + 4 = 68. The row is made to look used, with a holder the PBX's answer
  // does not name, so a rewrite of the number would show.
  VTSP_PRKTBL &s = park[64 + 4];
  memcpy(s.holder, "999", 4);
  s.park_state = 1;
  link.tamper = [](const pbx::Bytes &req, std::vector<pbx::Bytes> &answers) {
    if (req[0] != 'S' || req[2] != 2) return;
    // Slots 0 and 65 do not exist: their records are skipped.
    pbx::Bytes &a = answers[0];
    // Byte 5 is the block's record count: the real record plus the two added ones.
    a[5] = 3;
    // Each record is six bytes: slot, state, then two ports. Both carry state 1, so a record
    // wrongly taken would mark a row as used. Without the range check, slot 0 would land at index
    // 63 in group 1 and slot 65 at index 128 in group 3, which is why the whole table is counted
    // below.
    a.insert(a.end(), {0, 1, 0x01, 0x10, 0x01, 0x00, 65, 1, 0x01, 0x10, 0x01, 0x00});
  };
  ASSERT_EQ(req_dtspSetParkStatusAll(), 0) << TspLog();
  EXPECT_EQ(s.park_state, 0);
  EXPECT_STREQ(s.holder, "999");
  size_t used = 0;
  for (const auto &p : park) used += p.park_state != 0;
  EXPECT_EQ(used, 0u);
}

TEST_F(TablesTest, BadParkAnswersFail) {
  struct Case {
    const char *what;
    std::function<void(pbx::Bytes &)> change;
  };
  // Each change breaks a different check: a count of 9 over a single record, a further block
  // announced but not among the answers, and an answer that ends before its record count at byte
  // 5.
  const Case cases[] = {
      {"more records than the block holds", [](pbx::Bytes &a) { a[5] = 9; }},
      {"a later block never comes", [](pbx::Bytes &a) { a[3] = 2; }},
      {"cut short", [](pbx::Bytes &a) { a.resize(4); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    pbx::Config m = pbx::small_config();
    m.parks = {Slot(1, 1, 1, T(1), E(1))};
    Build(m);
    link.tamper = [&](const pbx::Bytes &req, std::vector<pbx::Bytes> &answers) {
      if (req[0] == 'S' && req[2] == 1) c.change(answers[0]);
    };
    EXPECT_EQ(req_dtspSetParkStatusAll(), -1);
  }
}

// The own extension is E002, at index 1, in park group 7. Its slot 3 lands at index 2, not at 6 *
// 64 + 2 = 386, and group 1, which has a call in the same slot, is never asked for.
TEST_F(TablesTest, FirstPartyKeepsTheOwnGroupInItsOneGroup) {
  pbx::Config c = pbx::small_config();
  c.extensions[1].park_group = 7;
  c.parks = {Slot(7, 3, 1, T(1), E(2)), Slot(1, 3, 1, T(1), E(1))};
  Build(c, 1, 1, 1);
  req_dtspInitParkTbl(0);
  ASSERT_EQ(req_dtspSetParkStatus(), 0) << TspLog();
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0], (pbx::Bytes{'S', 2, 7}));
  EXPECT_EQ(park[2].park_state, 1);
  size_t used = 0;
  for (const auto &p : park) used += p.park_state != 0;
  EXPECT_EQ(used, 1u);
}

TEST_F(TablesTest, ParkNoticesGoToOpenLinesOfVersionThree) {
  pbx::Config c = pbx::small_config();
  c.extensions[0].park_group = 2;
  Build(c);
  req_dtspInitParkTbl(0);
  park[64 + 0].park_state = 1;
  park[64 + 9].park_state = 1;
  VTSP_EXTTBL &x = ext[0];
  x.lpfnEventProc = LineEvent;
  x.line_state = 3;
  x.dwExtVersion = 0x00030000;
  x.dwAddressStates = LINEADDRESSSTATE_DEVSPECIFIC;
  g_notices.clear();
  ASSERT_EQ(req_dtspNotifyParkStateExt(&x), 0);
  ASSERT_EQ(g_notices.size(), 2u);
  EXPECT_EQ(g_notices[0].msg, (DWORD)LINE_ADDRESSSTATE);
  // In group 2 the first parameter is 256 plus the slot's index: slot 1 gives 256 and slot 10
  // gives 265. The notices come in slot order.
  EXPECT_EQ(g_notices[0].p1, 256u);
  EXPECT_EQ(g_notices[1].p1, 265u);
  EXPECT_EQ(g_notices[1].p2, (DWORD_PTR)LINEADDRESSSTATE_DEVSPECIFIC);
  EXPECT_EQ(g_notices[1].p3, 16u);

  g_notices.clear();
  x.dwExtVersion = 0x00020000;
  EXPECT_EQ(req_dtspNotifyParkStateExt(&x), 0);
  EXPECT_TRUE(g_notices.empty());
  // The version is still the older one that gets no notices, so the -1 shows that a group outside
  // 1-64 is an error even for such a line.
  x.ParkGNo = 0;
  EXPECT_EQ(req_dtspNotifyParkStateExt(&x), -1);
  x.ParkGNo = 65;
  EXPECT_EQ(req_dtspNotifyParkStateExt(&x), -1);
  EXPECT_EQ(req_dtspNotifyParkStateExt(nullptr), -1);
}

TEST_F(TablesTest, TerminalInformationFollowsTheModel) {
  pbx::Config c = pbx::small_config();
  pbx::TerminalInfo &t = c.extensions[1].terminal;
  t.line_keys = 12;
  t.dss_keys = 24;
  t.tone_mode = {'2', '1'};
  // Two bits are set, and two of the three devices, the speaker and the headset, take hook_mode's
  // 2. The handset gets 1 instead, TAPI's on-hook mode.
  t.hook_bits = 0x6;
  t.hook_mode = 2;
  t.volume_handset = 5;
  t.volume_headset = 6;
  t.volume_speaker = 7;
  t.label_type = 3;
  c.extensions[2].out_of_service = true;
  Build(c);
  ASSERT_EQ(req_k7qxtspSetTerminalInfoAll(), 0) << TspLog();
  EXPECT_EQ(link.sent[0], (pbx::Bytes{'T', 0, 0x00, 0x00}));
  const VTSP_PHNTBL &p = phn[1];
  EXPECT_EQ(p.linekey_num, 12u);
  EXPECT_EQ(p.dsskey_num, 24u);
  EXPECT_STREQ(p.tone_mode, "21");
  EXPECT_EQ(p.dwHandsetHookSwitchMode, 1u);
  EXPECT_EQ(p.dwSpeakerHookSwitchMode, 2u);
  EXPECT_EQ(p.dwHeadsetHookSwitchMode, 2u);
  EXPECT_EQ(p.dwHandsetVolume, 5u);
  EXPECT_EQ(p.dwHeadsetVolume, 6u);
  EXPECT_EQ(p.dwSpeakerVolume, 7u);
  EXPECT_EQ(p.labelless_type, 3);
  EXPECT_EQ(phn[2].linekey_num, 0u); // out of service: not asked
  EXPECT_EQ(phn[0].linekey_num, c.extensions[0].terminal.line_keys);
}

TEST_F(TablesTest, TrunkGroupsNameTheirTrunks) {
  pbx::Counts n;
  n.extensions = 2;
  n.trunks = 5;
  n.trunk_groups = 3;
  n.conference = 1;
  pbx::Config c = pbx::make_config(n);
  c.trunks[0].group = 1;
  c.trunks[1].group = 3;
  c.trunks[2].group = 3;
  c.trunks[3].group = 0;
  c.trunks[4].group = 1;
  // Group 2 is not mounted and lies between two that are, so G003 on T002 and T003 shows that the
  // step goes on past it.
  c.trunk_groups[1].mounted = false;
  Build(c);
  ASSERT_EQ(req_k7qxTrgAll(), 0) << TspLog();
  EXPECT_STREQ(trk[0].group_port, "G001");
  EXPECT_STREQ(trk[1].group_port, "G003");
  EXPECT_STREQ(trk[2].group_port, "G003");
  EXPECT_STREQ(trk[3].group_port, "");
  EXPECT_STREQ(trk[4].group_port, "G001");
}

TEST_F(TablesTest, BadTrunkGroupAnswers) {
  pbx::Counts n;
  n.extensions = 2;
  n.trunks = 2;
  n.trunk_groups = 2;
  pbx::Config c = pbx::make_config(n);
  c.trunks[0].group = 1;
  c.trunks[1].group = 2;
  // A trunk beyond the table is ignored.
  Build(c);
  // Only the first answer, group 1's, is changed: its T001 becomes T009, beyond the two trunks.
  // T001 then gets no group, while group 2's answer is still read.
  link.tamper = [](const pbx::Bytes &req, std::vector<pbx::Bytes> &answers) {
    if (req[0] == 'D' && req[1] == 14) answers[0][4] = 0x09; // T009
  };
  ASSERT_EQ(req_k7qxTrgAll(), 0) << TspLog();
  EXPECT_STREQ(trk[0].group_port, "");
  EXPECT_STREQ(trk[1].group_port, "G002");

  // An answer for another group fails with a record.
  TearDown();
  SetUp();
  Build(c);
  // Byte 2 of the answer is its group. Group 1's answer now claims group 2, and unlike the unknown
  // trunk above this ends the whole step.
  link.tamper = [](const pbx::Bytes &req, std::vector<pbx::Bytes> &answers) {
    if (req[0] == 'D' && req[1] == 14) answers[0][2] = 0x02;
  };
  EXPECT_EQ(req_k7qxTrgAll(), -1);
  EXPECT_NE(TspLog().find("another trunk group"), std::string::npos);
}
