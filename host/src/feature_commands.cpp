// Console commands: park, pickup, unpark, forward, uui, gather, generate,
// tone, monitor. Calls are the numbers 'calls' shows, lines device IDs.
#include "feature_commands.h"

#include <cstdlib>

namespace host {

const char *const kLineFeatureHelp =
    "  park <call> [NN]         park a call on slot NN, or where the PBX chooses\n"
    "  pickup <line> <dest|-> [group]\n"
    "                           take over a call ringing at dest or in a pickup group\n"
    "  unpark <line> <NN>       take back the call parked on slot NN\n"
    "  forward <line> <all|busy|noanswer|busyna|outside> <dest> [rings] | forward <line> clear\n"
    "                           set or cancel the line's forwarding\n"
    "  uui <call> <text>|release send user-user information, or release what was received\n"
    "  gather <call> <id> <count> [term]   gather digits (count 0 cancels)\n"
    "  generate <call> <id> <digits>       send DTMF digits\n"
    "  tone <call> <id> <beep|busy|ringback|stop> [ms]\n"
    "  monitor <call> on|off    report each digit heard on a call\n";

namespace {

bool number(const std::string &s, DWORD *v) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *v = static_cast<DWORD>(std::strtoul(s.c_str(), nullptr, 10));
  return true;
}

bool call_of(const std::string &s, HTAPICALL *call, LineFeatureOutcome *o) {
  DWORD n = 0;
  if (!number(s, &n)) {
    o->error = "bad call number '" + s + "'";
    return false;
  }
  *call = call_handle(n);
  return true;
}

LineFeatureOutcome usage(const char *text) {
  LineFeatureOutcome o;
  o.handled = true;
  o.error = std::string("usage: ") + text;
  return o;
}

DWORD forward_mode(const std::string &m) {
  if (m == "all") return LINEFORWARDMODE_UNCOND;
  if (m == "busy") return LINEFORWARDMODE_BUSY;
  if (m == "noanswer") return LINEFORWARDMODE_NOANSW;
  if (m == "busyna") return LINEFORWARDMODE_BUSYNA;
  if (m == "outside") return LINEFORWARDMODE_UNCONDEXTERNAL;
  return 0;
}

DWORD tone_mode(const std::string &m) {
  if (m == "beep") return LINETONEMODE_BEEP;
  if (m == "busy") return LINETONEMODE_BUSY;
  if (m == "ringback") return LINETONEMODE_RINGBACK;
  if (m == "stop") return 0;
  return 0xFFFFFFFF;
}

}  // namespace

LineFeatureOutcome run_line_feature_command(Host &h, const std::vector<std::string> &a) {
  LineFeatureOutcome o;
  const std::string &cmd = a[0];
  std::size_t n = a.size() - 1;
  HTAPICALL call = nullptr;
  DWORD line = 0, id = 0, v = 0;
  DRV_REQUESTID req = 0;
  if (cmd == "park") {
    if (n < 1 || n > 2) return usage("park <call> [NN]");
    o.handled = true;
    if (!call_of(a[1], &call, &o)) return o;
    o.entry = "TSPI_linePark";
    o.result = h.park(call, n == 2 ? a[2] : "", &req);
  } else if (cmd == "pickup") {
    if (n < 2 || n > 3 || !number(a[1], &line)) return usage("pickup <line> <dest|-> [group]");
    o.handled = true;
    o.entry = "TSPI_linePickup";
    o.result = h.pickup(line, a[2] == "-" ? "" : a[2], n == 3 ? a[3] : "", &call, &req);
  } else if (cmd == "unpark") {
    if (n != 2 || !number(a[1], &line)) return usage("unpark <line> <NN>");
    o.handled = true;
    o.entry = "TSPI_lineUnpark";
    o.result = h.unpark(line, a[2], &call, &req);
  } else if (cmd == "forward") {
    if (n < 2 || n > 4 || !number(a[1], &line)) return usage("forward <line> <mode> <dest> [rings] | forward <line> clear");
    o.handled = true;
    DWORD mode = 0, rings = 0;
    if (a[2] == "clear") {
      if (n != 2) return usage("forward <line> clear");
    } else if ((mode = forward_mode(a[2])) == 0 || n < 3 || (n == 4 && !number(a[4], &rings))) {
      return usage("forward <line> <all|busy|noanswer|busyna|outside> <dest> [rings]");
    }
    o.entry = "TSPI_lineForward";
    o.result = h.forward(line, mode, mode != 0 ? a[3] : "", rings, &req);
  } else if (cmd == "uui") {
    if (n < 2) return usage("uui <call> <text>|release");
    o.handled = true;
    if (!call_of(a[1], &call, &o)) return o;
    if (a[2] == "release" && n == 2) {
      o.entry = "TSPI_lineReleaseUserUserInfo";
      o.result = h.release_uui(call, &req);
    } else {
      std::string text = a[2];
      for (std::size_t i = 3; i < a.size(); i++) text += " " + a[i];
      o.entry = "TSPI_lineSendUserUserInfo";
      o.result = h.send_uui(call, text, &req);
    }
  } else if (cmd == "gather") {
    if (n < 3 || n > 4 || !number(a[2], &id) || !number(a[3], &v)) return usage("gather <call> <id> <count> [term]");
    o.handled = true;
    if (!call_of(a[1], &call, &o)) return o;
    o.entry = "TSPI_lineGatherDigits";
    o.result = h.gather(call, id, v, n == 4 ? a[4] : "", 5000, 5000);
  } else if (cmd == "generate") {
    if (n != 3 || !number(a[2], &id)) return usage("generate <call> <id> <digits>");
    o.handled = true;
    if (!call_of(a[1], &call, &o)) return o;
    o.entry = "TSPI_lineGenerateDigits";
    o.result = h.generate_digits(call, id, a[3]);
  } else if (cmd == "tone") {
    DWORD mode = n >= 3 ? tone_mode(a[3]) : 0xFFFFFFFF, ms = 1000;
    if (n < 3 || n > 4 || !number(a[2], &id) || mode == 0xFFFFFFFF || (n == 4 && !number(a[4], &ms)))
      return usage("tone <call> <id> <beep|busy|ringback|stop> [ms]");
    o.handled = true;
    if (!call_of(a[1], &call, &o)) return o;
    o.entry = "TSPI_lineGenerateTone";
    o.result = h.generate_tone(call, id, mode, ms);
  } else if (cmd == "monitor") {
    if (n != 2 || (a[2] != "on" && a[2] != "off")) return usage("monitor <call> on|off");
    o.handled = true;
    if (!call_of(a[1], &call, &o)) return o;
    o.entry = "TSPI_lineMonitorDigits";
    o.result = h.monitor_digits(call, a[2] == "on");
  } else {
    return o;
  }
  if (o.result > 0) {
    DWORD number_of_call = 0;
    o.text = o.entry + " sent as request " + std::to_string(o.result);
    if ((cmd == "pickup" || cmd == "unpark") && call_number_of(call, &number_of_call)) {
      o.text += " for the new call " + std::to_string(number_of_call);
      o.call = call;
    }
  }
  return o;
}

std::string line_feature_note(const Host &h, const Event &e) {
  if (e.kind != EventKind::Completion || e.result != 0) return "";
  std::string slot = h.parked_slot(e.request_id);
  return slot.empty() ? "" : "request " + std::to_string(e.request_id) + ": parked on " + slot;
}

}  // namespace host
