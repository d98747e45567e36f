// Dial numbers of ports and the park-slot notices to the lines of a group.
#include <gtest/gtest.h>

#include "vtsp_park.h"

#include <string>
#include <vector>

namespace {

// One recorded call of the line event callback. The parameters are narrowed to DWORD, which is
// enough for the values compared here, and the call handle is dropped.
struct Notice {
  HTAPILINE line;
  DWORD msg, p1, p2, p3;
};
// Global because the callback is a plain function without a context argument. SetUp empties it, so
// a test sees its own notices only.
std::vector<Notice> G_notices;

void CALLBACK LineEvent(HTAPILINE htLine, HTAPICALL, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
  G_notices.push_back({htLine, msg, (DWORD)p1, (DWORD)p2, (DWORD)p3});
}

// Builds small port and park tables and points the provider's globals at them. The tables live in
// the fixture, so TearDown has to clear the globals before they go away.
struct ParkFixture : ::testing::Test {
  VTSP_BASTBL *base = static_cast<VTSP_BASTBL *>(calloc(1, sizeof(VTSP_BASTBL)));
  VTSP_EXTTBL ext[10] = {};
  VTSP_VEXTTBL vext[2] = {};
  std::vector<VTSP_PRKTBL> park = std::vector<VTSP_PRKTBL>(VTSP_PARK_GROUPS * VTSP_PARK_SLOTS);

  void SetUp() override {
    base->ext_portnum = 10;
    base->vext_portnum = 2;
    base->trk_portnum = 8;
    for (int i = 0; i < 10; i++) {
      snprintf(ext[i].port, 5, "E%03d", i + 1);
      snprintf(ext[i].ext_number, sizeof(ext[i].ext_number), "%d", 201 + i);
      // Ports E001 to E005 (numbers 201 to 205) are in park group 1 and E006 to E010 in group 2.
      // Each line starts out open, new enough and asking for notices, so a test switches off just
      // what it is about.
      ext[i].ParkGNo = i < 5 ? 1 : 2;
      ext[i].line_state = 3;
      ext[i].dwExtVersion = 0x00030000;
      ext[i].dwAddressStates = LINEADDRESSSTATE_DEVSPECIFIC;
      ext[i].htLine = reinterpret_cast<HTAPILINE>((uintptr_t)(0x100 + i));
      ext[i].lpfnEventProc = LineEvent;
    }
    // Virtual extensions continue the numbering after the ten extensions, so E011 is vext[0]. Its
    // nine digits are one more than a dial number holds.
    snprintf(vext[0].port, 5, "E011");
    snprintf(vext[0].vext_number, sizeof(vext[0].vext_number), "123456789");
    G_tsp_bastblp = base;
    G_tsp_exttblp = ext;
    G_tsp_vexttblp = vext;
    G_tsp_prktblp = park.data();
    G_notices.clear();
  }
  void TearDown() override {
    G_tsp_bastblp = nullptr;
    G_tsp_exttblp = nullptr;
    G_tsp_vexttblp = nullptr;
    G_tsp_prktblp = nullptr;
    free(base);
  }
};

} // namespace

TEST_F(ParkFixture, DialNumbers) {
  char out[9] = {};
  ASSERT_EQ(com_k7qxSearchDialNumber("E003", out), 0);
  EXPECT_STREQ(out, "203");
  memset(out, 0, sizeof(out));
  ASSERT_EQ(com_k7qxSearchDialNumber("E011", out), 0);
  EXPECT_EQ(std::string(out, 8), "12345678"); // eight bytes, no NUL
  // E012 is within the port counts, but vext[1] was left zeroed and has no number to return.
  EXPECT_EQ(com_k7qxSearchDialNumber("E012", out), -1);
  EXPECT_EQ(com_k7qxSearchDialNumber("G001", out), -1);
  EXPECT_EQ(com_k7qxSearchDialNumber(nullptr, out), -1);
  memset(out, 0, sizeof(out));
  ASSERT_EQ(com_k7qxSearchDialNumber("T005", out), 0);
  EXPECT_STREQ(out, "T005");
  // In first-party mode with brigeMode 0 the trunk number comes out one lower, T005 as T004,
  // whereas above it came back unchanged.
  base->tsp_mode = VTSP_MODE_1STPARTY;
  base->brigeMode = 0;
  ASSERT_EQ(com_k7qxSearchDialNumber("T005", out), 0);
  EXPECT_STREQ(out, "T004");
}

