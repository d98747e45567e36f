// The related-call-ID table: rows of port pairs per related call ID, the
// allocation of IDs that wraps from 4095 to 1, and the range of IDs.
#include "calltables_fixture.h"

using namespace cttest;

namespace {

class RelatedCallIdTable : public CtTest {
protected:
  VTSP_CALLTBL *page = nullptr;
  DWORD idx = 0;
  VTSP_CALLTBLENTRY *e = nullptr;
  void SetUp() override {
    CtTest::SetUp();
    e = Call("E001", "001", "E002", LINECALLSTATE_CONNECTED, &page, &idx);
  }
  VTSP_RELCALLSLOT &Slot(DWORD id) { return G_tsp_bastblp->VTSP_RelatedCallID[id]; }
};

TEST_F(RelatedCallIdTable, AllocationWrapsFrom4095To1AndPassesOverSlotsInUse) {
  G_tsp_relcallidcnt = 4094;
  EXPECT_EQ(rcv_NewRelatedCallID(), 4095u);
  EXPECT_EQ(Slot(4095).inuse, 1u);
  ASSERT_EQ(rcv_InsertRelatedCallIDTBL(page, idx, 4095), 0);

  // Slot 1 and 2 still carry calls: the counter wraps past them to 3 and
  // leaves their rows alone.
  for (DWORD id : {1u, 2u}) {
    Slot(id).inuse = 1;
    ASSERT_EQ(rcv_InsertRelatedCallIDTBL(page, idx, id), 0);
  }
  EXPECT_EQ(rcv_NewRelatedCallID(), 3u);
  EXPECT_EQ(Slot(1).rownum, 1u);
  EXPECT_EQ(rcv_SearchRelatedIDTable_Port("E001", 1), 0);
  EXPECT_EQ(rcv_SearchRelatedIDTable_Port("E001", 2), 0);
  EXPECT_EQ(Slot(0).inuse, 0u);

  // Every slot taken: no ID, nothing cleared.
  for (DWORD id = 1; id < VTSP_RELCALLID_SLOTS; id++) Slot(id).inuse = 1;
  EXPECT_EQ(rcv_NewRelatedCallID(), 0u);
  EXPECT_EQ(Slot(4095).rownum, 1u);
}

TEST_F(RelatedCallIdTable, IdsOutsideTheTableAndFreeSlotsAreRefused) {
  for (DWORD id : {0u, 4096u, 0xFFFFFFFFu}) {
    EXPECT_EQ(rcv_InsertRelatedCallIDTBL(page, idx, id), -1) << id;
    EXPECT_EQ(rcv_SearchRelatedIDTable_Port("E001", id), -1) << id;
    EXPECT_EQ(rcv_DeleteRelatedCallIDTBL_PortNum("E001", id), -1) << id;
  }
  EXPECT_EQ(rcv_InsertRelatedCallIDTBL(page, idx, 7), -1);  // free slot
  EXPECT_EQ(rcv_InsertRelatedCallIDTBL(page, 100, 7), -1);  // entry beyond the page
}

TEST_F(RelatedCallIdTable, RowsAreFoundChangedAndTheSlotFreedWithItsLastRow) {
  DWORD id = rcv_NewRelatedCallID();
  ASSERT_EQ(id, 1u);
  // A row entered before the call had a far end.
  e->dsportno[0] = '\0';
  e->dwCallStates = LINECALLSTATE_DIALTONE;
  ASSERT_EQ(rcv_InsertRelatedCallIDTBL(page, idx, id), 0);
  strcpy(e->dsportno, "E002");
  e->dwCallStates = LINECALLSTATE_CONNECTED;
  EXPECT_EQ(rcv_SearchRelatedIDTable(page, idx, id, LINECALLSTATE_CONNECTED), -1);
  EXPECT_EQ(rcv_ChangeRelatedCallIDTBL(page, idx, id, LINECALLSTATE_OFFERING), -1);
  ASSERT_EQ(rcv_ChangeRelatedCallIDTBL(page, idx, id, LINECALLSTATE_DIALTONE), 0);
  EXPECT_EQ(rcv_SearchRelatedIDTable(page, idx, id, LINECALLSTATE_CONNECTED), 0);
  char other[VTSP_PORTID_SIZE] = {};
  ASSERT_EQ(rcv_SearchRelatedCallIDTBL(page, idx, id, other), 0);
  EXPECT_STREQ(other, "E002");

  // Pickup: the far end moves to the picking port.
  ASSERT_EQ(rcv_ChangeRelatedCallIDTBL_Pic("E001", "E002", "E003", id), 0);
  ASSERT_EQ(rcv_SearchRelatedCallIDTBL(page, idx, id, other), 0);
  EXPECT_STREQ(other, "E003");
  strcpy(e->dsportno, "E003");

  // A second row; deleting the first keeps the slot, the last frees it.
  VTSP_CALLTBL *p2 = nullptr;
  DWORD i2 = 0;
  Call("E003", "001", "E001", LINECALLSTATE_CONNECTED, &p2, &i2);
  ASSERT_EQ(rcv_InsertRelatedCallIDTBL(p2, i2, id), 0);
  EXPECT_EQ(Slot(id).rownum, 2u);
  ASSERT_EQ(rcv_DeleteRelatedCallIDTBL(page, idx, id), 0);
  EXPECT_EQ(Slot(id).inuse, 1u);
  EXPECT_EQ(rcv_DeleteRelatedCallIDTBL(page, idx, id), -1);
  ASSERT_EQ(rcv_DeleteRelatedCallIDTBL_PortNum("E003", id), 0);
  EXPECT_EQ(Slot(id).inuse, 0u);
  EXPECT_EQ(rcv_InsertRelatedCallIDTBL(page, idx, id), -1);
}

TEST_F(RelatedCallIdTable, AFullSlotRefusesAndAFreedMiddleRowIsReused) {
  DWORD id = rcv_NewRelatedCallID();
  for (int i = 0; i < VTSP_RELCALLID_ROWS; i++) ASSERT_EQ(rcv_InsertRelatedCallIDTBL(page, idx, id), 0);
  EXPECT_EQ(rcv_InsertRelatedCallIDTBL(page, idx, id), -1);
  Slot(id).row[10] = VTSP_RELCALLROW{};
  Slot(id).rownum--;
  strcpy(e->dsportno, "T002");
  ASSERT_EQ(rcv_InsertRelatedCallIDTBL(page, idx, id), 0);
  EXPECT_STREQ(Slot(id).row[10].dsport, "T002");
}

TEST_F(RelatedCallIdTable, VirtualExtensionRowsMatchTheGivenPort) {
  DWORD id = rcv_NewRelatedCallID();
  strcpy(e->dsportno, "E005");
  ASSERT_EQ(rcv_InsertRelatedCallIDTBL(page, idx, id), 0);
  strcpy(e->dsportno, "T001");
  EXPECT_EQ(rcv_ChangeRelatedCallIDTBL_VExt(page, idx, "E004", id, 0), -1);
  ASSERT_EQ(rcv_ChangeRelatedCallIDTBL_VExt(page, idx, "E005", id, 0), 0);
  EXPECT_STREQ(Slot(id).row[0].dsport, "T001");
}

} // namespace
