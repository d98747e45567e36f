// TSPI_lineDevSpecific as the request thread receives it: the binary frame
// of every command, the marks a call-bound command leaves, the refusal
// tables (sizes, digits, separators, states, line kinds and extension
// versions), the paging parser's bounds, the hand-over of stored
// path-through data, the line reset's clean-up once its record is sent,
// and the undo of a failed send.
#include "line_fixture.h"

#include "vtsp_device_specific.h"

#include <map>
#include <string>

using namespace linetest;

namespace {

using Bytes = std::vector<BYTE>;

class DevSpecific : public LineFixture {
 protected:
  std::vector<BYTE> pathtbl_e = std::vector<BYTE>(sizeof(VTSP_PATHTBL) * 101);
  void SetUp() override {
    LineFixture::SetUp();
    for (DWORD d : {0u, 1u, 2u, 4u, 5u, 6u}) Open(kLineBase + d);
    for (auto &x : ext) x.dwExtVersion = 0x20000;
    for (auto &t : trk) t.dwExtVersion = 0x30000;
    ext[0].pathtblp = reinterpret_cast<VTSP_PATHTBL *>(pathtbl_e.data());
    ext[0].pathtbl_num = 101;
  }
  void TearDown() override {
    ext[0].pathtblp = nullptr;
    LineFixture::TearDown();
  }
  static HDRVCALL H(const VTSP_CALLTBLENTRY &e) { return Call((ULONG_PTR)e.hdCall); }

