// The line interface through the TAPI host against a provider started on
// the PBX stand-in: what TAPI reads of each line compared with the PBX's
// configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "../../Common/tests/e2e_fixture.h"
#include "vtsp_line.h"

namespace {

std::string TypeText(char kind, bool trunk) {
  if (trunk) return kind == 'A' ? "Analog" : kind == 'D' ? "Digital" : "";
  switch (kind) {
    case 'A': return "Ordinary";
    case 'D': return "Keyset";
    case 'P': return "Wireless";
    case 'S': return "S0-Bus";
    default: return "";
  }
}

// The handle of an entry of E001's first page.
LONGLONG CallHandleOf(DWORD entry) { return (LONGLONG)((1u << 29) | (1u << 10) | entry); }

class LineE2E : public tsp_e2e::ProviderE2E {
 protected:
  pbx::Config &cfg = config;
  LineE2E() {
    cfg.extensions[1].kind = 'A';   // a single-line terminal
    cfg.extensions[2].kind = 'S';
    cfg.trunks[0].kind = 'A';
  }
  void SetUp() override { Start(); }
};

TEST_F(LineE2E, EachLinesCapabilitiesFollowTheConfiguration) {
  const DWORD E = (DWORD)cfg.extensions.size(), T = (DWORD)cfg.trunks.size(),
              V = (DWORD)cfg.virtual_extensions.size();
  ASSERT_EQ(H().num_lines(), E + T + V);
  for (DWORD id = 0; id < E + T + V; id++) {
    std::string name;
    DWORD addresses = 1, features, terminals = 0;
    if (id < E) {
      const pbx::Extension &x = cfg.extensions[id];
      name = "EXTENSION " + x.number + " " + TypeText(x.kind, false);
      addresses = (x.kind == 'A' || x.kind == 'P') ? 1 : 165;
      features = 0x18D;
      terminals = 1;
    } else if (id < E + T) {
      const pbx::Trunk &t = cfg.trunks[id - E];
      name = "TRUNK " + t.number + " " + TypeText(t.kind, true);
      features = 0x8D;
    } else {
      name = "Virtual Ext " + cfg.virtual_extensions[id - E - T].number + " ";
      features = 0x185;
    }
    host::TapiBuffer caps;
    ASSERT_EQ(H().line_dev_caps(id, caps), 0) << id;
    const LINEDEVCAPS *c = caps.as<LINEDEVCAPS>();
    EXPECT_EQ(caps.wide_text(c->dwLineNameSize, c->dwLineNameOffset), name) << id;
    EXPECT_EQ(caps.wide_text(c->dwProviderInfoSize, c->dwProviderInfoOffset), "Orvela Telephony Service Provider");
    EXPECT_EQ(c->dwNumAddresses, addresses) << id;
    EXPECT_EQ(c->dwLineFeatures, features) << id;
    EXPECT_EQ(c->dwNumTerminals, terminals) << id;
    EXPECT_EQ(c->dwUsedSize, c->dwNeededSize);

    // A structure of the fixed size only: the needed size and no texts.
    host::TapiBuffer small(sizeof(LINEDEVCAPS));
    ASSERT_EQ(H().call(&host::Entries::TSPI_lineGetDevCaps, id, DWORD{0x20001}, DWORD{0}, small.as<LINEDEVCAPS>()), 0);
    EXPECT_EQ(small.needed_size(), c->dwNeededSize);
    EXPECT_EQ(small.used_size(), sizeof(LINEDEVCAPS));

    // Every address the line reports is one the address functions accept.
    for (DWORD a = 0; a <= addresses; a += addresses) {
      host::TapiBuffer ac;
      EXPECT_EQ(H().address_caps(id, a, ac), a < addresses ? 0 : LINEERR_INVALADDRESSID) << id << "/" << a;
    }
  }
}

TEST_F(LineE2E, OpenCloseAndStatusOfALine) {
  DWORD v = 0;
  EXPECT_EQ(H().call(&host::Entries::TSPI_lineNegotiateTSPIVersion, DWORD{0}, DWORD{0x20002}, DWORD{0x30000}, &v),
            LINEERR_INCOMPATIBLEAPIVERSION);
  EXPECT_EQ(H().open_line(0, 0x20002), LINEERR_INCOMPATIBLEAPIVERSION);
  ASSERT_EQ(H().open_line(0), 0);
  EXPECT_EQ(H().open_line(0), LINEERR_OPERATIONFAILED);
  host::TapiBuffer st;
  ASSERT_EQ(H().line_dev_status(0, st), 0);
  const LINEDEVSTATUS *s = st.as<LINEDEVSTATUS>();
  EXPECT_EQ(s->dwDevStatusFlags & LINEDEVSTATUSFLAGS_INSERVICE, (DWORD)LINEDEVSTATUSFLAGS_INSERVICE);
  EXPECT_EQ(s->dwNeededSize, sizeof(LINEDEVSTATUS));
  host::TapiBuffer as;
  ASSERT_EQ(H().address_status(0, 0, as), 0);
  EXPECT_EQ(as.as<LINEADDRESSSTATUS>()->dwNumRingsNoAnswer, cfg.extensions[0].rings);
  ASSERT_EQ(H().close_line(0), 0);
  // The provider's handle of the closed line (its position) is refused.
  EXPECT_EQ(H().call(&host::Entries::TSPI_lineGetLineDevStatus, (HDRVLINE)(ULONG_PTR)1, st.as<LINEDEVSTATUS>()),
            LINEERR_INVALLINESTATE);
  ASSERT_EQ(H().open_line(0), 0);
}

// The line's and address's status count the calls while the receive thread and TAPI's
// other threads change them under the line's lock: the count is taken under
// it too (ThreadSanitizer sees a count taken without it).
TEST_F(LineE2E, StatusesCountTheCallsUnderTheLinesLock) {
  ASSERT_EQ(H().open_line(0), 0);
  const char *port = G_tsp_exttblp[0].port;
  VTSP_CALLTBLENTRY &e = G_tsp_exttblp[0].call.calltblp->entry[VTSP_CALLTBL_ENTRIES - 1];
  const int kRounds = 200;
  std::thread writer([&] {
    for (int i = 0; i < kRounds; i++)
      tsp_e2e::Locked(port, [&] {
        e.hdCall = i % 2 == 0 ? CallHandleOf(VTSP_CALLTBL_ENTRIES - 1) : 0;
        e.dwCallStates = i % 4 == 0 ? LINECALLSTATE_ONHOLD : LINECALLSTATE_CONNECTED;
        return 0;
      });
  });
  host::TapiBuffer st, as;
  for (int i = 0; i < kRounds; i++) {
    ASSERT_EQ(H().line_dev_status(0, st), 0);
    const LINEDEVSTATUS *s = st.as<LINEDEVSTATUS>();
    EXPECT_LE(s->dwNumActiveCalls + s->dwNumOnHoldCalls, 1u);
    ASSERT_EQ(H().address_status(0, 0, as), 0);
    const LINEADDRESSSTATUS *a = as.as<LINEADDRESSSTATUS>();
    EXPECT_LE(a->dwNumActiveCalls + a->dwNumOnHoldCalls, 1u);
  }
  writer.join();
  tsp_e2e::Locked(port, [&] {
    e.hdCall = 0;
    e.dwCallStates = LINECALLSTATE_IDLE;
    return 0;
  });
}

// The calls the table build found on a line outlive TAPI's hold on it;
// an unconfirmed request goes with the close.
class LineE2ECalls : public tsp_e2e::ProviderE2E {
 protected:
  LineE2ECalls() {
    // E001 talks with trunk 1.
    config.extensions[0].status.status = 6;
    config.extensions[0].status.active_key = 0;
    config.extensions[0].status.active_port = pbx::make_port(pbx::PortKind::Trunk, 1);
    config.trunks[0].status.status = 6;
    config.trunks[0].status.port_a = config.extension_port(0);
  }
  void SetUp() override { Start(); }
};

TEST_F(LineE2ECalls, ClosingALineCleansUpItsCalls) {
  host::ProviderRun &run = *this->run;
  // The provider loaded by the host is the library this test links.
  ASSERT_NE(G_tsp_exttblp, nullptr);
  VTSP_CALLTBL *page = G_tsp_exttblp[0].call.calltblp;
  ASSERT_NE(page, nullptr);
  std::vector<DWORD> known;
  for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++)
    if (page->entry[i].hdCall != 0) known.push_back(i);
  ASSERT_FALSE(known.empty()) << "E001 has a call from the start-up";

