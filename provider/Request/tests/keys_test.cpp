// Key, bridge and button tables and the line and DSS keys, read from the
// PBX stand-in's answers for its model.
#include "tables_fixture.h"

#include <pbx/ports.h>

using namespace tbltest;
using pbx::make_port;
using pbx::PortKind;

namespace {

std::uint16_t E(unsigned n) { return make_port(PortKind::Extension, n); }
std::uint16_t T(unsigned n) { return make_port(PortKind::Trunk, n); }
std::uint16_t G(unsigned n) { return make_port(PortKind::TrunkGroup, n); }
std::uint16_t A(unsigned n) { return make_port(PortKind::CapKey, n); }

// Small PBX: E001 shows itself, T001 twice, the group, a virtual extension
// (E005) and a CAP key port; E002 shows T001 too; E003 is out of service.
pbx::Config Model() {
  pbx::Config c = pbx::small_config();
  c.extensions[0].keys = {{1, E(1), 0, 1}, {3, T(1), 7, 2}, {4, G(1), 9, 0}, {5, E(5), 2, 0}, {6, T(1), 0, 0},
                          {164, A(1), 0, 0}};
  c.extensions[1].keys = {{5, T(1), 1, 0}};
  c.extensions[2].out_of_service = true;
  c.extensions[3].keys = {};
  return c;
}

} // namespace

TEST_F(TablesTest, KeysAndBridgeRowsFollowTheModel) {
  Build(Model());
  BuildKeys();
  EXPECT_EQ(Sent('D'), 1u);
  ASSERT_EQ(link.sent[0], (pbx::Bytes{'D', 13, 0x00, 0x00})); // "E000"

  const VTSP_KEYTBL *k = ext[0].keytblp;
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(ext[0].keytbl_num, 164u);
  EXPECT_STREQ(ext[0].keytblmei, "E001key");
  EXPECT_EQ(k[2].key_number, 3u);
  EXPECT_STREQ(k[2].brg_port, "T001");
  EXPECT_EQ(k[2].accmap, 8u);       // access 7
  EXPECT_EQ(k[2].ring_mode, 2u);
  EXPECT_EQ(k[3].accmap, 1u);       // access 9 is outside 0-7
  EXPECT_EQ(k[3].port_discri, (DWORD)'G');
  EXPECT_EQ(k[4].port_discri, (DWORD)'V'); // E005 lies above the 4 extensions
  EXPECT_EQ(k[4].tbl_index, 0u);
  EXPECT_EQ(k[1].key_number, 0u);   // key 2 not programmed
  EXPECT_EQ(k[163].key_number, 164u);
  EXPECT_EQ(k[163].port_discri, (DWORD)'A'); // no CAP key ports: kept, no row

  // T001: E001 key 3, E001 key 6, E002 key 5, in extension then key order.
  ASSERT_EQ(trk[0].brgentrysu, 3u);
  ASSERT_NE(trk[0].brgtblp, nullptr);
  EXPECT_STREQ(trk[0].brgtblmei, "T001brg");
  const VTSP_BRGTBL *r = trk[0].brgtblp;
  EXPECT_STREQ(r[0].ext_port, "E001");
  EXPECT_EQ(r[0].key_number, 3u);
  EXPECT_EQ(r[1].key_number, 6u);
  EXPECT_STREQ(r[2].ext_port, "E002");
  EXPECT_EQ(r[2].ext_index, 1u);
  EXPECT_EQ(r[2].key_number, 5u);
  EXPECT_EQ(vext[0].brgentrysu, 1u);
  EXPECT_EQ(trkg[0].brgentrysu, 1u);
  EXPECT_EQ(trk[1].brgentrysu, 0u);
  EXPECT_EQ(trk[1].brgtblp, nullptr);

  // E003 out of service: key table, no keys read, no buttons.
  EXPECT_NE(ext[2].keytblp, nullptr);
  EXPECT_EQ(ext[2].keytblp[0].key_number, 0u);
  EXPECT_EQ(phn[2].btnlamptblp, nullptr);
  // E004 answered "no keys": an empty table and buttons.
  EXPECT_EQ(ext[3].keytblp[0].key_number, 0u);
  ASSERT_NE(phn[3].btnlamptblp, nullptr);
  EXPECT_EQ(phn[3].btnlamp_num, 227u);
  EXPECT_STREQ(phn[3].btnlamptblmei, "E004_ButtonLamp");
}

