// The dll_ entry checks against a third-party provider of 10 extensions,
// 4 trunks and 3 virtual extensions (line positions 1-10, 11-14, 15-17),
// line device IDs from 100 and phone device IDs from 50; and the same
// tables in first-party mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plat/platform.h"
#include "vtsp_calltbl.h"
#include "vtsp_dll.h"
#include "vtsp_errlog.h"
#include "vtsp_lock.h"
#include "vtsp_memory.h"
#include "vtsp_tables.h"

namespace {

// The three counts differ from one another, so a check that applies one kind's bound or offset to
// another kind lands on a different row or result. Line IDs run from 100 to 116 and phone IDs from
// 50 to 59, so the two ranges never overlap.
constexpr DWORD kE = 10, kT = 4, kV = 3;
constexpr DWORD kLineBase = 100, kPhoneBase = 50;

// A file that cannot be opened yields an empty string rather than an error, so a missing log shows
// up in the tests as a text that was not found.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

HDRVLINE Line(ULONG_PTR pos) { return reinterpret_cast<HDRVLINE>(pos); }
HDRVPHONE Phone(ULONG_PTR pos) { return reinterpret_cast<HDRVPHONE>(pos); }
HDRVCALL Call(ULONG_PTR h) { return reinterpret_cast<HDRVCALL>(h); }
// Packs a call handle as the checks take it apart: 10 bits of entry, 10 of page, 9 of port, then
// the kind (1 extension, 2 trunk, 3 virtual extension). CallHandle(2, 3, 1, 42) gives 0x4030042A.
// Port is a zero-based row, unlike the one-based line positions. Nothing is masked, so a value too
// wide for its field would spill into the next one.
ULONG_PTR CallHandle(DWORD kind, DWORD port, DWORD page, DWORD entry) {
  return ((ULONG_PTR)kind << 29) | ((ULONG_PTR)port << 20) | ((ULONG_PTR)page << 10) | entry;
}

// Builds the provider's tables in this process and points the G_tsp_ globals at them, so the entry
// checks run without a real provider start. The tables belong to the fixture, while the call
// pages, base table and semaphores come from the com_ functions and are released in TearDown. The
// globals outlive a test, so whatever a test changes in them has to be undone there.
class EntryChecks : public ::testing::Test {
 protected:
  std::string root, instdir;
  // These vectors must keep their size once SetUp has run, because the globals hold their data()
  // pointers and a reallocation would leave those dangling.
  std::vector<VTSP_EXTTBL> ext = std::vector<VTSP_EXTTBL>(kE);
  std::vector<VTSP_TRKTBL> trk = std::vector<VTSP_TRKTBL>(kT);
  std::vector<VTSP_VEXTTBL> vext = std::vector<VTSP_VEXTTBL>(kV);
  std::vector<VTSP_PHNTBL> phn = std::vector<VTSP_PHNTBL>(kE);
  VTSP_CMPTBL cmp[4] = {};
  VTSP_PRKTBL *prk = nullptr;

  // The order matters: the root comes before any path or registry use, the install path before the
  // log directory, and the base table before its fields are filled. A failed ASSERT here leaves
  // SetUp and skips the test body, but googletest still runs TearDown.
  void SetUp() override {
    // mkdtemp writes the generated name into its argument, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tlv-entrychecks-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    plat_SetRoot(root);
    ASSERT_EQ(chdir(root.c_str()), 0);
    instdir = plat_NativePath("C:\\TLV");
    std::filesystem::create_directories(instdir);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, VTSP_REG_COMMON, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // This text and the one given to plat_NativePath for instdir must name the same directory,
    // since TspLog reads the log beneath instdir. sizeof counts the terminating NUL, which a
    // REG_SZ value should include.
    const char inst[] = "C:\\TLV";
    RegSetValueExA(key, "instpath", 0, REG_SZ, (const BYTE *)inst, sizeof(inst));
    RegCloseKey(key);
    ASSERT_EQ(com_dtspMakeLogDir(), 0);

    ASSERT_EQ(com_dtspMakeBasicInfoTbl(), 0);
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspMakeSemaphores_1(&c, &d), 0);
    VTSP_BASTBL *b = G_tsp_bastblp;
    b->tsp_mode = VTSP_MODE_3RDPARTY;
    b->ext_portnum = kE;
    b->trk_portnum = kT;
    b->vext_portnum = kV;
    b->dwLineDeviceIDBase = kLineBase;
    b->dwNumLines = kE + kT + kV;
    b->dwPhoneDeviceIDBase = kPhoneBase;
    b->dwNumPhones = kE;

