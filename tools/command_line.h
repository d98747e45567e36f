// The installation tools take their command line whole, as Windows hands it
// to a program: here the arguments joined again by single blanks, quotes
// and all.
#pragma once

#include <string>

inline std::string tool_command_line(int argc, char **argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}