TEST_F(TablesTest, KeysOfTheLargestModelFillEveryRow) {
  pbx::Counts n;
  n.extensions = 40;
  n.trunks = 20;
  n.virtual_extensions = 10;
  n.trunk_groups = 3;
  n.conference = 1;
  n.voice_mail = 0;
  n.cap_keys = 999;
  pbx::Config c = pbx::make_config(n);
  c.system.destination = 4;
  Build(c);
  BuildKeys();
  // Every key of the model is in its table and every row of every port is filled.
  size_t keys = 0, rows = 0;
  for (size_t i = 0; i < c.extensions.size(); i++)
    for (const auto &kd : c.extensions[i].keys) {
      keys++;
      const VTSP_KEYTBL &e = ext[i].keytblp[kd.key - 1];
      ASSERT_EQ(e.key_number, kd.key);
      char text[8];
      com_k7qxPortNoConvertToStr(kd.port, text);
      ASSERT_STREQ(e.brg_port, text);
    }
  auto count = [&](const VTSP_BRGTBL *p, DWORD num) {
    for (DWORD i = 0; i < num; i++) {
      ASSERT_NE(p, nullptr);
      ASSERT_NE(p[i].key_number, 0u);
      rows++;
    }
  };
  for (auto &x : ext) count(x.brgtblp, x.brgentrysu);
  for (auto &x : trk) count(x.brgtblp, x.brgentrysu);
  for (auto &x : vext) count(x.brgtblp, x.brgentrysu);
  for (auto &x : trkg) count(x.brgtblp, x.brgentrysu);
  for (auto &x : cap) count(x.brgtblp, x.brgentrysu);
  EXPECT_EQ(rows, keys);
}