    prk = static_cast<VTSP_PRKTBL *>(calloc(1, sizeof(VTSP_PRKTBL)));
    // Row i gets port number i + 1 and ID base + i, so row 2 is "E003", ID 102 and line handle 3.
    // The checks take line_state 3 and phoneState 1 as open; tests write other values to close a
    // device. The port text must be set before FirstPage, which builds the page name from it.
    for (DWORD i = 0; i < kE; i++) {
      snprintf(ext[i].port, sizeof(ext[i].port), "E%03u", i + 1);
      ext[i].dwDeviceID = kLineBase + i;
      ext[i].line_state = 3;
      phn[i].dwDeviceID = kPhoneBase + i;
      phn[i].phoneState = 1;
      FirstPage(ext[i].call, ext[i].port);
    }
    for (DWORD i = 0; i < kT; i++) {
      snprintf(trk[i].port, sizeof(trk[i].port), "T%03u", i + 1);
      trk[i].dwDeviceID = kLineBase + kE + i;
      trk[i].line_state = 3;
      FirstPage(trk[i].call, trk[i].port);
    }
    for (DWORD i = 0; i < kV; i++) {
      // Virtual extensions continue the extension numbering with the same letter, E011 to E013, so
      // the port letter alone does not tell the two kinds apart. Their device IDs follow the
      // trunks': 100 + 10 + 4 gives 114 for row 0.
      snprintf(vext[i].port, sizeof(vext[i].port), "E%03u", kE + i + 1);
      vext[i].dwDeviceID = kLineBase + kE + kT + i;
      vext[i].line_state = 3;
      FirstPage(vext[i].call, vext[i].port);
    }
    AttachTables();
  }

  void AttachTables() {
    G_tsp_exttblp = ext.data();
    G_tsp_trktblp = trk.data();
    G_tsp_vexttblp = vext.data();
    G_tsp_phntblp = phn.data();
    G_tsp_cmptblp = cmp;
    G_tsp_prktblp = prk;
  }

  // Clears the pointers but frees nothing, so a test can hide the tables from the checks and
  // AttachTables can bring the same rows back.
  void DetachTables() {
    G_tsp_exttblp = nullptr;
    G_tsp_trktblp = nullptr;
    G_tsp_vexttblp = nullptr;
    G_tsp_phntblp = nullptr;
    G_tsp_cmptblp = nullptr;
    G_tsp_prktblp = nullptr;
  }

  // Tests may have cleared the table pointers, so they are attached again before the call pages
  // are released. The semaphores go before the base table, whose pointer is still needed here: a
  // test that clears G_tsp_bastblp has to restore it before it ends.
  void TearDown() override {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    AttachTables();
    for (auto &e : ext) com_DelShereMem_AdrHnd(e.call.calltblp, e.call.calltbl_handle, &c, &d);
    for (auto &t : trk) com_DelShereMem_AdrHnd(t.call.calltblp, t.call.calltbl_handle, &c, &d);
    for (auto &v : vext) com_DelShereMem_AdrHnd(v.call.calltblp, v.call.calltbl_handle, &c, &d);
    DetachTables();
    free(prk);
    com_dtspDeleteSemaphores(VTSP_PROGRESS_ALL, 0, &c, &d);
    com_DelShereMem_AdrHnd(G_tsp_bastblp, G_tsp_bastblh, &c, &d);
    G_tsp_bastblp = nullptr;
    G_tsp_bastblh = nullptr;
    // The own-extension row and the directory texts are process-wide too. Left alone, they would
    // carry a first-party row, and paths below the root deleted next, into the following test.
    G_tsp_1stMyExtIndex = 0;
    G_tsp_logdir[0] = '\0';
    G_tsp_trcdir[0] = '\0';
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Creates the first call page of a line under a name made from its port, such as "E001Call01".
  // The port texts must differ between lines, or two chains would ask for the same shared memory
  // name. A failed ASSERT returns from this function alone, so SetUp goes on to its next row, but
  // the test body is still skipped.
  static void FirstPage(VTSP_CALLCHAIN &chain, const char *port) {
    snprintf(chain.calltblmei, sizeof(chain.calltblmei), "%sCall01", port);
    LPVOID addr = nullptr;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_GetShereMem(chain.calltblmei, sizeof(VTSP_CALLTBL), &addr, &chain.calltbl_handle, &c, &d), 0);
    chain.calltblp = static_cast<VTSP_CALLTBL *>(addr);
    chain.calltbl_num = VTSP_CALLTBL_ENTRIES;
    com_dtspInitCallPage(chain.calltblp, chain.calltblmei);
  }

