// Typing, a check box and Escape on a real desktop (Xvfb): the X server's
// keyboard and mouse reach the dialog procedure through the GTK renderer and
// the engine's input actions.
#include <plat/resources.h>
#include <plat/ui.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

namespace {

// Defines a small dialog of its own in the program's resource table and runs it on a second
// thread, where DialogBoxParamA blocks until the dialog procedure ends it. The test thread finds
// the X window, works out screen positions from the control rectangles, and sends clicks and keys
// with xdotool. Results are seen in two ways: the engine's view of the edit and check box, and the
// value the dialog returns.
const TLV_DLGITEM kItems[] = {
    {"EDIT", 11, "", ES_LEFT | ES_AUTOHSCROLL | WS_VISIBLE | WS_TABSTOP | WS_BORDER, 5, 5, 100, 14},
    {"BUTTON", 12, "&Outlook", BS_AUTOCHECKBOX | WS_VISIBLE | WS_TABSTOP, 5, 24, 80, 12},
    {"BUTTON", IDOK, "OK", BS_DEFPUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 5, 44, 50, 14},
    {"BUTTON", IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 60, 44, 50, 14},
};
// The test asks for the dialog by its id, 200. The 4 after kItems is the number of items and has
// to change with that array.
const TLV_DLGTEMPLATE kDialogs[] = {
    {200, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, "Typing Test", "MS Shell Dlg", 8, 0, 0, 120, 64, kItems,
     4},
};

}  // namespace

TLV_RESOURCE_TABLE(kDialogs, 1, nullptr, 0, nullptr, 0);

namespace {

constexpr DWORD T = 20000;

std::string sh(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

int value_of(const std::string &text, const std::string &key) {
  auto at = text.find(key + "=");
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size() + 1);
}

// The command id becomes DialogBoxParamA's result, which is how the test can tell Cancel from OK.
// Returning TRUE for WM_INITDIALOG leaves the initial focus to the system.
INT_PTR CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) return TRUE;
  if (msg == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
    EndDialog(h, LOWORD(wp));
    return TRUE;
  }
  return FALSE;
}

void click_at(int x, int y) { sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"); }

TEST(ControlsOnScreen, TypingACheckBoxAndEscapeReachTheDialog) {
  auto done = std::async(std::launch::async, [] {
    return DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(200), nullptr, proc, 0);
  });
  HWND dlg = plat_UiWaitWindow("Typing Test", T);
  ASSERT_NE(dlg, nullptr);
  std::string id = sh("timeout 20 xdotool search --sync --onlyvisible --name '^Typing Test$' | head -1");
  ASSERT_FALSE(id.empty());
  id.erase(id.find_last_not_of("\n") + 1);
  std::string geo = sh("xdotool getwindowgeometry --shell " + id);
  int x = value_of(geo, "X"), y = value_of(geo, "Y");
  ASSERT_GE(x, 0) << geo;
  // ASSERT_TRUE can only be used in a function that returns void, so the position goes out through
  // pointers.
  auto centre = [&](int ctl, int *cx, int *cy) {
    PlatUiWindow w;
    ASSERT_TRUE(plat_UiRead(plat_UiControl(dlg, ctl), &w));
    *cx = x + (w.rect.left + w.rect.right) / 2;
    *cy = y + (w.rect.top + w.rect.bottom) / 2;
  };
  int cx, cy;
  centre(11, &cx, &cy);
  click_at(cx, cy);
  // Typed keys go to the window with the X focus, so the focus is set first.
  sh("xdotool windowfocus --sync " + id + " 2>/dev/null; xdotool type --delay 30 201");
  HWND edit = plat_UiControl(dlg, 11);
  // Input arrives asynchronously, so the text is polled for up to T milliseconds and not read just
  // once.
  EXPECT_TRUE(plat_UiWaitUntil(
      [&] {
        PlatUiWindow w;
        return plat_UiRead(edit, &w) && w.text == "201";
      },
      T));
  centre(12, &cx, &cy);
  click_at(cx, cy);
  HWND check = plat_UiControl(dlg, 12);
  EXPECT_TRUE(plat_UiWaitUntil(
      [&] {
        PlatUiWindow w;
        return plat_UiRead(check, &w) && w.checked == BST_CHECKED;
      },
      T));
  const char *dir = std::getenv("TLV_ARTEFACTS");
  sh("import -window root '" + std::string(dir ? dir : ".") + "/typing.png' 2>/dev/null");
  // Through the X server's keyboard (XTEST): press and release both reach the
  // server, so no key stays down to repeat into the next window.
  sh("xdotool windowfocus --sync " + id + " 2>/dev/null; xdotool key Escape");
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(T)), std::future_status::ready);
  // Escape has to arrive as the Cancel command; IDOK here would mean that the default button had
  // been pressed.
  EXPECT_EQ(done.get(), IDCANCEL);
}

}  // namespace