// An answer the tables cannot take ends the step with an error record.
TEST_F(TablesTest, BadKeyAnswersFailWithARecord) {
  struct Case {
    const char *what;
    std::function<void(pbx::Bytes &)> change;
    bool logged;
  };
  const Case cases[] = {
      {"another extension", [](pbx::Bytes &a) { a[2] = 2; }, true},
      {"conference port shown", [](pbx::Bytes &a) { a[5] = 0x01; a[6] = 0x40; }, true},
      {"cut short", [](pbx::Bytes &a) { a.resize(6); }, true},
      {"too long", [](pbx::Bytes &a) { a.insert(a.end(), 40, 0xEE); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Build(Model());
    link.tamper = [&](const pbx::Bytes &req, std::vector<pbx::Bytes> &answers) {
      if (req[0] == 'D' && req[1] == 13) c.change(answers[0]);
    };
    ASSERT_EQ(req_k7qxMakeKeyTbl(), 0);
    std::string before = TspLog();
    EXPECT_EQ(req_dtspMakeBridgeDataAll(), -1);
    if (c.logged) {
      EXPECT_GT(TspLog().size(), before.size());
    }
  }
}

// A key the tables have no place for (its number outside 1-164, or the port
// it shows beyond the table of its kind) is left out of the key table and
// the bridge rows with a record; the other keys and the start-up go on.
TEST_F(TablesTest, KeysWithNoPlaceInTheTablesAreLeftOutWithARecord) {
  struct Case {
    const char *what;
    pbx::KeyDef key;
  };
  const Case cases[] = {
      {"key 0", {0, T(1), 0, 0}},
      {"key 165", {165, T(1), 0, 0}},
      {"trunk above the trunk count", {7, T(99), 0, 0}},
      {"trunk 0", {7, T(0), 0, 0}},
      {"trunk group above the group count", {7, G(99), 0, 0}},
      {"extension above every extension", {7, E(99), 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    pbx::Config model = Model();
    // The key comes between two others of the same extension.
    model.extensions[0].keys.insert(model.extensions[0].keys.begin() + 3, c.key);
    Build(model);
    std::string before = TspLog();
    BuildKeys();
    EXPECT_GT(TspLog().size(), before.size()) << "left out without a record";
    const VTSP_KEYTBL *k = ext[0].keytblp;
    ASSERT_NE(k, nullptr);
    if (c.key.key >= 1 && c.key.key <= 164) {
      EXPECT_EQ(k[c.key.key - 1].key_number, 0u);
    }
    EXPECT_EQ(k[5].key_number, 6u) << "the keys after it were not read";
    EXPECT_EQ(k[163].key_number, 164u);
    ASSERT_EQ(trk[0].brgentrysu, 3u);
    EXPECT_EQ(trk[0].brgtblp[1].key_number, 6u);
    EXPECT_EQ(trk[1].brgentrysu, 0u);
    EXPECT_EQ(vext[0].brgentrysu, 1u);
    EXPECT_EQ(trkg[0].brgentrysu, 1u);
  }
}

TEST_F(TablesTest, SilentPbxEndsTheKeyReadAtTheTimeOut) {
  Build(Model());
  link.tamper = [](const pbx::Bytes &, std::vector<pbx::Bytes> &answers) { answers.clear(); };
  ASSERT_EQ(req_k7qxMakeKeyTbl(), 0);
  EXPECT_EQ(req_dtspMakeBridgeDataAll(), -1);
}

TEST_F(TablesTest, EventsDuringTheKeyReadAreNotKept) {
  Build(Model());
  link.tamper = [](const pbx::Bytes &req, std::vector<pbx::Bytes> &answers) {
    if (req[0] == 'D') answers.insert(answers.begin() + 1, pbx::event_payload(0x00, E(2)));
  };
  BuildKeys();
  EXPECT_TRUE(link.stocked.empty());
  EXPECT_EQ(ext[0].keytblp[2].key_number, 3u);
}

TEST_F(TablesTest, FirstPartyReadsOnlyTheOwnKeys) {
  pbx::Config c = Model();
  Build(c, 1, 0, 1);
  ASSERT_EQ(req_k7qxMakeKeyTbl(), 0);
  ASSERT_EQ(req_dtspMakeBridgeData(), 0);
  EXPECT_EQ(Sent('D'), 0u); // single-line mode asks no keys
  EXPECT_EQ(trk[0].brgentrysu, 0u);
  EXPECT_EQ(ext[0].keytblp, nullptr);
  ASSERT_NE(ext[1].keytblp, nullptr);

  TearDown();
  SetUp();
  Build(c, 1, 2, 1);
  ASSERT_EQ(req_k7qxMakeKeyTbl(), 0);
  ASSERT_EQ(req_dtspMakeBridgeData(), 0) << TspLog();
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0], (pbx::Bytes{'D', 13, 0x02, 0x00}));
  EXPECT_EQ(ext[1].keytblp[4].key_number, 5u);
  ASSERT_EQ(trk[0].brgentrysu, 1u);
  EXPECT_STREQ(trk[0].brgtblp[0].ext_port, "E002");
}

// The per-port tables go by the rule that made them: in first-party mode
// the own extension's button-lamp table, wherever it sits, and in
// third-party mode every extension's, however many phones TAPI counted.
TEST_F(TablesTest, ButtonLampTablesAreFreedWhereTheyWereMade) {
  struct Case {
    DWORD mode, own, phones;
  } cases[] = {{1, 3, 1}, {1, 0, 1}, {0, 0, 2}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << k.mode << " own " << k.own << " phones " << k.phones);
    TearDown();
    SetUp();
    DWORD handles = plat_HandleCount();
    pbx::Config c = Model();
    c.extensions[2].out_of_service = false;
    Build(c, k.mode, 1, k.own);
    G_tsp_bastblp->dwNumPhones = k.phones;
    ASSERT_EQ(req_k7qxMakeKeyTbl(), 0) << TspLog();
    ASSERT_EQ(req_k7qxMakeButtonTbl(), 0) << TspLog();
    ASSERT_NE(phn[k.own].btnlamptblp, nullptr);
    VTSP_ERRCODE code = 0;
    DWORD detail = 0;
    EXPECT_EQ(com_dtspDeleteTbls_Fuzoku(&code, &detail), 0);
    for (DWORD i = 0; i < c.extensions.size(); i++) {
      EXPECT_EQ(phn[i].btnlamptblp, nullptr) << i;
      EXPECT_EQ(phn[i].btnlamp_flag, 0u) << i;
    }
    EXPECT_EQ(plat_HandleCount(), handles);
  }
}

TEST_F(TablesTest, LineAndDssKeysFillTheButtons) {
  pbx::Config c = Model();
  c.records_per_block = 2; // several blocks per extension
  c.extensions[0].buttons = {{1, 901, "12"},         {3, 905, ""}, {4, 0, ""},
                             {5, 1, "201"},          {7, 500, "x"}, // no name row: skipped
                             {226, 44, std::string(32, '9')}};
  Build(c);
  BuildKeys();
  ASSERT_EQ(req_dtspSetLineDSSKey(), 0) << TspLog();
  EXPECT_EQ(Sent('U'), 4u); // every mounted extension, E003 out of service too
  const VTSP_BTNLAMPTBL *b = phn[0].btnlamptblp;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[1].FunctionNum, 901);
  EXPECT_STREQ(b[1].ButtonText, "LINEPORT");
  EXPECT_EQ(std::string(b[1].AddText, 3), std::string("12\0", 3));
  EXPECT_STREQ(b[3].ButtonText, "LOOPKEY");
  EXPECT_STREQ(b[4].ButtonText, "NOTDEFINE");
  EXPECT_STREQ(b[5].ButtonText, "DSS/ONETOUCH");
  EXPECT_EQ(b[7].FunctionNum, 0);
  EXPECT_EQ(b[7].ButtonText[0], '\0');
  EXPECT_EQ(std::string(b[226].AddText, 32), std::string(32, '9'));
  EXPECT_STREQ(b[226].ButtonText, "HOLD");
}

