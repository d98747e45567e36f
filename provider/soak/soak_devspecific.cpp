// The soak's device-specific parameter blocks (soak_devspecific.h).
#include "soak_devspecific.h"

#include <cstdio>
#include <vector>

namespace soak {
namespace {

// Builds random command blocks from a generator the caller owns. Pick turns raw draws into small
// choices, line_text and the switch for phones write valid texts, and one block in eight is a
// malformed one instead. Nothing is kept between calls except the generator's state, so the same
// state and model give the same block again. Adding or removing a draw anywhere shifts what all
// later draws from that generator yield, and so changes what an old seed replays.
class Pick {
 public:
  explicit Pick(std::mt19937_64 &rng) : rng_(rng) {}
  // Gives 0 to n - 1. For n == 0 it returns 0 without drawing, which avoids a modulo by zero and
  // makes chance(0) always true.
  unsigned below(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(rng_() % n); }
  bool chance(unsigned in) { return below(in) == 0; }
  std::string digits(unsigned n) {
    std::string s;
    while (n-- > 0) s += static_cast<char>('0' + below(10));
    return s;
  }
  // The 95 characters from space to '~', so a text may hold commas, '=' and backslashes but no
  // control bytes.
  std::string text(unsigned n) {
    std::string s;
    while (n-- > 0) s += static_cast<char>(' ' + below(95));
    return s;
  }
  std::string flag() { return chance(2) ? "0" : "1"; }
  // A button ID as the phone commands write it: one or two hex characters.
  std::string button() {
    static const char hex[] = "0123456789ABCDEFabcdef";
    // Three times in four a decimal digit; otherwise any of the 22, which lets lower-case letters
    // in.
    std::string s(1, hex[below(chance(4) ? 22 : 10)]);
    if (chance(5)) s += hex[below(16)];
    return s;
  }

