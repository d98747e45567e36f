// Text requests and commands into binary frames, byte for byte, and the
// driver datagrams made from them.
#include <gtest/gtest.h>

#include "vtsp_reqconv.h"
#include "vtsp_tables.h"

#include <string>
#include <vector>

using Bytes = std::vector<BYTE>;

namespace {

// Base table and extension rows of a small PBX: 5 extensions, 2 virtual
// extensions, 3 trunks.
struct ConvFixture : ::testing::Test {
  // Zeroed, so whatever a test doesn't set reads as 0. TearDown frees it once the global no longer
  // points to it.
  VTSP_BASTBL *base = static_cast<VTSP_BASTBL *>(calloc(1, sizeof(VTSP_BASTBL)));
  VTSP_EXTTBL ext[5] = {};
  VTSP_BASTBL *saved_base = nullptr;
  VTSP_EXTTBL *saved_ext = nullptr;

  void SetUp() override {
    // The converters find the tables through these globals. The old pointers are kept and put
    // back, or later tests would be left with a freed table.
    saved_base = G_tsp_bastblp;
    saved_ext = G_tsp_exttblp;
    base->ext_portnum = 5;
    base->vext_portnum = 2;
    base->trk_portnum = 3;
    base->tsp_mode = VTSP_MODE_3RDPARTY;
    for (auto &x : ext) x.CallMode = 2;
    // Index 2 is E003, as a port's row is its number minus one. Its mode 3 appears in the frames
    // for E003, where the other ports give 2.
    ext[2].CallMode = 3;
    G_tsp_bastblp = base;
    G_tsp_exttblp = ext;
  }
  void TearDown() override {
    G_tsp_bastblp = saved_base;
    G_tsp_exttblp = saved_ext;
    free(base);
  }
};

// Builds a text frame: 0x02, length, kind, two code letters, four port characters, the ID low byte
// first and, from offset 17, the fields, each behind a length byte. Offsets 13 to 16 stay 0. The
// length counts the whole frame in one byte, 18 without fields, so the fields must be kept short.
// framelen stays 0.
VTSP_REQREC Text(char kind, const char *code, const char *port, DWORD id, std::vector<std::string> fields,
                 LONG cls = 0) {
  VTSP_REQREC r = {};
  r.reqkind = VTSP_REQKIND_REQUEST;
  r.reqclass = cls;
  BYTE *f = r.frame;
  f[0] = 0x02;
  f[2] = (BYTE)kind;
  f[3] = (BYTE)code[0];
  f[4] = (BYTE)code[1];
  memcpy(f + 5, port, 4);
  com_PutLE32(f + 9, id);
  DWORD pos = 17;
  for (const auto &s : fields) {
    f[pos++] = (BYTE)s.size();
    memcpy(f + pos, s.data(), s.size());
    pos += (DWORD)s.size();
  }
  f[pos] = 0x03;
  f[1] = (BYTE)(pos + 1);
  return r;
}

Bytes Frame(const VTSP_REQREC &r) { return Bytes(r.frame, r.frame + r.framelen); }

// Expected frame: 0x02, length, kind, code, port, ID, parameters, 0x03.
Bytes Want(char kind, BYTE code, WORD port, DWORD id, const Bytes &params) {
  Bytes b = {0x02, 0, 0, (BYTE)kind, code, (BYTE)(port & 0xFF), (BYTE)(port >> 8)};
  for (int i = 0; i < 4; i++) b.push_back((BYTE)(id >> (8 * i)));
  b.insert(b.end(), params.begin(), params.end());
  // The length runs from the kind byte to the last parameter, without 0x02, its own two bytes and
  // the closing 0x03. With three parameter bytes it is 14 - 3 = 11.
  WORD len = (WORD)(b.size() - 3);
  b[1] = (BYTE)(len & 0xFF);
  b[2] = (BYTE)(len >> 8);
  b.push_back(0x03);
  return b;
}

} // namespace

// Requests and commands are numbered separately: AN and GA both give 1, so the kind byte of the
// frame has to tell them apart. The letters are case-sensitive.
TEST(Shubetsu, TableAndRefusal) {
  struct Case {
    const char *two;
    int code;
  } cases[] = {{"AC", 0}, {"AN", 1}, {"BI", 31}, {"SE", 61}, {"TO", 30}, {"FR", 8},
               {"GA", 1}, {"GD", 2}, {"GT", 3},  {"MD", 4},  {"ZZ", -1}, {"ac", -1}};
  for (const auto &c : cases) {
    // 0xEE is none of the expected codes, so a match proves that the converter wrote it.
    BYTE code = 0xEE;
    int rc = com_k7qxChangeShubetsu(c.two[0], c.two[1], &code);
    if (c.code < 0) {
      EXPECT_EQ(rc, -1) << c.two;
    } else {
      EXPECT_EQ(rc, 0) << c.two;
      EXPECT_EQ(code, c.code) << c.two;
    }
  }
}

