#include "pbx/standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <future>
#include <mutex>
#include <thread>

#include "pbx/describe.h"
#include "pbx/ports.h"

namespace pbx {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

FramePredicate is_query(char kind, int code) {
  return [kind, code](const Received& r) { return r.kind() == kind && (code < 0 || r.code() == code); };
}

namespace {

// The function code of a make-call request.
constexpr std::uint8_t kMakeCall = 10;

struct Conn {
  int id = 0;
  int fd = -1;
  FrameReader reader;
  Bytes out;
  Session session;
  Clock::time_point next_keepalive;
  bool closing = false;
};

struct Pending {
  Clock::time_point due;
  int conn = 0;
  Bytes bytes;
  std::string text;  // for the log
  int call = 0;      // the model's call it reports (TimedEvent::call)
  // A request answered late: handled (the model and all) only when due, as
  // a slow PBX takes it up, so that its events never tell of a call the
  // PBX has let go in the meantime.
  std::optional<Bytes> request;
  Reply reply;
  bool ends_call = false;  // TimedEvent::ends_call
  std::string release_at{};  // TimedEvent::release_at
  std::optional<std::string> heard{};  // TimedEvent::heard
};

struct Script {
  char kind = 0;
  int code = -1;
  Reply reply;
};

void close_fd(int& fd) {
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
  }
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

struct StandIn::Impl {
  // Shared with the callers, under mu.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Config config;
  std::vector<Received> frames;
  std::uint64_t seq = 1;
  std::uint64_t cleared = 0;  // counts clear_received calls, so waiters rescan
  std::size_t junk = 0;
  std::vector<Script> scripts;
  int accepted = 0;
  std::vector<int> open_ids;
  std::optional<milliseconds> keepalive_override;
  std::function<void(const std::string&)> logger;
  bool own_events_only = false;
  std::string error;
  std::uint16_t port = 0;
  bool running = false;
  std::deque<std::function<void()>> commands;
  std::optional<CallModel> model;  // the calls, when the model is on
  Phones phones;                   // the key telephones (their own lock)

  // Link thread only.
  int listen_fd = -1;
  // While connections are refused: a socket bound to the port and not
  // listening, which keeps the port from being given to anyone else.
  int hold_fd = -1;
  int wake_rd = -1, wake_wr = -1;
  std::vector<Conn> conns;
  std::vector<Pending> pending;
  // Frames of model changes made outside the link (a party hangs up), not
  // written yet: a request taken up after the change writes them before
  // its own, so the port hears of the change first.
  std::vector<Bytes> told;
  int next_id = 1;
  std::thread thread;
  std::thread::id thread_id;
  std::atomic<bool> stop_flag{false};

  explicit Impl(Config c) : config(std::move(c)) { phones.set_config(config); }

  void log(const std::string& line) {
    std::function<void(const std::string&)> l;
    {
      std::lock_guard<std::mutex> g(mu);
      l = logger;
    }
    if (l) l(line);
  }

  milliseconds keepalive_period_locked() const {
    if (keepalive_override) return *keepalive_override;
    if (config.keepalive_send_ms < 0) return milliseconds(0);
    if (config.keepalive_send_ms > 0) return milliseconds(config.keepalive_send_ms);
    return milliseconds(config.system.keepalive_seconds * 1000LL);
  }

  milliseconds keepalive_period() const {
    std::lock_guard<std::mutex> g(mu);
    return keepalive_period_locked();
  }

  // A socket bound to 127.0.0.1:want (0: any port), or -1 with errno set.
  static int bound_socket(std::uint16_t want) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(want);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    return fd;
  }

