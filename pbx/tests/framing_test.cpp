/*
 * Checks the wire framing in both directions, then the mapping between port names and 16-bit
 * numbers. A frame is 10 02, a two-byte length with the low byte first, the payload, and 10 03,
 * with each 0x10 in the length or payload doubled. FrameReader takes chunks of bytes and appends
 * Frame or Junk items in stream order, keeping an unfinished frame for the next feed.
 */
#include <gtest/gtest.h>

#include "pbx/framing.h"
#include "pbx/ports.h"

using pbx::Bytes;
using pbx::FrameItem;
using pbx::FrameReader;

namespace {

// The list is new for each call but the reader is the caller's, so its state carries over from one
// call to the next.
std::vector<FrameItem> feed_all(FrameReader& r, const Bytes& b) {
  std::vector<FrameItem> out;
  r.feed(b.data(), b.size(), out);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(Framing, EncodesWithDoubling) {
  EXPECT_EQ(pbx::encode_frame({0x44, 0x05}), (Bytes{0x10, 0x02, 0x02, 0x00, 0x44, 0x05, 0x10, 0x03}));
  EXPECT_EQ(pbx::encode_frame({0x64, 0x01, 0x10, 0x00}),
            (Bytes{0x10, 0x02, 0x04, 0x00, 0x64, 0x01, 0x10, 0x10, 0x00, 0x10, 0x03}));
  // A payload of 16 bytes has the length bytes 10 10 00.
  Bytes sixteen(16, 0x41);
  Bytes wire = pbx::encode_frame(sixteen);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), (Bytes{0x10, 0x02, 0x10, 0x10, 0x00}));
  // Start 2, length 3 because its 0x10 is doubled, payload 16 with nothing to double, end 2: 23
  // bytes.
  EXPECT_EQ(wire.size(), 2u + 3u + 16u + 2u);
}

TEST(Framing, RoundTripsEveryByteValueAtEverySplit) {
  Bytes payload;
  for (int i = 0; i < 256; ++i) payload.push_back(static_cast<std::uint8_t>(i));
  // The tail puts 0x10 next to 0x03, 0x02 and the end mark, where doubled data could be mistaken
  // for a frame mark.
  payload.insert(payload.end(), {0x10, 0x10, 0x03, 0x10, 0x02, 0x10});
  Bytes wire = pbx::encode_frame(payload);
  // Both bounds are included, so an empty first or second feed is covered too. A new reader per
  // split keeps the cases independent.
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    FrameReader r;
    std::vector<FrameItem> items;
    r.feed(wire.data(), split, items);
    r.feed(wire.data() + split, wire.size() - split, items);
    ASSERT_EQ(items.size(), 1u) << "split at " << split;
    EXPECT_EQ(items[0].type, FrameItem::Type::Frame);
    EXPECT_EQ(items[0].payload, payload);
    EXPECT_TRUE(items[0].length_ok);
    EXPECT_EQ(r.pending(), 0u);
  }
}

TEST(Framing, TwoFramesInOneReadComeOutInOrder) {
  FrameReader r;
  auto items = feed_all(r, cat({pbx::encode_frame({0x44, 0x00}), pbx::encode_frame({0x44, 0x01})}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].payload, (Bytes{0x44, 0x00}));
  EXPECT_EQ(items[1].payload, (Bytes{0x44, 0x01}));
}

TEST(Framing, NoiseBeforeAFrameIsReportedAsSkipped) {
  FrameReader r;
  auto items = feed_all(r, cat({{0x01, 0x02, 0x03}, pbx::encode_frame({0x44, 0x05})}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].type, FrameItem::Type::Junk);
  EXPECT_EQ(items[0].junk_bytes, 3u);
  EXPECT_EQ(items[1].payload, (Bytes{0x44, 0x05}));
}

TEST(Framing, EndNeedsAnOddRunOfDle) {
  // 10 10 03 inside a frame is data; 10 10 10 03 ends it with a 0x10 as last byte.
  FrameReader r;
  // The first 10 10 gives one 0x10 and leaves 03 as data. In the last run, 10 10 gives another
  // 0x10 and 10 03 ends the frame. That makes four payload bytes against a length field of 3, and
  // the frame is still delivered.
  auto items = feed_all(r, {0x10, 0x02, 0x03, 0x00, 0x41, 0x10, 0x10, 0x03, 0x10, 0x10, 0x10, 0x03});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload, (Bytes{0x41, 0x10, 0x03, 0x10}));
  EXPECT_FALSE(items[0].length_ok);  // length field said 3
  EXPECT_EQ(items[0].length_field, 3);
}

TEST(Framing, LoneDleOfAnUnescapedLoginIsKept) {
  // A log-in frame written without doubling still reads as its payload.
  FrameReader r;
  // The 0x03 inside the payload follows 0x00, not 0x10, so it does not end the frame.
  auto items = feed_all(r, {0x10, 0x02, 0x06, 0x00, 0x50, 0x00, 0x03, 0x32, 0x30, 0x31, 0x10, 0x03});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload, (Bytes{'P', 0x00, 0x03, '2', '0', '1'}));
  EXPECT_TRUE(items[0].length_ok);
}

TEST(Framing, UnendedGarbageIsDroppedAtTheBound) {
  FrameReader r(64);
  Bytes start = {0x10, 0x02, 0x05, 0x00};
  // 104 bytes without an end mark exceed the bound of 64 and come out as a single Junk item, with
  // nothing left pending.
  auto items = feed_all(r, cat({start, Bytes(100, 0x41)}));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].type, FrameItem::Type::Junk);
  EXPECT_EQ(r.pending(), 0u);
  // The reader is usable again afterwards.
  items = feed_all(r, pbx::encode_frame({0x44, 0x00}));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload, (Bytes{0x44, 0x00}));
}

TEST(Ports, TextAndNumber) {
  struct Case {
    const char* text;
    std::uint16_t value;
  } cases[] = {{"E001", 0x0001}, {"T012", 0x100C}, {"G003", 0x2003}, {"A005", 0x8005},
               {"E999", 0x0FFF}, {"T999", 0x1FFF}, {"A999", 0x83E7}, {"-", 0xFFFF}};
  // Most rows are a base per letter plus the number: T012 is 0x1000 + 12 = 0x100C. E999 and T999
  // instead give 0x0FFF and 0x1FFF, while A999 stays plain, 0x8000 + 999 = 0x83E7.
  for (const Case& c : cases) {
    auto v = pbx::parse_port(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  EXPECT_FALSE(pbx::parse_port("X001").has_value());
  EXPECT_EQ(pbx::port_name(0x0FFF), "----");
  EXPECT_EQ(pbx::port_name(0x83E7), "A999");
  EXPECT_EQ(pbx::port_name(0x0000), "E000");
  EXPECT_EQ(pbx::port_name(0x9001), "----");
  // 0x13E8 would be number 1000 in the T range, one more than three digits can show.
  EXPECT_EQ(pbx::port_name(0x13E8), "----");
  EXPECT_TRUE(pbx::is_all_ports(0x0FFF));
  EXPECT_TRUE(pbx::is_all_ports(0x1000));
  EXPECT_TRUE(pbx::is_all_ports(0x8000));
  EXPECT_FALSE(pbx::is_all_ports(0x83E7));
}
