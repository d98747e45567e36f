// Park, pickup, unpark, forwarding and user-user information as the request
// thread receives them: the record each sends and the marks it leaves, and
// the refusals that leave nothing behind (no record, no mark, no entry, no
// count, and no call handle for TAPI).
#include "line_fixture.h"

#include <functional>

#include "vtsp_callreq.h"

using namespace linetest;

namespace {

// Calls the TSPI entry points directly and checks both sides of the result: the record queued for
// the request thread, and the state left in the call entry and in the line's pending count. An
// accepted call returns its own request ID; a refused one returns a LINEERR code and must leave
// entries, counts and records as they were. Nothing answers a request here, so marks and counts
// stay until the test resets them. Cases in a loop share the same calls and lines, so a leftover
// from one would distort the ones after it.
class ParkForwardUui : public LineFixture {
 protected:
  // The base SetUp comes first, then the lines are opened. Tests name them as Line(n) for
  // kLineBase + n - 1, so Line(2) is E002, Line(5) is T001 and Line(7) is V001, while the row
  // passed to PutCall and InUse counts from 0 within its letter.
  void SetUp() override {
    LineFixture::SetUp();
    Open(kLineBase + 0);  // E001
    Open(kLineBase + 1);  // E002
    Open(kLineBase + 4);  // T001
    Open(kLineBase + 6);  // V001 (E005)
  }
  static HDRVCALL H(const VTSP_CALLTBLENTRY &e) { return Call((ULONG_PTR)e.hdCall); }
  // Cuts the parameters out of the frame: from VTSP_PBX_PARAM up to, but without, the frame's last
  // byte, so the expected vectors hold parameters alone. The frame must be at least VTSP_PBX_PARAM
  // + 1 bytes long, or the range would run backwards.
  static std::vector<BYTE> Params(const VTSP_REQREC &r) {
    return std::vector<BYTE>(r.frame + VTSP_PBX_PARAM, r.frame + (DWORD)r.framelen - 1);
  }
  // Counts entries with a non-zero hdCall over the whole chain of table pages, because a new entry
  // need not land on the first page. The row is zero-based: InUse('E', 1) looks at E002.
  size_t InUse(char flag, DWORD row) {
    VTSP_LINEREF r;
    EXPECT_EQ(dll_LineRef(flag, row, &r), 0);
    size_t n = 0;
    for (VTSP_CALLTBL *p = r.call->calltblp; p != nullptr; p = p->next.addr)
      for (auto &e : p->entry) n += e.hdCall != 0;
    return n;
  }
  static WORD Hex(const char *port) {
    WORD h = 0;
    com_k7qxPortNoConvertToHex(port, &h);
    return h;
  }
  // A VARSTRING buffer of total bytes.
  static std::vector<BYTE> VarString(DWORD total) {
    // The memory is 64 bytes whatever total claims, so a test can announce a size that is too
    // small without the provider touching memory outside the buffer. Keep total at 64 or below.
    std::vector<BYTE> b(64, 0);
    reinterpret_cast<VARSTRING *>(b.data())->dwTotalSize = total;
    return b;
  }
};

TEST_F(ParkForwardUui, ParkPickupUnparkSendTheirRecordsAndMarks) {
  VTSP_CALLTBLENTRY &conn = PutCall('E', 0, 1, LINECALLSTATE_CONNECTED);
  memcpy(conn.key_no, "004", 3);
  VTSP_REQREC r;

  // Directed park: the two digits as a number.
  ASSERT_EQ(TSPI_linePark(0x41, H(conn), LINEPARKMODE_DIRECTED, u"07", nullptr), 0x41);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(r.reqclass, 16);
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 11);
  // A directed park sends 1 and then the number as one byte, so "07" becomes 7. The non-directed
  // park below sends a single 0.
  EXPECT_EQ(Params(r), (std::vector<BYTE>{1, 7}));
  EXPECT_EQ(conn.callreq_state, (DWORD)PBRQPARK);
  EXPECT_EQ(conn.lpNonDirAddress, nullptr);
  EXPECT_EQ(ext[0].pbx_reqcntE, 1);

