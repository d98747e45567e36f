// The console's device-specific and call-treatment requests:
//   devspec <line> [call] <text> [size n]   TSPI_lineDevSpecific with the text's bytes
//                                            (\xNN, \0, \n, \t, \\ escape any byte)
//   treatment <call> <value>                 TSPI_lineSetCallTreatment
// Each shows the result, the completion (waited for a short while) and, for
// devspec, the parameter block as the provider left it, in hex.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

// Decodes a person's text with escapes; false for a bad escape.
bool unescape_bytes(const std::string &text, std::string *out);
// Bytes as two hex digits each, separated by blanks.
std::string hex_bytes(const void *data, std::size_t n);

// Runs the command when args[0] is "devspec" or "treatment" and returns its
// output lines; nullopt for any other command.
std::optional<std::string> run_feature_command(Host &host, const std::vector<std::string> &args,
                                               int completion_wait_ms = 3000);

}  // namespace host
