// Device, ACD, park-state and system-data events end to end: the TAPI host
// loads the provider, the provider loads the driver, the driver talks to the
// PBX stand-in, which sends the events in the PBX's binary form. One
// scenario per handler, compared with what TAPI hears on each line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "call_events.h"
#include "device_events.h"
#include "pbx/call_events.h"
#include "pbx/device_events.h"
#include "vtsp_lock.h"
#include "vtsp_park.h"
#include "vtsp_tables.h"
#include "../../Common/tests/e2e_fixture.h"

namespace {

const DWORD E001 = 0, E002 = 1, E003 = 2, T005 = 8;  // device IDs: 4 extensions, 6 trunks, 2 virtual
const int WAIT = tsp_e2e::kWait;

template <typename F> bool WaitFor(F cond, int ms = WAIT) { return tsp_e2e::WaitFor(cond, ms); }

using tsp_e2e::Locked;

pbx::Config Config() {
  pbx::Counts n;
  n.extensions = 4;
  n.trunks = 6;
  n.virtual_extensions = 2;
  n.voice_mail = 1;
  n.conference = 1;
  n.trunk_groups = 1;
  pbx::Config c = pbx::make_config(n);
  for (auto &x : c.extensions) x.keys.clear();
  // E001 and E002 in park group 3, the others in 4.
  for (std::size_t i = 0; i < c.extensions.size(); i++) c.extensions[i].park_group = i < 2 ? 3 : 4;
  return c;
}

class DeviceEventsE2E : public tsp_e2e::ProviderE2E {
 protected:
  DeviceEventsE2E() {
    config = Config();
    settings.socktimer = 3;
    settings.text_values["newcallwaittime"] = "20";
  }
  void SetUp() override { Start(); }

  // E004 out of service: a marker behind the events sent before it.
  bool Marker() {
    Send({pbx::out_of_service("E004")});
    bool seen = WaitFor([] { return Locked("E004", [] { return G_tsp_exttblp[3].ext_state == VTSP_NOTMOUNTED; }); });
    Send({pbx::in_service("E004")});
    WaitFor([] { return Locked("E004", [] { return G_tsp_exttblp[3].ext_state != VTSP_NOTMOUNTED; }); });
    return seen;
  }

  bool WaitMsg(DWORD id, DWORD msg, std::uint64_t after) {
    return H().wait_for(host::line_message(msg, id), WAIT, after).has_value();
  }

  // The request thread serves what the entry points queue one record after
  // another: once a request sent now has completed, every record queued
  // before it has been served, among them the park-slot notices that each
  // open's status messages asked for (they tell a line of the slots in use
  // when they are served, however late that is).
  void QueuedRecordsServed() {
    DRV_REQUESTID req = 0;
    ASSERT_GT(H().forward(E002, LINEFORWARDMODE_BUSY, "301", 0, &req), 0);
    auto done = H().wait_completion(req, WAIT);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, 0);
  }

  HTAPICALL NewCall(DWORD id, std::uint64_t after) {
    for (auto &h : Lines(id, after, LINE_NEWCALL)) return h.call;
    return nullptr;
  }
};

