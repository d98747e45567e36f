// Transfer, conference and completion requests as the request thread
// receives them: the record and the marks and links each leaves, the calls
// it creates, the refusals that leave nothing behind (calls made for the
// request freed again), the undo of a failed send, and the completion table.
#include "line_fixture.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>
#include <future>
#include <memory>
#include <thread>

#include "vtsp_callreq.h"

using namespace linetest;

namespace {

// One zeroed 1024-byte block holds the LINECALLPARAMS and its variable areas, whose offsets count
// from the start of the structure. The areas start at fixed places: user-user information at 256,
// device-specific data at 512, device configuration at 700. They can be combined freely as long as
// each stays below the next start, so at most 256, 188 and 324 bytes.
struct Params {
  std::vector<BYTE> buf = std::vector<BYTE>(1024, 0);
  // The pointer leads into buf, so it is good only while this object lives and buf is not resized.
  LINECALLPARAMS *p() { return reinterpret_cast<LINECALLPARAMS *>(buf.data()); }
  Params() {
    p()->dwTotalSize = (DWORD)buf.size();
    p()->dwBearerMode = LINEBEARERMODE_VOICE;
    p()->dwMediaMode = LINEMEDIAMODE_INTERACTIVEVOICE;
    p()->dwAddressMode = LINEADDRESSMODE_ADDRESSID;
  }
  // The size is the exact number of characters with no terminating null: "034" gives 3. Returning
  // the object lets a case chain the areas and end with p().
  Params &DevSpecific(const std::string &area) {
    p()->dwDevSpecificSize = (DWORD)area.size();
    p()->dwDevSpecificOffset = 512;
    memcpy(buf.data() + 512, area.data(), area.size());
    return *this;
  }
  // The size again leaves out any terminator, so "AOT" is three bytes and "AOT " four. The set-up
  // transfer cases depend on that difference.
  Params &DeviceConfig(const std::string &cfg) {
    p()->dwDeviceConfigSize = (DWORD)cfg.size();
    p()->dwDeviceConfigOffset = 700;
    memcpy(buf.data() + 700, cfg.data(), cfg.size());
    return *this;
  }
  // Fills the area with a to z over and over: a size of 2 gives "ab", and byte 26 is 'a' again.
  Params &Uui(DWORD size) {
    p()->dwUserUserInfoSize = size;
    p()->dwUserUserInfoOffset = 256;
    for (DWORD i = 0; i < size; i++) buf[256 + i] = (BYTE)('a' + i % 26);
    return *this;
  }
};

// The tests call the TSPI functions directly, then look at two sides of the result: the record
// that NextRecord takes from the request thread's side, and the call table entries, links and
// counters in the shared tables. The PBX's answers are played by the tests themselves, which clear
// request IDs, marks and counters by hand.
class TransferConference : public LineFixture {
 protected:
  // The line handles used below run one above these offsets: Line(1) is E001, Line(2) is E002,
  // Line(5) is the trunk and Line(7) the V line.
  void SetUp() override {
    LineFixture::SetUp();
    Open(kLineBase + 0);  // E001
    Open(kLineBase + 1);  // E002
    Open(kLineBase + 4);  // T001
    Open(kLineBase + 6);  // V001 (E005)
  }
  // The handle is read from the entry at the moment of use. An entry that has been cleared holds 0
  // here, so take the handle before clearing if it is still needed.
  static HDRVCALL H(const VTSP_CALLTBLENTRY &e) { return Call((ULONG_PTR)e.hdCall); }
  // The set-ups a connected call may start: a conference, a transfer, and
  // a further party prepared for the conference it is.
  struct SetupCase {
    const char *what;
    // Takes the request ID, then the place for the consultation call, then the place for the
    // conference call. Only the conference set-up writes the last one; the others leave it as the
    // caller set it, so a caller that starts with null can tell from it whether a conference call
    // was made.
    std::function<LONG(DRV_REQUESTID, HDRVCALL *, HDRVCALL *)> setup;
  };
  // The functions keep a reference to c, not a copy, so the entry must outlive the returned list.
  // In return its handle is read afresh on each run.
  static std::vector<SetupCase> SetupCases(VTSP_CALLTBLENTRY &c) {
    return {
        {"conference",
         [&c](DRV_REQUESTID id, HDRVCALL *consult, HDRVCALL *conf) {
           // The TSPI function wants the conference call's place before the consultation call's,
           // the reverse of this function's own parameters. Both have the same type, so the
           // compiler would not notice a swap.
           return TSPI_lineSetupConference(id, H(c), nullptr, (HTAPICALL)0x61, conf, (HTAPICALL)0x62, consult, 3,
                                           nullptr);
         }},
        {"transfer",
         [&c](DRV_REQUESTID id, HDRVCALL *consult, HDRVCALL *) {
           return TSPI_lineSetupTransfer(id, H(c), (HTAPICALL)0x62, consult, nullptr);
         }},
        {"prepare add to conference",
         [&c](DRV_REQUESTID id, HDRVCALL *consult, HDRVCALL *) {
           // Here c plays the conference call that gets a further party, not an ordinary two-party
           // call.
           return TSPI_linePrepareAddToConference(id, H(c), (HTAPICALL)0x62, consult, nullptr);
         }},
    };
  }
  // Cuts out the bytes from VTSP_PBX_PARAM up to, but without, the last byte of the frame. The
  // frame must therefore be at least VTSP_PBX_PARAM + 1 bytes long, or the range would end before
  // it starts.
  static std::vector<BYTE> ParamsOf(const VTSP_REQREC &r) {
    return std::vector<BYTE>(r.frame + VTSP_PBX_PARAM, r.frame + r.framelen - 1);
  }
  // Counts the entries with a handle along the whole chain of tables, so a call placed in a
  // further table is counted too. Comparing the count before and after a request shows whether a
  // call made for it was left behind.
  size_t InUse(char flag, DWORD row) {
    VTSP_LINEREF r;
    EXPECT_EQ(dll_LineRef(flag, row, &r), 0);
    size_t n = 0;
    for (VTSP_CALLTBL *p = r.call->calltblp; p != nullptr; p = p->next.addr)
      for (auto &e : p->entry) n += e.hdCall != 0;
    return n;
  }
  // Gives the port in the form the frame carries it, low byte first: a converted value of 0x1234
  // becomes 34, 12 (hex). The result can be compared directly with ParamsOf or joined by Cat.
  static std::vector<BYTE> Port(const char *port) {
    WORD h = 0;
    com_k7qxPortNoConvertToHex(port, &h);
    return {(BYTE)(h & 0xFF), (BYTE)(h >> 8)};
  }
  // Turns a handle returned by a TSPI function back into its table entry. The tests check the
  // result for null before they read through it.
  static VTSP_CALLTBLENTRY *Entry(HDRVCALL h) { return com_dtspCallEntry((VTSP_CALLHNDL)(ULONG_PTR)h); }
  // Puts a call in the table and fills in what the requests read from it: the far party, the key
  // and the line's own port. The far party's name must have exactly four characters, as five bytes
  // are copied to take its terminating null along; the key is three digits copied without one.
  VTSP_CALLTBLENTRY &Party(char flag, DWORD row, DWORD ix, DWORD state, const char *far, const char *key = "000") {
    VTSP_CALLTBLENTRY &e = PutCall(flag, row, ix, state);
    memcpy(e.dsportno, far, 5);
    memcpy(e.key_no, key, 3);
    VTSP_LINEREF r;
    dll_LineRef(flag, row, &r);
    // The line's own port comes from the line reference rather than from the caller, so the entry
    // always agrees with the line it was put on.
    memcpy(e.myportno, r.port, 4);
    return e;
  }
  // A missing record does not end the test here: the zeroed record is returned and the caller's
  // comparisons fail as well. Tests also call this just to take a record away, so that a later
  // check for no record does not find the old one.
  VTSP_REQREC Next() {
    VTSP_REQREC r = {};
    EXPECT_TRUE(NextRecord(&r));
    return r;
  }
};

// Joins byte lists, so that an expected parameter area can be written as a mix of literal bytes
// and Port results.
std::vector<BYTE> Cat(std::initializer_list<std::vector<BYTE>> parts) {
  std::vector<BYTE> out;
  for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(TransferConference, BlindTransferSendsTheDestination) {
  VTSP_CALLTBLENTRY &c = Party('E', 0, 1, LINECALLSTATE_CONNECTED, "T001");
  // 32 digits is the longest destination that goes out; the refusal table below has 33 refused as
  // an invalid address.
  std::u16string d32(32, u'7');
  ASSERT_EQ(TSPI_lineBlindTransfer(0x11, H(c), d32.c_str(), 0), 0x11);
  VTSP_REQREC r = Next();
  EXPECT_EQ(r.reqclass, 3);
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 2);
  // One length byte and then the digits as single bytes, although the address was passed in 16-bit
  // characters: 33 bytes in all. The braces around 32 make a list of one byte with that value, not
  // 32 bytes.
  EXPECT_EQ(ParamsOf(r), Cat({{32}, std::vector<BYTE>(32, '7')}));
  // The mark and the request ID stay on the call after the send, and the extension's counter
  // stands at one, because no answer has come yet.
  EXPECT_EQ(c.callreq_state, (DWORD)PBRQBLINDTRANSFER);
  EXPECT_EQ(c.dwRequestID, 0x11u);
  EXPECT_EQ(ext[0].pbx_reqcntE, 1);
}

TEST_F(TransferConference, SetupTransferCreatesTheConsultationCall) {
  // Each case builds its call parameters in a fresh Params. Only a device configuration of exactly
  // the three bytes "AOT" selects function 61 and the PBRQSETUPTRANSFEREX mark; "AOX" and the
  // four-byte "AOT " are not refused but go out as an ordinary set-up with function 19.
  struct Case {
    const char *what;
    std::function<LPLINECALLPARAMS(::Params &)> params;
    BYTE func;
    DWORD pbrq;
    // The expected bytes are the key, the length of the user-user information, its bytes and a
    // closing 0. Key digits "034" with two bytes of information give 251, 2, 'a', 'b', 0; address
    // ID 3 without any gives 3, 0, 0.
    std::vector<BYTE> fields;
  } cases[] = {
      {"no call parameters", [](::Params &) -> LPLINECALLPARAMS { return nullptr; }, 19, PBRQSETUPTRANSFER,
       {0, 0, 0}},
      {"AOT", [](::Params &p) { return p.DeviceConfig("AOT").p(); }, 61, PBRQSETUPTRANSFEREX, {0, 0, 0}},
      {"AOX", [](::Params &p) { return p.DeviceConfig("AOX").p(); }, 19, PBRQSETUPTRANSFER, {0, 0, 0}},
      {"AOT of four bytes", [](::Params &p) { return p.DeviceConfig("AOT ").p(); }, 19, PBRQSETUPTRANSFER,
       {0, 0, 0}},
      {"key 34 and UUI", [](::Params &p) { return p.DevSpecific("034").Uui(2).p(); }, 19, PBRQSETUPTRANSFER,
       {251, 2, 'a', 'b', 0}},
      {"address ID as key", [](::Params &p) { p.p()->dwAddressID = 3; return p.p(); }, 19, PBRQSETUPTRANSFER,
       {3, 0, 0}},
  };
  for (auto &k : cases) {
    VTSP_CALLTBLENTRY &c = Party('E', 0, 1, LINECALLSTATE_CONNECTED, "T001");
    ::Params p;
    HDRVCALL consult = nullptr;
    ASSERT_EQ(TSPI_lineSetupTransfer(0x21, H(c), (HTAPICALL)0x99, &consult, k.params(p)), 0x21) << k.what;
    VTSP_REQREC r = Next();
    EXPECT_EQ(r.reqclass, 25) << k.what;
    EXPECT_EQ(r.frame[VTSP_PBX_FUNC], k.func) << k.what;
    // This field of the frame carries the handle of the call being transferred, not the TAPI
    // request ID 0x21. That ID is kept in the table entries.
    EXPECT_EQ(com_GetLE32(r.frame + VTSP_PBX_REQID), (DWORD)c.hdCall) << k.what;
    EXPECT_EQ(ParamsOf(r), k.fields) << k.what;
    VTSP_CALLTBLENTRY *n = Entry(consult);
    ASSERT_NE(n, nullptr) << k.what;
    EXPECT_EQ(n->htCall, 0x99) << k.what;
    EXPECT_EQ(n->dwCallStates, (DWORD)DRBTSP_CONSULT) << k.what;
    EXPECT_EQ(n->callreq_state, k.pbrq) << k.what;
    EXPECT_EQ(n->dwRequestID, 0x21u) << k.what;
    // The original call and the new one carry the same mark, and the original one links to the new
    // one through hdConsultCall.
    EXPECT_EQ(c.callreq_state, k.pbrq) << k.what;
    EXPECT_EQ(c.hdConsultCall, n->hdCall) << k.what;
    EXPECT_EQ(InUse('E', 0), 2u) << k.what;
    // Both calls and the counter are put back, because the next case uses the same slot and again
    // expects exactly two calls in use.
    com_callclear(ext[0].call.calltblp, 1);
    *n = VTSP_CALLTBLENTRY{};
    ext[0].pbx_reqcntE = 0;
  }
}

TEST_F(TransferConference, CompleteTransferLinksTheCallsItNames) {
  VTSP_CALLTBLENTRY &held = Party('E', 0, 1, LINECALLSTATE_ONHOLDPENDTRANSFER, "T001");
  VTSP_CALLTBLENTRY &consult = Party('E', 0, 2, LINECALLSTATE_RINGBACK, "E003");
  // Set by hand to the link a set-up transfer leaves, so that the test can see what each
  // completion mode does with it.
  held.hdConsultCall = consult.hdCall;
  // Transfer: the held call keeps its link to the consultation call until
  // the answer reports both.
  HDRVCALL conf = (HDRVCALL)0x1;
  // conf starts at 0x1, a value that is no result, so the check below can show that transfer mode
  // does not write it.
  ASSERT_EQ(TSPI_lineCompleteTransfer(0x31, H(held), H(consult), (HTAPICALL)0x5, &conf, LINETRANSFERMODE_TRANSFER),
            0x31);
  VTSP_REQREC r = Next();
  EXPECT_EQ(r.reqclass, 5);
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 4);
  // The consultation call's far party comes first, then the held call's. Both are far ends; the
  // extension's own port is not among the parameters.
  EXPECT_EQ(ParamsOf(r), Cat({Port("E003"), Port("T001")}));
  EXPECT_EQ(held.callreq_state, (DWORD)PBRQCOMPLETETRANSFER);
  EXPECT_EQ(held.hdConsultCall, consult.hdCall);
  EXPECT_EQ(held.hdConfCall, 0);
  // Only the held call carries the request. The consultation call gets no request ID in either
  // mode.
  EXPECT_EQ(consult.dwRequestID, 0u);
  EXPECT_EQ(conf, (HDRVCALL)0x1);
  EXPECT_EQ(InUse('E', 0), 2u);