  // Switches the filled tables to first-party mode. own_row counts from zero, so 3 means "E004".
  // Row 0 keeps its own ID of 100 as well, which means that a plain search for kLineBase would
  // stop at the wrong row unless own_row is 0.
  void FirstParty(DWORD own_row) {
    G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
    G_tsp_bastblp->dwNumLines = 1;
    G_tsp_1stMyExtIndex = own_row;
    ext[own_row].dwDeviceID = kLineBase;
  }

  std::string TspLog() { return ReadFile(instdir + "/Log/Tsp.Log"); }
};

// ---------------------------------------------------------------- lines

struct LineCase {
  ULONG_PTR hdLine;
  LONG result;
  char flag;
  DWORD index;
};

TEST_F(EntryChecks, LineHandlesMapToTheirKindAndRowInTheOrderExtensionsTrunksVirtualExtensions) {
  // A position becomes a row by subtracting 1 and the counts of the kinds before it: 15 - 1 - 10 -
  // 4 is virtual row 0. The value 0x100000001 would turn into the valid handle 1 if it were cut to
  // 32 bits, so its refusal shows that the full width is compared.
  const LineCase cases[] = {
      {0, LINEERR_INVALLINEHANDLE, 0, 0},  {1, 0, 'E', 0},  {10, 0, 'E', 9},
      {11, 0, 'T', 0},                     {14, 0, 'T', 3}, {15, 0, 'V', 0},
      {17, 0, 'V', 2},                     {18, LINEERR_INVALLINEHANDLE, 0, 0},
      {0xFFFFFFFFu, LINEERR_INVALLINEHANDLE, 0, 0},
      {(ULONG_PTR)0x100000001ull, LINEERR_INVALLINEHANDLE, 0, 0},
  };
  for (const auto &c : cases) {
    for (auto check : {dll_ChkhdLine, dll_ChkhdLine2}) {
      // The '?' and 777 are values no passing check returns, so an output left unwritten is told
      // apart from a genuine row 0.
      char flag = '?';
      DWORD index = 777;
      EXPECT_EQ(check(Line(c.hdLine), &flag, &index), c.result) << "hdLine " << c.hdLine;
      if (c.result == 0) {
        EXPECT_EQ(flag, c.flag) << "hdLine " << c.hdLine;
        EXPECT_EQ(index, c.index) << "hdLine " << c.hdLine;
      } else {
        // Nothing is written on a failure.
        EXPECT_EQ(flag, '?');
        EXPECT_EQ(index, 777u);
      }
    }
  }
}

TEST_F(EntryChecks, OutOfServiceAndClosedLinesAreToldApart) {
  ext[2].outofservice_flag = 1;  // hdLine 3: open, out of service
  trk[1].line_state = 1;         // hdLine 12: in service, closed
  vext[0].outofservice_flag = 1;
  vext[0].line_state = 1;        // hdLine 15: both
  EXPECT_EQ(dll_ChkhdLine(Line(3), nullptr, nullptr), LINEERR_OPERATIONUNAVAIL);
  EXPECT_EQ(dll_ChkhdLine2(Line(3), nullptr, nullptr), 0);
  EXPECT_EQ(dll_ChkhdLine(Line(12), nullptr, nullptr), LINEERR_INVALLINESTATE);
  EXPECT_EQ(dll_ChkhdLine2(Line(12), nullptr, nullptr), LINEERR_INVALLINESTATE);
  // With both conditions set, dll_ChkhdLine reports the service state, so that test comes before
  // the open state. dll_ChkhdLine2 does not look at the service state and reports the closed line.
  EXPECT_EQ(dll_ChkhdLine(Line(15), nullptr, nullptr), LINEERR_OPERATIONUNAVAIL);
  EXPECT_EQ(dll_ChkhdLine2(Line(15), nullptr, nullptr), LINEERR_INVALLINESTATE);
}

TEST_F(EntryChecks, FirstPartyLineHandlesCoverTheExtensionsOnly) {
  FirstParty(3);
  EXPECT_EQ(dll_ChkhdLine(Line(1), nullptr, nullptr), 0);
  EXPECT_EQ(dll_ChkhdLine(Line(10), nullptr, nullptr), 0);  // 1..E, not 1..dwNumLines
  EXPECT_EQ(dll_ChkhdLine(Line(11), nullptr, nullptr), LINEERR_INVALLINEHANDLE);
}