TEST_F(DeviceEventsE2E, AgentStateThenAnAcdCallOfferedAndEnded) {
  Open(E001);
  std::uint64_t mark = H().log().last_seq();
  Send({pbx::acd_status("E001", 0, 0, 7)});
  ASSERT_TRUE(WaitMsg(E001, LINE_DEVSPECIFIC, mark));
  auto h = Lines(E001, mark);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].msg, (DWORD)LINE_LINEDEVSTATE);
  EXPECT_EQ(h[0].p1, (DWORD_PTR)LINEDEVSTATE_DEVSPECIFIC);
  EXPECT_EQ(h[1].p1, 22u);
  EXPECT_EQ(h[1].p2, (DWORD_PTR)LINEAGENTSTATE_READY);
  EXPECT_EQ(h[1].p3, 7u);
  mark = H().log().last_seq();
  Send({pbx::acd_status("E001", 0, 9, 1)});
  ASSERT_TRUE(WaitMsg(E001, LINE_DEVSPECIFIC, mark));
  EXPECT_EQ(Lines(E001, mark, LINE_DEVSPECIFIC).at(0).p2, (DWORD_PTR)LINEAGENTSTATE_UNKNOWN);

  // An ACD call offered on key 5.
  mark = H().log().last_seq();
  pbx::Bytes uui{0x01, 0x02, 0x03};
  Send({pbx::acd_status("E001", 5, 5, 0x21, "0312345678", uui, "T002")});
  ASSERT_TRUE(WaitMsg(E001, LINE_CALLINFO, mark));
  h = Lines(E001, mark);
  ASSERT_GE(h.size(), 4u);
  EXPECT_EQ(h[0].msg, (DWORD)LINE_NEWCALL);
  HTAPICALL call = h[0].call;
  std::vector<LineHeard> cs = Lines(E001, mark, LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_OFFERING);
  EXPECT_EQ(cs[0].p2, (DWORD_PTR)0x80000021u);
  EXPECT_EQ(cs[0].p3, (DWORD_PTR)(LINEMEDIAMODE_UNKNOWN | LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_AUTOMATEDVOICE));
  host::TapiBuffer info(4096);
  ASSERT_EQ(H().call_info(call, info), 0);
  const LINECALLINFO *ci = info.as<LINECALLINFO>();
  EXPECT_EQ(info.wide_text(ci->dwCallerIDSize, ci->dwCallerIDOffset), "0312345678");
  std::string own = Locked("E001", [] { return std::string(G_tsp_exttblp[0].ext_number); });
  EXPECT_EQ(info.wide_text(ci->dwCalledIDSize, ci->dwCalledIDOffset), own);
  ASSERT_EQ(ci->dwUserUserInfoSize, 3u);
  EXPECT_EQ(memcmp(reinterpret_cast<const BYTE *>(ci) + ci->dwUserUserInfoOffset, uui.data(), 3), 0);

  // Ended: DISCONNECTED (unknown), then IDLE; the entry waits for TAPI.
  mark = H().log().last_seq();
  Send({pbx::acd_status("E001", 5, 6, 0, "", {}, "T002")});
  ASSERT_TRUE(H().wait_for(host::call_state(E001, LINECALLSTATE_IDLE), WAIT, mark).has_value());
  cs = Lines(E001, mark, LINE_CALLSTATE);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].p1, (DWORD_PTR)LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(cs[0].p2, (DWORD_PTR)LINEDISCONNECTMODE_UNKNOWN);
  EXPECT_EQ(cs[1].call, call);
  EXPECT_EQ(H().close_call(call), 0);
}

