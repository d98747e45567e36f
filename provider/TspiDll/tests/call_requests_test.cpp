// The call-control requests as the request thread receives them: the binary
// record of each, the marks it leaves on the call, the refusals that leave
// nothing behind, the undo of a failed send, the key a new call is made on,
// the talk/drop dialog, and many TAPI threads at once.
#include "line_fixture.h"

#include <atomic>
#include <thread>

#include "vtsp_callreq.h"
#include "vtsp_dlgdata.h"

using namespace linetest;

namespace {

// A LINECALLPARAMS with room for its variable areas behind the fixed part.
struct Params {
  std::vector<BYTE> buf = std::vector<BYTE>(1024, 0);
  LINECALLPARAMS *p() { return reinterpret_cast<LINECALLPARAMS *>(buf.data()); }
  Params() {
    p()->dwTotalSize = (DWORD)buf.size();
    p()->dwBearerMode = LINEBEARERMODE_VOICE;
    p()->dwMediaMode = LINEMEDIAMODE_INTERACTIVEVOICE;
    p()->dwAddressMode = LINEADDRESSMODE_ADDRESSID;
  }
  Params &DevSpecific(const std::string &area) {
    p()->dwDevSpecificSize = (DWORD)area.size();
    p()->dwDevSpecificOffset = 512;
    memcpy(buf.data() + 512, area.data(), area.size());
    return *this;
  }
  Params &Uui(DWORD size) {
    p()->dwUserUserInfoSize = size;
    p()->dwUserUserInfoOffset = 256;
    for (DWORD i = 0; i < size && 256 + i < buf.size(); i++) buf[256 + i] = (BYTE)('a' + i % 26);
    return *this;
  }
};

std::mutex g_dlgmu;
std::vector<std::vector<BYTE>> g_dlgrecords;
std::atomic<int> g_dlgcount{0};
std::atomic<bool> g_dlggive{true};
HDRVDIALOGINSTANCE g_dlgline = nullptr;  // the instance names its line

void CALLBACK DialogProc(HTAPILINE, HTAPICALL, DWORD msg, DWORD_PTR p1, DWORD_PTR, DWORD_PTR) {
  if (msg != LINE_CREATEDIALOGINSTANCE) return;
  auto *params = reinterpret_cast<LPTUISPICREATEDIALOGINSTANCEPARAMS>(p1);
  int n = ++g_dlgcount;
  if (g_dlggive) params->htDlgInst = reinterpret_cast<HTAPIDIALOGINSTANCE>((ULONG_PTR)0x7000000000ull + n);
  std::lock_guard<std::mutex> g(g_dlgmu);
  const BYTE *b = static_cast<const BYTE *>(params->lpParams);
  g_dlgrecords.emplace_back(b, b + params->dwSize);
  std::string name;
  for (const WCHAR *w = params->lpszUIDLLName; *w != 0; w++) name += (char)*w;
  EXPECT_EQ(name, "TLV_TSPUI.dll");
  g_dlgline = params->hdDlgInst;
}

class CallRequests : public LineFixture {
 protected:
  void SetUp() override {
    LineFixture::SetUp();
    Open(kLineBase + 0);  // E001
    Open(kLineBase + 1);  // E002
    Open(kLineBase + 4);  // T001
    Open(kLineBase + 6);  // V001 (E005)
    g_dlgcount = 0;
    g_dlggive = true;
    std::lock_guard<std::mutex> g(g_dlgmu);
    g_dlgrecords.clear();
  }
  static HDRVCALL H(const VTSP_CALLTBLENTRY &e) { return Call((ULONG_PTR)e.hdCall); }
  static std::vector<BYTE> Params(const VTSP_REQREC &r) {
    DWORD end = (DWORD)r.framelen - 1;  // ETX
    return std::vector<BYTE>(r.frame + VTSP_PBX_PARAM, r.frame + end);
  }
  // Call entries in use on a line.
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
};

TEST_F(CallRequests, EachRequestSendsItsRecordAndMarksItsCall) {
  VTSP_CALLTBLENTRY &offer = PutCall('E', 0, 1, LINECALLSTATE_OFFERING);
  memcpy(offer.key_no, "012", 3);
  memcpy(offer.dsportno, "E002", 5);
  VTSP_CALLTBLENTRY &conn = PutCall('E', 0, 2, LINECALLSTATE_CONNECTED);
  memcpy(conn.key_no, "004", 3);
  memcpy(conn.dsportno, "C001", 5);
  VTSP_CALLTBLENTRY &held = PutCall('E', 0, 3, LINECALLSTATE_ONHOLD);
  memcpy(held.key_no, "005", 3);
  memcpy(held.dsportno, "E003", 5);
  VTSP_CALLTBLENTRY &offer2 = PutCall('E', 0, 4, LINECALLSTATE_OFFERING);  // far end unknown
  memcpy(offer2.key_no, "250", 3);
  const WORD e2 = Hex("E002"), c1 = Hex("C001"), e3 = Hex("E003");
  auto lo = [](WORD w) { return (BYTE)(w & 0xFF); };
  auto hi = [](WORD w) { return (BYTE)(w >> 8); };

  struct Case {
    const char *what;
    std::function<LONG()> call;
    BYTE func;
    LONG reqclass;
    VTSP_CALLTBLENTRY *marked;
    DWORD pbrq;
    std::vector<BYTE> params;
  } cases[] = {
      {"answer with UUI", [&] { return TSPI_lineAnswer(0x11, H(offer), "hi", 2); }, 1, 2, &offer, PBRQANSWER,
       {12, 2, lo(e2), hi(e2), 0, 2, 'h', 'i'}},
      {"drop, no UUI pointer", [&] { return TSPI_lineDrop(0x12, H(conn), nullptr, 9); }, 7, 12, &conn, PBRQDROP,
       {4, 2, lo(c1), hi(c1), 0, 0}},
      {"hold of a conference", [&] { return TSPI_lineHold(0x13, H(conn)); }, 9, 14, &conn, PBRQHOLD,
       {2, lo(c1), hi(c1)}},
      {"unhold", [&] { return TSPI_lineUnhold(0x14, H(held)); }, 22, 28, &held, PBRQUNHOLD, {5, lo(e3), hi(e3), 0}},
      {"secure", [&] { return TSPI_lineSecureCall(0x15, H(conn)); }, 16, 22, &conn, PBRQSECURECALL, {}},
      {"redirect, far end unknown", [&] { return TSPI_lineRedirect(0x16, H(offer2), u"2345", 0); }, 14, 19, &offer2,
       PBRQREDIRECT, {250, 0, 4, '2', '3', '4', '5'}},
      {"dial with caller", [&] { return TSPI_lineDial(0x17, H(conn), u"77:123", 0); }, 6, 11, &conn, PBRQDIAL,
       {2, '7', '7', 3, '1', '2', '3'}},
  };
  for (auto &k : cases) {
    // Only one request at a time on a call: the answer clears it.
    for (auto *e : {&offer, &conn, &held, &offer2}) e->dwRequestID = 0, e->callreq_state = PBRQNONE;
    if (std::string(k.what) == "unhold") conn.dwCallStates = LINECALLSTATE_ONHOLD;
    LONG before = ext[0].pbx_reqcntE;
    LONG rc = k.call();
    ASSERT_GT(rc, 0) << k.what;
    VTSP_REQREC r;
    ASSERT_TRUE(NextRecord(&r)) << k.what;
    EXPECT_EQ(r.reqclass, k.reqclass) << k.what;
    EXPECT_EQ(r.frame[VTSP_PBX_KIND], 'R') << k.what;
    EXPECT_EQ(r.frame[VTSP_PBX_FUNC], k.func) << k.what;
    EXPECT_EQ(com_GetLE16(r.frame + VTSP_PBX_PORT), Hex("E001")) << k.what;
    EXPECT_EQ(com_GetLE32(r.frame + VTSP_PBX_REQID), (DWORD)k.marked->hdCall) << k.what;
    EXPECT_EQ(Params(r), k.params) << k.what;
    EXPECT_EQ(k.marked->dwRequestID, (DWORD)rc) << k.what;
    EXPECT_EQ(k.marked->callreq_state, k.pbrq) << k.what;
    EXPECT_EQ(ext[0].pbx_reqcntE, before + 1) << k.what;
    if (std::string(k.what) == "unhold") conn.dwCallStates = LINECALLSTATE_CONNECTED;
  }

  // Swap hold: both calls' keys and ports; only the active call is marked.
  conn.dwRequestID = 0;
  memcpy(conn.dsportno, "E002", 5);
  ASSERT_EQ(TSPI_lineSwapHold(0x21, H(conn), H(held)), 0x21);
  VTSP_REQREC r;
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 20);
  EXPECT_EQ(Params(r), (std::vector<BYTE>{4, lo(e2), hi(e2), 5, lo(e3), hi(e3)}));
  EXPECT_EQ(conn.callreq_state, (DWORD)PBRQSWAPHOLD);
  EXPECT_EQ(held.dwRequestID, 0u);
}

