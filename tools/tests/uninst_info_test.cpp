// TLV_UninstInfo run as the installer runs it, on a scaled clock: the
// display version copied when it appears late, nothing when it never
// does, and the values it must leave alone.
#include "plat/platform.h"
#include "run_tool.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Runs the TLV_UninstInfo program as a child process against a registry in a fresh temporary root
// and checks what it leaves in the destination entry and which exit code it gives. A test stores
// source values with set, starts the program through run and reads the result back with got. Test
// and child share one registry because root_ goes both to plat_SetRoot and to the child's
// environment. The time scale shortens the program's waits of minutes to fractions of a second or
// a few seconds.
const char kName[] = "{5F1C7A00-2E41-4B7D-9E6A-0C3D2B1A9F88}";
const std::string kSource = std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kName;
// The path spells out Wow6432Node, so it is opened in the 64-bit view, where the path is taken
// literally and not redirected a second time.
const std::string kDest =
    std::string("SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\InstallShield_") + kName;

class UninstInfo : public ::testing::Test {
protected:
  // Both keys must exist before a test starts: set and the program open keys but never create
  // them, so without the destination key each copy would fail.
  void SetUp() override {
    char tmpl[] = "/tmp/tlv-uninst-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the template is a writable array and not a
    // literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // This comes before the first registry call, so that the keys below are created under the new
    // root.
    plat_SetRoot(root_);
    for (const auto &k : {kSource, kDest}) {
      HKEY h = nullptr;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, k.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                nullptr, &h, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(h);
    }
  }
  // The error_code overload keeps a failed cleanup from throwing out of the test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Stores exactly the bytes given, so the caller decides about the terminating zero:
  // text("2.1.0") stores 6 bytes, the plain "2.1.0" stores 5. A failed ASSERT leaves just this
  // helper; the test goes on but is marked as failed.
  static void set(const std::string &key, const char *name, DWORD type, const std::string &data) {
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &h), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(h, name, 0, type, reinterpret_cast<const BYTE *>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(h);
  }
  static std::string dword(DWORD d) { return std::string(reinterpret_cast<const char *>(&d), 4); }
  static std::string text(const std::string &s) { return s + std::string(1, '\0'); }
  // The stored bytes of a destination value, "<none>" when missing, type in front.
  static std::string got(const char *name) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDest.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
      return "<no key>";
    char buf[1024];
    DWORD size = sizeof buf, type = 0;
    LONG rc = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
    RegCloseKey(h);
    // A value larger than the buffer also ends here, as the query then reports more data instead
    // of success.
    if (rc != ERROR_SUCCESS) return "<none>";
    return std::to_string(type) + ":" + std::string(buf, size);
  }
  tooltest::Run run(const std::vector<std::string> &args, int scale) {
    return tooltest::run(root_, "TLV_UninstInfo", args, "", {{"TLV_TEST_TIMESCALE", std::to_string(scale)}});
  }
  std::string root_;
};

TEST_F(UninstInfo, DisplayVersionThatAppearsLateIsCopiedWithTheRest) {
  set(kSource, "InstallDate", REG_SZ, text("20261214"));
  set(kSource, "Publisher", REG_SZ, text("Varnok"));
  set(kSource, "Version", REG_DWORD, dword(0x02010000));
  set(kSource, "VersionMajor", REG_DWORD, dword(2));
  set(kSource, "VersionMinor", REG_DWORD, dword(1));
  set(kSource, "DisplayVersion", REG_SZ, text("")); // empty does not count
  // The thread writes r, so it is read after the join and not before.
  tooltest::Run r;
  // At a twentieth of the time the program waits 450 ms, then looks every
  // 50 ms for 9 s: the version set after a second arrives during the wait.
  std::thread program([&] { r = run({kName}, 20); });
  // One second is past the 450 ms, so several looks find the empty text first; the program has to
  // keep trying after them.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  set(kSource, "DisplayVersion", REG_SZ, "2.1.0"); // stored without its zero
  program.join();
  EXPECT_EQ(r.code, 0) << r.err;
  // The program reads 5 bytes, ends them itself and writes size() + 1, so 6 bytes arrive.
  EXPECT_EQ(got("DisplayVersion"), "1:" + text("2.1.0")) << "written with its zero";
  EXPECT_EQ(got("InstallDate"), "1:" + text("20261214"));
  EXPECT_EQ(got("Publisher"), "1:" + text("Varnok"));
  EXPECT_EQ(got("Version"), "4:" + dword(0x02010000));
  EXPECT_EQ(got("VersionMajor"), "4:" + dword(2));
  EXPECT_EQ(got("VersionMinor"), "4:" + dword(1));
}