  ASSERT_EQ(run.host().open_line(0), 0);
  VTSP_CALLTBLENTRY &c = page->entry[known[0]];
  host::TapiBuffer info;
  ASSERT_EQ(run.host().call(&host::Entries::TSPI_lineGetCallInfo, (HDRVCALL)(ULONG_PTR)c.hdCall,
                            info.as<LINECALLINFO>()),
            0);
  EXPECT_EQ(info.as<LINECALLINFO>()->dwLineDeviceID, 0u);
  EXPECT_EQ(info.as<LINECALLINFO>()->dwAddressID, c.dwAddressID);
  host::TapiBuffer status;
  ASSERT_EQ(run.host().call(&host::Entries::TSPI_lineGetCallStatus, (HDRVCALL)(ULONG_PTR)c.hdCall,
                            status.as<LINECALLSTATUS>()),
            0);
  EXPECT_EQ(status.as<LINECALLSTATUS>()->dwCallState, c.dwCallStates);

  // As if TAPI knew the calls, and a make-call request waited for the PBX.
  // The receive thread replays the calls to the opened line under its lock:
  // the test writes once that is done, and under the same lock.
  const char *port = G_tsp_exttblp[0].port;
  ASSERT_TRUE(tsp_e2e::WaitFor(
      [&] { return tsp_e2e::Locked(port, [] { return G_tsp_exttblp[0].newcall_state == 0; }); }, tsp_e2e::kWait));
  DWORD free_entry = 0;
  tsp_e2e::Locked(port, [&] {
    for (DWORD i : known) page->entry[i].htCall = 0x4400 + i;
    while (page->entry[free_entry].hdCall != 0) free_entry++;
    VTSP_CALLTBLENTRY &made = page->entry[free_entry];
    made.hdCall = CallHandleOf(free_entry);
    made.dwCallStates = DRBTSP_MKCALL;
    made.dwRequestID = 4711;
    made.callreq_state = 2;
    return 0;
  });
  VTSP_CALLTBLENTRY &made = page->entry[free_entry];
  run.host().note_request(4711, 0);

  ASSERT_EQ(run.host().close_line(0), 0);
  for (DWORD i : known) {
    EXPECT_NE(page->entry[i].hdCall, 0) << i;
    EXPECT_EQ(page->entry[i].htCall, 0) << i;
  }
  EXPECT_EQ(made.hdCall, 0);
  auto r = run.host().wait_completion(4711, 5000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, LINEERR_OPERATIONFAILED);
  ASSERT_EQ(run.host().open_line(0), 0);
}

}  // namespace