  // Conference: a conference call joins the two.
  held.dwRequestID = 0;
  // Stands in for the PBX's answer to the first request, so that the held call can take a second
  // one. The extension's counter is left alone on purpose of the last check, which then finds 2.
  held.callreq_state = PBRQNONE;
  ASSERT_EQ(TSPI_lineCompleteTransfer(0x32, H(held), H(consult), (HTAPICALL)0x5, &conf, LINETRANSFERMODE_CONFERENCE),
            0x32);
  r = Next();
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 5);
  VTSP_CALLTBLENTRY *x = Entry(conf);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->htCall, 0x5);
  EXPECT_EQ(x->dwCallStates, (DWORD)DRBTSP_CONF);
  EXPECT_EQ(x->callreq_state, (DWORD)PBRQCONFERENCE);
  EXPECT_EQ(held.callreq_state, (DWORD)PBRQCONFERENCE);
  // In conference mode the held call's link moves: hdConfCall now names the new conference call
  // and hdConsultCall is emptied. The consultation call gets the same conference link.
  EXPECT_EQ(held.hdConfCall, x->hdCall);
  EXPECT_EQ(held.hdConsultCall, 0);
  EXPECT_EQ(consult.hdConfCall, x->hdCall);
  EXPECT_EQ(consult.dwRequestID, 0u);
  EXPECT_EQ(ext[0].pbx_reqcntE, 2);
}

