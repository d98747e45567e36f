// The configuration data exchange against a running provider: the real
// provider through the TAPI host, the real driver and the PBX stand-in. A
// dialog's block must never take the running provider apart or change lines
// of a mode the provider does not run in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../Common/tests/e2e_fixture.h"
#include "host/setup.h"
#include "pbx/standin.h"
#include "plat/platform.h"
#include "vtsp_bastbl.h"
#include "vtsp_dlgcfg.h"
#include "vtsp_dll.h"
#include "vtsp_driver.h"
#include "vtsp_provider.h"
#include "vtsp_tables.h"

DWORD WINAPI Vtsp_Rcv(LPVOID arg) __attribute__((weak));

namespace {

using namespace std::chrono_literals;

// A block as the UI makes it: the fixed part, one device record, monitors.
struct Block {
  std::vector<BYTE> bytes = std::vector<BYTE>(VTSP_DlgDataNeed(1, 8), 0);
  VTSP_DLGDATA *d() { return (VTSP_DLGDATA *)bytes.data(); }
  VTSP_DLGDEVICE *rec() { return (VTSP_DLGDEVICE *)(bytes.data() + VTSP_DLGDATA_FIXED); }
  VTSP_DLGMONITOR *mon() { return (VTSP_DLGMONITOR *)(rec() + 1); }
};

// What the running provider's core looks like from outside.
struct CoreState {
  VTSP_BASTBL *base;
  DWORD tspstate, reqstate, evtstate, timstate, ext, trk, vext, brige;
  HANDLE evthnd, timhnd;
  bool operator==(const CoreState &) const = default;
};

CoreState Snapshot() {
  VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr) return CoreState{};
  return CoreState{b, G_tsp_TSPState, b->reqthread_state, b->evtthread_state, b->timthread_state,
                   b->ext_portnum, b->trk_portnum, b->vext_portnum, b->brigeMode, b->evtthread_hnd, b->timthread_hnd};
}

class ConfigExchangeE2E : public tsp_e2e::ProviderE2E {
 protected:
  bool first_party_keys = false;
  std::string own_number;  // written as the first party's own extension when set

  ConfigExchangeE2E() {
    settings.socktimer = 2;
    after_settings = [this] {
      EXPECT_EQ(chdir(run->root().c_str()), 0);
      if (first_party_keys) MakeFirstPartyKeys();
    };
  }

  void SetUp() override {
    if (Vtsp_Rcv == nullptr) GTEST_SKIP() << "no receive thread in this build";
  }

  void TearDown() override {
    if (run) {
      while (G_tsp_bastblp != nullptr && H().shutdown() == 0) {
      }
      dll_ReleaseStartMutex();
    }
    ProviderE2E::TearDown();
  }

  // The first-party keys, as an installation makes them, and the own
  // extension's number when given (written with the settings of the next run).
  void FirstPartyKeys(const std::string &own = "") {
    first_party_keys = true;
    own_number = own;
  }
  void MakeFirstPartyKeys() {
    for (const char *k : {VTSP_REG_1STPARTY, VTSP_REG_1STDEVICE, VTSP_REG_1STSINGLE, VTSP_REG_1STMULTI}) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, k, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      if (k == std::string(VTSP_REG_1STPARTY) && !own_number.empty())
        RegSetValueExA(key, "MyExtNumber", 0, REG_SZ, (const BYTE *)own_number.c_str(), (DWORD)own_number.size() + 1);
      RegCloseKey(key);
    }
  }

  // A provider started against the stand-in.
  void Run(pbx::Config c) {
    config = std::move(c);
    Start();
    ASSERT_NE(G_tsp_bastblp, nullptr);
    ASSERT_EQ(G_tsp_TSPState, 2u);
  }

  LONG Call(Block &b, WORD func, DWORD objtype = VTSP_DLGOBJ_PROVIDER, DWORD_PTR objid = 0) {
    b.d()->wFunc = func;
    b.d()->dwSize = (DWORD)b.bytes.size();
    return H().generic_dialog_data(objid, objtype, b.bytes.data(), (DWORD)b.bytes.size());
  }
};

TEST_F(ConfigExchangeE2E, AReadOnARunningProviderThatCannotServeAnswersTheSettingsAndLeavesItRunning) {
  // A third-party provider at destination code 1 whose trunk table is gone:
  // its core, threads and other tables run, but it does not count as
  // initialised.
  pbx::Config config = pbx::small_config();
  config.system.destination = 1;
  Run(config);
  ASSERT_EQ(G_tsp_bastblp->dwAhedFor, 1u);
  VTSP_TRKTBL *trunks = G_tsp_trktblp;
  G_tsp_trktblp = nullptr;
  ASSERT_NE(dll_Init(), 0);
  CoreState before = Snapshot();
  ASSERT_EQ(before.evtstate, (DWORD)VTSP_THREAD_RUN);
  ASSERT_EQ(before.reqstate, (DWORD)VTSP_THREAD_RUN);

  Block b;
  LONG rc = Call(b, VTSP_DLGFUNC_READALL);
  CoreState after = Snapshot();
  G_tsp_trktblp = trunks;
  // The dialog opens with the settings, without a device list.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(b.d()->chListState, VTSP_DLGLIST_REGISTRY);
  EXPECT_STREQ(b.d()->pbxipaddress, "127.0.0.1");
  EXPECT_EQ(after, before);
  EXPECT_EQ(dll_Init(), 0);
  // The provider still shuts down as it would have.
  EXPECT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
}

