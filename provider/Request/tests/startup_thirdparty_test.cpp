// Third-party start-up of the request thread against the PBX stand-in: the
// tables the request thread builds itself match the stand-in's model, empty
// port kinds start, and bad answers end the start-up with "TSPSTRNG" and an
// error record.
#define STARTUP_STUB_TABLE_STEPS
#include "startup_fixture.h"

using namespace sttest;
using namespace std::chrono_literals;

namespace {

class ThirdParty : public StartupTest {};

TEST_F(ThirdParty, TablesMatchTheConfiguration) {
  pbx::Config cfg = pbx::small_config();
  cfg.extensions[1].out_of_service = true;
  cfg.extensions[2].mounted = false;
  cfg.extensions[0].tel_type = 3;
  cfg.extensions[0].park_group = 5;
  cfg.extensions[0].kit = 2;
  cfg.extensions[0].line_key_count = 12;
  cfg.extensions[0].kind = 'P';
  cfg.trunks[1].kind = 'A';
  // A flag other than 0 or 1 shows that fwd_flag is not a plain copy: 5 is expected back as 1.
  cfg.extensions[0].forwarding.flag = 5;
  cfg.extensions[0].forwarding.destinations[1] = "2001";
  cfg.extensions[0].forwarding.destinations[7] = "9999";
  pbx.set_config(cfg);
  ASSERT_EQ(Start(), Outcome::Ok) << TspLog();

  VTSP_BASTBL *b = G_tsp_bastblp;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->system_state, (DWORD)VTSP_SYS_RUNNING);
  EXPECT_EQ(b->reqthread_state, (DWORD)VTSP_THREAD_RUN);
  // The setting is stored as the text "1" and must arrive as a number.
  EXPECT_EQ(b->socktimer, 1u);
  EXPECT_EQ(b->ext_portnum, 4u);
  EXPECT_EQ(b->trk_portnum, 2u);
  EXPECT_EQ(b->vext_portnum, 2u);
  EXPECT_EQ(b->voc_portnum, 1u);
  EXPECT_EQ(b->cnf_portnum, 1u);
  EXPECT_EQ(b->trkgrp_portnum, 1u);
  EXPECT_EQ(b->keepalive_time, cfg.system.keepalive_seconds);
  EXPECT_EQ(b->dtmf_mintime, cfg.system.dtmf_min);
  EXPECT_EQ(b->dtmf_maxtime, cfg.system.dtmf_max);
  EXPECT_EQ(b->MessageWaitingMAX, cfg.system.message_waiting_max);
  // The version text "2.05" becomes the number 205.
  EXPECT_EQ(b->pbxversion, 205u);
  EXPECT_STREQ(b->pbxverstr, "2.05");
  EXPECT_EQ(b->TelType, 1u);

