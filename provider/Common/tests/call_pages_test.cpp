// Call pages, call handles and the call-entry helpers on real memory regions.
#include <gtest/gtest.h>

#include "plat/platform.h"
#include "vtsp_calltbl.h"
#include "vtsp_memory.h"
#include "vtsp_tables.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Completions and line events land in two globals because the callbacks are plain functions with
// no context argument. SetUp empties both lists before each test; a test that clears the table
// more than once must empty them itself between rounds.
struct Completion {
  DWORD id;
  LONG result;
};
std::vector<Completion> G_completions;
struct LineEvt {
  HTAPICALL call;
  DWORD msg, p1, p2, p3;
};
std::vector<LineEvt> G_events;

void CALLBACK Complete(DRV_REQUESTID id, LONG result) { G_completions.push_back({id, result}); }
// The line argument is dropped, so tests may pass a made-up line handle. The three parameters are
// narrowed to DWORD, which is enough for the state and media mode values compared here.
void CALLBACK LineEvent(HTAPILINE, HTAPICALL call, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
  G_events.push_back({call, msg, (DWORD)p1, (DWORD)p2, (DWORD)p3});
}

// Three extensions, two virtual extensions and two trunks, each line with
// its first call page as the table build makes it.
struct CallFixture : ::testing::Test {
  // The tables are members of the fixture while the provider reaches them through its global
  // pointers. They therefore live for one test only, and TearDown must clear the pointers before
  // the fixture is destroyed.
  VTSP_EXTTBL ext[3] = {};
  VTSP_TRKTBL trk[2] = {};
  VTSP_VEXTTBL vext[2] = {};
  DWORD handles_before = 0;

  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/c2calls-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    plat_SetRoot(dir);
    // The baseline is taken before the first page is opened. Each page or area opened afterwards
    // has to be closed again by the time TearDown compares the counts.
    handles_before = plat_HandleCount();
    G_tsp_bastblp = static_cast<VTSP_BASTBL *>(calloc(1, sizeof(VTSP_BASTBL)));
    G_tsp_bastblp->ext_portnum = 3;
    G_tsp_bastblp->vext_portnum = 2;
    G_tsp_bastblp->trk_portnum = 2;
    G_tsp_bastblp->lpfnCompletionProc = Complete;
    G_tsp_exttblp = ext;
    G_tsp_trktblp = trk;
    G_tsp_vexttblp = vext;
    // The loops rely on the port counts set above. E001 to E003 are the real extensions, and the
    // virtual ones continue the same numbering as E004 and E005, hence the i + 4 below.
    for (int i = 0; i < 3; i++) FirstPage(ext[i].call, "E%03d", i + 1);
    for (int i = 0; i < 2; i++) FirstPage(trk[i].call, "T%03d", i + 1);
    for (int i = 0; i < 2; i++) FirstPage(vext[i].call, "E%03d", i + 4);
    G_completions.clear();
    G_events.clear();
  }
  void TearDown() override {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    // The tables must still be reachable through the globals here, since the pages hang from them.
    // Only after this call may the handle count be compared and the pointers cleared.
    com_dtspDeleteTbls_Fuzoku(&c, &d);
    EXPECT_EQ(plat_HandleCount(), handles_before);
    G_tsp_exttblp = nullptr;
    G_tsp_trktblp = nullptr;
    G_tsp_vexttblp = nullptr;
    free(G_tsp_bastblp);
    G_tsp_bastblp = nullptr;
  }
  // Returns void because the ASSERT macros need it. A failed assertion leaves only this helper and
  // not SetUp, which goes on to the next line's page.
  static void FirstPage(VTSP_CALLCHAIN &chain, const char *fmt, int n) {
    char port[8];
    snprintf(port, sizeof(port), fmt, n);
    snprintf(chain.calltblmei, sizeof(chain.calltblmei), "%sCall01", port);
    LPVOID addr = nullptr;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_GetShereMem(chain.calltblmei, sizeof(VTSP_CALLTBL), &addr, &chain.calltbl_handle, &c, &d), 0);
    chain.calltblp = static_cast<VTSP_CALLTBL *>(addr);
    // The count is in entries, not pages: the first page brings 100, and a second one raises it to
    // 200.
    chain.calltbl_num = 100;
    com_dtspInitCallPage(chain.calltblp, chain.calltblmei);
  }
  // Makes a call and gives it a state, as the callers do under the lock.
  VTSP_CALLHNDL Make(const char *port, DWORD state = LINECALLSTATE_CONNECTED) {
    // Only EXPECT is used because the method returns a value. When no handle could be made, the
    // entry lookup gives null, no state is set, and the caller gets the handle as it was left,
    // with the failure already recorded under the port's name.
    char kind = 0;
    DWORD idx = 0, page = 0, entry = 0;
    VTSP_CALLHNDL h = 0;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_dtspMakeCallHndl(port, &kind, &idx, &page, &entry, &h, &c, &d), 0) << port;
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry(h);
    // The state decides whether the entry stays taken: one left IDLE, with no TAPI handle and no
    // request waiting, is given out again by the next call on that line.
    if (e != nullptr) e->dwCallStates = state;
    return h;
  }
};

} // namespace