  // Non-directed: no number; the buffer is kept for the answer.
  conn.dwRequestID = 0, conn.callreq_state = PBRQNONE;
  // A VARSTRING header takes 24 bytes, so 30 leaves 6: exactly two UTF-16 digits and their
  // terminator. That makes 30 the smallest size accepted; 29 is refused in the next test.
  auto vs = VarString(30);
  ASSERT_EQ(TSPI_linePark(0x42, H(conn), LINEPARKMODE_NONDIRECTED, nullptr, (LPVARSTRING)vs.data()), 0x42);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(Params(r), (std::vector<BYTE>{0}));
  // The entry keeps the caller's pointer itself, not a copy, so the buffer has to live as long as
  // the park is pending.
  EXPECT_EQ((void *)conn.lpNonDirAddress, (void *)vs.data());

  // Pickup by destination and group; unpark: each makes a marked entry.
  struct Case {
    const char *what;
    std::function<LONG(HDRVCALL *)> call;
    BYTE func;
    LONG reqclass;
    DWORD pbrq, marker;
    // For a pickup: the destination's length and characters, then the group, then a closing 0.
    // "203" without a group gives 3, '2', '0', '3', 0, 0; group "05" without a destination gives
    // 0, 1, 5, 0, where the 1 announces the group number. An unpark sends the number and a 0.
    std::vector<BYTE> params;
  } cases[] = {
      {"pickup by destination", [](HDRVCALL *h) { return TSPI_linePickup(0x51, Line(2), 0, (HTAPICALL)0x71, h, u"203", nullptr); },
       12, 17, PBRQPICKUP, DRBTSP_PKUP, {3, '2', '0', '3', 0, 0}},
      {"pickup by group only", [](HDRVCALL *h) { return TSPI_linePickup(0x52, Line(2), 163, (HTAPICALL)0x72, h, u"", u"05"); },
       12, 17, PBRQPICKUP, DRBTSP_PKUP, {0, 1, 5, 0}},
      {"unpark", [](HDRVCALL *h) { return TSPI_lineUnpark(0x53, Line(2), 164, (HTAPICALL)0x73, h, u"07"); },
       23, 29, PBRQUNPARK, DRBTSP_UPARK, {7, 0}},
  };
  for (auto &k : cases) {
    HDRVCALL hd = nullptr;
    // The cases all use E002 and none is answered, so its count keeps growing; compare with the
    // value just before the call, not with 1.
    LONG before = ext[1].pbx_reqcntE;
    LONG rc = k.call(&hd);
    ASSERT_GT(rc, 0) << k.what;
    ASSERT_TRUE(NextRecord(&r)) << k.what;
    EXPECT_EQ(r.reqclass, k.reqclass) << k.what;
    EXPECT_EQ(r.frame[VTSP_PBX_FUNC], k.func) << k.what;
    // The frame's request ID field carries the new call's handle, not the TAPI request ID. The
    // TAPI ID is kept in the entry's dwRequestID, checked below, so the two must not be swapped.
    EXPECT_EQ(com_GetLE32(r.frame + VTSP_PBX_REQID), (DWORD)(ULONG_PTR)hd) << k.what;
    EXPECT_EQ(Params(r), k.params) << k.what;
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry((VTSP_CALLHNDL)(ULONG_PTR)hd);
    ASSERT_NE(e, nullptr) << k.what;
    EXPECT_EQ(e->dwCallStates, k.marker) << k.what;
    EXPECT_EQ(e->callreq_state, k.pbrq) << k.what;
    EXPECT_EQ(e->dwRequestID, (DWORD)rc) << k.what;
    EXPECT_EQ(std::string(e->myportno), "E002") << k.what;
    EXPECT_EQ(ext[1].pbx_reqcntE, before + 1) << k.what;
  }
  // The three entries made by the loop are still held, as no answer has completed or cleared them.
  EXPECT_EQ(InUse('E', 1), 3u);
}