  for (DWORD i = 0; i < 4; i++) {
    const VTSP_EXTTBL &x = G_tsp_exttblp[i];
    char port[5];
    req_PortText('E', i + 1, port);
    EXPECT_STREQ(x.port, port);
    // IDs follow the table position, so the unmounted and the out-of-service extension use up
    // theirs as well.
    EXPECT_EQ(x.dwDeviceID, 5 + i);
    // The provider ID 7 fills the high word and the device ID the low word; the first extension
    // gives 458752 + 5 = 458757.
    EXPECT_EQ(x.dwLineID, 7u * 65536 + 5 + i);
    EXPECT_EQ(x.line_state, 1u);
    EXPECT_EQ(x.devstatusflags, 5u);
    EXPECT_EQ(x.CallMode, 2u);
    EXPECT_EQ(x.mount_flag, cfg.extensions[i].mounted ? 1u : 0u);
    EXPECT_EQ(x.outofservice_flag, cfg.extensions[i].out_of_service ? 1u : 0u);
    // True for the first and fourth extension only: the second is out of service and the third is
    // not mounted.
    bool line = cfg.extensions[i].mounted && !cfg.extensions[i].out_of_service;
    EXPECT_EQ(x.call.calltbl_num, line ? 100u : 0u) << i;
    EXPECT_EQ(x.call.calltblp != nullptr, line);
    EXPECT_EQ(x.pathtblp != nullptr, line);
    if (line) {
      EXPECT_STREQ(x.ext_number, cfg.extensions[i].number.c_str());
      EXPECT_STREQ(x.ext_name, cfg.extensions[i].name.c_str());
    }
    EXPECT_EQ(x.phntblp, &G_tsp_phntblp[i]);
    // Phones count from their own base of 3, apart from the line IDs.
    EXPECT_EQ(G_tsp_phntblp[i].dwDeviceID, 3 + i);
    EXPECT_EQ(G_tsp_phntblp[i].phoneState, 2u);
    DWORD mode = 0;
    // No CallMode was stored beforehand, so finding one shows that the start-up writes its default
    // of 2 under the line's device ID.
    EXPECT_TRUE(GetDw(std::string(VTSP_REG_3RDDEVICE) + std::to_string(5 + i), "CallMode", &mode));
    EXPECT_EQ(mode, 2u);
  }
  EXPECT_EQ(G_tsp_exttblp[2].ext_state, (DWORD)VTSP_NOTMOUNTED);
  EXPECT_EQ(G_tsp_exttblp[0].term_kind, 3u);
  EXPECT_EQ(G_tsp_exttblp[0].TelType, 8u);
  EXPECT_EQ(G_tsp_exttblp[0].ParkGNo, 5u);
  EXPECT_EQ(G_tsp_exttblp[0].KitNo, 2u);
  EXPECT_EQ(G_tsp_exttblp[0].MaxLineKeys, 12u);
  EXPECT_STREQ(G_tsp_exttblp[0].call.calltblmei, "E001Call01");
  // The name joins the port, "Call01", the entry number from 1 in three digits, and "UUI"; index
  // 99 therefore reads 100.
  EXPECT_STREQ(G_tsp_exttblp[0].call.calltblp->entry[99].uuitblmei, "E001Call01100UUI");
  EXPECT_EQ(G_tsp_exttblp[0].call.calltblp->entry[0].dwCallStates, 1u);
  EXPECT_STREQ(G_tsp_exttblp[0].pathtblmei, "E001Path01");
  EXPECT_EQ(G_tsp_exttblp[0].pathtbl_num, 101u);
  // Forwarding: flag on, the second text with kind 7, the eighth with 15.
  EXPECT_EQ(G_tsp_exttblp[0].fwd_flag, 1u);
  EXPECT_EQ(G_tsp_exttblp[0].fwd[0].used, 0u);
  EXPECT_EQ(G_tsp_exttblp[0].fwd[1].used, 1u);
  EXPECT_EQ(G_tsp_exttblp[0].fwd[1].fwd_kind, 7);
  EXPECT_STREQ(G_tsp_exttblp[0].fwd[1].dest, "2001");
  EXPECT_EQ(G_tsp_exttblp[0].fwd[7].fwd_kind, 15);