TEST_F(UninstInfo, NoDisplayVersionWithinTheWaitStillCopiesTheOthers) {
  set(kSource, "Publisher", REG_SZ, text("Varnok"));
  set(kSource, "VersionMajor", REG_DWORD, dword(2));
  auto start = std::chrono::steady_clock::now();
  tooltest::Run r = run({kName}, 1000);
  EXPECT_EQ(r.code, 1) << "the display version was never copied";
  // 9 s + 180 x 1 s = 189 s, divided by the scale of 1000 gives 189 ms. It is a lower bound
  // because starting the process takes time too.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(189)) << "9 s and 180 tries of 1 s";
  EXPECT_EQ(got("DisplayVersion"), "<none>");
  EXPECT_EQ(got("Publisher"), "1:" + text("Varnok"));
  EXPECT_EQ(got("VersionMajor"), "4:" + dword(2));
  // A value missing at the source is skipped, not written as an empty one.
  EXPECT_EQ(got("InstallDate"), "<none>");
}

TEST_F(UninstInfo, LongValuesAndWrongTypesAreNotCopied) {
  // The text "2.1" with its zero is 4 bytes, as is the binary value, so both have the size of a
  // DWORD and the type check alone rejects them.
  struct Case {
    const char *name;
    DWORD type;
    std::string data;
    std::string expect;
  } cases[] = {
      {"DisplayVersion", REG_SZ, text("3.0"), "1:" + text("3.0")},
      {"Publisher", REG_SZ, text(std::string(259, 'p')), "1:" + text(std::string(259, 'p'))}, // 260 bytes
      {"InstallDate", REG_SZ, text(std::string(260, 'd')), "<none>"},                          // 261 bytes
      {"Version", REG_SZ, text("2.1"), "<none>"},
      {"VersionMajor", REG_BINARY, dword(2), "<none>"},
      {"VersionMinor", REG_DWORD, dword(7), "4:" + dword(7)},
  };
  for (const auto &c : cases) set(kSource, c.name, c.type, c.data);
  tooltest::Run r = run({kName}, 1000);
  // The exit code depends on the display version alone; the three values skipped here do not
  // change it.
  EXPECT_EQ(r.code, 0);
  for (const auto &c : cases) EXPECT_EQ(got(c.name), c.expect) << c.name;

  set(kSource, "DisplayVersion", REG_DWORD, dword(3));
  set(kDest, "DisplayVersion", REG_SZ, text("old"));
  r = run({kName}, 1000);
  // All 180 tries fail on the type, so nothing is written over the old text at the destination.
  EXPECT_EQ(r.code, 1) << "a display version of the wrong type is none";
  EXPECT_EQ(got("DisplayVersion"), "1:" + text("old"));
}

TEST_F(UninstInfo, NamesThatReachOtherKeysAreRefused) {
  set(kSource, "DisplayVersion", REG_SZ, text("1.0"));
  // An empty name ends with 0, a backslash or a 256th character with 1. These exits come before
  // the window that starts the copy is created, so the valid version at the source must stay
  // uncopied.
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 0},
      {{"..\\..\\Run"}, 1},
      {{std::string(kName) + "\\x"}, 1},
      {{std::string(256, 'n')}, 1},
  };
  for (const auto &c : cases) {
    tooltest::Run r = run(c.args, 1000);
    EXPECT_EQ(r.code, c.code) << (c.args.empty() ? "" : c.args[0]);
  }
  EXPECT_EQ(got("DisplayVersion"), "<none>");
  // The name is the whole command line, blanks included.
  HKEY h = nullptr;
  // The two entries with the blank in their name are created by hand, again because the program
  // does not create keys.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (kDest + " 2").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(h);
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (kSource + " 2").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // The size of 2 includes the literal's terminating zero.
  RegSetValueExA(h, "DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE *>("9"), 2);
  RegCloseKey(h);
  EXPECT_EQ(run({kName, "2"}, 1000).code, 0);
}

} // namespace
