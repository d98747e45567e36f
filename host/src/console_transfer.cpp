// The console's transfer, conference and completion commands: each sends one
// request on calls the host knows and says which calls a request made.
#include "console_transfer.h"

#include <cstdlib>

namespace host {

// Turns typed transfer, conference and completion commands into single Host requests.
// transfer_command recognises the command, checks its argument count, resolves call and line words
// through ConsoleTools, sends the request and reports it. Requests that create calls hand back
// their handles at once, so the new calls can be named in the same message and used in the next
// command, as when setuptransfer is followed by completetransfer.
const char *const kTransferHelp =
    "  blindtransfer <number> [call]          hand a call to another number in one step\n"
    "  setuptransfer [call]                   put a call aside; a consultation call is made\n"
    "  completetransfer <held> <consult> [conference]\n"
    "                                         transfer the held call to the consultation party\n"
    "                                         (conference: join all three)\n"
    "  setupconference [call] | setupconference line <line>\n"
    "                                         a conference from a call, or from nothing on a line\n"
    "  prepareadd <conference>                put the conference aside for a further party\n"
    "  addconf <conference> <consult>         join a consultation call to the conference\n"
    "  removeconf <call>                      take a party out of a conference\n"
    "  completecall campon|callback|intrude|message [call]\n"
    "                                         ask the PBX to complete a busy or unanswered call\n"
    "  uncompletecall <line> <id>             cancel a completion\n";

namespace {

// Resolves the call named by word i of the command. call_arg expects the call right after the
// command word, so a two-word list is built: "blindtransfer 200 3" with i = 2 becomes
// "blindtransfer 3". When word i is absent the command goes alone and call_arg decides. On false
// the callers stop without a message of their own.
bool arg_call(const ConsoleTools &t, const std::string &cmd, const std::vector<std::string> &a, std::size_t i,
              HTAPICALL *out) {
  std::vector<std::string> v = {cmd};
  if (i < a.size()) v.push_back(a[i]);
  return t.call_arg(v, out);
}

// Reports a request made on a call; `more` is added only when the request was accepted.
void sent(const ConsoleTools &t, HTAPICALL call, const char *name, LONG r, const std::string &more = "") {
  if (r > 0) t.say("call " + t.call_name(call) + ": " + name + " sent as request " + std::to_string(r) + more);
  else t.result(name, r);
}

}  // namespace

// Returns false only for a command that isn't one of these, so the caller can try elsewhere. Usage
// errors and refused requests return true, as the command was dealt with. `a` must hold at least
// the command word.
bool transfer_command(Host &h, const std::vector<std::string> &a, const ConsoleTools &t) {
  const std::string &cmd = a[0];
  // Each name here needs a branch below, and each branch a name here: a command missing from this
  // list is never reached.
  static const char *const kNames[] = {"blindtransfer", "setuptransfer",  "completetransfer", "setupconference",
                                       "prepareadd",    "addconf",        "removeconf",       "completecall",
                                       "uncompletecall"};
  bool known = false;
  for (const char *k : kNames) known = known || cmd == k;
  if (!known) return false;
  // Checked after the name, so a foreign command is still passed back when no provider is loaded.
  if (!h.loaded()) {
    t.error("no provider loaded (use 'load')");
    return true;
  }
  // Counts the arguments without the command word, so a[n] is the last one.
  const std::size_t n = a.size() - 1;
  auto usage = [&](const char *u) {
    t.error(std::string("usage: ") + u);
    return true;
  };
  if (cmd == "blindtransfer") {
    if (n < 1 || n > 2) return usage("blindtransfer <number> [call]");
    HTAPICALL c;
    if (!arg_call(t, cmd, a, 2, &c)) return true;
    sent(t, c, "TSPI_lineBlindTransfer", h.blind_transfer(c, a[1]));
  } else if (cmd == "setuptransfer") {
    if (n > 1) return usage("setuptransfer [call]");
    HTAPICALL c, consult = nullptr;
    if (!arg_call(t, cmd, a, 1, &c)) return true;
    LONG r = h.setup_transfer(c, &consult);
    // The consultation call is named only when r > 0; otherwise the handle may still be null.
    sent(t, c, "TSPI_lineSetupTransfer", r, r > 0 ? ", consultation call " + t.call_name(consult) : "");
  } else if (cmd == "completetransfer") {
    if (n < 2 || n > 3 || (n == 3 && a[3] != "conference")) return usage("completetransfer <held> <consult> [conference]");
    HTAPICALL held, consult, conf = nullptr;
    // The second call is looked up only if the first was found, so one bad command gives one
    // error.
    if (!arg_call(t, cmd, a, 1, &held) || !arg_call(t, cmd, a, 2, &consult)) return true;
    const bool conference = n == 3;
    LONG r = h.complete_transfer(held, consult, conference ? LINETRANSFERMODE_CONFERENCE : LINETRANSFERMODE_TRANSFER,
                                 &conf);
    sent(t, held, "TSPI_lineCompleteTransfer", r, r > 0 && conference ? ", conference call " + t.call_name(conf) : "");
  } else if (cmd == "setupconference") {
    HTAPICALL c = nullptr, conf = nullptr, consult = nullptr;
    DWORD line = 0;
    // Either a line or a call is the starting point: with "line" c stays null, otherwise line
    // stays 0. "setupconference line" without a number is read as a call named "line".
    if (n == 2 && a[1] == "line") {
      if (!t.line_arg(a[2], &line)) return true;
    } else if (n > 1) {
      return usage("setupconference [call] | setupconference line <line>");
    } else if (!arg_call(t, cmd, a, 1, &c)) {
      return true;
    }
    LONG r = h.setup_conference(c, line, &conf, &consult);
    // Not reported through sent(), because in the line form there is no starting call to name.
    if (r > 0)
      t.say("TSPI_lineSetupConference sent as request " + std::to_string(r) + ", conference call " +
            t.call_name(conf) + ", consultation call " + t.call_name(consult));
    else t.result("TSPI_lineSetupConference", r);
  } else if (cmd == "prepareadd") {
    if (n != 1) return usage("prepareadd <conference>");
    HTAPICALL conf, consult = nullptr;
    if (!arg_call(t, cmd, a, 1, &conf)) return true;
    LONG r = h.prepare_add_to_conference(conf, &consult);
    sent(t, conf, "TSPI_linePrepareAddToConference", r, r > 0 ? ", consultation call " + t.call_name(consult) : "");
  } else if (cmd == "addconf") {
    if (n != 2) return usage("addconf <conference> <consult>");
    HTAPICALL conf, consult;
    if (!arg_call(t, cmd, a, 1, &conf) || !arg_call(t, cmd, a, 2, &consult)) return true;
    sent(t, conf, "TSPI_lineAddToConference", h.add_to_conference(conf, consult));
  } else if (cmd == "removeconf") {
    if (n != 1) return usage("removeconf <call>");
    HTAPICALL c;
    if (!arg_call(t, cmd, a, 1, &c)) return true;
    sent(t, c, "TSPI_lineRemoveFromConference", h.remove_from_conference(c));
  } else if (cmd == "completecall") {
    if (n < 1 || n > 2) return usage("completecall campon|callback|intrude|message [call]");
    const std::string &m = a[1];
    DWORD mode = m == "campon" ? LINECALLCOMPLMODE_CAMPON : m == "callback" ? LINECALLCOMPLMODE_CALLBACK
               : m == "intrude" ? LINECALLCOMPLMODE_INTRUDE : m == "message" ? LINECALLCOMPLMODE_MESSAGE : 0;
    // Zero marks a word that matched none of the four modes, refused before a call is looked up.
    if (mode == 0) return usage("completecall campon|callback|intrude|message [call]");
    HTAPICALL c;
    if (!arg_call(t, cmd, a, 2, &c)) return true;
    DWORD id = 0;
    // The ID filled in here is what 'uncompletecall' takes to cancel the completion.
    LONG r = h.complete_call(c, mode, &id);
    sent(t, c, "TSPI_lineCompleteCall", r, r > 0 ? ", completion ID " + std::to_string(id) : "");
  } else if (cmd == "uncompletecall") {
    if (n != 2) return usage("uncompletecall <line> <id>");
    DWORD line = 0;
    if (!t.line_arg(a[1], &line)) return true;
    char *end = nullptr;
    unsigned long id = std::strtoul(a[2].c_str(), &end, 10);
    // The empty test is needed because strtoul stops at the terminator of an empty string too,
    // which would pass as 0. Only decimal is taken: "0x10" stops at the x and is refused.
    if (a[2].empty() || *end != '\0' || id > 0xFFFFFFFFul) {
      t.error("bad completion ID '" + a[2] + "'");
      return true;
    }
    LONG r = h.uncomplete_call(line, static_cast<DWORD>(id));
    if (r > 0) t.say("line " + std::to_string(line) + ": TSPI_lineUncompleteCall sent as request " + std::to_string(r));
    else t.result("TSPI_lineUncompleteCall", r);
  } else {
    return false;
  }
  return true;
}

}  // namespace host
