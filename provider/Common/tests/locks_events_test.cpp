// The lock table and the named events: names, binary locks, stage-wise
// build with rollback at every step, and deletion.
#include "common1_fixture.h"

#include "vtsp_lockorder.h"

#include <thread>

using namespace c1test;

namespace {

// Listed in the order com_dtspMakeSemaphores_1 creates them. The index is the step number, and it
// pairs each name with its stage in kFixedStage, so both arrays must change together.
const char *const kFixed[] = {"ERRLOG", "TSPSTR", "TRCLOG", "BASETBL", "CONFTBL",
                              "COMPTBL", "PARK", "DLLDBG", "PBXSDRV"};
// A failing step reports its stage plus a low error code. For PARK at index 6 that is 0x68000 +
// 0x0307 = 0x68307.
const DWORD kFixedStage[] = {0x10000, 0x20000, 0x30000, 0x40000, 0x50000, 0x60000, 0x68000, 0x70000, 0x80000};

class Locks : public CommonTest {
protected:
  // Sets the port counts that com_SemLineNamChk uses as limits. The base table is made only when
  // there is none, so a test can call this again to change the counts midway.
  void Counts(DWORD ext, DWORD trk, DWORD vext, DWORD phones) {
    if (G_tsp_bastblp == NULL) MakeBase();
    G_tsp_bastblp->ext_portnum = ext;
    G_tsp_bastblp->trk_portnum = trk;
    G_tsp_bastblp->vext_portnum = vext;
    G_tsp_bastblp->dwNumPhones = phones;
  }
  // Gives NULL for a known name that has no lock, and the marker value 1 when the lookup itself
  // fails. A check for nullptr therefore can't pass by way of a refused name.
  HANDLE Hnd(const char *name) {
    HANDLE h = (HANDLE)1;
    if (com_SemHndGetFromName(name, &h) != 0) return (HANDLE)1;
    return h;
  }
};

TEST_F(Locks, NameCheck) {
  int idx = 99;
  EXPECT_EQ(com_SemLineNamChk("LINEE001", &idx), -1);  // no counts without a base table
  EXPECT_EQ(com_SemLineNamChk("BASETBL", &idx), 0);
  EXPECT_EQ(idx, -2);
  // Lines E run to extensions plus virtual extensions, 10 + 2 = 12, so LINEE012 has index 11 and
  // LINEE013 is refused. Trunk lines stop at T003 and phones at E010. Fixed names give -2 instead
  // of an index.
  Counts(10, 3, 2, 10);
  struct Case {
    const char *name;
    int result, index;
  } cases[] = {
      {"LINEE001", 0, 0},    {"LINEE010", 0, 9},   {"LINEE012", 0, 11}, {"LINET003", 0, 2},
      {"PHONEE010", 0, 9},   {"PBXSDRV", 0, -2},   {"ERRLOG", 0, -2},   {"LINEE000", -1, 0},
      {"LINEE013", -1, 0},   {"LINEX001", -1, 0},  {"LINET004", -1, 0}, {"PHONET001", -1, 0},
      {"PHONEE011", -1, 0},  {"PHONEE000", -1, 0}, {"LINEE01", -1, 0},  {"LINEE0012", -1, 0},
      {"LINEE01a", -1, 0},   {"basetbl", -1, 0},   {"BASETBLX", -1, 0}, {"BASE", -1, 0},
      {"", -1, 0},           {"LINE", -1, 0},      {"PHONE", -1, 0},
  };
  for (const Case &c : cases) {
    // Reset for each row, so an index left over from the row before can't satisfy the check.
    idx = 99;
    EXPECT_EQ(com_SemLineNamChk(c.name, &idx), c.result) << c.name;
    // The index counts only on success; the 0 in the refused rows is a filler.
    if (c.result == 0) {
      EXPECT_EQ(idx, c.index) << c.name;
    }
  }
  EXPECT_EQ(com_SemLineNamChk(NULL, &idx), -1);
}

TEST_F(Locks, BinaryLockAnyThreadReleasesItPortIgnoredForFixedNames) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_dtspMakeSemaphores_1(&c, &d), 0);
  EXPECT_EQ(com_ShiteiSemLock("BASETBL", "E001", INFINITE, &c, &d), 0);
  // Not re-entrant: the same thread times out (a fault of the lock order,
  // recorded here instead of ending the test).
  static int faults;
  // Static because the hook below is a plain function pointer, so its lambda can't capture a
  // local. It is zeroed here because a static keeps its value if the test is run again in one
  // process.
  faults = 0;
  com_LockOrderOnFault([](const char *, const char *) { faults++; });
  EXPECT_EQ(com_ShiteiSemLock("BASETBL", NULL, 50, &c, &d), 4);
  EXPECT_EQ(c, 0x0308u);
  // Releasing from a second thread, and with another port than the one given at the take, shows
  // that neither the thread nor the port ties a fixed lock to its holder.
  std::thread other([] {
    VTSP_ERRCODE c2 = 0;
    DWORD d2 = 0;
    EXPECT_EQ(com_ShiteiSemUnLock("BASETBL", "T001", &c2, &d2), 0);
  });
  other.join();
  EXPECT_EQ(com_ShiteiSemLock("BASETBL", NULL, 0, &c, &d), 0);
  // Releasing twice does not open the lock for two holders.
  EXPECT_EQ(com_ShiteiSemUnLock("BASETBL", NULL, &c, &d), 0);
  // The surplus release reports success but adds nothing: of the two takes that follow, the first
  // gets the lock and the second returns 4.
  EXPECT_EQ(com_ShiteiSemUnLock("BASETBL", NULL, &c, &d), 0);
  EXPECT_EQ(com_ShiteiSemLock("BASETBL", NULL, 0, &c, &d), 0);
  EXPECT_EQ(com_ShiteiSemLock("BASETBL", NULL, 0, &c, &d), 4);
  com_LockOrderOnFault(NULL);
  // The two faults are the 50 ms wait and the last zero wait, both made while this thread already
  // held BASETBL. Builds that don't check the order record none.
  EXPECT_EQ(faults, com_LockOrderChecked() ? 2 : 0);
  EXPECT_EQ(com_ShiteiSemLock("NOSUCH", NULL, 0, &c, &d), -1);
  EXPECT_EQ(c, 0x0301u);
  EXPECT_EQ(d, 0u);
}

