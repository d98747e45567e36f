// The whole table build, the request thread's steps and the later ones
// together, against the PBX stand-in: third party, and first party in each
// bridge mode; a refused extension number; the request loop afterwards.
#include "startup_fixture.h"

#include "vtsp_reqtbl.h"

using namespace sttest;
using namespace std::chrono_literals;

namespace {

class EndToEnd : public StartupTest {};

TEST_F(EndToEnd, ThirdPartyBuildsEveryTable) {
  pbx::Config cfg = pbx::small_config();
  pbx.set_config(cfg);
  ASSERT_EQ(Start(), Outcome::Ok) << TspLog();
  const VTSP_BASTBL *b = G_tsp_bastblp;
  EXPECT_EQ(b->system_state, (DWORD)VTSP_SYS_RUNNING);
  for (DWORD i = 0; i < b->ext_portnum; i++) {
    const VTSP_EXTTBL &x = G_tsp_exttblp[i];
    EXPECT_STREQ(x.ext_number, cfg.extensions[i].number.c_str());
    ASSERT_NE(x.keytblp, nullptr) << i;
    EXPECT_EQ(x.keytbl_num, 164u);
    ASSERT_NE(G_tsp_phntblp[i].btnlamptblp, nullptr) << i;
    for (const pbx::KeyDef &k : cfg.extensions[i].keys) {
      // Checked before the lookup below, because key 0 would index one entry before the table.
      ASSERT_GE(k.key, 1);
      // Keys count from 1 and slots from 0, so key 1 sits in keytblp[0].
      EXPECT_EQ(x.keytblp[k.key - 1].key_number, k.key);
    }
  }
  for (DWORD i = 0; i < b->trk_portnum; i++) EXPECT_STREQ(G_tsp_trktblp[i].trk_number, cfg.trunks[i].number.c_str());
  EXPECT_NE(G_tsp_prktblp, nullptr);
  EXPECT_TRUE(LogHas("Vtsp_Req[NomalMode]"));
}

// First party in each bridge mode: the own extension is the one line.
class FirstParty : public StartupTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(FirstParty, StartsOnTheOwnExtension) {
  const DWORD mode = GetParam();
  pbx::Config cfg = pbx::small_config();
  pbx.set_config(cfg);
  // Operating mode 1 makes the fixture store this number as MyExtNumber and announce one line and
  // one phone instead of the whole PBX.
  ASSERT_EQ(Start(1, mode, cfg.extensions[1].number), Outcome::Ok) << TspLog();
  const VTSP_BASTBL *b = G_tsp_bastblp;
  EXPECT_EQ(G_tsp_1stMyExtIndex, 1u);
  const VTSP_EXTTBL &own = G_tsp_exttblp[1];
  EXPECT_STREQ(own.port, "E002");
  // The one line takes the base ID 5 itself, although the extension has index 1 in the table.
  EXPECT_EQ(own.dwDeviceID, 5u);
  EXPECT_EQ(own.mount_flag, 1u);
  EXPECT_STREQ(own.ext_number, cfg.extensions[1].number.c_str());
  EXPECT_EQ(own.call.calltbl_num, 100u);
  EXPECT_NE(own.pathtblp, nullptr);
  ASSERT_NE(own.montblp, nullptr);
  EXPECT_EQ(own.montblp[0].dwAddressID, 185u);
  // The 24 monitor entries take consecutive addresses from 185, so the last is 185 + 23 = 208.
  EXPECT_EQ(own.montblp[23].dwAddressID, 208u);
  // An extension passed over on the way to the own one is marked with this value, as it is no TAPI
  // line.
  EXPECT_EQ(G_tsp_exttblp[0].dwDeviceID, 0xFFFFFFFFu);
  // With the single address the walk ends after the own extension.
  EXPECT_EQ(G_tsp_exttblp[2].dwDeviceID, mode == 0 ? 0u : 0xFFFFFFFFu);
  EXPECT_EQ(G_tsp_exttblp[0].call.calltblp, nullptr);
  EXPECT_EQ(G_tsp_prktblp != nullptr, true);
  if (mode != 0) {
    EXPECT_STREQ(G_tsp_trktblp[0].port, "T001");
    EXPECT_EQ(b->conf_num, 32u);
    EXPECT_STREQ(G_tsp_conftblp[0].port, "C001");
  }
  // The registry keeps the line settings of the own extension.
  DWORD id = 0;
  EXPECT_TRUE(GetDw(VTSP_REG_1STDEVICE, "DeviceID", &id));
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(GetSz(VTSP_REG_1STSINGLE, "LineAddress"), cfg.extensions[1].number);
  EXPECT_EQ(GetSz(VTSP_REG_1STSINGLE, "LineName"), "EXTENSION " + cfg.extensions[1].number + " Keyset");
  DWORD notify = 0;
  EXPECT_TRUE(GetDw(VTSP_REG_1STSINGLE, "CallNotify", &notify));
  EXPECT_EQ(notify, 3u);
  EXPECT_EQ(GetSz(VTSP_REG_1STMULTI, "MonitorPhone23"), "");
  EXPECT_EQ(own.CallMode, 2u);
  // The trailing space matters: the third-party record has a bracket straight after the name.
  EXPECT_TRUE(LogHas("Vtsp_Req "));
}

INSTANTIATE_TEST_SUITE_P(BridgeModes, FirstParty, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<DWORD> &i) { return "BrigeMode" + std::to_string(i.param); });