  bool open_listener(std::uint16_t want, std::string& err) {
    int fd = bound_socket(want);
    if (fd < 0 || ::listen(fd, 16) != 0 || !set_nonblocking(fd)) {
      err = std::string("bind/listen 127.0.0.1:") + std::to_string(want) + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    listen_fd = fd;
    std::lock_guard<std::mutex> g(mu);
    port = ntohs(a.sin_port);
    return true;
  }

  void wake() {
    char c = 1;
    ssize_t n = ::write(wake_wr, &c, 1);
    (void)n;
  }

  // Runs fn on the link thread and waits for it; false when the thread is not running.
  bool run(std::function<void()> fn) {
    if (std::this_thread::get_id() == thread_id) {
      fn();
      return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    {
      std::lock_guard<std::mutex> g(mu);
      if (!running) return false;
      commands.push_back([fn = std::move(fn), done] {
        fn();
        done->set_value();
      });
    }
    wake();
    f.wait();
    return true;
  }

  void write_told() {
    std::vector<Bytes> t;
    {
      std::lock_guard<std::mutex> g(mu);
      t.swap(told);
    }
    for (const Bytes& b : t) write_targets(kAllConnections, encode_frame(b), describe(b));
  }

  Conn* find(int id) {
    for (Conn& c : conns)
      if (c.id == id && !c.closing) return &c;
    return nullptr;
  }

  void publish_connections() {
    std::lock_guard<std::mutex> g(mu);
    open_ids.clear();
    for (const Conn& c : conns)
      if (!c.closing) open_ids.push_back(c.id);
    cv.notify_all();
  }

  void close_conn(Conn& c, const char* why) {
    if (c.closing) return;
    close_fd(c.fd);
    c.closing = true;
    log("conn " + std::to_string(c.id) + " closed (" + why + ")");
  }

  void flush(Conn& c) {
    while (!c.out.empty() && !c.closing) {
      ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(c.out.begin(), c.out.begin() + n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      close_conn(c, "send failed");
    }
  }

  void write_to(Conn& c, const Bytes& bytes, const std::string& text) {
    if (c.closing) return;
    log("conn " + std::to_string(c.id) + " -> " + text);
    c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    flush(c);
  }

  // Whether a connection logged in as one extension hears this frame (an
  // event of another port is not its; set_own_events_only).
  bool heard_by(const Conn& c, const Bytes& wire) {
    if (c.session.login_extension < 0 || wire.size() < 6) return true;
    Config cfg;
    {
      std::lock_guard<std::mutex> g(mu);
      if (!own_events_only) return true;
      cfg = config;
    }
    // The two length bytes, then the payload: "e", the code, the port.
    const Bytes framed = undouble(wire.data() + 2, wire.size() - 4);
    if (framed.size() < 6 || framed[2] != 'e') return true;
    const std::uint16_t port = static_cast<std::uint16_t>(framed[4] | (framed[5] << 8));
    const std::size_t own = static_cast<std::size_t>(c.session.login_extension);
    if (port == 0 || port == kNoPort || own >= cfg.extensions.size() || port == cfg.extension_port(own)) return true;
    if (port_kind(port) == PortKind::Extension && port_number(port) <= cfg.extensions.size()) return false;
    for (const KeyDef& k : cfg.extensions[own].keys)
      if (k.port == port) return true;
    return false;
  }

  int write_targets(int target, const Bytes& bytes, const std::string& text) {
    int n = 0;
    if (target == kAllConnections) {
      for (Conn& c : conns)
        if (!c.closing && heard_by(c, bytes)) {
          write_to(c, bytes, text);
          ++n;
        }
    } else if (target == kLatestConnection) {
      for (auto it = conns.rbegin(); it != conns.rend(); ++it)
        if (!it->closing) {
          write_to(*it, bytes, text);
          return 1;
        }
    } else if (Conn* c = find(target)) {
      write_to(*c, bytes, text);
      n = 1;
    }
    return n;
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      set_nonblocking(fd);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Conn c;
      c.id = next_id++;
      c.fd = fd;
      milliseconds period = keepalive_period();
      c.next_keepalive = Clock::now() + (period.count() > 0 ? period : milliseconds(0));
      conns.push_back(std::move(c));
      {
        std::lock_guard<std::mutex> g(mu);
        ++accepted;
      }
      log("conn " + std::to_string(conns.back().id) + " accepted");
      publish_connections();
    }
  }

  // Picks the script for a request, using it up; nullopt: the default.
  std::optional<Reply> take_script(const Bytes& payload) {
    std::lock_guard<std::mutex> g(mu);
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
      if (it->kind != 0 && (payload.empty() || it->kind != static_cast<char>(payload[0]))) continue;
      if (it->code >= 0 && (payload.size() < 2 || it->code != payload[1])) continue;
      if (it->reply.uses == 0) continue;  // used up
      Reply r = it->reply;
      if (it->reply.uses > 0) --it->reply.uses;
      return r;
    }
    return std::nullopt;
  }

  void answer(Conn& c, const Bytes& q) {
    std::optional<Reply> script = take_script(q);
    Reply r = script ? *script : Reply{};
    if (r.delay.count() > 0) {
      Pending later{Clock::now() + r.delay, c.id, {}, "", 0, q, r};
      later.reply.delay = milliseconds(0);
      pending.push_back(std::move(later));
      return;
    }
    respond(c, q, r);
  }

  void respond(Conn& c, const Bytes& q, const Reply& r) {
    std::vector<std::pair<Bytes, std::string>> out;  // wire bytes, log text
    std::vector<TimedEvent> events;                   // the call model's, for a request answered
    bool events_first = false;
    auto add_payload = [&](const Bytes& p) { out.emplace_back(encode_frame(p), describe(p)); };
    switch (r.mode) {
      case Reply::Mode::Default: {
        std::vector<Bytes> answers;
        std::vector<Bytes> before;
        {
          std::lock_guard<std::mutex> g(mu);
          before.swap(told);
          // Calls the model has made are up at the PBX: a provider that
          // starts meanwhile finds them in the status answers.
          if (model && !q.empty() && q[0] == 'S') answers = default_answers(status_with_calls(config, *model), q, c.session);
          else answers = default_answers(config, q, c.session);
          if (model && model->options().caller_progress && q.size() > 8 && q[0] == 'R' && q[1] == kMakeCall)
            for (Bytes& p : hold_talking_configured_call(config, *model, port_name(get_u16(q, 2)), q[8]))
              events.push_back(TimedEvent{milliseconds(0), std::move(p)});
          std::vector<Bytes> pe;
          if (auto a = phones.answer(q, &pe)) answers = {*a};
          for (Bytes& p : pe) events.push_back(TimedEvent{milliseconds(0), std::move(p)});
          if (model) {
            // The phone's own events stand beside the call model's.
            for (TimedEvent& e : model->on_request(config, q)) events.push_back(std::move(e));
            if (auto a = model->take_answer()) answers = {std::move(*a)};
            events_first = model->options().events_before_answer;
          }
        }
        for (const Bytes& b : before) write_targets(kAllConnections, encode_frame(b), describe(b));
        auto add_events = [&] {
          for (const TimedEvent& e : events)
            if (e.delay.count() == 0) add_payload(e.payload);
        };
        if (events_first) add_events();
        for (std::size_t i = 0; i <= answers.size(); ++i) {
          for (const auto& [before, extra] : r.inserts)
            if (before == i || (i == answers.size() && before > i)) add_payload(extra);
          if (i < answers.size()) add_payload(answers[i]);
          if (i < answers.size() && r.twice) add_payload(answers[i]);
        }
        if (!events_first) add_events();
        break;
      }
      case Reply::Mode::Failure:
        if (!q.empty() && (q[0] == 'R' || q[0] == 'C') && q.size() >= 8) add_payload(result_payload(q, 1, r.error_code));
        else if (!q.empty() && q[0] == 'P') add_payload(login_payload(r.error_code));
        break;
      case Reply::Mode::Silent: break;
      case Reply::Mode::Frames:
        for (const Bytes& p : r.frames) add_payload(p);
        break;
      case Reply::Mode::Raw:
        for (const Bytes& b : r.frames) out.emplace_back(b, "raw [" + hex(b, 48) + "]");
        break;
    }
    // Events the model raises later (a far end that answers after a while),
    // timed from one instant: the parts one port hears of a change (a
    // connect's three, say) are due together and go out back to back, as a
    // PBX sends them. Each timed from its own reading of the clock, a pass of
    // the timers could send the first parts, another port's event, then the
    // last, and the provider, which keeps the one first part it was sent,
    // made the connect of the other port's.
    const Clock::time_point at = Clock::now();
    for (const TimedEvent& e : events)
      if (e.delay.count() > 0)
        pending.push_back(Pending{at + e.delay, c.id, encode_frame(e.payload), describe(e.payload), e.call, {}, {},
                                  e.ends_call, e.release_at, e.heard});
    for (auto& [bytes, text] : out) write_to(c, bytes, text);
  }

  void read_from(Conn& c) {
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0) {
        close_conn(c, "peer closed");
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) close_conn(c, "receive failed");
        return;
      }
      std::vector<FrameItem> items;
      c.reader.feed(buf, static_cast<std::size_t>(n), items);
      for (FrameItem& it : items) {
        if (it.type == FrameItem::Type::Junk) {
          {
            std::lock_guard<std::mutex> g(mu);
            junk += it.junk_bytes;
          }
          log("conn " + std::to_string(c.id) + " <- " + std::to_string(it.junk_bytes) + " bytes outside a frame skipped");
          continue;
        }
        Received r;
        r.connection = c.id;
        r.length_field = it.length_field;
        r.length_ok = it.length_ok;
        r.payload = it.payload;
        r.at = Clock::now();
        {
          std::lock_guard<std::mutex> g(mu);
          r.seq = seq++;
          frames.push_back(r);
          cv.notify_all();
        }
        log("conn " + std::to_string(c.id) + " <- " + describe(r.payload) + (r.length_ok ? "" : "  (length field " +
                                                                              std::to_string(r.length_field) + ")"));
        answer(c, r.payload);
        if (c.closing) return;
      }
    }
  }

  // No link is left: the handles its provider gave name nothing any more.
  void forget_handles() {
    std::lock_guard<std::mutex> g(mu);
    if (model) model->forget_handles();
  }

  bool model_has_call(int id) {
    std::lock_guard<std::mutex> g(mu);
    return model && model->has_call(id);
  }

  void model_told(int id, const std::string& heard) {
    std::lock_guard<std::mutex> g(mu);
    if (model) model->told(id, heard);
  }

  std::vector<Bytes> model_release(int id, const std::string& port) {
    if (id == 0 || port.empty()) return {};
    std::lock_guard<std::mutex> g(mu);
    if (!model) return {};
    return model->release_of(id, port);
  }

  void timers() {
    Clock::time_point now = Clock::now();
    // Delayed answers, in due order.
    std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.due < b.due; });
    std::size_t done = 0;
    while (done < pending.size() && pending[done].due <= now) ++done;
    // Taken out first: a late request handled now may add frames of its own.
    std::vector<Pending> due_now(std::make_move_iterator(pending.begin()),
                                 std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(done)));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
    // A call whose far end hung up ends in the model once every connection
    // was told (its events due together), whether or not one is still there.
    std::vector<int> ended;
    for (Pending& p : due_now) {
      if (p.ends_call) ended.push_back(p.call);
      Conn* c = find(p.conn);
      if (c == nullptr) continue;
      if (p.request) {
        respond(*c, *p.request, p.reply);
      } else {
        // A release tells of the call as it is now, not as it was placed:
        // joined to another party since, parked or in a conference, the
        // call goes on there, and its release reaches the ports there (a
        // parked party's frees its slot as well).
        const std::vector<Bytes> now_heard = model_release(p.call, p.release_at);
        if (now_heard.empty() && p.call != 0 && !model_has_call(p.call)) {
          log("dropped, its call has ended: " + p.text);
          continue;
        }
        if (now_heard.empty()) {
          write_to(*c, p.bytes, p.text);
        } else {
          for (const Bytes& b : now_heard) write_to(*c, encode_frame(b), describe(b));
        }
        if (p.heard) model_told(p.call, *p.heard);
      }
    }
    // What the ends free (a call-back waiting on a party rings) goes out to
    // every connection, as the model's other events.
    std::vector<Bytes> freed;
    if (!ended.empty()) {
      std::lock_guard<std::mutex> g(mu);
      for (int id : ended)
        if (model)
          for (Bytes& b : model->end_call(id)) freed.push_back(std::move(b));
    }
    for (const Bytes& p : freed) write_targets(kAllConnections, encode_frame(p), describe(p));
    // The model's digit operations whose time came, to every connection as
    // its other events.
    std::vector<Bytes> due;
    {
      std::lock_guard<std::mutex> g(mu);
      if (model) due = model->expire();
    }
    for (const Bytes& p : due) write_targets(kAllConnections, encode_frame(p), describe(p));
    milliseconds period = keepalive_period();
    if (period.count() <= 0) return;
    for (Conn& c : conns) {
      if (c.closing || c.next_keepalive > now) continue;
      write_to(c, encode_frame(keepalive_payload()), describe(keepalive_payload()));
      c.next_keepalive = now + period;
    }
  }

  int poll_timeout() const {
    Clock::time_point now = Clock::now();
    Clock::time_point next = now + milliseconds(1000);
    for (const Pending& p : pending) next = std::min(next, p.due);
    {
      std::lock_guard<std::mutex> g(mu);
      if (model)
        if (auto due = model->next_deadline()) next = std::min(next, *due);
    }
    if (keepalive_period().count() > 0)
      for (const Conn& c : conns)
        if (!c.closing) next = std::min(next, c.next_keepalive);
    auto ms = std::chrono::duration_cast<milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 1000));
  }

  void loop() {
    thread_id = std::this_thread::get_id();
    std::vector<pollfd> fds;
    while (!stop_flag.load()) {
      fds.clear();
      fds.push_back(pollfd{wake_rd, POLLIN, 0});
      fds.push_back(pollfd{listen_fd, static_cast<short>(listen_fd >= 0 ? POLLIN : 0), 0});
      for (const Conn& c : conns)
        fds.push_back(pollfd{c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      int rc = ::poll(fds.data(), fds.size(), poll_timeout());
      if (rc < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        char tmp[64];
        while (::read(wake_rd, tmp, sizeof tmp) > 0) {
        }
      }
      std::deque<std::function<void()>> cmds;
      {
        std::lock_guard<std::mutex> g(mu);
        cmds.swap(commands);
      }
      for (auto& fn : cmds) fn();
      if (listen_fd >= 0 && (fds[1].revents & POLLIN)) accept_all();
      // Connections as they were when polled (commands and accepts may have added some).
      for (std::size_t i = 2; i < fds.size() && i - 2 < conns.size(); ++i) {
        Conn& c = conns[i - 2];
        if (c.closing || c.fd != fds[i].fd) continue;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_from(c);
        if (!c.closing && (fds[i].revents & POLLOUT)) flush(c);
      }
      timers();
      std::size_t before = conns.size();
      conns.erase(std::remove_if(conns.begin(), conns.end(), [](const Conn& c) { return c.closing; }), conns.end());
      if (before != 0 && conns.empty()) forget_handles();
      if (conns.size() != before) publish_connections();
    }
    // Anything still queued runs so that no caller waits for ever.
    std::deque<std::function<void()>> cmds;
    {
      std::lock_guard<std::mutex> g(mu);
      running = false;
      cmds.swap(commands);
    }
    for (auto& fn : cmds) fn();
    for (Conn& c : conns) close_fd(c.fd);
    conns.clear();
    close_fd(listen_fd);
    close_fd(hold_fd);
    publish_connections();
  }

  // Freed, the port could go to another program's listener, or be a
  // client's own end and connect it to itself: a provider retrying in the
  // meantime would reach that instead of being refused. Without the hold
  // the refusal still stands, only less surely.
  void hold_port() {
    std::uint16_t want = 0;
    {
      std::lock_guard<std::mutex> g(mu);
      want = port;
    }
    hold_fd = bound_socket(want);
  }
};

StandIn::StandIn(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

StandIn::~StandIn() { stop(); }

int StandIn::start(std::uint16_t port) {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> g(d.mu);
    if (d.running) return d.port;
  }
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    std::lock_guard<std::mutex> g(d.mu);
    d.error = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  set_nonblocking(pipefd[0]);
  set_nonblocking(pipefd[1]);
  std::string err;
  if (!d.open_listener(port, err)) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::lock_guard<std::mutex> g(d.mu);
    d.error = err;
    return -1;
  }
  d.wake_rd = pipefd[0];
  d.wake_wr = pipefd[1];
  d.stop_flag = false;
  {
    std::lock_guard<std::mutex> g(d.mu);
    d.running = true;
  }
  d.thread = std::thread([&d] { d.loop(); });
  d.log("listening on 127.0.0.1:" + std::to_string(this->port()));
  return this->port();
}

