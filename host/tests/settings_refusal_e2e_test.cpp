// Bad provider settings, as a person would meet them in the console: each
// gives its own message naming the setting, on the console and in a log
// record, and a port that is not a port is never connected to.
#include <gtest/gtest.h>

#include <pbx/standin.h>
#include <plat/platform.h>
#include <win32/registry.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "console_child.h"
#include "host/setup.h"

namespace {

namespace fs = std::filesystem;

// The folder this source lies in is below the source tree's top; log texts
// must not carry the build machine's folders.
std::string source_top() { return fs::path(__FILE__).parent_path().parent_path().parent_path().string(); }

struct Case {
  std::string name;      // the setting changed
  std::string value;     // its text; "<missing>" deletes it; "<file>" a file in the root
  bool enum_fails;       // the enumeration fails (no default applies)
  std::string expected;  // in the console's output
};

// One root folder for all cases; each case has its own stand-in and writes
// the settings afresh before it spoils one of them.
class SettingsRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    root = host::make_temp_root("settings-refusal");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(chdir(root.c_str()), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void Seed(int port) {
    host::ProviderSettings s;
    s.pbx_port = port;
    std::string why;
    ASSERT_EQ(host::seed_registry(s, &why), 0) << why;
    ASSERT_EQ(host::install_driver(host::bin_dir(), &why), 0) << why;
  }
  void Set(const std::string &name, const std::string &value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, host::kSettingsKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    if (value == "<missing>") {
      EXPECT_EQ(RegDeleteValueA(key, name.c_str()), ERROR_SUCCESS);
    } else {
      std::string text = value;
      if (value == "<file>") {
        text = root + "/a-file";
        std::ofstream(text) << "not a folder";
      }
      EXPECT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                               static_cast<DWORD>(text.size() + 1)),
                ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }
  std::string root;
};

TEST_F(SettingsRefusal, EachBadSettingSaysWhatIsWrongWithIt) {
  // Each case's stand-in listens on a port of its own; the ports below are
  // the ones that a reading up to the first bad character, or a wrapping
  // one, would have turned into that port.
  auto pbx = std::make_unique<pbx::StandIn>();
  int port = pbx->start(0);
  ASSERT_GT(port, 0) << pbx->last_error();
  std::string p = std::to_string(port);
  std::string wrapped = std::to_string(port + 65536);
  const std::string refused = "refused: a TCP port is decimal digits only, 1 to 65535";
  const Case cases[] = {
      {"pbxport", p + "abc", true, "setting pbxport \"" + p + "abc\" " + refused},
      {"pbxport", wrapped, true, "setting pbxport \"" + wrapped + "\" " + refused},
      {"pbxport", "", true, "setting pbxport \"\" " + refused},
      {"pbxport", "abc", true, "setting pbxport \"abc\" " + refused},
      {"pbxport", "0", true, "setting pbxport \"0\" " + refused},
      {"pbxport", "65536", true, "setting pbxport \"65536\" " + refused},
      {"pbxport", "-1", true, "setting pbxport \"-1\" " + refused},
      {"pbxipaddress", "999.1.1.1", true,
       "setting pbxipaddress \"999.1.1.1\" refused: a dotted IPv4 address is four numbers from 0 to 255 joined by dots"},
      {"socktimer", "abc", false, "setting socktimer \"abc\" is not a whole number from 1 to 858993; the default 10 is used"},
      {"socktimer", "0", false, "setting socktimer \"0\" is not a whole number from 1 to 858993; the default 10 is used"},
      {"OPMode", "<missing>", true, "setting OPMode (REG_DWORD) under HKLM\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common: it is missing"},
      {"instpath", "<missing>", true, "setting instpath (REG_SZ) under HKLM\\SOFTWARE\\Varnok\\Z7ADADI\\K7QXTSP\\Common: it is missing"},
      {"instpath", "<file>", true, "a-file\" refused: it is a file, not a folder"},
      {"instpath", "/no/such/folder", true, "setting instpath \"/no/such/folder\" refused: no such folder"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value);
    if (!pbx) {
      pbx = std::make_unique<pbx::StandIn>();
      ASSERT_EQ(pbx->start(static_cast<std::uint16_t>(port)), port) << pbx->last_error();
    }
    Seed(port);
    Set(c.name, c.value);
    testkit::ConsoleChild console;
    ASSERT_TRUE(console.start());
    console.send("load");
    console.send("enum");
    if (!c.enum_fails) {
      console.send("init");
      console.send("shutdown");
    }
    int status = console.finish();
    const std::string &out = console.output();
    ASSERT_TRUE(WIFEXITED(status)) << out;
    if (c.enum_fails) {
      EXPECT_NE(out.find("error: TSPI_providerEnumDevices failed: LINEERR_OPERATIONFAILED"), std::string::npos) << out;
      // A wrong port is never tried: nothing reached the stand-in.
      EXPECT_EQ(pbx->accepted_connections(), 0) << out;
    } else {
      EXPECT_NE(out.find("TSPI_providerInit: ok"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("the provider's logs say:"), std::string::npos) << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.expected << "\n" << out;
    std::size_t logs = out.find("the provider's logs say:");
    if (logs != std::string::npos) {
      EXPECT_EQ(out.find(source_top() + "/", logs), std::string::npos) << "a log text names the build machine's folders\n"
                                                                       << out;
    }
    pbx.reset();
  }
}

}  // namespace
