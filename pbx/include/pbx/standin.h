// The PBX stand-in: listens on 127.0.0.1, takes any number of connections,
// answers what arrives from the configured model, sends keep-alives, and gives
// tests full control of the link (inject, record, script, drop, refuse).
//
//   pbx::StandIn pbx(pbx::small_config());
//   int port = pbx.start();                    // 0: any free port
//   ... connect the driver to 127.0.0.1:port ...
//   auto f = pbx.wait_for(pbx::is_query('D', 0), 5s);
//   pbx.script('R', 10, pbx::Reply::failure(22));
//   pbx.drop_connections();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pbx/answers.h"
#include "pbx/call_model.h"
#include "pbx/config.h"
#include "pbx/framing.h"
#include "pbx/phones.h"

namespace pbx {

// One frame that arrived, decoded.
struct Received {
  std::uint64_t seq = 0;        // 1, 2, ... in arrival order over all connections
  int connection = 0;           // id of the connection it came on (1, 2, ...)
  Bytes payload;                // undoubled payload, kind letter first
  std::uint16_t length_field = 0;
  bool length_ok = false;       // the length field matched the payload
  std::chrono::steady_clock::time_point at;

  char kind() const { return payload.empty() ? '\0' : static_cast<char>(payload[0]); }
  int code() const { return payload.size() > 1 ? payload[1] : -1; }
};

using FramePredicate = std::function<bool(const Received&)>;
// A frame of this kind letter and, unless -1, this code / sub-code byte.
FramePredicate is_query(char kind, int code = -1);

// How the stand-in answers a request kind instead of its default.
struct Reply {
  enum class Mode {
    Default,  // the model's answer
    Failure,  // "r"/"c" with result 1 and the error code; "p" refused with the code as
              // reason; no answer to other kinds
    Silent,   // no answer at all (for time-outs)
    Frames,   // these payloads instead (any bytes: wrong kinds, short or bad answers)
    Raw,      // these raw bytes instead, sent as they stand (no framing)
  };
  Mode mode = Mode::Default;
  std::uint8_t error_code = 0;
  // The request is taken up this much later, as by a slow PBX: the model
  // sees it and its answer and events go out only then.
  std::chrono::milliseconds delay{0};
  std::vector<Bytes> frames;           // Frames: payloads; Raw: byte strings
  // Default: extra payloads put in among the answers, each before the answer
  // of that index (0: first; past the end: behind the last), for example an
  // event between two answers of a sweep.
  std::vector<std::pair<std::size_t, Bytes>> inserts;
  int uses = -1;                       // applies to this many requests (0: none), -1 without end
  // Default: each answer goes out twice, the copy straight behind it (a PBX
  // that repeats itself); the events are not repeated.
  bool twice = false;

  static Reply success() { return Reply{}; }
  static Reply failure(std::uint8_t code) { Reply r; r.mode = Mode::Failure; r.error_code = code; return r; }
  static Reply silent() { Reply r; r.mode = Mode::Silent; return r; }
  static Reply with_frames(std::vector<Bytes> payloads) { Reply r; r.mode = Mode::Frames; r.frames = std::move(payloads); return r; }
  static Reply with_raw(std::vector<Bytes> bytes) { Reply r; r.mode = Mode::Raw; r.frames = std::move(bytes); return r; }
  static Reply with_insert(std::size_t before_answer, Bytes payload) {
    Reply r;
    r.inserts.emplace_back(before_answer, std::move(payload));
    return r;
  }
  Reply and_insert(std::size_t before_answer, Bytes payload) const {
    Reply r = *this;
    r.inserts.emplace_back(before_answer, std::move(payload));
    return r;
  }
  Reply after(std::chrono::milliseconds d) const { Reply r = *this; r.delay = d; return r; }
  Reply doubled() const { Reply r = *this; r.twice = true; return r; }
  Reply times(int n) const { Reply r = *this; r.uses = n; return r; }
};

class StandIn {
 public:
  static constexpr int kAllConnections = -1;
  static constexpr int kLatestConnection = 0;

  explicit StandIn(Config config = small_config());
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Listens on 127.0.0.1:port (0: a free port) and starts the link thread.
  // Returns the bound port, or -1 (last_error() says why).
  int start(std::uint16_t port = 0);
  // Closes every connection and the listener and ends the thread.
  void stop();
  bool running() const;
  std::uint16_t port() const;
  std::string last_error() const;