TEST_F(ParkForwardUui, RefusalsLeaveNothingBehind) {
  // The calls differ in state or kind of line, so that each refusal has a single cause: conn would
  // be accepted for a valid park, held and dialtone are in the wrong state, and vcall is connected
  // but on a virtual extension.
  VTSP_CALLTBLENTRY &conn = PutCall('E', 0, 1, LINECALLSTATE_CONNECTED);
  VTSP_CALLTBLENTRY &held = PutCall('E', 0, 2, LINECALLSTATE_ONHOLD);
  VTSP_CALLTBLENTRY &vcall = PutCall('V', 0, 1, LINECALLSTATE_CONNECTED);
  VTSP_CALLTBLENTRY &dialtone = PutCall('E', 0, 3, LINECALLSTATE_DIALTONE);
  // After the 24-byte header, 26 leaves 2 bytes, room for a terminator alone, and 29 leaves 5, one
  // short of two digits with a terminator.
  auto vs26 = VarString(26), vs29 = VarString(29);
  // A connected call on E003 keeps pickup and unpark off that line, on
  // whichever page the new entry lands.
  Open(kLineBase + 2);
  PutCall('E', 2, 5, LINECALLSTATE_CONNECTED);
  // The bare park modes are the TAPI bits: 1 is directed, 2 is non-directed, and 3 sets both at
  // once, which is refused. The handle argument serves pickup and unpark; the park and user-user
  // cases ignore it.
  struct Case {
    const char *what;
    std::function<LONG(HDRVCALL *)> call;
    LONG want;
  } cases[] = {
      {"park 7", [&](HDRVCALL *) { return TSPI_linePark(1, H(conn), 1, u"7", nullptr); }, LINEERR_INVALADDRESS},
      {"park 007", [&](HDRVCALL *) { return TSPI_linePark(1, H(conn), 1, u"007", nullptr); }, LINEERR_INVALADDRESS},
      {"park 0A", [&](HDRVCALL *) { return TSPI_linePark(1, H(conn), 1, u"0A", nullptr); }, LINEERR_INVALADDRESS},
      {"park null number", [&](HDRVCALL *) { return TSPI_linePark(1, H(conn), 1, nullptr, nullptr); }, LINEERR_INVALADDRESS},
      {"park buffer 26", [&](HDRVCALL *) { return TSPI_linePark(1, H(conn), 2, nullptr, (LPVARSTRING)vs26.data()); },
       LINEERR_STRUCTURETOOSMALL},
      {"park buffer 29 loses the number", [&](HDRVCALL *) { return TSPI_linePark(1, H(conn), 2, nullptr, (LPVARSTRING)vs29.data()); },
       LINEERR_STRUCTURETOOSMALL},
      {"park mode 3", [&](HDRVCALL *) { return TSPI_linePark(1, H(conn), 3, u"07", nullptr); }, LINEERR_INVALPARKMODE},
      {"park of a held call", [&](HDRVCALL *) { return TSPI_linePark(1, H(held), 1, u"07", nullptr); }, LINEERR_INVALCALLSTATE},
      {"park on a virtual extension", [&](HDRVCALL *) { return TSPI_linePark(1, H(vcall), 1, u"07", nullptr); },
       LINEERR_INVALLINEHANDLE},
      {"pickup group of 3", [](HDRVCALL *h) { return TSPI_linePickup(1, Line(2), 0, nullptr, h, nullptr, u"123"); },
       LINEERR_INVALGROUPID},
      {"pickup group not digits", [](HDRVCALL *h) { return TSPI_linePickup(1, Line(2), 0, nullptr, h, nullptr, u"A1"); },
       LINEERR_INVALGROUPID},
      {"pickup nothing", [](HDRVCALL *h) { return TSPI_linePickup(1, Line(2), 0, nullptr, h, u"", u""); }, LINEERR_INVALADDRESS},
      {"pickup destination 33", [](HDRVCALL *h) {
         // Three runs of ten digits and then 123 make 33 characters.
         return TSPI_linePickup(1, Line(2), 0, nullptr, h, u"123456789012345678901234567890123", nullptr); },
       LINEERR_INVALADDRESS},
      {"pickup address 188 outside first party", [](HDRVCALL *h) { return TSPI_linePickup(1, Line(2), 188, nullptr, h, u"203", nullptr); },
       LINEERR_INVALADDRESSID},
      {"pickup on a virtual extension", [](HDRVCALL *h) { return TSPI_linePickup(1, Line(7), 0, nullptr, h, u"203", nullptr); },
       LINEERR_INVALLINEHANDLE},
      {"pickup beside a connected call", [](HDRVCALL *h) { return TSPI_linePickup(1, Line(3), 0, nullptr, h, u"201", nullptr); },
       LINEERR_OPERATIONFAILED},
      {"unpark beside a connected call", [](HDRVCALL *h) { return TSPI_lineUnpark(1, Line(3), 0, nullptr, h, u"07"); },
       LINEERR_OPERATIONFAILED},
      {"unpark 7", [](HDRVCALL *h) { return TSPI_lineUnpark(1, Line(2), 0, nullptr, h, u"7"); }, LINEERR_INVALADDRESS},
      {"unpark null", [](HDRVCALL *h) { return TSPI_lineUnpark(1, Line(2), 0, nullptr, h, nullptr); }, LINEERR_INVALADDRESS},
      {"uui 129", [&](HDRVCALL *) { return TSPI_lineSendUserUserInfo(1, H(conn), std::string(129, 'x').c_str(), 129); },
       LINEERR_USERUSERINFOTOOBIG},
      {"uui null", [&](HDRVCALL *) { return TSPI_lineSendUserUserInfo(1, H(conn), nullptr, 3); }, LINEERR_INVALPARAM},
      {"uui size 0", [&](HDRVCALL *) { return TSPI_lineSendUserUserInfo(1, H(conn), "abc", 0); }, LINEERR_INVALPARAM},
      {"uui on dial tone", [&](HDRVCALL *) { return TSPI_lineSendUserUserInfo(1, H(dialtone), "abc", 3); },
       LINEERR_INVALCALLSTATE},
      {"uui on hold", [&](HDRVCALL *) { return TSPI_lineSendUserUserInfo(1, H(held), "abc", 3); }, LINEERR_INVALCALLSTATE},
      {"uui on a virtual extension", [&](HDRVCALL *) { return TSPI_lineSendUserUserInfo(1, H(vcall), "abc", 3); },
       LINEERR_INVALLINEHANDLE},
  };
  for (auto &k : cases) {
    // Counted afresh for each case on E002 and E003, the lines the extension pickups and unparks
    // use. E003 already holds the connected call put there above, so the expected number is not
    // zero.
    size_t before = InUse('E', 1) + InUse('E', 2);
    // A non-null start value, so that a null afterwards proves the provider cleared the handle and
    // did not merely leave it alone.
    HDRVCALL hd = (HDRVCALL)(ULONG_PTR)0xDEAD;
    EXPECT_EQ(k.call(&hd), k.want) << k.what;
    EXPECT_EQ(InUse('E', 1) + InUse('E', 2), before) << k.what;
    // rfind with position 0 tests for a prefix, so the names of the cases matter: a new pickup or
    // unpark case must begin with "pick" or "unpark" for its handle to be checked.
    if (std::string(k.what).rfind("pick", 0) == 0 || std::string(k.what).rfind("unpark", 0) == 0) {
      EXPECT_EQ(hd, nullptr) << k.what;
    }
    VTSP_REQREC r;
    EXPECT_FALSE(NextRecord(&r, 20)) << k.what;
    EXPECT_EQ(ext[0].pbx_reqcntE + ext[1].pbx_reqcntE + ext[2].pbx_reqcntE, 0) << k.what;
    // conn is shared by the park and user-user cases; a request ID left on it would make later
    // cases meet a busy call instead of the fault they are meant to show.
    EXPECT_EQ(conn.dwRequestID, 0u) << k.what;
  }

  // The address IDs by bridge and party mode.
  struct Addr {
    DWORD brige, mode, id;
    // 0 stands for acceptance, which the entry point reports by returning the request ID 0x60.
    LONG want;
  } addrs[] = {
      {0, 0, 163, LINEERR_INVALADDRESSID}, {1, 0, 163, 0}, {1, 0, 164, 0},  {1, 0, 188, LINEERR_INVALADDRESSID},
      {2, 1, 188, 0},                      {2, 1, 164, LINEERR_INVALADDRESSID}, {2, 0, 164, 0},
  };
  for (auto &a : addrs) {
    // The same address ID changes its answer with these two settings: 164 is taken with bridge
    // mode 2 in mode 0 and refused with bridge mode 2 in mode 1, where 188 is taken instead.
    G_tsp_bastblp->brigeMode = a.brige;
    G_tsp_bastblp->tsp_mode = a.mode;
    HDRVCALL hd = nullptr;
    LONG rc = TSPI_linePickup(0x60, Line(2), a.id, nullptr, &hd, u"203", nullptr);
    EXPECT_EQ(rc, a.want == 0 ? 0x60 : a.want) << a.brige << "/" << a.mode << "/" << a.id;
    VTSP_REQREC r;
    if (a.want == 0) {
      EXPECT_TRUE(NextRecord(&r));
      // An accepted pickup leaves an entry and a pending count, so both are taken back before the
      // next combination. The low ten bits of the handle are the entry number that com_callclear
      // takes.
      com_callclear(com_dtspLineChain('E', 1)->calltblp, (DWORD)(ULONG_PTR)hd & 0x3FF);
      ext[1].pbx_reqcntE = 0;
    }
  }
}

