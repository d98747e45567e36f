// The phone exports over the in-memory provider: open and close with the
// filter request, the check matrix in third- and first-party mode and during
// a link recovery, the frames of the set requests and device-specific
// commands against their edge cases, their refusals, and the queries over
// a phone entry the receive side would have filled.
#include "line_fixture.h"

#include <fstream>
#include <iterator>
#include <tuple>

#include "vtsp_phn.h"
#include "vtsp_phone.h"

using namespace linetest;

namespace {

constexpr DWORD kPhoneBase = 500;

struct PhoneEvent {
  HTAPIPHONE ht;
  DWORD msg, p1, p2, p3;
};
std::vector<PhoneEvent> g_phone;
void CALLBACK OnPhone(HTAPIPHONE ht, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
  std::lock_guard<std::mutex> l(g_mu);
  g_phone.push_back({ht, msg, (DWORD)p1, (DWORD)p2, (DWORD)p3});
}

HDRVPHONE H(ULONG_PTR pos) { return reinterpret_cast<HDRVPHONE>(pos); }

using Bytes = std::vector<BYTE>;

class PhoneFixture : public LineFixture {
 protected:
  std::vector<std::vector<VTSP_BTNLAMPTBL>> buttons;

  void SetUp() override {
    LineFixture::SetUp();
    if (HasFatalFailure()) return;
    VTSP_BASTBL *b = G_tsp_bastblp;
    b->dwPhoneDeviceIDBase = kPhoneBase;
    b->dwNumPhones = kE;
    b->advmode_result = -1;
    buttons.assign(kE, std::vector<VTSP_BTNLAMPTBL>(VTSP_BTNLAMP_NUM));
    for (DWORD i = 0; i < kE; i++) {
      VTSP_PHNTBL &p = phn[i];
      p.dwDeviceID = kPhoneBase + i;
      p.phoneState = VTSP_PHONE_CLOSED;
      p.pending_kind = VTSP_PHRQ_NONE;
      p.dwNumButtonLamps = VTSP_BTNLAMP_NUM;
      p.btnlamp_num = VTSP_BTNLAMP_NUM;
      p.btnlamptblp = buttons[i].data();
      p.dwHandsetHookSwitchMode = p.dwSpeakerHookSwitchMode = p.dwHeadsetHookSwitchMode = PHONEHOOKSWITCHMODE_ONHOOK;
      p.dwPermanentPhoneID = 0x10000 + p.dwDeviceID;
    }
    std::lock_guard<std::mutex> l(g_mu);
    g_phone.clear();
  }

  HDRVPHONE OpenPhone(DWORD i) {
    HDRVPHONE h = nullptr;
    EXPECT_EQ(TSPI_phoneOpen(kPhoneBase + i, (HTAPIPHONE)(ULONG_PTR)(0x9000 + i), &h, 0x20001, OnPhone), 0);
    return h;
  }