TEST_F(Locks, PerPortLockBeforeTheTablesFailsCleanly) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  // With all counts zero, E001 is out of range, so the name itself is refused with 0x0301.
  // INFINITE shows that the call returns without waiting.
  Counts(0, 0, 0, 0);
  EXPECT_EQ(com_ShiteiSemLock("LINE", "E001", INFINITE, &c, &d), -1);
  EXPECT_EQ(c, 0x0301u);
  Counts(5, 0, 0, 5);
  // Starts as 1 so that the NULL seen afterwards must have been written by the lookup. The name is
  // now in range but its lock was never made, which locking reports as 0x0303 rather than 0x0301.
  HANDLE h = (HANDLE)1;
  EXPECT_EQ(com_SemHndGetFromName("LINEE005", &h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(com_ShiteiSemLock("LINE", "E005", INFINITE, &c, &d), -1);
  EXPECT_EQ(c, 0x0303u);
  EXPECT_EQ(com_ShiteiSemLock("PHONE", "E001", INFINITE, &c, &d), -1);
  EXPECT_EQ(c, 0x0303u);
}

TEST_F(Locks, FixedSetRollsBackAtEveryStep) {
  DWORD start = plat_HandleCount();
  for (int k = 0; k < 9; k++) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    // The lock of step k exists already, so step k fails.
    ASSERT_EQ(com_SetSemaph(kFixed[k], &c, &d), 0);
    EXPECT_EQ(com_dtspMakeSemaphores_1(&c, &d), -1) << k;
    EXPECT_EQ(c, kFixedStage[k] + 0x0307) << k;
    // The one extra handle is the lock made beforehand. Whatever steps 0 to k-1 created is gone,
    // while the lock that caused the failure is left alone.
    EXPECT_EQ(plat_HandleCount(), start + 1) << k;
    for (int j = 0; j < 9; j++) EXPECT_EQ(Hnd(kFixed[j]) != NULL, j == k) << k << " " << kFixed[j];
    ASSERT_EQ(com_DelSemaph(kFixed[k], &c, &d), 0);
    EXPECT_EQ(plat_HandleCount(), start);
  }
}

