// "phone <p> ..." on the console: watch, show, buttons, display, lamp, hook,
// volume, ring, dev and caps of a phone, each through its TSPI export.
#include "console_phone.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "host/names.h"

namespace host {

// Runs one console command against an open phone and reports the outcome through the three
// callbacks in PhoneConsoleIo. phone_console picks a branch by the first word and the number of
// words, turns the arguments into numbers with num or named, and makes one Host call or, for the
// listings, a series of them. Queries print their answer at once, while set requests return a
// request number that request() prints. No state is kept here between commands; what show and the
// lamp query can report depends on the phone having been watched earlier.
const char *const kPhoneConsoleHelp =
    "  phone <p> watch [states modes bstates]\n"
    "                           the phone messages to hear (default: all of them)\n"
    "  phone <p> show           display, hook switches, volumes, ring and lit lamps\n"
    "  phone <p> buttons [id|all]\n"
    "                           button information (default: the buttons in use, not those with\n"
    "                           no feature or no key function; all: every button)\n"
    "  phone <p> caps           the phone's capabilities\n"
    "  phone <p> display <row 1-3> <col> <text>, lamp <id> <mode>, hook speaker|headset onhook|micspeaker\n"
    "            (a device already in that mode refuses it), volume <handset|speaker|headset> <v>,\n"
    "            ring <mode> <v>, dev <text> (\"GL:\" prints its two bytes: 'watch' first, a lamp once reported)\n";

namespace {

// Masks used when 'watch' is typed without its own, passed on in the order states, modes, button
// states. kAllModes leaves bit 0 clear: 0x3E is bits 1 to 5.
constexpr DWORD kAllStates = 0x1B7E7, kAllModes = 0x3E, kAllButtonStates = 3;

// Parses a whole word as an unsigned 32-bit number, decimal or 0x hexadecimal: "0x1F" gives 31 and
// "010" gives 10, as a leading zero doesn't mean octal. *out is written only on success, so a
// default already in it survives a failure.
bool num(const std::string &s, DWORD *out) {
  if (s.empty()) return false;
  unsigned long long v = 0;
  const char *b = s.data(), *e = s.data() + s.size();
  int base = 10;
  // from_chars takes no 0x prefix even in base 16, so it is stepped over here. A bare "0x" stays
  // decimal and fails below, because parsing stops at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) b += 2, base = 16;
  auto [p, ec] = std::from_chars(b, e, v, base);
  // p != e refuses trailing characters such as "12a". The value is parsed in 64 bits so that one
  // too large for a DWORD is refused rather than cut short.
  if (ec != std::errc() || p != e || v > 0xFFFFFFFFull) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

struct NamedValue {
  const char *name;
  DWORD value;
};
const NamedValue kLampModes[] = {{"dummy", PHONELAMPMODE_DUMMY}, {"off", PHONELAMPMODE_OFF},
                                 {"steady", PHONELAMPMODE_STEADY}, {"wink", PHONELAMPMODE_WINK},
                                 {"flash", PHONELAMPMODE_FLASH}, {"flutter", PHONELAMPMODE_FLUTTER},
                                 {"brokenflutter", PHONELAMPMODE_BROKENFLUTTER}, {"unknown", PHONELAMPMODE_UNKNOWN}};
const NamedValue kDevices[] = {{"handset", PHONEHOOKSWITCHDEV_HANDSET}, {"speaker", PHONEHOOKSWITCHDEV_SPEAKER},
                               {"headset", PHONEHOOKSWITCHDEV_HEADSET}};

// Looks a word up by exact, case-sensitive name, then falls back to num. A number is not checked
// against the table, so values it doesn't list can still be sent to the provider.
template <std::size_t N>
bool named(const NamedValue (&t)[N], const std::string &s, DWORD *out) {
  for (const NamedValue &n : t)
    if (s == n.name) {
      *out = n.value;
      return true;
    }
  return num(s, out);
}

// The reverse of named: a value missing from the table comes back as hexadecimal text, which named
// would accept again.
template <std::size_t N>
std::string name_of(const NamedValue (&t)[N], DWORD v) {
  for (const NamedValue &n : t)
    if (v == n.value) return n.name;
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// The words a table takes, for an error naming a bad one.
template <std::size_t N>
std::string names(const NamedValue (&t)[N]) {
  std::string s;
  for (const NamedValue &n : t) s += std::string(s.empty() ? "" : ", ") + n.name;
  return s + ", or a number";
}

std::string hexs(DWORD v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Rebuilds free text from the words at index `from` onwards, with one space between them; empty
// when there are none.
std::string join(const std::vector<std::string> &w, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < w.size(); i++) s += (i > from ? " " : "") + w[i];
  return s;
}

// A positive result means the request was accepted and its outcome comes later, so only the number
// is printed. Zero and negative results go to io.result.
void request(const PhoneConsoleIo &io, const char *name, LONG r, DRV_REQUESTID req) {
  if (r > 0) io.say(std::string(name) + ": request " + std::to_string(req) + " sent");
  else io.result(name, r);
}

// A key the PBX gave no function: its function is the bare high bit.
constexpr DWORD kNoKeyFunction = 0x80000000;

// Prints one button. only_used serves the sweep over all buttons: it silences failed queries as
// well as unused buttons, which would otherwise fill the listing. A button asked for by number is
// printed or its error reported.
void button_line(Host &host, DWORD id, DWORD b, bool only_used, const PhoneConsoleIo &io) {
  TapiBuffer buf(256);
  LONG r = host.phone_button_info(id, b, buf);
  if (r != 0) {
    if (!only_used) io.result("TSPI_phoneGetButtonInfo", r);
    return;
  }
  const PHONEBUTTONINFO *bi = buf.as<PHONEBUTTONINFO>();
  std::string text = buf.wide_text(bi->dwButtonTextSize, bi->dwButtonTextOffset);
  // Every button has a text (the name of its function when it has none of
  // its own): the ones in use have a mode and a key function.
  if (only_used && (bi->dwButtonMode == 0 || bi->dwButtonFunction == kNoKeyFunction)) return;
  std::string data = buf.wide_text(bi->dwDevSpecificSize, bi->dwDevSpecificOffset);
  io.say("button " + std::to_string(b) + ": mode " + hexs(bi->dwButtonMode) + " function " +
         hexs(bi->dwButtonFunction) + " state " + std::to_string(bi->dwButtonState) + " \"" + text + "\"" +
         (data.empty() ? "" : " data \"" + data + "\""));
}

void show(Host &host, DWORD id, const PhoneConsoleIo &io) {
  TapiBuffer d(256);
  LONG r = host.phone_display(id, d);
  if (r == 0) {
    const VARSTRING *v = d.as<VARSTRING>();
    std::string s = d.ascii_text(v->dwStringSize, v->dwStringOffset);
    // The first byte of the display string is its mode and is printed apart; the text starts at
    // the second. phone_console puts the same kind of leading byte on the text it sends.
    std::string text = s.size() > 1 ? s.substr(1) : "";
    io.say("display (mode " + std::to_string(s.empty() ? 0 : (unsigned char)s[0]) + "):");
    // The text is one run of characters cut into rows of 28, three at most. With 40 characters the
    // rows hold 28 and 12, and the third is skipped since 56 is past the end.
    for (std::size_t row = 0; row < 3 && row * 28 < text.size(); row++) io.say("  |" + text.substr(row * 28, 28) + "|");
  } else if (r == PHONEERR_NOMEM) {
    io.say("display: not watched or empty");
  } else {
    io.result("TSPI_phoneGetDisplay", r);
  }
  DWORD hook = 0;
  r = host.phone_hook_switch(id, &hook);
  // The value is a bit set, so several devices can be off hook together: 5 prints handset and
  // headset.
  if (r == 0) io.say("off hook: " + std::string(hook == 0 ? "none" : "") + (hook & 1 ? "handset " : "") +
                     (hook & 2 ? "speaker " : "") + (hook & 4 ? "headset" : ""));
  else io.result("TSPI_phoneGetHookSwitch", r);
  std::string vols = "volume:";
  for (const NamedValue &dev : kDevices) {
    DWORD v = 0;
    // A device whose volume can't be read is left out of the line instead of stopping the rest of
    // the output.
    if (host.phone_volume(id, dev.value, &v) == 0) vols += std::string(" ") + dev.name + " " + hexs(v);
  }
  io.say(vols);
  TapiBuffer st(512);
  if (host.phone_status(id, st) == 0) {
    const PHONESTATUS *p = st.as<PHONESTATUS>();
    io.say("ring: mode " + std::to_string(p->dwRingMode) + " volume " + hexs(p->dwRingVolume) + "; hook modes " +
           hexs(p->dwHandsetHookSwitchMode) + "/" + hexs(p->dwSpeakerHookSwitchMode) + "/" +
           hexs(p->dwHeadsetHookSwitchMode));
  }
  std::string lamps;
  // Tries button IDs 0 to 226, the range the 'buttons' sweep also uses, and skips those without a
  // known lamp state. A lamp known to be off is listed too, as "5=off".
  for (DWORD b = 0; b < 227; b++) {
    DWORD mode = 0;
    if (host.phone_lamp(id, b, &mode) == 0) lamps += " " + std::to_string(b) + "=" + name_of(kLampModes, mode);
  }
  io.say("lamps:" + (lamps.empty() ? std::string(" none known (watch lamps first)") : lamps));
}

}  // namespace

// Branch conditions test word counts, and for display and ring also the numbers, so a malformed
// command there falls through to the full help. Lamp and volume parse inside their branch and can
// name the bad word. An empty word list also ends at the help.
void phone_console(Host &host, DWORD id, const std::vector<std::string> &w, const PhoneConsoleIo &io) {
  const std::string cmd = w.empty() ? "" : w[0];
  DWORD a = 0, b = 0, c = 0;
  DRV_REQUESTID req = 0;
  if (cmd == "watch") {
    DWORD s = kAllStates, m = kAllModes, bs = kAllButtonStates;
    // The masks are given all together or not at all, hence one word or four.
    if (w.size() != 1 && (w.size() != 4 || !num(w[1], &s) || !num(w[2], &m) || !num(w[3], &bs)))
      return io.error("usage: phone <p> watch [states modes bstates]");
    LONG r = host.phone_set_status_messages(id, s, m, bs);
    if (r == 0) io.say("phone " + std::to_string(id) + " watches " + hexs(s) + " " + hexs(m) + " " + hexs(bs));
    else io.result("TSPI_phoneSetStatusMessages", r);
  } else if (cmd == "show" && w.size() == 1) {
    show(host, id, io);
  } else if (cmd == "buttons" && w.size() <= 2) {
    if (w.size() == 2 && w[1] != "all") {
      if (!num(w[1], &a)) return io.error("bad button '" + w[1] + "'");
      return button_line(host, id, a, false, io);
    }
    // Plain 'buttons' has one word and filters to those in use; 'buttons all' has two and shows
    // each one.
    for (DWORD k = 0; k < 227; k++) button_line(host, id, k, w.size() == 1, io);
  } else if (cmd == "caps" && w.size() == 1) {
    TapiBuffer caps(196);
    LONG r = host.phone_dev_caps(id, caps);
    if (r != 0) return io.result("TSPI_phoneGetDevCaps", r);
    const PHONECAPS *p = caps.as<PHONECAPS>();
    io.say("phone " + std::to_string(id) + ": \"" + caps.wide_text(p->dwPhoneNameSize, p->dwPhoneNameOffset) + "\" (" +
           caps.wide_text(p->dwProviderInfoSize, p->dwProviderInfoOffset) + "), " +
           std::to_string(p->dwNumButtonLamps) + " buttons, features " + hexs(p->dwPhoneFeatures) + ", needs " +
           std::to_string(p->dwNeededSize) + " bytes");
  } else if (cmd == "display" && w.size() >= 4 && num(w[1], &a) && num(w[2], &b)) {
    // Only the row is checked here; the column goes to the provider as typed.
    if (a < 1 || a > 3) return io.error("bad row '" + w[1] + "' (rows are 1 to 3)");
    // The text is sent behind a mode byte of 1. "display 2 5 Hello World" sends row 2, column 5
    // and that byte followed by "Hello World".
    std::string bytes = std::string(1, '\x01') + join(w, 3);
    LONG r = host.phone_set_display(id, a, b, bytes, &req);
    request(io, "TSPI_phoneSetDisplay", r, req);
  } else if (cmd == "lamp" && w.size() == 3) {
    if (!num(w[1], &a)) return io.error("bad lamp '" + w[1] + "'");
    if (!named(kLampModes, w[2], &b)) return io.error("bad lamp mode '" + w[2] + "' (" + names(kLampModes) + ")");
    LONG r = host.phone_set_lamp(id, a, b, &req);
    request(io, "TSPI_phoneSetLamp", r, req);
  } else if (cmd == "hook" && w.size() == 3 && (w[1] == "speaker" || w[1] == "headset") &&
             (w[2] == "onhook" || w[2] == "on" || w[2] == "micspeaker")) {
    // The branch condition has already limited the words, so anything but "speaker" is the headset
    // here, and both "onhook" and "on" end as ONHOOK.
    a = w[1] == "speaker" ? PHONEHOOKSWITCHDEV_SPEAKER : PHONEHOOKSWITCHDEV_HEADSET;
    b = w[2] == "micspeaker" ? PHONEHOOKSWITCHMODE_MICSPEAKER : PHONEHOOKSWITCHMODE_ONHOOK;
    LONG r = host.phone_set_hook_switch(id, a, b, &req);
    request(io, "TSPI_phoneSetHookSwitch", r, req);
    if (r == PHONEERR_INVALHOOKSWITCHMODE) io.say("  the " + w[1] + " is in that mode already (see 'phone <p> show')");
  } else if (cmd == "volume" && w.size() == 3) {
    if (!named(kDevices, w[1], &a)) return io.error("bad hook switch device '" + w[1] + "' (" + names(kDevices) + ")");
    if (!num(w[2], &b)) return io.error("bad volume '" + w[2] + "'");
    LONG r = host.phone_set_volume(id, a, b, &req);
    request(io, "TSPI_phoneSetVolume", r, req);
  } else if (cmd == "ring" && w.size() == 3 && num(w[1], &a) && num(w[2], &b)) {
    LONG r = host.phone_set_ring(id, a, b, &req);
    request(io, "TSPI_phoneSetRing", r, req);
  } else if (cmd == "dev" && w.size() >= 2) {
    std::string params = join(w, 1);
    bool getlamp = params.rfind("GL:", 0) == 0;
    // Room for the answer: the two bytes printed further down are read from the end of this same
    // string after the call. "GL:5" grows from 4 to 6 bytes, with the pattern at index 4 and the
    // colour at index 5.
    if (getlamp) params += std::string(2, '\0');
    LONG r = host.phone_dev_specific(id, params, &req);
    if (getlamp && r == PHONEERR_NOMEM) {
      io.result("TSPI_phoneDevSpecific", r);
      return io.say("  the lamp's state is not known: the phone must watch its lamps ('phone <p> watch') and\n"
                    "  the PBX must have reported this lamp (a 'lamp' request, or the PBX's own change)");
    }
    // Must come before the answer is printed, since the two added bytes mean nothing unless the
    // request was accepted.
    if (r <= 0) return io.result("TSPI_phoneDevSpecific", r);
    if (getlamp) {
      std::size_t n = params.size();
      io.say("TSPI_phoneDevSpecific: LED pattern " + std::to_string((unsigned char)params[n - 2]) + ", colour " +
             std::to_string((unsigned char)params[n - 1]));
    } else {
      request(io, "TSPI_phoneDevSpecific", r, req);
    }
  } else {
    (void)c;
    io.error(std::string("usage:\n") + kPhoneConsoleHelp);
  }
}

}  // namespace host