  // The frame of the next queued record, STX to ETX.
  Bytes NextFrame() {
    VTSP_REQREC rec;
    if (!NextRecord(&rec, 2000)) return {};
    EXPECT_EQ(rec.reqkind, VTSP_REQKIND_REQUEST);
    EXPECT_EQ(rec.reqclass, 0);
    return Bytes(rec.frame, rec.frame + rec.framelen);
  }
  bool Quiet() {
    VTSP_REQREC rec;
    return !NextRecord(&rec, 50);
  }
};

// The common head of a phone frame on E001 (port hex 0x1001).
Bytes Head(BYTE func, DWORD id, DWORD len, int lenfield = -1) {
  WORD l = (WORD)(lenfield >= 0 ? lenfield : (int)len - 4);
  Bytes f = {0x02, (BYTE)(l & 0xFF), (BYTE)(l >> 8), 'R', func};
  WORD hex = 0;
  com_k7qxPortNoConvertToHex("E001", &hex);
  f.push_back((BYTE)(hex & 0xFF));
  f.push_back((BYTE)(hex >> 8));
  for (int k = 0; k < 4; k++) f.push_back((BYTE)(id >> (8 * k)));
  return f;
}
Bytes Frame(BYTE func, DWORD id, Bytes params, int lenfield = -1) {
  DWORD len = 11 + (DWORD)params.size() + 1;
  Bytes f = Head(func, id, len, lenfield);
  f.insert(f.end(), params.begin(), params.end());
  f.push_back(0x03);
  return f;
}
Bytes PortHex() {
  WORD hex = 0;
  com_k7qxPortNoConvertToHex("E001", &hex);
  return {(BYTE)(hex & 0xFF), (BYTE)(hex >> 8)};
}
Bytes LE32(DWORD v) { return {(BYTE)v, (BYTE)(v >> 8), (BYTE)(v >> 16), (BYTE)(v >> 24)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---------------------------------------------------------------------------

TEST_F(PhoneFixture, OpenStoresHandleAndSendsNothingCloseSendsZeroFilterOnlyAfterAMask) {
  HDRVPHONE h = OpenPhone(0);
  EXPECT_EQ(h, H(1));
  EXPECT_EQ(phn[0].phoneState, (DWORD)VTSP_PHONE_OPENED);
  EXPECT_TRUE(Quiet());
  EXPECT_EQ(TSPI_phoneClose(h), 0);
  EXPECT_TRUE(Quiet()) << "no mask was set: nothing to tell the PBX";
  EXPECT_EQ(phn[0].phoneState, (DWORD)VTSP_PHONE_CLOSED);
  EXPECT_EQ(phn[0].lpfnEventProc, nullptr);

  h = OpenPhone(0);
  // REINIT is dropped; UP and DOWN together are accepted.
  EXPECT_EQ(TSPI_phoneSetStatusMessages(h, PHONESTATE_REINIT | PHONESTATE_LAMP | PHONESTATE_DISPLAY,
                                        PHONEBUTTONMODE_CALL | PHONEBUTTONMODE_FEATURE, 3),
            0);
  Bytes want = Frame(0x28, 1, Cat({PortHex(), LE32(0x60), LE32(6), LE32(3)}));
  ASSERT_EQ(want.size(), 26u);
  EXPECT_EQ(NextFrame(), want);
  EXPECT_EQ(phn[0].pending_kind, (DWORD)VTSP_PHRQ_FILTER);
  EXPECT_EQ(phn[0].pending_request, 1u);
  EXPECT_EQ(TSPI_phoneClose(h), 0);
  EXPECT_EQ(NextFrame(), Frame(0x28, 1, Cat({PortHex(), LE32(0), LE32(0), LE32(0)})));
  EXPECT_EQ(phn[0].dwPhoneStates, 0u);
  EXPECT_EQ(phn[0].phoneState, (DWORD)VTSP_PHONE_CLOSED);
  EXPECT_TRUE(Completions().empty()) << "the filter request has no TAPI request to complete";
}

TEST_F(PhoneFixture, CloseAlwaysClosesEvenWhenTheZeroFilterCannotBeSent) {
  HDRVPHONE h = OpenPhone(0);
  ASSERT_EQ(TSPI_phoneSetStatusMessages(h, PHONESTATE_LAMP, 0, 0), 0);
  NextFrame();
  G_tsp_bastblp->DlltoReq_QueCount = VTSP_QUEUE_LIMIT;
  EXPECT_EQ(TSPI_phoneClose(h), 0);
  EXPECT_EQ(phn[0].phoneState, (DWORD)VTSP_PHONE_CLOSED);
  G_tsp_bastblp->DlltoReq_QueCount = 0;
  EXPECT_EQ(OpenPhone(0), H(1)) << "the phone opens again";
}

TEST_F(PhoneFixture, CloseDuringRecoveryForgetsThePendingRequestAndNeverGoesBelowZero) {
  HDRVPHONE h = OpenPhone(0);
  G_tsp_bastblp->PnPthread_state = VTSP_SERVICE;
  phn[0].pending_request = 77;
  phn[0].pending_kind = VTSP_PHRQ_SET;
  phn[0].pending_count = 0;
  EXPECT_EQ(TSPI_phoneClose(h), 0);
  EXPECT_EQ(phn[0].pending_count, 0u);
  EXPECT_EQ(phn[0].pending_request, 0u);
  EXPECT_EQ(phn[0].pending_kind, (DWORD)VTSP_PHRQ_NONE);
  EXPECT_EQ(phn[0].phoneState, (DWORD)VTSP_PHONE_CLOSED);
  EXPECT_TRUE(Quiet());
  G_tsp_bastblp->PnPthread_state = 0;
}

TEST_F(PhoneFixture, Refusals) {
  HDRVPHONE h = OpenPhone(0);
  ext[2].mount_flag = 0;
  DWORD v = 0;
  HDRVPHONE out = nullptr;
  PHONEBUTTONINFO bi = {};
  bi.dwTotalSize = sizeof(bi);
  bi.dwButtonFunction = 0x80000001;
  BYTE varbuf[64] = {};
  VARSTRING *vs = (VARSTRING *)varbuf;
  vs->dwTotalSize = sizeof(varbuf);
  const char disp[] = "\x01TEXT";
  const std::vector<std::tuple<const char *, LONG, std::function<LONG()>>> cases = {
      {"device below the base", PHONEERR_BADDEVICEID, [&] { return TSPI_phoneOpen(kPhoneBase - 1, 0, &out, 0x20001, OnPhone); }},
      {"device past the phones", PHONEERR_BADDEVICEID, [&] { return TSPI_phoneOpen(kPhoneBase + kE, 0, &out, 0x20001, OnPhone); }},
      {"unmounted", PHONEERR_OPERATIONUNAVAIL, [&] { return TSPI_phoneOpen(kPhoneBase + 2, 0, &out, 0x20001, OnPhone); }},
      {"open twice", PHONEERR_OPERATIONFAILED, [&] { return TSPI_phoneOpen(kPhoneBase, 0, &out, 0x20001, OnPhone); }},
      {"version low", PHONEERR_INCOMPATIBLEAPIVERSION, [&] { return TSPI_phoneOpen(kPhoneBase + 1, 0, &out, 0x10003, OnPhone); }},
      {"version high", PHONEERR_INCOMPATIBLEAPIVERSION, [&] { return TSPI_phoneOpen(kPhoneBase + 1, 0, &out, 0x20002, OnPhone); }},
      {"handle 0", PHONEERR_INVALPHONEHANDLE, [&] { return TSPI_phoneGetHookSwitch(H(0), &v); }},
      {"handle past the extensions", PHONEERR_INVALPHONEHANDLE, [&] { return TSPI_phoneGetHookSwitch(H(kE + 1), &v); }},
      {"closed phone", PHONEERR_INVALPHONESTATE, [&] { return TSPI_phoneGetHookSwitch(H(2), &v); }},
      {"mask OWNER", PHONEERR_INVALPARAM, [&] { return TSPI_phoneSetStatusMessages(h, PHONESTATE_OWNER, 0, 0); }},
      {"button mode 0x40", PHONEERR_INVALPARAM, [&] { return TSPI_phoneSetStatusMessages(h, 0, 0x40, 0); }},
      {"button state 4", PHONEERR_INVALPARAM, [&] { return TSPI_phoneSetStatusMessages(h, 0, 0, 4); }},
      {"lamp ID 227", PHONEERR_INVALBUTTONLAMPID, [&] { return TSPI_phoneSetLamp(11, h, 227, PHONELAMPMODE_STEADY); }},
      {"lamp mode 0x100", PHONEERR_INVALLAMPMODE, [&] { return TSPI_phoneSetLamp(11, h, 5, 0x100); }},
      {"lamp modes together", PHONEERR_INVALLAMPMODE, [&] { return TSPI_phoneSetLamp(11, h, 5, 6); }},
      {"button ID 227", PHONEERR_INVALBUTTONLAMPID, [&] { return TSPI_phoneSetButtonInfo(11, h, 227, &bi); }},
      {"handset hook", PHONEERR_INVALHOOKSWITCHDEV, [&] { return TSPI_phoneSetHookSwitch(11, h, 1, 8); }},
      {"two hook devices", PHONEERR_INVALHOOKSWITCHDEV, [&] { return TSPI_phoneSetHookSwitch(11, h, 6, 8); }},
      {"current hook mode", PHONEERR_INVALHOOKSWITCHMODE, [&] { return TSPI_phoneSetHookSwitch(11, h, 2, 1); }},
      {"hook mode MIC", PHONEERR_INVALHOOKSWITCHMODE, [&] { return TSPI_phoneSetHookSwitch(11, h, 2, 2); }},
      {"ring mode 19", PHONEERR_INVALPARAM, [&] { return TSPI_phoneSetRing(11, h, 19, 0); }},
      {"volume device 8", PHONEERR_INVALHOOKSWITCHDEV, [&] { return TSPI_phoneSetVolume(11, h, 8, 0); }},
      {"volume query device 8", PHONEERR_INVALHOOKSWITCHDEV, [&] { return TSPI_phoneGetVolume(h, 8, &v); }},
      {"display row 0", PHONEERR_INVALPARAM, [&] { return TSPI_phoneSetDisplay(11, h, 0, 0, (LPCWSTR)disp, 5); }},
      {"display row 4", PHONEERR_INVALPARAM, [&] { return TSPI_phoneSetDisplay(11, h, 4, 0, (LPCWSTR)disp, 5); }},
      {"display size 0", PHONEERR_INVALPARAM, [&] { return TSPI_phoneSetDisplay(11, h, 1, 0, (LPCWSTR)disp, 0); }},
      {"display size 129", PHONEERR_INVALPARAM, [&] { return TSPI_phoneSetDisplay(11, h, 1, 0, (LPCWSTR)disp, 129); }},
      {"display column + size 129", PHONEERR_INVALPARAM, [&] { return TSPI_phoneSetDisplay(11, h, 1, 124, (LPCWSTR)disp, 5); }},
      {"GetID TAPI/PHONE", PHONEERR_NODEVICE, [&] { return TSPI_phoneGetID(h, vs, u"TAPI/PHONE", nullptr); }},
      {"GetLamp null", PHONEERR_OPERATIONFAILED, [&] { return TSPI_phoneGetLamp(h, 5, nullptr); }},
      {"GetLamp ID 227", PHONEERR_INVALBUTTONLAMPID, [&] { return TSPI_phoneGetLamp(h, 227, &v); }},
      {"ext version", PHONEERR_INCOMPATIBLEEXTVERSION, [&] { DWORD e; return TSPI_phoneNegotiateExtVersion(kPhoneBase, 0x20001, 0x20001, 0x30000, &e); }},
      {"TSPI version", PHONEERR_INCOMPATIBLEAPIVERSION, [&] { DWORD e; return TSPI_phoneNegotiateTSPIVersion(kPhoneBase, 0x20002, 0x30000, &e); }},
  };
  for (auto &[name, want, fn] : cases) EXPECT_EQ(fn(), want) << name;
  EXPECT_TRUE(Quiet()) << "no refusal sends anything";
  EXPECT_EQ(phn[0].dwPhoneStates, 0u);
}

TEST_F(PhoneFixture, ButtonTextAndDeviceDataBoundsAndFunctions) {
  HDRVPHONE h = OpenPhone(0);
  struct Case {
    DWORD func, textsize, devsize;
    LONG want;
    int pbx;
  };
  const Case cases[] = {
      {0x80000100, 0, 0, 11, 900},  {0x80000263, 0, 0, 11, 1099}, {0x80000064, 0, 0, 11, 100},
      {0x80000065, 0, 0, PHONEERR_INVALPARAM, 0}, {0x80000300, 0, 0, PHONEERR_INVALPARAM, 0},
      {0x80000164, 0, 0, 11, 356},  {0x800001FF, 0, 0, 11, 511},  {0x80000264, 0, 0, PHONEERR_INVALPARAM, 0},
      {0x800000FF, 0, 0, PHONEERR_INVALPARAM, 0}, {0x00000001, 0, 0, PHONEERR_INVALPARAM, 0},
      {0x80000001, 257, 0, PHONEERR_INVALPARAM, 0}, {0x80000001, 0, 33, PHONEERR_INVALPARAM, 0},
  };
  for (const Case &c : cases) {
    BYTE buf[400] = {};
    PHONEBUTTONINFO *bi = (PHONEBUTTONINFO *)buf;
    bi->dwTotalSize = sizeof(buf);
    bi->dwButtonFunction = c.func;
    bi->dwButtonTextSize = c.textsize;
    bi->dwButtonTextOffset = 40;
    bi->dwDevSpecificSize = c.devsize;
    bi->dwDevSpecificOffset = 40;
    LONG rc = TSPI_phoneSetButtonInfo(11, h, 30, bi);
    EXPECT_EQ(rc, c.want) << std::hex << c.func;
    if (rc == 11) {
      Bytes f = NextFrame();
      ASSERT_EQ(f.size(), 17u);
      EXPECT_EQ(f[4], 0x35);
      EXPECT_EQ(f[11], 30);
      EXPECT_EQ(f[12] | (f[13] << 8), c.pbx);
    }
  }
  // The text is converted and terminated; device data is carried.
  BYTE buf[200] = {};
  PHONEBUTTONINFO *bi = (PHONEBUTTONINFO *)buf;
  bi->dwTotalSize = sizeof(buf);
  bi->dwButtonFunction = 0x80000105;
  const char16_t ab[] = u"AB";
  memcpy(buf + 40, ab, 4);
  bi->dwButtonTextSize = 4;
  bi->dwButtonTextOffset = 40;
  memcpy(buf + 60, "\x07\x08", 2);
  bi->dwDevSpecificSize = 2;
  bi->dwDevSpecificOffset = 60;
  EXPECT_EQ(TSPI_phoneSetButtonInfo(12, h, 30, bi), 12);
  EXPECT_EQ(NextFrame(), Frame(0x35, 12, {30, 905 & 0xFF, 905 >> 8, 2, 7, 8, 0}));
  EXPECT_STREQ(buttons[0][30].ButtonText, "AB");
  // An offset outside the structure is refused before anything is kept.
  bi->dwButtonTextOffset = 198;
  EXPECT_EQ(TSPI_phoneSetButtonInfo(13, h, 31, bi), PHONEERR_INVALPARAM);
  EXPECT_STREQ(buttons[0][31].ButtonText, "");
  // Size 0 clears the text: the query reports the table's name again.
  buttons[0][30].FunctionNum = 905;
  bi->dwButtonTextSize = 0;
  bi->dwButtonTextOffset = 0;
  EXPECT_EQ(TSPI_phoneSetButtonInfo(14, h, 30, bi), 14);
  NextFrame();
  BYTE q[200] = {};
  PHONEBUTTONINFO *r = (PHONEBUTTONINFO *)q;
  r->dwTotalSize = sizeof(q);
  ASSERT_EQ(TSPI_phoneGetButtonInfo(h, 30, r), 0);
  EXPECT_EQ(Text(q, r->dwButtonTextOffset, r->dwButtonTextSize), "LOOPKEY");
}

TEST_F(PhoneFixture, SetRequestFrames) {
  HDRVPHONE h = OpenPhone(0);
  const char disp[] = "\x02XYZ";
  char wide[140];
  memset(wide, 'Q', sizeof(wide));
  wide[0] = 1;
  struct Case {
    const char *name;
    std::function<LONG()> call;
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {"display row 2 col 5 size 4", [&] { return TSPI_phoneSetDisplay(21, h, 2, 5, (LPCWSTR)disp, 4); },
       Frame(0x24, 21, {2, 5, 9, 2, ' ', ' ', ' ', ' ', ' ', 'X', 'Y', 'Z', 0})},
      {"display col 120 size 8", [&] { return TSPI_phoneSetDisplay(22, h, 1, 120, (LPCWSTR)wide, 8); },
       [] {
         Bytes p = {1, 120, 128, 1};
         for (int k = 0; k < 120; k++) p.push_back(' ');
         for (int k = 0; k < 7; k++) p.push_back('Q');
         p.push_back(0);
         return Frame(0x24, 22, p);
       }()},
      {"speaker to mic-speaker", [&] { return TSPI_phoneSetHookSwitch(23, h, 2, 8); }, Frame(0x3A, 23, {2, 8})},
      {"lamp flash", [&] { return TSPI_phoneSetLamp(24, h, 226, PHONELAMPMODE_FLASH); }, Frame(0x23, 24, {226, 1, 0, 1})},
      {"ring 10", [&] { return TSPI_phoneSetRing(25, h, 10, 0xFFFF); }, Frame(0x26, 25, {1, 0, 15, 2})},
      {"ring 9", [&] { return TSPI_phoneSetRing(26, h, 9, 0x1111); }, Frame(0x26, 26, {9, 0, 1, 1})},
      {"handset 0x8888", [&] { return TSPI_phoneSetVolume(27, h, 1, 0x8888); }, Frame(0x25, 27, {1, 0})},
      {"handset 0xFFFF", [&] { return TSPI_phoneSetVolume(28, h, 1, 0xFFFF); }, Frame(0x25, 28, {1, 7})},
      {"headset 0", [&] { return TSPI_phoneSetVolume(29, h, 4, 0); }, Frame(0x25, 29, {4, 15})},
      {"speaker 0xFFFF", [&] { return TSPI_phoneSetVolume(30, h, 2, 0xFFFF); }, Frame(0x25, 30, {2, 15})},
  };
  for (const Case &c : cases) {
    LONG rc = c.call();
    EXPECT_GT(rc, 0) << c.name;
    EXPECT_EQ(NextFrame(), c.frame) << c.name;
    EXPECT_EQ(phn[0].pending_request, (DWORD)rc) << c.name;
  }
  EXPECT_EQ(phn[0].pending_kind, (DWORD)VTSP_PHRQ_SETVOLUME);
  EXPECT_EQ(phn[0].pending_count, (DWORD)cases.size());
}

struct Dev {
  const char *text;
  LONG want;  // 0: the request ID comes back
  Bytes params;
  BYTE func;
  int lenfield;
};

TEST_F(PhoneFixture, DeviceSpecificCommands) {
  HDRVPHONE h = OpenPhone(0);
  const std::vector<Dev> cases = {
      {"DS:3", 0, Cat({PortHex(), {1, 3}}), 0x36, -1},
      {"DS:03", 0, Cat({PortHex(), {1, 3}}), 0x36, -1},
      {"DS:", PHONEERR_INVALPARAM, {}, 0, 0},
      {"DS:8", PHONEERR_INVALPARAM, {}, 0, 0},
      {"DE:", 0, Cat({PortHex(), {0, 0}}), 0x36, -1},
      {"DE:1", PHONEERR_INVALPARAM, {}, 0, 0},
      {"LS:1,2", 0, {1, 2, 1, 2}, 0x39, -1},
      {"LS:1,", 0, {1, 1, 1}, 0x39, -1},
      {"LS:1A,3", 0, {1, 2, 0x1A, 3}, 0x39, -1},
      {"LS:123", PHONEERR_INVALPARAM, {}, 0, 0},
      {"LS:E3", PHONEERR_INVALBUTTONLAMPID, {}, 0, 0},
      {"LS:G,1", PHONEERR_INVALPARAM, {}, 0, 0},
      {"LE:", 0, {0, 0}, 0x39, -1},
      {"BC:5=2", 0, {5, 2}, 0x22, -1},
      {"BC:1A=1", 0, {0x1A, 1}, 0x22, -1},
      {"BC:5=4", PHONEERR_INVALPARAM, {}, 0, 0},
      {"BC:5=0", PHONEERR_INVALPARAM, {}, 0, 0},
      {"BC:5=", PHONEERR_INVALPARAM, {}, 0, 0},
      {"BC:E3=1", PHONEERR_INVALBUTTONLAMPID, {}, 0, 0},
      {"BC:5=1234", PHONEERR_INVALPARAM, {}, 0, 0},
      {"GT:1,1500", 0, Cat({{1, 0}, LE32(1500), {0}}), 0x38, 16},
      {"GT:1,5", 0, Cat({{1, 0}, LE32(5), {0}}), 0x38, 16},
      {"GT:3,100", PHONEERR_INVALPARAM, {}, 0, 0},
      {"GT:1,-5", PHONEERR_INVALPARAM, {}, 0, 0},
      {"GT:X,100", PHONEERR_INVALPARAM, {}, 0, 0},
      {"GT:1,", PHONEERR_INVALPARAM, {}, 0, 0},
      {"SL:5=3,1", 0, {5, 3, 0, 1}, 0x23, -1},
      {"SL:5=8,1", PHONEERR_INVALLAMPMODE, {}, 0, 0},
      {"SL:5=3,3", PHONEERR_INVALPARAM, {}, 0, 0},
      {"SL:5=3;1", PHONEERR_INVALPARAM, {}, 0, 0},
      {"SL:1A=3,", PHONEERR_INVALPARAM, {}, 0, 0},
      {"GP:", PHONEERR_INVALPARAM, {}, 0, 0},
      {"ZZ:", PHONEERR_INVALPARAM, {}, 0, 0},
      {"GL", PHONEERR_INVALPARAM, {}, 0, 0},
  };
  DWORD id = 100;
  for (const Dev &c : cases) {
    std::string p = c.text;
    LONG rc = TSPI_phoneDevSpecific(++id, h, p.data(), (DWORD)p.size());
    if (c.want != 0) {
      EXPECT_EQ(rc, c.want) << c.text;
      continue;
    }
    EXPECT_EQ(rc, (LONG)id) << c.text;
    EXPECT_EQ(NextFrame(), Frame(c.func, id, c.params, c.lenfield)) << c.text;
  }
  EXPECT_TRUE(Quiet());
  // A closed phone is refused by the handle check.
  std::string p = "LE:";
  EXPECT_EQ(TSPI_phoneDevSpecific(1, H(2), p.data(), 3), PHONEERR_INVALPHONESTATE);
}

// Commands refused for their contents leave their text in the log.
TEST_F(PhoneFixture, RefusedDeviceSpecificCommandsAreLogged) {
  HDRVPHONE h = OpenPhone(0);
  buttons[0][5].dwLampMode = PHONELAMPMODE_STEADY;
  auto log = [&] {
    std::ifstream f(plat_NativePath("C:\\TLV") + "/Log/Tsp.Log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  struct Case {
    std::string text;
    LONG want;
    const char *logged;
  } cases[] = {
      {"LS:123", PHONEERR_INVALPARAM, "TSPI_phoneDevSpecific ERROR CmdCode 無効 <[123]dwSize[6] k[0]>"},
      {"LS:1,234", PHONEERR_INVALPARAM, "TSPI_phoneDevSpecific ERROR CmdCode 無効 <[1,234]dwSize[8] k[2]>"},
      {"BC:5=4", PHONEERR_INVALPARAM, "TSPI_phoneDevSpecific ERROR CmdCode 範囲無効 <CmdCode[4]>"},
      {"GT:3,100", PHONEERR_INVALPARAM, "TSPI_phoneDevSpecific ERROR <dwToneMode[3]>"},
      {"SL:5=3;1", PHONEERR_INVALPARAM, "TSPI_phoneDevSpecific ERROR END ,位置ずれ "},
      // The log ends a text at its first "!".
      {std::string("GL:5=\0\0\0", 8), PHONEERR_INVALPARAM, "TSPI_phoneDevSpecific Size ERROR <dwSize[8]]"},
      {std::string("GL:5=\0\0", 7), PHONEERR_NOMEM,
       "TSPI_phoneDevSpecific ERROR RETERN Filter1[0x00000000] dwLampMode[0x0004]"},
  };
  for (auto &c : cases) {
    size_t before = log().size();
    std::string p = c.text;
    EXPECT_EQ(TSPI_phoneDevSpecific(7, h, p.data(), (DWORD)p.size()), c.want) << c.logged;
    std::string added = log().substr(before);
    EXPECT_NE(added.find(c.logged), std::string::npos) << c.logged << ": " << added;
  }
  EXPECT_TRUE(Quiet());
}

TEST_F(PhoneFixture, GetLampCommandAndGetLampAnswerOnlyAfterLampMessages) {
  HDRVPHONE h = OpenPhone(0);
  buttons[0][5].dwLampMode = PHONELAMPMODE_WINK;
  buttons[0][5].dwLampColor = 2;
  char gl[7] = {'G', 'L', ':', '5', '=', 0, 0};
  DWORD mode = 0;
  EXPECT_EQ(TSPI_phoneDevSpecific(41, h, gl, 7), PHONEERR_NOMEM);
  EXPECT_EQ(TSPI_phoneGetLamp(h, 5, &mode), PHONEERR_NOMEM);
  ASSERT_EQ(TSPI_phoneSetStatusMessages(h, PHONESTATE_LAMP, 0, 0), 0);
  NextFrame();
  EXPECT_EQ(TSPI_phoneDevSpecific(42, h, gl, 7), 42);
  EXPECT_EQ(gl[5], 2);
  EXPECT_EQ(gl[6], 2);
  EXPECT_EQ(TSPI_phoneDevSpecific(43, h, gl, 8), PHONEERR_INVALPARAM);
  auto c = Completions();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].id, 42u);
  EXPECT_EQ(c[0].result, 0);
  EXPECT_EQ(TSPI_phoneGetLamp(h, 5, &mode), 0);
  EXPECT_EQ(mode, (DWORD)PHONELAMPMODE_WINK);
  EXPECT_EQ(TSPI_phoneGetLamp(h, 6, &mode), PHONEERR_NOMEM) << "lamp mode unknown";
  EXPECT_TRUE(Quiet());
}

TEST_F(PhoneFixture, DevCapsFixedPartVariablePartsAndTooSmall) {
  std::vector<BYTE> big(2000);
  PHONECAPS *c = (PHONECAPS *)big.data();
  c->dwTotalSize = 196;
  ASSERT_EQ(TSPI_phoneGetDevCaps(kPhoneBase, 0x20001, 0, c), 0);
  EXPECT_EQ(c->dwUsedSize, 196u);
  std::string prov = "Orvela Telephony Service Provider";
  std::string name = "EXTENSION 201 Keyset";
  DWORD classes = 0;
  for (const char *k : {"tapi/line", "tapi/phone", "wave/in", "wave/out", "wave", "wave/in/line", "wave/out/line",
                        "wave/in/phone", "wave/out/phone", "comm"})
    classes += 2 * (DWORD)(strlen(k) + 1);
  DWORD need = 196 + 2 * (DWORD)(prov.size() + 1) + 2 * (DWORD)(name.size() + 1) + classes;
  EXPECT_EQ(c->dwNeededSize, need);
  EXPECT_EQ(c->dwProviderInfoSize, 0u);
  c->dwTotalSize = (DWORD)big.size();
  ASSERT_EQ(TSPI_phoneGetDevCaps(kPhoneBase, 0x20001, 0x20000, c), 0);
  EXPECT_EQ(c->dwUsedSize, need);
  EXPECT_EQ(Text(c, c->dwProviderInfoOffset, c->dwProviderInfoSize), prov);
  EXPECT_EQ(Text(c, c->dwPhoneNameOffset, c->dwPhoneNameSize), name);
  EXPECT_EQ(Text(c, c->dwDeviceClassesOffset, c->dwDeviceClassesSize), "tapi/line");
  EXPECT_EQ(Text(c, c->dwDeviceClassesOffset + 20, 22), "tapi/phone");
  EXPECT_EQ(c->dwNumButtonLamps, 227u);
  EXPECT_EQ(c->dwPhoneFeatures, 0xFF17BC5u);
  EXPECT_EQ(c->dwPhoneStates, 0x81B7FFu);
  EXPECT_EQ(c->dwPermanentPhoneID, 0x10000u + kPhoneBase);
  // A port kind without a name ends the name with the blank.
  ASSERT_EQ(TSPI_phoneGetDevCaps(kPhoneBase + 3, 0x20001, 0, c), 0);
  EXPECT_EQ(Text(c, c->dwPhoneNameOffset, c->dwPhoneNameSize), "EXTENSION 204 S0-Bus");
  ext[3].term_kind = 9;
  ASSERT_EQ(TSPI_phoneGetDevCaps(kPhoneBase + 3, 0x20001, 0, c), 0);
  EXPECT_EQ(Text(c, c->dwPhoneNameOffset, c->dwPhoneNameSize), "EXTENSION 204 ");
  // Below the fixed part nothing past the header is written.
  memset(big.data(), 0xEE, big.size());
  c->dwTotalSize = 195;
  EXPECT_EQ(TSPI_phoneGetDevCaps(kPhoneBase, 0x20001, 0, c), PHONEERR_STRUCTURETOOSMALL);
  EXPECT_EQ(c->dwNeededSize, 196u);
  EXPECT_EQ(big[12], 0xEE);
  EXPECT_EQ(TSPI_phoneGetDevCaps(kPhoneBase, 0x20001, 0x10000, c), PHONEERR_INCOMPATIBLEEXTVERSION);
}

TEST_F(PhoneFixture, QueriesReadThePhoneEntry) {
  HDRVPHONE h = OpenPhone(0);
  VTSP_PHNTBL &p = phn[0];
  p.dwHandsetVolume = 0;
  p.dwSpeakerVolume = 8;
  p.dwHeadsetVolume = 15;
  p.ring_mode = 11;
  p.ring_volume = 20;  // above the table: read as 15
  p.dwSpeakerHookSwitchMode = PHONEHOOKSWITCHMODE_MICSPEAKER;
  DWORD v = 0;
  EXPECT_EQ(TSPI_phoneGetVolume(h, 1, &v), 0);
  EXPECT_EQ(v, 0x8888u);
  EXPECT_EQ(TSPI_phoneGetVolume(h, 2, &v), 0);
  EXPECT_EQ(v, 0x8888u);
  EXPECT_EQ(TSPI_phoneGetVolume(h, 4, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(dll_PhoneVolumeB(7), 0xFFFFu);
  EXPECT_EQ(dll_PhoneVolumeB(8), 0x7777u);
  EXPECT_EQ(TSPI_phoneGetHookSwitch(h, &v), 0);
  EXPECT_EQ(v, (DWORD)PHONEHOOKSWITCHDEV_SPEAKER);
  // Display: refused until display messages are asked for.
  memset(p.display, ' ', 84);
  memcpy(p.display, "HELLO", 5);
  p.display[84] = 0;
  p.display_mode = 1;
  BYTE vb[200] = {};
  VARSTRING *vs = (VARSTRING *)vb;
  vs->dwTotalSize = sizeof(vb);
  EXPECT_EQ(TSPI_phoneGetDisplay(h, vs), PHONEERR_NOMEM);
  ASSERT_EQ(TSPI_phoneSetStatusMessages(h, PHONESTATE_DISPLAY, 0, 0), 0);
  NextFrame();
  // Below the fixed part: the function's failure value (TAPI's own check of
  // the application's structure answers "too small" before it comes here),
  // with the size it needs.
  vs->dwTotalSize = 23;
  EXPECT_EQ(TSPI_phoneGetDisplay(h, vs), PHONEERR_OPERATIONFAILED);
  EXPECT_EQ(vs->dwNeededSize, 24u);
  vs->dwTotalSize = 24;
  EXPECT_EQ(TSPI_phoneGetDisplay(h, vs), 0);
  EXPECT_EQ(vs->dwNeededSize, 24u + 85u);
  EXPECT_EQ(vs->dwStringSize, 0u);
  vs->dwTotalSize = sizeof(vb);
  ASSERT_EQ(TSPI_phoneGetDisplay(h, vs), 0);
  EXPECT_EQ(vs->dwStringSize, 85u);
  EXPECT_EQ(vb[24], 2) << "Shift-JIS display";
  EXPECT_EQ(memcmp(vb + 25, "HELLO", 5), 0);
  // Status: fixed part, then the display when it fits.
  std::vector<BYTE> sb(400);
  PHONESTATUS *s = (PHONESTATUS *)sb.data();
  s->dwTotalSize = 103;
  EXPECT_EQ(TSPI_phoneGetStatus(h, s), PHONEERR_STRUCTURETOOSMALL);
  EXPECT_EQ(s->dwNeededSize, 104u);
  s->dwTotalSize = 104;
  ASSERT_EQ(TSPI_phoneGetStatus(h, s), 0);
  EXPECT_EQ(s->dwNeededSize, 104u + 170u);
  EXPECT_EQ(s->dwDisplaySize, 0u);
  s->dwTotalSize = (DWORD)sb.size();
  ASSERT_EQ(TSPI_phoneGetStatus(h, s), 0);
  EXPECT_EQ(s->dwStatusFlags, (DWORD)PHONESTATUSFLAGS_CONNECTED);
  EXPECT_EQ(s->dwRingMode, 11u);
  EXPECT_EQ(s->dwRingVolume, 0xFFFFu);
  EXPECT_EQ(s->dwHandsetVolume, 0x8888u);
  EXPECT_EQ(s->dwSpeakerVolume, 0x8888u);
  EXPECT_EQ(s->dwHeadsetVolume, 0u);
  EXPECT_EQ(Text(s, s->dwDisplayOffset, s->dwDisplaySize).substr(0, 5), "HELLO");
  // GetID: a structure below fixed part + 4 says what it needs.
  BYTE ib[28] = {};
  VARSTRING *id = (VARSTRING *)ib;
  id->dwTotalSize = 27;
  EXPECT_EQ(TSPI_phoneGetID(h, id, u"tapi/phone", nullptr), PHONEERR_STRUCTURETOOSMALL);
  EXPECT_EQ(id->dwNeededSize, 28u);
  id->dwTotalSize = 28;
  ASSERT_EQ(TSPI_phoneGetID(h, id, u"tapi/phone", nullptr), 0);
  DWORD dev = 0;
  memcpy(&dev, ib + 24, 4);
  EXPECT_EQ(dev, kPhoneBase);
  HICON icon = nullptr;
  EXPECT_EQ(TSPI_phoneGetIcon(kPhoneBase, u"TAPI/PHONE", &icon), 0);
  EXPECT_EQ(TSPI_phoneGetIcon(kPhoneBase, u"tapi/line", &icon), PHONEERR_INVALDEVICECLASS);
}

TEST_F(PhoneFixture, ButtonInfoOfProgrammableAndFixedKeys) {
  HDRVPHONE h = OpenPhone(0);
  struct Case {
    DWORD id;
    WORD func;
    const char *text;
    DWORD mode, function;
  };
  buttons[0][40].FunctionNum = 905;
  buttons[0][41].FunctionNum = 1001;
  buttons[0][42].FunctionNum = 0;
  buttons[0][43].FunctionNum = 150;
  const Case cases[] = {
      {40, 905, "LOOPKEY", PHONEBUTTONMODE_CALL, 0x80000105},
      {41, 1001, "ALTKEY", 0, 0x80000201},
      {42, 0, "NOT DEFINE", 0, 0x80000000},
      {43, 150, "", 0, 0x80000096},
  };
  for (const Case &c : cases) {
    BYTE q[300] = {};
    PHONEBUTTONINFO *r = (PHONEBUTTONINFO *)q;
    r->dwTotalSize = sizeof(q);
    ASSERT_EQ(TSPI_phoneGetButtonInfo(h, c.id, r), 0) << c.id;
    EXPECT_EQ(Text(q, r->dwButtonTextOffset, r->dwButtonTextSize), c.text) << c.id;
    EXPECT_EQ(r->dwButtonFunction, c.function) << c.id;
    if (c.mode != 0) {
      EXPECT_EQ(r->dwButtonMode, c.mode) << c.id;
    }
  }
  // Too small for the text: the whole size is needed.
  BYTE q[40] = {};
  PHONEBUTTONINFO *r = (PHONEBUTTONINFO *)q;
  r->dwTotalSize = 40;
  EXPECT_EQ(TSPI_phoneGetButtonInfo(h, 40, r), PHONEERR_STRUCTURETOOSMALL);
  EXPECT_EQ(r->dwNeededSize, 40u + 14u);
  r->dwTotalSize = 39;
  EXPECT_EQ(TSPI_phoneGetButtonInfo(h, 40, r), PHONEERR_STRUCTURETOOSMALL);
  EXPECT_EQ(r->dwNeededSize, 40u);
  // The additional text is device-specific data; a full text field is measured
  // inside its bounds.
  memcpy(buttons[0][40].AddText, "ADD", 3);
  memset(buttons[0][44].ButtonText, 'X', 256);
  BYTE big[800] = {};
  r = (PHONEBUTTONINFO *)big;
  r->dwTotalSize = sizeof(big);
  ASSERT_EQ(TSPI_phoneGetButtonInfo(h, 40, r), 0);
  EXPECT_EQ(Text(big, r->dwDevSpecificOffset, r->dwDevSpecificSize), "ADD");
  EXPECT_EQ(TSPI_phoneGetButtonInfo(h, 44, r), PHONEERR_OPERATIONFAILED);
  // Additional texts as long as the PBX's button event stores them are
  // reported whole, not refused.
  for (size_t n : {(size_t)31, (size_t)32, sizeof(VTSP_BTNLAMPTBL::AddText) - 1}) {
    std::string add(n, 'A');
    memset(buttons[0][40].AddText, 0, sizeof(buttons[0][40].AddText));
    memcpy(buttons[0][40].AddText, add.data(), n);
    ASSERT_EQ(TSPI_phoneGetButtonInfo(h, 40, r), 0) << n;
    EXPECT_EQ(Text(big, r->dwDevSpecificOffset, r->dwDevSpecificSize), add) << n;
  }
}

TEST_F(PhoneFixture, FirstPartyMatrix) {
  HDRVPHONE h = OpenPhone(0);
  G_tsp_bastblp->tsp_mode = VTSP_MODE_1STPARTY;
  DWORD v = 0;
  HDRVPHONE out = nullptr;
  BYTE buf[300] = {};
  ((DWORD *)buf)[0] = sizeof(buf);
  std::string ds = "DE:";
  const std::vector<std::pair<const char *, std::function<LONG()>>> unavail = {
      {"Open", [&] { return TSPI_phoneOpen(kPhoneBase + 1, 0, &out, 0x20001, OnPhone); }},
      {"Close", [&] { return TSPI_phoneClose(h); }},
      {"DevSpecific", [&] { return TSPI_phoneDevSpecific(1, h, ds.data(), 3); }},
      {"GetDevCaps", [&] { return TSPI_phoneGetDevCaps(kPhoneBase, 0x20001, 0, (PHONECAPS *)buf); }},
      {"GetDisplay", [&] { return TSPI_phoneGetDisplay(h, (VARSTRING *)buf); }},
      {"GetExtensionID", [&] { return TSPI_phoneGetExtensionID(kPhoneBase, 0x20001, (PHONEEXTENSIONID *)buf); }},
      {"GetIcon", [&] { HICON i; return TSPI_phoneGetIcon(kPhoneBase, u"tapi/phone", &i); }},
      {"GetID", [&] { return TSPI_phoneGetID(h, (VARSTRING *)buf, u"tapi/phone", nullptr); }},
      {"GetStatus", [&] { return TSPI_phoneGetStatus(h, (PHONESTATUS *)buf); }},
      {"NegotiateExtVersion", [&] { return TSPI_phoneNegotiateExtVersion(kPhoneBase, 0x20001, 0, 0x20000, &v); }},
      {"NegotiateTSPIVersion", [&] { return TSPI_phoneNegotiateTSPIVersion(kPhoneBase, 0x20001, 0x20001, &v); }},
      {"SelectExtVersion", [&] { return TSPI_phoneSelectExtVersion(h, 0); }},
      {"SetButtonInfo", [&] { return TSPI_phoneSetButtonInfo(1, h, 1, (PHONEBUTTONINFO *)buf); }},
      {"SetDisplay", [&] { return TSPI_phoneSetDisplay(1, h, 1, 0, (LPCWSTR) "ab", 2); }},
      {"SetHookSwitch", [&] { return TSPI_phoneSetHookSwitch(1, h, 2, 8); }},
      {"SetLamp", [&] { return TSPI_phoneSetLamp(1, h, 1, 2); }},
      {"SetRing", [&] { return TSPI_phoneSetRing(1, h, 1, 0); }},
      {"SetStatusMessages", [&] { return TSPI_phoneSetStatusMessages(h, 0, 0, 0); }},
      {"SetVolume", [&] { return TSPI_phoneSetVolume(1, h, 2, 0); }},
  };
  for (auto &[name, fn] : unavail) EXPECT_EQ(fn(), PHONEERR_OPERATIONUNAVAIL) << name;
  // Not refused for the mode: the handle check decides (no phone is open in
  // a first-party provider).
  phn[0].phoneState = VTSP_PHONE_CLOSED;
  EXPECT_EQ(TSPI_phoneGetButtonInfo(h, 1, (PHONEBUTTONINFO *)buf), PHONEERR_INVALPHONESTATE);
  EXPECT_EQ(TSPI_phoneGetHookSwitch(h, &v), PHONEERR_INVALPHONESTATE);
  EXPECT_EQ(TSPI_phoneGetLamp(h, 1, &v), PHONEERR_INVALPHONESTATE);
  EXPECT_EQ(TSPI_phoneGetVolume(h, 1, &v), PHONEERR_INVALPHONESTATE);
  EXPECT_TRUE(Quiet());
}

TEST_F(PhoneFixture, RecoveryRefusesRequestsAndQueries) {
  HDRVPHONE h = OpenPhone(0);
  G_tsp_bastblp->PnPthread_state = VTSP_SERVICE;
  DWORD v = 0;
  BYTE buf[300] = {};
  ((DWORD *)buf)[0] = sizeof(buf);
  std::string ds = "DE:";
  HDRVPHONE out = nullptr;
  const std::vector<std::pair<const char *, std::function<LONG()>>> cases = {
      {"Open", [&] { return TSPI_phoneOpen(kPhoneBase + 1, 0, &out, 0x20001, OnPhone); }},
      {"DevSpecific", [&] { return TSPI_phoneDevSpecific(1, h, ds.data(), 3); }},
      {"SetStatusMessages", [&] { return TSPI_phoneSetStatusMessages(h, 0, 0, 0); }},
      {"SetLamp", [&] { return TSPI_phoneSetLamp(1, h, 1, 2); }},
      {"SetVolume", [&] { return TSPI_phoneSetVolume(1, h, 2, 0); }},
      {"GetStatus", [&] { return TSPI_phoneGetStatus(h, (PHONESTATUS *)buf); }},
      {"GetHookSwitch", [&] { return TSPI_phoneGetHookSwitch(h, &v); }},
      {"GetVolume", [&] { return TSPI_phoneGetVolume(h, 1, &v); }},
      {"GetDisplay", [&] { return TSPI_phoneGetDisplay(h, (VARSTRING *)buf); }},
  };
  for (auto &[name, fn] : cases) EXPECT_EQ(fn(), PHONEERR_OPERATIONFAILED) << name;
  EXPECT_TRUE(Quiet());
  G_tsp_bastblp->PnPthread_state = 0;
}

TEST_F(PhoneFixture, QueueFullAndVersions) {
  HDRVPHONE h = OpenPhone(0);
  G_tsp_bastblp->DlltoReq_QueCount = VTSP_QUEUE_LIMIT;
  EXPECT_EQ(TSPI_phoneSetLamp(1, h, 1, 2), PHONEERR_RESOURCEUNAVAIL);
  EXPECT_EQ(phn[0].pending_count, 0u);
  EXPECT_EQ(phn[0].pending_kind, (DWORD)VTSP_PHRQ_NONE);
  G_tsp_bastblp->DlltoReq_QueCount = 0;
  DWORD v = 0;
  EXPECT_EQ(TSPI_phoneNegotiateExtVersion(kPhoneBase, 0x20001, 0x10000, 0x20000, &v), 0);
  EXPECT_EQ(v, 0x20000u);
  EXPECT_EQ(TSPI_phoneNegotiateTSPIVersion(kPhoneBase, 0x10004, 0x30000, &v), 0);
  EXPECT_EQ(v, 0x20001u);
  PHONEEXTENSIONID e;
  memset(&e, 0xAA, sizeof(e));
  EXPECT_EQ(TSPI_phoneGetExtensionID(kPhoneBase, 0x20001, &e), 0);
  EXPECT_EQ(e.dwExtensionID0 | e.dwExtensionID3, 0u);
  EXPECT_EQ(TSPI_phoneSelectExtVersion(h, 0x12345), 0);
}

} // namespace