  LONG Dev(DWORD id, ULONG_PTR line, HDRVCALL call, const std::string &params) {
    buf.assign(params.begin(), params.end());
    return TSPI_lineDevSpecific(id, Line(line), 0, call, buf.data(), (DWORD)buf.size());
  }
  // The binary frame's parameters (after the identifier, before the ETX).
  static Bytes Params(const VTSP_REQREC &r) {
    return Bytes(r.frame + VTSP_PBX_PARAM, r.frame + (DWORD)r.framelen - 1);
  }
  bool NoRecord() {
    VTSP_REQREC r;
    return !NextRecord(&r, 50);
  }
  std::vector<BYTE> buf;
};

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back((BYTE)x);
  return b;
}
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Cat(Bytes a, const std::string &s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

// Binary commands: function code, identifier and parameters as the PBX
// reads them; the line's count raised for each.
TEST_F(DevSpecific, BinaryCommandsBuildTheirFrames) {
  ext[2].CallMode = 3;
  struct Case {
    ULONG_PTR line;
    std::string params;
    BYTE func;
    Bytes want;
  } cases[] = {
      {1, "AL:1=ACD42=AIC1", ')', Cat(Cat(B({1, 0, 5}), "ACD42") + B({4}), "AIC1")},
      {1, "AS:3", '*', B({3})},
      {1, "AE:6,info", '/', Cat(B({6, 4}), "info")},
      {1, "AM:20345", '0', Cat(B({5}), "20345")},
      {3, "PS:2", '1', B({2, 0, 0, 0})},
      {3, "PS:3,10,5,hello", '1', Cat(Cat(B({3, 2}), "10") + B({5}), "hello") + B({0})},
      {3, "PS:3,10,5,hello,1234", '1', Cat(Cat(Cat(B({3, 2}), "10") + B({5}), "hello") + B({4}), "1234")},
      {6, "DR:1", ';', B({1})},
      {6, "DP:0", '<', B({0})},
      {1, "MW:7", '>', B({7})},
      {3, std::string("PU:07203\0", 9), '@', Cat(B({7, 3}), "203") + B({3})},
      {3, "UP:42", 'A', B({42, 3})},
  };
  DWORD id = 0x100;
  for (const auto &k : cases) {
    id++;
    LONG *count = k.line <= 4 ? &ext[k.line - 1].pbx_reqcntE : &trk[k.line - 5].pbx_reqcntT;
    LONG before = *count;
    ASSERT_EQ(Dev(id, k.line, nullptr, k.params), (LONG)id) << k.params;
    VTSP_REQREC r;
    ASSERT_TRUE(NextRecord(&r)) << k.params;
    EXPECT_EQ(r.reqclass, 0) << k.params;
    EXPECT_EQ(r.frame[0], VTSP_STX);
    EXPECT_EQ(r.frame[VTSP_PBX_KIND], 'R');
    EXPECT_EQ(r.frame[VTSP_PBX_FUNC], k.func) << k.params;
    EXPECT_EQ(com_GetLE16(r.frame + VTSP_PBX_LEN), (DWORD)r.framelen - 4) << k.params;
    EXPECT_EQ(com_GetLE32(r.frame + VTSP_PBX_REQID), id);
    EXPECT_EQ(r.frame[r.framelen - 1], VTSP_ETX);
    EXPECT_EQ(Params(r), k.want) << k.params;
    EXPECT_EQ(*count, before + 1) << k.params;
  }
  // "AL:" and "AO:" with one text are one request.
  ASSERT_EQ(Dev(0x200, 1, nullptr, "AO:0==AB"), 0x200);
  VTSP_REQREC r1, r2;
  ASSERT_TRUE(NextRecord(&r1));
  ASSERT_EQ(Dev(0x200, 1, nullptr, "AL:0==AB"), 0x200);
  ASSERT_TRUE(NextRecord(&r2));
  EXPECT_EQ(Params(r1), Params(r2));
  EXPECT_EQ(Params(r1), Cat(B({0, 0, 0, 2}), "AB"));
  // An empty old password, and the old password's length.
  ASSERT_EQ(Dev(0x201, 1, nullptr, "AP:=new"), 0x201);
  ASSERT_TRUE(NextRecord(&r1));
  EXPECT_EQ(Params(r1), Cat(B({0, 3}), "new"));
  ASSERT_EQ(Dev(0x202, 1, nullptr, "AP:old=n"), 0x202);
  ASSERT_TRUE(NextRecord(&r1));
  EXPECT_EQ(Params(r1), Cat(Cat(B({3}), "old") + B({1}), "n"));
}

// Text commands: the code, the identifier (the call handle for a call,
// the request ID for a line) and the marks on the call.
TEST_F(DevSpecific, TextCommandsAndTheCallMarks) {
  VTSP_CALLTBLENTRY &c = PutCall('E', 0, 3, LINECALLSTATE_RINGBACK);
  memcpy(c.dsportno, "T001", 4);
  ASSERT_EQ(Dev(0x301, 1, H(c), "GP:1=0123"), 0x301);
  VTSP_REQREC r;
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 24);
  EXPECT_EQ(com_GetLE32(r.frame + VTSP_PBX_REQID), (DWORD)c.hdCall);
  EXPECT_EQ(c.dwRequestID, 0x301u);
  EXPECT_EQ(c.callreq_state, (DWORD)PBRQGMPLAY);
  EXPECT_EQ(ext[0].pbx_reqcntE, 1);
  // A request waits on the call: another is refused.
  EXPECT_EQ(Dev(0x302, 1, H(c), "GS:"), LINEERR_CALLUNAVAIL);
  c.dwRequestID = 0;
  c.callreq_state = PBRQNONE;

  struct Case {
    ULONG_PTR line;
    bool call;
    std::string params;
    BYTE func;
    DWORD pbrq;
  } cases[] = {
      {1, true, "GS:", 25, PBRQGMSTOPPLAY}, {1, false, "SD:hello", 26, 0}, {1, false, "TS:", 28, 0},
      {5, false, "TE:", 29, 0},             {5, false, "TO:120", 30, 0},  {1, false, "BI:1303", 31, 0},
      {1, true, "DC:", 7, 9},               {1, false, "SD:", 26, 0},
  };
  DWORD id = 0x310;
  for (const auto &k : cases) {
    id++;
    c.dwCallStates = LINECALLSTATE_CONNECTED;
    ASSERT_EQ(Dev(id, k.line, k.call ? H(c) : nullptr, k.params), (LONG)id) << k.params;
    ASSERT_TRUE(NextRecord(&r)) << k.params;
    EXPECT_EQ(r.frame[VTSP_PBX_FUNC], k.func) << k.params;
    EXPECT_EQ(com_GetLE32(r.frame + VTSP_PBX_REQID), k.call ? (DWORD)c.hdCall : id) << k.params;
    if (k.call) {
      EXPECT_EQ(c.callreq_state, k.pbrq) << k.params;
      c.dwRequestID = 0;
      c.callreq_state = PBRQNONE;
    }
  }
  // A drop with parameters on a call not yet connected; a break-in on it.
  c.dwCallStates = LINECALLSTATE_ONHOLD;
  ASSERT_EQ(Dev(0x330, 1, H(c), "PD:xyz"), 0x330);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(c.callreq_state, 9u);
  c.dwRequestID = 0;
  c.callreq_state = PBRQNONE;
  c.dwCallStates = LINECALLSTATE_CONNECTED;
  ASSERT_EQ(Dev(0x331, 1, H(c), "BI:0"), 0x331);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(c.callreq_state, (DWORD)PBRQBREAKIN);
  c.dwRequestID = 0;
  c.callreq_state = PBRQNONE;
  // Recording on a trunk call: binary, identified by the call.
  VTSP_CALLTBLENTRY &t = PutCall('T', 0, 2, LINECALLSTATE_CONNECTED);
  ASSERT_EQ(Dev(0x332, 5, H(t), "GR:123xyz"), 0x332);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], '2');
  EXPECT_EQ(com_GetLE32(r.frame + VTSP_PBX_REQID), (DWORD)t.hdCall);
  EXPECT_EQ(Params(r), Cat(Bytes{}, "123"));
  EXPECT_EQ(t.callreq_state, (DWORD)PBRQGMRECORD);
}

