// The configuration dialogs reached as an application reaches them: TAPI's
// client functions in this process, the telephony service hosting the real
// provider (talking to the PBX stand-in through the real driver), and the
// UI library loaded here by TAPI, acted on headless.
#include <host/setup.h>
#include <host/telephony_setup.h>
#include <plat/platform.h>
#include <plat/services.h>
#include <plat/ui.h>
#include <tapi.h>
#include <tspi.h>
#include <unistd.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "pbx/standin.h"
#include "vtsp_defs.h"

namespace fs = std::filesystem;

namespace {

// Upper limit in milliseconds for each wait on a window or a finished call; a wait that succeeds
// ends sooner.
constexpr DWORD T = 30000;

// Failures come back as marker texts, so a comparison shows what was missing. The "dword:" prefix
// keeps a number 1 apart from the string "1".
std::string reg_text(const std::string &key, const char *name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  // Zeroed, with one byte held back from the query, so a string stored without a terminator still
  // ends inside the buffer.
  char buf[512] = {0};
  DWORD type = 0, len = sizeof buf - 1;
  LONG st = RegQueryValueExA(k, name, nullptr, &type, (BYTE *)buf, &len);
  RegCloseKey(k);
  if (st != ERROR_SUCCESS) return "<none>";
  if (type == REG_DWORD) {
    DWORD v;
    memcpy(&v, buf, 4);
    return "dword:" + std::to_string(v);
  }
  return buf;
}

// Finds a window of the given kind that is not in the list before. That list must be taken before
// the action that opens the window, or the window counts as old and the wait runs out with null.
HWND new_window(const std::vector<HWND> &before, PlatUiKind kind) {
  HWND found = nullptr;
  plat_UiWaitUntil(
      [&] {
        for (HWND h : plat_UiTopWindows()) {
          PlatUiWindow w;
          if (std::find(before.begin(), before.end(), h) == before.end() && plat_UiRead(h, &w) && w.kind == kind)
            found = h;
        }
        return found != nullptr;
      },
      T);
  return found;
}

class ConfigThroughTapi : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_UiHeadless();
    unsetenv("TLV_SCM_TOKEN");
    bin_ = host::bin_dir();
    root_ = host::make_temp_root("tspui-tapi");
    ASSERT_FALSE(root_.empty());
    std::string why;
    ASSERT_EQ(host::install_telephony_service(bin_, &why), 0) << why;
    ASSERT_EQ(host::install_driver(bin_, &why), 0) << why;
    ASSERT_EQ(host::place_provider(bin_, "TLV_TSP.so", "TLV_TSP.tsp", &why), 0) << why;
    pbx_ = std::make_unique<pbx::StandIn>(pbx::small_config());
    int port = pbx_->start();
    ASSERT_GT(port, 0) << pbx_->last_error();
    settings_.pbx_port = port;
    settings_.socktimer = 2;
    ASSERT_EQ(host::seed_registry(settings_, &why), 0) << why;
  }
  void TearDown() override {
    EXPECT_TRUE(plat_ScmShutdown(30000));
    if (pbx_) pbx_->stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string bin_, root_;
  host::ProviderSettings settings_;
  std::unique_ptr<pbx::StandIn> pbx_;
};

TEST_F(ConfigThroughTapi, ProviderAndLineDialogsSaveThroughTheService) {
  DWORD id = 0;
  ASSERT_EQ(lineAddProvider("TLV_TSP.tsp", nullptr, &id), 0);
  // Once listed, the UI library refuses a second one.
  DWORD again = 0;
  EXPECT_EQ(lineAddProvider("TLV_TSP.tsp", nullptr, &again), LINEERR_NOMULTIPLEINSTANCE);

  HLINEAPP app = 0;
  DWORD devices = 0;
  ASSERT_EQ(lineInitialize(&app, nullptr, [](DWORD, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}, "t",
                           &devices),
            0);
  EXPECT_GT(devices, 0u);

  // The provider dialog: the device list of the stand-in, a new port saved.
  auto before = plat_UiTopWindows();
  // The call returns only once the dialog is closed, so it runs on its own thread while this one
  // operates the dialog.
  auto done = std::async(std::launch::async, [id] { return lineConfigProvider(nullptr, id); });
  HWND dlg = new_window(before, PLAT_UI_DIALOG);
  ASSERT_NE(dlg, nullptr);
  ASSERT_TRUE(plat_UiPickTab(plat_UiControl(dlg, 1133), 1));
  PlatUiWindow list;
  ASSERT_TRUE(plat_UiRead(plat_UiControl(dlg, 1138), &list));
  // The list has one row for each line device that lineInitialize reported.
  EXPECT_EQ(list.rows.size(), (size_t)devices);
  ASSERT_TRUE(plat_UiPickTab(plat_UiControl(dlg, 1133), 0));
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(dlg, 1120), "40002"));
  // Taken again with the dialog open, so that only the message box counts as new.
  before = plat_UiTopWindows();
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1130)));
  HWND box = new_window(before, PLAT_UI_MESSAGEBOX);
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(plat_UiAnswer(box, IDOK));
  // Waiting with a limit before get() turns a dialog that never closes into a failure instead of a
  // hang.
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(T)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  // The port is stored as a string, hence no "dword:" prefix.
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "pbxport"), "40002");

  // A line's dialog: the call mode saved for that device.
  before = plat_UiTopWindows();
  auto line = std::async(std::launch::async, [] { return lineConfigDialog(0, nullptr, "tapi/line"); });
  HWND call = new_window(before, PLAT_UI_DIALOG);
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(plat_UiClick(plat_UiControl(call, 1058)));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(call, 1021)));
  ASSERT_EQ(line.wait_for(std::chrono::milliseconds(T)), std::future_status::ready);
  EXPECT_EQ(line.get(), 0);
  // Line device 0 saves under its own key, Device0, as a number.
  EXPECT_EQ(reg_text(std::string(VTSP_REG_KEY) + "\\3rdParty\\Device0", "CallMode"), "dword:1");
  EXPECT_EQ(lineShutdown(app), 0);
}

}  // namespace
