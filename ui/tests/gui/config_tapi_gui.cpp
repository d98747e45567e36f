// The provider configuration dialog on a real desktop (Xvfb), reached
// through TAPI: the telephony service hosts the real provider on the PBX
// stand-in, this process holds TAPI open and asks for the dialog; the
// GTK renderer shows the provider's own device list (kept as screenshots),
// and clicks of the X server's mouse on OK and on the reboot notice's OK
// save the new port, which the registry then holds.
#include <host/setup.h>
#include <host/telephony_setup.h>
#include <plat/platform.h>
#include <plat/services.h>
#include <plat/ui.h>
#include <tapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <string>

#include "pbx/standin.h"
#include "vtsp_defs.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD T = 30000;

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

int shell_value(const std::string &text, const std::string &key) {
  auto at = text.find(key + "=");
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size() + 1);
}

std::string reg_text(const char *key, const char *name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buf[256] = {0};
  // One byte less than the buffer is offered, so the text stays zero-terminated even if the stored
  // value is not.
  DWORD type = 0, len = sizeof buf - 1;
  LONG st = RegQueryValueExA(k, name, nullptr, &type, (BYTE *)buf, &len);
  RegCloseKey(k);
  return st == ERROR_SUCCESS ? std::string(buf) : "<none>";
}

// The X window of a caption and its place on the screen.
bool on_screen(const char *caption, int *x, int *y) {
  // --sync waits for a matching window, so timeout limits that wait to 20 seconds; when it runs
  // out the output is empty and the result is false. The ^ and $ keep captions that merely contain
  // this one from matching.
  std::string id =
      run(std::string("timeout 20 xdotool search --sync --onlyvisible --name '^") + caption + "$' | head -1");
  if (id.empty()) return false;
  id.erase(id.find_last_not_of("\n") + 1);
  std::string geo = run("xdotool getwindowgeometry --shell " + id);
  *x = shell_value(geo, "X");
  *y = shell_value(geo, "Y");
  return *x >= 0 && *y >= 0;
}

// x and y are the window's origin on the screen and rc is relative to that window: x = 100 with
// left = 20 and right = 80 clicks at 150.
void click_centre(int x, int y, const RECT &rc) {
  run("xdotool mousemove " + std::to_string(x + (rc.left + rc.right) / 2) + " " +
      std::to_string(y + (rc.top + rc.bottom) / 2) + " click 1");
}

// A screenshot once the control's area shows more than a bare background.
void shot(const std::string &file, int x, int y, const RECT &rc) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    run("import -window root '" + file + "' 2>/dev/null");
    std::string colours = run("convert '" + file + "' -crop " + std::to_string(rc.right - rc.left) + "x" +
                              std::to_string(rc.bottom - rc.top) + "+" + std::to_string(x + rc.left) + "+" +
                              std::to_string(y + rc.top) + " -format %k info:");
    if (atoi(colours.c_str()) > 2) return;
    plat_UiWaitUntil([] { return false; }, 100);
  }
}