TEST_F(DevSpecific, RefusalsOfTheParameterTexts) {
  VTSP_CALLTBLENTRY &c = PutCall('E', 0, 3, LINECALLSTATE_CONNECTED);
  VTSP_CALLTBLENTRY &t = PutCall('T', 0, 2, LINECALLSTATE_CONNECTED);
  const LONG P = LINEERR_INVALPARAM, S = LINEERR_INVALCALLSTATE, U = LINEERR_OPERATIONUNAVAIL;
  struct Case {
    ULONG_PTR line;
    int call;  // 0 none, 1 extension call, 2 trunk call
    std::string params;
    LONG want;
  } cases[] = {
      {1, 0, "XX:", P},           {1, 0, "gp:", P},          {1, 0, "DS:", P},          {1, 1, "GP:1=012", P},
      {1, 1, "GP:1=2123", P},     {1, 1, "GP:1x0123", P},    {1, 1, "GP:1=01a3", P},
      {1, 1, "GP:1=0" + std::string(49, '1'), P},            {1, 1, "GS:x", P},
      {1, 0, "SD:" + std::string(129, 'x'), P},              {1, 0, "LR:x", P},         {1, 0, "TS:1", P},
      {1, 0, "TO:000", P},        {1, 0, "TO:1000", P},      {1, 0, "TO:12", P},        {1, 0, "TO:1a2", P},
      {1, 0, "TO:9:9", P},        {1, 1, "BI:2", P},         {1, 1, "BI:11", P},        {1, 0, "BI:1", P},
      {1, 0, "BI:2303", P},       {1, 0, "BI:1" + std::string(33, '1'), P},
      {1, 0, "AL:1=", P},         {1, 0, "AL:2==", P},       {1, 0, "AL:1x=", P},       {1, 0, "AL:1=ABC", P},
      {1, 0, "AL:1=A=ABCDE", P},  {1, 0, "AL:1=" + std::string(21, 'A') + "=", P},
      {1, 0, "AP:", P},           {1, 0, "AP:abc", P},       {1, 0, "AP:" + std::string(128, 'a') + "=", P},
      {1, 0, "AS:1", P},          {1, 0, "AS:22", P},        {1, 0, "AE:7,", P},        {1, 0, "AE:1", P},
      {1, 0, "AM:1", P},          {1, 0, "AM:12a4", P},      {1, 0, "AM:123456789", P},
      {3, 0, "PS:", P},           {3, 0, "PS:4", P},         {3, 0, "PS:1x", P},        {3, 0, "PS:3", P},
      {3, 0, "PS:3,,5,hello", P}, {3, 0, "PS:3,10,0,", P},   {3, 0, "PS:3,10,129,x", P},
      {3, 0, "PS:3,10,5,hell", P}, {3, 0, "PS:3,10,5,hello,12a", P}, {3, 0, "PS:3,10000,1,x", P},
      {3, 0, "PS:3,1,,x", P},     {1, 0, "PS:1", U},         {5, 0, "PS:1", U},         {6, 0, "PS:1", 0},
      {5, 2, "GR:12", P},         {5, 2, "GR:1a3", P},       {5, 2, "GE:1", P},
      {1, 0, "DR:2", P},          {1, 0, "DP:", P},          {1, 0, "MW:a", P},         {1, 0, "MW:12", P},
      {3, 0, "PU:1", P},          {3, 0, "PU:a1203", P},     {3, 0, "PU:01" + std::string(31, '1'), P},
      {3, 0, "UP:1", P},          {3, 0, "UP:1a", P},        {3, 0, "UP:123", P},
      {1, 0, "RF:x", P},          {1, 1, "PD:x", S},         {1, 1, "PD:" + std::string(129, 'x'), S},
  };
  DWORD id = 0x400;
  for (const auto &k : cases) {
    id++;
    HDRVCALL h = k.call == 1 ? H(c) : k.call == 2 ? H(t) : nullptr;
    LONG got = Dev(id, k.line, h, k.params);
    EXPECT_EQ(got, k.want == 0 ? (LONG)id : k.want) << k.params;
    if (k.want != 0) EXPECT_TRUE(NoRecord()) << k.params;
    else {
      VTSP_REQREC r;
      NextRecord(&r);
    }
  }
  EXPECT_EQ(c.dwRequestID, 0u);
  EXPECT_EQ(t.dwRequestID, 0u);
  // Call states of the guidance commands; a conference far end.
  for (DWORD st : {LINECALLSTATE_OFFERING, LINECALLSTATE_ONHOLD, LINECALLSTATE_IDLE}) {
    c.dwCallStates = st;
    EXPECT_EQ(Dev(0x500, 1, H(c), "GP:1=0123"), S) << st;
    EXPECT_EQ(Dev(0x500, 1, H(c), "BI:1"), S) << st;
    t.dwCallStates = st;
    EXPECT_EQ(Dev(0x500, 5, H(t), "GE:"), S) << st;
  }
  c.dwCallStates = LINECALLSTATE_CONNECTED;
  memcpy(c.dsportno, "C001", 4);
  EXPECT_EQ(Dev(0x501, 1, H(c), "GP:1=0123"), S);
  c.dwCallStates = LINECALLSTATE_RINGBACK;
  EXPECT_EQ(Dev(0x502, 1, H(c), "GP:1=0123"), 0x502);  // the far end is not looked at
  // Sizes below the command.
  buf = {'G', 'P'};
  EXPECT_EQ(TSPI_lineDevSpecific(0x503, Line(1), 0, nullptr, buf.data(), 2), P);
  EXPECT_EQ(TSPI_lineDevSpecific(0x503, Line(1), 0, nullptr, nullptr, 10), P);
}

