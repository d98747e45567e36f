// The per-state setters: what each event part writes into a call entry and
// which change bits it leaves for LINE_CALLINFO.
#include "calltables_fixture.h"

using namespace cttest;

namespace {

// Each test starts from one fresh OFFERING call on E001, key 001, and passes its page and index to
// the setters, which write into the same entry that e points at. The tests load the global event
// parts and a current part, call a setter and then read the entry.
class CallSetters : public CtTest {
protected:
  VTSP_CALLTBL *p = nullptr;
  DWORD i = 0;
  VTSP_CALLTBLENTRY *e = nullptr;
  void SetUp() override {
    CtTest::SetUp();
    e = Call("E001", "001", "", LINECALLSTATE_OFFERING, &p, &i);
  }
  // Sets the length and copies just that many bytes: no terminator is added and older bytes beyond
  // the length stay. After "201" then "20" the data still holds "201" with length 2, so a reader
  // has to go by len. The item must have room for v, as nothing here checks it.
  static void Put(VTSP_EVENTPART &part, int k, const std::string &v) {
    part.item[k].len = (DWORD)v.size();
    memcpy(part.item[k].data, v.data(), v.size());
  }
};

TEST_F(CallSetters, OfferingFromTheThreeParts) {
  Put(G_tsp_evt2ndbuff, 3, "P");   // caller withheld, no number
  Put(G_tsp_evt2ndbuff, 2, "FB");  // reason
  Put(G_tsp_evt2ndbuff, 4, "EI");  // origin
  Put(G_tsp_evt2ndbuff, 1, "201"); // called
  // One NUL byte with length 1. The count constructor is needed, since a "\0" literal would
  // convert to an empty string of length 0.
  Put(G_tsp_evt2ndbuff, 5, std::string(1, '\0'));
  VTSP_EVENTPART cur = Event("E001", "004", "E005");
  ASSERT_EQ(rcv_offering_calltblset(p, i, (VTSP_CALLHNDL)e->hdCall, (HTAPICALL)0x77, &cur, 4), 0);
  EXPECT_EQ(e->callerID.dwFlags, (DWORD)LINECALLPARTYID_BLOCKED);
  EXPECT_STREQ(e->callerID.number, "");
  EXPECT_EQ(e->dwReason, (DWORD)LINECALLREASON_FWDBUSY);
  EXPECT_EQ(e->dwOrigin, (DWORD)LINECALLORIGIN_EXTERNAL);
  EXPECT_EQ(e->dwBearerMode, (DWORD)LINEBEARERMODE_SPEECH);
  EXPECT_STREQ(e->calledID.number, "201");
  EXPECT_EQ(e->dwAddressID, 4u);
  EXPECT_EQ(e->htCall, 0x77);
  EXPECT_EQ(memcmp(e->key_no, "004", 3), 0);
  EXPECT_STREQ(e->kaso_portnum, "E005");
  // The mask is compared whole: key 004, port E005, the address ID and the TAPI handle are written
  // as well but add no bit of their own.
  DWORD want = LINECALLINFOSTATE_CALLERID | LINECALLINFOSTATE_REASON | LINECALLINFOSTATE_ORIGIN |
               LINECALLINFOSTATE_CALLEDID | LINECALLINFOSTATE_BEARERMODE;
  EXPECT_EQ(e->dwChangeMask, want);

  // The same parts again: values equal, no change bits.
  ASSERT_EQ(rcv_offering_calltblset(p, i, (VTSP_CALLHNDL)e->hdCall, (HTAPICALL)0x77, &cur, 4), 0);
  // Zero here also shows that the mask is built anew on each call and does not add to the bits of
  // the call before.
  EXPECT_EQ(e->dwChangeMask, 0u);
  // A shorter number that the stored one begins with is a change too.
  Put(G_tsp_evt2ndbuff, 1, "20");
  ASSERT_EQ(rcv_offering_calltblset(p, i, (VTSP_CALLHNDL)e->hdCall, (HTAPICALL)0x77, &cur, 4), 0);
  // A compare over the new length alone would take "20" and "201" for equal and lose this bit.
  EXPECT_EQ(e->dwChangeMask, (DWORD)LINECALLINFOSTATE_CALLEDID);
  EXPECT_STREQ(e->calledID.number, "20");
}

// Reason codes as the link's converter writes them (two letters): the
// offering, ringback and connect setters each turn them into dwReason; a
// code the setter does not know leaves the reason as it was.
TEST_F(CallSetters, ReasonCodesAsTheLinkCarriesThem) {
  // Equals none of the reasons in the table, so a field left alone can be told from a written one.
  const DWORD keep = 0x12345678;
  // One column for each setter, because they differ on the same code: PU is a pickup for offering
  // and connect but an unconditional forward for ringback, and AM, MT, BI and EB mean something to
  // connect alone.
  struct Case {
    const char *code;
    DWORD offering, ringback, connect;
  } cases[] = {
      {"CC", LINECALLREASON_CALLCOMPLETION, LINECALLREASON_CALLCOMPLETION, LINECALLREASON_CALLCOMPLETION},
      {"DI", LINECALLREASON_DIRECT, LINECALLREASON_DIRECT, keep},  // connect: only the listed codes
      {"PU", LINECALLREASON_PICKUP, LINECALLREASON_FWDUNCOND, LINECALLREASON_PICKUP},
      {"TF", LINECALLREASON_TRANSFER, LINECALLREASON_TRANSFER, LINECALLREASON_TRANSFER},
      {"UP", LINECALLREASON_UNPARK, LINECALLREASON_UNPARK, LINECALLREASON_UNPARK},
      {"FN", LINECALLREASON_FWDNOANSWER, LINECALLREASON_FWDNOANSWER, keep},
      {"RM", LINECALLREASON_REMINDER, LINECALLREASON_REMINDER, keep},
      {"AM", keep, keep, 0x40000000},
      {"MT", keep, keep, 0x40000000},
      {"BI", keep, keep, 0x80000000},
      {"EB", keep, keep, 0x80000000},
      {"  ", keep, keep, keep},
  };
  for (const Case &k : cases) {
    memset(&G_tsp_evt1stbuff, 0, sizeof(G_tsp_evt1stbuff));
    memset(&G_tsp_evt2ndbuff, 0, sizeof(G_tsp_evt2ndbuff));
    // The code goes into both parts so that one round serves all three setters; offering takes it
    // from item 2 of the second part.
    Put(G_tsp_evt2ndbuff, 2, k.code);
    Put(G_tsp_evt1stbuff, 3, k.code);
    VTSP_EVENTPART cur = Event("E001", "001");
    e->dwReason = keep;
    ASSERT_EQ(rcv_offering_calltblset(p, i, (VTSP_CALLHNDL)e->hdCall, nullptr, &cur, 1), 0);
    EXPECT_EQ(e->dwReason, k.offering) << k.code;
    // Reset before each setter, as they share the entry. With FN, ringback writes FWDNOANSWER, and
    // without the next reset connect, which leaves the reason alone, would seem to have set it.
    e->dwReason = keep;
    ASSERT_EQ(rcv_ringback_calltblset(p, i, &cur, 1), 0);
    EXPECT_EQ(e->dwReason, k.ringback) << k.code;
    e->dwReason = keep;
    ASSERT_EQ(rcv_connect_calltblset(p, i, &cur, 1), 0);
    EXPECT_EQ(e->dwReason, k.connect) << k.code;
  }
}

TEST_F(CallSetters, LongItemsAreCutToTheFields) {
  Put(G_tsp_evt1stbuff, 1, std::string(120, '9'));
  VTSP_EVENTPART cur = Event("E001", "001");
  Put(cur, 1, std::string(128, 'N'));
  ASSERT_EQ(rcv_offering_calltblset(p, i, (VTSP_CALLHNDL)e->hdCall, nullptr, &cur, 1), 0);
  // 120 digits and a name of 128 letters both end up as 32 characters with a terminator, and the
  // cut name still gets its NAME flag.
  EXPECT_EQ(strlen(e->callerID.number), 32u);
  EXPECT_EQ(strlen(e->callerID.name), 32u);
  EXPECT_NE(e->callerID.dwFlags & LINECALLPARTYID_NAME, 0u);
}

// The three setters run in turn on one entry, so each finds the fields the one before left; values
// a step depends on are set by hand first.
TEST_F(CallSetters, DialToneRingbackAndConnect) {
  VTSP_EVENTPART dt = Event("E001", "001", "    ", {"T002", "1"});
  ASSERT_EQ(rcv_dialtone_calltblset(p, i, (VTSP_CALLHNDL)e->hdCall, nullptr, &dt, 1), 0);
  EXPECT_EQ(e->dwCallStateMode, (DWORD)LINEDIALTONEMODE_EXTERNAL);
  EXPECT_EQ(e->dwCallParamFlags, 8u);
  EXPECT_STREQ(e->dsportno, "T002");

  Put(G_tsp_evt1stbuff, 4, " ");
  VTSP_EVENTPART rb = Event("E001", "001");
  // An older number for the blank item 4 to wipe: "300" becomes empty, ADDRESS becomes UNKNOWN,
  // and that difference raises the CONNECTEDID bit.
  e->connectedID.dwFlags = LINECALLPARTYID_ADDRESS;
  strcpy(e->connectedID.number, "300");
  ASSERT_EQ(rcv_ringback_calltblset(p, i, &rb, 1), 0);
  EXPECT_EQ(e->connectedID.dwFlags, (DWORD)LINECALLPARTYID_UNKNOWN);
  EXPECT_STREQ(e->connectedID.number, "");
  EXPECT_NE(e->dwChangeMask & LINECALLINFOSTATE_CONNECTEDID, 0u);

  // Otherwise the blank item 4 of the ringback step would still stand in the first part during
  // connect.
  memset(&G_tsp_evt1stbuff, 0, sizeof(G_tsp_evt1stbuff));
  e->callerID.dwFlags = LINECALLPARTYID_ADDRESS;
  Put(G_tsp_evt1stbuff, 1, "0312345678");
  Put(G_tsp_evt2ndbuff, 4, "EI");
  VTSP_EVENTPART cn = Event("E001", "001");
  e->dwCallStates = LINECALLSTATE_CONNECTED;
  ASSERT_EQ(rcv_connect_calltblset(p, i, &cn, 1), 0);
  // Item 1 of the first part, which offering stores as the caller's number, is the connected
  // party's number here.
  EXPECT_STREQ(e->connectedID.number, "0312345678");
  EXPECT_EQ(e->connectedID.dwFlags & LINECALLPARTYID_ADDRESS, (DWORD)LINECALLPARTYID_ADDRESS);
  EXPECT_NE(e->dwChangeMask & LINECALLINFOSTATE_DEVSPECIFIC, 0u);
}

TEST_F(CallSetters, AHandleThatDoesNotDecodeWritesNothing) {
  e->hdCall = 0x7FFFFFFF;
  // Copied after the handle is changed, so that the compare sees the setters' writes alone.
  VTSP_CALLTBLENTRY before = *e;
  VTSP_EVENTPART cur = Event("E001", "001", "    ", {"E002"});
  // The setters return 0 even so; the return value does not tell a caller that nothing was
  // written.
  EXPECT_EQ(rcv_busy_calltblset(p, i, &cur, 1), 0);
  EXPECT_EQ(rcv_connect_calltblset(p, i, &cur, 1), 0);
  // Covers the whole entry, so the change mask too must keep its old value.
  EXPECT_EQ(memcmp(&before, e, sizeof(before)), 0);
}

} // namespace
