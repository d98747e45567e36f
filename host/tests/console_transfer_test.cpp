// The console's transfer, conference and completion commands given bad
// input: clear errors, never a request sent on a guess, never a crash.
#include <gtest/gtest.h>

#include <string>

#include "console_e2e_run.h"
#include "host/setup.h"

namespace {

// Pairs each console script with a text that its output must contain. Every script runs in a
// tsphost of its own under a fresh temporary root, so no case inherits a loaded provider or an
// open line from the one before. The match is a plain substring search over the captured output,
// and nothing else about the run is checked.
std::string run_tsphost(const std::string &script) {
  std::string root = host::make_temp_root("console-transfer-test");
  std::string out = testkit::run_tsphost(root, script).out;
  testkit::remove_root(root);
  return out;
}

TEST(ConsoleTransfer, BadInputGivesClearErrors) {
  // Takes a case past the "no provider loaded" check. It opens no line, which is why the
  // well-formed "uncompletecall 0 1" still ends in an error.
  const std::string load = "load " + host::bin_dir() + "/fake_tsp.so\nenum\n";
  struct Case {
    std::string script, expected;
  } cases[] = {
      {"setuptransfer\n", "error: no provider loaded (use 'load')"},
      {load + "blindtransfer\n", "error: usage: blindtransfer <number> [call]"},
      {load + "setuptransfer 1 2\n", "error: usage: setuptransfer [call]"},
      {load + "setuptransfer\n", "error: no call to setuptransfer"},
      {load + "completetransfer 1\n", "error: usage: completetransfer <held> <consult> [conference]"},
      {load + "completetransfer 1 2 3\n", "error: usage: completetransfer <held> <consult> [conference]"},
      {load + "completetransfer 1 2\n", "error: no call 1"},
      {load + "setupconference line abc\n", "error: bad line number 'abc'"},
      {load + "setupconference a b c\n", "error: usage: setupconference"},
      {load + "prepareadd\n", "error: usage: prepareadd <conference>"},
      {load + "addconf 1\n", "error: usage: addconf <conference> <consult>"},
      {load + "removeconf\n", "error: usage: removeconf <call>"},
      {load + "completecall sometimes\n", "error: usage: completecall campon|callback|intrude|message [call]"},
      {load + "uncompletecall 0\n", "error: usage: uncompletecall <line> <id>"},
      {load + "uncompletecall 0 x1\n", "error: bad completion ID 'x1'"},
      {load + "uncompletecall 0 99999999999\n", "error: bad completion ID"},
      {load + "uncompletecall 0 1\n", "error: line 0 is not open"},
      {"help\n", "uncompletecall <line> <id>"},
  };
  for (const Case &c : cases) {
    std::string out = run_tsphost(c.script);
    // A miss is not fatal: it prints the script with its whole output, and the remaining cases
    // still run.
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.script << "\n--- got:\n" << out;
  }
}

}  // namespace