TEST_F(CallRequests, MakeCallCreatesTheCallItNames) {
  HDRVCALL hd = nullptr;
  ::Params cp;
  cp.Uui(3).DevSpecific("040Xtext");
  LONG rc = TSPI_lineMakeCall(0x31, Line(1), (HTAPICALL)0x4444, &hd, u"201:2345", 0, cp.p());
  ASSERT_EQ(rc, 0x31);
  VTSP_CALLTBLENTRY *e = com_dtspCallEntry((VTSP_CALLHNDL)(ULONG_PTR)hd);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hdCall, (LONGLONG)(ULONG_PTR)hd);
  EXPECT_EQ(e->htCall, 0x4444);
  EXPECT_EQ(e->dwCallStates, (DWORD)DRBTSP_MKCALL);
  EXPECT_EQ(e->callreq_state, (DWORD)PBRQMAKECALL);
  EXPECT_EQ(e->dwRequestID, 0x31u);
  EXPECT_EQ(std::string(e->myportno), "E001");
  EXPECT_EQ(ext[0].pbx_reqcntE, 1);
  VTSP_REQREC r;
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(r.reqclass, 15);
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 10);
  EXPECT_EQ(com_GetLE32(r.frame + VTSP_PBX_REQID), (DWORD)(ULONG_PTR)hd);
  // An area of 8 bytes: the key is its first two digits ("04"); the text runs
  // from byte 3 to the area's end.
  std::vector<BYTE> want = {4, 3, '2', '0', '1', 0, 3, 'a', 'b', 'c', 1 /* "X": other */, 4, '2', '3', '4', '5'};
  // The devspecific byte: "I..." 1, "S..." 17, else 0; "Xtext" gives 0.
  want[10] = 0;
  EXPECT_EQ(Params(r), want);

  // A null destination: an empty destination field; the address ID is the key.
  ::Params plain;
  plain.p()->dwAddressID = 7;
  ASSERT_EQ(TSPI_lineMakeCall(0x32, Line(1), (HTAPICALL)0x4445, &hd, nullptr, 0, plain.p()), 0x32);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(Params(r), (std::vector<BYTE>{7, 0, 0, 0, 0}));
  // An address ID no key byte can carry is refused, not cut to a byte.
  plain.p()->dwAddressID = 300;
  EXPECT_EQ(TSPI_lineMakeCall(0x33, Line(1), (HTAPICALL)0x4446, &hd, nullptr, 0, plain.p()), LINEERR_INVALADDRESSID);
  EXPECT_FALSE(NextRecord(&r, 100));
}

