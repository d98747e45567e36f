/*
 * Reads a configuration from line-based text and writes one back in the same format. parse_config
 * works on a private copy that starts as the small configuration: each line is split by tokenize,
 * and apply_line sends its words to the setter for that kind of entry. Preset and count lines
 * rebuild the port lists, so they must come before the lines that edit single entries. Failures
 * travel back as false, with the message kept in a Ctx, and the first one ends the parse with the
 * caller's configuration untouched. config_to_text writes its lines in the order the parser
 * requires.
 */
#include "pbx/config_file.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace pbx {

namespace {

// Carries the error of one input line. fail keeps only the first message, so an outer caller may
// add a general one without hiding the precise cause, and it returns false so that a setter can
// report and leave in one statement.
struct Ctx {
  std::string error;
  bool fail(const std::string& msg) {
    if (error.empty()) error = msg;
    return false;
  }
};

// Splits a line into words; "..." keeps blanks; # outside quotes ends the line.
bool tokenize(const std::string& line, std::vector<std::string>& out, Ctx& ctx) {
  // have records that a word has begun, even an empty one: a bare "" gives an empty word, while a
  // run of blanks gives none. Quotes may open inside a word, so name="Extension 201" becomes the
  // single word name=Extension 201.
  std::string cur;
  bool in_quotes = false, have = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (in_quotes) {
      if (ch == '"') in_quotes = false;
      else cur += ch;
      continue;
    }
    if (ch == '#') break;
    if (ch == '"') {
      in_quotes = true;
      have = true;
      continue;
    }
    // The cast is needed because isspace is undefined for negative char values. A carriage return
    // counts as a blank, so lines ending in CR LF parse like the others.
    if (std::isspace(static_cast<unsigned char>(ch))) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
      continue;
    }
    cur += ch;
    have = true;
  }
  if (in_quotes) return ctx.fail("unterminated quote");
  if (have) out.push_back(cur);
  return true;
}

// Accepts a whole string as a number from 0 to max and leaves out unchanged on failure. Base 0
// lets the prefix choose the radix: 0x10 is 16, 010 is 8 and 10 is ten.
bool to_uint(const std::string& s, unsigned long max, unsigned long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  // strtoul accepts a minus sign and wraps the value, so a leading one is refused here. A number
  // too large for unsigned long comes back as ULONG_MAX and fails against max.
  if (*end != '\0' || v > max || s[0] == '-') return false;
  out = v;
  return true;
}

// max must fit in T, because the cast after the check would otherwise cut the value. The field
// keeps its old value when the text is refused.
template <typename T>
bool set_num(T& field, const std::string& value, unsigned long max, const std::string& key, Ctx& ctx) {
  unsigned long v = 0;
  if (!to_uint(value, max, v)) return ctx.fail("bad number for " + key + ": " + value);
  field = static_cast<T>(v);
  return true;
}

bool set_u8(std::uint8_t& f, const std::string& v, const std::string& k, Ctx& c) { return set_num(f, v, 0xFF, k, c); }
bool set_u16(std::uint16_t& f, const std::string& v, const std::string& k, Ctx& c) { return set_num(f, v, 0xFFFF, k, c); }

bool set_bool(bool& f, const std::string& v, const std::string& k, Ctx& c) {
  if (v == "1" || v == "yes" || v == "true") f = true;
  else if (v == "0" || v == "no" || v == "false") f = false;
  else return c.fail("bad flag for " + k + ": " + v);
  return true;
}

bool set_port(std::uint16_t& f, const std::string& v, const std::string& k, Ctx& c) {
  auto p = parse_port(v);
  if (!p) return c.fail("bad port for " + k + ": " + v);
  f = *p;
  return true;
}

// allowed is a set of single letters, not a list of words, and the match is case-sensitive.
bool set_letter(char& f, const std::string& v, const char* allowed, const std::string& k, Ctx& c) {
  if (v.size() != 1 || std::string(allowed).find(v[0]) == std::string::npos)
    return c.fail("bad kind for " + k + ": " + v);
  f = v[0];
  return true;
}

