// Related IDs of bridged calls, busy-lamp keys of watched extensions, and key
// states copied from an extension's calls.
#include "calltables_fixture.h"

using namespace cttest;

namespace {

class RelatedIds : public CtTest {};

TEST_F(RelatedIds, ANewRelatedIdReachesTheBridgedCallsOnce) {
  VTSP_CALLTBLENTRY *b2 = Call("E002", "001", "T001", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x51);
  VTSP_CALLTBLENTRY *b3 = Call("E003", "001", "T001", LINECALLSTATE_UNKNOWN);  // no htCall yet
  EXPECT_EQ(rcv_bridge_RelatedIDChange((LONG)trk[0].brgentrysu, trk[0].brgtblp, "T001", "E004", 9), -1);
  EXPECT_EQ(b2->dwRelatedCallID, 0u);
  G_tsp_relcallidcnt = 8;
  ASSERT_EQ(rcv_NewRelatedCallID(), 9u);
  ASSERT_EQ(rcv_bridge_RelatedIDChange((LONG)trk[0].brgentrysu, trk[0].brgtblp, "T001", "E004", 9), 0);
  EXPECT_EQ(b2->dwRelatedCallID, 9u);
  EXPECT_EQ(b2->dwChangeMask, 0u);
  auto ci = rec.Of(ExtLine(1), LINE_CALLINFO);
  ASSERT_EQ(ci.size(), 1u);
  EXPECT_EQ(ci[0].p1, (DWORD_PTR)LINECALLINFOSTATE_RELATEDCALLID);
  EXPECT_EQ(b3->dwRelatedCallID, 9u);
  EXPECT_EQ(b3->dwChangeMask, (DWORD)LINECALLINFOSTATE_RELATEDCALLID);  // kept for a later report
  ASSERT_EQ(rcv_bridge_RelatedIDChange((LONG)trk[0].brgentrysu, trk[0].brgtblp, "T001", "E004", 9), 0);
  EXPECT_EQ(rec.Of(ExtLine(1), LINE_CALLINFO).size(), 1u);
  for (int i = 0; i < kExt; i++) EXPECT_TRUE(LockFree(ext[i].port));
}

// The trunk's call losing its related ID (ID 0) takes it from the bridged
// calls too, told once to TAPI where it holds the call: they must not go on
// naming an ID whose slot the next related call takes.
TEST_F(RelatedIds, AClearedRelatedIdLeavesTheBridgedCalls) {
  G_tsp_relcallidcnt = 8;
  ASSERT_EQ(rcv_NewRelatedCallID(), 9u);
  VTSP_CALLTBLENTRY *b2 = Call("E002", "001", "T001", LINECALLSTATE_CONNECTED, nullptr, nullptr, 0x51);
  ASSERT_EQ(rcv_bridge_RelatedIDChange((LONG)trk[0].brgentrysu, trk[0].brgtblp, "T001", "E004", 9), 0);
  ASSERT_EQ(b2->dwRelatedCallID, 9u);
  rec.Clear();
  EXPECT_EQ(rcv_bridge_RelatedIDChange((LONG)trk[0].brgentrysu, trk[0].brgtblp, "T001", "E004", 0), 0);
  EXPECT_EQ(b2->dwRelatedCallID, 0u);
  EXPECT_EQ(rec.Of(ExtLine(1), LINE_CALLINFO).size(), 1u);
  EXPECT_EQ(rcv_bridge_RelatedIDChange((LONG)trk[0].brgentrysu, trk[0].brgtblp, "T001", "E004", 0), 0);
  EXPECT_EQ(rec.Of(ExtLine(1), LINE_CALLINFO).size(), 1u);
  for (int i = 0; i < kExt; i++) EXPECT_TRUE(LockFree(ext[i].port));
}

TEST_F(RelatedIds, BusyLampKeysFollowTheWatchedExtension) {
  DWORD n = 0;
  VTSP_BRGTBL *rows = Rows({{1, 7}, {2, 7}}, &n);  // E002 and E003 watch E001 on key 7
  ext[2].dwAddressStates = 0;
  VTSP_EVENTPART ev = Event("E001", "001");
  ASSERT_EQ(rcv_bridge_monitor((LONG)n, rows, 0, 0, &ev), 0);
  EXPECT_EQ(rec.Count(ExtLine(1)), 0u);  // idle, and it was idle
  Call("E001", "001", "E004", LINECALLSTATE_CONNECTED);
  ASSERT_EQ(rcv_bridge_monitor((LONG)n, rows, 0, 0, &ev), 0);
  auto as = rec.Of(ExtLine(1), LINE_ADDRESSSTATE);
  ASSERT_EQ(as.size(), 1u);
  EXPECT_EQ(as[0].p1, 7u);
  EXPECT_EQ(as[0].p2, (DWORD_PTR)LINEADDRESSSTATE_INUSEONE);
  EXPECT_EQ(keys[2][6].busy_flag, 1u);
  EXPECT_EQ(rec.Count(ExtLine(2)), 0u);  // did not ask for INUSEONE
  ASSERT_EQ(rcv_bridge_monitor((LONG)n, rows, 0, 0, &ev), 0);
  EXPECT_EQ(rec.Of(ExtLine(1), LINE_ADDRESSSTATE).size(), 1u);
  ASSERT_EQ(rcv_bridge_monitor((LONG)n, rows, 1, 0, &ev), 0);
  auto fw = rec.Of(ExtLine(2), LINE_ADDRESSSTATE);
  ASSERT_EQ(fw.size(), 1u);
  EXPECT_EQ(fw[0].p2, (DWORD_PTR)LINEADDRESSSTATE_FORWARD);
  EXPECT_EQ(rcv_bridge_monitor((LONG)n, rows, 0, 99, &ev), -1);
}

TEST_F(RelatedIds, KeyStatesFollowTheCallsButNeverAnUnmountedKey) {
  Call("E002", "001", "T001", LINECALLSTATE_CONNECTED);
  VTSP_CALLTBLENTRY *v = Call("E003", "002", "E004", LINECALLSTATE_ONHOLD);
  strcpy(v->kaso_portnum, "E005");
  keys[2][1].key_state = VTSP_NOTMOUNTED;
  VTSP_CALLTBLENTRY *a = Call("E002", "250", "E004", LINECALLSTATE_RINGBACK);
  a->dwAddressID = 250;
  rcv_KeyStateReflectFromCall_tbl(VTSP_LINEKIND_EXT, 1);
  rcv_KeyStateReflectFromCall_tbl(VTSP_LINEKIND_EXT, 2);
  EXPECT_EQ(keys[1][0].key_state, (DWORD)VTSP_CONNECTED);  // T001 on key 1 of E002
  EXPECT_EQ(keys[1][162].key_state, (DWORD)VTSP_RINGBACK);  // address 250: key 163
  EXPECT_EQ(keys[2][1].key_state, (DWORD)VTSP_NOTMOUNTED);
  EXPECT_EQ(keys[0][0].key_state, 0u);
  rcv_KeyStateReflectFromCall_tbl(VTSP_LINEKIND_TRK, 0);
  rcv_KeyStateReflectFromCall_tbl(VTSP_LINEKIND_EXT, 50);
}

} // namespace