TEST_F(TransferConference, SetupConferenceFromACallAndFromNothing) {
  VTSP_CALLTBLENTRY &c = Party('E', 0, 1, LINECALLSTATE_CONNECTED, "E002");
  HDRVCALL conf = nullptr, consult = nullptr;
  ASSERT_EQ(TSPI_lineSetupConference(0x41, H(c), nullptr, (HTAPICALL)0x61, &conf, (HTAPICALL)0x62, &consult, 3,
                                     nullptr),
            0x41);
  VTSP_REQREC r = Next();
  EXPECT_EQ(r.reqclass, 24);
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 18);
  // When the set-up starts from a call, the frame names that call, and the call holds the links to
  // both new ones. The conference entry therefore has no consultation link of its own.
  EXPECT_EQ(com_GetLE32(r.frame + VTSP_PBX_REQID), (DWORD)c.hdCall);
  VTSP_CALLTBLENTRY *x = Entry(conf), *n = Entry(consult);
  ASSERT_TRUE(x != nullptr && n != nullptr);
  EXPECT_EQ(c.hdConfCall, x->hdCall);
  EXPECT_EQ(c.hdConsultCall, n->hdCall);
  EXPECT_EQ(x->hdConsultCall, 0);
  EXPECT_EQ(x->dwCallStates, (DWORD)DRBTSP_CONF);
  EXPECT_EQ(n->dwCallStates, (DWORD)DRBTSP_CONSULT);
  // All three calls carry the mark.
  for (auto *e : {&c, x, n}) EXPECT_EQ(e->callreq_state, (DWORD)PBRQSETUPCONFERENCE);

  // From nothing: the conference call names the request and knows its
  // consultation call.
  HDRVCALL conf2 = nullptr, consult2 = nullptr;
  // With a null call the line handle decides the port, here E002. There is no original call to
  // hold the links, so the conference entry keeps the one to its consultation call.
  ASSERT_EQ(TSPI_lineSetupConference(0x42, nullptr, Line(2), (HTAPICALL)0x71, &conf2, (HTAPICALL)0x72, &consult2, 3,
                                     nullptr),
            0x42);
  r = Next();
  EXPECT_EQ(com_GetLE16(r.frame + VTSP_PBX_PORT), com_GetLE16(Port("E002").data()));
  EXPECT_EQ(com_GetLE32(r.frame + VTSP_PBX_REQID), (DWORD)(ULONG_PTR)conf2);
  x = Entry(conf2);
  n = Entry(consult2);
  ASSERT_TRUE(x != nullptr && n != nullptr);
  EXPECT_EQ(x->hdConsultCall, n->hdCall);
  // E002 had no calls before, so these two are the conference call and its consultation call.
  EXPECT_EQ(InUse('E', 1), 2u);
  EXPECT_EQ(ext[1].pbx_reqcntE, 1);
}

// A set-up the PBX has answered still waits for its events, and the call
// stays connected until they come: they find the set-up's calls by the
// call's links. A further set-up then must not move the links (the first
// one's dial tone would go to its consultation call); once the set-up's
// calls have gone, the call may set up again.
TEST_F(TransferConference, ASetupWhoseCallsAwaitTheirEventsKeepsItsLinks) {
  VTSP_CALLTBLENTRY &c = Party('E', 0, 1, LINECALLSTATE_CONNECTED, "E002");
  const std::vector<SetupCase> cases = SetupCases(c);
  // Runs the nine ordered pairs of the three set-ups, a set-up followed by itself included.
  for (auto &first : cases) {
    for (auto &second : cases) {
      const std::string what = std::string(first.what) + " then " + second.what;
      HDRVCALL consult = nullptr, conf = nullptr;
      ASSERT_EQ(first.setup(0x41, &consult, &conf), 0x41) << what;
      Next();
      // The PBX's answer: the request is complete, its calls keep their marks.
      std::vector<VTSP_CALLTBLENTRY *> made = {Entry(consult)};
      // conf was null before the call, so it is set only when the first set-up was a conference. A
      // transfer or a prepare makes just the consultation call.
      if (conf != nullptr) made.push_back(Entry(conf));
      for (VTSP_CALLTBLENTRY *e : made) {
        ASSERT_NE(e, nullptr) << what;
        // Only the request ID and the mark are cleared. dwCallStates keeps the value given at
        // creation, and that is what tells a call still waiting for its events from one that has
        // had them.
        e->dwRequestID = 0;
        e->callreq_state = PBRQNONE;
      }
      // The call itself has no pending request any more. The refusal below must therefore come
      // from the links: a pending request gives LINEERR_CALLUNAVAIL in the refusal table, not
      // LINEERR_INVALCALLSTATE.
      c.dwRequestID = 0;
      c.callreq_state = PBRQNONE;
      ext[0].pbx_reqcntE = 0;
      // The links and the number of calls are noted after the first set-up, so the checks prove
      // that the refused one neither moved a link nor left a call behind.
      const LONGLONG links[2] = {c.hdConsultCall, c.hdConfCall};
      const size_t in_use = InUse('E', 0);

      HDRVCALL consult2 = (HDRVCALL)0x77, conf2 = (HDRVCALL)0x77;
      EXPECT_EQ(second.setup(0x42, &consult2, &conf2), LINEERR_INVALCALLSTATE) << what;
      VTSP_REQREC r;
      EXPECT_FALSE(NextRecord(&r, 20)) << what;
      EXPECT_EQ(c.hdConsultCall, links[0]) << what;
      EXPECT_EQ(c.hdConfCall, links[1]) << what;
      EXPECT_EQ(InUse('E', 0), in_use) << what;
      EXPECT_EQ(c.dwRequestID, 0u) << what;

      // The set-up's calls went idle: a new set-up goes out.
      for (VTSP_CALLTBLENTRY *e : made) e->dwCallStates = LINECALLSTATE_IDLE;
      EXPECT_EQ(second.setup(0x43, &consult2, &conf2), 0x43) << what;
      Next();
      c.dwRequestID = 0;
      c.callreq_state = PBRQNONE;
      // The calls these links name are cleared just below. A link left here would carry over into
      // the next pair and change its outcome.
      c.hdConsultCall = c.hdConfCall = 0;
      ext[0].pbx_reqcntE = 0;
      VTSP_LINEREF line;
      ASSERT_EQ(dll_LineRef('E', 0, &line), 0);
      // Clears every entry of the first table except c, which the next pair uses again. That
      // removes the calls of both set-ups without having to know which slots they took.
      for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++)
        if (&line.call->calltblp->entry[i] != &c) com_callclear(line.call->calltblp, i);
    }
  }
}