// An empty string gives no parts, which lets an empty value clear a list. Otherwise empty parts
// are kept: "a,,b" gives three and "a," gives two, so the callers see a stray separator as a
// malformed item.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  if (s.empty()) return parts;
  std::string cur;
  for (char ch : s) {
    if (ch == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  parts.push_back(cur);
  return parts;
}

// Reads key:port[:access[:ring_mode]] items separated by commas. The new list replaces the old one
// instead of adding to it, and parts left out keep the defaults of KeyDef. A failure can leave the
// list half filled, which is harmless only because parse_config then drops its whole working copy.
bool set_keys(std::vector<KeyDef>& keys, const std::string& v, Ctx& c) {
  keys.clear();
  for (const std::string& item : split(v, ',')) {
    auto f = split(item, ':');
    KeyDef k;
    if (f.size() < 2 || f.size() > 4) return c.fail("bad key: " + item);
    if (!set_u8(k.key, f[0], "key", c) || !set_port(k.port, f[1], "key port", c)) return false;
    if (f.size() > 2 && !set_u8(k.access, f[2], "key access", c)) return false;
    if (f.size() > 3 && !set_u8(k.ring_mode, f[3], "key ring mode", c)) return false;
    keys.push_back(k);
  }
  return true;
}

// Reads key:function[:data] items. Comma and colon are separators here, so data can hold neither:
// 5:1:20:1 has four parts and is refused.
bool set_buttons(std::vector<ButtonDef>& buttons, const std::string& v, Ctx& c) {
  buttons.clear();
  for (const std::string& item : split(v, ',')) {
    auto f = split(item, ':');
    ButtonDef b;
    if (f.size() < 2 || f.size() > 3) return c.fail("bad button: " + item);
    if (!set_u8(b.key, f[0], "button key", c) || !set_u16(b.function, f[1], "button function", c)) return false;
    if (f.size() > 2) b.data = f[2];
    if (b.data.size() > 32) return c.fail("button data longer than 32 bytes: " + item);
    buttons.push_back(b);
  }
  return true;
}

// Shared by the entry kinds that hold a PortStatus. An unknown field is no error here: the
// function returns true with handled false, and the caller goes on to its own fields. With handled
// true the result tells whether the value was accepted.
bool set_status(PortStatus& s, const std::string& k, const std::string& v, Ctx& c, bool& handled) {
  handled = true;
  if (k == "status") return set_u8(s.status, v, k, c);
  if (k == "sub_kind") return set_u8(s.sub_kind, v, k, c);
  if (k == "a") return set_port(s.port_a, v, k, c);
  if (k == "b") return set_port(s.port_b, v, k, c);
  handled = false;
  return true;
}

bool set_forward(Forwarding& f, const std::string& k, const std::string& v, Ctx& c, bool& handled) {
  handled = true;
  if (k == "fwd_flag") return set_u8(f.flag, v, k, c);
  // fwd1 to fwd8 map to indexes 0 to 7, so fwd3 sets destinations[2]. The length test keeps out
  // names such as fwd10.
  if (k.size() == 4 && k.compare(0, 3, "fwd") == 0 && k[3] >= '1' && k[3] <= '8') {
    f.destinations[static_cast<std::size_t>(k[3] - '1')] = v;
    return true;
  }
  handled = false;
  return true;
}

bool set_extension(Extension& x, const std::string& k, const std::string& v, Ctx& c) {
  ExtensionStatus& s = x.status;
  TerminalInfo& t = x.terminal;
  bool handled = false;
  // This leaves both when the value was bad and when it was stored. The error text tells the two
  // apart: it is still empty after a success, because each line starts with a fresh Ctx and stops
  // at its first failure.
  if (!set_forward(x.forwarding, k, v, c, handled) || handled) return c.error.empty();
  if (k == "number") { x.number = v; return true; }
  if (k == "name") { x.name = v; return true; }
  if (k == "mounted") return set_bool(x.mounted, v, k, c);
  if (k == "oos") return set_bool(x.out_of_service, v, k, c);
  if (k == "kind") return set_letter(x.kind, v, "ADPSX", k, c);
  if (k == "transfer") return set_u8(x.transfer_id, v, k, c);
  if (k == "rings") return set_u8(x.rings, v, k, c);
  if (k == "park_group") return set_u8(x.park_group, v, k, c);
  if (k == "tel_type") return set_u8(x.tel_type, v, k, c);
  if (k == "kit") return set_u8(x.kit, v, k, c);
  // The two line key counts are plain fields that do not follow the keys list. A line that changes
  // keys has to set line_keys and term_line_keys as well if they are to agree.
  if (k == "line_keys") return set_u8(x.line_key_count, v, k, c);
  if (k == "login") return set_u8(x.login_result, v, k, c);
  if (k == "keys") return set_keys(x.keys, v, c);
  if (k == "buttons") return set_buttons(x.buttons, v, c);
  if (k == "term_line_keys") return set_u8(t.line_keys, v, k, c);
  if (k == "term_dss_keys") return set_u8(t.dss_keys, v, k, c);
  if (k == "tone") {
    if (v.size() != 2) return c.fail("tone takes two characters: " + v);
    t.tone_mode = {v[0], v[1]};
    return true;
  }
  if (k == "internal1") return set_u8(t.internal1, v, k, c);
  if (k == "internal2") return set_u8(t.internal2, v, k, c);
  if (k == "external1") return set_u8(t.external1, v, k, c);
  if (k == "external2") return set_u8(t.external2, v, k, c);
  if (k == "hook_bits") return set_u8(t.hook_bits, v, k, c);
  if (k == "hook_mode") return set_u8(t.hook_mode, v, k, c);
  if (k == "vol_handset") return set_u8(t.volume_handset, v, k, c);
  if (k == "vol_headset") return set_u8(t.volume_headset, v, k, c);
  if (k == "vol_speaker") return set_u8(t.volume_speaker, v, k, c);
  if (k == "label_type") return set_u8(t.label_type, v, k, c);
  if (k == "agent") return set_u8(s.agent, v, k, c);
  if (k == "agent2") return set_u8(s.agent2, v, k, c);
  if (k == "msg_waiting") return set_u8(s.message_waiting, v, k, c);
  // Extensions have their own status structure, so this name is handled here and not through
  // set_status.
  if (k == "status") return set_u8(s.status, v, k, c);
  if (k == "active_key") return set_u8(s.active_key, v, k, c);
  if (k == "active") return set_port(s.active_port, v, k, c);
  if (k == "wait_key") return set_u8(s.wait_key, v, k, c);
  if (k == "wait") return set_port(s.wait_port, v, k, c);
  if (k == "held_key") return set_u8(s.held_key, v, k, c);
  if (k == "held") return set_port(s.held_port, v, k, c);
  if (k == "conf_hold_key") return set_u8(s.conf_hold_key, v, k, c);
  if (k == "conf_hold") return set_port(s.conf_hold_port, v, k, c);
  if (k == "call_hold_kind") return set_u8(s.call_hold_kind, v, k, c);
  if (k == "call_hold") return set_port(s.call_hold_port, v, k, c);
  if (k == "answer_hold_kind") return set_u8(s.answer_hold_kind, v, k, c);
  if (k == "answer_hold") return set_port(s.answer_hold_port, v, k, c);
  if (k == "last_hold_key") return set_u8(s.last_hold_key, v, k, c);
  // The list is replaced as a whole, and an empty value leaves it empty.
  if (k == "members") {
    s.members.clear();
    for (const std::string& p : split(v, ',')) {
      std::uint16_t port = kNoPort;
      if (!set_port(port, p, k, c)) return false;
      s.members.push_back(port);
    }
    return true;
  }
  if (k == "members2") {
    s.members2.clear();
    for (const std::string& item : split(v, ',')) {
      auto f = split(item, ':');
      std::uint8_t key = 0;
      std::uint16_t port = kNoPort;
      // When a part is bad, its setter has already stored the precise message and the fail here
      // changes nothing. The general text shows only when the entry does not have exactly two
      // parts.
      if (f.size() != 2 || !set_u8(key, f[0], k, c) || !set_port(port, f[1], k, c)) return c.fail("bad members2 entry: " + item);
      s.members2.emplace_back(key, port);
    }
    return true;
  }
  return c.fail("unknown extension field: " + k);
}

bool set_virtual(VirtualExtension& x, const std::string& k, const std::string& v, Ctx& c) {
  bool handled = false;
  if (!set_forward(x.forwarding, k, v, c, handled) || handled) return c.error.empty();
  // The forwarding and status helpers know different field names, so their order does not matter,
  // but both must run before the final unknown field error.
  if (!set_status(x.status, k, v, c, handled) || handled) return c.error.empty();
  if (k == "number") { x.number = v; return true; }
  if (k == "name") { x.name = v; return true; }
  if (k == "mounted") return set_bool(x.mounted, v, k, c);
  return c.fail("unknown virtual extension field: " + k);
}

bool set_trunk(Trunk& x, const std::string& k, const std::string& v, Ctx& c) {
  bool handled = false;
  if (!set_status(x.status, k, v, c, handled) || handled) return c.error.empty();
  if (k == "number") { x.number = v; return true; }
  if (k == "name") { x.name = v; return true; }
  if (k == "mounted") return set_bool(x.mounted, v, k, c);
  if (k == "oos") return set_bool(x.out_of_service, v, k, c);
  if (k == "kind") return set_letter(x.kind, v, "ADX", k, c);
  // 0 is accepted, as generated trunks carry it when there are no groups. The number is not
  // compared with the groups that exist.
  if (k == "group") return set_num(x.group, v, 998, k, c);
  return c.fail("unknown trunk field: " + k);
}

bool set_group(TrunkGroup& x, const std::string& k, const std::string& v, Ctx& c) {
  bool handled = false;
  if (!set_status(x.status, k, v, c, handled) || handled) return c.error.empty();
  if (k == "number") { x.number = v; return true; }
  if (k == "name") { x.name = v; return true; }
  if (k == "mounted") return set_bool(x.mounted, v, k, c);
  return c.fail("unknown trunk group field: " + k);
}

// Serves both the vm and the conf lines, so the parties field is accepted for either.
bool set_plain(PlainPort& x, const std::string& k, const std::string& v, Ctx& c) {
  bool handled = false;
  if (!set_status(x.status, k, v, c, handled) || handled) return c.error.empty();
  if (k == "mounted") return set_bool(x.mounted, v, k, c);
  if (k == "parties") return set_u8(x.parties, v, k, c);
  return c.fail("unknown port field: " + k);
}

bool set_cap(PortStatus& x, const std::string& k, const std::string& v, Ctx& c) {
  bool handled = false;
  if (!set_status(x, k, v, c, handled) || handled) return c.error.empty();
  return c.fail("unknown CAP key field: " + k);
}

// "N", "N-M" or "*" against a list of `size` entries -> 0-based [first, last].
bool parse_range(const std::string& s, std::size_t size, std::size_t& first, std::size_t& last, Ctx& c) {
  if (s == "*") {
    // Without this test size - 1 would wrap around on an empty list and the caller would index far
    // outside it.
    if (size == 0) return c.fail("no entries for *");
    first = 0;
    last = size - 1;
    return true;
  }
  auto dash = s.find('-');
  unsigned long a = 0, b = 0;
  if (dash == std::string::npos) {
    // The limit of 100000 only bounds the number itself; the real check against the list follows
    // below.
    if (!to_uint(s, 100000, a)) return c.fail("bad index: " + s);
    b = a;
  } else if (!to_uint(s.substr(0, dash), 100000, a) || !to_uint(s.substr(dash + 1), 100000, b)) {
    return c.fail("bad index range: " + s);
  }
  // With 4 entries, "2-3" gives first 1 and last 2, while "0", "3-2" and "5" all fail here. On an
  // empty list no index can pass.
  if (a < 1 || b < a || b > size) return c.fail("index out of range: " + s + " (there are " + std::to_string(size) + ")");
  first = a - 1;
  last = b - 1;
  return true;
}

// Applies the field=value words to each entry of the range in w[1], so that "ext 1-3 rings=2"
// changes three extensions. Callers name T explicitly because it cannot be deduced from a plain
// function passed as a std::function.
template <typename T>
bool apply_entries(std::vector<T>& list, const std::vector<std::string>& w, Ctx& c,
                   const std::function<bool(T&, const std::string&, const std::string&, Ctx&)>& set) {
  if (w.size() < 2) return c.fail("missing index");
  std::size_t first = 0, last = 0;
  if (!parse_range(w[1], list.size(), first, last, c)) return false;
  for (std::size_t i = 2; i < w.size(); ++i) {
    // The split is at the first equals sign, so a value may contain more of them.
    auto eq = w[i].find('=');
    if (eq == std::string::npos) return c.fail("expected field=value: " + w[i]);
    std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
    // One field is set on the whole range before the next word is read. If a field is repeated on
    // the line, the last value wins.
    for (std::size_t e = first; e <= last; ++e)
      if (!set(list[e], key, value, c)) return false;
  }
  return true;
}

// The counterpart of apply_entries for lines without an index range; from skips the leading words.
// No pairs at all is a success.
bool apply_pairs(const std::vector<std::string>& w, std::size_t from, Ctx& c,
                 const std::function<bool(const std::string&, const std::string&)>& set) {
  for (std::size_t i = from; i < w.size(); ++i) {
    auto eq = w[i].find('=');
    if (eq == std::string::npos) return c.fail("expected field=value: " + w[i]);
    if (!set(w[i].substr(0, eq), w[i].substr(eq + 1))) return false;
  }
  return true;
}

// Regenerates the ports from counts, keeping the settings that are not ports.
void regenerate(Config& cfg, const Counts& n) {
  // Everything make_config generates starts anew, including the conference sizes, and the park
  // slots are gone because it creates none. A counts line after "preset large" therefore brings
  // parties back from 32 to 8 but keeps the system values of that preset.
  Config fresh = make_config(n);
  fresh.system = cfg.system;
  fresh.keepalive_send_ms = cfg.keepalive_send_ms;
  fresh.login_unknown_reason = cfg.login_unknown_reason;
  fresh.records_per_block = cfg.records_per_block;
  fresh.terminal_subcode = cfg.terminal_subcode;
  cfg = std::move(fresh);
}

bool apply_line(Config& cfg, const std::vector<std::string>& w, bool& entries_seen, Ctx& c) {
  const std::string& what = w[0];
  if (what == "preset" || what == "counts") {
    // Both lines rebuild the port lists and would silently discard edits already made to entries.
    // System and link lines do not count as entries: a later counts line keeps their values, but a
    // later preset replaces them.
    if (entries_seen) return c.fail(what + " must come before the entry lines");
    if (what == "preset") {
      if (w.size() != 2) return c.fail("preset takes one name");
      if (w[1] == "small") cfg = small_config();
      else if (w[1] == "large") cfg = large_config();
      else if (w[1] == "empty") cfg = Config{};
      else return c.fail("unknown preset: " + w[1]);
      return true;
    }
    // Starting from the current counts lets a line name only what changes: after the small preset,
    // "counts trunks=10" still has 4 extensions.
    Counts n = cfg.counts();
    bool ok = apply_pairs(w, 1, c, [&](const std::string& k, const std::string& v) {
      if (k == "extensions") return set_num(n.extensions, v, 998, k, c);
      if (k == "trunks") return set_num(n.trunks, v, 998, k, c);
      if (k == "virtual") return set_num(n.virtual_extensions, v, 998, k, c);
      if (k == "voicemail") return set_num(n.voice_mail, v, 998, k, c);
      if (k == "conference") return set_num(n.conference, v, 998, k, c);
      if (k == "groups") return set_num(n.trunk_groups, v, 998, k, c);
      if (k == "cap") return set_num(n.cap_keys, v, 999, k, c);
      return c.fail("unknown count: " + k);
    });
    if (!ok) return false;
    // Both kinds share one range of port numbers, so 600 and 400 fail together although each
    // passes alone. The sum cannot overflow, as each count has been limited before.
    if (n.extensions + n.virtual_extensions > 998) return c.fail("extensions and virtual extensions together exceed 998");
    regenerate(cfg, n);
    return true;
  }
  if (what == "system") {
    SystemData& s = cfg.system;
    return apply_pairs(w, 1, c, [&](const std::string& k, const std::string& v) {
      if (k == "version") {
        if (v.size() > 4) return c.fail("version takes at most four characters: " + v);
        s.version = v;
        return true;
      }
      if (k == "number_mode") return set_u8(s.number_mode, v, k, c);
      if (k == "destination") return set_u8(s.destination, v, k, c);
      if (k == "value6") return set_u16(s.value6, v, k, c);
      if (k == "value7") return set_u16(s.value7, v, k, c);
      if (k == "keepalive") return set_u16(s.keepalive_seconds, v, k, c);
      if (k == "dtmf_min") return set_u16(s.dtmf_min, v, k, c);
      if (k == "dtmf_max") return set_u16(s.dtmf_max, v, k, c);
      if (k == "mw_max") return set_u8(s.message_waiting_max, v, k, c);
      if (k == "value11a") return set_u16(s.value11a, v, k, c);
      if (k == "value11b") return set_u16(s.value11b, v, k, c);
      return c.fail("unknown system field: " + k);
    });
  }
  if (what == "link") {
    return apply_pairs(w, 1, c, [&](const std::string& k, const std::string& v) {
      if (k == "keepalive_ms") {
        char* end = nullptr;
        // Parsed as signed decimal, unlike the other numbers: a negative value is accepted, and
        // 010 means ten.
        long ms = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0') return c.fail("bad number for keepalive_ms: " + v);
        cfg.keepalive_send_ms = static_cast<int>(ms);
        return true;
      }
      if (k == "login_unknown") return set_u8(cfg.login_unknown_reason, v, k, c);
      if (k == "block_records") {
        if (!set_num(cfg.records_per_block, v, 255, k, c)) return false;
        // fail returns false, so the expression reports the error and the result together. The
        // zero is already stored by then, but only in the working copy that gets dropped.
        return cfg.records_per_block > 0 || c.fail("block_records must be at least 1");
      }
      if (k == "terminal_subcode") return set_u8(cfg.terminal_subcode, v, k, c);
      return c.fail("unknown link field: " + k);
    });
  }
  // From here on the line edits entries, which closes the file to further preset and counts lines.
  entries_seen = true;
  if (what == "ext") return apply_entries<Extension>(cfg.extensions, w, c, set_extension);
  if (what == "vext") return apply_entries<VirtualExtension>(cfg.virtual_extensions, w, c, set_virtual);
  if (what == "trunk") return apply_entries<Trunk>(cfg.trunks, w, c, set_trunk);
  if (what == "group") return apply_entries<TrunkGroup>(cfg.trunk_groups, w, c, set_group);
  if (what == "vm") return apply_entries<PlainPort>(cfg.voice_mail, w, c, set_plain);
  if (what == "conf") return apply_entries<PlainPort>(cfg.conference, w, c, set_plain);
  if (what == "cap") return apply_entries<PortStatus>(cfg.cap_keys, w, c, set_cap);
  if (what == "park") {
    if (w.size() < 3) return c.fail("park takes GROUP SLOT");
    ParkSlot p;
    if (!set_u8(p.group, w[1], "park group", c) || !set_u8(p.slot, w[2], "park slot", c)) return false;
    // The pairs start at word 3, after the keyword, group and slot. They go into a local slot
    // first, so cfg.parks changes only when the whole line is valid.
    bool ok = apply_pairs(w, 3, c, [&](const std::string& k, const std::string& v) {
      if (k == "state") return set_u8(p.state, v, k, c);
      if (k == "partner") return set_port(p.partner, v, k, c);
      if (k == "holder") return set_port(p.holder, v, k, c);
      return c.fail("unknown park field: " + k);
    });
    if (!ok) return false;
    // Group and slot together identify a park entry. A second line for the same pair replaces the
    // first in place and as a whole, so fields it does not name return to their defaults.
    for (ParkSlot& q : cfg.parks)
      if (q.group == p.group && q.slot == p.slot) {
        q = p;
        return true;
      }
    cfg.parks.push_back(p);
    return true;
  }
  return c.fail("unknown setting: " + what);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string port_or_dash(std::uint16_t p) { return p == kNoPort ? "-" : port_name(p); }

// The leading blank lets the result be appended directly to a line. The field names must stay
// those that set_status reads.
std::string status_fields(const PortStatus& s) {
  return " status=" + std::to_string(s.status) + " sub_kind=" + std::to_string(s.sub_kind) + " a=" + port_or_dash(s.port_a) +
         " b=" + port_or_dash(s.port_b);
}

std::string forward_fields(const Forwarding& f) {
  std::string out = " fwd_flag=" + std::to_string(f.flag);
  for (std::size_t i = 0; i < 8; ++i)
    if (!f.destinations[i].empty()) out += " fwd" + std::to_string(i + 1) + "=" + quoted(f.destinations[i]);
  return out;
}

}  // namespace

// Empty text is valid and yields the small configuration. out is written only after the last line
// has passed; on failure error holds the line number, counted from 1, and the first message.
bool parse_config(const std::string& text, Config& out, std::string& error) {
  Config cfg = small_config();
  std::istringstream in(text);
  std::string line;
  int line_no = 0;
  bool entries_seen = false;
  while (std::getline(in, line)) {
    ++line_no;
    // A new Ctx for each line is what allows the setters to read an empty error as success.
    Ctx ctx;
    std::vector<std::string> words;
    bool ok = tokenize(line, words, ctx);
    if (ok && !words.empty()) ok = apply_line(cfg, words, entries_seen, ctx);
    if (!ok) {
      error = "line " + std::to_string(line_no) + ": " + ctx.error;
      return false;
    }
  }
  out = std::move(cfg);
  return true;
}

bool load_config_file(const std::string& path, Config& out, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot open " + path;
    return false;
  }
  std::ostringstream ss;
  // For an empty file this sets the fail state of ss, but str() still returns an empty string,
  // which parses normally.
  ss << f.rdbuf();
  if (!parse_config(ss.str(), out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

// Writes every count and then the fields of each entry, so a reader need not know how the entries
// were generated. A new field has to be added both here and in the matching setter under the same
// name, or the parser will refuse the text or lose the value.
std::string config_to_text(const Config& cfg) {
  std::ostringstream o;
  Counts n = cfg.counts();
  const SystemData& s = cfg.system;
  // The parser starts from the small configuration, so this clears it first. Counts then creates
  // the entries that the later lines address by index, and parks come only from their own lines at
  // the end.
  o << "preset empty\n";
  o << "counts extensions=" << n.extensions << " trunks=" << n.trunks << " virtual=" << n.virtual_extensions
    << " voicemail=" << n.voice_mail << " conference=" << n.conference << " groups=" << n.trunk_groups << " cap=" << n.cap_keys
    << "\n";
  // The casts to unsigned matter: a std::uint8_t sent to a stream prints as a character, not as a
  // number.
  o << "system version=" << quoted(s.version) << " number_mode=" << unsigned(s.number_mode) << " destination=" << unsigned(s.destination)
    << " value6=" << s.value6 << " value7=" << s.value7 << " keepalive=" << s.keepalive_seconds << " dtmf_min=" << s.dtmf_min
    << " dtmf_max=" << s.dtmf_max << " mw_max=" << unsigned(s.message_waiting_max) << " value11a=" << s.value11a
    << " value11b=" << s.value11b << "\n";
  o << "link keepalive_ms=" << cfg.keepalive_send_ms << " login_unknown=" << unsigned(cfg.login_unknown_reason)
    << " block_records=" << cfg.records_per_block << " terminal_subcode=" << unsigned(cfg.terminal_subcode) << "\n";
  for (std::size_t i = 0; i < cfg.extensions.size(); ++i) {
    const Extension& x = cfg.extensions[i];
    const TerminalInfo& t = x.terminal;
    const ExtensionStatus& st = x.status;
    std::string idx = "ext " + std::to_string(i + 1);
    // An extension is spread over several lines for readability. Each repeats the index, because
    // the parser keeps no current entry between lines.
    o << idx << " number=" << quoted(x.number) << " name=" << quoted(x.name) << " mounted=" << x.mounted << " oos=" << x.out_of_service
      << " kind=" << x.kind << " transfer=" << unsigned(x.transfer_id) << " rings=" << unsigned(x.rings)
      << " park_group=" << unsigned(x.park_group) << " tel_type=" << unsigned(x.tel_type) << " kit=" << unsigned(x.kit)
      << " line_keys=" << unsigned(x.line_key_count) << " login=" << unsigned(x.login_result) << "\n";
    // Written even when the list is empty, since the bare "keys=" is what removes the keys
    // make_config has generated. The same holds for the buttons.
    o << idx << " keys=";
    for (std::size_t k = 0; k < x.keys.size(); ++k)
      o << (k ? "," : "") << unsigned(x.keys[k].key) << ":" << port_or_dash(x.keys[k].port) << ":" << unsigned(x.keys[k].access) << ":"
        << unsigned(x.keys[k].ring_mode);
    o << "\n" << idx << " buttons=";
    for (std::size_t k = 0; k < x.buttons.size(); ++k) {
      o << (k ? "," : "") << unsigned(x.buttons[k].key) << ":" << x.buttons[k].function;
      // A button without data is written in its two-part form, which set_buttons reads back with
      // the default data.
      if (!x.buttons[k].data.empty()) o << ":" << x.buttons[k].data;
    }
    o << "\n";
    o << idx << " term_line_keys=" << unsigned(t.line_keys) << " term_dss_keys=" << unsigned(t.dss_keys) << " tone=" << t.tone_mode[0]
      << t.tone_mode[1] << " internal1=" << unsigned(t.internal1) << " internal2=" << unsigned(t.internal2)
      << " external1=" << unsigned(t.external1) << " external2=" << unsigned(t.external2) << " hook_bits=" << unsigned(t.hook_bits)
      << " hook_mode=" << unsigned(t.hook_mode) << " vol_handset=" << unsigned(t.volume_handset)
      << " vol_headset=" << unsigned(t.volume_headset) << " vol_speaker=" << unsigned(t.volume_speaker)
      << " label_type=" << unsigned(t.label_type) << "\n";
    o << idx << " agent=" << unsigned(st.agent) << " agent2=" << unsigned(st.agent2) << " msg_waiting=" << unsigned(st.message_waiting)
      << " status=" << unsigned(st.status) << " active_key=" << unsigned(st.active_key) << " active=" << port_or_dash(st.active_port)
      << " wait_key=" << unsigned(st.wait_key) << " wait=" << port_or_dash(st.wait_port) << " held_key=" << unsigned(st.held_key)
      << " held=" << port_or_dash(st.held_port) << " conf_hold_key=" << unsigned(st.conf_hold_key)
      << " conf_hold=" << port_or_dash(st.conf_hold_port) << " call_hold_kind=" << unsigned(st.call_hold_kind)
      << " call_hold=" << port_or_dash(st.call_hold_port) << " answer_hold_kind=" << unsigned(st.answer_hold_kind)
      << " answer_hold=" << port_or_dash(st.answer_hold_port) << " last_hold_key=" << unsigned(st.last_hold_key);
    // Can be left out when empty because the entry has just been created by the counts line, and
    // make_config adds no members.
    if (!st.members.empty()) {
      o << " members=";
      for (std::size_t m = 0; m < st.members.size(); ++m) o << (m ? "," : "") << port_or_dash(st.members[m]);
    }
    if (!st.members2.empty()) {
      o << " members2=";
      for (std::size_t m = 0; m < st.members2.size(); ++m)
        o << (m ? "," : "") << unsigned(st.members2[m].first) << ":" << port_or_dash(st.members2[m].second);
    }
    o << forward_fields(x.forwarding) << "\n";
  }
  for (std::size_t i = 0; i < cfg.virtual_extensions.size(); ++i) {
    const VirtualExtension& v = cfg.virtual_extensions[i];
    o << "vext " << i + 1 << " number=" << quoted(v.number) << " name=" << quoted(v.name) << " mounted=" << v.mounted
      << status_fields(v.status) << forward_fields(v.forwarding) << "\n";
  }
  for (std::size_t i = 0; i < cfg.trunks.size(); ++i) {
    const Trunk& t = cfg.trunks[i];
    o << "trunk " << i + 1 << " number=" << quoted(t.number) << " name=" << quoted(t.name) << " mounted=" << t.mounted
      << " oos=" << t.out_of_service << " kind=" << t.kind << " group=" << t.group << status_fields(t.status) << "\n";
  }
  for (std::size_t i = 0; i < cfg.trunk_groups.size(); ++i) {
    const TrunkGroup& g = cfg.trunk_groups[i];
    o << "group " << i + 1 << " number=" << quoted(g.number) << " name=" << quoted(g.name) << " mounted=" << g.mounted
      << status_fields(g.status) << "\n";
  }
  for (std::size_t i = 0; i < cfg.voice_mail.size(); ++i)
    o << "vm " << i + 1 << " mounted=" << cfg.voice_mail[i].mounted << " parties=" << unsigned(cfg.voice_mail[i].parties)
      << status_fields(cfg.voice_mail[i].status) << "\n";
  for (std::size_t i = 0; i < cfg.conference.size(); ++i)
    o << "conf " << i + 1 << " mounted=" << cfg.conference[i].mounted << " parties=" << unsigned(cfg.conference[i].parties)
      << status_fields(cfg.conference[i].status) << "\n";
  for (std::size_t i = 0; i < cfg.cap_keys.size(); ++i) o << "cap " << i + 1 << status_fields(cfg.cap_keys[i]) << "\n";
  for (const ParkSlot& p : cfg.parks)
    o << "park " << unsigned(p.group) << " " << unsigned(p.slot) << " state=" << unsigned(p.state)
      << " partner=" << port_or_dash(p.partner) << " holder=" << port_or_dash(p.holder) << "\n";
  return o.str();
}

}  // namespace pbx
