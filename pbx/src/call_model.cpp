// The stand-in's calls and the events the call-control requests raise:
// make call offers the call at the extension dialled (or rings an outside
// party over a free trunk, which hears its seizure, the connect and the
// release like any port of the call), answer connects both parties, drop
// releases them, a ringing party is told the caller gave up, redirect moves
// the ringing to another extension; hold, unhold, swap hold, secure and
// dial change the call's state. With the caller's progress on, the caller's
// port hears dial tone, dials and hears ringback (proceeding on a trunk), a
// busy or unreachable destination, and its holds.
#include "pbx/call_model.h"

#include <algorithm>

#include "pbx/answers.h"
#include "pbx/call_events.h"
#include "pbx/outgoing_events.h"
#include "pbx/ports.h"

namespace pbx {
namespace {

// Function codes of the binary requests.
enum : std::uint8_t { kAN = 1, kDL = 6, kDR = 7, kHL = 9, kMC = 10, kRD = 14, kSC = 16, kSH = 20, kUH = 22 };
// The PBX's reason for refusing a new call at a port that is in a call
// already: one the provider maps to no TAPI error of its own, so that its
// record names it.
constexpr std::uint8_t kPortInCall = 5;

Bytes handle_bytes(std::uint32_t h) {
  Bytes b;
  put_u32(b, h);
  return b;
}

// The handle field of an event about a call: empty for a call no request
// made (one started at the telephone), as a handle of 0 names no call.
Bytes handle_field(std::uint32_t h) { return h != 0 ? handle_bytes(h) : Bytes{}; }

std::string text_at(const Bytes& q, std::size_t at, std::size_t* next) {
  if (at >= q.size()) {
    *next = at;
    return "";
  }
  std::size_t n = q[at];
  std::size_t end = std::min(q.size(), at + 1 + n);
  *next = end;
  return std::string(q.begin() + static_cast<std::ptrdiff_t>(at + 1), q.begin() + static_cast<std::ptrdiff_t>(end));
}

// The extension (or virtual extension) port of a dial number; "" for none.
std::string port_of_number(const Config& c, const std::string& number) {
  if (number.empty()) return "";
  for (std::size_t i = 0; i < c.extensions.size(); i++)
    if (c.extensions[i].number == number) return port_name(c.extension_port(i));
  for (std::size_t i = 0; i < c.virtual_extensions.size(); i++)
    if (c.number_of(c.virtual_port(i)) == number) return port_name(c.virtual_port(i));
  return "";
}

void add(std::vector<TimedEvent>& out, std::chrono::milliseconds d, const std::vector<Bytes>& frames, int call = 0) {
  for (const Bytes& f : frames) out.push_back(TimedEvent{d, f, call});
}

}  // namespace

std::vector<Bytes> connect_at(const Config& config, const ConnectParts& c) {
  ConnectParts p = c;
  const auto at = parse_port(c.port);
  for (std::size_t i = 0; at && p.far.empty() && i < config.virtual_extensions.size(); i++)
    if (config.virtual_port(i) == *at) p.far = c.other;
  return connect(p);
}

namespace {

// Both parties answered and connected; each connect names the provider's
// call of the request that party made, where the model knows it.
std::vector<Bytes> connected(const Config& config, const ModelCall& c) {
  // Only the party that picked up answered; the caller hears of it by the
  // connect alone (an answer at the caller's port would announce a second,
  // answered call there).
  std::vector<Bytes> all;
  if (!c.outside) all.push_back(answer(c.b, c.bkey, "", c.a));
  ConnectParts pa;
  pa.port = c.a;
  pa.other = c.b;
  pa.key = c.akey;
  if (c.ahandle != 0) pa.handle = handle_bytes(c.ahandle);
  for (auto& p : connect_at(config, pa)) all.push_back(p);
  ConnectParts pb;
  pb.port = c.b;
  pb.other = c.a;
  pb.key = c.bkey;
  if (c.bhandle != 0) pb.handle = handle_bytes(c.bhandle);
  // A trunk's call went out for the caller, whose number it carries; its
  // connected party is the number it dialled.
  if (c.outside) {
    pb.origin = "EO";
    pb.caller = config.number_of(*parse_port(c.a));
  }
  for (auto& p : connect_at(config, pb)) all.push_back(p);
  return all;
}

// Released by port `by`: the other party first, the one that hung up last
// (a trunk too: its call ends with the caller's).
std::vector<Bytes> released(const ModelCall& c, const std::string& by) {
  const std::string& other = by == c.a ? c.b : c.a;
  return {released_at(c, other), released_at(c, by)};
}

// "OH" at the port that put the call on hold.
Bytes held_at(const ModelCall& c, const std::string& port) {
  bool caller = c.a == port;
  return on_hold(port, caller ? c.akey : c.bkey, "", caller ? c.b : c.a, 1);
}

// The connect at the port that takes its held call back, naming the port's
// call by its handle: a trunk's line would take an unnamed connect for the
// call active there (a consultation call at dial tone, say).
std::vector<Bytes> retrieved_at(const Config& config, const ModelCall& c, const std::string& port) {
  bool caller = c.a == port;
  ConnectParts p;
  p.port = port;
  p.other = caller ? c.b : c.a;
  p.key = caller ? c.akey : c.bkey;
  const std::uint32_t h = caller ? c.ahandle : c.bhandle;
  if (h != 0) p.handle = handle_bytes(h);
  return connect_at(config, p);
}

// The port's handle of its call c; a handle the model did not know yet is
// learnt from the request that names the call.
void learn_handle(ModelCall& c, const std::string& port, std::uint32_t handle) {
  std::uint32_t& h = c.a == port ? c.ahandle : c.bhandle;
  if (h == 0) h = handle;
}

// A telephone shows a call on the key it came to, or, a call with a trunk,
// on its own line key for that trunk: a request about the call may name
// either. Another key shows another call (a virtual extension's, say).
bool shown_on_key(const Config& config, const std::string& port, int call_key, const std::string& party, int key) {
  if (call_key == key) return true;
  const auto at = parse_port(port);
  const auto far = parse_port(party);
  if (!at || !far || port_kind(*at) != PortKind::Extension || port_kind(*far) != PortKind::Trunk) return false;
  const std::size_t i = port_number(*at) - 1;
  if (port_number(*at) == 0 || i >= config.extensions.size()) return false;
  for (const KeyDef& k : config.extensions[i].keys)
    if (k.key == key && k.port == *far) return true;
  return false;
}

bool busy_port(const std::map<int, ModelCall>& calls, const std::string& port) {
  for (const auto& [id, c] : calls)
    if (c.a == port || c.b == port) return true;
  return false;
}

// The port talks, dials or hears a tone on one of the calls (a trunk: carries
// one), so it cannot start another; a held call, or one only offered to the
// port, leaves it free. Only where the model plays the caller's set (caller
// progress): without it the caller's port is no telephone of the model.
// A held call is aside at the port that holds it; its other party is in it
// still, listening to it held, unless it holds the call as well.
bool held_by_other(const ModelCall& c, const std::string& port) {
  return c.state == ModelCall::State::Held && !c.held_by.empty() && !c.holds(port) && (c.a == port || c.b == port);
}

// The port talks, dials or hears a tone on one of the calls: a call it
// holds, or one only offered to it, is not active there.
bool active_call(const std::map<int, ModelCall>& calls, const std::string& port) {
  for (const auto& [id, c] : calls)
    if ((c.a == port && c.state != ModelCall::State::Held) || (c.b == port && c.state == ModelCall::State::Connected) ||
        held_by_other(c, port))
      return true;
  return false;
}

bool engaged(const std::map<int, ModelCall>& calls, const std::string& port) {
  const bool trunk = port_kind(*parse_port(port)) == PortKind::Trunk;
  for (const auto& [id, c] : calls) {
    if (c.a != port && c.b != port) continue;
    if (trunk || held_by_other(c, port) ||
        (c.state != ModelCall::State::Held && (c.a == port || c.state == ModelCall::State::Connected)))
      return true;
  }
  return false;
}

}  // namespace

bool CallModel::conferenced(const std::string& port) const {
  for (const auto& [n, c] : conferences_)
    if (c.owner == port || std::find(c.parties.begin(), c.parties.end(), port) != c.parties.end()) return true;
  return false;
}

bool CallModel::shows_party(const std::string& port, const std::string& party) const {
  for (const auto& [id, c] : calls_)
    if ((c.a == port && c.caller_knows() == party) || (c.b == port && c.callee_knows() == party)) return true;
  for (const auto& entry : conferences_) {
    const auto& c = entry.second;
    auto in = [&](const std::string& p) { return std::find(c.parties.begin(), c.parties.end(), p) != c.parties.end(); };
    if ((c.owner == port && in(party)) || (c.owner == party && in(port))) return true;
  }
  return false;
}

void CallModel::forget_handle(const std::string& port, std::uint32_t handle) {
  if (handle == 0) return;
  auto forget = [&](ModelCall& c) {
    if (c.a == port && c.ahandle == handle) c.ahandle = 0;
    if (c.b == port && c.bhandle == handle) c.bhandle = 0;
  };
  for (auto& [id, c] : calls_) forget(c);
  for (auto& [slot, p] : parked_) forget(p.call);
}

void CallModel::forget_handles() {
  for (auto& [id, c] : calls_) c.ahandle = c.bhandle = 0;
  for (auto& [slot, p] : parked_) p.call.ahandle = p.call.bhandle = 0;
}

bool CallModel::engaged_port(const std::string& port) const {
  const auto at = parse_port(port);
  const bool trunk = at && port_kind(*at) == PortKind::Trunk;
  if (!options_.caller_progress && !trunk) return false;
  return engaged(calls_, port) || engaged_aside(port);
}

bool CallModel::engaged_aside(const std::string& port) const {
  // A party whose call the other party parked waits in the slot, in that
  // call still.
  return waiting_parked(port) || conferenced(port);
}

bool CallModel::waiting_parked(const std::string& port) const {
  for (const auto& [slot, p] : parked_)
    if (p.parked == port) return true;
  return false;
}

bool CallModel::rung_by_trunk(const std::string& port) const {
  for (const auto& [id, c] : calls_) {
    const auto party = parse_port(c.callee_knows());
    if (c.b == port && c.state == ModelCall::State::Ringing && party && port_kind(*party) == PortKind::Trunk)
      return true;
  }
  return false;
}

Bytes released_at(const ModelCall& c, const std::string& port) {
  const bool caller = c.a == port;
  const std::string& other = caller ? c.caller_knows() : c.a;
  const int key = caller ? c.akey : c.bkey;
  // The holder's set shows the call held, not talking: only the release of
  // a held call takes it away there.
  if (c.holds(port)) return held_released(port, key, "", other);
  return disconnect(port, key, "", other);
}

std::vector<Bytes> ringing_ended(const ModelCall& c, char reason) {
  return {stop_offer(c.b, c.bkey, "", c.callee_knows(), reason),
          c.from_outside ? stop_offer(c.a, c.akey, "", c.caller_knows(), reason) : released_at(c, c.a)};
}

int CallModel::now_of(int id, std::string* port) const {
  // Each step leads to a later id, so the walk ends. A party replaced in a
  // call was so before the call moved on.
  for (;;) {
    if (auto r = replaced_.find(id); port != nullptr && r != replaced_.end())
      for (const auto& [left, joined] : r->second)
        if (*port == left) *port = joined;
    auto m = moved_.find(id);
    if (m == moved_.end()) return id;
    if (port != nullptr && *port == m->second.left) *port = m->second.joined;
    id = m->second.id;
  }
}

bool CallModel::goes_on(int id) const {
  if (calls_.count(id) != 0) return true;
  for (const auto& [slot, p] : parked_)
    if (p.id == id) return true;
  for (const auto& [n, c] : conferences_)
    if (!c.party_of(id).empty()) return true;
  return false;
}

void CallModel::forget_ended_moves() {
  std::erase_if(moved_, [&](const auto& m) { return !goes_on(now_of(m.first, nullptr)); });
  std::erase_if(replaced_, [&](const auto& r) { return !goes_on(now_of(r.first, nullptr)); });
}

void CallModel::moved(int from, int to, const std::string& left, const std::string& joined) {
  // Recorded before the others are weighed: a move that led to `from` leads
  // on to `to` now.
  moved_[from] = Moved{to, left, joined};
  forget_ended_moves();
}

void CallModel::replaced(int id, const std::string& left, const std::string& joined) {
  if (left == joined) return;
  replaced_[id].emplace_back(left, joined);
  forget_ended_moves();
}

std::string ModelConference::party_of(int id) const {
  for (const auto& [party, from] : came_from)
    if (from == id && std::find(parties.begin(), parties.end(), party) != parties.end() &&
        std::find(ringing.begin(), ringing.end(), party) == ringing.end())
      return party;
  return "";
}

std::vector<Bytes> CallModel::end_call(int id) {
  const int now = now_of(id, nullptr);
  if (calls_.erase(now) == 0) {
    std::erase_if(parked_, [&](const auto& p) { return p.second.id == now; });
    for (auto& [n, c] : conferences_) {
      const std::string party = c.party_of(now);
      if (party.empty()) continue;
      c.parties.erase(std::remove(c.parties.begin(), c.parties.end(), party), c.parties.end());
      c.left(party);
    }
  }
  std::vector<TimedEvent> out;
  ring_free_call_backs(out);
  std::vector<Bytes> heard;
  for (TimedEvent& e : out) heard.push_back(std::move(e.payload));
  return heard;
}

std::vector<Bytes> CallModel::release_of(int id, const std::string& port) const {
  std::string at = port;
  const int now = now_of(id, &at);
  if (at.empty()) return {};
  auto it = calls_.find(now);
  if (it == calls_.end()) {
    // Parked since: the party waiting there hangs up, as it would itself.
    for (const auto& [slot, p] : parked_)
      if (p.id == now) return parked_release(slot, p, at);
    // Joined to a conference: its party leaves it, the owner's call with
    // it ends.
    for (const auto& [n, c] : conferences_) {
      const std::string party = c.party_of(now);
      if (party.empty()) continue;
      if (at == party) return {c.released_at(party)};
      if (at == c.owner) return {disconnect(c.owner, 0, "", party)};
      return {};
    }
    return {};
  }
  if (it->second.a != at && it->second.b != at) return {};
  const ModelCall& c = it->second;
  // Joined, by a transfer, to a party whose set still rings: that party
  // stops ringing, as when a caller gives up.
  if (c.state == ModelCall::State::Ringing) return {ringing_ended(c, '1')[at == c.b ? 0 : 1]};
  return {released_at(c, at)};
}

// The caller stays in a call that reached nobody until it hangs up.
int CallModel::keep_refused(ModelCall c, const std::string& heard) {
  c.b.clear();
  c.bkey = 0;
  c.bhandle = 0;
  c.outside = false;
  c.heard = heard;
  c.state = ModelCall::State::Refused;
  calls_[next_id_] = c;
  return next_id_++;
}

bool CallModel::place(const Config& config, ModelCall c, const std::string& dest, std::chrono::milliseconds now,
                      std::vector<TimedEvent>& out, bool dial_tone_first) {
  const bool progress = options_.caller_progress;
  std::string to = forwarded(config, port_of_number(config, dest));
  if (to.empty() && !dest.empty()) to = outgoing_trunk(config);  // an outside number
  if (!to.empty() && port_kind(*parse_port(to)) == PortKind::Trunk) {
    c.b = to;
    c.outside = true;
  } else if (to.empty()) {
    if (progress && !dest.empty()) {
      // A number nobody has and no way out: special information.
      if (dial_tone_first) add(out, now, {dial_tone(c.a, c.akey, "", "", handle_field(c.ahandle))});
      add(out, now, {dialing(c.a, c.akey, "", "", dest), special_info(c.a, c.akey)});
      keep_refused(c, "");
    }
    return false;  // nothing dialled yet, or nobody to ring
  } else {
    c.b = to;
  }
  // Its own number (dialled, or forwarded back to it) gives the caller busy:
  // a telephone is never offered its own call.
  const bool own = c.b == c.a;
  if (own && !progress) return false;
  // A telephone in a call (ringing there too) is not rung by another: the
  // caller hears busy whether or not its set is played. Rung on the key its
  // first call rings on, the second offering would take that call's place.
  // A party in a conference talks there, and is in a call too.
  const bool engaged_party = !c.outside && (busy_port(calls_, c.b) || waiting_parked(c.b) || conferenced(c.b));
  if (progress) {
    std::vector<Bytes> start;
    if (dial_tone_first) start.push_back(dial_tone(c.a, c.akey, "", c.outside ? c.b : "", handle_field(c.ahandle)));
    start.push_back(dialing(c.a, c.akey, "", c.b, dest));
    add(out, now, start);
    if (own || engaged_party) {
      add(out, now, busy(c.a, c.akey, "", c.b));
      keep_refused(c, c.b);
      return true;
    }
  } else if (engaged_party) {
    // Told nothing of the busy party, the port knows none: its release
    // names what the port was told (nobody, as a rule).
    keep_refused(c, c.heard);
    return true;
  }
  c.state = ModelCall::State::Ringing;
  c.ringing_untold = !progress;
  int id = next_id_++;
  calls_[id] = c;
  if (!c.outside) {
    add(out, now, script_internal_offered(c.a, c.b, config.number_of(*parse_port(c.a))));
    if (progress) add(out, now, ringback(c.a, c.akey, "", c.b));
    return true;
  }
  ModelCall& m = calls_[id];
  // The trunk is seized for the caller and sends the number out.
  add(out, now, {dial_tone(m.b, m.bkey, "", m.a), dialing(m.b, m.bkey, "", m.a, dest)});
  if (progress) add(out, now, proceeding(m.a, m.akey, "", m.b));
  switch (options_.far_end) {
    case FarEnd::NeverAnswers: break;
    case FarEnd::Unavailable:
      if (progress) {
        // The trunk is released behind the special information; the caller
        // hears it until it hangs up.
        // The caller that has given up by then hears nothing more. Until
        // the special information names nobody, its port knows the trunk.
        const bool at_once = options_.far_end_delay.count() == 0;
        const int refused = keep_refused(m, at_once ? "" : m.b);
        add(out, options_.far_end_delay, {special_info(m.a, m.akey)}, refused);
        out.back().heard = "";
        const Bytes gone = disconnect(m.b, m.bkey, "", m.a);
        ModelCall trunk;
        trunk.a = m.b;
        trunk.akey = m.bkey;
        const std::string caller = m.a;
        calls_.erase(id);
        if (at_once) {
          add(out, options_.far_end_delay, {gone});
          break;
        }
        // The trunk carries the call, alone, until its release goes out: a
        // call seizing it meanwhile would take that release for its own.
        add(out, options_.far_end_delay, {gone}, keep_refused(trunk, caller));
        out.back().ends_call = true;
        break;
      }
      [[fallthrough]];
    case FarEnd::Busy:
    case FarEnd::Rejects:
      if (progress) {
        // The caller hears it until it hangs up: its drop releases the call.
        // A caller that hung up first hears nothing more of it.
        add(out, options_.far_end_delay, busy(m.a, m.akey, "", m.b, options_.far_end == FarEnd::Rejects ? '2' : 0), id);
        break;
      }
      // Both parties are in the call until its release goes out.
      add(out, options_.far_end_delay, released(m, m.b), id);
      if (options_.far_end_delay.count() == 0) calls_.erase(id);
      else out.back().ends_call = true;
      break;
    case FarEnd::Answers:
    case FarEnd::Releases:
      m.state = ModelCall::State::Connected;
      // Told only while the call goes on: a caller that gave up by then
      // hears nothing more of the far end.
      add(out, options_.far_end_delay, connected(config, m), id);
      if (options_.far_end == FarEnd::Releases) {
        // The call goes on until the far end hangs up: its caller is in it
        // till then and starts no other call.
        const std::chrono::milliseconds at = options_.far_end_delay + options_.release_delay;
        const std::size_t from = out.size();
        charge_at_end(m, at, out);
        add(out, at, released(m, m.b));
        for (std::size_t i = from; i < out.size(); i++) out[i].call = id;
        out[out.size() - 2].release_at = m.a;
        out.back().release_at = m.b;
        if (at.count() == 0) calls_.erase(id);
        else out.back().ends_call = true;
      }
      break;
  }
  return true;
}

std::vector<ModelCall> CallModel::calls() const {
  std::vector<ModelCall> r;
  for (const auto& [id, c] : calls_) r.push_back(c);
  return r;
}

std::vector<ModelConference> CallModel::conferences() const {
  std::vector<ModelConference> r;
  for (const auto& [n, c] : conferences_) r.push_back(c);
  return r;
}

std::vector<std::string> CallModel::parked_parties() const {
  std::vector<std::string> r;
  for (const auto& [slot, p] : parked_) r.push_back(p.parked);
  return r;
}

std::string CallModel::forwarded(const Config& config, std::string to) const {
  // An extension's unconditional forwarding (slot 1), or its busy one (slot
  // 2, or 4: busy or no answer) while it is in a call, sends the call on;
  // a chain is followed as far as it goes without a loop.
  std::vector<std::string> seen;
  while (!to.empty() && std::find(seen.begin(), seen.end(), to) == seen.end()) {
    seen.push_back(to);
    auto it = forwards_.find(to);
    if (it == forwards_.end()) break;
    const auto& slots = it->second.slots;
    std::string dest = slots[0];
    if (dest.empty() && (busy_port(calls_, to) || waiting_parked(to))) dest = !slots[1].empty() ? slots[1] : slots[3];
    std::string next = port_of_number(config, dest);
    if (next.empty()) break;
    to = next;
  }
  return to;
}

std::vector<TimedEvent> CallModel::on_request(const Config& config, const Bytes& q) {
  std::vector<TimedEvent> out = apply_request(config, q);
  ring_free_call_backs(out);
  return out;
}

std::vector<TimedEvent> CallModel::apply_request(const Config& config, const Bytes& q) {
  std::vector<TimedEvent> out;
  if (q.size() >= 8 && q[0] == 'C') return on_command(q);
  if (q.size() < 8 || q[0] != 'R') return out;
  const std::uint8_t func = q[1];
  const std::string port = port_name(get_u16(q, 2));
  const std::uint32_t handle = get_u32(q, 4);
  const std::chrono::milliseconds now{0};
  auto find = [&](auto pred) {
    for (auto it = calls_.begin(); it != calls_.end(); ++it)
      if (pred(it->second)) return it;
    return calls_.end();
  };
  // The call ringing at the port that a request naming a key and a party
  // (an answer, a redirect) is of: the one ringing on that key from that
  // party. A call from the same party ringing on another key is another
  // call, and so is one from another party: only a request naming nobody
  // takes the first to ring on the key.
  const int named_key = q.size() > 8 ? q[8] : 0;
  auto ringing_named = [&]() {
    const std::string named = q.size() > 11 && q[9] == 2 ? port_name(get_u16(q, 10)) : "";
    auto rings_on_key = [&](const ModelCall& c) {
      return c.b == port && c.state == ModelCall::State::Ringing &&
             shown_on_key(config, port, c.bkey, c.callee_knows(), named_key);
    };
    auto it = find([&](const ModelCall& c) { return rings_on_key(c) && !named.empty() && c.callee_knows() == named; });
    if (it == calls_.end() && named.empty()) it = find(rings_on_key);
    return it;
  };

  if (on_transfer(config, q, out)) return out;
  switch (func) {
    case kMC: {
      // Playing the caller's set too, the PBX gives it one active call; a
      // port in a conference talks there (a party whose call the other party
      // set a conference up from is in it already, if told nothing). A trunk
      // carries one call whether the callers' sets are played or not.
      if (engaged_port(port)) {
        answer_ = result_payload(q, 1, kPortInCall);
        break;
      }
      // The provider gives a handle again only once it let go of the call
      // that had it: a request naming the handle is this call's from now on.
      forget_handle(port, handle);
      ModelCall c;
      c.a = port;
      c.akey = q.size() > 8 ? q[8] : 0;
      c.ahandle = handle;
      std::size_t next = 0;
      std::string dest = text_at(q, 9, &next);
      if (dest.empty() && options_.caller_progress) {
        // Dial tone only: the number comes with a dial request.
        c.state = ModelCall::State::Dialling;
        calls_[next_id_++] = c;
        add(out, now, {dial_tone(c.a, c.akey, "", "", handle_bytes(handle))});
        break;
      }
      // A make call that reaches nobody (no number, the caller's own, none
      // to ring and no trunk free) while the caller's set is not played is
      // refused: nothing tells the port of it, so its success would leave
      // the provider a call the PBX never had, and that call's drop, naming
      // no call the PBX knows, would end another of the port.
      if (!place(config, c, dest, now, out)) {
        if (out.empty()) answer_ = result_payload(q, 1, 0);
        return out;
      }
      break;
    }
    case kDL: {
      // A dial the PBX does not carry out is refused: its success would
      // leave the call at dial tone for good. Digits dialled on a talking
      // call go out on it, as tones to the far party, and change nothing
      // here. Without a call at dial tone or talking, or without a number,
      // there is nothing to dial; a number that rings nobody, with nothing
      // told of it, leaves the call at dial tone.
      // The call at dial tone is the one the dial names by its handle, or a
      // consultation the PBX has not heard named yet (its first dial names
      // it); one known by another handle is another call's, which the
      // provider did not ask to dial.
      auto it = find([&](const ModelCall& c) {
        return c.a == port && c.state == ModelCall::State::Dialling && c.ahandle == handle && handle != 0;
      });
      if (it == calls_.end())
        it = find([&](const ModelCall& c) {
          return c.a == port && c.state == ModelCall::State::Dialling && c.ahandle == 0;
        });
      std::size_t next = 0;
      const std::string dest = text_at(q, 8, &next);
      const bool talking = find([&](const ModelCall& c) {
                             return (c.a == port || c.b == port) && c.state == ModelCall::State::Connected;
                           }) != calls_.end();
      if (it == calls_.end() && talking && !dest.empty()) break;
      if (it == calls_.end() || dest.empty()) {
        answer_ = result_payload(q, 1, 0);
        break;
      }
      const int id = it->first;
      const ModelCall waiting = it->second;
      ModelCall c = waiting;
      calls_.erase(it);
      if (c.ahandle == 0) c.ahandle = handle;  // a consultation call is named first by its dial
      if (!place(config, c, dest, now, out, false) && out.empty()) {
        calls_[id] = waiting;
        answer_ = result_payload(q, 1, 0);
      }
      break;
    }
    case kAN: {
      // The ringing call of the party the answer names: with two calls
      // ringing at the port, the one answered is the one connected. A port
      // with a call active answers no other (one waiting in a park slot is
      // in its call still): that call's progress would name no call among
      // two.
      if (options_.caller_progress && (active_call(calls_, port) || engaged_aside(port))) {
        answer_ = result_payload(q, 1, 0);
        break;
      }
      auto it = ringing_named();
      // Nothing rings there any more (its caller gave up while the request
      // waited; one naming a party whose call stopped ringing is not
      // another's): the answer fails, as it would at a telephone.
      if (it == calls_.end()) {
        answer_ = result_payload(q, 1, 0);
        break;
      }
      it->second.bhandle = handle;
      it->second.offered_from.clear();  // it hears its caller now
      it->second.heard.clear();         // and its caller hears of it
      // Each party is told it talks: a caller that held the call (one
      // transferred to the ringing party) no longer shows it held.
      it->second.held_by.clear();
      it->second.bkey = named_key;
      it->second.state = ModelCall::State::Connected;
      add(out, now, connected(config, it->second));
      break;
    }
    case kDR: {
      // The call the request names by its handle; else the port's call with
      // the party the drop names; a drop naming nobody takes one not held
      // aside at the port, else any of its calls. A call going on with the
      // handle is named before a parked one: the provider gives a handle
      // again only once it let go of the call that had it.
      const std::string named = q.size() > 11 && q[9] == 2 ? port_name(get_u16(q, 10)) : "";
      const int key = q.size() > 8 ? q[8] : 0;
      auto it = find([&](const ModelCall& c) { return handle != 0 && (c.ahandle == handle || c.bhandle == handle); });
      if (it == calls_.end() && handle != 0 && release_parked(port, handle, out)) break;
      // The party the port was told of (a ringing party: the one it was
      // offered the call from), and the key it shows the call on.
      auto party_at = [&](const ModelCall& c) { return c.a == port ? c.caller_knows() : c.callee_knows(); };
      auto key_at = [&](const ModelCall& c) { return c.a == port ? c.akey : c.bkey; };
      // A provider's call the PBX does not know by its handle is one the
      // port learnt of from events alone: the port shows it with the party
      // and on the key it was told. A call the port knows by another handle,
      // or one it was told it calls a party on (a call-back that just rang
      // it, a consultation ringing), is not the one a drop naming nobody
      // ends: that call ended at the PBX already, and its late drop must not
      // end another.
      auto own = [&](const ModelCall& c) { return c.a == port ? c.ahandle : c.bhandle; };
      auto on_key = [&](const ModelCall& c) { return shown_on_key(config, port, key_at(c), party_at(c), key); };
      if (it == calls_.end() && !named.empty()) {
        // A call the port named by its own handle is not one it learnt of
        // from events: a drop by another handle naming its party is a late
        // one of an earlier call with that party (a caller that met busy, a
        // new call to the same party) and must not end it.
        it = find([&](const ModelCall& c) {
          return (c.a == port || c.b == port) && party_at(c) == named && (handle == 0 || (on_key(c) && own(c) == 0));
        });
      } else if (it == calls_.end()) {
        // A call offered to the port shows its caller there: a drop naming
        // nobody is not of it either.
        auto unnamed = [&](const ModelCall& c) {
          if (c.a != port && c.b != port) return false;
          if (handle == 0) return true;
          const bool calling = c.a == port && !c.from_outside && !party_at(c).empty();
          const bool offered = c.b == port && c.state == ModelCall::State::Ringing;
          return own(c) == 0 && !calling && !offered;
        };
        it = find([&](const ModelCall& c) { return unnamed(c) && c.state != ModelCall::State::Held; });
        if (it == calls_.end()) it = find(unnamed);
      }
      if (it == calls_.end() && release_parked(port, 0, out)) break;
      if (it == calls_.end()) {
        // Already released at the PBX (a blind transfer, say): the port is
        // told once more, naming the party the drop names so that the port's
        // call can be found. Not while the port shows a call with that party
        // still (the drop a late one of a copy of that call the port's line
        // kept on another key, say): the port takes the release for that
        // call, which would end there and talk on here.
        if (named.empty() || !shows_party(port, named)) add(out, now, {disconnect(port, key, "", named)});
        break;
      }
      ModelCall c = it->second;
      calls_.erase(it);
      if (c.state == ModelCall::State::Ringing && !c.outside) {
        // The ringing party stops ringing; the caller is released, or, a
        // trunk bringing a call from outside, stops offering it too.
        const char reason = port == c.a ? '1' : '2';
        add(out, now, ringing_ended(c, reason));
      } else if (c.b.empty()) {
        // A consultation call still at dial tone, or a caller that reached
        // nobody. The release names the party the port was told of by now,
        // not the one the drop names: the drop may have been built before
        // the port heard the last of its call (a far party's special
        // information comes late), and the release comes behind that.
        add(out, now, {disconnect(port, c.akey, "", c.heard)});
      } else {
        charge_at_end(c, now, out);
        add(out, now, released(c, port));
      }
      break;
    }
    case kRD: {
      // A redirect the PBX does not carry out (nothing rings at the port on
      // the key from the party it names, nobody has the number) is refused:
      // its success would tell TAPI the call went where it never rings, and
      // another call ringing there would be sent on in its stead. A call
      // out on a trunk rings at the far end, not at the trunk's port.
      auto it = ringing_named();
      if (it != calls_.end() && it->second.outside) it = calls_.end();
      std::size_t at = 9 + (q.size() > 9 ? q[9] : 0) + 1;  // behind the key and the port field
      std::size_t next = 0;
      const std::string to = port_of_number(config, text_at(q, at, &next));
      if (it == calls_.end() || to.empty()) {
        answer_ = result_payload(q, 1, 0);
        break;
      }
      // A telephone is never offered its own call: a redirect back to the
      // caller is refused and the call rings on where it was, as is one to
      // a telephone where a trunk's call rings, or to the port it rings at
      // (it would stop ringing there and ring again as a second call from
      // the same party, which the port's answer in flight would take).
      if (to == it->second.a || to == port || rung_by_trunk(to)) {
        answer_ = result_payload(q, 1, 0);
        break;
      }
      // The port knows the call by the party it was offered from; the new
      // party is offered it from the caller.
      add(out, now, {stop_offer(port, it->second.bkey, "", it->second.callee_knows(), '1')});
      // A caller at an extension hears the call ring on where it went: its
      // port learns the new party, which the call's release will name. One
      // told nothing (a trunk bringing the call from outside, a set not
      // played, a party a transfer joined to the call) knows the call by the
      // party it knew until the new one answers.
      const auto caller = parse_port(it->second.a);
      const bool told = options_.caller_progress && caller && port_kind(*caller) == PortKind::Extension &&
                        it->second.caller_follows_ringing();
      replaced(it->first, port, to);
      it->second.rings_on_at(to, told);
      add(out, now, script_internal_offered(it->second.a, to, config.number_of(*parse_port(it->second.a))));
      if (told) add(out, now, ringback(it->second.a, it->second.akey, "", to, "RD"));
      break;
    }
    case kHL: {
      // The call the request names by its handle, else the one the port
      // talks on: a call that only rings there, or one it holds already,
      // is not the one put on hold. A call its far party holds is the
      // port's still (the port hears it held): it may hold it too.
      auto it = find([&](const ModelCall& c) {
        return handle != 0 && c.known_at(port, handle);
      });
      // The call named still rings at the far party (one the port made, or
      // one its far party sent on, the port told so or not): nothing talks
      // there to be held, and a call held before it is answered would ring
      // on nowhere, then talk, taken back, with a party that never
      // answered.
      if (it != calls_.end() && it->second.state == ModelCall::State::Ringing && it->second.a == port) {
        answer_ = result_payload(q, 1, 0);
        break;
      }
      // Only a call the port knows by no handle may be the one a handle the
      // model does not know names: one it knows by another handle is another
      // call of the provider's, and holding it for a call the PBX no longer
      // has (parked, ended) would tell the port, by an "OH" naming no call,
      // that its other call is held.
      auto unnamed = [&](const ModelCall& c) { return handle == 0 || (c.a == port ? c.ahandle : c.bhandle) == 0; };
      if (it == calls_.end())
        it = find([&](const ModelCall& c) {
          return (c.a == port || c.b == port) && c.state == ModelCall::State::Connected && unnamed(c);
        });
      if (it == calls_.end()) it = find([&](const ModelCall& c) { return held_by_other(c, port) && unnamed(c); });
      // Nothing there to hold: refused, as a telephone refuses it. Taken as
      // done, the provider would hold a call the PBX goes on with.
      if (it == calls_.end()) {
        answer_ = result_payload(q, 1, 0);
        break;
      }
      it->second.state = ModelCall::State::Held;
      if (options_.caller_progress) {
        add(out, now, {held_at(it->second, port)});
        it->second.hold_at(port);
      }
      break;
    }
    case kSH: {
      // The talking call goes on hold for the transfer to the held one.
      auto talking = find([&](const ModelCall& c) { return (c.a == port || c.b == port) && c.state == ModelCall::State::Connected; });
      if (options_.caller_progress && talking != calls_.end()) {
        auto held = find([&](const ModelCall& c) { return (c.a == port || c.b == port) && c.state == ModelCall::State::Held; });
        talking->second.state = ModelCall::State::Held;
        add(out, now, {held_at(talking->second, port)});
        talking->second.hold_at(port);
        // The port talks on the held call again, and hears so; a far party
        // holding it too keeps it aside.
        if (held != calls_.end()) {
          held->second.take_back_at(port);
          if (held->second.held_by.empty()) held->second.state = ModelCall::State::Connected;
          add(out, now, retrieved_at(config, held->second, port));
        }
        break;
      }
      [[fallthrough]];
    }
    case kUH: {
      // A port with another call ringing out, talking, hearing a tone or
      // waiting in a park slot takes none back (as it answers none): with
      // two active, the progress of one would name no call. A consultation
      // call at dial tone is one: the dialling and ringback of its number
      // would go to the call taken back. A conference the port owns is no
      // call it takes back either, its set played or not: set aside for a
      // further party, it waits for that party's add, and the port was told
      // it holds it.
      const bool owns_conference = std::any_of(conferences_.begin(), conferences_.end(),
                                               [&](const auto& n) { return n.second.owner == port; });
      const bool other_active = find([&](const ModelCall& c) {
                                  return c.state != ModelCall::State::Held &&
                                         (c.a == port || (c.b == port && c.state == ModelCall::State::Connected));
                                }) != calls_.end();
      if ((options_.caller_progress && (other_active || engaged_aside(port))) || owns_conference) {
        answer_ = result_payload(q, 1, 0);
        break;
      }
      // The held call the request names by its handle, else the port's first.
      // An unhold's handle names the call taken back: one naming another
      // call of the port (one that talks), or no call while the held one is
      // known by another handle, is refused. Taken back under that handle,
      // the held call went on with two calls named by it, and the next
      // request by it reached the wrong one. (A swap hold names the call
      // that talks.)
      auto mine = [&](const ModelCall& c) {
        return handle != 0 && c.known_at(port, handle);
      };
      auto it = find([&](const ModelCall& c) { return mine(c) && c.state == ModelCall::State::Held; });
      const bool by_handle = func == kUH && handle != 0;
      if (it == calls_.end() && !(by_handle && find(mine) != calls_.end()))
        it = find([&](const ModelCall& c) {
          const std::uint32_t own = c.a == port ? c.ahandle : c.bhandle;
          return (c.a == port || c.b == port) && c.state == ModelCall::State::Held && (!by_handle || own == 0);
        });
      // Nothing held to take back: an unhold answered as done would leave
      // the port's call held at the provider for good.
      if (it == calls_.end()) {
        if (func == kUH) answer_ = result_payload(q, 1, 0);
        break;
      }
      if (func == kUH) learn_handle(it->second, port, handle);
      // The port that took its call back talks again: it hears the connect
      // the hold ended. A port told of the hold hears it whatever the
      // caller's progress is by now, or it would wait for a held-party
      // release that a talking call never gets. A far party that holds the
      // call too keeps it aside until it takes it back itself: the call
      // talks again only then, and its release is the held one there.
      const bool told = it->second.holds(port);
      it->second.take_back_at(port);
      if (it->second.held_by.empty()) it->second.state = ModelCall::State::Connected;
      if (options_.caller_progress || told) add(out, now, retrieved_at(config, it->second, port));
      break;
    }
    case kSC:
      break;
    default:
      if (!on_park_request(config, q, out) && !on_callback_request(config, q, out) && !on_uui_request(q, out))
        on_feature_request(config, q, out);
      break;
  }
  return out;
}

}  // namespace pbx