  for (DWORD i = 0; i < 2; i++) {
    const VTSP_TRKTBL &t = G_tsp_trktblp[i];
    char port[5];
    req_PortText('T', i + 1, port);
    EXPECT_STREQ(t.port, port);
    // Trunks follow the four extensions: 5 + 4 = 9 for the first.
    EXPECT_EQ(t.dwDeviceID, 9 + i);
    EXPECT_EQ(t.trk_kind, cfg.trunks[i].kind == 'A' ? 4u : 5u);
    EXPECT_STREQ(t.trk_number, cfg.trunks[i].number.c_str());
    EXPECT_STREQ(t.trk_name, cfg.trunks[i].name.c_str());
    EXPECT_EQ(t.call.calltbl_num, 100u);
    EXPECT_STREQ(t.call.calltblp->entry[0].uuitblmei, (std::string(port) + "Call01001UUI").c_str());
  }
  for (DWORD i = 0; i < 2; i++) {
    const VTSP_VEXTTBL &v = G_tsp_vexttblp[i];
    char port[5];
    // Virtual extensions continue the numbering of the real ones, so the first of them is E005.
    req_PortText('E', 5 + i, port);
    EXPECT_STREQ(v.port, port);
    // Four extensions and two trunks come before them: 5 + 4 + 2 = 11.
    EXPECT_EQ(v.dwDeviceID, 11 + i);
    EXPECT_EQ(v.mount_flag, 1u);
    EXPECT_STREQ(v.vext_number, cfg.virtual_extensions[i].number.c_str());
    EXPECT_EQ(v.call.calltbl_num, 100u);
  }
  EXPECT_STREQ(G_tsp_vomltblp[0].port, "V001");
  EXPECT_STREQ(G_tsp_conftblp[0].port, "C001");
  EXPECT_STREQ(G_tsp_trkgtblp[0].port, "G001");
  EXPECT_STREQ(G_tsp_trkgtblp[0].trkg_number, cfg.trunk_groups[0].number.c_str());
  EXPECT_EQ(G_tsp_capkeytblp, nullptr);
  // The park step is a stub here, so this table has to be allocated outside that step.
  EXPECT_NE(G_tsp_prktblp, nullptr);
  EXPECT_TRUE(LogHas("Vtsp_Req[NomalMode]")) << TspLog();
}

TEST_F(ThirdParty, APbxWithoutVirtualExtensionsConferencePortsOrTrunkGroupsStarts) {
  pbx::Counts n;
  n.extensions = 3;
  n.trunks = 1;
  pbx.set_config(pbx::make_config(n));
  ASSERT_EQ(Start(), Outcome::Ok) << TspLog();
  // A port kind with a count of zero leaves its table pointer null, so code that uses the table
  // has to allow for that.
  EXPECT_EQ(G_tsp_vexttblp, nullptr);
  EXPECT_EQ(G_tsp_conftblp, nullptr);
  EXPECT_EQ(G_tsp_trkgtblp, nullptr);
  EXPECT_EQ(G_tsp_vomltblp, nullptr);
  EXPECT_NE(G_tsp_exttblp, nullptr);
  EXPECT_EQ(G_tsp_exttblp[2].dwDeviceID, 7u);
  // The IDs close up with three extensions: 5 to 7 for them and 8 for the trunk.
  EXPECT_EQ(G_tsp_trktblp[0].dwDeviceID, 8u);
}

TEST_F(ThirdParty, AnExistingCallModeIsKept) {
  pbx.start(0);
  // Device ID 6 is the second extension, base 5 plus index 1. The first has no stored mode and
  // still gets the default 2.
  SetDw(std::string(VTSP_REG_3RDDEVICE) + "6", "CallMode", 3);
  ASSERT_EQ(Start(), Outcome::Ok) << TspLog();
  EXPECT_EQ(G_tsp_exttblp[0].CallMode, 2u);
  EXPECT_EQ(G_tsp_exttblp[1].CallMode, 3u);
}

TEST_F(ThirdParty, TapisLineCountThatDiffersFromThePbxFailsWithAReason) {
  // TAPI is told 3 lines, while the PBX has 4 extensions, 2 trunks and 2 virtual extensions, which
  // makes 8.
  ASSERT_EQ(Start(0, 1, "", 3), Outcome::Ng);
  EXPECT_NE(TspLog().find("dwNumLines[3]"), std::string::npos) << TspLog();
  EXPECT_EQ(G_tsp_exttblp, nullptr);
}