  // The model; a change applies to the next query.
  void set_config(Config config);
  Config config() const;

  // Writes one framed payload / raw bytes to a connection (or all, or the
  // most recently accepted one that is open). Returns the number of
  // connections written to.
  int send_frame(const Bytes& payload, int connection = kAllConnections);
  int send_raw(const Bytes& bytes, int connection = kAllConnections);

  // Every frame received, in order.
  std::vector<Received> received() const;
  // The seq that the next frame will get: a cursor for wait_for.
  std::uint64_t next_seq() const;
  // The first frame with seq >= from that matches, waiting up to timeout.
  std::optional<Received> wait_for(const FramePredicate& pred, std::chrono::milliseconds timeout, std::uint64_t from = 0);
  // Waits until `count` frames with seq >= from match; returns them (fewer on time-out).
  std::vector<Received> wait_for_count(const FramePredicate& pred, std::size_t count, std::chrono::milliseconds timeout,
                                       std::uint64_t from = 0);
  void clear_received();
  // Bytes that stood before a frame start and were skipped, over all connections.
  std::size_t junk_bytes() const;

  // Answers of a request kind (kind letter, and code / sub-code byte or -1 for
  // any; kind '\0' for any kind). The latest matching script wins.
  void script(char kind, int code, Reply reply);
  void clear_scripts();

  // The call model: the call-control requests answered by default also
  // raise the events of the calls they change (off until enabled; a
  // scripted failure, silence or frames raise none). Enabling again changes
  // the options and keeps the calls.
  void enable_call_model(CallModelOptions options = {});
  void disable_call_model();
  std::vector<ModelCall> model_calls() const;
  // When the frames it sends later (late answers, a far end's events) are
  // due, as they wait now.
  std::vector<std::chrono::steady_clock::time_point> pending_due() const;
  std::vector<ModelConference> model_conferences() const;
  std::vector<std::string> model_parked_parties() const;
  // A port's forwarding in the model; changed at the PBX's side (see
  // CallModel::change_forwarding): the report is sent; false: no model.
  ForwardReport model_forwarding(const std::string& port) const;
  bool change_forwarding(const std::string& port, int slot, const std::string& dest);
  // Digits pressed at port on its talking call, heard by the call's other
  // party (CallModel::press_digits): the events are sent; false: no model.
  // The model's gatherings time out and its generations end on their own.
  bool press_digits(const std::string& port, const std::string& digits);
  // Any change made to the model at the PBX's side (a call from outside,
  // say): f runs under the stand-in's lock, the events it returns are sent
  // after; false: no model.
  bool change_model(const std::function<std::vector<Bytes>(CallModel&, const Config&)>& f);
  // As change_model, for a change whose events come over time (a party
  // outside that answers after a while): each goes out after its delay, to
  // the connections open when the change was made.
  bool change_model_timed(const std::function<std::vector<TimedEvent>(CallModel&, const Config&)>& f);
  // The key telephones of the real extensions (pbx/phones.h).
  Phones& phones();

  // Connections.
  void drop_connections();                     // closes every open connection
  bool drop_connection(int connection);
  bool refuse_connections();                   // closes the listener: connects are refused
  bool accept_connections();                   // listens again on the same port
  int open_connections() const;
  int accepted_connections() const;            // total since start
  std::vector<int> connection_ids() const;     // the open ones, oldest first
  bool wait_for_accepted(int total, std::chrono::milliseconds timeout) const;
  bool wait_for_open(int count, std::chrono::milliseconds timeout) const;

  // Keep-alive period of connections from now on (and of the open ones);
  // 0 or negative stops keep-alives. Default: from the model.
  void set_keepalive_period(std::chrono::milliseconds period);

  // As a PBX serves a PC bound to one extension (first party): a
  // connection that logged in with "P" hears only the events of that
  // extension, of the ports on its keys that are not other extensions, and
  // those that name no port. Off (the default): every connection hears
  // every event.
  void set_own_events_only(bool on);

  // Receives one line per event (connections, frames both ways, junk).
  void set_logger(std::function<void(const std::string&)> logger);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pbx