TEST_F(DeviceEventsE2E, ParkSlotToldToTheLinesOfItsGroupThatAskedAndReadByAddressStatus) {
  Open(E001);
  Open(E002);
  Open(E003);
  ASSERT_EQ(H().select_ext_version(E001, 0x00030000), 0);
  ASSERT_EQ(H().select_ext_version(E003, 0x00030000), 0);  // another group
  // The opens' notices of the slots in use, served before the park: served
  // after it they would tell E001 of the slot a second time.
  QueuedRecordsServed();
  // A call of E001 with T002, parked by E001.
  std::uint64_t mark = H().log().last_seq();
  Send(pbx::script_trunk_offered("T002", "E001", "0311112222"));
  ASSERT_TRUE(H().wait_for(host::call_state(E001, LINECALLSTATE_OFFERING), WAIT, mark).has_value());
  // The offering ends with its call information: everything of it is in.
  ASSERT_TRUE(WaitMsg(E001, LINE_CALLINFO, mark));
  mark = H().log().last_seq();
  Send({pbx::park_state(3, 5, 1, "T002", "E001", "")});
  ASSERT_TRUE(WaitMsg(E001, LINE_ADDRESSSTATE, mark));
  ASSERT_TRUE(Marker());
  auto n = Lines(E001, mark, LINE_ADDRESSSTATE);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].p1, 260u);
  EXPECT_EQ(n[0].p2, (DWORD_PTR)LINEADDRESSSTATE_DEVSPECIFIC);
  EXPECT_EQ(n[0].p3, 0x10u);
  EXPECT_TRUE(Lines(E002, mark).empty()) << "extension version below 0x30000";
  EXPECT_TRUE(Lines(E003, mark).empty()) << "another park group";
  // The slot and the copy of its call, as address status reads them.
  host::TapiBuffer st(4096);
  ASSERT_EQ(H().address_status(E001, 260, st), 0);
  const LINEADDRESSSTATUS *as = st.as<LINEADDRESSSTATUS>();
  ASSERT_GE(as->dwDevSpecificSize, 29u);
  const BYTE *rec = reinterpret_cast<const BYTE *>(as) + as->dwDevSpecificOffset;
  EXPECT_EQ(rec[0], 3);
  EXPECT_EQ(rec[1], 5);
  EXPECT_EQ(rec[2], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec + 12), 4), "T002");
  EXPECT_EQ(rec[28], 1) << "the call was copied";
  EXPECT_GT(as->dwDevSpecificSize, 29u) << "with the call's image";

  // Freed with a retriever, then without one.
  mark = H().log().last_seq();
  Send({pbx::park_state(3, 5, 0, "", "", "E002")});
  ASSERT_TRUE(WaitMsg(E001, LINE_ADDRESSSTATE, mark));
  EXPECT_EQ(Lines(E001, mark, LINE_ADDRESSSTATE).at(0).p3, 0x01u);
  mark = H().log().last_seq();
  Send({pbx::park_state(3, 5, 0, "", "", "")});
  ASSERT_TRUE(WaitMsg(E001, LINE_ADDRESSSTATE, mark));
  EXPECT_EQ(Lines(E001, mark, LINE_ADDRESSSTATE).at(0).p3, 0x02u);
  // Refused: group 0, slot 65, state 2; nobody hears of them.
  mark = H().log().last_seq();
  Send({pbx::park_state(0, 5, 1, "", "", ""), pbx::park_state(3, 65, 1, "", "", ""),
        pbx::park_state(3, 5, 2, "", "", "")});
  ASSERT_TRUE(Marker());
  EXPECT_TRUE(Lines(E001, mark, LINE_ADDRESSSTATE).empty());
}

TEST_F(DeviceEventsE2E, SystemDataChangeAndPagingGoToTheLinesThatAsked) {
  Open(E001);
  Open(T005);
  Open(E002, 0, 0);
  std::uint64_t mark = H().log().last_seq();
  Send({pbx::system_data_change(2), pbx::system_data_change(1)});
  ASSERT_TRUE(WaitMsg(T005, LINE_DEVSPECIFIC, mark));
  ASSERT_TRUE(Marker());
  DWORD mode = G_tsp_bastblp->tsp_mode;
  for (DWORD id : {E001, T005}) {
    auto d = Lines(id, mark, LINE_DEVSPECIFIC);
    ASSERT_EQ(d.size(), 1u) << id << ": status 2 is refused";
    EXPECT_EQ(d[0].p1, 0x2000000u);
    EXPECT_EQ(d[0].p2, (DWORD_PTR)mode);
    EXPECT_EQ(d[0].p3, 1u);
  }
  EXPECT_TRUE(Lines(E002, mark).empty());

  mark = H().log().last_seq();
  Send({pbx::paging("E001", 3), pbx::dn_mode(3)});
  ASSERT_TRUE(WaitMsg(E001, LINE_DEVSPECIFIC, mark));
  auto p = Lines(E001, mark);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].msg, (DWORD)LINE_LINEDEVSTATE);
  EXPECT_EQ(p[1].p1, 30u);
  EXPECT_EQ(p[1].p2, 0u);
  EXPECT_EQ(p[1].p3, 3u);
  ASSERT_TRUE(WaitFor([] { return G_tsp_bastblp->dn_mode == 2; }));
}

