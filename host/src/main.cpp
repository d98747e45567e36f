// tsphost: a console on the TAPI host. A person loads a provider, enumerates
// and initialises it, lists its devices, opens lines, makes and answers calls
// and watches the events; --demo runs the main job against the PBX stand-in.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "console.h"

namespace {

void usage(FILE *to) {
  std::fprintf(to,
               "usage: tsphost [--provider PATH]   console; type 'help' for its commands\n"
               "       tsphost --demo              run the demonstration against the PBX stand-in\n");
}

}  // namespace

int main(int argc, char **argv) {
  std::string provider;
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--demo") {
      demo = true;
    } else if (a == "--provider" && i + 1 < argc) {
      provider = argv[++i];
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "tsphost: unknown option '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (demo) return host::run_demo();
  return host::run_console(STDIN_FILENO, isatty(STDIN_FILENO) != 0, provider);
}