// The make call's entry carries the key it asked for, so that an event on
// another key does not take it; a key left to the PBX stays "000".
TEST_F(CallRequests, MakeCallNotesTheKeyItAsksFor) {
  struct Case {
    DWORD address;
    const char *key;
  } cases[] = {{2, "002"}, {0, "000"}};
  DWORD id = 0x36;
  for (const Case &k : cases) {
    ::Params cp;
    cp.p()->dwAddressID = k.address;
    HDRVCALL hd = nullptr;
    ++id;
    ASSERT_EQ(TSPI_lineMakeCall(id, Line(1), (HTAPICALL)0x4447, &hd, u"201", 0, cp.p()), (LONG)id);
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry((VTSP_CALLHNDL)(ULONG_PTR)hd);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->key_no, strnlen(e->key_no, 3)), k.key) << k.address;
  }
}

TEST_F(CallRequests, KeyAreaDecidesTheKey) {
  struct Case {
    std::string area;
    LONG result;
    BYTE key;
    std::string text;
  } cases[] = {
      {"33", 0, 250, ""},          {"34", 0, 251, ""},        {"40", 0, 38, ""},          {"05", 0, 5, ""},
      {"040", 0, 38, ""},          {"252", LINEERR_INVALCALLPARAMS, 0, ""},
      {"0", LINEERR_INVALCALLPARAMS, 0, ""},                  {"1a", LINEERR_INVALCALLPARAMS, 0, ""},
      {std::string(36, '1'), LINEERR_INVALCALLPARAMS, 0, ""}, {"12xS", 0, 12, "S"},
      {"12x ", 0, 12, ""},         {"0071234", 0, 7, "1234"}, {"12x" + std::string(32, 'I'), 0, 12, std::string(32, 'I')},
  };
  for (auto &k : cases) {
    ::Params cp;
    cp.DevSpecific(k.area);
    HDRVCALL hd = nullptr;
    LONG rc = TSPI_lineMakeCall(0x40, Line(1), (HTAPICALL)0x1, &hd, u"9", 0, cp.p());
    EXPECT_EQ(rc, k.result == 0 ? 0x40 : k.result) << k.area;
    VTSP_REQREC r;
    if (k.result != 0) {
      EXPECT_FALSE(NextRecord(&r, 50)) << k.area;
      continue;
    }
    ASSERT_TRUE(NextRecord(&r)) << k.area;
    std::vector<BYTE> p = Params(r);
    EXPECT_EQ(p[0], k.key) << k.area;
    // key, [1]'9', call mode, [0] UUI, devspecific byte
    BYTE dev = k.text.empty() ? 0 : k.text[0] == 'S' ? 17 : k.text[0] == 'I' ? 1 : 0;
    EXPECT_EQ(p[5], dev) << k.area;
    VTSP_CALLTBLENTRY *e = com_dtspCallEntry((VTSP_CALLHNDL)(ULONG_PTR)hd);
    e->dwRequestID = 0;
    com_callclear(com_dtspCallPage(&ext[0].call, 1), (DWORD)(ULONG_PTR)hd & 0x3FF);
  }
  EXPECT_EQ(InUse('E', 0), 0u);
}