struct DevCase {
  DWORD id;
  // A nonzero skip leaves out the service test: ID 104, whose row is out of service, is refused
  // with 0 and found at row 4 with 1.
  DWORD skip;
  LONG result;
  char flag;
  DWORD index;
};

TEST_F(EntryChecks, LineDeviceIdsAreFoundByTheRowsTheyAreStoredIn) {
  ext[4].outofservice_flag = 1;     // ID 104
  trk[2].dwDeviceID = 300;          // ID 112 moved away (device creation)
  trk[3].dwDeviceID = kLineBase + kE + 2;  // ... and now held by the last trunk row
  // Subtraction would put ID 112 at trunk row 112 - 100 - 10 = 2, but row 3 is expected because
  // that row now stores the ID. An ID has to pass two tests: lie within 100 to 116, and be held by
  // a row of the kind its position belongs to.
  const DevCase cases[] = {
      {kLineBase - 1, 0, LINEERR_BADDEVICEID, 0, 0},
      {kLineBase, 0, 0, 'E', 0},
      {kLineBase + 9, 0, 0, 'E', 9},
      {kLineBase + 10, 0, 0, 'T', 0},
      {kLineBase + 12, 0, 0, 'T', 3},
      {kLineBase + 13, 0, LINEERR_BADDEVICEID, 0, 0},  // no trunk row holds 113 any more
      {kLineBase + 14, 0, 0, 'V', 0},
      {kLineBase + 16, 0, 0, 'V', 2},
      {kLineBase + 17, 0, LINEERR_BADDEVICEID, 0, 0},
      {300, 0, LINEERR_BADDEVICEID, 0, 0},  // outside the range, whatever a row says
      {kLineBase + 4, 0, LINEERR_OPERATIONUNAVAIL, 0, 0},
      {kLineBase + 4, 1, 0, 'E', 4},
      {0xFFFFFFFFu, 0, LINEERR_BADDEVICEID, 0, 0},
  };
  for (const auto &c : cases) {
    char flag = '?';
    DWORD index = 777;
    EXPECT_EQ(dll_ChkDevID(c.id, &flag, &index, c.skip), c.result) << "ID " << c.id;
    if (c.result == 0) {
      EXPECT_EQ(flag, c.flag) << "ID " << c.id;
      EXPECT_EQ(index, c.index) << "ID " << c.id;
    }
  }
}

TEST_F(EntryChecks, FirstPartyDeviceIdIsTheOwnExtensionsFromItsPortNumber) {
  FirstParty(3);  // "E004"
  char flag = '?';
  DWORD index = 777;
  EXPECT_EQ(dll_ChkDevID(kLineBase, &flag, &index, 0), 0);
  EXPECT_EQ(flag, 'E');
  // Row 0 also stores ID 100 at this point, so the answer 3 can only come from the own extension
  // and not from a scan of the table.
  EXPECT_EQ(index, 3u);
  ext[3].outofservice_flag = 1;  // not tested in this mode
  EXPECT_EQ(dll_ChkDevID(kLineBase, nullptr, nullptr, 0), 0);
  EXPECT_EQ(dll_ChkDevID(kLineBase + 1, nullptr, nullptr, 0), LINEERR_BADDEVICEID);
  ext[3].dwDeviceID = kLineBase + 5;
  EXPECT_EQ(dll_ChkDevID(kLineBase, nullptr, nullptr, 0), LINEERR_BADDEVICEID);
  ext[3].dwDeviceID = kLineBase;
  snprintf(ext[3].port, sizeof(ext[3].port), "E011");  // beyond the extensions
  EXPECT_EQ(dll_ChkDevID(kLineBase, nullptr, nullptr, 0), LINEERR_BADDEVICEID);
  // The steps build on each other. With the table gone the request fails; with the line count also
  // 0 the answer changes to unavailable, so the count is tested before the table.
  G_tsp_exttblp = nullptr;
  EXPECT_EQ(dll_ChkDevID(kLineBase, nullptr, nullptr, 0), LINEERR_OPERATIONFAILED);
  G_tsp_bastblp->dwNumLines = 0;
  EXPECT_EQ(dll_ChkDevID(kLineBase, nullptr, nullptr, 0), LINEERR_OPERATIONUNAVAIL);
  // The table has 10 rows, so the index must be compared with the extension count before the row's
  // port text is read. Otherwise this would read far beyond the vector.
  G_tsp_1stMyExtIndex = 500;  // a row the table does not have
  G_tsp_bastblp->dwNumLines = 1;
  G_tsp_exttblp = ext.data();
  EXPECT_EQ(dll_ChkDevID(kLineBase, nullptr, nullptr, 0), LINEERR_BADDEVICEID);
}