TEST_F(CallFixture, HandleOfTheFirstCallAndItsEntry) {
  char kind = 0;
  // The nines are values the call must not return, so an output left unwritten shows up as a
  // failure.
  DWORD idx = 9, page = 9, entry = 9;
  VTSP_CALLHNDL h = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_dtspMakeCallHndl("E002", &kind, &idx, &page, &entry, &h, &c, &d), 0);
  EXPECT_EQ(kind, 'E');
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(page, 1u);
  EXPECT_EQ(entry, 0u);
  // The handle packs the kind from bit 29, the line's index from 0 at bit 20, the page from 1 at
  // bit 10 and the entry from 0 in the low bits. For E002 that is 1, 1, 1 and 0, or 0x20100400.
  EXPECT_EQ(h, (1u << 29) | (1u << 20) | (1u << 10));
  const VTSP_CALLTBLENTRY &e = ext[1].call.calltblp->entry[0];
  EXPECT_EQ(e.hdCall, (LONGLONG)h);
  EXPECT_NE(e.uuitblp, nullptr);
  // Area names are the page name followed by the entry's number from 1 in three digits, so entry 0
  // of page E002Call01 becomes 001.
  EXPECT_STREQ(e.uuitblmei, "E002Call01001UUI");
  EXPECT_STREQ(e.cdttblmei, "E002Call01001CDT");
  EXPECT_EQ(e.callerID.dwFlags, 0x20u);
  EXPECT_EQ(e.redirectingID.dwFlags, 0x20u);
  EXPECT_EQ(e.dwOrigin, 0x10u);
  EXPECT_EQ(e.dwReason, 0x400u);
  EXPECT_EQ(e.dwBearerMode, 1u);
  // Three characters are compared by length, so the check does not depend on a NUL after them.
  EXPECT_EQ(std::string(e.key_no, 3), "000");
  EXPECT_EQ(e.callreq_state, (DWORD)PBRQNONE);
}

TEST_F(CallFixture, VirtualExtensionAndTrunkHandlesDecompose) {
  struct Case {
    const char *port;
    char kind;
    // The index counts within its own kind. With three real extensions, E004 is virtual index 0
    // and E005 is virtual index 1.
    DWORD idx;
  } cases[] = {{"E004", 'V', 0}, {"E005", 'V', 1}, {"T002", 'T', 1}, {"E001", 'E', 0}};
  for (const auto &cs : cases) {
    VTSP_CALLHNDL h = Make(cs.port);
    char kind = 0;
    DWORD idx = 9, page = 9, entry = 9;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_dtspDecompoCallHndl(h, &kind, &idx, &page, &entry, &c, &d), 0) << cs.port;
    EXPECT_EQ(kind, cs.kind);
    EXPECT_EQ(idx, cs.idx);
    EXPECT_EQ(page, 1u);
    EXPECT_EQ(entry, 0u);
  }
  // Ports outside the counts have no line.
  for (const char *port : {"E006", "T003", "G001", "E000"}) {
    // The limits are 3 + 2 ports for E and 2 for T, so E006 and T003 are one past the end. E000
    // fails because ports count from 1, and G is not a letter of a line.
    VTSP_CALLHNDL h = 0;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_dtspMakeCallHndl(port, nullptr, nullptr, nullptr, nullptr, &h, &c, &d), -1) << port;
    EXPECT_EQ(c, 0x0701u);
  }
}

