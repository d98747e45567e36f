// The device, ACD, park-state and system-data events' binary layouts and
// their command lines.
#include <gtest/gtest.h>

#include "pbx/call_events.h"
#include "pbx/device_events.h"
#include "pbx/standin.h"

namespace {

using pbx::Bytes;

// Each row compares the complete byte string of one event, so a missing, extra or swapped byte
// fails. Ports go out low byte first: T002 is 0x1002 and becomes 02 10. In the 2A and 3C rows,
// text, byte lists and optional ports carry a count in front: "12" becomes 2 '1' '2', T002 becomes
// 2 02 10, and an empty one is a single 0.
TEST(DeviceEvents, Layouts) {
  struct Case {
    const char *what;
    Bytes got, want;
  } cases[] = {
      // kind, code, own port (LE), then each code's bytes and fields
      {"2A offered", pbx::acd_status("E001", 5, 5, 0x21, "12", Bytes{9}, "T002"),
       Bytes{'e', 0x2A, 0x01, 0x00, 5, 5, 0x21, 2, '1', '2', 1, 9, 2, 0x02, 0x10}},
      {"2A agent", pbx::acd_status("E002", 0, 0, 7), Bytes{'e', 0x2A, 0x02, 0x00, 0, 0, 7, 0, 0, 0}},
      {"2B", pbx::dn_mode(3), Bytes{'e', 0x2B, 3}},
      {"2C", pbx::ext_monitor("E002", 1, 0), Bytes{'e', 0x2C, 0x02, 0x00, 1, 0}},
      {"2D", pbx::tone("E001", "T005"), Bytes{'e', 0x2D, 0x01, 0x00, 0x05, 0x10, 0, 0, 0, 0, 0}},
      {"2E", pbx::sound("E001", 250, "T005", 1), Bytes{'e', 0x2E, 0x01, 0x00, 250, 0, 0, 0x05, 0x10, 1}},
      {"2F", pbx::terminal("E001", 4), Bytes{'e', 0x2F, 0x01, 0x00, 4}},
      {"36", pbx::unknown_state("E001", 0, "E002"), Bytes{'e', 0x36, 0x01, 0x00, 0, 0x02, 0x00}},
      {"38", pbx::paging("T001", 3), Bytes{'e', 0x38, 0x01, 0x10, 3, 0}},
      {"3C parked", pbx::park_state(3, 5, 1, "T002", "E001", ""),
       Bytes{'e', 0x3C, 3, 5, 1, 2, 0x02, 0x10, 2, 0x01, 0x00, 0}},
      {"3C freed", pbx::park_state(64, 64, 0, "", "", "E002"), Bytes{'e', 0x3C, 64, 64, 0, 0, 0, 2, 0x02, 0x00}},
      {"3D", pbx::system_data_change(2), Bytes{'e', 0x3D, 2}},
      {"3F", pbx::system_data_change_ex("E001", 1), Bytes{'e', 0x3F, 0x01, 0x00, 1, 0}},
      {"raw", pbx::raw_event(0x3C, Bytes{0, 65}), Bytes{'e', 0x3C, 0, 65}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the label tells
  // which row failed.
  for (auto &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The flag is the expected return value of run_call_command; the reply text is not checked.
// Rejected rows lack arguments, have a non-number where a number belongs (x), or name an unknown
// port (X01).
TEST(DeviceEvents, CommandLines) {
  pbx::StandIn s;
  // ASSERT leaves the test here, so no command runs unless start returned a positive value.
  ASSERT_GT(s.start(), 0);
  std::string reply;
  struct Case {
    const char *line;
    bool ok;
  } cases[] = {
      {"agent E001 0 7", true},          {"agent E001", false},           {"acd E001 5 33 T002 0311 uu", true},
      {"acd E001 x 1 T002", false},      {"acdend E001 5 T002", true},    {"monitor E002 1 0", true},
      {"monitor E002 1", false},         {"tone E001 T005", true},        {"sound E001 0 T005 1", true},
      {"sound E001 0 T005", false},      {"unknown E001", true},          {"unknown E001 3", true},
      {"paging E001 2", true},           {"park 3 5 1 T002 E001", true},  {"park 3 5", false},
      {"park 0 65 2", true},             {"dnmode 3", true},              {"sysdata", true},
      {"sysdata 2", true},               {"sysdataex", true},             {"raw 0x3C 004101", true},
      {"raw", false},                    {"agent X01 0", false},
  };
  // The reply is streamed after the call has run. A failed row does not leave the loop, so stop is
  // still reached.
  for (auto &c : cases) EXPECT_EQ(pbx::run_call_command(s, c.line, &reply), c.ok) << c.line << ": " << reply;
  s.stop();
}

}  // namespace