TEST_F(TablesTest, KeyFunctionRows) {
  EXPECT_STREQ(req_KeyFuncRow(905)->name, "LOOPKEY");
  EXPECT_EQ(req_KeyFuncRow(905) - G_tsp_keyfunctbl, 105);
  EXPECT_EQ(req_KeyFuncRow(1003)->code, 0x80000203u);
  EXPECT_STREQ(req_KeyFuncRow(62)->name, "");
  EXPECT_EQ(req_KeyFuncRow(100), nullptr);
  EXPECT_EQ(req_KeyFuncRow(899), nullptr);
  EXPECT_EQ(req_KeyFuncRow(1100), nullptr);
}

TEST_F(TablesTest, LineKeyRecordsBeyondTheAnswerFail) {
  Build(Model());
  BuildKeys();
  link.tamper = [](const pbx::Bytes &req, std::vector<pbx::Bytes> &answers) {
    if (req[0] == 'U' && !answers.empty()) answers[0][6] = 200; // record count beyond the block
  };
  std::string before = TspLog();
  EXPECT_EQ(req_dtspSetLineDSSKey(), -1);
  EXPECT_GT(TspLog().size(), before.size());
}

TEST_F(TablesTest, LineKeyBlockThatNeverEndsFails) {
  Build(Model());
  BuildKeys();
  link.tamper = [](const pbx::Bytes &req, std::vector<pbx::Bytes> &answers) {
    if (req[0] == 'U' && !answers.empty()) {
      answers.resize(1);
      answers[0][5] = 9; // the last block, 9, never comes
    }
  };
  EXPECT_EQ(req_dtspSetLineDSSKey(), -1);
}
