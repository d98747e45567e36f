// The console's commands of park, pickup, unpark, forwarding, user-user
// information and the digit and tone functions.
#pragma once

#include <string>
#include <vector>

#include "host/host.h"

namespace host {

extern const char *const kLineFeatureHelp;

// What one of these commands did: a usage or argument error (error set),
// or the entry point's name and result (with a line to print).
struct LineFeatureOutcome {
  bool handled = false;  // a[0] is one of these commands
  std::string error;
  std::string entry;     // TSPI_* called
  LONG result = 0;
  std::string text;      // printed when the call was taken
  HTAPICALL call = nullptr;  // the new call a pickup or unpark made
};

LineFeatureOutcome run_line_feature_command(Host &h, const std::vector<std::string> &a);

// What a completion brought back that the event line does not show (the
// number a park where the PBX chose was parked on); "" for nothing.
std::string line_feature_note(const Host &h, const Event &e);

}  // namespace host
