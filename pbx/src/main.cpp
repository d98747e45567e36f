// pbxstandin: runs the PBX stand-in as a program for scripts and the
// demonstration.
//
//   pbxstandin [--config FILE] [--preset small|large] [--port N] [--print-port]
//              [--until-stdin-eof] [--quiet] [--print-config] [--no-call-model]
//              [--no-caller-side]
//
// Prints "listening on 127.0.0.1:PORT" (with --print-port: the bare port
// number on the first line of standard output, for scripts), logs every frame
// readably on standard error, and runs until SIGINT or SIGTERM, or until
// standard input reaches its end when --until-stdin-eof is given. Then each
// line of standard input is a step of the far end ("offer T005 E001",
// "answer T005 E001", "release T005 E001 T005", "abandon T005 E001 2",
// "out E001", "in E001"; see pbx/call_events.h). The call model is on: the
// provider's make call, answer, drop and redirect raise their calls' events
// (--no-call-model: only the requests' answers), the caller's side too, as a
// PBX does: dial tone, dialling, ringback, busy and holds reported at the
// port (--no-caller-side: only the called party's and the connect's events,
// for a person who plays the caller's side on standard input).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>

#include "pbx/call_events.h"
#include "pbx/config_file.h"
#include "pbx/standin.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: pbxstandin [--config FILE] [--preset small|large] [--port N] [--print-port]\n"
               "                  [--until-stdin-eof] [--quiet] [--print-config] [--no-call-model]\n"
               "                  [--no-caller-side]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path, preset = "small";
  long port = 0;
  bool print_port = false, until_eof = false, quiet = false, print_config = false, call_model = true,
       caller_side = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "pbxstandin: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--config") config_path = value("--config");
    else if (a == "--preset") preset = value("--preset");
    else if (a == "--port") {
      char* end = nullptr;
      const char* v = value("--port");
      port = std::strtol(v, &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "pbxstandin: bad port %s\n", v);
        return 2;
      }
    } else if (a == "--print-port") print_port = true;
    else if (a == "--until-stdin-eof") until_eof = true;
    else if (a == "--quiet") quiet = true;
    else if (a == "--print-config") print_config = true;
    else if (a == "--no-call-model") call_model = false;
    else if (a == "--no-caller-side") caller_side = false;
    else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }

  pbx::Config config;
  std::string error;
  if (!config_path.empty()) {
    if (!pbx::load_config_file(config_path, config, error)) {
      std::fprintf(stderr, "pbxstandin: %s\n", error.c_str());
      return 1;
    }
  } else if (preset == "small") {
    config = pbx::small_config();
  } else if (preset == "large") {
    config = pbx::large_config();
  } else {
    std::fprintf(stderr, "pbxstandin: unknown preset %s\n", preset.c_str());
    return 2;
  }
  if (print_config) {
    std::cout << pbx::config_to_text(config);
    return 0;
  }

  // SIGINT and SIGTERM are taken through a descriptor, so they are blocked in
  // every thread, the stand-in's included.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
  if (sfd < 0) {
    std::perror("pbxstandin: signalfd");
    return 1;
  }

  pbx::StandIn standin(config);
  if (call_model) {
    pbx::CallModelOptions model;
    model.caller_progress = caller_side;
    standin.enable_call_model(model);
  }
  if (!quiet) {
    auto started = std::chrono::steady_clock::now();
    auto mu = std::make_shared<std::mutex>();
    standin.set_logger([started, mu](const std::string& line) {
      double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::lock_guard<std::mutex> g(*mu);
      std::fprintf(stderr, "[%9.3f] %s\n", t, line.c_str());
    });
  }
  int bound = standin.start(static_cast<std::uint16_t>(port));
  if (bound < 0) {
    std::fprintf(stderr, "pbxstandin: %s\n", standin.last_error().c_str());
    return 1;
  }
  if (print_port) std::printf("%d\n", bound);
  else std::printf("listening on 127.0.0.1:%d\n", bound);
  std::fflush(stdout);

  std::string input;
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, static_cast<short>(until_eof ? POLLIN : 0), 0}};
    int rc = ::poll(fds, until_eof ? 2 : 1, -1);
    if (rc < 0) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      if (::read(sfd, &si, sizeof si) == sizeof si && si.ssi_signo != SIGPIPE) break;
    }
    if (until_eof && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      // Each line is a step of the far end (pbx/call_events.h).
      input.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1)) {
        std::string reply;
        pbx::run_call_command(standin, input.substr(0, nl), &reply);
        if (!reply.empty()) std::printf("%s\n", reply.c_str());
        std::fflush(stdout);
      }
    }
  }
  standin.stop();
  ::close(sfd);
  return 0;
}
