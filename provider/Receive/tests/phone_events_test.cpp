// The phone events over the receive fixture: each handler's change of the
// phone entry and its TAPI message, the edge cases of buttons, lamps, ring,
// display, volume, hook switch and button information, bad PBX input as one
// table (nothing written outside the entry, no stray message), and phone
// events racing the exports' close and queries.
#include "rcv_fixture.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <tapi/phone_consts.h>
#include <tspi.h>

#include "vtsp_phone.h"

using namespace rcvtest;

namespace {

struct Msg {
  HTAPIPHONE ht;
  DWORD msg, p1, p2, p3;
  bool operator==(const Msg &o) const {
    return ht == o.ht && msg == o.msg && p1 == o.p1 && p2 == o.p2 && p3 == o.p3;
  }
};
std::mutex g_mu;
std::vector<Msg> g_msgs;
void CALLBACK OnPhone(HTAPIPHONE ht, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3) {
  std::lock_guard<std::mutex> l(g_mu);
  g_msgs.push_back({ht, msg, (DWORD)p1, (DWORD)p2, (DWORD)p3});
}

const HTAPIPHONE kHt = (HTAPIPHONE)(uintptr_t)0x200;

class PhoneEvents : public RcvTest {
 protected:
  // Two extra records behind the table show a write past its end.
  std::vector<VTSP_BTNLAMPTBL> btn = std::vector<VTSP_BTNLAMPTBL>(VTSP_BTNLAMP_NUM + 2);

  void SetUp() override {
    RcvTest::SetUp();
    if (HasFatalFailure()) return;
    G_tsp_bastblp->TelType = 1;
    phn[0].phoneState = 1;
    phn[0].lpfnEventProc = OnPhone;
    phn[0].btnlamptblp = btn.data();
    phn[0].btnlamp_num = VTSP_BTNLAMP_NUM;
    phn[0].dwNumButtonLamps = VTSP_BTNLAMP_NUM;
    phn[1].lpfnEventProc = OnPhone;
    memset(btn.data() + VTSP_BTNLAMP_NUM, 0x5A, 2 * sizeof(VTSP_BTNLAMPTBL));
    std::lock_guard<std::mutex> l(g_mu);
    g_msgs.clear();
  }
  void TearDown() override {
    for (DWORD k = 0; k < 2 * sizeof(VTSP_BTNLAMPTBL); k++)
      ASSERT_EQ(((BYTE *)(btn.data() + VTSP_BTNLAMP_NUM))[k], 0x5A) << "written past the button table";
    RcvTest::TearDown();
  }

  static VTSP_EVENTPART Ev(std::vector<std::string> items) {
    VTSP_EVENTPART e;
    memset(&e, 0, sizeof(e));
    e.kind = 'e';
    memcpy(e.myport, "E001", 4);
    memcpy(e.keyno, "000", 3);
    for (size_t k = 0; k < items.size(); k++) {
      e.item[k].len = (DWORD)items[k].size();
      memcpy(e.item[k].data, items[k].data(), items[k].size());
    }
    return e;
  }
  static std::string B(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) s.push_back((char)x);
    return s;
  }
  // Runs a handler as the dispatcher does: under the port's "LINE" lock.
  static int Run(VTSP_EVT_PORTFN fn, VTSP_EVENTPART ev, DWORD key = 0, DWORD flag = VTSP_EXTK_EXT, DWORD idx = 0) {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    EXPECT_EQ(com_ShiteiSemLock(VTSP_LOCK_LINE, "E001", INFINITE, &c, &d), 0);
    int rc = fn(flag, idx, key, &ev);
    com_ShiteiSemUnLock(VTSP_LOCK_LINE, "E001", &c, &d);
    return rc;
  }
  static std::vector<Msg> Msgs() {
    std::lock_guard<std::mutex> l(g_mu);
    std::vector<Msg> m = g_msgs;
    g_msgs.clear();
    return m;
  }
};