void StandIn::stop() {
  Impl& d = *impl_;
  if (!d.thread.joinable()) return;
  d.stop_flag = true;
  d.wake();
  d.thread.join();
  ::close(d.wake_rd);
  ::close(d.wake_wr);
  d.wake_rd = d.wake_wr = -1;
  d.pending.clear();
}

bool StandIn::running() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->running;
}

std::uint16_t StandIn::port() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->port;
}

std::string StandIn::last_error() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->error;
}

void StandIn::set_config(Config config) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->config = std::move(config);
  impl_->phones.set_config(impl_->config);
}

Phones& StandIn::phones() { return impl_->phones; }

Config StandIn::config() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->config;
}

int StandIn::send_frame(const Bytes& payload, int connection) {
  int n = 0;
  Bytes wire = encode_frame(payload);
  std::string text = describe(payload);
  impl_->run([&] { n = impl_->write_targets(connection, wire, text); });
  return n;
}

int StandIn::send_raw(const Bytes& bytes, int connection) {
  int n = 0;
  std::string text = "raw [" + hex(bytes, 48) + "]";
  impl_->run([&] { n = impl_->write_targets(connection, bytes, text); });
  return n;
}

std::vector<Received> StandIn::received() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->frames;
}

std::uint64_t StandIn::next_seq() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->seq;
}