// ---------------------------------------------------------------- calls

struct CallCase {
  const char *what;
  ULONG_PTR hdCall;
  LONG result;
  LONG result2;  // of dll_ChkhdCall2
};

TEST_F(EntryChecks, CallHandlesAreCheckedForKindPortPageEntryServiceAndOpenState) {
  trk[1].outofservice_flag = 1;
  vext[2].line_state = 1;
  // Ports count from zero here, so port 2 is extension 3 and the first refused ports are 10, 4 and
  // 3. The entry field can hold 1023, but a page ends at entry 99. In the case above 32 bits the
  // low half is the passing handle of the first case, so cutting it off would let it through.
  const CallCase cases[] = {
      {"extension 3, page 1, entry 5", CallHandle(1, 2, 1, 5), 0, 0},
      {"last entry of a page", CallHandle(1, 9, 1, 99), 0, 0},
      {"entry 100", CallHandle(1, 2, 1, 100), LINEERR_INVALCALLHANDLE, LINEERR_INVALCALLHANDLE},
      {"entry 1023", CallHandle(1, 2, 1, 1023), LINEERR_INVALCALLHANDLE, LINEERR_INVALCALLHANDLE},
      // The page is the caller's to find: the walk of the line's pages
      // refuses one the line does not have.
      {"page 0", CallHandle(1, 2, 0, 5), 0, 0},
      {"page beyond the chain", CallHandle(1, 2, 2, 5), 0, 0},
      {"kind 0", CallHandle(0, 2, 1, 5), LINEERR_INVALCALLHANDLE, LINEERR_INVALCALLHANDLE},
      {"kind 4", CallHandle(4, 2, 1, 5), LINEERR_INVALCALLHANDLE, LINEERR_INVALCALLHANDLE},
      {"extension index E", CallHandle(1, kE, 1, 5), LINEERR_INVALCALLHANDLE, LINEERR_INVALCALLHANDLE},
      {"trunk index T", CallHandle(2, kT, 1, 5), LINEERR_INVALCALLHANDLE, LINEERR_INVALCALLHANDLE},
      {"virtual index V", CallHandle(3, kV, 1, 5), LINEERR_INVALCALLHANDLE, LINEERR_INVALCALLHANDLE},
      {"out-of-service trunk", CallHandle(2, 1, 1, 0), LINEERR_OPERATIONUNAVAIL, 0},
      {"closed virtual extension", CallHandle(3, 2, 1, 0), LINEERR_INVALLINESTATE, LINEERR_INVALLINESTATE},
      {"handle above 32 bits", (ULONG_PTR)0x100000000ull | CallHandle(1, 2, 1, 5), LINEERR_INVALCALLHANDLE,
       LINEERR_INVALCALLHANDLE},
      {"null handle", 0, LINEERR_INVALCALLHANDLE, LINEERR_INVALCALLHANDLE},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(dll_ChkhdCall(Call(c.hdCall), nullptr, nullptr, nullptr, nullptr), c.result) << c.what;
    EXPECT_EQ(dll_ChkhdCall2(Call(c.hdCall), nullptr, nullptr, nullptr, nullptr), c.result2) << c.what;
  }
}

TEST_F(EntryChecks, APassedCallHandleGivesItsPartsAndAFailedDecompositionIsLogged) {
  char flag = '?';
  DWORD index = 0, page = 0, entry = 0;
  EXPECT_EQ(dll_ChkhdCall(Call(CallHandle(2, 3, 1, 42)), &flag, &index, &page, &entry), 0);
  EXPECT_EQ(flag, 'T');
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(page, 1u);
  EXPECT_EQ(entry, 42u);

  EXPECT_EQ(dll_ChkhdCall(Call(CallHandle(1, 2, 1, 100)), nullptr, nullptr, nullptr, nullptr),
            LINEERR_INVALCALLHANDLE);
  EXPECT_EQ(dll_ChkhdCall2(Call(CallHandle(0, 2, 1, 1)), nullptr, nullptr, nullptr, nullptr),
            LINEERR_INVALCALLHANDLE);
  std::string log = TspLog();
  // The blank after the name matters: without it, the line logged by dll_ChkhdCall2 would satisfy
  // this search as well.
  EXPECT_NE(log.find("dll_ChkhdCall "), std::string::npos) << log;
  EXPECT_NE(log.find("dll_ChkhdCall2 "), std::string::npos) << log;
}