TEST_F(EndToEnd, FirstPartyRegistrySettingsAreReadAndAChangedAddressResetsTheName) {
  pbx::Config cfg = pbx::small_config();
  pbx.set_config(cfg);
  pbx.start(0);
  // This address differs from the own number, which is what makes the start-up replace it and
  // clear the stored LineName.
  SetSz(VTSP_REG_1STSINGLE, "LineAddress", "someone-else");
  SetSz(VTSP_REG_1STSINGLE, "LineName", "Old name");
  // With two trunks in the PBX, the range runs past the table and the last item is no number;
  // trunks 1 and 2 must still end up blocked.
  SetSz(VTSP_REG_1STSINGLE, "BlockTrunk", "1,2-9,x");
  SetDw(VTSP_REG_1STMULTI, "NumMonitorPhone", 40);
  // Only the four characters of the port may reach the table, so this is expected back as E003.
  SetSz(VTSP_REG_1STMULTI, "MonitorPhone0", "E003xyz");
  ASSERT_EQ(Start(1, 1, cfg.extensions[0].number), Outcome::Ok) << TspLog();
  const VTSP_EXTTBL &own = G_tsp_exttblp[0];
  EXPECT_EQ(GetSz(VTSP_REG_1STSINGLE, "LineAddress"), cfg.extensions[0].number);
  EXPECT_EQ(GetSz(VTSP_REG_1STSINGLE, "LineName"), "");
  EXPECT_STREQ(own.LineName, "");
  EXPECT_EQ(G_tsp_trktblp[0].blocked, 1);
  EXPECT_EQ(G_tsp_trktblp[1].blocked, 1);
  EXPECT_EQ(own.montblp[0].used, 1u);
  EXPECT_STREQ(own.montblp[0].port, "E003");
  EXPECT_EQ(own.montblp[0].dwAddressID, 185u);
  EXPECT_EQ(own.montblp[1].used, 0u);
  // A count above the table's 24 entries reads no further than them.
  EXPECT_EQ(GetSz(VTSP_REG_1STMULTI, "MonitorPhone23"), "");
}

TEST_F(EndToEnd, ARefusedExtensionNumberEndsWithItsRecordAndNoTable) {
  ASSERT_EQ(Start(1, 1, "no-such-number"), Outcome::Ng) << TspLog();
  EXPECT_TRUE(LogHas("ExtensionNumber[no-such-number]")) << TspLog();
  EXPECT_EQ(G_tsp_exttblp, nullptr);
  // The failure event can arrive while the thread is still finishing, so its end state is read
  // only after it has exited.
  ASSERT_EQ(WaitForSingleObject(reqthread, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(G_tsp_bastblp->reqthread_state, (DWORD)VTSP_THREAD_END);
}

TEST_F(EndToEnd, AnOwnExtensionOutsideThePbxFailsTheBuild) {
  pbx.start(0);
  // The answer names extension 77 in low-byte-first order, while the configuration has four.
  Bytes d15 = {'d', 15};
  Le16(d15, 77);
  pbx.script('D', 15, pbx::Reply::with_frames({d15}));
  ASSERT_EQ(Start(1, 1, pbx.config().extensions[0].number), Outcome::Ng) << TspLog();
  EXPECT_TRUE(LogHas("own extension 77 of 4")) << TspLog();
}

}  // namespace