// Once the set-up's events have named its calls, its links wait for
// nothing: after a swap-hold has made the call the active one again (its
// consultation call on hold), the call may set up a transfer or a
// conference as any connected call may.
TEST_F(TransferConference, ASetupAfterASwapHoldGoesOut) {
  VTSP_CALLTBLENTRY &c = Party('E', 0, 1, LINECALLSTATE_CONNECTED, "E002");
  const std::vector<SetupCase> cases = SetupCases(c);
  for (auto &first : cases) {
    for (auto &second : cases) {
      const std::string what = std::string(first.what) + " then " + second.what;
      HDRVCALL consult = nullptr, conf = nullptr;
      ASSERT_EQ(first.setup(0x41, &consult, &conf), 0x41) << what;
      Next();
      // Answered, and the events named the calls; then the swap-hold: the
      // consultation call is held, the call connected again.
      VTSP_CALLTBLENTRY *made = Entry(consult);
      ASSERT_NE(made, nullptr) << what;
      made->dwRequestID = 0;
      made->callreq_state = PBRQNONE;
      // This state makes the difference to the test before: the consultation call has left its
      // creation state, so the link to it no longer blocks a new set-up, although the call is
      // still there and not idle.
      made->dwCallStates = LINECALLSTATE_ONHOLD;
      if (conf != nullptr) {
        VTSP_CALLTBLENTRY *cf = Entry(conf);
        ASSERT_NE(cf, nullptr) << what;
        cf->dwRequestID = 0;
        cf->callreq_state = PBRQNONE;
        // Only a first set-up of a conference has this call. It too must leave its creation state,
        // or c would still have a link that waits.
        cf->dwCallStates = LINECALLSTATE_CONNECTED;
      }
      c.dwRequestID = 0;
      c.callreq_state = PBRQNONE;
      c.dwCallStates = LINECALLSTATE_CONNECTED;
      ext[0].pbx_reqcntE = 0;

      HDRVCALL consult2 = nullptr, conf2 = nullptr;
      EXPECT_EQ(second.setup(0x42, &consult2, &conf2), 0x42) << what;
      VTSP_REQREC r;
      EXPECT_TRUE(NextRecord(&r, 2000)) << what;
      ASSERT_NE(Entry(consult2), nullptr) << what;
      // The new set-up replaces the consultation link, although the earlier, held consultation
      // call is still in the table.
      EXPECT_EQ(c.hdConsultCall, Entry(consult2)->hdCall) << what;

      c.dwRequestID = 0;
      c.callreq_state = PBRQNONE;
      c.hdConsultCall = c.hdConfCall = 0;
      ext[0].pbx_reqcntE = 0;
      VTSP_LINEREF line;
      ASSERT_EQ(dll_LineRef('E', 0, &line), 0);
      for (DWORD i = 0; i < VTSP_CALLTBL_ENTRIES; i++)
        if (&line.call->calltblp->entry[i] != &c) com_callclear(line.call->calltblp, i);
    }
  }
}

TEST_F(TransferConference, PrepareAddAndRemove) {
  // Plays a conference call: its far party is C001 and its key is 250, the key the first request
  // is expected to send.
  VTSP_CALLTBLENTRY &x = Party('E', 0, 1, LINECALLSTATE_CONNECTED, "C001", "250");
  HDRVCALL consult = nullptr;
  ASSERT_EQ(TSPI_linePrepareAddToConference(0x51, H(x), (HTAPICALL)0x81, &consult, nullptr), 0x51);
  VTSP_REQREC r = Next();
  EXPECT_EQ(r.reqclass, 18);
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 13);
  // Without call parameters the conference call's own key goes.
  EXPECT_EQ(ParamsOf(r), Cat({Port("C001"), {250, 0, 0}}));
  VTSP_CALLTBLENTRY *n = Entry(consult);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(x.hdConsultCall, n->hdCall);
  EXPECT_EQ(x.callreq_state, (DWORD)PBRQPREPAREADDTOCONFERENCE);
  EXPECT_EQ(n->dwCallStates, (DWORD)DRBTSP_CONSULT);

  // Key digits 33 and 34 name the conference keys; others are refused.
  // Each prepare comes once the one before is over (its link waits no more).
  for (const char *k : {"33", "034"}) {
    x.dwRequestID = 0;
    x.hdConsultCall = 0;
    ::Params p;
    p.DevSpecific(k);
    ASSERT_EQ(TSPI_linePrepareAddToConference(0x52, H(x), (HTAPICALL)0x82, &consult, p.p()), 0x52) << k;
    r = Next();
    // The port takes the first two parameter bytes, so the key is at index 2. Digits "33" give 250
    // and "034" gives 251, with or without the leading zero.
    EXPECT_EQ(ParamsOf(r)[2], std::string(k) == "33" ? 250 : 251) << k;
  }
  // "250" is refused although 250 is the byte sent for key 33: the area takes the key's digits,
  // not the byte they turn into.
  for (const char *k : {"005", "040", "250"}) {
    x.dwRequestID = 0;
    x.hdConsultCall = 0;
    ::Params p;
    p.DevSpecific(k);
    EXPECT_EQ(TSPI_linePrepareAddToConference(0x53, H(x), (HTAPICALL)0x83, &consult, p.p()), LINEERR_INVALCALLPARAMS)
        << k;
  }

  // Add: the conference call on hold, the consultation call ringing.
  x.dwRequestID = 0;
  // Adding needs the conference call on hold; the refusal table has a connected one refused with
  // LINEERR_INVALCALLSTATE.
  x.dwCallStates = LINECALLSTATE_ONHOLDPENDCONF;
  VTSP_CALLTBLENTRY &add = Party('E', 0, 7, LINECALLSTATE_RINGBACK, "E004");
  ASSERT_EQ(TSPI_lineAddToConference(0x54, H(x), H(add)), 0x54);
  r = Next();
  EXPECT_EQ(r.reqclass, 1);
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 0);
  // Only the conference's port is sent. The consultation call to be added is neither named in the
  // parameters nor marked with the request.
  EXPECT_EQ(ParamsOf(r), Port("C001"));
  EXPECT_EQ(x.callreq_state, (DWORD)PBRQADDTOCONFERENCE);
  EXPECT_EQ(add.dwRequestID, 0u);

  VTSP_CALLTBLENTRY &member = Party('E', 0, 8, LINECALLSTATE_CONFERENCED, "E003");
  ASSERT_EQ(TSPI_lineRemoveFromConference(0x55, H(member)), 0x55);
  r = Next();
  EXPECT_EQ(r.reqclass, 20);
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 15);
  // Removal names the far party of the member call, and the mark goes on that member, not on the
  // conference call.
  EXPECT_EQ(ParamsOf(r), Port("E003"));
  EXPECT_EQ(member.callreq_state, (DWORD)PBRQREMOVEFROMCONFERENCE);
}

