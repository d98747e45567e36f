// The start-up as the telephony service drives it: through the TAPI host,
// TSPI_providerInit with the real timer, receive and request threads, the
// real driver and the PBX stand-in; tables checked against the stand-in's
// model, a bad answer ending the start-up, and the shutdown ending the loop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "host/host.h"
#include "host/setup.h"
#include "pbx/standin.h"
#include "plat/platform.h"
#include "vtsp_bastbl.h"
#include "vtsp_req.h"
#include "vtsp_tables.h"

namespace {

using namespace std::chrono_literals;

class HostStartup : public ::testing::Test {
protected:
  std::string root, bin;
  std::unique_ptr<pbx::StandIn> pbx;
  std::unique_ptr<host::Host> h;
  host::ProviderSettings settings;

  void SetUp() override {
    root = host::make_temp_root("tsp-request");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(chdir(root.c_str()), 0);
    bin = host::bin_dir();
    std::string err;
    ASSERT_EQ(host::install_driver(bin, &err), 0) << err;
    // One second, so that a missing answer runs into its time-out quickly.
    settings.socktimer = 1;
    h = std::make_unique<host::Host>();
    ASSERT_TRUE(h->load(bin + "/TLV_TSP.so")) << h->last_error();
  }
  void TearDown() override {
    // Repeats while the base table exists and gives up at the first failed shutdown, so it cannot
    // spin. After a test that shut down itself, or whose init() failed, the pointer is already
    // null.
    while (G_tsp_bastblp != nullptr && h->shutdown() == 0) {
    }
    h->unload();
    h.reset();
    if (pbx) pbx->stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Takes the configuration by value, so the test keeps its own copy to compare the tables with.
  void StartPbx(pbx::Config config) {
    pbx = std::make_unique<pbx::StandIn>(std::move(config));
    int port = pbx->start();
    ASSERT_GT(port, 0) << pbx->last_error();
    settings.pbx_port = port;
    std::string err;
    // Seeding has to follow the start, because the port to store is known only then.
    ASSERT_EQ(host::seed_registry(settings, &err), 0) << err;
  }
  std::string TspLog() {
    std::ifstream in(root + "/install/Log/Tsp.Log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(HostStartup, ThirdPartyTablesMatchTheStandIn) {
  pbx::Config cfg = pbx::small_config();
  cfg.extensions[3].out_of_service = true;
  cfg.trunks[0].kind = 'A';
  StartPbx(cfg);
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_EQ(h->init(), 0) << TspLog();
  const VTSP_BASTBL *b = G_tsp_bastblp;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->system_state, (DWORD)VTSP_SYS_RUNNING);
  ASSERT_EQ(b->ext_portnum, cfg.extensions.size());
  for (DWORD i = 0; i < b->ext_portnum; i++) {
    const VTSP_EXTTBL &x = G_tsp_exttblp[i];
    EXPECT_EQ(x.outofservice_flag, cfg.extensions[i].out_of_service ? 1u : 0u);
    // An extension out of service keeps its table entry but gets no call table.
    EXPECT_EQ(x.call.calltblp != nullptr, !cfg.extensions[i].out_of_service);
    if (cfg.extensions[i].out_of_service) continue;
    EXPECT_STREQ(x.ext_number, cfg.extensions[i].number.c_str());
    ASSERT_NE(x.keytblp, nullptr);
    for (const pbx::KeyDef &k : cfg.extensions[i].keys) EXPECT_EQ(x.keytblp[k.key - 1].key_number, k.key);
  }
  // Kind 'A' is stored as 4; the second trunk keeps its configured kind and is stored as 5.
  EXPECT_EQ(G_tsp_trktblp[0].trk_kind, 4u);
  EXPECT_EQ(G_tsp_trktblp[1].trk_kind, 5u);
  EXPECT_STREQ(G_tsp_vexttblp[0].vext_number, cfg.virtual_extensions[0].number.c_str());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(h->shutdown(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(G_tsp_bastblp, nullptr);
}

class HostFirstParty : public HostStartup, public ::testing::WithParamInterface<DWORD> {};

TEST_P(HostFirstParty, StartsOnTheOwnExtension) {
  pbx::Config cfg = pbx::small_config();
  settings.op_mode = 1;
  // The value name is spelled this way in the fixture's settings too, so correcting it here alone
  // would set a different value.
  settings.dword_values["BrigeMode"] = GetParam();
  StartPbx(cfg);
  std::string err;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, VTSP_REG_1STPARTY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::string &number = cfg.extensions[2].number;
  // The size includes the terminating null, which a REG_SZ value is expected to carry. The number
  // must be stored before init() starts the request thread.
  RegSetValueExA(key, "MyExtNumber", 0, REG_SZ, (const BYTE *)number.c_str(), (DWORD)number.size() + 1);
  RegCloseKey(key);
  ASSERT_EQ(h->enum_devices(), 0);
  ASSERT_EQ(h->init(), 0) << TspLog();
  EXPECT_EQ(G_tsp_1stMyExtIndex, 2u);
  EXPECT_STREQ(G_tsp_exttblp[2].ext_number, number.c_str());
  EXPECT_NE(G_tsp_exttblp[2].call.calltblp, nullptr);
  // Extensions other than the own one get no call table.
  EXPECT_EQ(G_tsp_exttblp[0].call.calltblp, nullptr);
  EXPECT_EQ(h->shutdown(), 0);
}

INSTANTIATE_TEST_SUITE_P(BridgeModes, HostFirstParty, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<DWORD> &i) { return "BrigeMode" + std::to_string(i.param); });

TEST_F(HostStartup, AnAttributeAnswerOfAnotherPortFailsTheStartUpWithARecord) {
  StartPbx(pbx::small_config());
  ASSERT_EQ(h->enum_devices(), 0);
  // The bytes after 'd' and 12 give port 3, low byte first, while the sweep asks for port 1 first.
  // The remaining bytes are well formed, so the port is the only mismatch.
  pbx->script('D', 12, pbx::Reply::with_frames({{'d', 12, 0x03, 0x00, 1, 'D', 0, 0, 3, 0, 1, 0, 0, 0}}));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(h->init(), LINEERR_OPERATIONFAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  // The answer for the wrong port is not accepted in place of the right one, so the wait ends as a
  // missing answer.
  EXPECT_NE(TspLog().find("req_dtspSetPortAttributeAll_Extension() no answer"), std::string::npos) << TspLog();
  // Here a failed init() has also released the base table, which the request thread alone leaves
  // standing.
  EXPECT_EQ(G_tsp_bastblp, nullptr);
}

}  // namespace