// Each refused handle breaks one field of the layout. Indexes are zero-based, so 3 is already past
// three extensions and 2 past two virtual ones; entries run from 0 to 99, so 100 is the first bad
// one. The page takes bits 10 to 13, which leaves bit 15 outside every field.
TEST_F(CallFixture, HandlesAreCheckedAgainstPagesAndEntries) {
  VTSP_CALLHNDL good = Make("E001");
  struct Case {
    VTSP_CALLHNDL h;
    DWORD detail;
  } cases[] = {
      {0xE0000000, 7},                       // kind 7
      {0, 0},                                // kind 0
      {(1u << 29) | (1u << 10) | 100, 0},     // entry 100
      {(1u << 29) | (3u << 20) | (1u << 10), 0}, // fourth extension
      {(3u << 29) | (2u << 20) | (1u << 10), 0}, // third virtual extension
      {good | (1u << 15), 0},                 // bits that are always 0
  };
  for (const auto &cs : cases) {
    char kind = 0;
    DWORD idx, page, entry;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_dtspDecompoCallHndl(cs.h, &kind, &idx, &page, &entry, &c, &d), -1) << std::hex << cs.h;
    EXPECT_EQ(c, 0x0701u);
    // Only an unknown kind has its detail checked: it is the kind number itself, 7 or 0 for the
    // first two handles.
    if (cs.h >> 29 == 7 || cs.h >> 29 == 0) {
      EXPECT_EQ(d, cs.h >> 29);
    }
    EXPECT_EQ(com_dtspCallEntry(cs.h), nullptr);
  }
  EXPECT_NE(com_dtspCallEntry(good), nullptr);
  // The page is not checked here (the finders walk the chain): a page the
  // line does not have decodes, and names no entry.
  for (VTSP_CALLHNDL h : {(1u << 29) | (2u << 10), (1u << 29) | 5u}) {
    char kind = 0;
    DWORD idx = 9, page = 9, entry = 0;
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_dtspDecompoCallHndl(h, &kind, &idx, &page, &entry, &c, &d), 0) << std::hex << h;
    EXPECT_EQ(kind, 'E');
    EXPECT_EQ(idx, 0u);
    EXPECT_EQ(page, (h >> 10) & 0xF);
    EXPECT_EQ(com_dtspCallEntry(h), nullptr);
  }
}

TEST_F(CallFixture, FullPageChainsASecondPage) {
  // The calls are made CONNECTED, so none of their entries can be reused. They fill entries 0 to
  // 99 and the next call has to open a page.
  for (int i = 0; i < 100; i++) Make("E001");
  VTSP_CALLHNDL h = Make("E001");
  EXPECT_EQ(ext[0].call.calltbl_num, 200u);
  char kind;
  DWORD idx, page, entry;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_dtspDecompoCallHndl(h, &kind, &idx, &page, &entry, &c, &d), 0);
  EXPECT_EQ(page, 2u);
  EXPECT_EQ(entry, 0u);
  VTSP_CALLTBL *p1 = ext[0].call.calltblp;
  VTSP_CALLTBL *p2 = p1->next.addr;
  ASSERT_NE(p2, nullptr);
  EXPECT_STREQ(p1->next.name, "E001Call02");
  EXPECT_EQ(p2->prev.addr, p1);
  EXPECT_EQ(p2->prev.handle, ext[0].call.calltbl_handle);
  // Entry 99 has no call yet, so this shows that a new page gets the names of all its entries when
  // it is chained, not when a call takes one.
  EXPECT_STREQ(p2->entry[99].uuitblmei, "E001Call02100UUI");
  EXPECT_EQ(com_dtspCallEntry(h), &p2->entry[0]);
}