std::optional<Received> StandIn::wait_for(const FramePredicate& pred, milliseconds timeout, std::uint64_t from) {
  auto found = wait_for_count(pred, 1, timeout, from);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<Received> StandIn::wait_for_count(const FramePredicate& pred, std::size_t count, milliseconds timeout,
                                              std::uint64_t from) {
  Impl& d = *impl_;
  std::vector<Received> hits;
  std::size_t scanned = 0;
  std::unique_lock<std::mutex> lk(d.mu);
  std::uint64_t generation = d.cleared;
  auto deadline = Clock::now() + timeout;
  auto scan = [&] {
    if (generation != d.cleared) {  // cleared meanwhile: what is there now is new
      generation = d.cleared;
      scanned = 0;
    }
    for (; scanned < d.frames.size() && hits.size() < count; ++scanned)
      if (d.frames[scanned].seq >= from && pred(d.frames[scanned])) hits.push_back(d.frames[scanned]);
  };
  for (;;) {
    scan();
    if (hits.size() >= count) return hits;
    if (d.cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      scan();
      return hits;
    }
  }
}

void StandIn::clear_received() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->frames.clear();
  ++impl_->cleared;
}

std::size_t StandIn::junk_bytes() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->junk;
}

void StandIn::script(char kind, int code, Reply reply) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->scripts.push_back(Script{kind, code, std::move(reply)});
}