TEST_F(Locks, DeletingTheFixedSetAndEverything) {
  DWORD start = plat_HandleCount();
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_dtspMakeSemaphores_1(&c, &d), 0);
  EXPECT_EQ(plat_HandleCount(), start + 9);
  // The progress value is an exclusive upper limit: stages below 0x68000 are deleted, which is six
  // locks, and PARK, DLLDBG and PBXSDRV stay.
  EXPECT_EQ(com_dtspDeleteSemaphores(0x68000, 0, &c, &d), 0);  // ERRLOG .. COMPTBL
  EXPECT_EQ(plat_HandleCount(), start + 3);
  EXPECT_NE(Hnd("PARK"), nullptr);
  EXPECT_EQ(Hnd("COMPTBL"), nullptr);
  EXPECT_EQ(com_dtspDeleteSemaphores(0x90000, 0, &c, &d), 0);
  EXPECT_EQ(plat_HandleCount(), start);
  // Deleting when nothing is left still succeeds, so clean-up may be repeated.
  EXPECT_EQ(com_dtspDeleteSemaphores(VTSP_PROGRESS_ALL, 0, &c, &d), 0);
  EXPECT_EQ(com_dtspDeleteSemaphores(VTSP_PROGRESS_ALL, 0, &c, &d), 0);
  EXPECT_EQ(plat_HandleCount(), start);
}

TEST_F(Locks, PerPortSetRollsBackAtEveryLockAndKeepsTheFixedOnes) {
  Counts(3, 2, 2, 3);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_dtspMakeSemaphores_1(&c, &d), 0);
  // Taken after the fixed set is made, so it includes those nine handles. That is why the full
  // deletion further down ends at start - 9.
  DWORD start = plat_HandleCount();
  // One row per lock in creation order: 3 extensions, 2 trunks, 2 virtual extensions, 3 phones,
  // ten in all. Virtual extensions carry on the E numbers after the real ones, hence LINEE004 and
  // LINEE005 with a stage of their own.
  struct Step {
    const char *name;
    DWORD stage;
  } steps[] = {
      {"LINEE001", 0x90000},  {"LINEE002", 0x90000},  {"LINEE003", 0x90000}, {"LINET001", 0xA0000},
      {"LINET002", 0xA0000},  {"LINEE004", 0xB0000},  {"LINEE005", 0xB0000}, {"PHONEE001", 0xC0000},
      {"PHONEE002", 0xC0000}, {"PHONEE003", 0xC0000},
  };
  ASSERT_EQ(com_dtspMakeSemaphores_2(&c, &d), 0);
  EXPECT_EQ(plat_HandleCount(), start + 10);
  EXPECT_EQ(com_ShiteiSemLock("LINE", "E005", 0, &c, &d), 0);
  // The try comes from another thread because a line lock already held by the calling thread is
  // refused with -1 instead of timing out with 4.
  std::thread([] {
    VTSP_ERRCODE c2 = 0;
    DWORD d2 = 0;
    EXPECT_EQ(com_ShiteiSemLock("LINE", "E005", 0, &c2, &d2), 4);
  }).join();
  EXPECT_EQ(com_ShiteiSemLock("LINE", "E004", 0, &c, &d), 0);  // another lock
  com_ShiteiSemUnLock("LINE", "E005", &c, &d);
  com_ShiteiSemUnLock("LINE", "E004", &c, &d);
  // Everything made is removed again by the full deletion, fixed ones too.
  ASSERT_EQ(com_dtspDeleteSemaphores(VTSP_PROGRESS_ALL, 0, &c, &d), 0);
  EXPECT_EQ(plat_HandleCount(), start - 9);
  ASSERT_EQ(com_dtspMakeSemaphores_1(&c, &d), 0);

  for (const Step &s : steps) {
    ASSERT_EQ(com_SetSemaph(s.name, &c, &d), 0);
    EXPECT_EQ(com_dtspMakeSemaphores_2(&c, &d), -1) << s.name;
    EXPECT_EQ(c, s.stage + 0x0307) << s.name;
    EXPECT_EQ(plat_HandleCount(), start + 1) << s.name;
    // This compares pointers, not text. It works because both names come from the same array, so
    // they are equal just for the same row.
    for (const Step &o : steps) EXPECT_EQ(Hnd(o.name) != NULL, o.name == s.name) << s.name << " " << o.name;
    for (const char *f : kFixed) EXPECT_NE(Hnd(f), nullptr) << s.name << " " << f;
    ASSERT_EQ(com_DelSemaph(s.name, &c, &d), 0);
    EXPECT_EQ(plat_HandleCount(), start);
  }
}

