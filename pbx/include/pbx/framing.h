// Link framing of the PBX side: DLE STX, 16-bit little-endian payload length,
// payload with every 0x10 doubled, DLE ETX. A frame's end is found by the
// first 0x03 that follows an odd run of 0x10 bytes; the length field is not
// trusted for that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pbx {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;

// The payload framed for the wire; the length field is the payload's size.
Bytes encode_frame(const Bytes& payload);
// The same with any length field (for malformed frames in tests).
Bytes encode_frame_with_length(const Bytes& payload, std::uint16_t length_field);

// One thing found in the byte stream.
struct FrameItem {
  enum class Type { Frame, Junk };
  Type type = Type::Frame;
  std::uint16_t length_field = 0;  // as sent (0 when the content was too short)
  bool length_ok = false;          // length field equals the payload's size
  Bytes payload;                   // undoubled
  std::size_t junk_bytes = 0;      // Junk: bytes skipped before a frame start
};

// Incremental reader: feed it whatever a read returned, in order; it hands out
// complete frames and skipped bytes. Bytes of an unfinished frame are kept for
// the next feed, up to a bound that keeps a peer from growing it forever.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_pending = 1u << 20) : max_pending_(max_pending) {}
  void feed(const std::uint8_t* data, std::size_t size, std::vector<FrameItem>& out);
  std::size_t pending() const { return buf_.size(); }
  void reset() { buf_.clear(); }

 private:
  Bytes buf_;
  std::size_t max_pending_;
};

// Undoubling of a frame's inner bytes: 0x10 0x10 becomes one 0x10; a lone
// 0x10 is kept as it stands.
Bytes undouble(const std::uint8_t* data, std::size_t size);

// Payload helpers (little-endian fields).
void put_u16(Bytes& b, std::uint16_t v);
void put_u32(Bytes& b, std::uint32_t v);
std::uint16_t get_u16(const Bytes& b, std::size_t at);  // 0 when out of range
std::uint32_t get_u32(const Bytes& b, std::size_t at);
void put_text(Bytes& b, const std::string& s);          // length byte + bytes (cut at 255)

std::string hex(const Bytes& b, std::size_t max_bytes = 64);

}  // namespace pbx