TEST_F(ParkForwardUui, UuiSendAndRelease) {
  VTSP_CALLTBLENTRY &conn = PutCall('E', 0, 1, LINECALLSTATE_CONNECTED);
  memcpy(conn.key_no, "004", 3);
  VTSP_CALLTBLENTRY &ring = PutCall('E', 0, 2, LINECALLSTATE_RINGBACK);
  memcpy(ring.key_no, "005", 3);
  // Five bytes take in the terminator of "E003". This far end is what separates ring from conn,
  // which has none, in the records below.
  memcpy(ring.dsportno, "E003", 5);
  // 128 characters is the longest text accepted; 129 is refused as too big in the test above.
  std::string big(128, 'u');
  VTSP_REQREC r;
  ASSERT_EQ(TSPI_lineSendUserUserInfo(0x71, H(conn), big.c_str(), 128), 0x71);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(r.reqclass, 23);
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 17);
  // The record holds the key number ("004" becomes 4), the far end's port in two bytes, the length
  // in one byte, and then the text.
  std::vector<BYTE> want = {4, 0xFF, 0xFF, 128};  // no far end known: port 0xFFFF
  want.insert(want.end(), big.begin(), big.end());
  EXPECT_EQ(Params(r), want);
  EXPECT_EQ(conn.callreq_state, (DWORD)PBRQSENDUSERUSERINFO);
  const WORD e3 = Hex("E003");
  ASSERT_EQ(TSPI_lineSendUserUserInfo(0x72, H(ring), "hi", 2), 0x72);
  ASSERT_TRUE(NextRecord(&r));
  // The port goes low byte first, followed by the length 2 and the two characters, with no
  // terminator.
  EXPECT_EQ(Params(r), (std::vector<BYTE>{5, (BYTE)(e3 & 0xFF), (BYTE)(e3 >> 8), 2, 'h', 'i'}));

  // First-party mode never sends UUI.
  G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
  // Clears the pending request 0x72 first, so that the refusal comes from the party mode and not
  // from a busy call.
  ring.dwRequestID = 0;
  EXPECT_EQ(TSPI_lineSendUserUserInfo(0x73, H(ring), "hi", 2), LINEERR_OPERATIONFAILED);
  G_tsp_bastblp->tsp_mode = VTSP_MODE_3RDPARTY;

  // Release: works beside a pending request, completes with 0, then there
  // is nothing left to release.
  ASSERT_EQ(com_dtspMakeUuiTable(com_dtspLineChain('E', 0)->calltblp, 1), 0);
  // The area was made for entry 1 on the first page of E001, the place PutCall gave conn.
  ASSERT_NE(conn.uuitblp, nullptr);
  // Flag, length and data are set by hand to look like information that has arrived and waits to
  // be released.
  conn.uui_flag = 1;
  conn.uuitblp->len = 3;
  memcpy(conn.uuitblp->data, "abc", 3);
  LONG cnt = ext[0].pbx_reqcntE;
  ASSERT_EQ(TSPI_lineReleaseUserUserInfo(0x74, H(conn)), 0x74);
  EXPECT_EQ(conn.uui_flag, 0u);
  EXPECT_EQ(conn.uuitblp->len, 0u);
  EXPECT_EQ(conn.uuitblp->data[0], 0);
  EXPECT_EQ(conn.dwRequestID, 0x71u);  // the pending SU is untouched
  // The release is finished inside the provider: it completes although nothing answers, and so
  // must not raise the count of requests pending at the PBX.
  EXPECT_EQ(ext[0].pbx_reqcntE, cnt);
  auto c = Completions();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].id, 0x74u);
  EXPECT_EQ(c[0].result, 0);
  EXPECT_EQ(TSPI_lineReleaseUserUserInfo(0x75, H(conn)), LINEERR_OPERATIONFAILED);
  // Completions() still returns the one for 0x74, so a size of 1 means that the refused 0x75 added
  // none.
  EXPECT_EQ(Completions().size(), 1u);
  // A flag without its area is refused and logged, not dereferenced.
  ring.uui_flag = 1;
  EXPECT_EQ(TSPI_lineReleaseUserUserInfo(0x76, H(ring)), LINEERR_OPERATIONFAILED);
}