TEST_F(PhoneEvents, ButtonModeFromTheLineKeyOrTheTelephoneTable) {
  btn[30].FunctionNum = 901;
  btn[80].FunctionNum = 901;
  EXPECT_EQ(Run(rcv_Event_Button, Ev({B({30}), B({0})})), 0);
  EXPECT_EQ(Msgs(), (std::vector<Msg>{{kHt, PHONE_BUTTON, 30, PHONEBUTTONMODE_CALL, PHONEBUTTONSTATE_DOWN}}));
  EXPECT_EQ(btn[30].dwButtonState, (DWORD)PHONEBUTTONSTATE_DOWN);
  EXPECT_EQ(Run(rcv_Event_Button, Ev({B({80}), B({2})})), 0);
  auto m = Msgs();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].p2, com_convertGetBtnMode(80, &ext[0]));
  EXPECT_EQ(m[0].p3, 3u);
  EXPECT_EQ(Run(rcv_Event_Button, Ev({B({80}), B({9})})), 0);
  EXPECT_EQ(Msgs()[0].p3, (DWORD)PHONEBUTTONSTATE_UNKNOWN);
  EXPECT_EQ(Run(rcv_Event_Button, Ev({B({80}), B({1})})), 0);
  EXPECT_EQ(Msgs()[0].p3, (DWORD)PHONEBUTTONSTATE_UP);
}

TEST_F(PhoneEvents, LampRingDisplayVolumeHookAndButtonInfo) {
  EXPECT_EQ(Run(rcv_Event_Lamp, Ev({B({7}), B({6}), B({2})})), 0);
  EXPECT_EQ(btn[7].dwLampMode, (DWORD)PHONELAMPMODE_DUMMY);
  EXPECT_EQ(btn[7].dwLampColor, 2u);
  EXPECT_EQ(Msgs(), (std::vector<Msg>{{kHt, PHONE_STATE, PHONESTATE_LAMP, 7, 0}}));

  // Ring: a repeat sends nothing; the volume alone; the second ring kind.
  phn[0].ring_mode = 3;
  phn[0].ring_volume = 4;
  EXPECT_EQ(Run(rcv_Event_Ring, Ev({B({3}), B({4}), B({1})})), 0);
  EXPECT_TRUE(Msgs().empty());
  EXPECT_EQ(Run(rcv_Event_Ring, Ev({B({3}), B({15}), B({1})})), 0);
  EXPECT_EQ(Msgs(), (std::vector<Msg>{{kHt, PHONE_STATE, PHONESTATE_RINGVOLUME, 65535, 0}}));
  EXPECT_EQ(Run(rcv_Event_Ring, Ev({B({2}), B({0}), B({2})})), 0);
  EXPECT_EQ(phn[0].ring2_mode, 11u);
  EXPECT_EQ(Msgs(), (std::vector<Msg>{{kHt, PHONE_STATE, PHONESTATE_RINGMODE, 11, 0}}));
  EXPECT_EQ(Run(rcv_Event_Ring, Ev({B({2}), B({0}), B({2})})), 0);
  EXPECT_TRUE(Msgs().empty());
  EXPECT_EQ(Run(rcv_Event_Ring, Ev({B({5}), B({1}), B({1})})), 0);
  EXPECT_EQ(Msgs(), (std::vector<Msg>{{kHt, PHONE_STATE, PHONESTATE_RINGMODE, 5, 0},
                                      {kHt, PHONE_STATE, PHONESTATE_RINGVOLUME, 0x1111, 0}}));

  // Display: 24-character rows land at the start of 28-character rows.
  std::string img24 = B({1}) + std::string(24, 'A') + std::string(24, 'B') + std::string(24, 'C');
  EXPECT_EQ(Run(rcv_Event_Display, Ev({img24})), 0);
  EXPECT_EQ(std::string(phn[0].display), std::string(24, 'A') + "    " + std::string(24, 'B') + "    " +
                                              std::string(24, 'C') + "    ");
  EXPECT_EQ(phn[0].bShiftJIS, 0u);
  EXPECT_EQ(Msgs(), (std::vector<Msg>{{kHt, PHONE_STATE, PHONESTATE_DISPLAY, 0, 0}}));
  std::string img28 = B({2}) + std::string(84, 'Z');
  EXPECT_EQ(Run(rcv_Event_Display, Ev({img28})), 0);
  EXPECT_EQ(std::string(phn[0].display), std::string(84, 'Z'));
  EXPECT_EQ(phn[0].bShiftJIS, 1u);
  EXPECT_EQ(phn[0].display_mode, 1u);
  Msgs();
  EXPECT_EQ(Run(rcv_Event_Display, Ev({})), 0);
  EXPECT_TRUE(Msgs().empty()) << "an empty display event changes nothing";

  EXPECT_EQ(Run(rcv_Event_Volume, Ev({B({3}), B({5})})), 0);
  EXPECT_EQ(phn[0].dwHandsetVolume, 5u);
  EXPECT_EQ(phn[0].dwSpeakerVolume, 5u);
  EXPECT_EQ(Msgs(), (std::vector<Msg>{{kHt, PHONE_STATE, 0x2400, 5, 0}}));

  EXPECT_EQ(Run(rcv_Event_HookSwitch, Ev({B({4}), B({0x1C})})), 0);
  EXPECT_EQ(phn[0].dwHeadsetHookSwitchMode, 0x0Cu);
  EXPECT_EQ(Msgs(), (std::vector<Msg>{{kHt, PHONE_STATE, PHONESTATE_HEADSETHOOKSWITCH, 0x0C, 0}}));

  strcpy(btn[40].ButtonText, "OWN");
  EXPECT_EQ(Run(rcv_Event_ButtonInfo, Ev({B({0x00, 0x03}), "KEYTEXT"}), 40), 0);
  EXPECT_EQ(btn[40].FunctionNum, 768);
  EXPECT_STREQ(btn[40].AddText, "KEYTEXT");
  EXPECT_STREQ(btn[40].ButtonText, "");
  EXPECT_EQ(Msgs(), (std::vector<Msg>{{kHt, PHONE_STATE, PHONESTATE_OTHER, 40, 0}}));
  // A text longer than the record holds is cut to 33 characters.
  EXPECT_EQ(Run(rcv_Event_ButtonInfo, Ev({B({1, 0}), std::string(60, 'T')}), 41), 0);
  EXPECT_EQ(std::string(btn[41].AddText), std::string(33, 'T'));
}

