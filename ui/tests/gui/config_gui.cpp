// The provider configuration dialog on a real desktop (Xvfb): the GTK
// renderer shows both tabs in English and in Japanese, a screenshot of each
// is kept, and a click of the X server's mouse on OK saves the network
// settings and ends the dialog.
#include <plat/platform.h>
#include <plat/ui.h>
#include <tapi.h>
#include <tspi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "vtsp_defs.h"
#include "vtsp_dlgdata.h"

namespace fs = std::filesystem;

namespace {

// Calls the UI library's exported configuration function directly, with canned_provider in the
// provider's place, so no telephony service takes part. The dialog blocks a second thread while
// the test thread reads its controls through plat_Ui calls and drives the X server with shell
// tools. The two sides share g_language, which picks the dialog's language, and g_funcs, the log
// of provider calls, both under g_m. The suite set-up has to fill the temporary system directory
// before the library is loaded from it.
constexpr DWORD T = 20000;

std::mutex g_m;
std::vector<int> g_funcs;
BYTE g_language = 0;

// A provider with four lines: two extensions, a trunk, a virtual extension.
LONG TSPIAPI canned_provider(DWORD_PTR, DWORD, LPVOID params, DWORD size) {
  // config_ runs on a std::async thread, so a call here can overlap the test thread, which takes
  // the same lock to set g_language and to read g_funcs.
  std::lock_guard<std::mutex> lock(g_m);
  // The size tells the two kinds of call apart. A query gets four DWORDs, the total of 4 lines and
  // then 2 extensions, 1 trunk and 1 virtual extension, and is logged as -1 because it carries no
  // wFunc.
  if (size == VTSP_DLGSIZE_QUERY) {
    DWORD counts[4] = {4, 2, 1, 1};
    memcpy(params, counts, sizeof counts);
    g_funcs.push_back(-1);
    return 0;
  }
  VTSP_DLGDATA *d = (VTSP_DLGDATA *)params;
  g_funcs.push_back(d->wFunc);
  // Any other function, saving included, is only logged and answered with success; nothing is
  // stored.
  if (d->wFunc != VTSP_DLGFUNC_READALL) return 0;
  d->chLanguage = g_language;
  d->dwExtNum = 2;
  d->dwTrkNum = 1;
  d->dwVextNum = 1;
  d->dwNumLines = 4;
  d->lPhoneDeviceIDBase = 0;
  strcpy(d->SwitchName, "Orvela");
  strcpy(d->pbxipaddress, "192.168.0.101");
  d->pbxport = 33333;
  strcpy(d->myipaddress, "127.0.0.1");
  d->socktimer = 10;
  d->dwAhedFor = 2;
  strcpy(d->pbxverstr, "2.05");
  strcpy(d->TSPFileVersion, "1.0.0.1");
  strcpy(d->TSPPrivateBuild, "P1");
  strcpy(d->DrvFileVersion, "1.0.0.1");
  strcpy(d->DrvPrivateBuild, "P1");
  strcpy(d->UIFileVersion, "1.0.0.1");
  strcpy(d->UIPrivateBuild, "P1");
  strcpy(d->KeelholdVersion, "1.0.0.1");
  d->dwlog_level = 1;
  // The device records follow the fixed part in the same buffer, so the caller needs room there
  // for four of them, the total that the size query reported.
  VTSP_DLGDEVICE *r = (VTSP_DLGDEVICE *)((BYTE *)d + VTSP_DLGDATA_FIXED);
  const struct {
    WORD port;
    const char *ext;
    BYTE terminal;
  } rows[] = {{0x0001, "201", 2}, {0x0002, "202", 3}, {0x1001, "", 5}, {0x3001, "901", 0}};
  for (DWORD i = 0; i < 4; i++) {
    // Clears the whole record first, so the fields not set below reach the dialog as zero.
    memset(&r[i], 0, sizeof r[i]);
    r[i].dwDeviceID = i;
    r[i].wPort = rows[i].port;
    strcpy(r[i].chExtention, rows[i].ext);
    strcpy(r[i].chNumber, rows[i].ext);
    r[i].chMount = 1;
    r[i].chTerminal = rows[i].terminal;
    r[i].dwPhoneType = 4;
    r[i].dwTermBK = 1;
    r[i].dwTermLK = 24;
  }
  return 0;
}

// Returns the command's standard output. A failed popen gives the same empty string as a command
// that printed nothing, so callers judge by the output and not by an exit status.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// Reads one number from KEY=value lines: "X=12\nY=34" with the key "Y" gives 34, as atoi stops at
// the line's end. A missing key gives -1.
int shell_value(const std::string &text, const std::string &key) {
  auto at = text.find(key + "=");
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size() + 1);
}