// The password's new half must fit its length byte; 255 does, 256 not.
TEST_F(DevSpecific, PasswordLengthsThatFitTheirByte) {
  EXPECT_EQ(Dev(0x601, 1, nullptr, "AP:=" + std::string(255, 'n')), 0x601);
  EXPECT_EQ(Dev(0x602, 1, nullptr, "AP:=" + std::string(256, 'n')), LINEERR_INVALPARAM);
  EXPECT_EQ(Dev(0x603, 1, nullptr, "AP:" + std::string(127, 'o') + "=n"), 0x603);
}

TEST_F(DevSpecific, LineKindsAndExtensionVersions) {
  const LONG U = LINEERR_OPERATIONUNAVAIL;
  VTSP_CALLTBLENTRY &ec = PutCall('E', 0, 3, LINECALLSTATE_CONNECTED);
  VTSP_CALLTBLENTRY &vc = PutCall('V', 0, 3, LINECALLSTATE_CONNECTED);
  // Virtual extension: only the line reset and the re-initialisation, with
  // no extension version.
  EXPECT_EQ(Dev(0x701, 7, nullptr, "TS:"), U);
  EXPECT_EQ(Dev(0x701, 7, H(vc), "GS:"), U);
  EXPECT_EQ(Dev(0x702, 7, nullptr, "LR:"), 0x702);
  EXPECT_EQ(vext[0].pbx_reqcntV, 1);  // its own count
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  // Recording is for trunk calls; the agent functions for extensions.
  EXPECT_EQ(Dev(0x703, 1, H(ec), "GE:"), U);
  for (const char *p : {"AL:1==", "AO:1==", "AP:=", "AS:0", "AE:0,", "AM:12", "MW:1", "PU:01", "UP:01"})
    EXPECT_EQ(Dev(0x704, 5, nullptr, p), U) << p;
  // No extension version: everything but the line reset refused.
  ext[0].dwExtVersion = 0;
  EXPECT_EQ(Dev(0x705, 1, nullptr, "TS:"), U);
  EXPECT_EQ(Dev(0x705, 1, H(ec), "GS:"), U);
  EXPECT_EQ(Dev(0x706, 1, nullptr, "LR:"), 0x706);
  ext[0].dwExtVersion = 0x20001;
  EXPECT_EQ(Dev(0x707, 1, nullptr, "TS:"), U);
  // First-party mode and the destination code.
  G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
  ext[0].dwExtVersion = 0x20000;
  EXPECT_EQ(Dev(0x708, 1, nullptr, "MW:1"), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(Dev(0x708, 1, nullptr, "RF:"), LINEERR_OPERATIONFAILED);
  G_tsp_bastblp->tsp_mode = VTSP_MODE_3RDPARTY;
  G_tsp_bastblp->dwAhedFor = 1;
  EXPECT_EQ(Dev(0x709, 1, nullptr, "RF:"), LINEERR_OPERATIONFAILED);
  G_tsp_bastblp->dwAhedFor = 0;
  // Not running, or a recovery at work.
  G_tsp_bastblp->PnPthread_state = VTSP_SERVICE;
  EXPECT_EQ(Dev(0x70A, 1, nullptr, "TS:"), LINEERR_OPERATIONFAILED);
  G_tsp_bastblp->PnPthread_state = 0;
  // The re-initialisation: class 99, no count raised.
  LONG before = ext[0].pbx_reqcntE;
  VTSP_REQREC r;
  while (NextRecord(&r, 20)) {
  }
  ASSERT_EQ(Dev(0x70B, 1, nullptr, "RF:"), 0x70B);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(r.reqclass, VTSP_REQ_TSPREINIT);
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 0xFF);
  EXPECT_EQ(com_GetLE32(r.frame + VTSP_PBX_REQID), 0x70Bu);
  EXPECT_EQ(ext[0].pbx_reqcntE, before);
  // The lamp in phone advanced mode: completed at its send, no count.
  G_tsp_bastblp->PhoneAdvancedMode = 1;
  G_tsp_bastblp->advmode_result = 0;
  ASSERT_EQ(Dev(0x70C, 1, nullptr, "MW:2"), 0x70C);
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(ext[0].pbx_reqcntE, before);
  G_tsp_bastblp->advmode_result = -1;
  ASSERT_EQ(Dev(0x70D, 1, nullptr, "MW:2"), 0x70D);
  EXPECT_EQ(ext[0].pbx_reqcntE, before + 1);
}