TEST_F(PhoneEvents, BadPbxInput) {
  VTSP_PHNTBL before = phn[0];
  std::vector<VTSP_BTNLAMPTBL> keep(btn.begin(), btn.begin() + VTSP_BTNLAMP_NUM);
  struct Case {
    const char *name;
    VTSP_EVT_PORTFN fn;
    VTSP_EVENTPART ev;
    DWORD key, flag, idx;
    int rc;
  };
  const std::vector<Case> cases = {
      {"button ID 227", rcv_Event_Button, Ev({B({227}), B({0})}), 0, 1, 0, -1},
      {"button ID 255", rcv_Event_Button, Ev({B({255}), B({0})}), 0, 1, 0, -1},
      {"lamp ID 227", rcv_Event_Lamp, Ev({B({227}), B({1}), B({1})}), 0, 1, 0, -1},
      {"lamp ID 255", rcv_Event_Lamp, Ev({B({255}), B({1}), B({1})}), 0, 1, 0, -1},
      {"3B key 227", rcv_Event_ButtonInfo, Ev({B({1, 0}), "X"}), 227, 1, 0, -1},
      {"3B key 999", rcv_Event_ButtonInfo, Ev({B({1, 0}), "X"}), 999, 1, 0, -1},
      {"3B short function", rcv_Event_ButtonInfo, Ev({B({1}), "X"}), 5, 1, 0, -1},
      {"volume device 0", rcv_Event_Volume, Ev({B({0}), B({5})}), 0, 1, 0, -1},
      {"volume device 8", rcv_Event_Volume, Ev({B({8}), B({5})}), 0, 1, 0, -1},
      {"hook device 0", rcv_Event_HookSwitch, Ev({B({0}), B({1})}), 0, 1, 0, -1},
      {"hook device 8", rcv_Event_HookSwitch, Ev({B({8}), B({1})}), 0, 1, 0, -1},
      {"button item missing", rcv_Event_Button, Ev({B({5})}), 0, 1, 0, -1},
      {"lamp colour missing", rcv_Event_Lamp, Ev({B({5}), B({1})}), 0, 1, 0, -1},
      {"ring kind missing", rcv_Event_Ring, Ev({B({5}), B({1})}), 0, 1, 0, -1},
      {"volume level missing", rcv_Event_Volume, Ev({B({1})}), 0, 1, 0, -1},
      {"trunk port", rcv_Event_Button, Ev({B({5}), B({0})}), 0, VTSP_EXTK_TRK, 0, -1},
      {"virtual extension", rcv_Event_Lamp, Ev({B({5}), B({0}), B({1})}), 0, VTSP_EXTK_VEXT, 0, -1},
      {"closed phone", rcv_Event_Button, Ev({B({5}), B({0})}), 0, 1, 1, 0},
      {"closed phone display", rcv_Event_Display, Ev({B({1}) + std::string(72, 'Q')}), 0, 1, 1, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(Run(c.fn, c.ev, c.key, c.flag, c.idx), c.rc) << c.name;
  EXPECT_TRUE(Msgs().empty()) << "no stray message";
  EXPECT_EQ(memcmp(btn.data(), keep.data(), keep.size() * sizeof(VTSP_BTNLAMPTBL)), 0) << "button records changed";
  EXPECT_EQ(memcmp(&phn[0], &before, sizeof(before)), 0) << "phone entry changed";
  EXPECT_EQ(phn[1].display[0], 0) << "closed phone's display";

  // The width is the item's length less its first byte, over three rows,
  // rounded down: one or two characters more than the rows hold are left
  // off.
  for (int extra : {0, 1, 2}) {
    EXPECT_EQ(Run(rcv_Event_Display, Ev({B({1}) + std::string(24, 'A') + std::string(24, 'B') +
                                         std::string(24, 'C') + std::string(extra, 'X')})),
              0)
        << extra;
    EXPECT_EQ(std::string(phn[0].display), std::string(24, 'A') + "    " + std::string(24, 'B') + "    " +
                                                std::string(24, 'C') + "    ")
        << extra;
    EXPECT_EQ(Run(rcv_Event_Display, Ev({B({1}) + std::string(84, 'Z') + std::string(extra, 'X')})), 0) << extra;
    EXPECT_EQ(std::string(phn[0].display), std::string(84, 'Z')) << extra;
    EXPECT_EQ(Msgs().size(), 2u) << extra;
  }
  // Display widths other than 24 and 28: blank display, still reported.
  for (int chars : {0, 3 * 24 - 1, 3 * 28 - 1, 3 * 28 + 3, 3 * 20}) {
    EXPECT_EQ(Run(rcv_Event_Display, Ev({B({1}) + std::string(chars, 'W')})), 0) << chars;
    EXPECT_EQ(std::string(phn[0].display), std::string(84, ' ')) << chars;
    EXPECT_EQ(Msgs().size(), 1u) << chars;
  }
  // Levels above 15 read as 15.
  EXPECT_EQ(Run(rcv_Event_Volume, Ev({B({2}), B({16})})), 0);
  EXPECT_EQ(phn[0].dwSpeakerVolume, 15u);
  EXPECT_EQ(Run(rcv_Event_Ring, Ev({B({1}), B({255}), B({1})})), 0);
  EXPECT_EQ(phn[0].ring_volume, 15u);
  auto m = Msgs();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[2].p2, 0xFFFFu);
  // A phone without a button table (out of service at start-up) has none.
  phn[0].btnlamptblp = nullptr;
  EXPECT_EQ(Run(rcv_Event_Lamp, Ev({B({0}), B({1}), B({1})})), -1);
  phn[0].btnlamptblp = btn.data();
}

// Phone events against the exports' close and queries on TAPI's threads
// (meant for the ThreadSanitizer run as much as for ASan).
TEST_F(PhoneEvents, EventsAgainstCloseAndQueries) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> heard{0};
  std::thread events([&] {
    for (int k = 0; k < 300 && !stop; k++) {
      Run(rcv_Event_Lamp, Ev({B({k % 200}), B({k % 8}), B({1})}));
      Run(rcv_Event_Volume, Ev({B({7}), B({k % 16})}));
      Run(rcv_Event_Display, Ev({B({1}) + std::string(72, (char)('A' + k % 20))}));
    }
  });
  std::thread reader([&] {
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    // The phone is closed only once it has heard something: on a loaded
    // machine the events' thread may not have run at all by then.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (heard == 0 && std::chrono::steady_clock::now() < until) {
      heard += Msgs().size();
      std::this_thread::yield();
    }
    for (int k = 0; k < 300; k++) {
      // What an export does under the phone's lock: read, then close.
      com_ShiteiSemLock(VTSP_LOCK_PHONE, "E001", INFINITE, &c, &d);
      volatile DWORD v = phn[0].dwHandsetVolume + btn[k % 200].dwLampMode + (DWORD)phn[0].display[3];
      (void)v;
      if (k == 150) phn[0].phoneState = 2;
      com_ShiteiSemUnLock(VTSP_LOCK_PHONE, "E001", &c, &d);
    }
  });
  reader.join();
  stop = true;
  events.join();
  size_t before = heard + Msgs().size();
  EXPECT_GT(before, 0u);
  EXPECT_EQ(Run(rcv_Event_Lamp, Ev({B({1}), B({1}), B({1})})), 0);
  EXPECT_TRUE(Msgs().empty()) << "a closed phone hears nothing";
}

} // namespace
