// The talk/drop dialog's answer (the dialog object of the generic dialog
// data): it acts only on the call the dialog was made for, read under the
// line's lock; an entry that no longer holds a call is refused and nothing
// is sent or raised.
#include "line_fixture.h"

#include "vtsp_dlgdata.h"

using namespace linetest;

namespace {

class TalkDropDialog : public LineFixture {
 protected:
  void SetUp() override {
    LineFixture::SetUp();
    Open(kLineBase + 0);  // E001
  }
  static LONG Answer(LONG row, LONG page, LONG entry, LONG button) {
    VTSP_DLGINST inst = {row, 'E', page, entry, button};
    return TSPI_providerGenericDialogData(0, VTSP_DLGOBJ_DIALOG, &inst, sizeof(inst));
  }
};

TEST_F(TalkDropDialog, HangUpDropsTheDialogsCallAndRefusesAFreedEntry) {
  VTSP_CALLTBLENTRY &e = PutCall('E', 0, 3, LINECALLSTATE_RINGBACK);
  memcpy(e.dsportno, "E002", 5);
  memcpy(e.key_no, "001", 3);
  ASSERT_EQ(Answer(0, 1, 3, VTSP_DLGBTN_HANGUP), 0);
  VTSP_REQREC r = {};
  ASSERT_TRUE(NextRecord(&r));
  EXPECT_EQ(r.reqclass, 12);

  // The call has gone and its entry is free: no drop of an empty key.
  com_callclear(ext[0].call.calltblp, 3);
  EXPECT_EQ(Answer(0, 1, 3, VTSP_DLGBTN_HANGUP), LINEERR_OPERATIONFAILED);
  EXPECT_FALSE(NextRecord(&r, 300));
}

}  // namespace
