// Offerings the PBX sends at one port for another line (the far-end field
// names a virtual extension, or an extension a call is forwarded to) while
// that line shows on keys of several other extensions, end to end: the TAPI
// host loads the provider, the provider loads the driver, the driver talks
// to the PBX stand-in, whose generated key layouts show every port on a key
// of every other extension. Every key that shows the line learns of the
// call, and the receive thread keeps the lock order on the way: a take
// against it is recorded here (instead of ending the run) and fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "call_events.h"
#include "pbx/call_events.h"
#include "pbx/ports.h"
#include "vtsp_lockorder.h"
#include "vtsp_tables.h"
#include "../../Common/tests/e2e_fixture.h"

namespace {

const DWORD E001 = 0, E002 = 1, E003 = 2, E004 = 3, V005 = 10;  // device IDs: 4 extensions, 6 trunks, 2 virtual
const int WAIT = tsp_e2e::kWait;

using tsp_e2e::Locked;

std::mutex g_mu;
std::vector<std::string> g_faults;

void LockFault(const char *taking, const char *held) {
  std::lock_guard<std::mutex> g(g_mu);
  g_faults.push_back(std::string(taking) + " taken while holding " + held);
}

// The generated layouts: every extension shows every other port on a key.
pbx::Config Config() {
  pbx::Counts n;
  n.extensions = 4;
  n.trunks = 6;
  n.virtual_extensions = 2;
  n.voice_mail = 1;
  n.conference = 1;
  n.trunk_groups = 1;
  return pbx::make_config(n);
}

class BridgedOfferingE2E : public tsp_e2e::ProviderE2E {
 protected:
  BridgedOfferingE2E() {
    config = Config();
    settings.socktimer = 3;
    settings.text_values["newcallwaittime"] = "20";
    lines = {E001, E002, E003, E004, V005};
    com_LockOrderOnFault(LockFault);
  }
  ~BridgedOfferingE2E() override { com_LockOrderOnFault(nullptr); }

  void Start(DWORD bridge) {
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_faults.clear();
    }
    settings.dword_values["BrigeMode"] = bridge;
    ProviderE2E::Start();
  }

  static std::vector<std::string> Faults() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_faults;
  }

  // The key of extension ext that shows port ("E005"); 0 when none does.
  DWORD KeyShowing(DWORD ext, const std::string &port) const {
    for (const pbx::KeyDef &k : config.extensions[ext].keys)
      if (k.port == *pbx::parse_port(port)) return k.key;
    return 0;
  }
  // What a key shows: its state, its busy lamp.
  static DWORD KeyState(DWORD ext, DWORD key) {
    return Locked(G_tsp_exttblp[ext].port, [&] { return G_tsp_exttblp[ext].keytblp[key - 1].key_state; });
  }
  static DWORD KeyBusy(DWORD ext, DWORD key) {
    return Locked(G_tsp_exttblp[ext].port, [&] { return G_tsp_exttblp[ext].keytblp[key - 1].busy_flag; });
  }
  // The line told that the call on its key `key` is in use.
  bool WaitInUse(DWORD ext, DWORD key, std::uint64_t after) {
    return H()
        .wait_for(
            [&](const host::Event &e) {
              DWORD dev = 0;
              return e.kind == host::EventKind::LineEvent && e.msg == LINE_ADDRESSSTATE &&
                     host::line_device_of(e.htLine, &dev) && dev == ext && e.param1 == key &&
                     e.param2 == LINEADDRESSSTATE_INUSEONE;
            },
            WAIT, after)
        .has_value();
  }

  // An offering at port for the line named by far.
  void Offer(const std::string &port, const std::string &far, const std::string &other,
             const std::string &reason = "DI") {
    pbx::OfferingParts o;
    o.port = port;
    o.far = far;
    o.other = other;
    o.caller = "0311112222";
    o.reason = reason;
    Send(pbx::offering(o));
  }
};

// Offered at E001 for the virtual extension E005, which every extension shows
// on a key: the virtual extension rings, and so does each of those keys.
TEST_F(BridgedOfferingE2E, AVirtualExtensionsOfferingReachesEveryKeyThatShowsIt) {
  for (DWORD bridge : {1u, 2u}) {
    SCOPED_TRACE("BrigeMode " + std::to_string(bridge));
    Start(bridge);
    std::uint64_t mark = H().log().last_seq();
    Offer("E001", "E005", "T001");
    ASSERT_TRUE(WaitState(V005, LINECALLSTATE_OFFERING, mark));
    for (DWORD ext : {E001, E002, E003, E004}) {
      SCOPED_TRACE(ext);
      DWORD key = KeyShowing(ext, "E005");
      ASSERT_NE(key, 0u);
      EXPECT_TRUE(WaitState(ext, LINECALLSTATE_OFFERING, mark));
      EXPECT_EQ(KeyState(ext, key), (DWORD)VTSP_OFFERING);
    }
    EXPECT_EQ(Faults(), std::vector<std::string>{});
  }
}

// Offered at E001 for the extension E002, which the others show on a key:
// their busy lamps light, in every bridge mode.
TEST_F(BridgedOfferingE2E, AnExtensionsOfferingLightsTheBusyLampsThatShowIt) {
  for (DWORD bridge : {0u, 1u, 2u}) {
    SCOPED_TRACE("BrigeMode " + std::to_string(bridge));
    Start(bridge);
    std::uint64_t mark = H().log().last_seq();
    Offer("E001", "E002", "T001");
    ASSERT_TRUE(WaitState(E002, LINECALLSTATE_OFFERING, mark));
    for (DWORD ext : {E001, E003, E004}) {
      SCOPED_TRACE(ext);
      DWORD key = KeyShowing(ext, "E002");
      ASSERT_NE(key, 0u);
      EXPECT_TRUE(WaitInUse(ext, key, mark));
      EXPECT_EQ(KeyBusy(ext, key), 1u);
    }
    EXPECT_EQ(Faults(), std::vector<std::string>{});
  }
}

// Forwarded on no answer from E002 to E004 while E003 called: the offering
// comes at E002 for E004 and names E003, whose call the new one is related
// to. No key shows E004 here, so only the forwarding step reads a third line.
TEST_F(BridgedOfferingE2E, AForwardOnNoAnswerToAnotherExtensionReadsTheCallersLine) {
  const std::uint16_t e004 = *pbx::parse_port("E004");
  for (auto &x : config.extensions)
    x.keys.erase(std::remove_if(x.keys.begin(), x.keys.end(), [&](const pbx::KeyDef &k) { return k.port == e004; }),
                 x.keys.end());
  Start(1);
  std::uint64_t mark = H().log().last_seq();
  Offer("E002", "E004", "E003", "FN");
  ASSERT_TRUE(WaitState(E004, LINECALLSTATE_OFFERING, mark));
  EXPECT_EQ(Faults(), std::vector<std::string>{});
}

}  // namespace