TEST_F(CallRequests, DestinationTextsSplitIntoDestinationAndCaller) {
  struct Case {
    std::u16string text;
    LONG result;
    std::string dest, caller;
  } cases[] = {
      {u"201", 0, "201", ""},
      {u"201:2345", 0, "201", "2345"},
      {u":2345", 0, "", "2345"},
      {u"201:", 0, "201", ""},
      {u"", 0, "", ""},
      {std::u16string(32, u'9'), 0, std::string(32, '9'), ""},
      {std::u16string(32, u'9') + u":" + std::u16string(16, u'8'), 0, std::string(32, '9'), std::string(16, '8')},
      {std::u16string(33, u'9'), LINEERR_INVALADDRESS, "", ""},
      {u":" + std::u16string(17, u'8'), LINEERR_INVALADDRESS, "", ""},
      {u"1:2:3", LINEERR_INVALADDRESS, "", ""},
  };
  for (auto &k : cases) {
    VTSP_DESTADDR d;
    EXPECT_EQ(dll_ParseDestAddress((LPCWSTR)k.text.c_str(), &d), k.result);
    if (k.result != 0) continue;
    EXPECT_EQ(std::string(d.dest, d.destlen), k.dest);
    EXPECT_EQ(std::string(d.caller, d.callerlen), k.caller);
  }
  // Dial with an empty text sends an empty destination.
  VTSP_CALLTBLENTRY &conn = PutCall('E', 0, 2, LINECALLSTATE_CONNECTED);
  ASSERT_EQ(TSPI_lineDial(0x91, H(conn), u"", 0), 0x91);
  VTSP_REQREC r;
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(Params(r), (std::vector<BYTE>{0}));
}