TEST_F(TransferConference, RefusalsFreeTheCallsTheyMade) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  // One call for each state and kind of line the cases need. Two of them, ring and other, have the
  // same state and far party and differ only in their line, so a refusal of other can only be due
  // to the line.
  VTSP_CALLTBLENTRY &conn = Party('E', 0, 1, LINECALLSTATE_CONNECTED, "E002");
  VTSP_CALLTBLENTRY &held = Party('E', 0, 2, LINECALLSTATE_ONHOLD, "E003");
  VTSP_CALLTBLENTRY &ring = Party('E', 0, 3, LINECALLSTATE_RINGBACK, "E004");
  VTSP_CALLTBLENTRY &other = Party('E', 1, 0, LINECALLSTATE_RINGBACK, "E004");
  VTSP_CALLTBLENTRY &trunk = Party('T', 0, 0, LINECALLSTATE_CONNECTED, "E002");
  VTSP_CALLTBLENTRY &vcall = Party('V', 0, 0, LINECALLSTATE_CONNECTED, "E002");
  HDRVCALL out = nullptr, out2 = nullptr;
  std::vector<std::unique_ptr<::Params>> keep;
  // Builds parameters that outlive this function: keep owns each Params, and as it holds pointers,
  // its growth does not move the blocks already handed out.
  auto P = [&](std::function<void(::Params &)> f) {
    keep.emplace_back(new ::Params);
    f(*keep.back());
    return keep.back()->p();
  };
  auto st = [&](HDRVCALL h, LPLINECALLPARAMS p = nullptr) {
    return TSPI_lineSetupTransfer(0x60, h, (HTAPICALL)0x1, &out, p);
  };
  auto ct = [&](HDRVCALL h, HDRVCALL c, DWORD mode) {
    return TSPI_lineCompleteTransfer(0x61, h, c, (HTAPICALL)0x1, &out, mode);
  };
  auto cf = [&](HDRVCALL h, HDRVLINE l, LPLINECALLPARAMS p = nullptr) {
    return TSPI_lineSetupConference(0x62, h, l, (HTAPICALL)0x1, &out, (HTAPICALL)0x2, &out2, 3, p);
  };
  auto pc = [&](HDRVCALL h, LPLINECALLPARAMS p = nullptr) {
    return TSPI_linePrepareAddToConference(0x63, h, (HTAPICALL)0x1, &out, p);
  };
  // The first letters of a case name tell the request: BT blind transfer, ST set-up transfer, CT
  // and CN complete transfer, CF set-up conference, PC prepare add, AC add and RF remove. A case
  // that changes shared state in setup must undo it in restore, since the cases run one after
  // another on the same calls and tables.
  struct Case {
    const char *what;
    std::function<void()> setup;
    std::function<LONG()> call;
    LONG result;
    std::function<void()> restore;
  } cases[] = {
      {"BT not running", [&] { b->system_state = 0; }, [&] { return TSPI_lineBlindTransfer(1, H(conn), u"1", 0); },
       LINEERR_OPERATIONFAILED, [&] { b->system_state = VTSP_SYS_RUNNING; }},
      {"BT empty", [] {}, [&] { return TSPI_lineBlindTransfer(1, H(conn), u"", 0); }, LINEERR_INVALADDRESS, [] {}},
      {"BT null", [] {}, [&] { return TSPI_lineBlindTransfer(1, H(conn), nullptr, 0); }, LINEERR_INVALADDRESS, [] {}},
      {"BT 33", [] {}, [&] { return TSPI_lineBlindTransfer(1, H(conn), std::u16string(33, u'1').c_str(), 0); },
       LINEERR_INVALADDRESS, [] {}},
      {"BT V line", [] {}, [&] { return TSPI_lineBlindTransfer(1, H(vcall), u"1", 0); }, LINEERR_INVALLINEHANDLE,
       [] {}},
      {"BT held", [] {}, [&] { return TSPI_lineBlindTransfer(1, H(held), u"1", 0); }, LINEERR_INVALCALLSTATE, [] {}},
      {"ST not connected", [] {}, [&] { return st(H(held)); }, LINEERR_INVALCALLSTATE, [] {}},
      {"ST pending", [&] { conn.dwRequestID = 9; }, [&] { return st(H(conn)); }, LINEERR_CALLUNAVAIL,
       [&] { conn.dwRequestID = 0; }},
      {"ST V line", [] {}, [&] { return st(H(vcall)); }, LINEERR_INVALLINEHANDLE, [] {}},
      {"ST trunk address 1", [] {}, [&] { return st(H(trunk), P([](auto &p) { p.p()->dwAddressID = 1; })); },
       LINEERR_INVALADDRESSID, [] {}},
      {"ST first-party UUI", [&] { b->tsp_mode = VTSP_MODE_1STPARTY; },
       [&] { return st(H(conn), P([](auto &p) { p.Uui(2); })); }, LINEERR_OPERATIONFAILED,
       [&] { b->tsp_mode = VTSP_MODE_3RDPARTY; }},
      {"ST area of one byte", [] {}, [&] { return st(H(conn), P([](auto &p) { p.DevSpecific("1"); })); },
       LINEERR_INVALCALLPARAMS, [] {}},
      {"ST key 252", [] {}, [&] { return st(H(conn), P([](auto &p) { p.DevSpecific("254"); })); },
       LINEERR_INVALCALLPARAMS, [] {}},
      {"ST queue full", [&] { b->DlltoReq_QueCount = 999; }, [&] { return st(H(conn)); }, LINEERR_RESOURCEUNAVAIL,
       [&] { b->DlltoReq_QueCount = 0; }},
      {"CT mode 3", [] {}, [&] { return ct(H(held), H(ring), 3); }, LINEERR_OPERATIONFAILED, [] {}},
      {"CT other line", [] {}, [&] { return ct(H(held), H(other), 1); }, LINEERR_INVALCALLHANDLE, [] {}},
      {"CN other line", [] {}, [&] { return ct(H(held), H(other), 2); }, LINEERR_INVALCALLHANDLE, [] {}},
      {"CN held not held", [] {}, [&] { return ct(H(conn), H(ring), 2); }, LINEERR_INVALCALLSTATE, [] {}},
      {"CN consult on hold", [] {}, [&] { return ct(H(held), H(held), 2); }, LINEERR_INVALCALLSTATE, [] {}},
      {"CN stale consult", [] {}, [&] { return ct(H(held), Call(CallHandle(1, 0, 1, 40)), 2); },
       LINEERR_INVALCALLHANDLE, [] {}},
      {"CN V line", [] {}, [&] { return ct(H(vcall), H(ring), 2); }, LINEERR_INVALLINEHANDLE, [] {}},
      {"CN queue full", [&] { b->DlltoReq_QueCount = 999; }, [&] { return ct(H(held), H(ring), 2); },
       LINEERR_RESOURCEUNAVAIL, [&] { b->DlltoReq_QueCount = 0; }},
      {"CF call not connected", [] {}, [&] { return cf(H(held), nullptr); }, LINEERR_INVALCALLSTATE, [] {}},
      {"CF bad line", [] {}, [&] { return cf(nullptr, Line(99)); }, LINEERR_INVALLINEHANDLE, [] {}},
      {"CF V line", [] {}, [&] { return cf(nullptr, Line(7)); }, LINEERR_INVALLINEHANDLE, [] {}},
      {"CF area of one byte", [] {}, [&] { return cf(nullptr, Line(1), P([](auto &p) { p.DevSpecific("1"); })); },
       LINEERR_INVALCALLPARAMS, [] {}},
      {"CF queue full", [&] { b->DlltoReq_QueCount = 999; }, [&] { return cf(nullptr, Line(1)); },
       LINEERR_RESOURCEUNAVAIL, [&] { b->DlltoReq_QueCount = 0; }},
      {"PC not connected", [] {}, [&] { return pc(H(held)); }, LINEERR_INVALCALLSTATE, [] {}},
      {"PC key 05", [] {}, [&] { return pc(H(conn), P([](auto &p) { p.DevSpecific("05"); })); },
       LINEERR_INVALCALLPARAMS, [] {}},
      {"PC V line", [] {}, [&] { return pc(H(vcall)); }, LINEERR_INVALLINEHANDLE, [] {}},
      {"AC conference connected", [] {}, [&] { return TSPI_lineAddToConference(1, H(conn), H(ring)); },
       LINEERR_INVALCALLSTATE, [] {}},
      {"AC other line", [] {}, [&] { return TSPI_lineAddToConference(1, H(held), H(other)); },
       LINEERR_INVALCALLHANDLE, [] {}},
      {"AC no consultation call", [] {}, [&] { return TSPI_lineAddToConference(1, H(held), nullptr); },
       LINEERR_INVALCALLHANDLE, [] {}},
      {"AC the conference added to itself", [] {}, [&] { return TSPI_lineAddToConference(1, H(held), H(held)); },
       LINEERR_INVALCALLHANDLE, [] {}},
      {"AC V line", [] {}, [&] { return TSPI_lineAddToConference(1, H(vcall), H(ring)); }, LINEERR_INVALLINEHANDLE,
       [] {}},
      {"RF not conferenced", [] {}, [&] { return TSPI_lineRemoveFromConference(1, H(conn)); },
       LINEERR_INVALCALLSTATE, [] {}},
      {"RF V line", [] {}, [&] { return TSPI_lineRemoveFromConference(1, H(vcall)); }, LINEERR_INVALLINEHANDLE,
       [] {}},
  };
  // Taken after the calls above were put in place, so any difference later is a call that a
  // refused request made and did not free.
  const size_t e0 = InUse('E', 0), e1 = InUse('E', 1), t0 = InUse('T', 0);
  for (auto &k : cases) {
    out = out2 = (HDRVCALL)0x77;
    k.setup();
    EXPECT_EQ(k.call(), k.result) << k.what;
    // Must come before the checks: a case may have set a request ID of 9 or a queue count of 999,
    // and the checks below want both at zero.
    k.restore();
    VTSP_REQREC r;
    EXPECT_FALSE(NextRecord(&r, 20)) << k.what;
    EXPECT_EQ(InUse('E', 0), e0) << k.what;
    EXPECT_EQ(InUse('E', 1), e1) << k.what;
    EXPECT_EQ(InUse('T', 0), t0) << k.what;
    EXPECT_EQ(ext[0].pbx_reqcntE, 0) << k.what;
    EXPECT_EQ(ext[1].pbx_reqcntE, 0) << k.what;
    EXPECT_EQ(b->DlltoReq_QueCount, 0u) << k.what;
    // Goes over all six calls, not just the one a case used, so a mark or link left on the second
    // call of a request shows as well.
    for (auto *e : {&conn, &held, &ring, &other, &trunk, &vcall}) {
      EXPECT_EQ(e->dwRequestID, 0u) << k.what;
      EXPECT_EQ(e->hdConsultCall, 0) << k.what;
      EXPECT_EQ(e->hdConfCall, 0) << k.what;
    }
  }
}