TEST_F(DevSpecific, StoredPathThroughDataHandedOverInOrder) {
  VTSP_PATHTBL *p = ext[0].pathtblp;
  auto Store = [&](int rec, const std::string &s) {
    p[rec].path_flag = 1;
    p[rec].path_len = (DWORD)s.size();
    memcpy(p[rec].path_data, s.data(), s.size());
  };
  // Nothing stored: "0" (read) and NUL (result), completed at once.
  std::string area = "RD:xx";
  ASSERT_EQ(Dev(0x801, 1, nullptr, area), 0x801);
  EXPECT_EQ(buf[3], '0');
  ASSERT_EQ(Dev(0x802, 1, nullptr, "SR:x"), 0x802);
  EXPECT_EQ(buf[3], 0);
  Store(2, "second");
  Store(1, "first");
  Store(0, "OK done");
  ASSERT_EQ(Dev(0x803, 1, nullptr, "RD:" + std::string(5, ' ')), 0x803);
  EXPECT_EQ(std::string(buf.begin() + 3, buf.end()), "first");
  EXPECT_EQ(p[1].path_flag, 0u);
  // Too small for the next: kept, told through the completion.
  ASSERT_EQ(Dev(0x804, 1, nullptr, "RD:" + std::string(5, ' ')), 0x804);
  EXPECT_EQ(p[2].path_flag, 1u);
  ASSERT_EQ(Dev(0x805, 1, nullptr, "RD:" + std::string(6, ' ')), 0x805);
  EXPECT_EQ(std::string(buf.begin() + 3, buf.end()), "second");
  ASSERT_EQ(Dev(0x806, 1, nullptr, "SR:" + std::string(7, ' ')), 0x806);
  EXPECT_EQ(std::string(buf.begin() + 3, buf.end()), "OK done");
  EXPECT_EQ(p[0].path_flag, 0u);
  // No room even for the "none" byte.
  ASSERT_EQ(Dev(0x807, 1, nullptr, "RD:"), 0x807);
  auto done = Completions();
  std::map<DWORD, LONG> res;
  for (auto &c : done) res[c.id] = c.result;
  EXPECT_EQ(done.size(), 7u);
  for (DWORD id : {0x801u, 0x802u, 0x803u, 0x805u, 0x806u}) EXPECT_EQ(res[id], 0) << id;
  EXPECT_EQ(res[0x804], LINEERR_STRUCTURETOOSMALL);
  EXPECT_EQ(res[0x807], LINEERR_STRUCTURETOOSMALL);
  EXPECT_TRUE(NoRecord());
  // A line without a table.
  EXPECT_EQ(Dev(0x808, 2, nullptr, "RD:x"), LINEERR_OPERATIONFAILED);
}

