// The start-up answers: their layouts, the ports each sweep answers, and that
// every answer measures, by the provider's length rules, exactly as long as it is.
#include <gtest/gtest.h>

#include <map>

#include "pbx/answers.h"
#include "pbx/config_file.h"

using pbx::Bytes;
using pbx::Config;

namespace {

// The answer as the provider holds it: 02, FF x4, length, payload, 03.
Bytes datagram(const Bytes& payload) {
  // Seven bytes precede the payload, so payload byte k stands at index k + 7: the letter at d[7],
  // the sub-code at d[8]. The indexes in measured() all rest on this shift. The length counts the
  // payload alone, without itself or the closing 0x03.
  Bytes d = {0x02, 0xFF, 0xFF, 0xFF, 0xFF};
  pbx::put_u16(d, static_cast<std::uint16_t>(payload.size()));
  d.insert(d.end(), payload.begin(), payload.end());
  d.push_back(0x03);
  return d;
}

// Position behind `count` length-prefixed fields starting at `at`; -1 past the end.
long fields(const Bytes& d, long at, int count) {
  // Each field moves the position by its length byte plus one, so an empty field still takes a
  // byte. With lengths 4 and 0 from index 11 the walk goes 11, 16, 17. The start of each field is
  // checked here, but the position returned may lie past the end, which the caller must check.
  for (int i = 0; i < count; ++i) {
    if (at < 0 || static_cast<std::size_t>(at) >= d.size()) return -1;
    at += 1 + d[static_cast<std::size_t>(at)];
  }
  return at;
}

// The provider's length of the message that begins the datagram (0x03 included),
// or -1 when its rule finds no 0x03 where it must stand.
long measured(const Bytes& d) {
  // Holds the index where the closing 0x03 must stand; it stays -1 when a letter's sub-code has no
  // rule. The fixed numbers below are the payload length plus 7: an answer of 10 bytes ends at
  // index 17.
  long etx = -1;
  std::uint8_t sub = d[8];
  switch (d[7]) {
    case 'a': etx = fields(d, 11, 2); break;
    // The eight forwarding fields start one byte later than the address fields because the flag
    // byte stands before them.
    case 'f': etx = fields(d, 12, 8); break;
    case 'k': etx = 9; break;
    case 'l': etx = 13; break;
    case 'p': etx = 10; break;
    case 't': etx = 25; break;
    case 'c': etx = 17; break;
    case 'd':
      if (sub == 0) etx = 17;
      else if (sub == 9 || sub == 11) etx = 13;
      else if (sub == 10) etx = 10;
      else if (sub == 12 || sub >= 17) etx = 21;
      else if (sub == 13) etx = 18;
      else if (sub == 14) etx = 14;
      else etx = 11;
      break;
    case 's':
      // Two lists end the long status: n ports of two bytes, counted at d[34], then m entries of
      // key and port, three bytes each, counted right behind the first list. Two members and one
      // second member give 4 + 3 + 36 = 43, which fits a payload of 36 bytes.
      if (sub == 0) {
        std::size_t n = d[34];
        // When the first list runs past the datagram there is no second count to read; zero stands
        // in and the final check decides.
        std::size_t m = d.size() > 35 + 2 * n ? d[35 + 2 * n] : 0;
        etx = static_cast<long>(2 * n + 3 * m + 36);
      } else if (sub == 1) {
        etx = 17;
      } else if (sub == 2) {
        // Park records take six bytes: slot, state, partner and holder. Two records end at 6 * 2 +
        // 13 = 25, behind a payload of 18 bytes.
        etx = 6 * d[12] + 13;
      }
      break;
    case 'u': {
      // This is the block's record count; a block without records ends right behind it.
      std::size_t c = d[13];
      if (c == 0) {
        etx = 14;
        break;
      }
      // Index 17 is the length byte of the first record's additional data, behind its key and
      // two-byte function code.
      long pos = 17;
      // Adding the data length plus 4 skips the data, the next record's key and its function code,
      // and lands on the next length byte. With a first record without data and a second with two
      // bytes, pos goes 17, 21, and the end is 21 + 2 + 1 = 24.
      for (std::size_t i = 1; i < c && pos >= 0 && static_cast<std::size_t>(pos) < d.size(); ++i) pos += d[static_cast<std::size_t>(pos)] + 4;
      if (pos >= 0 && static_cast<std::size_t>(pos) < d.size()) etx = pos + d[static_cast<std::size_t>(pos)] + 1;
      break;
    }
    case 'r': {
      std::uint8_t code = sub;
      // The codes differ in what follows the identifier and result: some end with length-prefixed
      // fields, others have a fixed tail. Code 12, with a key and a port behind the result, ends
      // at 20; a code with no tail ends at 17.
      if (code == 1 || code == 10 || code == 18 || code == 63) etx = fields(d, 18, 1);
      else if (code == 8) etx = fields(d, 18, 2);
      else if (code == 11 || code == 26) etx = fields(d, 17, 1);
      else if (code == 5 || code == 68) etx = 19;
      else if (code == 6 || code == 9 || code == 13) etx = 18;
      else if (code == 12 || code == 23 || code == 64 || code == 65) etx = 20;
      else etx = 17;
      break;
    }
    default: return -1;
  }
  // A wrong length inside an answer may send the walk anywhere, so the index is checked against
  // the datagram before the byte is read. Landing on a byte other than 0x03 gives -1, which can
  // match no size.
  if (etx < 0 || static_cast<std::size_t>(etx) >= d.size() || d[static_cast<std::size_t>(etx)] != 0x03) return -1;
  return etx + 1;
}

// Each query gets a new session, so nothing an earlier query left behind can shape the answer.
std::vector<Bytes> ask(const Config& c, Bytes q) {
  pbx::Session s;
  return pbx::default_answers(c, q, s);
}

// The port goes low byte first: query('D', 12, "T001") gives 'D', 12, 0x01, 0x10. The name must
// parse, since the result is dereferenced unchecked.
Bytes query(char letter, std::uint8_t sub, const char* port) {
  Bytes q = {static_cast<std::uint8_t>(letter), sub};
  pbx::put_u16(q, *pbx::parse_port(port));
  return q;
}

// Every query of a third-party and a first-party start-up against the model.
std::vector<Bytes> startup_queries(const Config& c) {
  std::vector<Bytes> qs;
  // Sub-codes 12 to 14 are left out here because they need a port and are added below.
  for (std::uint8_t k = 0; k <= 16; ++k)
    if (k < 12 || k == 15 || k == 16) qs.push_back({'D', k});
  // Names ending in 000, and E999 for the extensions, ask for a sweep; E001 and T001 ask for one
  // port.
  for (const char* p : {"E999", "T000", "V000", "C000", "G000", "A000", "E001", "T001"}) qs.push_back(query('D', 12, p));
  qs.push_back(query('D', 13, "E000"));
  qs.push_back(query('D', 13, "E001"));
  qs.push_back(query('D', 14, "G000"));
  for (const char* p : {"E999", "T000", "G000", "E001"}) qs.push_back(query('A', 0, p));
  qs.push_back(query('F', 0, "E999"));
  qs.push_back(query('F', 0, "E001"));
  for (const char* p : {"T000", "G000", "V000", "C000", "A000", "T001", "E005"}) qs.push_back(query('S', 1, p));
  qs.push_back(query('S', 0, "E999"));
  qs.push_back(query('S', 0, "E001"));
  for (std::uint8_t g = 1; g <= 64; ++g) qs.push_back({'S', 2, g});
  qs.push_back(query('T', 0, "E000"));
  for (std::size_t i = 0; i < c.extensions.size(); ++i) qs.push_back(query('U', 0, pbx::port_name(c.extension_port(i)).c_str()));
  qs.push_back(query('L', 0, "E001"));
  qs.push_back({'P', 0, 3, '2', '0', '1'});
  Bytes advanced = {'R', 'B', 0, 0, 0, 0, 0, 0, 1};
  qs.push_back(advanced);
  // Running through the codes 0 to 70 reaches every branch of the 'r' rule in measured(), the
  // default length included. Bytes 4 to 7 are the identifier, and the four behind it are
  // parameters.
  for (std::uint8_t code = 0; code <= 70; ++code) qs.push_back({'R', code, 1, 0, 9, 0, 0, 0, 1, 2, 3, 4});
  for (std::uint8_t code = 1; code <= 6; ++code) qs.push_back({'C', code, 1, 0, 9, 0, 0, 0});
  return qs;
}

// A parse error is recorded without stopping the test, so the caller goes on with whatever the
// parser had filled in.
Config with_lines(const std::string& text) {
  Config c;
  std::string err;
  EXPECT_TRUE(pbx::parse_config(text, c, err)) << err;
  return c;
}

// Reads the port from bytes 2 and 3 of each answer. Park status answers do not fit, as their byte
// 2 is the group.
std::vector<std::uint16_t> ports_of(const std::vector<Bytes>& answers) {
  std::vector<std::uint16_t> out;
  for (const Bytes& a : answers) out.push_back(pbx::get_u16(a, 2));
  return out;
}

}  // namespace