// The walkers go over the whole chain, page after page. A call kept for
// TAPI's drop is seen by the walk over every entry alone: the walk over the
// calls and the search pass it over, and a search that finds nothing
// leaves the page it was given.
TEST_F(CallFixture, WalkersCrossPagesAndOnlyTheWalkOverEveryEntrySeesAKeptCall) {
  // Held calls fill the first page, so both disconnected calls land on the second: the kept one in
  // entry 0 and the other in entry 1. A search for DISCONNECTED has to cross the page link to find
  // either.
  for (int i = 0; i < 100; i++) Make("E001", LINECALLSTATE_ONHOLD);
  VTSP_CALLTBLENTRY *kept = com_dtspCallEntry(Make("E001", LINECALLSTATE_DISCONNECTED));
  kept->released_at_pbx = 1;
  VTSP_CALLTBLENTRY *after = com_dtspCallEntry(Make("E001", LINECALLSTATE_DISCONNECTED));
  VTSP_CALLTBL *first = ext[0].call.calltblp;
  ASSERT_EQ(kept, &first->next.addr->entry[0]);
  auto in_use = [](auto walker, VTSP_CALLTBL *from) {
    std::vector<const VTSP_CALLTBLENTRY *> seen;
    // This visitor returns nothing, so the walk runs to the end of the chain. Entries without a
    // handle are left out, which makes the two sizes counts of calls: 100 + 2 = 102, and 101
    // without the kept one.
    walker(from, [&](VTSP_CALLTBL *, DWORD, const VTSP_CALLTBLENTRY &e) {
      if (e.hdCall != 0) seen.push_back(&e);
    });
    return seen;
  };
  auto every = in_use([](VTSP_CALLTBL *f, auto fn) { return com_EveryEntry(f, fn); }, first);
  auto calls = in_use([](VTSP_CALLTBL *f, auto fn) { return com_EachCall(f, fn); }, first);
  EXPECT_EQ(every.size(), 102u);
  EXPECT_EQ(calls.size(), 101u);
  EXPECT_NE(std::find(every.begin(), every.end(), kept), every.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), kept), calls.end());

  auto disconnected = [](const VTSP_CALLTBLENTRY &e) { return e.dwCallStates == LINECALLSTATE_DISCONNECTED; };
  VTSP_CALLTBL *p = first;
  // 77 is an index no hit can give here, so it shows whether the search wrote its output. After
  // the second search both the page and the index must still hold what went in.
  DWORD i = 77;
  ASSERT_EQ(com_SearchCalls(&p, &i, disconnected), 0);
  EXPECT_EQ(&p->entry[i], after);
  after->released_at_pbx = 1;
  p = first;
  i = 77;
  EXPECT_EQ(com_SearchCalls(&p, &i, disconnected), -1);
  EXPECT_EQ(p, first);
  EXPECT_EQ(i, 77u);
  // A walk the visitor ends stops there.
  DWORD visited = 0;
  EXPECT_TRUE(com_EveryEntry(first, [&](VTSP_CALLTBL *, DWORD, const VTSP_CALLTBLENTRY &) { return ++visited == 3; }));
  EXPECT_EQ(visited, 3u);
}

TEST_F(CallFixture, AChainStopsAtFifteenPages) {
  // The handle has four bits for the page and pages count from 1, so 15 is the highest page it can
  // name. The refused call must leave the entry count as it was.
  for (int i = 0; i < 15 * 100; i++) Make("T001");
  EXPECT_EQ(trk[0].call.calltbl_num, 1500u);
  VTSP_CALLHNDL h = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  EXPECT_EQ(com_dtspMakeCallHndl("T001", nullptr, nullptr, nullptr, nullptr, &h, &c, &d), -1);
  EXPECT_EQ(trk[0].call.calltbl_num, 1500u);
}

TEST_F(CallFixture, IdleUnannouncedEntriesAreReusedUnlessARequestWaits) {
  VTSP_CALLHNDL h1 = Make("E003", LINECALLSTATE_IDLE);
  VTSP_CALLHNDL h2 = Make("E003", LINECALLSTATE_IDLE);
  EXPECT_EQ(h1, h2); // hdCall set, htCall 0, IDLE: free
  // The entry is still IDLE with no TAPI handle, so the waiting request is the only thing that now
  // keeps it from being reused.
  com_dtspCallEntry(h1)->callreq_state = 10;
  VTSP_CALLHNDL h3 = Make("E003");
  EXPECT_NE(h3, h1); // a call waiting for the PBX keeps its entry
}