// A screenshot once the control's area shows more than a bare background.
void shot(const std::string &file, int x, int y, const RECT &rc) {
  // The control's rectangle is relative to the window, so the window's origin is added: with x =
  // 100, left = 20 and right = 120 the crop is 100 wide and starts at 120. %k is the number of
  // distinct colours in that crop. After 50 tries the last picture is kept and no failure is
  // raised.
  for (int attempt = 0; attempt < 50; ++attempt) {
    run("import -window root '" + file + "' 2>/dev/null");
    std::string colours = run("convert '" + file + "' -crop " + std::to_string(rc.right - rc.left) + "x" +
                              std::to_string(rc.bottom - rc.top) + "+" + std::to_string(x + rc.left) + "+" +
                              std::to_string(y + rc.top) + " -format %k info:");
    if (atoi(colours.c_str()) > 2) return;
    // The condition is never true, so this is simply a pause of 100 ms between tries.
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

class ConfigOnScreen : public ::testing::TestWithParam<BYTE> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_STREQ(plat_UiRenderer(), "gtk") << "run under xvfb-run with TLV_UI=gtk";
    root_ = fs::temp_directory_path() / ("config-gui-" + std::to_string(getpid()));
    fs::create_directories(root_);
    // The root has to be set before plat_SystemDir is asked for, and the library linked there
    // before LoadLibraryA looks for it.
    plat_SetRoot(root_.string());
    const char *bin = std::getenv("TLV_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    fs::create_directories(plat_SystemDir());
    fs::create_symlink(fs::path(bin) / "TLV_TSPUI.so", fs::path(plat_SystemDir()) / "TLV_TSPUI.so");
    // An empty file stands where the provider would be installed; its calls are answered by
    // canned_provider.
    std::ofstream(fs::path(plat_SystemDir()) / "TLV_TSP.tsp") << "";
    HMODULE lib = LoadLibraryA("TLV_TSPUI.dll");
    ASSERT_NE(lib, nullptr);
    config_ = reinterpret_cast<TUISPI_PROVIDERCONFIG>(GetProcAddress(lib, "TUISPI_providerConfig"));
    ASSERT_NE(config_, nullptr);
  }
  // remove_all deletes the symbolic link itself and leaves the built library it points to in
  // place.
  static void TearDownTestSuite() { fs::remove_all(root_); }
  static fs::path root_;
  static TUISPI_PROVIDERCONFIG config_;
};
fs::path ConfigOnScreen::root_;
TUISPI_PROVIDERCONFIG ConfigOnScreen::config_;

TEST_P(ConfigOnScreen, BothTabsShownAndOkClickedWithTheMouse) {
  const BYTE language = GetParam();
  const std::string tag = language == 1 ? "ja" : "en";
  {
    // The block releases the lock before the dialog starts. Held for the whole test, it would stop
    // canned_provider at its first call.
    std::lock_guard<std::mutex> lock(g_m);
    g_language = language;
    g_funcs.clear();
  }
  auto done = std::async(std::launch::async, [&] { return config_(canned_provider, nullptr, 3); });
  const char *title = "Orvela Telephony Service Provider";
  HWND dlg = plat_UiWaitWindow(title, T);
  ASSERT_NE(dlg, nullptr);
  std::string id = run(std::string("timeout 20 xdotool search --sync --onlyvisible --name '^") + title +
                       "$' | head -1");
  ASSERT_FALSE(id.empty()) << "the dialog never appeared on the display";
  // Cuts the newline that head leaves, since the id is pasted into the next command line.
  id.erase(id.find_last_not_of("\n") + 1);
  std::string geo = run("xdotool getwindowgeometry --shell " + id);
  int x = shell_value(geo, "X"), y = shell_value(geo, "Y");
  ASSERT_GE(x, 0) << geo;
  const char *dir = std::getenv("TLV_ARTEFACTS");
  std::string shots = dir ? dir : "artefacts/ui";
  fs::create_directories(shots);

  PlatUiWindow status;
  ASSERT_TRUE(plat_UiRead(plat_UiControl(dlg, 1149), &status));
  shot(shots + "/config3rd-system-" + tag + ".png", x, y, status.rect);
  // Tabs count from zero, so 1 is the second tab, the one with the device list.
  ASSERT_TRUE(plat_UiPickTab(plat_UiControl(dlg, 1133), 1));
  PlatUiWindow list;
  ASSERT_TRUE(plat_UiRead(plat_UiControl(dlg, 1138), &list));
  ASSERT_EQ(list.rows.size(), 4u);
  shot_after(shots + "/config3rd-devices-" + tag + ".png", shots + "/config3rd-system-" + tag + ".png");
  EXPECT_TRUE(fs::exists(shots + "/config3rd-system-" + tag + ".png"));
  EXPECT_TRUE(fs::exists(shots + "/config3rd-devices-" + tag + ".png"));

  // OK clicked with the X server's mouse: nothing changed, so the settings
  // are saved and the dialog ends without a notice.
  PlatUiWindow ok;
  ASSERT_TRUE(plat_UiRead(plat_UiControl(dlg, 1130), &ok));
  int cx = x + (ok.rect.left + ok.rect.right) / 2, cy = y + (ok.rect.top + ok.rect.bottom) / 2;
  run("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(T)), std::future_status::ready) << "the click did not end it";
  EXPECT_EQ(done.get(), 0);
  std::lock_guard<std::mutex> lock(g_m);
  // The whole log is compared, so a missing, repeated or reordered provider call fails the test,
  // not just an absent save.
  EXPECT_EQ(g_funcs, (std::vector<int>{-1, VTSP_DLGFUNC_READALL, VTSP_DLGFUNC_SAVENETWORK}));
}

INSTANTIATE_TEST_SUITE_P(Languages, ConfigOnScreen, ::testing::Values(BYTE{0}, BYTE{1}),
                         [](const ::testing::TestParamInfo<BYTE> &i) { return i.param == 1 ? "Japanese" : "English"; });

}  // namespace