TEST_F(TransferConference, FailedSendUndoesLinksAndFreesTheNewCalls) {
  VTSP_CALLTBLENTRY &conn = Party('E', 0, 1, LINECALLSTATE_CONNECTED, "E002");
  VTSP_CALLTBLENTRY &held = Party('E', 0, 2, LINECALLSTATE_ONHOLDPENDTRANSFER, "E003");
  VTSP_CALLTBLENTRY &ring = Party('E', 0, 3, LINECALLSTATE_RINGBACK, "E004");
  // With the send socket closed the requests pass their checks and fail only at the send, when new
  // calls and links may already be in place and have to be undone.
  dll_CloseSendSock();
  HDRVCALL a = (HDRVCALL)0x1, c = (HDRVCALL)0x1;
  EXPECT_EQ(TSPI_lineSetupTransfer(1, H(conn), (HTAPICALL)0x1, &a, nullptr), LINEERR_OPERATIONFAILED);
  // The caller's variable held 0x1 and is null after the failure, so the caller is not left with
  // the handle of a call that was freed.
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(TSPI_lineSetupConference(2, H(conn), nullptr, (HTAPICALL)1, &a, (HTAPICALL)2, &c, 3, nullptr),
            LINEERR_OPERATIONFAILED);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(TSPI_lineCompleteTransfer(3, H(held), H(ring), (HTAPICALL)1, &a, LINETRANSFERMODE_CONFERENCE),
            LINEERR_OPERATIONFAILED);
  // The same calls are used for one failing request after another. This works only because each
  // failure clears its marks; a request ID left behind would make the next request on that call
  // fail for another reason.
  EXPECT_EQ(TSPI_lineCompleteTransfer(4, H(held), H(ring), (HTAPICALL)1, &a, LINETRANSFERMODE_TRANSFER),
            LINEERR_OPERATIONFAILED);
  EXPECT_EQ(TSPI_linePrepareAddToConference(5, H(conn), (HTAPICALL)1, &a, nullptr), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(TSPI_lineBlindTransfer(6, H(conn), u"1", 0), LINEERR_OPERATIONFAILED);
  // The three calls put in place at the start; those made for the failed requests are gone.
  EXPECT_EQ(InUse('E', 0), 3u);
  for (auto *e : {&conn, &held, &ring}) {
    EXPECT_EQ(e->dwRequestID, 0u);
    EXPECT_EQ(e->callreq_state, (DWORD)PBRQNONE);
    EXPECT_EQ(e->hdConsultCall, 0);
    EXPECT_EQ(e->hdConfCall, 0);
  }
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
  EXPECT_EQ(G_tsp_bastblp->DlltoReq_QueCount, 0u);
}

// A failed complete transfer leaves the calls linked as setup transfer left
// them, so that the transfer can be completed (or the consultation call
// dropped) once the link to the PBX is back.
TEST_F(TransferConference, FailedCompleteTransferKeepsTheSetupTransfersLink) {
  VTSP_CALLTBLENTRY &held = Party('E', 0, 1, LINECALLSTATE_ONHOLDPENDTRANSFER, "T001");
  VTSP_CALLTBLENTRY &consult = Party('E', 0, 2, LINECALLSTATE_RINGBACK, "E003");
  held.hdConsultCall = consult.hdCall;
  dll_CloseSendSock();
  HDRVCALL conf = nullptr;
  // Conference mode is the harder half, since on success it empties hdConsultCall and sets
  // hdConfCall on both calls. The second pass starts from what the first one left, so the first
  // must leave the link whole too.
  for (DWORD mode : {(DWORD)LINETRANSFERMODE_TRANSFER, (DWORD)LINETRANSFERMODE_CONFERENCE}) {
    EXPECT_EQ(TSPI_lineCompleteTransfer(7, H(held), H(consult), (HTAPICALL)1, &conf, mode), LINEERR_OPERATIONFAILED)
        << mode;
    EXPECT_EQ(held.hdConsultCall, consult.hdCall) << mode;
    EXPECT_EQ(held.hdConfCall, 0) << mode;
    EXPECT_EQ(consult.hdConfCall, 0) << mode;
    EXPECT_EQ(held.dwRequestID, 0u) << mode;
    EXPECT_EQ(InUse('E', 0), 2u) << mode;
  }
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
}

// --- completion -----------------------------------------------------------

class Completion : public TransferConference {
 protected:
  // The table has one entry for each of the kE extensions and two more for message waiting,
  // matching the values of ext_portnum and MessageWaitingMAX that the refusal test puts back.
  // Valid completion IDs thus run from 1 to kE + 2.
  DWORD Size() const { return kE + 2; }
};

TEST_F(Completion, IdsComeFromTheFirstFreeEntry) {
  VTSP_CALLTBLENTRY &busy = Party('E', 0, 1, LINECALLSTATE_BUSY, "E002");
  DWORD id = 0;
  ASSERT_EQ(TSPI_lineCompleteCall(0x71, H(busy), &id, LINECALLCOMPLMODE_CALLBACK, 0), 0x71);
  // A completion ID is the index of its entry plus one: index 0 gives 1.
  EXPECT_EQ(id, 1u);
  VTSP_REQREC r = Next();
  EXPECT_EQ(r.reqclass, 4);
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 3);
  EXPECT_EQ(ParamsOf(r), Cat({{0}, Port("E002"), {0}}));
  EXPECT_EQ(cmp[0].dwCompletionID, 1u);
  EXPECT_EQ(cmp[0].dwRequestID, 0x71u);
  EXPECT_EQ(cmp[0].stbl_index, 0u);
  // The entry keeps the mode as a character, while the frame carries it as a number: '0' here, 0
  // in the first parameter byte.
  EXPECT_EQ(cmp[0].mode, '0');
  EXPECT_EQ(std::string(cmp[0].cmp_dest), "E002");
  // The extension remembers the ID of its callback or camp-on completion. While this is not zero,
  // another one is refused.
  EXPECT_EQ(ext[0].cmp_reqid, 1u);
  EXPECT_EQ(busy.callreq_state, (DWORD)PBRQCOMPLETECALL);

  // A second camp-on from the extension: overrun, nothing taken; a message
  // completion still goes, on the first free entry after a taken one.
  busy.dwRequestID = 0;
  // Takes index 1 by hand. With index 0 in use as well, the next free entry is index 2, which
  // gives ID 3.
  cmp[1].dwCompletionID = 2;
  EXPECT_EQ(TSPI_lineCompleteCall(0x72, H(busy), &id, LINECALLCOMPLMODE_CAMPON, 0), LINEERR_COMPLETIONOVERRUN);
  EXPECT_EQ(cmp[2].dwCompletionID, 0u);
  ASSERT_EQ(TSPI_lineCompleteCall(0x73, H(busy), &id, LINECALLCOMPLMODE_MESSAGE, 0), 0x73);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(cmp[2].mode, '3');
  // Still the first completion's ID: a message completion takes a table entry but not the
  // extension's single place for a callback or camp-on.
  EXPECT_EQ(ext[0].cmp_reqid, 1u);
  r = Next();
  EXPECT_EQ(ParamsOf(r)[0], 3);

  // Intrusion: 99999, no entry.
  busy.dwRequestID = 0;
  // Intrusion goes out although the extension's completion is still pending. Its fixed ID names no
  // entry, so it cannot be cancelled later: the refusal table has 99999 answered with
  // LINEERR_OPERATIONUNAVAIL.
  ASSERT_EQ(TSPI_lineCompleteCall(0x74, H(busy), &id, LINECALLCOMPLMODE_INTRUDE, 0), 0x74);
  EXPECT_EQ(id, 99999u);
  EXPECT_EQ(cmp[3].dwCompletionID, 0u);
  r = Next();
  EXPECT_EQ(ParamsOf(r)[0], 2);
}

