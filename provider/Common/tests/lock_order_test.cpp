// The lock order's check: an inversion made on purpose is caught with both
// names, whether or not another thread is there to deadlock; takes in the
// order pass; a line the thread holds is refused at once in every build.
#include "common1_fixture.h"

#include "vtsp_lockorder.h"

#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace c1test;

namespace {

std::vector<std::pair<std::string, std::string>> g_faults;

void Record(const char *taking, const char *held) { g_faults.emplace_back(taking, held); }

class LockOrder : public CommonTest {
protected:
  void SetUp() override {
    CommonTest::SetUp();
    MakeBase();
    G_tsp_bastblp->ext_portnum = 3;
    G_tsp_bastblp->trk_portnum = 1;
    G_tsp_bastblp->dwNumPhones = 3;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspMakeSemaphores_1(&c, &d), 0);
    ASSERT_EQ(com_dtspMakeSemaphores_2(&c, &d), 0);
    g_faults.clear();
  }
  void TearDown() override {
    com_LockOrderOnFault(nullptr);
    CommonTest::TearDown();
  }
  // Takes the full names in turn (none waits: every lock is free or held by
  // this thread), then gives them back.
  static void TakeInTurn(const std::vector<std::string> &names) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    std::vector<std::string> taken;
    for (const std::string &n : names)
      if (com_ShiteiSemLock(n.c_str(), nullptr, 0, &c, &d) == 0) taken.push_back(n);
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) com_ShiteiSemUnLock(it->c_str(), nullptr, &c, &d);
  }
};

TEST_F(LockOrder, InversionsMadeOnPurposeAreCaughtAndTheOrderPasses) {
  if (!com_LockOrderChecked()) GTEST_SKIP() << "the order is checked in the test builds only";
  com_LockOrderOnFault(Record);
  struct Case {
    std::vector<std::string> takes;
    std::vector<std::pair<std::string, std::string>> faults;  // (taking, held)
  } cases[] = {
      {{"COMPTBL", "LINEE001", "PHONEE001", "PARK", "BASETBL", "TRCLOG", "ERRLOG"}, {}},
      {{"LINEE001", "LINEE002"}, {}},  // the event's line, then another one
      {{"LINEE001", "COMPTBL"}, {{"COMPTBL", "LINEE001"}}},
      {{"BASETBL", "LINEE002"}, {{"LINEE002", "BASETBL"}}},
      {{"PARK", "LINET001"}, {{"LINET001", "PARK"}}},
      {{"ERRLOG", "TRCLOG"}, {{"TRCLOG", "ERRLOG"}}},
      {{"LINEE001", "LINEE002", "LINEE003"}, {{"LINEE003", "LINEE002"}}},
      {{"LINEE003", "PBXSDRV"}, {{"PBXSDRV", "LINEE003"}}},
      {{"COMPTBL", "COMPTBL"}, {{"COMPTBL", "COMPTBL"}}},
  };
  for (const Case &k : cases) {
    g_faults.clear();
    TakeInTurn(k.takes);
    EXPECT_EQ(g_faults, k.faults) << k.takes.front() << " then " << k.takes[1];
  }
  // The exchange is nobody's: taken with nothing held, given back by
  // another thread, it does not stand in the way of the next take.
  g_faults.clear();
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_PBXSDRV, nullptr, 0, &c, &d), 0);
  std::thread([] {
    VTSP_ERRCODE c2 = 0;
    DWORD d2 = 0;
    com_ShiteiSemUnLock(VTSP_LOCK_PBXSDRV, nullptr, &c2, &d2);
  }).join();
  TakeInTurn({"COMPTBL", "LINEE001"});
  EXPECT_TRUE(g_faults.empty());
}

TEST_F(LockOrder, AnInversionEndsTheProcessNamingBothLocks) {
  if (!com_LockOrderChecked()) GTEST_SKIP() << "the order is checked in the test builds only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(TakeInTurn({"LINEE002", "COMPTBL"}), "LOCK ORDER FAULT.*\"COMPTBL\".*\"LINEE002\"");
}

TEST_F(LockOrder, ALineTheThreadHoldsIsRefusedAtOnce) {
  com_LockOrderOnFault(Record);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, "E002", INFINITE, &c, &d), 0);
  EXPECT_TRUE(com_LineLockHeld("E002"));
  EXPECT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, "E002", INFINITE, &c, &d), -1);
  EXPECT_EQ(c, (VTSP_ERRCODE)VTSP_ERR_SEM_LOCK);
  EXPECT_EQ(d, (DWORD)VTSP_LOCK_HELD_DETAIL);
  if (com_LockOrderChecked()) {
    EXPECT_EQ(g_faults, (std::vector<std::pair<std::string, std::string>>{{"LINEE002", "LINEE002"}}));
  }
  // Still held once: another thread waits for it until it is given back.
  std::thread other([] {
    VTSP_ERRCODE c2 = 0;
    DWORD d2 = 0;
    EXPECT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, "E002", 0, &c2, &d2), 4);
  });
  other.join();
  EXPECT_EQ(com_ShiteiSemUnLock(VTSP_LOCK_LINE, "E002", &c, &d), 0);
  EXPECT_FALSE(com_LineLockHeld("E002"));
}

} // namespace
