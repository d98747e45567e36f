// TLV_Help as the installer runs it, on a scaled clock, against the
// telephony service of the test's root: each exit code, the progress
// window's title by language, and no second registration of a provider
// that is listed already.
#include "plat/platform.h"
#include "plat/services.h"
#include "run_tool.h"
#include "windows.h"

#include <host/setup.h>
#include <host/telephony_setup.h>
#include <tapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace fs = std::filesystem;

namespace {

const char kJapaneseTitle[] = "しばらくお待ちください．．．";

class Help : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv("TLV_SCM_TOKEN");
    bin_ = TOOLS_BIN;
    root_ = host::make_temp_root("help");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    EXPECT_TRUE(plat_ScmShutdown(30000));
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The telephony service, the test provider as TLV_TSP.TSP and a UI library for it.
  void telephony(const char *ui_library, bool provider_file = true) {
    std::string why;
    ASSERT_EQ(host::install_telephony_service(bin_, &why), 0) << why;
    if (provider_file) {
      ASSERT_EQ(host::place_provider(bin_, "list_provider.so", "TLV_TSP.TSP", &why), 0) << why;
    }
    ASSERT_EQ(host::place_provider(bin_, ui_library, "list_ui.so", &why), 0) << why;
  }
  // Runs TLV_Help with a script that waits for its progress window by title.
  tooltest::Run help(const std::vector<std::string> &args, int scale, const std::string &title = "Initializing...") {
    return tooltest::run(root_, "TLV_Help", args, "wait \"" + title + "\" 30000\ngone 300000\n",
                         {{"TLV_TEST_TIMESCALE", std::to_string(scale)}});
  }
  static bool window_seen(const tooltest::Run &r, const std::string &title) {
    return r.transcript.find("wait \"" + title + "\": found") != std::string::npos &&
           r.transcript.find("gone: ok") != std::string::npos;
  }
  static bool listed(DWORD *id) {
    LINEPROVIDERLIST probe{};
    probe.dwTotalSize = sizeof probe;
    if (lineGetProviderList(0x20000, &probe) != 0 || probe.dwNeededSize <= sizeof probe) return false;
    std::vector<uint64_t> store(probe.dwNeededSize / 8 + 2);
    auto *list = reinterpret_cast<LINEPROVIDERLIST *>(store.data());
    list->dwTotalSize = probe.dwNeededSize;
    if (lineGetProviderList(0x20000, list) != 0 || list->dwNumProviders == 0) return false;
    LINEPROVIDERENTRY e;
    memcpy(&e, reinterpret_cast<char *>(list) + list->dwProviderListOffset, sizeof e);
    *id = e.dwPermanentProviderID;
    return true;
  }
  static DWORD test_value(const char *name) {
    HKEY k = nullptr;
    DWORD v = 0xFFFFFFFF, type = 0, size = sizeof v;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TapiClientTest", 0, KEY_READ, &k) != ERROR_SUCCESS) return v;
    RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &size);
    RegCloseKey(k);
    return v;
  }
  std::string bin_, root_;
};

TEST_F(Help, RegisteredAndConfigured) {
  telephony("list_ui.so");
  tooltest::Run r = help({"JP", "Japanese"}, 1000, kJapaneseTitle);
  EXPECT_EQ(r.code, 0) << r.err << r.transcript;
  EXPECT_TRUE(window_seen(r, kJapaneseTitle)) << r.transcript;
  DWORD id = 0;
  ASSERT_TRUE(listed(&id));
  EXPECT_EQ(test_value("install_asked"), id) << "added through TAPI";
  EXPECT_EQ(test_value("result"), 0u) << "the configuration ran and reached the provider";
}

TEST_F(Help, AlreadyListedIsNotAddedAgain) {
  telephony("list_ui.so");
  DWORD id = 0;
  ASSERT_EQ(host::list_provider("TLV_TSP.TSP", &id), 0);
  tooltest::Run r = help({"QXV"}, 1000);
  EXPECT_EQ(r.code, 0) << r.err << r.transcript;
  EXPECT_TRUE(window_seen(r, "Initializing...")) << r.transcript;
  EXPECT_EQ(test_value("install_asked"), 0xFFFFFFFFu) << "no lineAddProvider";
}

TEST_F(Help, ConfigurationThatFails) {
  telephony("inst_hang_ui.so"); // installs, but has no configuration entry
  EXPECT_EQ(help({"JP", "English"}, 1000).code, 1);
}

TEST_F(Help, ProviderThatCannotBeRegistered) {
  telephony("list_ui.so", false);
  EXPECT_EQ(help({}, 1000).code, 255);
}

TEST_F(Help, ProviderRemovedDuringTheWait) {
  telephony("inst_hang_ui.so");
  // A tenth of the time: three seconds between the registration and TAPI's opening.
  auto program = std::async(std::launch::async, [&] { return help({"HRVQ", "English"}, 10); });
  DWORD id = 0;
  bool seen = false;
  // Until it is listed or the program has ended: on a busy machine the
  // program may take longer than any fixed figure to get that far.
  while (!(seen = listed(&id)) && program.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  ASSERT_TRUE(seen) << "the program ended without registering the provider: " << program.get().transcript;
  ASSERT_EQ(lineRemoveProvider(id, nullptr), 0);
  EXPECT_EQ(program.get().code, 253);
}

TEST_F(Help, TapiThatNeverOpens) {
  // No telephony service at all: nothing registers and TAPI never opens.
  auto start = std::chrono::steady_clock::now();
  tooltest::Run r = help({"JP", "Japanese"}, 1000, kJapaneseTitle);
  EXPECT_EQ(r.code, 254) << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2400)) << "2400 ticks";
  EXPECT_TRUE(window_seen(r, kJapaneseTitle)) << r.transcript;
}

} // namespace