TEST_F(Locks, FirstPartyHasOnlyTheOwnPhoneLock) {
  Counts(4, 1, 0, 4);
  G_tsp_bastblp->tsp_mode = 1;
  // The index counts from 0, so 2 means extension E003, and PHONEE003 is the single phone lock
  // made. The handles add up to 4 extension lines + 1 trunk + 1 phone.
  G_tsp_1stMyExtIndex = 2;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  DWORD start = plat_HandleCount();
  ASSERT_EQ(com_dtspMakeSemaphores_2(&c, &d), 0);
  EXPECT_EQ(plat_HandleCount(), start + 4 + 1 + 1);
  EXPECT_NE(Hnd("PHONEE003"), nullptr);
  EXPECT_EQ(Hnd("PHONEE001"), nullptr);
  EXPECT_EQ(com_ShiteiSemLock("PHONE", "E001", 0, &c, &d), -1);
  ASSERT_EQ(com_dtspDeleteSemaphores(VTSP_PROGRESS_ALL, 0, &c, &d), 0);
  EXPECT_EQ(plat_HandleCount(), start);
}

TEST_F(Locks, PhonesBeyondTheExtensionsFailTheSetWithoutLeftovers) {
  Counts(2, 0, 0, 3);  // TAPI granted more phones than the PBX has extensions
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  DWORD start = plat_HandleCount();
  EXPECT_EQ(com_dtspMakeSemaphores_2(&c, &d), -1);
  // The third phone's name is refused, so the code is the phone stage plus 0x0301, not the 0x0307
  // of a lock that already exists. The two lines and two phones made before it are removed again.
  EXPECT_EQ(c, 0xC0000u + 0x0301);
  EXPECT_EQ(plat_HandleCount(), start);
}

// ---------------------------------------------------------------------------

const char *const kEvents[] = {"RCVSTR",  "TIMSTR",  "TIMEND",   "TSPEND",        "TSPENDOK",   "TSPENDNG",
                               "TIMEOUT", "NEWCALL", "TSP_DOWN", "TSPRCVSTOPREQ", "TSPLACANCEL"};
// Same index as kEvents and kEventHnd. The stages are not evenly spaced: they jump from 0x80000
// for NEWCALL to 0x600000 for TSP_DOWN.
const DWORD kEventStage[] = {0x10000, 0x20000, 0x30000,  0x40000,  0x50000, 0x60000,
                             0x70000, 0x80000, 0x600000, 0x900000, 0xA00000};
// Holds the addresses of the globals, not their values, because the handles are filled in and
// cleared while the tests run.
HANDLE *const kEventHnd[] = {&G_tsp_rcvstarte, &G_tsp_timstarte, &G_tsp_timstope,    &G_tsp_tspende,
                             &G_tsp_stpendoke, &G_tsp_stpendnge, &G_tsp_timeoute,    &G_tsp_newcalle,
                             &G_tsp_DOWN,      &G_tsp_rcvstopreqe, &G_tsp_lacancele};

std::string FullName(const char *shortname) { return std::string(VTSP_EVENT_PREFIX) + shortname; }

class Events : public CommonTest {};