TEST_F(ConvFixture, MakeCallThirdAndFirstParty) {
  VTSP_REQREC txt = Text('R', "MC", "E003", 0x21100C05, {"001", "201", "", "", ""}, 5);
  VTSP_REQREC rec;
  ASSERT_EQ(com_k7qxChangeSendFormat(&txt, &rec), 0);
  EXPECT_EQ(rec.reqkind, VTSP_REQKIND_REQUEST);
  EXPECT_EQ(rec.reqclass, 5);
  // The 3 after the number is the caller's mode from ext[2]. In third-party mode the frame ends
  // with one more zero byte than in first-party mode below.
  EXPECT_EQ(Frame(rec), Want('R', 10, 0x0003, 0x21100C05, {1, 3, '2', '0', '1', 3, 0, 0}));

  base->tsp_mode = VTSP_MODE_1STPARTY;
  ASSERT_EQ(com_k7qxChangeSendFormat(&txt, &rec), 0);
  EXPECT_EQ(Frame(rec), Want('R', 10, 0x0003, 0x21100C05, {1, 3, '2', '0', '1', 3, 0}));
}

// The fields decide which parameters are sent. DR with a number and no extension sends the number,
// but with E002 given it sends the port and drops the "77", leaving a 0 length in its place. An
// empty second field of DL adds nothing at all, while an empty text in AN adds a 0 length.
TEST_F(ConvFixture, RequestLayouts) {
  struct Case {
    const char *code;
    const char *port;
    std::vector<std::string> fields;
    BYTE func;
    // Ports and numbers go low byte first: T002 is 0x1002, sent as 02 10, and the 300 of TO is
    // 0x012C, sent as 2C 01. PR puts the size in front: "12" takes one byte and "70000" takes
    // four.
    Bytes params;
  } cases[] = {
      {"SC", "E001", {}, 16, {}},
      {"AC", "E001", {"T002"}, 0, {0x02, 0x10}},
      {"AN", "E006", {"002", "abc", "E004"}, 1, {2, 2, 0x04, 0x00, 2, 3, 'a', 'b', 'c'}}, // virtual extension: mode 2
      {"AN", "T001", {"002", "", ""}, 1, {2, 0, 2, 0}},
      {"BT", "E001", {"12"}, 2, {2, '1', '2'}},
      {"CC", "E001", {"2", "E005"}, 3, {2, 0x05, 0x00, 0}},
      {"CT", "E001", {"E002", "T003"}, 4, {0x02, 0x00, 0x03, 0x10}},
      {"DL", "E001", {"123", ""}, 6, {3, '1', '2', '3'}},
      {"DL", "E001", {"123", "9"}, 6, {3, '1', '2', '3', 1, '9'}},
      {"DR", "E001", {"005", "x", "", "7"}, 7, {5, 0, 1, '7', 1, 'x'}},
      {"DR", "E001", {"005", "", "E002", "77"}, 7, {5, 2, 0x02, 0x00, 0, 0}},
      {"HL", "E001", {""}, 9, {0}},
      {"HL", "E001", {"E002"}, 9, {2, 0x02, 0x00}},
      {"PR", "E001", {"12"}, 11, {1, 12}},
      {"PR", "E001", {"70000"}, 11, {4, 0x70, 0x11, 0x01, 0x00}},
      {"PR", "E001", {""}, 11, {0}},
      {"PK", "E001", {"1", "64"}, 12, {1, '1', 1, 64, 2}},
      {"PC", "E001", {"E002", "003", "z", "SCFU"}, 13, {0x02, 0x00, 3, 1, 'z', 18}},
      {"RD", "E001", {"001", "", "300"}, 14, {1, 0, 3, '3', '0', '0'}},
      {"SU", "E001", {"010", "T001", "q"}, 17, {10, 0x01, 0x10, 1, 'q'}},
      {"CF", "E001", {"002", "", "ISDN"}, 18, {2, 0, 1}},
      {"SE", "E001", {"002", "", "S"}, 61, {2, 0, 17}},
      {"SH", "E001", {"001", "E002", "003", "E004"}, 20, {1, 0x02, 0x00, 3, 0x04, 0x00}},
      {"UC", "E001", {"3", "E002"}, 21, {3, 0x02, 0x00}},
      {"UH", "E003", {"001", "E002"}, 22, {1, 0x02, 0x00, 3}},
      {"UP", "T002", {"001"}, 23, {1, 2}},
      {"GP", "E001", {"5", "ab", "7"}, 24, {5, 2, 'a', 'b', 7}},
      {"TO", "E001", {"300"}, 30, {0x2C, 0x01}},
      {"BI", "E001", {"x", "3", "12", "E002"}, 31, {1, 'x', 3, 1, 12, 2, 0x02, 0x00}},
  };
  for (const auto &c : cases) {
    VTSP_REQREC txt = Text('R', c.code, c.port, 77, c.fields);
    VTSP_REQREC rec;
    ASSERT_EQ(com_k7qxChangeSendFormat(&txt, &rec), 0) << c.code;
    WORD port = 0;
    com_k7qxPortNoConvertToHex(c.port, &port);
    EXPECT_EQ(Frame(rec), Want('R', c.func, port, 77, c.params)) << c.code;
  }
  // "SC" is 12 bytes with the length 8.
  VTSP_REQREC sc;
  VTSP_REQREC t = Text('R', "SC", "E001", 1, {});
  com_k7qxChangeSendFormat(&t, &sc);
  EXPECT_EQ(sc.framelen, 12);
  EXPECT_EQ(sc.frame[1], 8);
}