TEST_F(DeviceEventsE2E, ToneSoundAndUnknownStateOnCallsTapiHolds) {
  Open(E001);
  Open(T005);
  std::uint64_t mark = H().log().last_seq();
  Send(pbx::script_trunk_offered("T005", "E001", "0311112222"));
  ASSERT_TRUE(H().wait_for(host::call_state(E001, LINECALLSTATE_OFFERING), WAIT, mark).has_value());
  ASSERT_TRUE(H().wait_for(host::call_state(T005, LINECALLSTATE_OFFERING), WAIT, mark).has_value());
  ASSERT_TRUE(WaitMsg(E001, LINE_CALLINFO, mark));
  HTAPICALL ecall = NewCall(E001, mark), tcall = NewCall(T005, mark);
  ASSERT_NE(ecall, nullptr);

  // A busy sound to the offered call.
  mark = H().log().last_seq();
  Send({pbx::sound("E001", 0, "T005", 1)});
  ASSERT_TRUE(WaitMsg(E001, LINE_CALLINFO, mark));
  auto ci = Lines(E001, mark, LINE_CALLINFO);
  ASSERT_EQ(ci.size(), 1u);
  EXPECT_EQ(ci[0].p1, (DWORD_PTR)LINECALLINFOSTATE_TREATMENT);
  EXPECT_EQ(ci[0].call, ecall);
  host::TapiBuffer info(4096);
  ASSERT_EQ(H().call_info(ecall, info), 0);
  EXPECT_EQ(info.as<LINECALLINFO>()->dwCallTreatment, (DWORD)LINECALLTREATMENT_BUSY);
  mark = H().log().last_seq();
  Send({pbx::sound("E001", 0, "T005", 2)});
  ASSERT_TRUE(WaitMsg(E001, LINE_CALLINFO, mark));
  ASSERT_EQ(H().call_info(ecall, info), 0);
  EXPECT_EQ(info.as<LINECALLINFO>()->dwCallTreatment, 0x132u);

  // A tone heard on the call: the PBX names the party, not the key.
  mark = H().log().last_seq();
  DWORD before = GetTickCount();
  Send({pbx::tone("E001", "T005")});
  ASSERT_TRUE(WaitMsg(E001, LINE_MONITORTONE, mark));
  auto t = Lines(E001, mark, LINE_MONITORTONE);
  EXPECT_EQ(t[0].call, ecall);
  EXPECT_EQ(t[0].p1, 0u);
  EXPECT_EQ(t[0].p2, 0u);
  EXPECT_GE((DWORD)t[0].p3, before);

  // Unknown state on the trunk: UNKNOWN told, the stored state kept.
  mark = H().log().last_seq();
  Send({pbx::unknown_state("T005", 0)});
  ASSERT_TRUE(H().wait_for(host::call_state(T005, LINECALLSTATE_UNKNOWN), WAIT, mark).has_value());
  EXPECT_EQ(Lines(T005, mark, LINE_CALLSTATE).at(0).call, tcall);
  DWORD stored = Locked("T005", [] {
    for (auto &e : G_tsp_trktblp[4].call.calltblp->entry)
      if (e.hdCall != 0) return e.dwCallStates;
    return 0u;
  });
  EXPECT_EQ(stored, (DWORD)LINECALLSTATE_OFFERING);
}