// The line reset clears the calls once its record went out; a failed send
// leaves the calls and undoes every mark.
TEST_F(DevSpecific, LineResetAfterItsSendAndTheUndoOfAFailedSend) {
  VTSP_CALLTBLENTRY &c = PutCall('E', 0, 3, LINECALLSTATE_CONNECTED);
  c.dwRequestID = 0x901;
  c.callreq_state = 11;
  keys[0].key_state = 6;
  dll_CloseSendSock();
  EXPECT_EQ(Dev(0x900, 1, nullptr, "LR:"), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(c.dwCallStates, (DWORD)LINECALLSTATE_CONNECTED);
  EXPECT_EQ(c.callreq_state, 11u);
  EXPECT_EQ(keys[0].key_state, 6u);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  VTSP_CALLTBLENTRY &g = PutCall('E', 0, 4, LINECALLSTATE_CONNECTED);
  EXPECT_EQ(Dev(0x902, 1, H(g), "GS:"), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(g.dwRequestID, 0u);
  EXPECT_EQ(g.callreq_state, (DWORD)PBRQNONE);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  EXPECT_EQ(G_tsp_bastblp->DlltoReq_QueCount, 0u);
  EXPECT_TRUE(Completions().empty());

  // A call TAPI was never given (its announcement gave up) ends as well:
  // left as it was it would count as an active call of the line. Nobody
  // is left to close it, so its entry is freed.
  VTSP_CALLTBLENTRY &u = PutCall('E', 0, 5, LINECALLSTATE_ONHOLD);
  u.htCall = 0;
  ASSERT_EQ(dll_MakeSendSock(), 0);
  ASSERT_EQ(Dev(0x903, 1, nullptr, "LR:"), 0x903);
  EXPECT_EQ(c.dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(u.dwCallStates, (DWORD)LINECALLSTATE_IDLE);
  EXPECT_EQ(u.hdCall, 0u);
  EXPECT_EQ(keys[0].key_state, (DWORD)VTSP_IDLE);
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, 0x901u);
  EXPECT_EQ(done[0].result, LINEERR_OPERATIONFAILED);
  bool idle = false;
  for (auto &e : Events())
    idle |= e.msg == LINE_CALLSTATE && e.htCall == (HTAPICALL)(ULONG_PTR)c.htCall && e.p1 == LINECALLSTATE_IDLE;
  EXPECT_TRUE(idle);
  EXPECT_EQ(ext[0].pbx_reqcntE, 1);
}

// A path-through send waiting for its result fails when its line closes:
// no result reaches a closed line.
TEST_F(DevSpecific, WaitingPathThroughFailsWhenTheLineCloses) {
  ext[0].path_reqid = 0xA1;
  trk[0].path_reqid = 0xA2;
  ASSERT_EQ(TSPI_lineClose(Line(1)), 0);
  auto done = Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, 0xA1u);
  EXPECT_EQ(done[0].result, LINEERR_OPERATIONFAILED);
  EXPECT_EQ(ext[0].path_reqid, 0u);
  EXPECT_EQ(trk[0].path_reqid, 0xA2u);
}

}  // namespace