TEST_F(Completion, UncompleteSendsTheEntrysModeAndTarget) {
  // Completion ID 2 at index 1, no request pending, made by row 0 (E001), mode '1', target E003.
  cmp[1] = {2, 0, 0, '1', "E003"};
  // For a camp-on the extension must name the same ID as the entry. Without this the cancel is
  // refused with LINEERR_INVALCOMPLETIONID, as a case in the refusal test shows.
  ext[0].cmp_reqid = 2;
  ASSERT_EQ(TSPI_lineUncompleteCall(0x81, Line(1), 2), 0x81);
  VTSP_REQREC r = Next();
  EXPECT_EQ(r.reqclass, 27);
  EXPECT_EQ(r.frame[VTSP_PBX_FUNC], 21);
  // For a cancel this field carries the completion ID, not a call handle as in the transfer and
  // conference requests.
  EXPECT_EQ(com_GetLE32(r.frame + VTSP_PBX_REQID), 2u);
  EXPECT_EQ(ParamsOf(r), Cat({{1}, Port("E003")}));
  EXPECT_EQ(cmp[1].dwRequestID, 0x81u);
  EXPECT_EQ(ext[0].pbx_reqcntE, 1);
  // One request per entry: again while it waits, or after its answer.
  EXPECT_EQ(TSPI_lineUncompleteCall(0x82, Line(1), 2), LINEERR_OPERATIONFAILED);
  // This value stands for an entry whose cancel has been answered. It is not zero, so a further
  // cancel is refused, and the refusal must not overwrite it.
  cmp[1].dwRequestID = 0xFFFFFFFF;
  EXPECT_EQ(TSPI_lineUncompleteCall(0x83, Line(1), 2), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(cmp[1].dwRequestID, 0xFFFFFFFFu);
}

TEST_F(Completion, RefusalsTakeNothing) {
  VTSP_BASTBL *b = G_tsp_bastblp;
  VTSP_CALLTBLENTRY &busy = Party('E', 0, 1, LINECALLSTATE_BUSY, "E002");
  VTSP_CALLTBLENTRY &conn = Party('E', 0, 2, LINECALLSTATE_CONNECTED, "E002");
  VTSP_CALLTBLENTRY &trunk = Party('T', 0, 0, LINECALLSTATE_RINGBACK, "E002");
  DWORD id = 0x55;
  auto cc = [&](HDRVCALL h, DWORD mode) { return TSPI_lineCompleteCall(0x90, h, &id, mode, 0); };
  auto uc = [&](ULONG_PTR line, DWORD cid) { return TSPI_lineUncompleteCall(0x91, Line(line), cid); };
  // Entry 1: another extension's camp-on; entry 2: this extension's message.
  const VTSP_CMPTBL other = {1, 0, 1, '1', "E004"}, mine = {2, 0, 0, '3', "E003"};
  // These cases have no restore step: the loop rebuilds the completion table before each case and
  // puts the shared counts back after it. A setup that changes anything else needs its own reset
  // in the loop.
  struct Case {
    const char *what;
    std::function<void()> setup;
    std::function<LONG()> call;
    LONG result;
  } cases[] = {
      {"mode 16", [] {}, [&] { return cc(H(busy), 16); }, LINEERR_INVALCALLCOMPLMODE},
      {"mode 0", [] {}, [&] { return cc(H(busy), 0); }, LINEERR_INVALCALLCOMPLMODE},
      {"trunk call", [] {}, [&] { return cc(H(trunk), LINECALLCOMPLMODE_CALLBACK); }, LINEERR_OPERATIONUNAVAIL},
      {"trunk call, intrusion", [] {}, [&] { return cc(H(trunk), LINECALLCOMPLMODE_INTRUDE); },
       LINEERR_OPERATIONUNAVAIL},
      {"connected", [] {}, [&] { return cc(H(conn), LINECALLCOMPLMODE_MESSAGE); }, LINEERR_INVALCALLSTATE},
      {"camp-on pending", [&] { ext[0].cmp_reqid = 5; }, [&] { return cc(H(busy), LINECALLCOMPLMODE_CAMPON); },
       LINEERR_COMPLETIONOVERRUN},
      {"table full", [&] { for (DWORD i = 2; i < Size(); i++) cmp[i].dwCompletionID = i + 1; },
       [&] { return cc(H(busy), LINECALLCOMPLMODE_MESSAGE); }, LINEERR_COMPLETIONOVERRUN},
      {"empty table", [&] { b->ext_portnum = 0; b->MessageWaitingMAX = 0; },
       [&] { return cc(H(busy), LINECALLCOMPLMODE_MESSAGE); }, LINEERR_COMPLETIONOVERRUN},
      {"queue full", [&] { b->DlltoReq_QueCount = 999; }, [&] { return cc(H(busy), LINECALLCOMPLMODE_MESSAGE); },
       LINEERR_RESOURCEUNAVAIL},
      {"uncomplete 99999", [] {}, [&] { return uc(1, 99999); }, LINEERR_OPERATIONUNAVAIL},
      {"uncomplete 0", [] {}, [&] { return uc(1, 0); }, LINEERR_INVALCOMPLETIONID},
      {"uncomplete past the table", [] {}, [&] { return uc(1, kE + 3); }, LINEERR_INVALCOMPLETIONID},
      {"uncomplete free", [] {}, [&] { return uc(1, 3); }, LINEERR_INVALCOMPLETIONID},
      {"uncomplete another's", [] {}, [&] { return uc(1, 1); }, LINEERR_OPERATIONFAILED},
      {"uncomplete camp-on not the extension's", [&] { cmp[0].stbl_index = 0; }, [&] { return uc(1, 1); },
       LINEERR_INVALCOMPLETIONID},
      {"uncomplete on a trunk", [] {}, [&] { return uc(5, 2); }, LINEERR_OPERATIONUNAVAIL},
      {"uncomplete queue full", [&] { b->DlltoReq_QueCount = 999; }, [&] { return uc(1, 2); },
       LINEERR_RESOURCEUNAVAIL},
  };
  for (auto &k : cases) {
    // The whole table is rebuilt each time, since the "table full" case fills the entries from
    // index 2 on and others change the first entry or the extension's ID.
    for (auto &c : cmp) c = VTSP_CMPTBL{};
    cmp[0] = other;
    cmp[1] = mine;
    ext[0].cmp_reqid = 0;
    k.setup();
    // Copied after setup, so the comparison sees only what the refused request changed and not
    // what the case itself prepared.
    std::vector<VTSP_CMPTBL> before = cmp;
    id = 0x55;
    EXPECT_EQ(k.call(), k.result) << k.what;
    // Put back before the next case runs; the "empty table" case sets both sizes to 0, and the
    // "queue full" cases set the count to 999.
    b->ext_portnum = kE;
    b->MessageWaitingMAX = 2;
    b->DlltoReq_QueCount = 0;
    VTSP_REQREC r;
    EXPECT_FALSE(NextRecord(&r, 20)) << k.what;
    // The caller's ID keeps its earlier value when the request is refused.
    EXPECT_EQ(id, 0x55u) << k.what;
    EXPECT_EQ(memcmp(before.data(), cmp.data(), cmp.size() * sizeof(VTSP_CMPTBL)), 0) << k.what;
    EXPECT_EQ(ext[0].pbx_reqcntE, 0) << k.what;
    for (auto *e : {&busy, &conn, &trunk}) EXPECT_EQ(e->dwRequestID, 0u) << k.what;
    // "COMPTBL" was given back: the next taker does not wait.
    VTSP_ERRCODE c = 0;
    DWORD d = 0;
    ASSERT_EQ(com_ShiteiSemLock(VTSP_LOCK_COMPTBL, "", 0, &c, &d), 0) << k.what;
    // Hands the lock straight back, because the requests of the next case need it as well.
    com_ShiteiSemUnLock(VTSP_LOCK_COMPTBL, "", &c, &d);
  }
}

TEST_F(Completion, FailedSendTakesNoEntry) {
  VTSP_CALLTBLENTRY &busy = Party('E', 0, 1, LINECALLSTATE_BUSY, "E002");
  // Leaves index 0 free for the camp-on that fails and gives the cancel below an entry that is
  // valid, so that it too gets as far as the send.
  cmp[1] = {2, 0, 0, '3', "E003"};
  dll_CloseSendSock();
  DWORD id = 0x55;
  EXPECT_EQ(TSPI_lineCompleteCall(1, H(busy), &id, LINECALLCOMPLMODE_CAMPON, 0), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(id, 0x55u);
  // The entry, the extension's ID, the caller's variable and the call are as before, so the same
  // completion can be asked for again.
  EXPECT_EQ(cmp[0].dwCompletionID, 0u);
  EXPECT_EQ(ext[0].cmp_reqid, 0u);
  EXPECT_EQ(busy.dwRequestID, 0u);
  EXPECT_EQ(TSPI_lineUncompleteCall(2, Line(1), 2), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(cmp[1].dwRequestID, 0u);
  EXPECT_EQ(ext[0].pbx_reqcntE, 0);
}

// TAPI closes and opens a line while other threads complete and cancel calls
// on it: the close walks the completion table as the completion requests do,
// so neither side holds one of the two locks while it waits for the other.
// Were the order crossed, both threads would wait for good: the run is
// bounded and the locks are handed back from here, so the fault fails the
// test instead of hanging it.
TEST_F(Completion, CloseAndOpenLoopBesideCompletionsAndCancelsEnds) {
  VTSP_CALLTBLENTRY &busy = Party('E', 0, 1, LINECALLSTATE_BUSY, "E002");
  // Read once before the threads start, so the completing thread passes a plain value and does not
  // read the entry while the other thread closes the line.
  const HDRVCALL call = H(busy);
  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  auto closer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds && !stop; i++) {
      // The results are not looked at: depending on how the threads interleave, a request may find
      // the line closed and be refused. What counts is that both loops come to an end.
      TSPI_lineClose(Line(1));
      HDRVLINE h = nullptr;
      TSPI_lineOpen(kLineBase, (HTAPILINE)(ULONG_PTR)0x5100, &h, 0x20001, OnEvent);
    }
  });
  auto completer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds && !stop; i++) {
      DWORD id = 0;
      TSPI_lineCompleteCall(0x100 + i, call, &id, LINECALLCOMPLMODE_CAMPON, 0);
      // ID 1 is the first entry's, the one a camp-on gets when the table is empty, so the cancel
      // has a real entry to work on when the request before it went through.
      TSPI_lineUncompleteCall(0x1000 + i, Line(1), 1);
    }
  });
  // One point in time for both waits, so together they take at most 60 seconds. If the first runs
  // out, the second is not waited for at all.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const bool ended = closer.wait_until(bound) == std::future_status::ready &&
                     completer.wait_until(bound) == std::future_status::ready;
  if (!ended) {
    // Set before the locks are released, so that a thread that gets going again leaves its loop at
    // the next check instead of running into the same wait.
    stop = true;
    // Frees the line's lock and the completion table's. This works from the test's own thread
    // because a Windows semaphore has no owner; a mutex could be released only by the thread
    // holding it.
    for (const char *name : {"LINEE001", VTSP_LOCK_COMPTBL}) {
      HANDLE h = nullptr;
      if (com_SemHndGetFromName(name, &h) == 0 && h != nullptr) ReleaseSemaphore(h, 1, nullptr);
    }
  }
  // The threads use local variables of this test by reference, so both must have ended before it
  // returns.
  closer.wait();
  completer.wait();
  EXPECT_TRUE(ended) << "the close and the completions waited on each other's lock";
}

} // namespace