TEST_F(ConvFixture, RefusedRequestsLeaveNothingToSend) {
  struct Case {
    char kind;
    const char *code;
    std::vector<std::string> fields;
  } cases[] = {
      {'R', "FR", {}},                // built from the forward list only
      {'R', "ZZ", {}},                // unknown code
      {'C', "MC", {"001"}},           // not a request
      {'R', "GA", {"", "1", "1"}},    // a command's letters in a request
      {'R', "CC", {"7", "E001"}},     // completion mode outside 0-3
      {'R', "PR", {"1234"}},          // four digits have no length byte
      {'R', "PR", {"999"}},           // does not fit the one byte its length byte announces
      {'R', "AN", {"300", "", ""}},   // key number beyond a byte
  };
  for (const auto &c : cases) {
    VTSP_REQREC txt = Text(c.kind, c.code, "E001", 5, c.fields);
    VTSP_REQREC rec;
    // The fill makes leftovers visible. A refused request must set framelen and both length bytes
    // to 0, so that a caller has no old frame to send by mistake.
    memset(&rec, 0x5A, sizeof(rec));
    EXPECT_NE(com_k7qxChangeSendFormat(&txt, &rec), 0) << c.code;
    EXPECT_EQ(rec.framelen, 0) << c.code;
    EXPECT_EQ(rec.frame[1], 0);
    EXPECT_EQ(rec.frame[2], 0);
  }
}

TEST_F(ConvFixture, Commands) {
  struct Case {
    const char *code;
    std::vector<std::string> fields;
    // MD maps the cancel value to its own byte: 4 gives 3, 2 gives 2 and 8 gives 0. GT sends the
    // tone low byte first. GA's fields "2" and "3" become 2000 and 3000, in four bytes each.
    DWORD cancel, tone;
    BYTE func;
    Bytes params;
  } cases[] = {
      {"GA", {"E002", "#*", "4", "2", "3", "9"}, 0, 0, 1,
       {2, 0x02, 0x00, '#', '*', 4, 0xD0, 0x07, 0, 0, 0xB8, 0x0B, 0, 0, 1, '9'}},
      {"GD", {"", "12", "x"}, 0, 0, 2, {0, '1', '2', 1, 'x'}},
      {"GT", {"", "a", "bc"}, 0, 0x01020304, 3, {0, 'a', 'b', 'c', 4, 3, 2, 1, 0, 0}},
      {"MD", {""}, 4, 0, 4, {0, 3}},
      {"MD", {"E001"}, 2, 0, 4, {2, 0x01, 0x00, 2}},
      {"MD", {""}, 8, 0, 4, {0, 0}},
  };
  for (const auto &c : cases) {
    VTSP_REQREC txt = Text('C', c.code, "E001", 99998, c.fields, 30);
    VTSP_REQREC rec;
    ASSERT_EQ(com_k7qxChangeCommandSF(c.cancel, c.tone, &txt, &rec), 0) << c.code;
    EXPECT_EQ(Frame(rec), Want('C', c.func, 0x0001, 99998, c.params)) << c.code;
  }
  // AN belongs to the requests, so it is refused in a frame of kind C.
  VTSP_REQREC txt = Text('C', "AN", "E001", 1, {});
  VTSP_REQREC rec;
  EXPECT_NE(com_k7qxChangeCommandSF(0, 0, &txt, &rec), 0);
  EXPECT_EQ(rec.framelen, 0);
}