// Every refusal: nothing sent, no mark, no entry left, counts unchanged.
TEST_F(CallRequests, RefusalsLeaveNothingBehind) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_CALLTBLENTRY &offer = PutCall('E', 0, 1, LINECALLSTATE_OFFERING);
  VTSP_CALLTBLENTRY &conn = PutCall('E', 0, 2, LINECALLSTATE_CONNECTED);
  VTSP_CALLTBLENTRY &held = PutCall('E', 0, 3, LINECALLSTATE_ONHOLD);
  VTSP_CALLTBLENTRY &other = PutCall('E', 1, 0, LINECALLSTATE_ONHOLD);
  VTSP_CALLTBLENTRY &busy = PutCall('E', 0, 5, LINECALLSTATE_CONNECTED);
  busy.dwRequestID = 0x999;
  busy.callreq_state = PBRQHOLD;
  std::u16string d33(33, u'1'), d50 = std::u16string(32, u'1') + u":" + std::u16string(17, u'2');
  std::u16string c17 = u"1:" + std::u16string(17, u'2');
  std::u16string wide20(20, u'\u00e9');
  HDRVCALL hd = nullptr;
  auto make = [&](LPCWSTR dest, LPLINECALLPARAMS p, ULONG_PTR line = 1) {
    return TSPI_lineMakeCall(0x50, Line(line), (HTAPICALL)0x1, &hd, dest, 0, p);
  };
  auto with = [](std::function<void(LINECALLPARAMS *)> f) {
    auto *p = new ::Params;
    f(p->p());
    return p;
  };
  std::vector<std::unique_ptr<::Params>> keep;
  auto P = [&](std::function<void(LINECALLPARAMS *)> f) {
    keep.emplace_back(with(f));
    return keep.back()->p();
  };
  auto area = [&](const std::string &a) {
    keep.emplace_back(new ::Params);
    keep.back()->DevSpecific(a);
    return keep.back()->p();
  };
  struct Case {
    const char *what;
    std::function<void()> setup;
    std::function<LONG()> call;
    LONG result;
    std::function<void()> restore;
  } cases[] = {
      {"not running, before any argument", [&] { b->system_state = 0; },
       [&] { return TSPI_lineAnswer(1, H(offer), "x", 500); }, LINEERR_OPERATIONFAILED, [&] { b->system_state = VTSP_SYS_RUNNING; }},
      {"restart in service", [&] { b->PnPthread_state = VTSP_SERVICE; }, [&] { return make(u"1:2:3", nullptr); },
       LINEERR_OPERATIONFAILED, [&] { b->PnPthread_state = 0; }},
      {"first-party UUI on answer", [&] { b->tsp_mode = VTSP_MODE_1STPARTY; },
       [&] { return TSPI_lineAnswer(1, H(offer), "x", 1); }, LINEERR_OPERATIONFAILED,
       [&] { b->tsp_mode = VTSP_MODE_3RDPARTY; }},
      {"first-party UUI on make call", [&] { b->tsp_mode = VTSP_MODE_1STPARTY; },
       [&] { keep.emplace_back(new ::Params); keep.back()->Uui(1); return make(u"2", keep.back()->p()); },
       LINEERR_OPERATIONFAILED, [&] { b->tsp_mode = VTSP_MODE_3RDPARTY; }},
      {"caller number, old PBX", [&] { snprintf(b->pbxverstr, sizeof(b->pbxverstr), "3.00"); },
       [&] { return make(u"201:2345", nullptr); }, LINEERR_OPERATIONFAILED, [&] { b->pbxverstr[0] = 0; }},
      {"caller number, version 4 on market 1", [&] { snprintf(b->pbxverstr, sizeof(b->pbxverstr), "4.00"); b->dwAhedFor = 1; },
       [&] { return TSPI_lineDial(1, H(conn), u":2345", 0); }, LINEERR_OPERATIONFAILED,
       [&] { b->pbxverstr[0] = 0; b->dwAhedFor = 0; }},
      {"open dialog", [&] { b->makecalldlgflg = 1; ext[0].htDlgInst = (HTAPIDIALOGINSTANCE)0x5; },
       [&] { return make(u"2", nullptr); }, LINEERR_OPERATIONFAILED,
       [&] { b->makecalldlgflg = 0; ext[0].htDlgInst = nullptr; }},
      {"unhold beside an active call", [] {}, [&] { return TSPI_lineUnhold(1, H(held)); }, LINEERR_OPERATIONFAILED,
       [] {}},
      {"unhold of an offering call that is no reminder", [] {}, [&] { return TSPI_lineUnhold(1, H(offer)); },
       LINEERR_INVALCALLSTATE, [] {}},
      {"UUI 129", [] {}, [&] { return TSPI_lineDrop(1, H(conn), "x", 129); }, LINEERR_USERUSERINFOTOOBIG, [] {}},
      {"pending request", [] {}, [&] { return TSPI_lineDrop(1, H(busy), nullptr, 0); }, LINEERR_CALLUNAVAIL, [] {}},
      {"state not accepted", [] {}, [&] { return TSPI_lineAnswer(1, H(conn), nullptr, 0); }, LINEERR_INVALCALLSTATE,
       [] {}},
      {"drop of an idle call", [&] { held.dwCallStates = LINECALLSTATE_IDLE; },
       [&] { return TSPI_lineDrop(1, H(held), nullptr, 0); }, LINEERR_INVALCALLSTATE,
       [&] { held.dwCallStates = LINECALLSTATE_ONHOLD; }},
      {"stale handle", [] {}, [&] { return TSPI_lineHold(1, Call(CallHandle(1, 0, 1, 9))); }, LINEERR_INVALCALLHANDLE,
       [] {}},
      {"held call on another line", [] {}, [&] { return TSPI_lineSwapHold(1, H(conn), H(other)); },
       LINEERR_INVALCALLHANDLE, [] {}},
      {"V line, after the parameters", [] {}, [&] { return make(u"2", nullptr, 7); }, LINEERR_INVALLINEHANDLE, [] {}},
      {"V line with a bad bearer", [] {}, [&] { return make(u"2", P([](auto *p) { p->dwBearerMode = 0x10; }), 7); },
       LINEERR_INVALBEARERMODE, [] {}},
      {"destination 33", [] {}, [&] { return make(d33.c_str(), nullptr); }, LINEERR_INVALADDRESS, [] {}},
      {"text of 50", [] {}, [&] { return make(d50.c_str(), nullptr); }, LINEERR_INVALADDRESS, [] {}},
      {"two colons", [] {}, [&] { return make(u"1:2:3", nullptr); }, LINEERR_INVALADDRESS, [] {}},
      {"caller 17", [] {}, [&] { return make(c17.c_str(), nullptr); }, LINEERR_INVALADDRESS, [] {}},
      {"null dial", [] {}, [&] { return TSPI_lineDial(1, H(conn), nullptr, 0); }, LINEERR_INVALADDRESS, [] {}},
      {"empty redirect", [] {}, [&] { return TSPI_lineRedirect(1, H(offer), u"", 0); }, LINEERR_INVALADDRESS, [] {}},
      // 20 characters, 40 bytes in a two-byte code page: refused, not cut.
      {"destination longer in the code page", [] {}, [&] { return make(wide20.c_str(), nullptr); },
       LINEERR_INVALADDRESS, [] {}},
      {"bearer multiuse", [] {}, [&] { return make(u"2", P([](auto *p) { p->dwBearerMode = LINEBEARERMODE_MULTIUSE; })); },
       LINEERR_INVALBEARERMODE, [] {}},
      {"rate 3101", [] {}, [&] { return make(u"2", P([](auto *p) { p->dwMaxRate = 3101; })); }, LINEERR_INVALRATE,
       [] {}},
      {"media", [] {}, [&] { return make(u"2", P([](auto *p) { p->dwMediaMode = LINEMEDIAMODE_DATAMODEM; })); },
       LINEERR_INVALMEDIAMODE, [] {}},
      {"address mode", [] {}, [&] { return make(u"2", P([](auto *p) { p->dwAddressMode = 2; })); },
       LINEERR_INVALADDRESSMODE, [] {}},
      {"address ID without bridge mode", [&] { b->brigeMode = 0; },
       [&] { return make(u"2", P([](auto *p) { p->dwAddressID = 1; })); }, LINEERR_INVALADDRESSID,
       [&] { b->brigeMode = 1; }},
      {"address ID on a trunk", [] {}, [&] { return make(u"2", P([](auto *p) { p->dwAddressID = 1; }), 5); },
       LINEERR_INVALADDRESSID, [] {}},
      {"UUI beyond the structure", [] {},
       [&] { return make(u"2", P([](auto *p) { p->dwUserUserInfoSize = 8; p->dwUserUserInfoOffset = 1020; })); },
       LINEERR_INVALCALLPARAMS, [] {}},
      {"UUI 129 in the parameters", [] {},
       [&] { return make(u"2", P([](auto *p) { p->dwUserUserInfoSize = 129; p->dwUserUserInfoOffset = 64; })); },
       LINEERR_USERUSERINFOTOOBIG, [] {}},
      {"key area 1", [] {}, [&] { return make(u"2", area("1")); }, LINEERR_INVALCALLPARAMS, [] {}},
      {"key area 36", [] {}, [&] { return make(u"2", area(std::string(36, '0'))); }, LINEERR_INVALCALLPARAMS, [] {}},
      {"key non-digit", [] {}, [&] { return make(u"2", area("0x")); }, LINEERR_INVALCALLPARAMS, [] {}},
      {"key 252", [] {}, [&] { return make(u"2", area("252")); }, LINEERR_INVALCALLPARAMS, [] {}},
      {"key area beyond the structure", [] {},
       [&] { return make(u"2", P([](auto *p) { p->dwDevSpecificSize = 8; p->dwDevSpecificOffset = 1020; })); },
       LINEERR_INVALCALLPARAMS, [] {}},
      // A handle naming a page the line does not have passes the handle
      // check; the walk of the line's pages refuses it.
      {"page beyond the chain", [] {}, [&] { return TSPI_lineHold(1, Call(CallHandle(1, 0, 2, 2))); },
       LINEERR_OPERATIONFAILED, [] {}},
      {"page 0", [] {}, [&] { return TSPI_lineDrop(1, Call(CallHandle(1, 0, 0, 2)), nullptr, 0); },
       LINEERR_OPERATIONFAILED, [] {}},
      {"999 queued", [&] { b->DlltoReq_QueCount = 999; }, [&] { return make(u"2", nullptr); }, LINEERR_RESOURCEUNAVAIL,
       [&] { b->DlltoReq_QueCount = 0; }},
      {"999 queued, answer", [&] { b->DlltoReq_QueCount = 999; }, [&] { return TSPI_lineAnswer(1, H(offer), nullptr, 0); },
       LINEERR_RESOURCEUNAVAIL, [&] { b->DlltoReq_QueCount = 0; }},
  };
  const size_t inuse = InUse('E', 0);
  for (auto &k : cases) {
    k.setup();
    EXPECT_EQ(k.call(), k.result) << k.what;
    k.restore();
    VTSP_REQREC r;
    EXPECT_FALSE(NextRecord(&r, 20)) << k.what;
    EXPECT_EQ(InUse('E', 0), inuse) << k.what;
    EXPECT_EQ(InUse('T', 0), 0u) << k.what;
    EXPECT_EQ(ext[0].pbx_reqcntE, 0) << k.what;
    EXPECT_EQ(b->DlltoReq_QueCount, 0u) << k.what;
    for (auto *e : {&offer, &conn, &held, &other}) {
      EXPECT_EQ(e->dwRequestID, 0u) << k.what;
      EXPECT_EQ(e->callreq_state, (DWORD)PBRQNONE) << k.what;
    }
  }
  EXPECT_EQ(busy.dwRequestID, 0x999u);
}