// ---------------------------------------------------------------- phones

TEST_F(EntryChecks, PhoneDeviceIdsAndHandles) {
  phn[6].dwDeviceID = 999;  // ID 56 moved away
  struct {
    DWORD id;
    LONG result;
    DWORD index;
  } ids[] = {
      {kPhoneBase - 1, PHONEERR_BADDEVICEID, 0}, {kPhoneBase, 0, 0}, {kPhoneBase + 9, 0, 9},
      {kPhoneBase + 10, PHONEERR_BADDEVICEID, 0}, {kPhoneBase + 6, PHONEERR_BADDEVICEID, 0},
      {0xFFFFFFFFu, PHONEERR_BADDEVICEID, 0},
  };
  for (const auto &c : ids) {
    char flag = '?';
    DWORD index = 777;
    EXPECT_EQ(dll_ChkPhoneDevID(c.id, &flag, &index), c.result) << "ID " << c.id;
    if (c.result == 0) {
      EXPECT_EQ(flag, 'E');
      EXPECT_EQ(index, c.index);
    }
  }
  // More phones granted than there are extensions: the extension count bounds.
  G_tsp_bastblp->dwNumPhones = kE + 2;
  // ID 60 lies below 50 + 12, the granted phones, and row 9 really holds it. It is still refused
  // because it is not below 50 + 10.
  phn[9].dwDeviceID = kPhoneBase + 10;
  EXPECT_EQ(dll_ChkPhoneDevID(kPhoneBase + 10, nullptr, nullptr), PHONEERR_BADDEVICEID);

  phn[3].phoneState = 2;
  char port[8];
  memset(port, 'x', sizeof(port));
  char flag = '?';
  DWORD index = 777;
  EXPECT_EQ(dll_ChkhdPhone(Phone(0), &flag, &index, port), PHONEERR_INVALPHONEHANDLE);
  EXPECT_EQ(dll_ChkhdPhone(Phone(kE + 1), &flag, &index, port), PHONEERR_INVALPHONEHANDLE);
  EXPECT_EQ(port[0], 'x');
  // A closed phone still hands out its port text.
  EXPECT_EQ(dll_ChkhdPhone(Phone(4), &flag, &index, port), PHONEERR_INVALPHONESTATE);
  EXPECT_STREQ(port, "E004");
  // The state test comes after the port copy but before the flag and index are written, so a
  // caller may use the port text on this failure and nothing else.
  EXPECT_EQ(index, 777u);
  EXPECT_EQ(dll_ChkhdPhone(Phone(3), &flag, &index, port), 0);
  EXPECT_STREQ(port, "E003");
  EXPECT_EQ(flag, 'E');
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(dll_ChkhdPhone(Phone(3), nullptr, nullptr, nullptr), 0);
}

// ------------------------------------------------- missing tables, dll_Init

TEST_F(EntryChecks, ChecksRefuseWithoutCrashingWhileTheDeviceTablesAreMissing) {
  G_tsp_bastblp->restart_mode = VTSP_RESTART;
  DetachTables();
  EXPECT_EQ(dll_Init(), 0);  // a restart is pending: no tables is not an error
  EXPECT_EQ(dll_ChkhdLine(Line(1), nullptr, nullptr), LINEERR_INVALLINEHANDLE);
  EXPECT_EQ(dll_ChkhdLine2(Line(11), nullptr, nullptr), LINEERR_INVALLINEHANDLE);
  EXPECT_EQ(dll_ChkDevID(kLineBase, nullptr, nullptr, 0), LINEERR_BADDEVICEID);
  EXPECT_EQ(dll_ChkhdCall(Call(CallHandle(1, 0, 1, 0)), nullptr, nullptr, nullptr, nullptr),
            LINEERR_INVALCALLHANDLE);
  EXPECT_EQ(dll_ChkPhoneDevID(kPhoneBase, nullptr, nullptr), PHONEERR_BADDEVICEID);
  char port[8] = "";
  EXPECT_EQ(dll_ChkhdPhone(Phone(1), nullptr, nullptr, port), PHONEERR_INVALPHONEHANDLE);
  // FirstParty writes to the fixture's own vector, so it works while the globals are null. The
  // same missing table that gives a bad device ID in third-party mode gives a failed operation in
  // first-party mode.
  FirstParty(0);
  EXPECT_EQ(dll_ChkDevID(kLineBase, nullptr, nullptr, 0), LINEERR_OPERATIONFAILED);
}