void StandIn::enable_call_model(CallModelOptions options) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->model) impl_->model->set_options(options);
  else impl_->model.emplace(options);
}

void StandIn::disable_call_model() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->model.reset();
}

std::vector<std::chrono::steady_clock::time_point> StandIn::pending_due() const {
  std::vector<Clock::time_point> due;
  impl_->run([&] {
    for (const Pending& p : impl_->pending) due.push_back(p.due);
  });
  return due;
}

std::vector<ModelCall> StandIn::model_calls() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->model ? impl_->model->calls() : std::vector<ModelCall>{};
}

std::vector<ModelConference> StandIn::model_conferences() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->model ? impl_->model->conferences() : std::vector<ModelConference>{};
}

std::vector<std::string> StandIn::model_parked_parties() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->model ? impl_->model->parked_parties() : std::vector<std::string>{};
}

ForwardReport StandIn::model_forwarding(const std::string& port) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->model ? impl_->model->forwarding_of(port) : ForwardReport{};
}

bool StandIn::change_forwarding(const std::string& port, int slot, const std::string& dest) {
  return change_model([&](CallModel& m, const Config&) { return m.change_forwarding(port, slot, dest); });
}

bool StandIn::press_digits(const std::string& port, const std::string& digits) {
  if (!change_model([&](CallModel& m, const Config&) { return m.press_digits(port, digits); })) return false;
  impl_->run([] {});  // the link thread sees a time-out the digits moved
  return true;
}

