// The stand-in's transfers, conferences and completions. Setup transfer puts
// the talking call aside and gives the port dial tone for the consultation
// call, which a dial request then places; complete transfer joins the two
// far parties (or, in conference mode, builds a conference on the first free
// conference port); blind transfer rings the destination from the far party.
// A conference is set up from a call or from nothing, grows by prepare and
// add, and loses a party by remove. A call-back completion fires once its
// target, busy since it was asked for, and its caller are both free: the
// call-back offering, ringback and the completion's end; a cancel ends it.
#include <algorithm>
#include <cstdio>
#include <tuple>

#include "pbx/answers.h"
#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/outgoing_events.h"
#include "pbx/ports.h"
#include "pbx/transfer_events.h"

namespace pbx {
namespace {

enum : std::uint8_t {
  kAC = 0, kAN = 1, kBT = 2, kCC = 3, kCT = 4, kCN = 5, kDR = 7, kPC = 13, kRF = 15, kCF = 18, kST = 19, kUC = 21, kSE = 61
};

Bytes handle_bytes(std::uint32_t h) {
  Bytes b;
  put_u32(b, h);
  return b;
}

std::string port_at(const Bytes& q, std::size_t at) {
  return at + 1 < q.size() ? port_name(static_cast<std::uint16_t>(q[at] | (q[at + 1] << 8))) : "----";
}

std::string conf_port(int n) {
  char t[8];
  std::snprintf(t, sizeof t, "C%03d", n);
  return t;
}

void add(std::vector<TimedEvent>& out, const std::vector<Bytes>& frames) {
  for (const Bytes& f : frames) out.push_back(TimedEvent{std::chrono::milliseconds{0}, f});
}

std::string number_of_port(const Config& c, const std::string& port) {
  auto p = parse_port(port);
  return p ? c.number_of(*p) : "";
}

// A completed transfer joins the parties of call j, who were talking to the
// transferring port: each (an extension or a trunk) hears that it now talks
// to the other, a connect for the transfer naming its call by the handle it
// has there. Unnamed, the connect went to the port's call with the new
// party: a port that held the call and had met that party busy on another
// call took it for the busy call, and the held call, left with the old
// party, was never found by its release.
std::vector<Bytes> transferred(const Config& config, const ModelCall& j) {
  std::vector<Bytes> all;
  for (const auto& [own, key, other, handle] :
       {std::tuple{j.a, j.akey, j.b, j.ahandle}, std::tuple{j.b, j.bkey, j.a, j.bhandle}}) {
    if (own.empty()) continue;
    ConnectParts c;
    c.port = own;
    c.key = key;
    c.other = other;
    if (handle != 0) c.handle = handle_bytes(handle);
    c.reason = "TF";
    c.origin = "II";
    c.connected = number_of_port(config, other);
    for (auto& f : connect_at(config, c)) all.push_back(f);
  }
  return all;
}

}  // namespace

Bytes ModelConference::released_at(const std::string& party) const {
  if (std::find(held.begin(), held.end(), party) != held.end()) return held_released(party, 0, "", owner);
  return disconnect(party, 0, "", owner);
}

void ModelConference::left(const std::string& party) {
  held.erase(std::remove(held.begin(), held.end(), party), held.end());
  came_from.erase(party);
}

bool CallModel::on_transfer(const Config& config, const Bytes& q, std::vector<TimedEvent>& out) {
  const std::uint8_t func = q[1];
  const std::string port = port_name(get_u16(q, 2));
  const std::uint32_t handle = get_u32(q, 4);
  auto other_of = [&](const ModelCall& c) { return c.a == port ? c.b : c.a; };
  auto find = [&](auto pred) {
    for (auto it = calls_.begin(); it != calls_.end(); ++it)
      if (pred(it->second)) return it;
    return calls_.end();
  };
  auto at_port = [&](ModelCall::State s) {
    return find([&](const ModelCall& c) { return (c.a == port || c.b == port) && c.state == s; });
  };
  // The call the request names by its handle while it talks, none while it
  // does not; else (a handle the model knows of no call) the port's first
  // talking call that the port knows by no handle. One it knows by another
  // handle is another call of the provider's: the named one went on at the
  // PBX unnamed (its far party set a conference up from it, say). Put aside
  // in its place, the other call was held here while the provider kept it
  // talking, and the held-party release that ended it found no held call,
  // leaving its entry in use after every line closed.
  auto named_talking = [&] {
    auto it = find([&](const ModelCall& c) {
      return handle != 0 && c.known_at(port, handle);
    });
    if (it != calls_.end()) return it->second.state == ModelCall::State::Connected ? it : calls_.end();
    return find([&](const ModelCall& c) {
      const std::uint32_t own = c.a == port ? c.ahandle : c.bhandle;
      return (c.a == port || c.b == port) && c.state == ModelCall::State::Connected && (handle == 0 || own == 0);
    });
  };
  auto new_consult = [&] {
    ModelCall c;
    c.a = port;
    c.state = ModelCall::State::Dialling;
    calls_[next_id_++] = c;
  };
  auto free_conference = [&]() -> int {
    for (int n = 1; n <= static_cast<int>(config.conference.size()); n++)
      if (!conferences_.count(n)) return n;
    return 0;
  };
  auto conference_of = [&](const std::string& owner) {
    for (auto& [n, c] : conferences_)
      if (c.owner == owner) return n;
    return 0;
  };

  // The request names by its handle a call of the port that does not talk
  // (held, ringing, parked by the other party): a transfer or conference
  // set up from it is refused, not taken on the port's other call, which
  // the provider does not expect to change.
  auto names_call_aside = [&] {
    if (handle == 0) return false;
    auto mine = [&](const ModelCall& c) {
      return c.known_at(port, handle);
    };
    if (find([&](const ModelCall& c) { return mine(c) && c.state != ModelCall::State::Connected; }) != calls_.end())
      return find([&](const ModelCall& c) { return mine(c) && c.state == ModelCall::State::Connected; }) == calls_.end();
    for (const auto& [slot, p] : parked_)
      if (p.parked == port && mine(p.call)) return true;
    return false;
  };
  if ((func == kST || func == kSE || func == kCF || func == kBT) && names_call_aside()) {
    answer_ = result_payload(q, 1, 0);
    return true;
  }
  if (ringing_in_conference(q, out)) return true;
  switch (func) {
    case kST:
    case kSE: {
      // No call talks to be put aside (the one named is held by its far
      // party, say): nothing is set up.
      auto it = named_talking();
      if (it == calls_.end()) {
        answer_ = result_payload(q, 1, 0);
        return true;
      }
      it->second.state = ModelCall::State::Held;
      it->second.hold_at(port);  // the setup of the transfer tells the port so
      add(out, {setup_transfer(port, 0, "", other_of(it->second), 1), dial_tone(port, 0, "", "", handle_bytes(handle))});
      new_consult();
      return true;
    }
    case kCT:
    case kCN: {
      // The call held at the port with the party the request names as held
      // is the one joined, not the port's first held call: with two held
      // there, the other was joined in its place. Told a conference with a
      // party whose call it had not named, the port's line left the
      // conference call it made waiting for the PBX, and the next set-up's
      // first dial tone went to that call.
      const std::string held_party = q.size() > 11 && get_u16(q, 10) != 0 ? port_at(q, 10) : "";
      auto held = find([&](const ModelCall& c) {
        if ((c.a != port && c.b != port) || c.state != ModelCall::State::Held) return false;
        const std::string& known = c.a == port ? c.caller_knows() : c.callee_knows();
        return held_party.empty() || other_of(c) == held_party || known == held_party;
      });
      const std::string consult_party = port_at(q, 8);
      auto consult = find([&](const ModelCall& c) {
        return c.a == port && c.b == consult_party && c.state != ModelCall::State::Held;
      });
      // Nothing held aside, or no consultation with the party named: the
      // PBX joins nothing and refuses the request.
      if (held == calls_.end() || consult == calls_.end()) {
        answer_ = result_payload(q, 1, 0);
        return true;
      }
      const std::string x = other_of(held->second), y = consult_party;
      if (func == kCT && x == y) {
        // Both calls are with one party (a PBX that let the consultation
        // ring a busy set): it is not joined with itself.
        answer_ = result_payload(q, 1, 0);
        return true;
      }
      if (func == kCT) {
        ModelCall joined;
        joined.a = x;
        joined.b = y;
        joined.akey = held->second.a == port ? held->second.bkey : held->second.akey;
        joined.bkey = consult->second.bkey;
        // Each party's port knows its call by its handle still.
        joined.ahandle = held->second.a == port ? held->second.bhandle : held->second.ahandle;
        joined.bhandle = consult->second.bhandle;
        joined.state = consult->second.state;
        // Until the consultation answers, each side knows only the port that
        // transferred: the one was offered the call from it, the other was
        // told nothing of the join.
        if (joined.state == ModelCall::State::Ringing) joined.offered_from = joined.heard = port;
        // A far party that held its call keeps it aside until it hears the
        // connect: now, or when the consultation party answers.
        if (joined.state == ModelCall::State::Ringing && held->second.holds(x)) joined.hold_at(x);
        // The transferring port is out of both calls: it hears each released
        // by the transfer, which its line tells from a party hanging up,
        // whether or not its set is played (a release is no progress of the
        // call), naming the party it knows there.
        const std::string& held_known =
            held->second.a == port ? held->second.caller_knows() : held->second.callee_knows();
        add(out, {disconnect(port, 0, "", held_known, '1'),
                  disconnect(port, 0, "", consult->second.caller_knows(), '1')});
        // A ringing consultation party hears of x when it answers.
        if (joined.state == ModelCall::State::Connected) add(out, transferred(config, joined));
        const int held_id = held->first, consult_id = consult->first;
        calls_.erase(held);
        calls_.erase(consult);
        const int id = next_id_++;
        calls_[id] = joined;
        // In each call the other party takes the transferring port's place.
        moved(held_id, id, port, y);
        moved(consult_id, id, port, x);
        return true;
      }
      // Every conference port in use: nothing can be joined.
      int n = free_conference();
      if (n == 0) {
        answer_ = result_payload(q, 1, 0);
        return true;
      }
      conferences_[n] = ModelConference{port, {x, y}, {}, {}, {}};
      conferences_[n].came_from = {{x, held->first}, {y, consult->first}};
      if (consult->second.state == ModelCall::State::Ringing) conferences_[n].ringing.push_back(y);
      if (held->second.holds(x)) conferences_[n].held.push_back(x);
      calls_.erase(held);
      calls_.erase(consult);
      const std::string cp = conf_port(n);
      add(out, {setup_conference(port, 0, "", cp, x), add_to_conference(port, 0, "", cp, y), conference_set(cp)});
      return true;
    }
    case kCF: {
      // Set up from the call the port talks on, or from nothing at a port
      // with no call of its own going: one dialling, hearing a tone or in a
      // conference has neither, and a second dial tone there would leave
      // the progress that follows naming no call.
      // A call named by its handle that does not talk (held aside by its
      // far party, say) is not conferenced, nor is a conference set up from
      // nothing in its place: the port asked for that call.
      auto named = find([&](const ModelCall& c) {
        return handle != 0 && c.known_at(port, handle);
      });
      if (named != calls_.end() && named->second.state != ModelCall::State::Connected) {
        answer_ = result_payload(q, 1, 0);
        return true;
      }
      auto it = named_talking();
      // Nor is one set up from nothing at a port still in a call it does not
      // talk on: a party waiting parked or held aside by its far party, a
      // trunk carrying a call (it carries one, the callers' sets played or
      // not). The request named that call by a handle the PBX never learnt
      // (a call made at the telephone, say), and a set-up from nothing in
      // its place would not be the one the provider made.
      // Nor at a port that talks on a call known by another handle: that
      // call is not the one named, and a conference from nothing beside it
      // would not be the one the provider made either.
      if (it == calls_.end() && (engaged_port(port) || at_port(ModelCall::State::Connected) != calls_.end())) {
        answer_ = result_payload(q, 1, 0);
        return true;
      }
      int n = free_conference();
      if (n == 0) {
        answer_ = result_payload(q, 1, 0);
        return true;
      }
      const std::string cp = conf_port(n);
      if (it != calls_.end()) {
        const std::string x = other_of(it->second);
        conferences_[n] = ModelConference{port, {x}, {}, {}, {}};
        conferences_[n].came_from[x] = it->first;
        calls_.erase(it);
        add(out, {setup_transfer(port, 0, "", x, 1), dial_tone(port, 0, "", ""), setup_conference(port, 0, "", cp, x),
                  conference_set(cp), dial_tone(port, 0, "", "", handle_bytes(handle))});
      } else {
        conferences_[n] = ModelConference{port, {}, {}, {}, {}};
        add(out, {dial_tone(port, 0, "", ""), setup_conference(port, 0, "", cp, ""), conference_set(cp),
                  dial_tone(port, 0, "", "", handle_bytes(handle))});
      }
      new_consult();
      return true;
    }
    case kPC: {
      // A port in no conference has none to prepare a party for. Nor does a
      // port whose consultation still goes on (at dial tone, ringing or
      // talking, not yet added) prepare another beside it: it has that call
      // to add first, and two consultations at dial tone would leave the
      // progress that follows naming no call. A call the port was rung on
      // and talks on (a party sent to it) is one too: the port is its
      // second side. One its far party holds goes on at the port as well:
      // only the port's own hold sets a call aside. So does one its far
      // party parked: the port waits in the slot, in that call still.
      // Nor is a conference prepared from a call of two parties that the
      // request names by its handle (a consultation the port set aside
      // itself): the conference is known here by no handle, so the prepare
      // asks for one of that call. Accepted, the port's line (never told of
      // the hold while its set is not played) took the prepare for that
      // call, whose plain release then found nothing to end among the calls
      // pending a conference.
      int n = conference_of(port);
      const bool names_a_call = handle != 0 && find([&](const ModelCall& c) {
                                  return c.known_at(port, handle);
                                }) != calls_.end();
      const bool consulting = waiting_parked(port) ||
                              find([&](const ModelCall& c) {
                                const bool aside =
                                    c.state == ModelCall::State::Held && (c.held_by.empty() || c.holds(port));
                                return (c.a == port && !aside) ||
                                       (c.b == port && c.state == ModelCall::State::Connected);
                              }) != calls_.end();
      if (n == 0 || consulting || names_a_call) {
        answer_ = result_payload(q, 1, 0);
        return true;
      }
      add(out, {prepare_add_to_conference(port, 0, "", conf_port(n)), dial_tone(port, 0, "", "", handle_bytes(handle))});
      new_consult();
      return true;
    }
    case kAC: {
      int n = conference_of(port);
      auto consult = find([&](const ModelCall& c) {
        return c.a == port && !c.b.empty() &&
               (c.state == ModelCall::State::Ringing || c.state == ModelCall::State::Connected);
      });
      if (n == 0 || consult == calls_.end()) return true;
      const std::string y = consult->second.b;
      conferences_[n].parties.push_back(y);
      conferences_[n].came_from[y] = consult->first;
      if (consult->second.state == ModelCall::State::Ringing) conferences_[n].ringing.push_back(y);
      calls_.erase(consult);
      add(out, {add_to_conference(port, 0, "", conf_port(n), y)});
      return true;
    }
    case kRF: {
      int n = conference_of(port);
      const std::string m = port_at(q, 8);
      if (n == 0) return true;
      auto& parties = conferences_[n].parties;
      parties.erase(std::remove(parties.begin(), parties.end(), m), parties.end());
      // A party still ringing never talked: its ringing stops.
      auto& ringing = conferences_[n].ringing;
      const bool rang = std::find(ringing.begin(), ringing.end(), m) != ringing.end();
      ringing.erase(std::remove(ringing.begin(), ringing.end(), m), ringing.end());
      add(out, {disconnect(port, 0, "", m), rang ? stop_offer(m, 0, "", port, '1') : conferences_[n].released_at(m)});
      conferences_[n].left(m);
      return true;
    }
    case kDR: {
      // The conference call itself: the conference ends. A drop naming
      // another party is of a call with that party (one released at the
      // PBX already, say), not of the conference; so is one naming nobody
      // on a key other than key 0, where the set-up showed the conference,
      // and one by the handle of a call the port has still (a consultation
      // that met busy).
      int n = conference_of(port);
      const std::string named = q.size() > 11 && q[9] == 2 ? port_name(get_u16(q, 10)) : "";
      const int key = q.size() > 8 ? q[8] : 0;
      const bool own_call = handle != 0 && find([&](const ModelCall& c) {
                              return c.known_at(port, handle);
                            }) != calls_.end();
      if (n == 0 || (named.empty() ? key != 0 : named != conf_port(n)) || own_call ||
          at_port(ModelCall::State::Connected) != calls_.end() || at_port(ModelCall::State::Ringing) != calls_.end() ||
          at_port(ModelCall::State::Held) != calls_.end() || at_port(ModelCall::State::Dialling) != calls_.end())
        return false;
      end_conference(n, key, out);
      return true;
    }
    case kBT: {
      auto it = named_talking();
      std::string dest;
      if (q.size() > 8) dest.assign(q.begin() + 9, q.begin() + 9 + std::min<std::size_t>(q[8], q.size() - 9));
      std::string to;
      for (std::size_t i = 0; i < config.extensions.size() && to.empty(); i++)
        if (config.extensions[i].number == dest) to = port_name(config.extension_port(i));
      if (it == calls_.end()) {
        answer_ = result_payload(q, 1, 0);
        return true;
      }
      // The stand-in rings no number outside, nor one nobody has: answered
      // as done, the call would talk on at the PBX while the port let it go.
      if (to.empty()) {
        answer_ = result_payload(q, 1, 0);
        return true;
      }
      const std::string x = other_of(it->second);
      // Nor is a party rung by its own call, nor the port that sends the
      // call on (it let the call go), nor one where a trunk's call rings:
      // a transfer to any is refused.
      if (to == x || to == port || rung_by_trunk(to)) {
        answer_ = result_payload(q, 1, 0);
        return true;
      }
      // The party's port knows its call by its handle still: its drop, and
      // the connect when the new party answers, name it.
      ModelCall moved;
      moved.a = x;
      moved.akey = it->second.a == port ? it->second.bkey : it->second.akey;
      moved.ahandle = it->second.a == port ? it->second.bhandle : it->second.ahandle;
      moved.b = to;
      moved.state = ModelCall::State::Ringing;
      // A party at an extension hears its call ring where it went: its port
      // learns the new party, which the call's release will name. Told
      // nothing (its set not played, or a trunk), it knows the party that
      // sent it on until the new one answers.
      const auto party = parse_port(x);
      const bool told = options_.caller_progress && party && port_kind(*party) == PortKind::Extension;
      if (!told) moved.heard = port;
      const int from = it->first;
      calls_.erase(it);
      calls_[next_id_] = moved;
      // The new party takes the place of the port that sent the call on.
      this->moved(from, next_id_++, port, to);
      add(out, {disconnect(port, 0, "", x, '6')});
      add(out, script_internal_offered(x, to, number_of_port(config, x)));
      if (told) add(out, ringback(x, moved.akey, "", to, "TF"));
      return true;
    }
    case kCC: {
      const char mode = static_cast<char>('0' + (q.size() > 8 ? q[8] : 0));
      const std::string target = port_at(q, 9);
      // A port's call-back on itself would ring it with its own call.
      if (target == port) {
        answer_ = result_payload(q, 1, 0);
        return true;
      }
      if (mode != '2')
        completions_.push_back(ModelCompletion{port, target, mode, number_of_port(config, port),
                                               number_of_port(config, target), in_call(target, port)});
      add(out, {complete_call(port, 0, target, mode)});
      return true;
    }
    case kUC: {
      const char mode = static_cast<char>('0' + (q.size() > 8 ? q[8] : 0));
      const std::string target = port_at(q, 9);
      auto it = std::find_if(completions_.begin(), completions_.end(), [&](const ModelCompletion& c) {
        return c.port == port && c.target == target && c.mode == mode;
      });
      if (it == completions_.end()) return true;
      completions_.erase(it);
      add(out, {uncomplete_call(port, 0, target, mode)});
      return true;
    }
    default:
      return false;
  }
}

void CallModel::end_conference(int n, int key, std::vector<TimedEvent>& out) {
  auto it = conferences_.find(n);
  if (it == conferences_.end()) return;
  const std::string owner = it->second.owner, cp = conf_port(n);
  std::vector<Bytes> frames;
  // Each party is released at its own port and at the owner's, where its
  // call was CONFERENCED, then the conference call itself.
  const auto& ringing = it->second.ringing;
  for (const std::string& p : it->second.parties) {
    const bool rang = std::find(ringing.begin(), ringing.end(), p) != ringing.end();
    frames.push_back(rang ? stop_offer(p, 0, "", owner, '1') : it->second.released_at(p));
    frames.push_back(disconnect(owner, 0, "", p));
  }
  frames.push_back(disconnect(owner, key, "", cp));
  frames.push_back(conference_released(cp));
  conferences_.erase(it);
  add(out, frames);
}

bool CallModel::hang_up_in_conference(const std::string& port, std::vector<TimedEvent>& out) {
  for (auto& [n, c] : conferences_) {
    if (c.owner == port) {
      end_conference(n, 0, out);
      return true;
    }
    // A ringing party does not hang up: it is not in the call yet.
    if (std::find(c.ringing.begin(), c.ringing.end(), port) != c.ringing.end()) return true;
    auto party = std::find(c.parties.begin(), c.parties.end(), port);
    if (party != c.parties.end()) {
      // As a removal by the owner: the owner's call with the party ends too.
      c.parties.erase(party);
      add(out, {disconnect(c.owner, 0, "", port), c.released_at(port)});
      c.left(port);
      return true;
    }
  }
  return false;
}

bool CallModel::in_call(const std::string& port, const std::string& apart_from) const {
  for (const auto& [id, c] : calls_) {
    if (c.a != port && c.b != port) continue;
    if (apart_from.empty() || (c.a == port ? c.b : c.a) != apart_from) return true;
  }
  return waiting_parked(port) || conferenced(port);
}

void CallModel::ring_free_call_backs(std::vector<TimedEvent>& out) {
  // A caller still talking on another call is rung when that call ends. A
  // party waiting in a park slot is in its call still, and one in a
  // conference talks there. Each call-back that rings makes its two
  // parties busy for the ones after it.
  for (auto it = completions_.begin(); it != completions_.end();) {
    if (it->mode == '0' && in_call(it->target, it->port)) it->target_was_busy = true;
    if (it->mode != '0' || !it->target_was_busy || in_call(it->port) || in_call(it->target)) {
      ++it;
      continue;
    }
    const ModelCompletion c = *it;
    it = completions_.erase(it);
    OfferingParts o;
    o.port = c.port;
    o.other = c.target;
    o.caller = c.target_number;
    o.reason = "CC";
    add(out, offering(o));
    add(out, ringback(c.port, 0, "", c.target, "CC"));
    add(out, {uncomplete_call(c.port, 0, c.target, '0')});
    ModelCall m;
    m.a = c.port;
    m.b = c.target;
    m.state = ModelCall::State::Ringing;
    calls_[next_id_++] = m;
    add(out, script_internal_offered(c.port, c.target, c.port_number));
  }
}

bool CallModel::ringing_in_conference(const Bytes& q, std::vector<TimedEvent>& out) {
  const std::uint8_t func = q[1];
  if (func != kAN && func != kDR) return false;
  const std::string port = port_name(get_u16(q, 2));
  const std::string named = q.size() > 11 && q[9] == 2 ? port_name(get_u16(q, 10)) : "";
  for (auto& [n, c] : conferences_) {
    auto r = std::find(c.ringing.begin(), c.ringing.end(), port);
    if (r == c.ringing.end()) continue;
    // A request naming another party, or naming nobody while a call of the
    // model rings at the port, is that call's.
    if (!named.empty() && named != c.owner) return false;
    if (named.empty())
      for (const auto& [id, m] : calls_)
        if (m.b == port && m.state == ModelCall::State::Ringing) return false;
    c.ringing.erase(r);
    const int key = q.size() > 8 ? q[8] : 0;
    if (func == kAN) {
      // It joins the conference, talking to the owner as it was told.
      ConnectParts p;
      p.port = port;
      p.other = c.owner;
      p.key = key;
      p.handle = handle_bytes(get_u32(q, 4));
      add(out, {answer(port, key, "", c.owner)});
      add(out, connect(p));
      return true;
    }
    // Refused while it rings: the owner loses the party.
    c.parties.erase(std::remove(c.parties.begin(), c.parties.end(), port), c.parties.end());
    add(out, {stop_offer(port, key, "", c.owner, '2'), disconnect(c.owner, 0, "", port)});
    return true;
  }
  return false;
}

}  // namespace pbx
