/*
 * Packs payloads into byte-stuffed frames and finds them again in a stream that arrives in pieces
 * of any size. A frame is DLE STX, a two-byte length with the low byte first, the payload, then
 * DLE ETX; a DLE inside is sent twice. The reader keeps unfinished bytes between calls and hands
 * out frames and skipped junk in stream order. The helpers below write and read little-endian
 * numbers and length-prefixed text in payloads.
 */
#include "pbx/framing.h"

#include <algorithm>
#include <cstdio>

namespace pbx {

namespace {

void put_doubled(Bytes& out, std::uint8_t b) {
  out.push_back(b);
  if (b == kDle) out.push_back(b);
}

}  // namespace

Bytes encode_frame_with_length(const Bytes& payload, std::uint16_t length_field) {
  Bytes out;
  // Worst case: 2 start bytes, 4 for a doubled length, every payload byte doubled, 2 end bytes.
  out.reserve(payload.size() * 2 + 8);
  out.push_back(kDle);
  out.push_back(kStx);
  put_doubled(out, static_cast<std::uint8_t>(length_field & 0xFF));
  put_doubled(out, static_cast<std::uint8_t>(length_field >> 8));
  for (std::uint8_t b : payload) put_doubled(out, b);
  out.push_back(kDle);
  out.push_back(kEtx);
  return out;
}

Bytes encode_frame(const Bytes& payload) {
  return encode_frame_with_length(payload, static_cast<std::uint16_t>(payload.size()));
}

Bytes undouble(const std::uint8_t* data, std::size_t size) {
  Bytes out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(data[i]);
    // A lone DLE is kept as it is; four in a row give two.
    if (data[i] == kDle && i + 1 < size && data[i + 1] == kDle) ++i;
  }
  return out;
}

void FrameReader::feed(const std::uint8_t* data, std::size_t size, std::vector<FrameItem>& out) {
  buf_.insert(buf_.end(), data, data + size);
  std::size_t pos = 0;
  for (;;) {
    // Frame start: the first DLE STX from pos.
    std::size_t start = std::string::npos;
    for (std::size_t i = pos; i + 1 < buf_.size(); ++i) {
      if (buf_[i] == kDle && buf_[i + 1] == kStx) {
        start = i;
        break;
      }
    }
    if (start == std::string::npos) {
      // Keep a trailing DLE: it may be the first half of a DLE STX.
      std::size_t keep_from = buf_.size();
      // The size test comes first because back() must not be called on an empty buffer.
      if (keep_from > pos && buf_.back() == kDle) --keep_from;
      if (keep_from > pos) {
        FrameItem junk;
        junk.type = FrameItem::Type::Junk;
        junk.junk_bytes = keep_from - pos;
        out.push_back(std::move(junk));
      }
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(keep_from));
      return;
    }
    if (start > pos) {
      FrameItem junk;
      junk.type = FrameItem::Type::Junk;
      junk.junk_bytes = start - pos;
      out.push_back(std::move(junk));
    }
    // Frame end: the first ETX after the start preceded by an odd run of DLEs
    // (the run never reaches back into the DLE STX).
    std::size_t end = std::string::npos;
    for (std::size_t i = start + 2; i < buf_.size(); ++i) {
      if (buf_[i] != kEtx) continue;
      // An even run is doubled data: DLE DLE ETX (run 2) goes on, DLE DLE DLE ETX (run 3) is one
      // data DLE and then the end.
      std::size_t run = 0;
      for (std::size_t j = i; j > start + 2 && buf_[j - 1] == kDle; --j) ++run;
      if (run % 2 == 1) {
        end = i;
        break;
      }
    }
    if (end == std::string::npos) {
      // Junk before the start is already reported, so it must go now or the next call would report
      // it again.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start));
      if (buf_.size() > max_pending_) {
        FrameItem junk;
        junk.type = FrameItem::Type::Junk;
        junk.junk_bytes = buf_.size();
        out.push_back(std::move(junk));
        buf_.clear();
      }
      return;
    }
    // Inner bytes: behind the DLE STX, before the DLE of the DLE ETX.
    Bytes content = undouble(buf_.data() + start + 2, end - 1 - (start + 2));
    FrameItem item;
    // A frame too short for a length field is still handed out, without payload.
    if (content.size() >= 2) {
      item.length_field = static_cast<std::uint16_t>(content[0] | (content[1] << 8));
      item.payload.assign(content.begin() + 2, content.end());
      // A wrong length does not drop the frame; the caller sees it in this flag.
      item.length_ok = item.length_field == item.payload.size();
    }
    out.push_back(std::move(item));
    pos = end + 1;
  }
}

void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint16_t get_u16(const Bytes& b, std::size_t at) {
  // Out of range reads as 0, the same as a stored zero.
  if (at + 2 > b.size()) return 0;
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t get_u32(const Bytes& b, std::size_t at) {
  if (at + 4 > b.size()) return 0;
  // Widened before shifting, since a byte promoted to int could reach the sign bit at 24.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void put_text(Bytes& b, const std::string& s) {
  // The length is one byte, so longer text is cut to 255.
  std::size_t n = std::min<std::size_t>(s.size(), 255);
  b.push_back(static_cast<std::uint8_t>(n));
  b.insert(b.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string hex(const Bytes& b, std::size_t max_bytes) {
  std::string s;
  char tmp[4];
  for (std::size_t i = 0; i < b.size() && i < max_bytes; ++i) {
    std::snprintf(tmp, sizeof tmp, "%02X", b[i]);
    if (i) s += ' ';
    s += tmp;
  }
  // With max_bytes 2, the bytes 0A FF 01 give "0A FF ...".
  if (b.size() > max_bytes) s += " ...";
  return s;
}

}  // namespace pbx