// ---------------------------------------------------------------------------
// The forwarding request.

namespace {

// A forward list in the form TAPI hands it over: records, then the
// destinations (UTF-16, or ANSI for the line's current list).
struct ListBuilder {
  // Zeroed, because Build writes just the low byte of a UTF-16 character and skips empty
  // destinations. Build doesn't check the size: 30 entries of 33 digits, the largest list used
  // here, need 8 + 720 + 30 * 68 = 2768 bytes.
  std::vector<BYTE> buf = std::vector<BYTE>(4096, 0);
  std::vector<std::pair<DWORD, std::string>> entries;
  bool wide = true;

  // The result points into buf, so a later Build overwrites the same list and undoes a test's
  // changes to its offsets and counts.
  LINEFORWARDLIST *Build() {
    DWORD n = (DWORD)entries.size();
    DWORD pos = 8 + 24 * n;
    for (DWORD i = 0; i < n; i++) {
      BYTE *rec = buf.data() + 8 + 24 * i;
      com_PutLE32(rec, entries[i].first);
      const std::string &d = entries[i].second;
      if (d.empty()) continue;
      // The UTF-16 size counts the closing NUL, the ANSI size doesn't.
      DWORD size = wide ? (DWORD)(d.size() + 1) * 2 : (DWORD)d.size();
      com_PutLE32(rec + 16, size);
      com_PutLE32(rec + 20, pos);
      for (size_t k = 0; k < d.size(); k++) {
        if (wide) {
          buf[pos + 2 * k] = (BYTE)d[k];
        } else {
          buf[pos + k] = (BYTE)d[k];
        }
      }
      pos += size;
    }
    com_PutLE32(buf.data(), pos);
    com_PutLE32(buf.data() + 4, n);
    return reinterpret_cast<LINEFORWARDLIST *>(buf.data());
  }
};

} // namespace

TEST_F(ConvFixture, ForwardingSetsTheListAsGiven) {
  ListBuilder l;
  l.entries = {{LINEFORWARDMODE_BUSY, "301"}, {LINEFORWARDMODE_NOANSW, "0312345678"}};
  VTSP_REQREC rec;
  ASSERT_EQ(com_k7qxChangetForwardSF(44, l.Build(), nullptr, 3, "E002", &rec, 'E'), 0);
  EXPECT_EQ(rec.reqkind, VTSP_REQKIND_REQUEST);
  EXPECT_EQ(rec.reqclass, 13);
  // Two entries in a block of 17 bytes: mode, length and digits make 5 for 301 and 12 for the
  // ten-digit number. After the block come the argument 3, behind its length byte 1, and a 0.
  Bytes params = {2, 17, 2, 3, '3', '0', '1', 4, 10, '0', '3', '1', '2', '3', '4', '5', '6', '7', '8', 1, 3, 0};
  EXPECT_EQ(Frame(rec), Want('R', 8, 0x0002, 44, params));
}

// An application may place a destination at any offset of its list, an odd
// one too: the characters are read where they are.
TEST_F(ConvFixture, ForwardingDestinationAtAnOddOffsetIsRead) {
  ListBuilder l;
  l.entries = {{LINEFORWARDMODE_BUSY, "301"}};
  VTSP_REQREC even;
  ASSERT_EQ(com_k7qxChangetForwardSF(44, l.Build(), nullptr, 3, "E002", &even, 'E'), 0);
  LINEFORWARDLIST *list = l.Build();
  DWORD at = list->ForwardList[0].dwDestAddressOffset, size = list->ForwardList[0].dwDestAddressSize;
  // The ranges overlap, hence memmove. The text moves from offset 32 to 33, and the total size
  // must grow from 40 to 41 to keep its last byte inside the list.
  memmove(l.buf.data() + at + 1, l.buf.data() + at, size);
  list->ForwardList[0].dwDestAddressOffset = at + 1;
  list->dwTotalSize += 1;
  VTSP_REQREC rec;
  ASSERT_EQ(com_k7qxChangetForwardSF(44, list, nullptr, 3, "E002", &rec, 'E'), 0);
  EXPECT_EQ(Frame(rec), Frame(even));
}