TEST_F(DeviceEventsE2E, CallBackMakesOneUnknownCallAndTheNextUnknownSearches) {
  Open(E001);
  // The answer to a pickup or unpark with call-back sets the mark.
  Locked("E001", [] { return G_tsp_exttblp[0].dwCB_Unknown_flg = 1; });
  std::uint64_t mark = H().log().last_seq();
  Send({pbx::unknown_state("E001", 0, "E002")});
  ASSERT_TRUE(H().wait_for(host::call_state(E001, LINECALLSTATE_UNKNOWN), WAIT, mark).has_value());
  auto h = Lines(E001, mark);
  ASSERT_GE(h.size(), 3u);
  EXPECT_EQ(h[0].msg, (DWORD)LINE_NEWCALL);
  HTAPICALL cb = h[0].call;
  host::TapiBuffer info(4096);
  ASSERT_EQ(H().call_info(cb, info), 0);
  const LINECALLINFO *ci = info.as<LINECALLINFO>();
  EXPECT_EQ(ci->dwReason, (DWORD)LINECALLREASON_UNPARK);
  std::string own = Locked("E001", [] { return std::string(G_tsp_exttblp[0].ext_number); });
  EXPECT_EQ(info.wide_text(ci->dwCallerIDSize, ci->dwCallerIDOffset), own);
  // The next one finds the call of its key: no second call.
  mark = H().log().last_seq();
  Send({pbx::unknown_state("E001", 0)});
  ASSERT_TRUE(Marker());
  EXPECT_TRUE(Lines(E001, mark, LINE_NEWCALL).empty());
  int calls = Locked("E001", [] {
    int n = 0;
    for (auto &e : G_tsp_exttblp[0].call.calltblp->entry) n += e.hdCall != 0;
    return n;
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace

namespace {

// A first-party provider on E001 that monitors E002 and E003 (addresses 185
// and 186 of its line).
class MonitorE2E : public DeviceEventsE2E {
 protected:
  MonitorE2E() {
    settings.op_mode = 1;
    // Multi-line: every extension's attributes are read, so the monitored
    // ones are mounted.
    settings.dword_values["BrigeMode"] = 1;
    settings.text_values.clear();
    after_settings = [this] {
      SetSz(VTSP_REG_1STPARTY, "MyExtNumber", config.extensions[0].number);
      SetDw(VTSP_REG_1STMULTI, "NumMonitorPhone", 2);
      SetSz(VTSP_REG_1STMULTI, "MonitorPhone0", "E002");
      SetSz(VTSP_REG_1STMULTI, "MonitorPhone1", "E003");
    };
  }
  static HKEY Key(const char *path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  static void SetSz(const char *path, const char *name, const std::string &v) {
    HKEY k = Key(path);
    RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(v.c_str()), (DWORD)v.size() + 1);
    RegCloseKey(k);
  }
  static void SetDw(const char *path, const char *name, DWORD v) {
    HKEY k = Key(path);
    RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof(v));
    RegCloseKey(k);
  }
  std::vector<std::pair<DWORD, DWORD>> Notices(std::uint64_t after) {
    std::vector<std::pair<DWORD, DWORD>> r;
    for (auto &h : Lines(0, after, LINE_ADDRESSSTATE)) r.push_back({(DWORD)h.p1, (DWORD)h.p2});
    return r;
  }
};

TEST_F(MonitorE2E, MonitoredExtensionsAreToldOnTheOwnLineOnChangesOnly) {
  using N = std::vector<std::pair<DWORD, DWORD>>;
  ASSERT_EQ(G_tsp_bastblp->tsp_mode, (DWORD)VTSP_MODE_1STPARTY);
  ASSERT_EQ(H().open_line(0), 0);
  ASSERT_TRUE(WaitFor([] { return Locked("E001", [] { return G_tsp_exttblp[0].newcall_state; }) == 0; }));
  std::uint64_t mark = H().log().last_seq();
  Send({pbx::ext_monitor("E002", 1, 0)});
  ASSERT_TRUE(WaitMsg(0, LINE_ADDRESSSTATE, mark));
  EXPECT_EQ(Notices(mark), (N{{185, LINEADDRESSSTATE_INUSEONE}}));
  mark = H().log().last_seq();
  // Busy again: nothing; then free and forwarded; E003 busy and forwarded.
  Send({pbx::ext_monitor("E002", 1, 0), pbx::ext_monitor("E002", 0, 1), pbx::ext_monitor("E003", 1, 1)});
  ASSERT_TRUE(WaitFor([&] { return Notices(mark).size() >= 4; }));
  EXPECT_EQ(Notices(mark), (N{{185, LINEADDRESSSTATE_INUSEZERO},
                              {185, LINEADDRESSSTATE_FORWARD},
                              {186, LINEADDRESSSTATE_INUSEONE},
                              {186, LINEADDRESSSTATE_FORWARD}}));
}

}  // namespace