TEST_F(ThirdParty, AFailureAfterTheBuildLeavesNoFreedTableInUse) {
  // "TSPSTROK" does not exist, so it cannot be signalled once the tables are built.
  make_ok_event = false;
  // Without the success event, Start() waits only for the failure event or the end of the thread.
  ASSERT_EQ(Start(), Outcome::Ng) << TspLog();
  // The state below is final only once the thread has exited.
  ASSERT_EQ(WaitForSingleObject(reqthread, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(LogHas("com_SetEvent( TSPSTROK )")) << TspLog();
  // Entry points must not take the provider for running over freed tables.
  EXPECT_NE(G_tsp_bastblp->system_state, (DWORD)VTSP_SYS_RUNNING);
  EXPECT_EQ(G_tsp_exttblp, nullptr);
  // Read without a further wait, so the receive thread must have ended before the request thread
  // did.
  EXPECT_EQ(G_tsp_bastblp->evtthread_state, (DWORD)VTSP_THREAD_END);
}

// One bad answer each: the start-up fails with a record, never crashes or hangs.
struct BadCase {
  // Becomes the suffix of the test name, so it must be unique and hold only letters, digits or
  // underscores.
  const char *name;
  char kind;
  int code;
  // A function rather than a finished reply, so that the answer is built when the test runs, from
  // the configuration in force then.
  std::function<pbx::Reply(const pbx::Config &)> reply;
  const char *logged;  // text the error log must hold
};

// Builds a 14-byte attribute answer without checking the values, so that a case can spoil a single
// field. Attr(1, 1, 'D', 0, 0) gives 'd', 12, 1, 0, 1, 'D', 0, 0, 3, 0, 1, 0, 0, 0.
Bytes Attr(unsigned port, std::uint8_t mounted, char kind, std::uint8_t xfer, std::uint8_t oos, std::uint8_t park = 1) {
  Bytes b = {'d', 12};
  Le16(b, port);
  // The loop needs a list of one element type, hence the casts on the character and the literals.
  for (std::uint8_t v : {mounted, (std::uint8_t)kind, (std::uint8_t)0, xfer, (std::uint8_t)3, oos, park,
                         (std::uint8_t)0, (std::uint8_t)0, (std::uint8_t)0})
    b.push_back(v);
  return b;
}

class BadAnswers : public StartupTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadAnswers, EndTheStartUpWithTspstrngAndARecord) {
  const BadCase &bc = GetParam();
  // Replaces one answer and has to come before Start(); the other answers still come from the
  // model.
  pbx.script(bc.kind, bc.code, bc.reply(pbx.config()));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Start(), Outcome::Ng) << TspLog();
  // Tells a start-up that fails in time from one that runs towards the 120 seconds Start() would
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_TRUE(LogHas(bc.logged)) << TspLog();
  // Start() returns on the event, so the thread must have exited before freed tables and its end
  // state can be relied on.
  ASSERT_EQ(WaitForSingleObject(reqthread, 30000), WAIT_OBJECT_0);
  // The failure end freed every table.
  EXPECT_EQ(G_tsp_exttblp, nullptr);
  EXPECT_EQ(G_tsp_trktblp, nullptr);
  EXPECT_EQ(G_tsp_bastblp->reqthread_state, (DWORD)VTSP_THREAD_END);
  // The base table outlives the failure and keeps its settings; the fixture releases it later.
  EXPECT_EQ(G_tsp_bastblp->socktimer, 1u);
}

// Builds a system data answer with a two-byte value, low byte first: Sys(5, 997) gives 'd', 5,
// 0xE5, 0x03.
Bytes Sys(std::uint8_t kind, unsigned value) {
  Bytes b = {'d', kind};
  Le16(b, value);
  return b;
}