// The active-call search of unhold sees every page, also those before the
// held call's own page.
TEST_F(CallRequests, UnholdSeesActiveCallsOnEarlierPages) {
  for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) PutCall('E', 0, i, LINECALLSTATE_IDLE);
  ext[0].call.calltblp->entry[3].dwCallStates = LINECALLSTATE_CONNECTED;
  DWORD page = 0, index = 0;
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  ASSERT_EQ(com_dtspGetEmpCallTbl("E001", &page, &index, &c, &d), 0);
  ASSERT_EQ(page, 2u);
  VTSP_CALLTBLENTRY &held = com_dtspCallPage(&ext[0].call, 2)->entry[index];
  held.hdCall = CallHandle(1, 0, 2, index);
  held.htCall = 0x7800 + index;
  held.dwCallStates = LINECALLSTATE_ONHOLD;
  held.callreq_state = PBRQNONE;
  memcpy(held.key_no, "001", 3);
  memcpy(held.dsportno, "E002", 5);
  EXPECT_EQ(TSPI_lineUnhold(0x61, H(held)), LINEERR_OPERATIONFAILED);
  ext[0].call.calltblp->entry[3].dwCallStates = LINECALLSTATE_ONHOLD;
  EXPECT_EQ(TSPI_lineUnhold(0x61, H(held)), 0x61);
  // A held call recalling (offering with the reminder reason) is taken too.
  held.dwRequestID = 0;
  held.dwCallStates = LINECALLSTATE_OFFERING;
  held.dwReason = LINECALLREASON_REMINDER;
  EXPECT_EQ(TSPI_lineUnhold(0x62, H(held)), 0x62);
  for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++) ext[0].call.calltblp->entry[i].hdCall = 0;
}