TEST_F(EntryChecks, InitNeedsTheBaseTableAndInThirdPartyModeTheDeviceTables) {
  EXPECT_EQ(dll_Init(), 0);
  G_tsp_vexttblp = nullptr;  // not tested
  EXPECT_EQ(dll_Init(), 0);
  // AttachTables at the top of each round restores the pointer cleared in the round before, so
  // exactly one table is missing at a time. The same gap is then accepted in first-party mode, and
  // the mode is set back for the next round.
  for (int missing = 0; missing < 5; missing++) {
    AttachTables();
    VTSP_EXTTBL *e = nullptr;
    VTSP_TRKTBL *t = nullptr;
    VTSP_CMPTBL *c = nullptr;
    VTSP_PHNTBL *p = nullptr;
    VTSP_PRKTBL *k = nullptr;
    if (missing == 0) G_tsp_exttblp = e;
    if (missing == 1) G_tsp_trktblp = t;
    if (missing == 2) G_tsp_cmptblp = c;
    if (missing == 3) G_tsp_phntblp = p;
    if (missing == 4) G_tsp_prktblp = k;
    EXPECT_EQ(dll_Init(), -1) << "table " << missing;
    G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
    EXPECT_EQ(dll_Init(), 0) << "table " << missing;
    G_tsp_bastblp->tsp_mode = VTSP_MODE_3RDPARTY;
  }
  VTSP_BASTBL *b = G_tsp_bastblp;
  G_tsp_bastblp = nullptr;
  EXPECT_EQ(dll_Init(), -1);
  EXPECT_EQ(dll_ChkhdLine(Line(1), nullptr, nullptr), LINEERR_INVALLINEHANDLE);
  EXPECT_EQ(dll_SockBuffChk(nullptr), -1);
  // TearDown releases the base table through this pointer, so it has to be back in place before
  // the test ends.
  G_tsp_bastblp = b;
}

// ---------------------------------------------------------------- texts

TEST_F(EntryChecks, DeviceSpecificCommandsInTheirTableOrder) {
  // The numbers are neither unique nor in sequence, so they cannot be derived from a position: BI,
  // PL and PR share 11, AS is 15 ahead of AP at 14, 27 is not used, and RF is 99.
  const struct {
    const char *text;
    DWORD number;
  } known[] = {
      {"GP:", 1},  {"GS:", 2},  {"SD:", 3},  {"RD:", 4},  {"SR:", 5},  {"LR:", 6},  {"PD:", 7},  {"TS:", 8},
      {"TE:", 9},  {"TO:", 10}, {"BI:", 11}, {"PL:", 11}, {"PR:", 11}, {"AL:", 12}, {"AO:", 13}, {"AS:", 15},
      {"AP:", 14}, {"AE:", 16}, {"AM:", 17}, {"PS:", 18}, {"GR:", 19}, {"GE:", 20}, {"DS:", 21}, {"DE:", 22},
      {"LS:", 23}, {"LE:", 24}, {"BC:", 25}, {"GT:", 26}, {"SL:", 28}, {"GL:", 29}, {"DR:", 30}, {"DP:", 31},
      {"MW:", 32}, {"PU:", 33}, {"UP:", 34}, {"RF:", 99}, {"DC:", 35},
  };
  for (const auto &k : known) {
    DWORD n = 0;
    EXPECT_EQ(dll_ChkDevSpecCMD(k.text, &n), 0) << k.text;
    EXPECT_EQ(n, k.number) << k.text;
  }
  // Case, letter order and the colon all count, and a refused command leaves the number as it was.
  for (const char *unknown : {"pd:", "Pd:", "PD;", "PD ", "ZZ:", ":PD", "27:", "\0\0\0"}) {
    DWORD n = 12345;
    EXPECT_EQ(dll_ChkDevSpecCMD(unknown, &n), -1) << unknown;
    EXPECT_EQ(n, 12345u);
  }
  // Only three bytes count: what follows is the command's parameters.
  DWORD n = 0;
  EXPECT_EQ(dll_ChkDevSpecCMD("RF:E001,2", &n), 0);
  EXPECT_EQ(n, 99u);
  EXPECT_EQ(dll_ChkDevSpecCMD(nullptr, &n), -1);
}