// A forward list of n entries with destinations of the given lengths.
struct FwdList {
  // The list header and its entries lie in the first 1024 bytes and the destination strings in the
  // second. With an 8-byte header and 24 bytes an entry, 42 entries fit before the strings;
  // nothing here checks either limit.
  std::vector<BYTE> buf = std::vector<BYTE>(2048, 0);
  LINEFORWARDLIST *p() { return reinterpret_cast<LINEFORWARDLIST *>(buf.data()); }
  FwdList(std::vector<std::pair<DWORD, std::string>> entries) {
    p()->dwTotalSize = (DWORD)buf.size();
    p()->dwNumEntries = (DWORD)entries.size();
    DWORD off = 1024;
    for (size_t i = 0; i < entries.size(); i++) {
      LINEFORWARD &f = p()->ForwardList[i];
      f.dwForwardMode = entries[i].first;
      const std::string &d = entries[i].second;
      // The size is in bytes and includes the terminator, which the zero-filled buffer supplies.
      // "209" takes (3 + 1) * 2 = 8 bytes: digits at 1024, 1026 and 1028, a zero at 1030, and the
      // next string starts at 1032.
      f.dwDestAddressSize = (DWORD)(d.size() + 1) * 2;
      f.dwDestAddressOffset = off;
      for (size_t j = 0; j < d.size(); j++) {
        WCHAR w = (WCHAR)d[j];
        memcpy(buf.data() + off + 2 * j, &w, 2);
      }
      off += f.dwDestAddressSize;
    }
  }
};