 private:
  std::mt19937_64 &rng_;
};

// A text a line command takes, valid as the command defines it.
std::string line_text(Pick &p, const std::string &cmd, const pbx::Config &config, bool on_call) {
  // Drawn before the command is looked at, so commands that ignore ext use up this draw too. The
  // fallback keeps an empty model from being indexed.
  const std::string ext = config.extensions.empty() ? "201" : config.extensions[p.below(config.extensions.size())].number;
  if (cmd == "GP:") return p.digits(1) + "=" + p.flag() + p.digits(3 + p.below(6));
  if (cmd == "SD:") return p.text(p.below(40));
  if (cmd == "PD:") return p.chance(2) ? "" : p.text(1 + p.below(20));
  if (cmd == "TO:") {
    char timer[8];
    std::snprintf(timer, sizeof timer, "%03u", 1 + p.below(999));
    return timer;
  }
  // The line form of a break-in names the number to break into.
  if (cmd == "BI:") return on_call ? p.flag() : p.flag() + ext;
  if (cmd == "AL:" || cmd == "AO:") return p.flag() + "=" + p.digits(p.below(8)) + "=" + p.digits(p.below(5));
  if (cmd == "AP:") return p.digits(p.below(8)) + "=" + p.digits(1 + p.below(8));
  if (cmd == "AS:") return std::string(1, "023"[p.below(3)]);
  if (cmd == "AE:") return std::to_string(p.below(7)) + "," + p.text(p.below(30));
  if (cmd == "AM:") return ext;
  if (cmd == "PS:") {
    if (!p.chance(3)) return std::to_string(1 + p.below(2));
    const std::string display = p.text(1 + p.below(10));
    // The third field is the display's length and must match the text: "HELLO" with a second field
    // of 12 gives "3,12,5,HELLO". The display may itself hold commas, so only that length tells
    // where it ends.
    std::string s = "3," + std::to_string(1 + p.below(60)) + "," + std::to_string(display.size()) + "," + display;
    return p.chance(2) ? s + "," + ext : s;
  }
  if (cmd == "GR:") return p.digits(3);
  if (cmd == "DR:" || cmd == "DP:") return p.flag();
  if (cmd == "MW:") return p.digits(1);
  // The final NUL is built as a one-character string because appending the literal "\0" would add
  // nothing.
  if (cmd == "PU:") return p.digits(2) + ext + std::string(1, '\0');
  if (cmd == "UP:") return "0" + std::to_string(1 + p.below(3));
  return "";  // GS: RD: SR: LR: TS: TE: GE: DC:
}

// on_call stays false, so even the call command "GP:" goes out here as a line block. The size
// always equals the bytes; only the content is wrong.
DevSpecificBlock bad_block(Pick &p) {
  DevSpecificBlock b;
  switch (p.below(4)) {
    case 0: b.bytes = "ZZ:" + p.text(p.below(6)); break;                 // no such command
    case 1: b.bytes = std::string(p.below(3), 'A'); break;               // shorter than a command
    case 2: b.bytes = std::string(1 + p.below(40), static_cast<char>(p.below(256))); break;
    default: {                                                           // a text out of range
      static const char *const bad[] = {"TO:000", "AS:9", "DR:2", "MW:x", "UP:1", "GP:1=2", "AM:1", "PS:4", "PS:3,,5,HELLO"};
      b.bytes = bad[p.below(9)];
    }
  }
  b.size = static_cast<std::uint32_t>(b.bytes.size());
  return b;
}

}  // namespace

DevSpecificBlock line_dev_specific_block(std::mt19937_64 &rng, const pbx::Config &config, bool call_known) {
  Pick p(rng);
  if (p.chance(8)) return bad_block(p);
  // "RF:" (the provider re-initialised) is left out: it restarts the
  // provider under the applications, a test of its own.
  static const std::vector<std::string> line_cmds = {"SD:", "RD:", "SR:", "LR:", "TS:", "TE:", "TO:", "BI:", "AL:", "AO:",
                                                     "AP:", "AS:", "AE:", "AM:", "PS:", "DR:", "DP:", "MW:", "PU:", "UP:"};
  static const std::vector<std::string> call_cmds = {"GP:", "GS:", "PD:", "BI:", "GR:", "GE:", "DC:"};
  DevSpecificBlock b;
  // Without a known call this is false, and a command that needs one cannot be picked.
  b.on_call = call_known && p.chance(2);
  const std::vector<std::string> &cmds = b.on_call ? call_cmds : line_cmds;
  // A line reset clears the line's calls: rarer than the rest.
  std::string cmd = cmds[p.below(static_cast<unsigned>(cmds.size()))];
  // "LR:" is one of 20 line commands and survives one time in four, so about one valid line block
  // in 80 resets the line.
  if (cmd == "LR:" && !p.chance(4)) cmd = "TS:";
  b.bytes = cmd + line_text(p, cmd, config, b.on_call);
  b.size = static_cast<std::uint32_t>(b.bytes.size());
  // The data read back ("RD:", "SR:") needs room: up to 132 bytes.
  if (cmd == "RD:" || cmd == "SR:") {
    // line_text adds nothing for these two, so the three command bytes are followed by 140 zero
    // bytes.
    b.bytes.resize(3 + 140, '\0');
    // One time in six the size claims 4 bytes while the buffer keeps its 143, so a size too small
    // for the data is tried with the memory still there.
    b.size = p.chance(6) ? 4 : 3 + 140;
  }
  return b;
}

std::string phone_dev_specific_block(std::mt19937_64 &rng) {
  Pick p(rng);
  if (p.chance(8)) {
    if (p.chance(2)) return std::string(p.chance(2) ? 0 : 1 + p.below(40), static_cast<char>(p.below(256)));
    static const char *const bad[] = {"DS:8", "DS:", "LS:123", "BC:5=4", "GT:3,100", "SL:5=8,1", "SL:5=3;1", "GL:5=",
                                      "DE:1", "GP:1=0123"};
    // The index bound must equal the number of entries in the list above, as in bad_block.
    return bad[p.below(10)];
  }
  switch (p.below(8)) {
    case 0: return "DS:" + std::to_string(1 + p.below(7));
    case 1: return "DE:";
    case 2: {
      std::string list = p.button();
      for (unsigned n = p.below(4); n > 0; --n) list += "," + p.button();
      return "LS:" + list + (p.chance(4) ? "," : "");
    }
    case 3: return "LE:";
    case 4: return "BC:" + p.button() + "=" + std::to_string(1 + p.below(3));
    // 3 is left out of the digits since "GT:3,100" stands among the bad texts.
    case 5: return "GT:" + std::string(1, "0124"[p.below(4)]) + "," + std::to_string(1 + p.below(3000));
    case 6: return "SL:" + p.button() + "=" + std::to_string(p.below(8)) + "," + std::to_string(1 + p.below(2));
    // The two NUL bytes count in the string's length; passing the text on as a C string would lose
    // them.
    default: return "GL:" + p.button() + "=" + std::string(2, '\0');
  }
}

// Stops at the shorter of size and the buffer, so an "RD:" block handed over with size 4 reads
// "RD:\x00". A backslash is escaped too, which keeps a literal "\x00" in a text distinct from a
// zero byte.
std::string printable(const std::string &bytes, std::size_t size) {
  std::string s;
  for (std::size_t i = 0; i < size && i < bytes.size(); ++i) {
    // Unsigned, or a byte from 0x80 up could turn negative and print as more than two hex digits.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= ' ' && c < 0x7F && c != '\\') {
      s += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    }
  }
  return s;
}

}  // namespace soak
