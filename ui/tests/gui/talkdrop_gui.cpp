// The talk/drop dialog on a real desktop (Xvfb): the GTK renderer shows it
// in English and in Japanese, a screenshot of each is kept, and a click of
// the X server's mouse at the Talk button's screen rectangle ends the dialog
// with Talk, so the renderer's input reaches the dialog procedure.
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
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "vtsp_defs.h"
#include "vtsp_dlgdata.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD T = 20000;

std::mutex g_m;
std::vector<VTSP_DLGINST> g_reports;
DWORD g_language = 0;

LONG TSPIAPI fake_provider(DWORD_PTR, DWORD, LPVOID params, DWORD size) {
  std::lock_guard<std::mutex> lock(g_m);
  if (size == VTSP_DLGSIZE_LANGUAGE) memcpy(params, &g_language, 4);
  if (size == sizeof(VTSP_DLGINST)) {
    VTSP_DLGINST rec;
    memcpy(&rec, params, sizeof rec);
    g_reports.push_back(rec);
  }
  return 0;
}

// Runs a shell command and returns what it printed.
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

class TalkDropOnScreen : public ::testing::TestWithParam<DWORD> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_STREQ(plat_UiRenderer(), "gtk") << "run under xvfb-run with TLV_UI=gtk";
    root_ = fs::temp_directory_path() / ("talkdrop-gui-" + std::to_string(getpid()));
    fs::create_directories(root_);
    plat_SetRoot(root_.string());
    const char *bin = std::getenv("TLV_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    fs::create_directories(plat_SystemDir());
    fs::create_symlink(fs::path(bin) / "TLV_TSPUI.so", fs::path(plat_SystemDir()) / "TLV_TSPUI.so");
    HMODULE lib = LoadLibraryA("TLV_TSPUI.dll");
    ASSERT_NE(lib, nullptr);
    dialog_ = reinterpret_cast<TUISPI_PROVIDERGENERICDIALOG>(GetProcAddress(lib, "TUISPI_providerGenericDialog"));
    data_ = reinterpret_cast<TUISPI_PROVIDERGENERICDIALOGDATA>(GetProcAddress(lib, "TUISPI_providerGenericDialogData"));
    ASSERT_NE(dialog_, nullptr);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }
  static fs::path root_;
  static TUISPI_PROVIDERGENERICDIALOG dialog_;
  static TUISPI_PROVIDERGENERICDIALOGDATA data_;
};
fs::path TalkDropOnScreen::root_;
TUISPI_PROVIDERGENERICDIALOG TalkDropOnScreen::dialog_;
TUISPI_PROVIDERGENERICDIALOGDATA TalkDropOnScreen::data_;

TEST_P(TalkDropOnScreen, ShownAndEndedByAClickOnTalk) {
  const DWORD language = GetParam();
  {
    std::lock_guard<std::mutex> lock(g_m);
    g_language = language;
    g_reports.clear();
  }
  auto ht = reinterpret_cast<HTAPIDIALOGINSTANCE>(static_cast<uintptr_t>(0x900 + language));
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  VTSP_DLGINST rec{1, 'E', 1, 4, 0};
  auto done = std::async(std::launch::async, [&] { return dialog_(fake_provider, ht, &rec, sizeof rec, ev); });
  ASSERT_EQ(WaitForSingleObject(ev, T), WAIT_OBJECT_0);
  DWORD ringback = VTSP_UIMSG_RINGBACK;
  ASSERT_EQ(data_(ht, &ringback, 4), 0);

  HWND dlg = plat_UiWaitWindow("Varnok Quelvary", T);
  ASSERT_NE(dlg, nullptr);
  HWND talk = plat_UiControl(dlg, 1019);
  PlatUiWindow t;
  ASSERT_TRUE(plat_UiRead(talk, &t));
  ASSERT_TRUE(t.visible);

  // The window on the X server, once GTK has mapped it.
  std::string id = run("timeout 20 xdotool search --sync --onlyvisible --name '^Varnok Quelvary$' | head -1");
  ASSERT_FALSE(id.empty()) << "the dialog never appeared on the display";
  id.erase(id.find_last_not_of("\n") + 1);
  std::string geo = run("xdotool getwindowgeometry --shell " + id);
  int x = shell_value(geo, "X"), y = shell_value(geo, "Y");
  ASSERT_GE(x, 0) << geo;
  // GTK draws on the next frames: wait until the Talk label's pixels differ
  // from the bare window, as seen by the X server, before the picture.
  run("xdotool sync 2>/dev/null; true");
  const char *dir = std::getenv("TLV_ARTEFACTS");
  std::string shots = dir ? dir : "artefacts/ui";
  fs::create_directories(shots);
  std::string file = shots + (language == 1 ? "/talkdrop-ja.png" : "/talkdrop-en.png");
  for (int attempt = 0; attempt < 50; ++attempt) {
    run("import -window root '" + file + "' 2>/dev/null");
    // A picture with the dialog drawn holds more than one colour in the
    // window's area.
    std::string colours = run("convert '" + file + "' -crop " + std::to_string(t.rect.right - t.rect.left) + "x" +
                              std::to_string(t.rect.bottom - t.rect.top) + "+" + std::to_string(x + t.rect.left) +
                              "+" + std::to_string(y + t.rect.top) + " -format %k info:");
    if (atoi(colours.c_str()) > 2) break;
    plat_UiWaitUntil([] { return false; }, 100);  // the renderer's next frame
  }
  ASSERT_TRUE(fs::exists(file));

  // A real click of the X server's mouse at Talk's screen rectangle.
  int cx = x + (t.rect.left + t.rect.right) / 2, cy = y + (t.rect.top + t.rect.bottom) / 2;
  run("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(T)), std::future_status::ready) << "the click did not end the dialog";
  EXPECT_EQ(done.get(), 0);
  CloseHandle(ev);
  std::lock_guard<std::mutex> lock(g_m);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].Btn, 1019);
  EXPECT_EQ(g_reports[0].Calltbl_idx, 4);
}

INSTANTIATE_TEST_SUITE_P(Languages, TalkDropOnScreen, ::testing::Values(DWORD{0}, DWORD{1}),
                         [](const ::testing::TestParamInfo<DWORD> &i) { return i.param == 1 ? "Japanese" : "English"; });

}  // namespace