TEST_F(Events, TheSetIsMadeOpenableAndAutoReset) {
  DWORD start = plat_HandleCount();
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_dtspMakeEvents(&c, &d), 0);
  EXPECT_EQ(plat_HandleCount(), start + 11);
  for (int i = 0; i < 11; i++) {
    ASSERT_NE(*kEventHnd[i], nullptr) << kEvents[i];
    EXPECT_EQ(WaitForSingleObject(*kEventHnd[i], 0), WAIT_TIMEOUT) << kEvents[i];
    HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, FullName(kEvents[i]).c_str());
    ASSERT_NE(h, nullptr) << kEvents[i];
    CloseHandle(h);
  }
  EXPECT_EQ(com_SetEvent("TSPEND", &c, &d), 0);
  // Setting an event by its short name must leave no handle open behind it.
  EXPECT_EQ(plat_HandleCount(), start + 11);
  EXPECT_EQ(WaitForSingleObject(G_tsp_tspende, 0), WAIT_OBJECT_0);
  // The first wait consumed the signal, which is what auto-reset means; a manual-reset event would
  // still be signalled here.
  EXPECT_EQ(WaitForSingleObject(G_tsp_tspende, 0), WAIT_TIMEOUT);
  EXPECT_EQ(com_SetEvent("NOSUCH", &c, &d), -1);
  EXPECT_EQ(c, 0x0402u);
  EXPECT_EQ(d, (DWORD)ERROR_FILE_NOT_FOUND);

  // Again an exclusive limit: TSP_DOWN has stage 0x600000 itself and survives with the two events
  // after it.
  ASSERT_EQ(com_dtspDeleteEvents(0x600000, &c, &d), 0);  // the first eight
  EXPECT_EQ(plat_HandleCount(), start + 3);
  EXPECT_EQ(G_tsp_newcalle, nullptr);
  EXPECT_NE(G_tsp_DOWN, nullptr);
  ASSERT_EQ(com_dtspDeleteEvents(VTSP_PROGRESS_ALL, &c, &d), 0);
  ASSERT_EQ(com_dtspDeleteEvents(VTSP_PROGRESS_ALL, &c, &d), 0);
  EXPECT_EQ(plat_HandleCount(), start);
}

TEST_F(Events, TheSetRollsBackAtEveryStep) {
  DWORD start = plat_HandleCount();
  for (int k = 0; k < 11; k++) {
    // A mutex holding the name of event k makes its creation fail.
    HANDLE blocker = CreateMutexA(NULL, FALSE, FullName(kEvents[k]).c_str());
    ASSERT_NE(blocker, nullptr);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_dtspMakeEvents(&c, &d), -1) << k;
    EXPECT_EQ(c, kEventStage[k] + 0x0401) << k;
    EXPECT_EQ(plat_HandleCount(), start + 1) << k;
    // Handles of events made before step k must be cleared as well as closed, or a global would
    // keep a stale value.
    for (int j = 0; j < 11; j++) EXPECT_EQ(*kEventHnd[j], nullptr) << k << " " << kEvents[j];
    CloseHandle(blocker);
    EXPECT_EQ(plat_HandleCount(), start);
  }
}

TEST_F(Events, AnEventThatExistsIsLoggedAndUsed) {
  SeedRequired();
  std::filesystem::create_directories(LogDir());
  // This handle stays open through the test, since a named event exists only while some handle to
  // it is open.
  HANDLE early = CreateEventA(NULL, FALSE, FALSE, FullName("TIMEOUT").c_str());
  ASSERT_NE(early, nullptr);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_dtspMakeEvents(&c, &d), 0);
  // Signalling through the early handle and waiting on the global one shows that both refer to the
  // same event.
  SetEvent(early);
  EXPECT_EQ(WaitForSingleObject(G_tsp_timeoute, 0), WAIT_OBJECT_0);  // one object
  std::string log = TspLog();
  EXPECT_NE(log.find("[ErrorCode = 0407    Error / Event / AlreadyExist]"), std::string::npos) << log;
  // 183 is the Windows value of ERROR_ALREADY_EXISTS. CreateEvent still returns a usable handle in
  // that case, so the set succeeds and the log is the only trace.
  EXPECT_NE(log.find("[DetailCode = 183]"), std::string::npos) << log;
  EXPECT_NE(log.find("  [HandleName=" + FullName("TIMEOUT") +
                     "]  com_CreateEvent()==>CreateEvent() ERROR_ALREADY_EXISTS]    "),
            std::string::npos)
      << log;
  CloseHandle(early);
}

}  // namespace