// A change of the model from outside the link (a party hangs up, digits
// pressed) queues its frames with the change, under the model's lock: a
// request the link takes up before they are written writes them first.
// Written after the change, they could follow such a request's events, of
// a model that had changed already (a new call's progress before the
// release of the call it followed).
bool StandIn::change_model(const std::function<std::vector<Bytes>(CallModel&, const Config&)>& f) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (!impl_->model) return false;
    for (Bytes& b : f(*impl_->model, impl_->config)) impl_->told.push_back(std::move(b));
  }
  if (!impl_->run([&] { impl_->write_told(); })) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->told.clear();  // no link: nobody to tell
  }
  return true;
}

bool StandIn::change_model_timed(const std::function<std::vector<TimedEvent>(CallModel&, const Config&)>& f) {
  std::vector<TimedEvent> events;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (!impl_->model) return false;
    events = f(*impl_->model, impl_->config);
    for (const TimedEvent& e : events)
      if (e.delay.count() == 0) impl_->told.push_back(e.payload);
  }
  const bool linked = impl_->run([&] {
    impl_->write_told();
    const Clock::time_point now = Clock::now();
    for (const TimedEvent& e : events) {
      if (e.delay.count() == 0) continue;
      for (const Conn& c : impl_->conns)
        if (!c.closing)
          impl_->pending.push_back(
              Pending{now + e.delay, c.id, encode_frame(e.payload), describe(e.payload), e.call, {}, {}, e.ends_call,
                      e.release_at, e.heard});
    }
  });
  if (!linked) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->told.clear();
  }
  return true;
}