// Each row spoils one answer, and its text shows which check must stop it. A wrong letter or port
// counts as no answer and ends in a time-out, just as silence does. A wrong length fails in
// com_dtspRecv(). A value out of range is logged with the value itself, so kind 'X' appears as its
// character code 88. The 997 virtual extensions are refused together with the four real ones, 1001
// in total.
INSTANTIATE_TEST_SUITE_P(
    Startup, BadAnswers,
    ::testing::Values(
        BadCase{"WrongKind", 'D', 1, [](const pbx::Config &) { return pbx::Reply::with_frames({{'x', 1, 2, 0}}); },
                "req_dtspGetSystemDataNumber() no answer [d] in time"},
        BadCase{"TooManyExtensions", 'D', 0,
                [](const pbx::Config &) {
                  // Only the count is bad: 600 goes out as 0x58, 0x02, and the rest of the answer
                  // keeps its normal form with the version text.
                  Bytes b = {'d', 0};
                  Le16(b, 600);
                  const std::uint8_t tail[] = {1, '2', '.', '0', '5', 0};
                  b.insert(b.end(), tail, tail + sizeof(tail));
                  return pbx::Reply::with_frames({b});
                },
                "ext_portnum[600]"},
        BadCase{"Missing", 'D', 2, [](const pbx::Config &) { return pbx::Reply::silent(); },
                "req_dtspGetSystemDataNumber() no answer [d] in time"},
        BadCase{"Short", 'D', 1, [](const pbx::Config &) { return pbx::Reply::with_frames({{'d', 1, 2}}); },
                "req_dtspGetSystemDataNumber()==>com_dtspRecv()"},
        BadCase{"TooLong", 'D', 3,
                [](const pbx::Config &) { return pbx::Reply::with_frames({{'d', 3, 1, 0, 9, 9, 9, 9, 9}}); },
                "req_dtspGetSystemDataNumber()==>com_dtspRecv()"},
        BadCase{"TooManyExtensionsAndVirtual", 'D', 5,
                [](const pbx::Config &) { return pbx::Reply::with_frames({Sys(5, 997)}); },
                "vext_portnum[997]"},
        BadCase{"TrunkCountBeyondHandles", 'D', 1,
                [](const pbx::Config &) { return pbx::Reply::with_frames({Sys(1, 600)}); }, "trk_portnum[600]"},
        BadCase{"WrongPortInSweep", 'D', 12,
                [](const pbx::Config &) { return pbx::Reply::with_frames({Attr(0x0002, 1, 'D', 0, 0)}); },
                "req_dtspSetPortAttributeAll_Extension() no answer [d] in time"},
        BadCase{"MountedByteTwo", 'D', 12,
                [](const pbx::Config &) { return pbx::Reply::with_frames({Attr(0x0001, 2, 'D', 0, 0)}); },
                "mounted[2]"},
        BadCase{"ExtensionKindX", 'D', 12,
                [](const pbx::Config &) { return pbx::Reply::with_frames({Attr(0x0001, 1, 'X', 0, 0)}); },
                "kind[88]"},
        BadCase{"TransferIdTwo", 'D', 12,
                [](const pbx::Config &) { return pbx::Reply::with_frames({Attr(0x0001, 1, 'D', 2, 0)}); },
                "transfer[2]"},
        BadCase{"OutOfServiceTwo", 'D', 12,
                [](const pbx::Config &) { return pbx::Reply::with_frames({Attr(0x0001, 1, 'D', 0, 2)}); },
                "outofservice[2]"},
        BadCase{"ParkGroupBeyondTable", 'D', 12,
                [](const pbx::Config &) { return pbx::Reply::with_frames({Attr(0x0001, 1, 'D', 0, 0, 65)}); },
                "ParkGNo[65]"},
        BadCase{"AddressTextBeyondAnswer", 'A', -1,
                [](const pbx::Config &) {
                  // The length byte announces 40 characters but only two follow, so reading by
                  // that length would run past the answer.
                  Bytes a = {'a', 0, 1, 0, 40, '1', '2'};
                  return pbx::Reply::with_frames({a});
                },
                "req_dtspSetPortAddrAll_Extension()==>com_dtspRecv()"},
        BadCase{"TransferMissing", 'F', -1, [](const pbx::Config &) { return pbx::Reply::silent(); },
                "req_dtspSetTransferAll() no answer [f] in time"}),
    [](const ::testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

}  // namespace