TEST_F(ParkFixture, NoticeGoesToTheOpenLinesOfTheGroupWithTheSlotState) {
  // Slot 64 of group 2 is reported as address 256 + 64 - 1 = 319; the group does not enter it.
  // State 1 and substate 2 are packed into one byte as 0x12.
  VTSP_PRKTBL &slot = park[com_ParkSlotIndex(2, 64)];
  slot.park_state = 1;
  slot.park_substate = 2;
  ext[6].dwExtVersion = 0x00020000;     // too old for park addresses
  ext[7].dwAddressStates = 0;           // did not ask
  ext[8].line_state = 1;                // closed
  ASSERT_EQ(com_k7qxNotifyParkState(2, 64), 0);
  // Group 2 has the lines ext[5] to ext[9]. The three changed above drop out, which leaves the
  // first and the last.
  ASSERT_EQ(G_notices.size(), 2u);
  for (const auto &n : G_notices) {
    EXPECT_EQ(n.msg, (DWORD)LINE_ADDRESSSTATE);
    EXPECT_EQ(n.p1, 319u);
    EXPECT_EQ(n.p2, (DWORD)LINEADDRESSSTATE_DEVSPECIFIC);
    EXPECT_EQ(n.p3, 0x12u);
  }
  EXPECT_EQ(G_notices[0].line, ext[5].htLine);
  EXPECT_EQ(G_notices[1].line, ext[9].htLine);
}

TEST_F(ParkFixture, SlotIndexAgreesWithTheParkTable) {
  // The slot just before (1, 2) and just after must not be reported.
  park[com_ParkSlotIndex(1, 1)].park_state = 1;
  ASSERT_EQ(com_k7qxNotifyParkState(1, 1), 0);
  ASSERT_EQ(G_notices.size(), 5u);
  EXPECT_EQ(G_notices[0].p1, 256u);
  EXPECT_EQ(G_notices[0].p3, 0x10u);
  G_notices.clear();
  ASSERT_EQ(com_k7qxNotifyParkState(1, 2), 0);
  EXPECT_EQ(G_notices[0].p3, 0u);
}

// Groups and slots count from 1 to 64, so the pairs try the values just outside at both ends, one
// argument at a time.
TEST_F(ParkFixture, OutOfRangeGroupsAndNumbers) {
  for (auto gn : {std::pair<DWORD, DWORD>{0, 1}, {65, 1}, {1, 0}, {1, 65}}) {
    EXPECT_EQ(com_k7qxNotifyParkState(gn.first, gn.second), -1);
  }
  EXPECT_TRUE(G_notices.empty());
}

TEST_F(ParkFixture, FirstPartyTellsOnlyTheOwnExtension) {
  base->tsp_mode = VTSP_MODE_1STPARTY;
  // This index counts from zero, so 3 means E004. The other four lines of group 1 are open and
  // would be told in the other mode.
  G_tsp_1stMyExtIndex = 3;
  park[4].park_state = 1; // the one group: slot 5
  ASSERT_EQ(com_k7qxNotifyParkState(1, 5), 0);
  ASSERT_EQ(G_notices.size(), 1u);
  EXPECT_EQ(G_notices[0].line, ext[3].htLine);
  EXPECT_EQ(G_notices[0].p3, 0x10u);
  // TearDown does not reset this global, so it is put back here for the tests that follow.
  G_tsp_1stMyExtIndex = 0;
}