void StandIn::clear_scripts() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->scripts.clear();
}

void StandIn::drop_connections() {
  impl_->run([&] {
    for (Conn& c : impl_->conns) impl_->close_conn(c, "dropped");
    impl_->publish_connections();
  });
}

bool StandIn::drop_connection(int connection) {
  bool found = false;
  impl_->run([&] {
    if (Conn* c = impl_->find(connection)) {
      impl_->close_conn(*c, "dropped");
      found = true;
    }
    impl_->publish_connections();
  });
  return found;
}

bool StandIn::refuse_connections() {
  bool ok = false;
  impl_->run([&] {
    close_fd(impl_->listen_fd);
    if (impl_->hold_fd < 0) impl_->hold_port();
    impl_->log("refusing connections");
    ok = true;
  });
  return ok;
}

bool StandIn::accept_connections() {
  bool ok = false;
  impl_->run([&] {
    if (impl_->listen_fd >= 0) {
      ok = true;
      return;
    }
    std::string err;
    close_fd(impl_->hold_fd);
    ok = impl_->open_listener(port(), err);
    if (!ok) {
      std::lock_guard<std::mutex> g(impl_->mu);
      impl_->error = err;
    }
    impl_->log(ok ? "accepting connections again" : "cannot listen again: " + err);
  });
  return ok;
}

int StandIn::open_connections() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return static_cast<int>(impl_->open_ids.size());
}

int StandIn::accepted_connections() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->accepted;
}

std::vector<int> StandIn::connection_ids() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->open_ids;
}

bool StandIn::wait_for_accepted(int total, milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->accepted >= total; });
}

bool StandIn::wait_for_open(int count, milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return static_cast<int>(impl_->open_ids.size()) == count; });
}

void StandIn::set_own_events_only(bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->own_events_only = on;
}

void StandIn::set_keepalive_period(milliseconds period) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->keepalive_override = period;
  }
  impl_->run([&] {
    for (Conn& c : impl_->conns) c.next_keepalive = Clock::now() + period;
  });
}

void StandIn::set_logger(std::function<void(const std::string&)> logger) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->logger = std::move(logger);
}

}  // namespace pbx