// A record that cannot be sent leaves nothing: no mark on the parked call
// (nor TAPI's buffer), no entry of a pickup or unpark and no handle for
// TAPI, and no pending count.
TEST_F(ParkForwardUui, FailedSendsUndoEveryMark) {
  VTSP_CALLTBLENTRY &conn = PutCall('E', 0, 1, LINECALLSTATE_CONNECTED);
  auto vs = VarString(30);
  FwdList fwd({{LINEFORWARDMODE_UNCOND, "209"}});
  // From here on no record can be sent, so the calls below, valid in themselves, get past their
  // checks and fail at the send, where the marks are already made and must be undone.
  dll_CloseSendSock();
  struct Case {
    const char *what;
    std::function<LONG(HDRVCALL *)> call;
    char flag;
    DWORD row;
    // E001 keeps 1, its connected call: undoing a failed park or forward must not remove a call
    // that was there before. E002 and T001 must end with 0, so an entry made for a pickup or
    // unpark has to go again.
    size_t entries;  // entries in use on the line afterwards
  } cases[] = {
      {"directed park", [&](HDRVCALL *) { return TSPI_linePark(0x41, H(conn), LINEPARKMODE_DIRECTED, u"07", nullptr); },
       'E', 0, 1},
      {"non-directed park",
       [&](HDRVCALL *) { return TSPI_linePark(0x42, H(conn), LINEPARKMODE_NONDIRECTED, nullptr, (LPVARSTRING)vs.data()); },
       'E', 0, 1},
      {"pickup", [](HDRVCALL *h) { return TSPI_linePickup(0x51, Line(2), 0, (HTAPICALL)0x71, h, u"203", nullptr); }, 'E',
       1, 0},
      {"unpark", [](HDRVCALL *h) { return TSPI_lineUnpark(0x53, Line(2), 164, (HTAPICALL)0x73, h, u"07"); }, 'E', 1, 0},
      {"forward", [&](HDRVCALL *) { return TSPI_lineForward(0x61, Line(1), 1, 0, fwd.p(), 0, nullptr, nullptr, nullptr); },
       'E', 0, 1},
      {"trunk forward cancelled",
       [&](HDRVCALL *) { return TSPI_lineForward(0x62, Line(5), 1, 0, nullptr, 0, nullptr, nullptr, nullptr); }, 'T', 0,
       0},
  };
  for (auto &k : cases) {
    HDRVCALL hd = (HDRVCALL)(ULONG_PTR)0x77;
    EXPECT_EQ(k.call(&hd), LINEERR_OPERATIONFAILED) << k.what;
    VTSP_LINEREF ref;
    ASSERT_EQ(dll_LineRef(k.flag, k.row, &ref), 0);
    EXPECT_EQ(*ref.reqcnt, 0) << k.what;
    EXPECT_EQ(InUse(k.flag, k.row), k.entries) << k.what;
    if (std::string(k.what).find("pickup") != std::string::npos) {
      EXPECT_EQ(hd, nullptr) << k.what;
    }
  }
  // Checked once after both kinds of park have failed on this same call.
  EXPECT_EQ(conn.dwRequestID, 0u);
  EXPECT_EQ(conn.callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(conn.lpNonDirAddress, nullptr);
  // The counter of the queue to the request thread has to come back down as well, not just the
  // counts of the lines.
  EXPECT_EQ(G_tsp_bastblp->DlltoReq_QueCount, 0u);
}

TEST_F(ParkForwardUui, ForwardSendsAndRefuses) {
  VTSP_REQREC r;
  // A null list cancels on every kind of line.
  for (ULONG_PTR line : {1, 5, 7}) {
    // Something to cancel: the line holds a forwarding.
    VTSP_LINEREF ref;
    ASSERT_EQ(dll_LineRef(line == 1 ? 'E' : line == 5 ? 'T' : 'V', 0, &ref), 0);
    ref.fwd[0].used = 1;
    ref.fwd[0].fwd_kind = 6;
    ref.fwd[4].used = 1;
    ref.fwd[4].fwd_kind = 11;
    strcpy(ref.fwd[0].dest, "209");
    strcpy(ref.fwd[4].dest, "209");
    // Starts non-null so that the null check shows the provider cleared it: a forward sets up no
    // consultation call here.
    HDRVCALL consult = (HDRVCALL)(ULONG_PTR)0xDEAD;
    LONG before = *ref.reqcnt;
    EXPECT_EQ(TSPI_lineForward(0x80 + line, Line(line), 1, 0, nullptr, 3, nullptr, &consult, nullptr), (LONG)(0x80 + line))
        << line;
    EXPECT_EQ(consult, nullptr);
    ASSERT_TRUE(NextRecord(&r)) << line;
    EXPECT_EQ(r.reqclass, 13) << line;
    EXPECT_EQ(*ref.reqcnt, before + 1) << line;
  }
  // A trunk's empty list cancels like a null one.
  FwdList empty({});
  EXPECT_EQ(TSPI_lineForward(0x90, Line(5), 1, 0, empty.p(), 0, nullptr, nullptr, nullptr), 0x90);
  ASSERT_TRUE(NextRecord(&r));

  // 32 digits is the longest destination accepted; long33 below goes one past it.
  FwdList ok({{LINEFORWARDMODE_UNCOND, std::string(32, '7')}});
  EXPECT_EQ(TSPI_lineForward(0x91, Line(1), 1, 0, ok.p(), 0, nullptr, nullptr, nullptr), 0x91);
  ASSERT_TRUE(NextRecord(&r));
  FwdList trunkok({{LINEFORWARDMODE_UNCONDEXTERNAL, "0311"}});
  EXPECT_EQ(TSPI_lineForward(0x92, Line(5), 1, 0, trunkok.p(), 0, nullptr, nullptr, nullptr), 0x92);
  // Accepted forwards have their records read at once, or the refusals below would find an old
  // record where they expect none.
  ASSERT_TRUE(NextRecord(&r));

  FwdList long33({{LINEFORWARDMODE_UNCOND, std::string(33, '7')}});
  // A trunk takes a single external entry, as trunkok shows, so the number of entries is what gets
  // this list refused.
  FwdList two({{LINEFORWARDMODE_UNCONDEXTERNAL, "1"}, {LINEFORWARDMODE_UNCONDEXTERNAL, "2"}});
  FwdList uncond({{LINEFORWARDMODE_UNCOND, "1"}});
  FwdList outside({{LINEFORWARDMODE_UNCOND, "1"}});
  // The header and two entries need 8 + 2 * 24 = 56 bytes, while 40 covers only the first entry,
  // which ends at 32. The real buffer is larger, so the check has to rest on dwTotalSize.
  outside.p()->dwTotalSize = 40;  // two entries do not fit
  outside.p()->dwNumEntries = 2;
  // The third argument of TSPI_lineForward is bAllAddresses. The two address cases pass 0 there so
  // that the address ID that follows counts; the others pass 1.
  struct Case {
    const char *what;
    std::function<LONG()> call;
    LONG want;
  } cases[] = {
      {"destination 33", [&] { return TSPI_lineForward(1, Line(1), 1, 0, long33.p(), 0, nullptr, nullptr, nullptr); },
       LINEERR_INVALPARAM},
      {"entries beyond dwTotalSize", [&] { return TSPI_lineForward(1, Line(1), 1, 0, outside.p(), 0, nullptr, nullptr, nullptr); },
       LINEERR_INVALPARAM},
      {"trunk two entries", [&] { return TSPI_lineForward(1, Line(5), 1, 0, two.p(), 0, nullptr, nullptr, nullptr); },
       LINEERR_INVALPARAM},
      {"trunk UNCOND", [&] { return TSPI_lineForward(1, Line(5), 1, 0, uncond.p(), 0, nullptr, nullptr, nullptr); },
       LINEERR_INVALPARAM},
      {"address 1", [&] { return TSPI_lineForward(1, Line(1), 0, 1, nullptr, 0, nullptr, nullptr, nullptr); },
       LINEERR_INVALADDRESSID},
      {"address 250 without TelType 2", [&] { return TSPI_lineForward(1, Line(1), 0, 250, nullptr, 0, nullptr, nullptr, nullptr); },
       LINEERR_INVALADDRESSID},
      {"bad line", [&] { return TSPI_lineForward(1, Line(99), 1, 0, nullptr, 0, nullptr, nullptr, nullptr); },
       LINEERR_INVALLINEHANDLE},
  };
  for (auto &k : cases) {
    EXPECT_EQ(k.call(), k.want) << k.what;
    EXPECT_FALSE(NextRecord(&r, 20)) << k.what;
  }
  // TelType 2 takes the virtual keys' addresses.
  G_tsp_bastblp->TelType = 2;
  // The same address 250 was refused in the loop above, so TelType must not be changed before that
  // loop has run. Address 1 stays refused even now.
  EXPECT_EQ(TSPI_lineForward(0x93, Line(1), 0, 250, ok.p(), 0, nullptr, nullptr, nullptr), 0x93);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(TSPI_lineForward(0x94, Line(1), 0, 1, ok.p(), 0, nullptr, nullptr, nullptr), LINEERR_INVALADDRESSID);
  // A virtual extension on an older PBX of another market.
  snprintf(G_tsp_bastblp->pbxverstr, sizeof(G_tsp_bastblp->pbxverstr), "3.10");
  G_tsp_bastblp->dwAhedFor = 0;
  EXPECT_EQ(TSPI_lineForward(0x95, Line(7), 1, 0, nullptr, 0, nullptr, nullptr, nullptr), LINEERR_OPERATIONFAILED);
  G_tsp_bastblp->dwAhedFor = 1;
  // The call is the one refused just before; dwAhedFor alone has changed, so with version "3.10"
  // that setting decides.
  EXPECT_EQ(TSPI_lineForward(0x96, Line(7), 1, 0, nullptr, 0, nullptr, nullptr, nullptr), 0x96);
}

} // namespace
