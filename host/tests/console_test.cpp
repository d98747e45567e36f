// The console program as a person or a script drives it: commands on
// standard input, readable answers and clear errors, never a crash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "console_e2e_run.h"
#include "host/setup.h"

namespace {

using Outcome = testkit::ConsoleRun;

// Runs tsphost with `script` on its standard input in a fresh root.
Outcome run_tsphost(const std::string &script) {
  // Each script gets a root of its own, so settings or files left by one run can't change the
  // next. The root is removed before returning, so a caller has just the printed output and the
  // raw wait status to judge by.
  std::string root = host::make_temp_root("console-test");
  Outcome run = testkit::run_tsphost(root, script);
  testkit::remove_root(root);
  return run;
}

std::string fake() { return host::bin_dir() + "/fake_tsp.so"; }

// Every case starts a new console, because loading, enumerating and starting leave state behind. A
// script does just enough of 'load', 'enum' and 'init' to get past the earlier checks: 'open 0'
// after 'load' alone reports the missing start, while 'open 9' after 'enum' gets as far as the
// range check and is told 0..1.
TEST(Console, BadInputGivesClearErrors) {
  struct Case {
    // No script here ends in 'quit', so each run also leaves by end of input.
    std::string script;
    // Looked for anywhere in the output, so a leading part of the message is enough. The line
    // number of twenty nines expects just "error: bad line number": it is above
    // 18446744073709551615, the largest 64-bit value, and must be refused rather than wrap round
    // to a valid line.
    std::string expected;
  } cases[] = {
      {"frobnicate\n", "error: unknown command 'frobnicate' (type 'help')"},
      {"enum\n", "error: no provider loaded (use 'load')"},
      {"open 0\n", "error: no provider loaded"},
      {"load /no/such/provider.so\n", "error: /no/such/provider.so: no such file"},
      {"load " + fake() + "\nload " + fake() + "\n", "error: a provider is already loaded"},
      {"load " + fake() + "\nenum\nopen abc\n", "error: bad line number 'abc'"},
      {"load " + fake() + "\nenum\nopen 9\n", "error: no line 9 (lines are 0..1)"},
      {"load " + fake() + "\nenum\nopen -1\n", "error: bad line number '-1'"},
      {"load " + fake() + "\nenum\nopen 99999999999999999999\n", "error: bad line number"},
      {"load " + fake() + "\nenum\ncall 0\n", "error: usage: call <line> <number>"},
      {"load " + fake() + "\nenum\nstatus 0\n", "error: line 0 is not open"},
      {"load " + fake() + "\nenum\nstatus 0 abc\n", "error: bad address 'abc'"},
      {"load " + fake() + "\nenum\nstatus 0 1 2\n", "error: usage: status <line> [address]"},
      {"load " + fake() + "\nenum\ncaps 1\n", "error: TSPI_lineGetDevCaps is not exported by the provider"},
      {"load " + fake() + "\nanswer\n", "error: no offered call to answer"},
      {"load " + fake() + "\ndrop 4\n", "error: no call 4"},
      {"wait\n", "error: usage: wait <ms> [MSG [STATE [call]]]"},
      {"wait soon\n", "error: bad time 'soon'"},
      {"wait 10 LINE_BOGUS\n", "error: unknown message 'LINE_BOGUS'"},
      {"wait 10 LINE_CALLSTATE HAPPY\n", "error: unknown call state 'HAPPY'"},
      {"events later\n", "error: usage: events [all]"},
      {"load " + fake() + "\nenum\nopen phone 3\n", "error: no phone 3 (phones are 0..0)"},
      {"load " + fake() + "\nenum\nopen phone\n", "error: usage: open phone <phone>"},
      {"load " + fake() + "\nenum\ninit\nopen phone 0\n", "error: TSPI_phoneOpen is not exported by the provider"},
      {"load " + fake() + "\nenum\nopen phone 0\n", "error: not initialised yet (use 'init')"},
      {"load " + fake() + "\nopen 0\n", "error: not initialised yet (use 'enum', then 'init')"},
      {"load " + fake() + "\nenum\ninit\nopen 0\nopen 0\n", "error: line 0 is already open"},
      {"load " + fake() + "\nenum\nclose 0\n", "error: line 0 is not open"},
      {"load " + fake() + "\nshutdown\n", "error: not initialised: nothing to shut down"},
      {"load " + fake() + "\nenum\ncaps 0 some\n", "error: usage: caps <line> [all]"},
      {"setup\n", "error: usage: setup <port> [first-party <ext>]"},
      {"setup 35231abc\n", "error: bad port '35231abc' (decimal digits only, 1 to 65535)"},
      {"setup 65536\n", "error: bad port '65536'"},
      {"setup 0\n", "error: bad port '0'"},
      {"setup 5000 first-party\n", "error: usage: setup <port> [first-party <ext>]"},
      {"setup 5000 second-party 201\n", "error: usage: setup <port> [first-party <ext>]"},
      {"setup 5000 first-party 2x1\n", "error: bad extension '2x1'"},
      {"load " + fake() + "\nenum\nstatus phone 0\n", "error: phone 0 is not open"},
      {"load " + fake() + "\nenum\ncall 0 201 colour=red\n", "error: bad option 'colour=red'"},
      {"load " + fake() + "\nenum\ncall 0 201 address=x\n", "error: bad address 'x'"},
      {"load " + fake() + "\nswaphold 1\n", "error: usage: swaphold <active> <held>"},
      {"load " + fake() + "\ndial\n", "error: usage: dial <number> [call]"},
      {"load " + fake() + "\nhold 7\n", "error: no call 7"},
      {"load " + fake() + "\nredirect 203\n", "error: no offered call"},
      // A command with no call to act on names itself, not another.
      {"load " + fake() + "\nhold\n", "error: no call to hold"},
      {"load " + fake() + "\nsecure\n", "error: no call to secure"},
      {"load " + fake() + "\ndrop\n", "error: no call to drop"},
      // A bad word of a phone request is named, with the words it takes.
      {"load " + fake() + "\nenum\nphone 0 lamp 5 sparkle\n",
       "error: bad lamp mode 'sparkle' (dummy, off, steady, wink, flash, flutter, brokenflutter, unknown, or a number)"},
      {"load " + fake() + "\nenum\nphone 0 lamp x5 flash\n", "error: bad lamp 'x5'"},
      {"load " + fake() + "\nenum\nphone 0 volume mouth 5\n",
       "error: bad hook switch device 'mouth' (handset, speaker, headset, or a number)"},
  };
  for (const Case &c : cases) {
    Outcome r = run_tsphost(c.script);
    // A wrong message lets the remaining cases run; a console ended by a signal stops the table at
    // the assertion below.
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << "script:\n" << c.script << "output:\n" << r.out;
    ASSERT_TRUE(WIFEXITED(r.status)) << c.script;
    // A refused command doesn't count as a failure of the program: the exit code stays 0.
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << c.script;
  }
}

TEST(Console, MakesACallAndPrintsItsEventsReadably) {
  // Call states arrive on their own time, so the script waits for CONNECTED before 'calls' prints
  // the state. Two waits for a completion follow 'drop', which the fake completes twice, before
  // the events are listed.
  Outcome r = run_tsphost("load " + fake() +
                      "\nenum\ninit\nopen 0\ncall 0 201\nwait 10000 LINE_CALLSTATE CONNECTED\ncalls\n"
                      "drop\nwait 10000 completion\nwait 10000 completion\nevents\nevents all\nquit\n");
  // Each text is searched for from the start of the output, so this loop checks presence and not
  // order.
  for (const char *want : {"TSPI_providerEnumDevices: 2 lines, 1 phones", "TSPI_providerInit: ok",
                           "line 0 open (version 0x20001)", "call 1: TSPI_lineMakeCall sent as request 1",
                           "arrived: LINE_CALLSTATE line 0 call 1 CONNECTED", "LINE_CALLSTATE line 0 call 1 DIALING",
                           "completion request 1 -> 0", "call 1 on line 0 hdCall 0x5001 CONNECTED",
                           "arrived: completion request 2 -> LINEERR_OPERATIONFAILED",
                           // the fake completes its drop twice: the console names the breach
                           // (its reason depends on whether the drop had returned by the second)
                           "CONTRACT BREACH: the provider completed request 2 with LINEERR_OPERATIONFAILED, but ",
                           // quit shuts down what it started
                           "TSPI_providerShutdown: ok"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\noutput:\n" << r.out;
  // The events printed as they arrived: 'events' has nothing new, 'events
  // all' lists them again, once.
  // An event that arrives between the last wait and 'events' may be listed
  // there; one printed before must not be.
  std::size_t listed = r.out.find("> events\n");
  // The newline in the searched text keeps "> events all" from matching here.
  ASSERT_NE(listed, std::string::npos) << r.out;
  std::size_t all = r.out.find("> events all\n", listed);
  ASSERT_NE(all, std::string::npos) << r.out;
  // Just the part between the two commands is counted. DIALING serves as the probe because the
  // test counts on it having been printed during the earlier waits.
  EXPECT_EQ(testkit::Count(r.out.substr(listed, all - listed), "LINE_CALLSTATE line 0 call 1 DIALING"), 0u) << r.out;
  EXPECT_EQ(testkit::Count(r.out.substr(all), "LINE_CALLSTATE line 0 call 1 DIALING"), 1u) << r.out;
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

// A person at a terminal with the output going through a pipe (`| tee`):
// the prompt is shown, but no terminal control reaches the pipe.
TEST(Console, OutputThroughAPipeCarriesNoTerminalControl) {
  std::string root = host::make_temp_root("console-pipe");
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The slave side can be opened only after both grantpt and unlockpt have succeeded.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave_name = ptsname(master);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int slave = open(slave_name.c_str(), O_RDWR);
    // _exit leaves the forked copy without running the test program's exit handlers or flushing
    // its buffers a second time.
    if (slave < 0) _exit(127);
    // Input is a terminal while output and errors are a pipe, the mix that a check of standard
    // input alone would get wrong.
    dup2(slave, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // Set after the fork, so the test process keeps its own environment.
    setenv("TLV_ROOT", root.c_str(), 1);
    std::string prog = host::bin_dir() + "/tsphost";
    execl(prog.c_str(), prog.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // With this write end still open in the parent, the read loop below would never see the end of
  // the output.
  close(out[1]);
  std::string script = "load " + fake() + "\nenum\ninit\nopen 0\ncall 0 201\nwait 10000 LINE_CALLSTATE CONNECTED\nquit\n";
  // The script needs its 'quit': the master stays open until the console has ended, so no end of
  // input would come.
  ASSERT_EQ(write(master, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  std::string text;
  char buf[4096];
  // Reading to the end comes before waitpid, since a console blocked on a full pipe would never
  // exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  close(master);
  testkit::remove_root(root);
  EXPECT_NE(text.find("tsphost> "), std::string::npos) << text;
  EXPECT_NE(text.find("LINE_CALLSTATE line 0 call 1 CONNECTED"), std::string::npos) << text;
  // Terminal control sequences begin with the escape character, so its absence rules out colours
  // and cursor movement alike.
  EXPECT_EQ(text.find('\033'), std::string::npos) << text;
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

TEST(Console, EndOfInputLeavesCleanly) {
  Outcome r = run_tsphost("load " + fake() + "\nenum\ninit\nopen 1\n");
  EXPECT_NE(r.out.find("TSPI_providerShutdown: ok"), std::string::npos) << r.out;
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

}  // namespace