TEST_F(EntryChecks, NumberStringsAndTextConversion) {
  // The length decides how much is examined: with 4 the letter in third place is reached, with 2
  // it is not. A length of zero or less passes without the text being read, which is why a null
  // pointer with length 0 is accepted.
  EXPECT_EQ(dll_ChkNumString("12a4", 4), -1);
  EXPECT_EQ(dll_ChkNumString("12a4", 2), 0);
  EXPECT_EQ(dll_ChkNumString("0123456789", 10), 0);
  EXPECT_EQ(dll_ChkNumString("12#", 3), -1);
  EXPECT_EQ(dll_ChkNumString("*", 1), -1);
  EXPECT_EQ(dll_ChkNumString("x", 0), 0);
  EXPECT_EQ(dll_ChkNumString("x", -5), 0);
  EXPECT_EQ(dll_ChkNumString(nullptr, 0), 0);

  WCHAR out[8];
  // Filling with 0xFF makes each unit 0xFFFF beforehand, so a zero found later was written by the
  // conversion.
  memset(out, 0xFF, sizeof(out));
  EXPECT_EQ(dll_AsciiToUni("201", out, sizeof(out)), 0);
  EXPECT_EQ(out[0], u'2');
  EXPECT_EQ(out[2], u'1');
  for (int i = 3; i < 8; i++) EXPECT_EQ(out[i], 0) << i;  // zero-filled beyond the text
  memset(out, 0xFF, sizeof(out));
  EXPECT_EQ(dll_AsciiToUni("2012", out, 8), -1);  // 4 units with the NUL do not fit
  for (int i = 0; i < 4; i++) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[4], 0xFFFF);  // nothing beyond the size given
  // The size is in bytes: three characters and the NUL take 4 units of 2 bytes, exactly 8. One
  // character more needs 10 and is refused above, though the 8 bytes given are still cleared.
  EXPECT_EQ(dll_AsciiToUni("201", out, 8), 0);
  EXPECT_EQ(dll_AsciiToUni(nullptr, out, sizeof(out)), -1);
  EXPECT_EQ(dll_AsciiToUni("1", out, 1), -1);
}

// ---------------------------------------------------------------- queue

TEST_F(EntryChecks, TheQueueTakes999RecordsAndRefusesTheThousandth) {
  // Starting the counter at 998 reaches the limit in two calls. The first raises it to 999 and
  // leaves result alone; the second is refused and must not raise it, or the count would no longer
  // match the places taken.
  G_tsp_bastblp->DlltoReq_QueCount = 998;
  LONG result = 12345;
  EXPECT_EQ(dll_SockBuffChk(&result), 0);
  EXPECT_EQ(result, 12345);
  EXPECT_EQ(G_tsp_bastblp->DlltoReq_QueCount, 999u);
  EXPECT_EQ(dll_SockBuffChk(&result), -1);
  EXPECT_EQ(result, LINEERR_RESOURCEUNAVAIL);
  EXPECT_EQ(G_tsp_bastblp->DlltoReq_QueCount, 999u);
  std::string log = TspLog();
  EXPECT_NE(log.find("dll_SockBuffChk The socket buffer overflowed"), std::string::npos) << log;
  // The lock was given back: the next check gets it.
  G_tsp_bastblp->DlltoReq_QueCount = 0;
  EXPECT_EQ(dll_SockBuffChk(&result), 0);
  EXPECT_EQ(G_tsp_bastblp->DlltoReq_QueCount, 1u);
}

TEST_F(EntryChecks, WithoutItsLockTheQueueCheckFailsTheRequest) {
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  // Removing the semaphores makes taking the lock fail. The count must then stay untouched, since
  // it is shared and may not be changed without the lock. TearDown deletes the semaphores a second
  // time after this test.
  com_dtspDeleteSemaphores(VTSP_PROGRESS_ALL, 0, &c, &d);
  LONG result = 0;
  EXPECT_EQ(dll_SockBuffChk(&result), -1);
  EXPECT_EQ(result, LINEERR_OPERATIONFAILED);
  EXPECT_EQ(G_tsp_bastblp->DlltoReq_QueCount, 0u);
  EXPECT_NE(TspLog().find("dll_SockBuffChk [BASE-TBL]"), std::string::npos);
}

}  // namespace