// The third configuration fills the parts of variable length: both member lists, one button with
// 32 characters of additional data and one with none.
TEST(Answers, EveryStartupAnswerMeasuresAsItsLengthRuleSays) {
  for (const Config& c : {pbx::small_config(), pbx::large_config(),
                          with_lines("preset small\next 1 members=C001,E002 members2=3:E003,4:T001 status=8\n"
                                     "ext 2 buttons=1:901:12345678901234567890123456789012,2:0\n")}) {
    std::size_t total = 0;
    for (const Bytes& q : startup_queries(c)) {
      for (const Bytes& a : ask(c, q)) {
        Bytes d = datagram(a);
        ASSERT_EQ(measured(d), static_cast<long>(d.size())) << pbx::hex(q) << " -> " << pbx::hex(a);
        // The link driver takes at most 512 bytes of length field and payload.
        ASSERT_LE(a.size() + 2, 512u) << pbx::hex(q);
        ++total;
      }
    }
    // Queries without answers skip the inner loop; this count keeps the test from passing on
    // silence.
    EXPECT_GT(total, 100u);
  }
}

// Two-byte values are expected low byte first: dtmf_max=300 is 0x012C and comes as 0x2C, 0x01, and
// cap=999 is 0x03E7 and comes as 0xE7, 0x03.
TEST(Answers, SystemData) {
  Config c = with_lines("preset small\nsystem version=3.10 number_mode=2 destination=4 keepalive=45 dtmf_min=70 dtmf_max=300 "
                        "mw_max=0x20 value6=6 value7=7 value11a=0x1234 value11b=5\ncounts cap=999\n");
  struct Case {
    Bytes q, a;
  } cases[] = {
      {{'D', 0}, {'d', 0, 4, 0, 2, '3', '.', '1', '0', 4}},
      {{'D', 2}, {'d', 2, 1, 0}},
      {{'D', 3}, {'d', 3, 1, 0}},
      {{'D', 4}, {'d', 4, 1, 0}},
      {{'D', 6}, {'d', 6, 6, 0}},
      {{'D', 7}, {'d', 7, 7, 0}},
      {{'D', 8}, {'d', 8, 45, 0}},
      {{'D', 9}, {'d', 9, 70, 0, 0x2C, 0x01}},
      {{'D', 10}, {'d', 10, 0x20}},
      {{'D', 11}, {'d', 11, 0x34, 0x12, 5, 0}},
      {{'D', 16}, {'d', 16, 0xE7, 0x03}},
  };
  for (const Case& k : cases) {
    auto a = ask(c, k.q);
    ASSERT_EQ(a.size(), 1u) << pbx::hex(k.q);
    EXPECT_EQ(a[0], k.a) << pbx::hex(k.q);
  }
  // A sub-code the model does not know gets no answer at all, not an empty one.
  EXPECT_TRUE(ask(c, {'D', 40}).empty());
  // No version: the version bytes are zero.
  Config nov = with_lines("system version=\"\"\n");
  EXPECT_EQ(ask(nov, {'D', 0})[0], (Bytes{'d', 0, 4, 0, 1, 0, 0, 0, 0, 0}));
}