TEST_F(CallFixture, ClearKeepsNamesAndFreesAreas) {
  VTSP_CALLHNDL h = Make("E001");
  VTSP_CALLTBLENTRY *e = com_dtspCallEntry(h);
  LPVOID cdt = nullptr;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_GetShereMem(e->cdttblmei, sizeof(VTSP_CDTTBL), &cdt, &e->cdttbl_handle, &c, &d), 0);
  e->cdttblp = static_cast<VTSP_CDTTBL *>(cdt);
  DWORD with_areas = plat_HandleCount();
  EXPECT_EQ(com_callclear(ext[0].call.calltblp, 0), 0);
  // Two handles go: the UUI area that came with the call and the CDT area opened above by this
  // test. The page itself stays open, which is why e can still be read below.
  EXPECT_EQ(plat_HandleCount(), with_areas - 2);
  EXPECT_EQ(e->hdCall, 0);
  EXPECT_EQ(e->uuitblp, nullptr);
  EXPECT_EQ(e->callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(e->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_STREQ(e->uuitblmei, "E001Call01001UUI");
  EXPECT_STREQ(e->cdttblmei, "E001Call01001CDT");
  EXPECT_EQ(com_callclear(ext[0].call.calltblp, 0), 0); // nothing left to free
}

TEST_F(CallFixture, DeleteFreesEveryPageOnce) {
  // 250 calls take two full pages and fifty entries of a third, so the teardown has chained pages
  // to free besides the first.
  for (int i = 0; i < 250; i++) Make("E002");
  // Teardown frees everything and checks that no handle is left open.
}

TEST_F(CallFixture, TableClearFailsRequestsAndReportsCallsIdle) {
  // Three calls cover three outcomes. The first has only a request and disappears, the second is
  // known to TAPI and is reported IDLE, and the third waits under VTSP_REQID_CMD, for which no
  // completion is sent. That gives two completions and one event.
  VTSP_CALLHNDL mk = Make("E001", DRBTSP_MKCALL);
  com_dtspCallEntry(mk)->dwRequestID = 501;
  VTSP_CALLHNDL conn = Make("E001", LINECALLSTATE_CONNECTED);
  VTSP_CALLTBLENTRY *ce = com_dtspCallEntry(conn);
  ce->htCall = 0x77;
  ce->callreq_state = 22;  // a setup transfer
  ce->dwRequestID = 502;
  VTSP_CALLHNDL cmd = Make("E001", LINECALLSTATE_CONNECTED);
  com_dtspCallEntry(cmd)->callreq_state = 31;
  com_dtspCallEntry(cmd)->dwRequestID = VTSP_REQID_CMD;

  ASSERT_EQ(com_CalltableClear(LineEvent, reinterpret_cast<HTAPILINE>(0x10), ext[0].call.calltbl_num,
                               ext[0].call.calltblp),
            0);
  ASSERT_EQ(G_completions.size(), 2u);
  EXPECT_EQ(G_completions[0].id, 501u);
  EXPECT_EQ(G_completions[0].result, LINEERR_OPERATIONFAILED);
  EXPECT_EQ(G_completions[1].id, 502u);
  EXPECT_EQ(ext[0].call.calltblp->entry[0].hdCall, 0); // the request-only call is gone
  ASSERT_EQ(G_events.size(), 1u);
  EXPECT_EQ(G_events[0].msg, (DWORD)LINE_CALLSTATE);
  EXPECT_EQ(G_events[0].p1, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(G_events[0].p3, (DWORD)LINEMEDIAMODE_INTERACTIVEVOICE);
  EXPECT_EQ(ce->hdCall, (LONGLONG)conn); // stays until TAPI closes it
  EXPECT_EQ(ce->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(ce->callreq_state, (DWORD)PBRQNONE);
}

// The call a request made that TAPI holds (it gave the request its handle)
// outlives the request's failure: IDLE, waiting for nothing, its handle kept
// for TAPI's close, so the next call on the line gets another one.
TEST_F(CallFixture, TableClearKeepsTheHandleOfAFailedRequestsCallTapiHolds) {
  constexpr DWORD kMakeCall = 12, kPickup = 14, kUnpark = 26, kSetupConference = 21, kSetupTransfer = 22;
  struct Case {
    DWORD marker, pbrq;
  } cases[] = {{DRBTSP_MKCALL, kMakeCall},
               {DRBTSP_PKUP, kPickup},
               {DRBTSP_UPARK, kUnpark},
               {DRBTSP_CONF, kSetupConference},
               {DRBTSP_CONSULT, kSetupTransfer}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.marker);
    G_completions.clear();
    G_events.clear();
    VTSP_CALLHNDL made = Make("E001", k.marker);
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry(made);
    // The TAPI handle is what sets these calls apart from the request-only call of the test
    // before: with it set, the entry must survive the clearing.
    e->htCall = 0x91;
    e->callreq_state = k.pbrq;
    e->dwRequestID = 701;
    ASSERT_EQ(com_CalltableClear(LineEvent, reinterpret_cast<HTAPILINE>(0x10), ext[0].call.calltbl_num,
                                 ext[0].call.calltblp),
              0);
    ASSERT_EQ(G_completions.size(), 1u);
    EXPECT_EQ(G_completions[0].id, 701u);
    EXPECT_EQ(G_completions[0].result, LINEERR_OPERATIONFAILED);
    EXPECT_TRUE(G_events.empty()) << "TAPI never heard of a state of the call";
    EXPECT_EQ(e->hdCall, (LONGLONG)made);
    EXPECT_EQ(e->htCall, 0x91);
    EXPECT_EQ(e->dwCallStates, (DWORD)LINECALLSTATE_IDLE);
    EXPECT_EQ(e->callreq_state, (DWORD)PBRQNONE);
    EXPECT_EQ(e->dwRequestID, 0u);
    // The entry is now IDLE and waits for nothing, so only its TAPI handle stops the line from
    // giving it out again.
    EXPECT_NE(Make("E001"), made) << "the next call took the handle TAPI holds";
    // TAPI's close frees it; the line starts empty again.
    for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) com_callclear(ext[0].call.calltblp, i);
  }
}

// A link loss after a request's outcome reached TAPI (an event completed
// it), or while two calls wait for the same request, fails each request TAPI
// still waits for once.
TEST_F(CallFixture, TableClearFailsEachWaitingRequestOnce) {
  constexpr DWORD kMakeCall = 12, kSetupConference = 21, kSetupTransfer = 22;
  // A setup conference: the conference call it made and the call it took
  // in both wait for request 601.
  VTSP_CALLHNDL conf = Make("E001", DRBTSP_CONF);
  com_dtspCallEntry(conf)->dwRequestID = 601;
  VTSP_CALLHNDL joined = Make("E001", LINECALLSTATE_CONNECTED);
  com_dtspCallEntry(joined)->callreq_state = kSetupConference;
  com_dtspCallEntry(joined)->dwRequestID = 601;
  // A setup transfer an event already completed: only its answer's wait is left.
  VTSP_CALLHNDL held = Make("E001", LINECALLSTATE_CONNECTED);
  // The flag is added to the request's number, so the entry still tells which answer it waits for
  // while marking that TAPI has had its completion.
  com_dtspCallEntry(held)->callreq_state = kSetupTransfer | VTSP_PBRQ_DONE;
  com_dtspCallEntry(held)->dwRequestID = 602;
  // A make call its dial tone completed: the call is out of its marker and
  // waits only for the PBX's answer.
  VTSP_CALLHNDL dialled = Make("E001", LINECALLSTATE_DIALTONE);
  com_dtspCallEntry(dialled)->callreq_state = kMakeCall;
  com_dtspCallEntry(dialled)->dwRequestID = 603;

  ASSERT_EQ(com_CalltableClear(LineEvent, reinterpret_cast<HTAPILINE>(0x10), ext[0].call.calltbl_num,
                               ext[0].call.calltblp),
            0);
  // Four entries carry a request, yet one completion is due: 601 is shared by two calls and fails
  // once, 602 carries the done flag, and 603 belongs to a call that has already left its marker
  // state.
  ASSERT_EQ(G_completions.size(), 1u);
  EXPECT_EQ(G_completions[0].id, 601u);
  EXPECT_EQ(G_completions[0].result, LINEERR_OPERATIONFAILED);
  EXPECT_EQ(com_dtspCallEntry(held)->callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(com_dtspCallEntry(held)->dwRequestID, 0u);
}

TEST_F(CallFixture, CallFeaturesByState) {
  ext[0].term_kind = 2;
  snprintf(ext[0].ext_number, sizeof(ext[0].ext_number), "201");
  VTSP_CALLTBL *p = ext[0].call.calltblp;
  // Every entry is set to IDLE first, so a held or conferenced neighbour from one check does not
  // affect the next. The setup runs last and can override the resets. The called number and
  // term_kind are not reset, so a check that depends on them has to set them itself.
  auto features = [&](DWORD state, auto setup) {
    for (auto &e : p->entry) e.dwCallStates = LINECALLSTATE_IDLE;
    VTSP_CALLTBLENTRY &e = p->entry[0];
    memset(e.dsportno, 0, sizeof(e.dsportno));
    e.dwReason = 0;
    e.dwTrunk = 0;
    e.offering_attr = 0;
    e.dwCallStates = state;
    setup(p);
    return com_GetCallFeatures_New(&ext[0], 0, 0, 1, nullptr);
  };
  auto none = [](VTSP_CALLTBL *) {};
  EXPECT_EQ(features(LINECALLSTATE_OFFERING, none), 0xB0100004u);
  // Compared with the check above, offering_attr adds only bit 0x20000, TAPI's redirect feature.
  EXPECT_EQ(features(LINECALLSTATE_OFFERING, [](VTSP_CALLTBL *pg) { pg->entry[0].offering_attr = 1; }), 0xB0120004u);
  ext[0].term_kind = 3;
  EXPECT_EQ(features(LINECALLSTATE_OFFERING, none) & LINECALLFEATURE_ANSWER, 0u);
  ext[0].term_kind = 2;
  EXPECT_EQ(features(LINECALLSTATE_DIALTONE, none), 0xB00000C0u);
  EXPECT_EQ(features(LINECALLSTATE_RINGBACK, [](VTSP_CALLTBL *pg) { pg->entry[0].dwTrunk = 0xFFFFFFFF; }), 0xB01000D0u);
  // The two busy checks differ only in the called number: 202 gives bit 0x10, TAPI's complete-call
  // feature, and 0312 does not.
  EXPECT_EQ(features(LINECALLSTATE_BUSY, [](VTSP_CALLTBL *pg) { strcpy(pg->entry[0].calledID.number, "202"); }),
            0xB00000D0u);
  EXPECT_EQ(features(LINECALLSTATE_BUSY, [](VTSP_CALLTBL *pg) { strcpy(pg->entry[0].calledID.number, "0312"); }),
            0xB00000C0u);
  // Swap hold needs another call on hold. It is masked out here, and the next check gets the full
  // value once entry 5 is ONHOLD.
  EXPECT_EQ(features(LINECALLSTATE_CONNECTED, none), 0xB718BBC8u & ~(DWORD)LINECALLFEATURE_SWAPHOLD);
  EXPECT_EQ(features(LINECALLSTATE_CONNECTED, [](VTSP_CALLTBL *pg) { pg->entry[5].dwCallStates = LINECALLSTATE_ONHOLD; }),
            0xB718BBC8u);
  EXPECT_EQ(features(LINECALLSTATE_CONNECTED, [](VTSP_CALLTBL *pg) { memcpy(pg->entry[0].dsportno, "D001", 5); }),
            (DWORD)LINECALLFEATURE_DROP);
  EXPECT_EQ(features(LINECALLSTATE_CONNECTED, [](VTSP_CALLTBL *pg) { pg->entry[0].dwReason = 0x80000000; }),
            0xB01833C0u);
  EXPECT_EQ(features(LINECALLSTATE_CONNECTED,
                     [](VTSP_CALLTBL *pg) {
                       // Without swap hold, 0xB41833C0 is 0xB01833C0, the value of the check
                       // above, so the two conferenced neighbours add only the prepare-add feature
                       // to it.
                       pg->entry[3].dwCallStates = LINECALLSTATE_CONFERENCED;
                       pg->entry[4].dwCallStates = LINECALLSTATE_CONFERENCED;
                     }),
            (0xB41833C0u & ~(DWORD)LINECALLFEATURE_SWAPHOLD) | LINECALLFEATURE_PREPAREADDCONF);
  EXPECT_EQ(features(LINECALLSTATE_ONHOLDPENDTRANSFER,
                     [](VTSP_CALLTBL *pg) { pg->entry[1].dwCallStates = LINECALLSTATE_RINGBACK; }),
            0xB8000020u);
  EXPECT_EQ(features(LINECALLSTATE_CONFERENCED, none), 0xB0040080u);
  EXPECT_EQ(features(LINECALLSTATE_IDLE, none), 0u);
}