TEST_F(ConvFixture, UnconditionalModeDependsOnTheStoredForwarding) {
  ListBuilder l;
  l.entries = {{LINEFORWARDMODE_UNCOND, "9"}};
  VTSP_REQREC rec;
  ASSERT_EQ(com_k7qxChangetForwardSF(1, l.Build(), nullptr, 0, "E001", &rec, 'E'), 0);
  // Offset 13 holds the first entry's mode: the parameters begin at 11 with the entry count and
  // the block length. With nothing stored for E001 the mode is 14.
  EXPECT_EQ(rec.frame[13], 14);
  // E001 reads its stored forwardings from ext[0]. With 10 and 15 both in use, the same list gives
  // 8 instead of 14.
  ext[0].fwd[3] = VTSP_FWDENTRY{1, 10, "5"};
  ext[0].fwd[7] = VTSP_FWDENTRY{1, 15, "5"};
  ASSERT_EQ(com_k7qxChangetForwardSF(1, l.Build(), nullptr, 0, "E001", &rec, 'E'), 0);
  EXPECT_EQ(rec.frame[13], 8);
  l.entries = {{LINEFORWARDMODE_UNCONDINTERNAL, "9"}, {LINEFORWARDMODE_UNCONDEXTERNAL, "9"}};
  ext[0].fwd[7].used = 0;
  ASSERT_EQ(com_k7qxChangetForwardSF(1, l.Build(), nullptr, 0, "E001", &rec, 'E'), 0);
  EXPECT_EQ(rec.frame[13], 24);
  // An entry for "9" takes three bytes (mode, length, digit), so the second mode is at 13 + 3.
  EXPECT_EQ(rec.frame[16], 46);
}

TEST_F(ConvFixture, EmptyListCancelsTheCurrentForwarding) {
  ListBuilder cur;
  cur.wide = false;
  cur.entries = {{LINEFORWARDMODE_BUSY, "301"}, {LINEFORWARDMODE_UNCOND, ""}};
  ListBuilder none;
  VTSP_REQREC rec;
  ASSERT_EQ(com_k7qxChangetForwardSF(5, none.Build(), cur.Build(), 0, "E001", &rec, 'E'), 0);
  // Cancelling repeats the current list's entries with 0x80 added to the mode: busy, 2, becomes
  // 0x82, and the unconditional entry becomes 0x81 with no digits. The block is 5 + 2 = 7 bytes.
  EXPECT_EQ(Frame(rec), Want('R', 8, 0x0001, 5, {2, 7, 0x82, 3, '3', '0', '1', 0x81, 0, 0, 0}));
  // With neither list there is nothing to set or to cancel.
  EXPECT_EQ(com_k7qxChangetForwardSF(5, nullptr, nullptr, 0, "E001", &rec, 'E'), LINEERR_OPERATIONFAILED);
}

TEST_F(ConvFixture, ForwardListsThatDoNotFitAreRefused) {
  VTSP_REQREC rec;
  ListBuilder unknown;
  unknown.entries = {{LINEFORWARDMODE_UNKNOWN, "1"}};
  EXPECT_EQ(com_k7qxChangetForwardSF(1, unknown.Build(), nullptr, 0, "E001", &rec, 'E'), LINEERR_INVALPARAM);

  ListBuilder many;
  // An entry would take 35 bytes, 1050 in all, more than the single length byte in front of the
  // block can count.
  for (int i = 0; i < 30; i++) many.entries.push_back({LINEFORWARDMODE_BUSY, std::string(33, '1')});
  EXPECT_EQ(com_k7qxChangetForwardSF(1, many.Build(), nullptr, 0, "E001", &rec, 'E'), LINEERR_INVALPARAM);
  EXPECT_EQ(rec.framelen, 0);

  ListBuilder lying;
  lying.entries = {{LINEFORWARDMODE_BUSY, "301"}};
  LINEFORWARDLIST *l = lying.Build();
  // 4000 still lies inside the builder's buffer, so the refusal has to come from a comparison with
  // dwTotalSize, which is 40 here.
  l->ForwardList[0].dwDestAddressOffset = 4000; // beyond the list
  EXPECT_EQ(com_k7qxChangetForwardSF(1, l, nullptr, 0, "E001", &rec, 'E'), LINEERR_INVALPARAM);
  l = lying.Build();
  l->dwNumEntries = 100; // more records than the list holds
  EXPECT_EQ(com_k7qxChangetForwardSF(1, l, nullptr, 0, "E001", &rec, 'E'), LINEERR_INVALPARAM);
}