// The small preset has four extensions, and its two virtual ones follow them as ports 5 and 6, so
// E999 yields 1 to 6. V000 yields the range at 0x3001 instead. Unmounted ports stay in this sweep,
// with 0 in their mounted byte.
TEST(Answers, AttributesSweepEveryPortInOrder) {
  Config c = with_lines("preset small\next 2 mounted=0 kind=A transfer=1 rings=5 oos=1 park_group=7 tel_type=3 kit=2 line_keys=12\n"
                        "trunk 2 kind=A oos=1\nconf 1 parties=16\nvext 2 mounted=0\n");
  auto e = ask(c, query('D', 12, "E999"));
  EXPECT_EQ(ports_of(e), (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(e[1], (Bytes{'d', 12, 2, 0, 0, 'A', 0, 1, 5, 1, 7, 3, 2, 12}));
  EXPECT_EQ(e[5], (Bytes{'d', 12, 6, 0, 0, 'D', 0, 0, 0, 0, 0, 0, 0, 0}));
  auto t = ask(c, query('D', 12, "T000"));
  EXPECT_EQ(ports_of(t), (std::vector<std::uint16_t>{0x1001, 0x1002}));
  EXPECT_EQ(t[1], (Bytes{'d', 12, 2, 0x10, 1, 'A', 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(ask(c, query('D', 12, "C000"))[0], (Bytes{'d', 12, 1, 0x40, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ports_of(ask(c, query('D', 12, "G000"))), (std::vector<std::uint16_t>{0x2001}));
  EXPECT_EQ(ports_of(ask(c, query('D', 12, "V000"))), (std::vector<std::uint16_t>{0x3001}));
  // One port asked: that port alone; a port the PBX does not have: nothing.
  EXPECT_EQ(ports_of(ask(c, query('D', 12, "T002"))), (std::vector<std::uint16_t>{0x1002}));
  EXPECT_TRUE(ask(c, query('D', 12, "T003")).empty());
  // No ports of a kind: a sweep answers nothing.
  Config none = with_lines("counts conference=0 groups=0 virtual=0\n");
  EXPECT_TRUE(ask(none, query('D', 12, "C000")).empty());
  EXPECT_TRUE(ask(none, query('D', 12, "G000")).empty());
}

// The keys are configured as 3, 1, 164 to show that the table sorts them. The last byte is 1 only
// on an extension's final entry, and an extension without keys still sends one entry, with 0xFF
// for key and port, to carry that mark.
TEST(Answers, KeyTables) {
  Config c = with_lines("preset small\next 1 keys=3:T001:2:1,1:E001,164:G001:9:0\next 2 keys=\next 3 oos=1\next 4 mounted=0\n");
  auto all = ask(c, query('D', 13, "E000"));
  // Extension 1 in key order, the last marked; extension 2 without keys; 3 and 4 are not asked.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (Bytes{'d', 13, 1, 0, 1, 0x01, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(all[1], (Bytes{'d', 13, 1, 0, 3, 0x01, 0x10, 0, 2, 1, 0}));
  EXPECT_EQ(all[2], (Bytes{'d', 13, 1, 0, 164, 0x01, 0x20, 0, 9, 0, 1}));
  EXPECT_EQ(all[3], (Bytes{'d', 13, 2, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}));
  // First-party: the own extension only, whatever its state.
  EXPECT_EQ(ports_of(ask(c, query('D', 13, "E003"))), (std::vector<std::uint16_t>(9, 3)));
}

// Group 1 has no trunk and sends one entry with port 0xFFFF, marked last. Trunk 3, in group 0,
// appears nowhere, and the unmounted group 3 is left out.
TEST(Answers, TrunkGroups) {
  Config c = with_lines("counts trunks=3 groups=3\ntrunk 1 group=2\ntrunk 2 group=2\ntrunk 3 group=0\ngroup 3 mounted=0\n");
  auto a = ask(c, query('D', 14, "G000"));
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], (Bytes{'d', 14, 1, 0x20, 0xFF, 0xFF, 1}));
  EXPECT_EQ(a[1], (Bytes{'d', 14, 2, 0x20, 1, 0x10, 0}));
  EXPECT_EQ(a[2], (Bytes{'d', 14, 2, 0x20, 2, 0x10, 1}));
}

// The forwarding numbers keep their places: fwd2 fills the second of the eight fields and fwd8 the
// last, with a zero length for each one unset. Port 5 is the first virtual extension, so its fwd5
// shows up in f[3].
TEST(Answers, AddressesAndTransfers) {
  Config c = with_lines("preset small\next 1 name=\"\" number=2001\next 2 oos=1 fwd_flag=5 fwd2=301 fwd8=\"0 12\"\next 3 mounted=0\n"
                        "vext 1 fwd_flag=1 fwd5=55\ntrunk 1 oos=1\ngroup 1 name=\"Outside\"\n");
  auto e = ask(c, query('A', 0, "E999"));
  // Out of service and unmounted extensions are not in the sweep.
  EXPECT_EQ(ports_of(e), (std::vector<std::uint16_t>{1, 4, 5, 6}));
  EXPECT_EQ(e[0], (Bytes{'a', 0, 1, 0, 4, '2', '0', '0', '1', 0}));
  EXPECT_EQ(ports_of(ask(c, query('A', 0, "T000"))), (std::vector<std::uint16_t>{0x1002}));
  EXPECT_EQ(ask(c, query('A', 0, "G000"))[0], (Bytes{'a', 0, 1, 0x20, 4, '7', '0', '0', '1', 7, 'O', 'u', 't', 's', 'i', 'd', 'e'}));
  // First-party asks the own extension even out of service.
  EXPECT_EQ(ports_of(ask(c, query('A', 0, "E002"))), (std::vector<std::uint16_t>{2}));

  auto f = ask(c, query('F', 0, "E999"));
  // Mounted ports, out of service ones included.
  EXPECT_EQ(ports_of(f), (std::vector<std::uint16_t>{1, 2, 4, 5, 6}));
  EXPECT_EQ(f[1], (Bytes{'f', 0, 2, 0, 5, 0, 3, '3', '0', '1', 0, 0, 0, 0, 0, 4, '0', ' ', '1', '2'}));
  EXPECT_EQ(f[3], (Bytes{'f', 0, 5, 0, 1, 0, 0, 0, 0, 2, '5', '5', 0, 0, 0}));
}

TEST(Answers, StatusSnapshot) {
  // Counts regenerate the ports, so they cannot follow the entry lines.
  std::string err;
  Config bad;
  EXPECT_FALSE(pbx::parse_config("ext 1 status=1\ncounts cap=2\n", bad, err));
  EXPECT_NE(err.find("line 2"), std::string::npos);

  Config c = with_lines(
      "preset small\ncounts cap=2\n"
      "ext 1 agent=1 agent2=9 msg_waiting=1 status=6 active_key=2 active=T001 wait_key=3 wait=E002 held_key=0 held=E003 "
      "conf_hold_key=4 conf_hold=C001 call_hold_kind=5 call_hold=T002 answer_hold_kind=1 answer_hold=E004 last_hold_key=250 "
      "members=E002,T001 members2=7:E003\n"
      "ext 3 mounted=0\n"
      "vext 2 status=1 sub_kind=2 a=E001 b=E002\n"
      "trunk 1 status=7 sub_kind=4 a=E001 b=-\n"
      "cap 1 status=11\n");
  auto e = ask(c, query('S', 0, "E999"));
  EXPECT_EQ(ports_of(e), (std::vector<std::uint16_t>{1, 2, 4, 5, 6}));
  // Each party is a key or kind byte followed by its port, low byte first: key 2 with T001 gives
  // 2, 0x01, 0x10. The row below holds the two counted lists.
  EXPECT_EQ(e[0], (Bytes{'s', 0, 1, 0, 1, 9, 1, 6, 2, 0x01, 0x10, 3, 2, 0, 0, 3, 0, 4, 1, 0x40, 5, 2, 0x10, 1, 4, 0, 250,
                         2, 2, 0, 1, 0x10, 1, 7, 3, 0}));
  // Virtual extensions answer in the short form.
  EXPECT_EQ(e[4], (Bytes{'s', 1, 6, 0, 1, 2, 1, 0, 2, 0}));
  // A port with nothing going on shows 0xFF for each absent key and 0xFFFF for each absent port,
  // and both list counts are zero.
  EXPECT_EQ(e[1], (Bytes{'s', 0, 2, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,
                         0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0, 0}));
  EXPECT_EQ(ask(c, query('S', 1, "T000"))[0], (Bytes{'s', 1, 1, 0x10, 7, 4, 1, 0, 0xFF, 0xFF}));
  auto cap = ask(c, query('S', 1, "A000"));
  EXPECT_EQ(ports_of(cap), (std::vector<std::uint16_t>{0x8001, 0x8002}));
  EXPECT_EQ(cap[0], (Bytes{'s', 1, 1, 0x80, 11, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  // First-party: each port by itself.
  EXPECT_EQ(ports_of(ask(c, query('S', 0, "E001"))), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(ask(c, query('S', 1, "E006"))[0], e[4]);
}

// The blocks list slots in ascending order, 1, 9, 64, although the lines gave 9 first. Bytes 3 to
// 5 are the number of blocks, this block's number and its record count, so three calls at two per
// block give 2, 1, 2 and then 2, 2, 1.
TEST(Answers, ParkStatusInBlocks) {
  Config c = with_lines("preset small\nlink block_records=2\npark 5 9 state=1 partner=T001 holder=E002\n"
                        "park 5 1 state=1 partner=E003 holder=E001\npark 5 64 state=0\n");
  auto a = ask(c, {'S', 2, 5});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], (Bytes{'s', 2, 5, 2, 1, 2, 1, 1, 3, 0, 1, 0, 9, 1, 1, 0x10, 2, 0}));
  EXPECT_EQ(a[1], (Bytes{'s', 2, 5, 2, 2, 1, 64, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  // A group without parked calls: one empty block.
  EXPECT_EQ(ask(c, {'S', 2, 6}), (std::vector<Bytes>{{'s', 2, 6, 1, 1, 0}}));
  // The largest model parks a call in every slot of every group.
  auto big = ask(pbx::large_config(), {'S', 2, 64});
  // Adding up the record counts shows that no slot is lost or repeated in the count when the group
  // is split over blocks.
  std::size_t slots = 0;
  for (const Bytes& b : big) slots += b[5];
  EXPECT_EQ(slots, 64u);
  EXPECT_EQ(big.back()[3], big.back()[4]);
}

// The sweep leaves out extension 3, which is out of service, and the virtual extensions. The tone
// 12 is sent as the two characters '1' and '2', the other settings as plain bytes.
TEST(Answers, TerminalInformation) {
  Config c = with_lines("preset small\next 2 term_line_keys=24 term_dss_keys=48 tone=12 internal1=1 internal2=2 external1=3 "
                        "external2=4 hook_bits=6 hook_mode=2 vol_handset=5 vol_headset=6 vol_speaker=7 label_type=9\n"
                        "ext 3 oos=1\n");
  auto a = ask(c, query('T', 0, "E000"));
  EXPECT_EQ(ports_of(a), (std::vector<std::uint16_t>{1, 2, 4}));
  // The sub-code stands as the character "0": the provider compares it unconverted.
  EXPECT_EQ(a[1], (Bytes{'t', '0', 2, 0, 24, 48, '1', '2', 1, 2, 3, 4, 6, 2, 5, 6, 7, 9}));
}

// Here the block's own number comes before the number of blocks, the reverse of the park status.
// Function codes go low byte first: 903 is 0x0387 and comes as 0x87, 0x03.
TEST(Answers, KeyFunctionsInBlocks) {
  Config c = with_lines("preset small\nlink block_records=2\next 1 buttons=1:903,2:901:12,165:44\next 2 buttons=\n");
  auto a = ask(c, query('U', 0, "E001"));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], (Bytes{'u', 0, 1, 0, 1, 2, 2, 1, 0x87, 0x03, 0, 2, 0x85, 0x03, 2, '1', '2'}));
  EXPECT_EQ(a[1], (Bytes{'u', 0, 1, 0, 2, 2, 1, 165, 44, 0, 0}));
  EXPECT_EQ(ask(c, query('U', 0, "E002")), (std::vector<Bytes>{{'u', 0, 2, 0, 1, 1, 0}}));
  // Long additional data closes a block before it outgrows a frame.
  std::string many = "preset small\next 1 buttons=";
  // Each record takes 1 + 2 + 1 + 32 = 36 bytes, so forty need 1440 and cannot fit one frame of
  // 512. The sum below checks that splitting them drops none.
  for (int k = 1; k <= 40; ++k) many += (k > 1 ? "," : "") + std::to_string(k) + ":1:12345678901234567890123456789012";
  Config big = with_lines(many + "\n");
  std::size_t records = 0;
  for (const Bytes& b : ask(big, query('U', 0, "E001"))) records += b[6];
  EXPECT_EQ(records, 40u);
}

// A result repeats the request's port and identifier, bytes 2 to 7, behind the lower-case letter,
// so the provider can match it to what it asked.
TEST(Answers, RequestResultsAndLogin) {
  Config c = pbx::small_config();
  // PK: key and port; CN: port; PR: an empty field.
  EXPECT_EQ(ask(c, {'R', 12, 0x02, 0x00, 1, 2, 3, 4, 0})[0], (Bytes{'r', 12, 2, 0, 1, 2, 3, 4, 0, 0, 0, 2, 0}));
  EXPECT_EQ(ask(c, {'R', 5, 0x02, 0x00, 1, 2, 3, 4, 1, 0x10, 2, 0})[0], (Bytes{'r', 5, 2, 0, 1, 2, 3, 4, 0, 0, 2, 0}));
  EXPECT_EQ(ask(c, {'R', 11, 0x02, 0x00, 1, 2, 3, 4})[0], (Bytes{'r', 11, 2, 0, 1, 2, 3, 4, 0, 0, 0}));
  // The advanced-mode request is answered with its function code.
  EXPECT_EQ(ask(c, {'R', 'B', 0, 0, 0, 0, 0, 0, 1})[0], (Bytes{'r', 'B', 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(pbx::result_payload({'C', 3, 1, 0, 9, 9, 9, 9}, 1, 42), (Bytes{'c', 3, 1, 0, 9, 9, 9, 9, 1, 42}));
  // Too short to carry an identifier: no answer.
  EXPECT_TRUE(ask(c, {'R', 16, 1, 0}).empty());
  EXPECT_TRUE(ask(c, {'Q', 0}).empty());
  // A log-in whose count runs past the frame takes what is there.
  EXPECT_EQ(ask(c, {'P', 0, 9, '2', '0', '1'})[0], (Bytes{'p', 0, 0}));
}

// Equal texts show that the parser restores whatever the writer put out, but a setting missing
// from both texts would go unnoticed. The counts and list sizes below are therefore checked on the
// parsed copy.
TEST(ConfigFile, RoundTripsTheLargestModel) {
  Config big = pbx::large_config();
  std::string text = pbx::config_to_text(big);
  Config back;
  std::string err;
  ASSERT_TRUE(pbx::parse_config(text, back, err)) << err;
  EXPECT_EQ(pbx::config_to_text(back), text);
  auto n = back.counts();
  EXPECT_EQ(n.extensions, 512u);
  EXPECT_EQ(n.trunks, 512u);
  EXPECT_EQ(n.virtual_extensions, 486u);
  EXPECT_EQ(n.cap_keys, 999u);
  EXPECT_EQ(back.extensions[100].keys.size(), 164u);
  EXPECT_EQ(back.parks.size(), 64u * 64u);
}

// Entry numbers start at 1 and the vector at 0, so "ext 2-4" sets indexes 1 to 3 and leaves index
// 0 alone. The text behind # is ignored, and * reaches all six extensions.
TEST(ConfigFile, RangesAndErrors) {
  Config c = with_lines("counts extensions=6\next 2-4 login=3 # refused\next * park_group=9\n");
  EXPECT_EQ(c.extensions[0].login_result, 0);
  EXPECT_EQ(c.extensions[1].login_result, 3);
  EXPECT_EQ(c.extensions[3].login_result, 3);
  EXPECT_EQ(c.extensions[5].park_group, 9);
  struct Case {
    const char* text;
    const char* error_part;
  } cases[] = {
      {"ext 5 login=1\n", "out of range"},
      {"\n\next 1 color=red\n", "line 3"},
      {"ext 1 active=X01\n", "bad port"},
      {"ext 1 name=\"open\n", "quote"},
      {"counts extensions=600 virtual=400\n", "998"},
      {"trunk 1 kind=Q\n", "bad kind"},
      {"frobnicate 1\n", "unknown setting"},
      {"ext 1 keys=1\n", "bad key"},
  };
  for (const Case& k : cases) {
    Config out;
    std::string err;
    EXPECT_FALSE(pbx::parse_config(k.text, out, err)) << k.text;
    EXPECT_NE(err.find(k.error_part), std::string::npos) << k.text << " -> " << err;
  }
  std::string err;
  Config out;
  EXPECT_FALSE(pbx::load_config_file("/nonexistent/pbx.conf", out, err));
}
