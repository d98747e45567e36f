// The device-specific features' events, and what the call model does with
// the device-specific requests: a path-through send is answered by its
// result event, a guidance message's playback ends (or is stopped) with its
// end event, a recording stopped with its end event, the message-waiting
// lamp is reported back, and a line reset or a paging takes the port away
// from its calls (the other party is released).
#include "pbx/feature_events.h"

#include <cstdlib>

#include "event_bytes.h"
#include "pbx/call_events.h"
#include "pbx/call_model.h"
#include "pbx/ports.h"

namespace pbx {
namespace {

using namespace event_bytes;

// Function codes of the requests handled here.
enum : std::uint8_t {
  kGP = 24, kGS = 25, kPT = 26, kLR = 27, kPaging = '1', kGE = '3', kMW = '>',
};

// An item of 4 characters: a port's text, blanks for none.
void put_text4(Bytes& b, const std::string& s) {
  for (std::size_t i = 0; i < 4; i++) b.push_back(static_cast<std::uint8_t>(i < s.size() ? s[i] : ' '));
}

std::uint8_t ending_byte(char c) { return c >= '0' && c <= '9' ? static_cast<std::uint8_t>(c - '0') : static_cast<std::uint8_t>(c); }

bool is_port(const std::string& s) { return s.size() == 4 && parse_port(s).has_value(); }

}  // namespace

Bytes path_through(const std::string& port, const std::string& data) {
  Bytes b = event_payload(0x25, port_of(port));
  put_field(b, data);
  return b;
}

Bytes guidance_play_end(const std::string& port, const std::string& other, char ending) {
  Bytes b = head(0x24, port, 0, "");
  put_text4(b, other);
  b.push_back(ending_byte(ending));
  return b;
}

Bytes guidance_record_end(const std::string& port, const std::string& other, char ending) {
  Bytes b = event_payload(0x39, port_of(port));
  put_text4(b, other);
  b.push_back(ending_byte(ending));
  return b;
}

Bytes far_held(const std::string& port, int key, const std::string& other, int mark) {
  Bytes b = head(0x23, port, key, "");
  put_port(b, other);
  b.push_back(static_cast<std::uint8_t>(mark));
  return b;
}

Bytes message_waiting(const std::string& port, int lamp) {
  Bytes b = event_payload(0x22, port_of(port));
  b.push_back(static_cast<std::uint8_t>(lamp));
  return b;
}

std::optional<std::vector<Bytes>> feature_command(const std::vector<std::string>& w, std::string* reply) {
  if (w.empty()) return std::nullopt;
  const std::string& cmd = w[0];
  auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
  if (cmd != "pt" && cmd != "gsend" && cmd != "gmrecend" && cmd != "held" && cmd != "mw") return std::nullopt;
  if (!is_port(arg(1))) {
    *reply = cmd + ": the first argument is a port (E001, T001)";
    return std::vector<Bytes>{};
  }
  if (cmd == "pt") {
    std::string text;
    for (char c : arg(2)) text += c;
    for (std::size_t p = 0; (p = text.find("\\s", p)) != std::string::npos;) text.replace(p, 2, " ");
    return std::vector<Bytes>{path_through(w[1], text)};
  }
  if (cmd == "gsend" || cmd == "gmrecend") {
    char e = arg(2).empty() ? '0' : arg(2)[0];
    return std::vector<Bytes>{cmd == "gsend" ? guidance_play_end(w[1], "", e) : guidance_record_end(w[1], "", e)};
  }
  if (cmd == "held") {
    if (!is_port(arg(2))) {
      *reply = "held: held P OTHER [key] [0|1]";
      return std::vector<Bytes>{};
    }
    return std::vector<Bytes>{far_held(w[1], std::atoi(arg(3).c_str()), w[2], arg(4) == "1" ? 1 : 0)};
  }
  if (arg(2).size() != 1 || arg(2)[0] < '0' || arg(2)[0] > '9') {
    *reply = "mw: mw P DIGIT";
    return std::vector<Bytes>{};
  }
  return std::vector<Bytes>{message_waiting(w[1], arg(2)[0] - '0')};
}

void CallModel::on_feature_request(const Config&, const Bytes& q, std::vector<TimedEvent>& out) {
  const std::uint8_t func = q[1];
  const std::string port = port_name(get_u16(q, 2));
  const std::chrono::milliseconds now{0};
  auto other_of = [&](const std::string& p) {
    for (const auto& [id, c] : calls_)
      if (c.a == p || c.b == p) return c.a == p ? c.b : c.a;
    return std::string();
  };
  switch (func) {
    case kPT:
      // The PBX took the data: its result follows the answer.
      out.push_back(TimedEvent{now, path_through(port, "OK")});
      break;
    case kGP:
      // The message plays for the far end's time, then ends by itself.
      out.push_back(TimedEvent{options_.far_end_delay, guidance_play_end(port, other_of(port), '0')});
      break;
    case kGS:
      out.push_back(TimedEvent{now, guidance_play_end(port, other_of(port), '1')});
      break;
    case kGE:
      out.push_back(TimedEvent{now, guidance_record_end(port, other_of(port), '1')});
      break;
    case kMW:
      if (q.size() > 8) out.push_back(TimedEvent{now, message_waiting(port, q[8])});
      break;
    case kLR:
    case kPaging:
      // The port leaves its calls: the other parties are released, and the
      // port hears its calls end as its own drop would end them. A reset's
      // provider ended the calls it knew of when it sent the reset (a
      // paging's, only those its application still holds): a call offered
      // to the port meanwhile, its offering on its way, is ended only by
      // this.
      for (auto it = calls_.begin(); it != calls_.end();) {
        const ModelCall& c = it->second;
        if (c.a != port && c.b != port) {
          ++it;
          continue;
        }
        bool caller = c.a == port;
        const std::string& o = caller ? c.b : c.a;
        if (c.state == ModelCall::State::Ringing && !c.outside) {
          // Still ringing: the ringing party stops ringing, a trunk bringing
          // the call from outside stops offering it, any other caller is
          // released (a release ends no ringing call).
          const char reason = caller ? '1' : '2';
          for (Bytes& b : ringing_ended(c, reason)) out.push_back(TimedEvent{now, std::move(b)});
        } else {
          if (!o.empty()) out.push_back(TimedEvent{now, released_at(c, o)});
          out.push_back(TimedEvent{now, released_at(c, port)});
        }
        it = calls_.erase(it);
      }
      break;
    default:
      break;
  }
}

}  // namespace pbx