std::string contents(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A screenshot once the screen differs from an earlier one (the renderer has
// drawn what the last action changed).
void shot_after(const std::string &file, const std::string &earlier) {
  const std::string before = contents(earlier);
  for (int attempt = 0; attempt < 50; ++attempt) {
    run("import -window root '" + file + "' 2>/dev/null");
    if (contents(file) != before) return;
    plat_UiWaitUntil([] { return false; }, 100);
  }
}

TEST(ConfigThroughTapiOnScreen, OkClickedWithTheMouseSavesThePortInTheRegistry) {
  ASSERT_STREQ(plat_UiRenderer(), "gtk") << "run under xvfb-run with TLV_UI=gtk";
  unsetenv("TLV_SCM_TOKEN");
  const std::string bin = host::bin_dir();
  const std::string root = host::make_temp_root("tspui-tapi-gui");
  ASSERT_FALSE(root.empty());
  std::string why;
  ASSERT_EQ(host::install_telephony_service(bin, &why), 0) << why;
  ASSERT_EQ(host::install_driver(bin, &why), 0) << why;
  ASSERT_EQ(host::place_provider(bin, "TLV_TSP.so", "TLV_TSP.tsp", &why), 0) << why;
  auto pbx = std::make_unique<pbx::StandIn>(pbx::small_config());
  const int port = pbx->start();
  ASSERT_GT(port, 0) << pbx->last_error();
  host::ProviderSettings settings;
  settings.pbx_port = port;
  settings.socktimer = 2;
  ASSERT_EQ(host::seed_registry(settings, &why), 0) << why;
  DWORD id = 0, devices = 0;
  ASSERT_EQ(lineAddProvider("TLV_TSP.tsp", nullptr, &id), 0);
  HLINEAPP app = 0;
  // devices receives the number of lines TAPI offers, which the dialog's list is checked against
  // later. The callback is empty because the test uses no line events.
  ASSERT_EQ(lineInitialize(&app, nullptr, [](DWORD, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}, "gui",
                           &devices),
            0);

  // The call returns only when the dialog has ended, so it needs its own thread; the id is
  // captured by value.
  auto done = std::async(std::launch::async, [id] { return lineConfigProvider(nullptr, id); });
  const char *title = "Orvela Telephony Service Provider";
  HWND dlg = plat_UiWaitWindow(title, T);
  ASSERT_NE(dlg, nullptr);
  int x = -1, y = -1;
  ASSERT_TRUE(on_screen(title, &x, &y)) << "the dialog never appeared on the display";
  const char *dir = std::getenv("TLV_ARTEFACTS");
  const std::string shots = dir ? dir : "artefacts/ui";
  fs::create_directories(shots);
  PlatUiWindow status;
  ASSERT_TRUE(plat_UiRead(plat_UiControl(dlg, 1149), &status));
  shot(shots + "/config3rd-tapi-system-en.png", x, y, status.rect);
  ASSERT_TRUE(plat_UiPickTab(plat_UiControl(dlg, 1133), 1));
  PlatUiWindow list;
  ASSERT_TRUE(plat_UiRead(plat_UiControl(dlg, 1138), &list));
  EXPECT_EQ(list.rows.size(), (size_t)devices) << "the provider's own lines";
  shot_after(shots + "/config3rd-tapi-devices-en.png", shots + "/config3rd-tapi-system-en.png");
  // Goes back to the first tab before the port is typed into control 1120.
  ASSERT_TRUE(plat_UiPickTab(plat_UiControl(dlg, 1133), 0));
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(dlg, 1120), "40005"));

  PlatUiWindow ok;
  ASSERT_TRUE(plat_UiRead(plat_UiControl(dlg, 1130), &ok));
  click_centre(x, y, ok.rect);
  // With the port edited, OK leads to a notice box, and lineConfigProvider returns only after that
  // has been answered too.
  const char *notice = "Checking for New Update";
  HWND box = plat_UiWaitWindow(notice, T);
  ASSERT_NE(box, nullptr) << "the click did not reach OK";
  // x and y now become the notice's origin, because box_ok.rect is relative to the box; with the
  // dialog's origin the click would land elsewhere.
  ASSERT_TRUE(on_screen(notice, &x, &y));
  PlatUiWindow box_ok;
  ASSERT_TRUE(plat_UiRead(plat_UiControl(box, IDOK), &box_ok));
  click_centre(x, y, box_ok.rect);
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(T)), std::future_status::ready) << "the click did not end it";
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "pbxport"), "40005");

  EXPECT_EQ(lineShutdown(app), 0);
  EXPECT_TRUE(plat_ScmShutdown(30000));
  pbx->stop();
  std::error_code ec;
  // The error_code form keeps a failed clean-up from throwing out of the test.
  fs::remove_all(root, ec);
}

}  // namespace