TEST_F(ConfigExchangeE2E, FirstPartyCodesOnAThirdPartyProviderOnlyStoreTheirValues) {
  FirstPartyKeys();
  Run(pbx::small_config());
  VTSP_EXTTBL &e001 = G_tsp_exttblp[0];
  snprintf(e001.LineName, sizeof(e001.LineName), "untouched");
  DWORD callmode = e001.CallMode;
  CoreState before = Snapshot();
  ASSERT_EQ(before.evtstate, (DWORD)VTSP_THREAD_RUN);
  const DWORD othermode = before.brige == 0 ? 1 : 0;

  for (WORD f : {VTSP_DLGFUNC_SAVE1STPARTY, VTSP_DLGFUNC_SAVEOUTLOOK}) {
    Block b;
    b.d()->tsp_mode = 1;
    b.d()->brigeMode = othermode;
    b.d()->chListState = VTSP_DLGLIST_VALID;
    snprintf(b.d()->pbxipaddress, sizeof(b.d()->pbxipaddress), "127.0.0.1");
    snprintf(b.d()->myipaddress, sizeof(b.d()->myipaddress), "127.0.0.1");
    b.d()->pbxport = (DWORD)settings.pbx_port;
    snprintf(b.rec()->chNumber, sizeof(b.rec()->chNumber), "201");
    EXPECT_EQ(Call(b, f), 0) << f;
    EXPECT_EQ(Snapshot(), before) << f;
  }
  // Line settings: the own line of a first-party provider only.
  for (DWORD objtype : {VTSP_DLGOBJ_PROVIDER, VTSP_DLGOBJ_LINE}) {
    Block b;
    b.d()->tsp_mode = 1;
    b.d()->brigeMode = 0;
    b.d()->dwCallMode = callmode == 3 ? 1 : 3;
    snprintf(b.d()->BlockTrunk, sizeof(b.d()->BlockTrunk), "1-2");
    snprintf(b.rec()->LineName, sizeof(b.rec()->LineName), "taken over");
    EXPECT_EQ(Call(b, VTSP_DLGFUNC_SAVELINESET, objtype, 100), 0) << objtype;
    if (objtype == VTSP_DLGOBJ_LINE) {
      EXPECT_EQ(b.d()->chListState, VTSP_DLGLIST_REGISTRY);
    }
  }
  Block clear;
  EXPECT_EQ(Call(clear, VTSP_DLGFUNC_CLEARLINENAME), 0);
  // Monitored extensions: stored, not sent for the first extension.
  Block mon;
  mon.d()->dwExtNum = 2;
  mon.d()->monitor_entry = 1;
  snprintf(mon.mon()[1].chExtPort, sizeof(mon.mon()[1].chExtPort), "E002");
  mon.mon()[1].selected = 1;
  EXPECT_EQ(Call(mon, VTSP_DLGFUNC_SAVEMONITOR), 0);

  EXPECT_STREQ(e001.LineName, "untouched");
  EXPECT_EQ(e001.CallMode, callmode);
  for (DWORD t = 0; t < G_tsp_bastblp->trk_portnum; t++) EXPECT_EQ(G_tsp_trktblp[t].blocked, 0) << t;
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(H().shutdown(), 0);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
}

TEST_F(ConfigExchangeE2E, ABridgeModeSwitchThatFailsLeavesTheModeTheProviderHad) {
  FirstPartyKeys("201");
  settings.op_mode = 1;
  settings.dword_values["BrigeMode"] = 0;
  Run(pbx::small_config());
  ASSERT_EQ(G_tsp_bastblp->tsp_mode, 1u);
  ASSERT_EQ(G_tsp_bastblp->brigeMode, 0u);
  // The status snapshot of the new mode never gets its answers.
  P().script('S', -1, pbx::Reply::silent());
  Block b;
  b.d()->tsp_mode = 1;
  b.d()->brigeMode = 1;
  b.d()->chListState = VTSP_DLGLIST_VALID;
  snprintf(b.d()->pbxipaddress, sizeof(b.d()->pbxipaddress), "127.0.0.1");
  snprintf(b.d()->myipaddress, sizeof(b.d()->myipaddress), "127.0.0.1");
  b.d()->pbxport = (DWORD)settings.pbx_port;
  snprintf(b.rec()->chNumber, sizeof(b.rec()->chNumber), "201");
  EXPECT_EQ(Call(b, VTSP_DLGFUNC_SAVE1STPARTY), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(G_tsp_bastblp->brigeMode, 0u);
}

}  // namespace
