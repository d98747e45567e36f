// The console program's two modes: commands typed by a person (or piped in),
// and the non-interactive demonstration.
#pragma once

#include <string>

namespace host {

// Reads commands from the file descriptor `fd` until quit, its end, Ctrl-C
// or SIGTERM; then shuts down what runs. `interactive` shows a prompt;
// otherwise each command is echoed before its output. Returns 0.
int run_console(int fd, bool interactive, const std::string &provider_path);

// The demonstration against the PBX stand-in; 0 when every step it attempted worked.
int run_demo();

}  // namespace host