TEST_F(CallRequests, FailedSendUndoesEveryMark) {
  VTSP_CALLTBLENTRY &offer = PutCall('E', 0, 1, LINECALLSTATE_OFFERING);
  dll_CloseSendSock();
  HDRVCALL hd = (HDRVCALL)0x1;
  EXPECT_EQ(TSPI_lineMakeCall(0x71, Line(1), (HTAPICALL)0x2, &hd, u"201", 0, nullptr), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(TSPI_lineAnswer(0x72, H(offer), nullptr, 0), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(InUse('E', 0), 1u);  // only the offering call
  EXPECT_EQ(offer.dwRequestID, 0u);
  EXPECT_EQ(offer.callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  EXPECT_EQ(G_tsp_bastblp->DlltoReq_QueCount, 0u);
}

TEST_F(CallRequests, DialogOfAMakeCall) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  b->makecalldlgflg = 1;
  ext[0].lpfnEventProc = DialogProc;
  HDRVCALL hd = nullptr;
  ASSERT_EQ(TSPI_lineMakeCall(0x81, Line(1), (HTAPICALL)0x2, &hd, u"202", 0, nullptr), 0x81);
  ASSERT_EQ(g_dlgcount.load(), 1);
  EXPECT_EQ(dll_DlgInstLine(g_dlgline), Line(1));
  // TAPI's 64-bit handle is kept whole.
  EXPECT_EQ((ULONG_PTR)ext[0].htDlgInst, (ULONG_PTR)0x7000000001ull);
  {
    std::lock_guard<std::mutex> g(g_dlgmu);
    ASSERT_EQ(g_dlgrecords[0].size(), sizeof(VTSP_DLGINST));
    VTSP_DLGINST inst;
    memcpy(&inst, g_dlgrecords[0].data(), sizeof(inst));
    DWORD h = (DWORD)(ULONG_PTR)hd;
    EXPECT_EQ(inst.Tblidx, 0);
    EXPECT_EQ(inst.Tblflg, 'E');
    EXPECT_EQ((DWORD)inst.Calltbl_no, (h >> 10) & 0xF);
    EXPECT_EQ((DWORD)inst.Calltbl_idx, h & 0x3FF);
    EXPECT_EQ(inst.Btn, 0);
  }
  VTSP_REQREC r;
  ASSERT_TRUE(NextRecord(&r));
  // While that dialog is open a second make call is refused.
  EXPECT_EQ(TSPI_lineMakeCall(0x82, Line(1), (HTAPICALL)0x3, &hd, u"202", 0, nullptr), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(InUse('E', 0), 1u);
  // TAPI that gives no dialog leaves the make call sent and the line free.
  ext[0].htDlgInst = nullptr;
  g_dlggive = false;
  EXPECT_EQ(TSPI_lineMakeCall(0x83, Line(1), (HTAPICALL)0x4, &hd, u"202", 0, nullptr), 0x83);
  EXPECT_EQ(ext[0].htDlgInst, nullptr);
}

// TAPI frees each dialog instance by the handle it was created with, when
// its dialog has returned: a free can come after the line was closed, opened
// again and has a dialog of a new call. That free ends only its own dialog;
// the new one keeps its place, so its call's notices still reach it and the
// line takes no second make call meanwhile.
TEST_F(CallRequests, ALateFreeOfAnEarlierDialogLeavesTheNextOne) {
  G_tsp_bastblp->makecalldlgflg = 1;
  VTSP_REQREC r;
  auto make = [&](DRV_REQUESTID id, HTAPICALL call) {
    HDRVCALL hd = nullptr;
    LONG rc = TSPI_lineMakeCall(id, Line(1), call, &hd, u"202", 0, nullptr);
    if (rc > 0) {
      EXPECT_TRUE(NextRecord(&r));
    }
    return rc;
  };
  ext[0].lpfnEventProc = DialogProc;
  ASSERT_EQ(make(0x91, (HTAPICALL)0x2), 0x91);
  const HDRVDIALOGINSTANCE first = g_dlgline;
  ASSERT_EQ(TSPI_lineClose(Line(1)), 0);
  Open(kLineBase + 0);
  ext[0].lpfnEventProc = DialogProc;
  ASSERT_EQ(make(0x92, (HTAPICALL)0x3), 0x92);
  const HTAPIDIALOGINSTANCE second = ext[0].htDlgInst;
  ASSERT_NE(second, nullptr);

  TSPI_providerFreeDialogInstance(first);
  EXPECT_EQ(ext[0].htDlgInst, second) << "the earlier dialog's free took the line's dialog";
  EXPECT_EQ(make(0x93, (HTAPICALL)0x4), LINEERR_OPERATIONFAILED) << "a second dialog on the line";
  EXPECT_EQ(TSPI_providerFreeDialogInstance(g_dlgline), 0);
  EXPECT_EQ(ext[0].htDlgInst, nullptr);
  EXPECT_EQ(make(0x94, (HTAPICALL)0x5), 0x94);
}

// Many TAPI threads at once, on one line and on several: every sent request
// names its own call, no entry is shared or lost, and with the dialog
// setting on only one make call on a line gets through.
TEST_F(CallRequests, ManyThreadsAtOnce) {
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<ULONG_PTR> handles;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        HDRVCALL hd = nullptr;
        ULONG_PTR line = t % 2 == 0 ? 1 : 2;  // E001 and E002
        LONG rc = TSPI_lineMakeCall(1000 + t * kEach + i, Line(line), (HTAPICALL)0x1, &hd, u"9", 0, nullptr);
        if (rc > 0) {
          sent++;
          std::lock_guard<std::mutex> g(mu);
          handles.push_back((ULONG_PTR)hd);
        }
      }
    });
  int received = 0;
  VTSP_REQREC r;
  while (received < kThreads * kEach && NextRecord(&r, 3000)) received++;
  for (auto &th : threads) th.join();
  while (NextRecord(&r, 50)) received++;
  EXPECT_EQ(sent.load(), kThreads * kEach);
  EXPECT_EQ(received, sent.load());
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end());
  EXPECT_EQ(InUse('E', 0) + InUse('E', 1), (size_t)sent.load());
  EXPECT_EQ(ext[0].pbx_reqcntE + ext[1].pbx_reqcntE, sent.load());

  G_tsp_bastblp->makecalldlgflg = 1;
  ext[3].lpfnEventProc = DialogProc;
  Open(kLineBase + 3);
  ext[3].lpfnEventProc = DialogProc;
  std::atomic<int> ok{0};
  threads.clear();
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&] {
      HDRVCALL hd = nullptr;
      if (TSPI_lineMakeCall(77, Line(4), (HTAPICALL)0x1, &hd, u"9", 0, nullptr) > 0) ok++;
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(InUse('E', 3), 1u);
}

} // namespace
