// Looking at and acting on the user interface as a person would: the test
// and scripting interface of the dialog engine.
//
// Reading is safe from any thread. Actions post the input messages that a
// mouse or keyboard makes (button down and up, characters, keys, a close
// from the window frame) to the window's own thread, and return once that
// thread has handled them, or has entered a nested modal loop on their
// account (a message box, a sub-dialog), or after timeout_ms. A hidden or
// disabled control, or one in a hidden or disabled window, refuses the
// action (FALSE, ERROR_ACCESS_DENIED), as it would ignore a click.
//
// Texts are given and returned in UTF-8, whatever the ANSI code page.
//
// Other processes script themselves: with TLV_UI_SCRIPT naming a file, a
// thread of the process carries out one action per line of it; with
// TLV_UI_LOG naming a file, every window shown and every action is written
// there as a line (the syntax is in ui_script.cpp).
#pragma once

#include "../win32/types.h"
#include "../win32/winuser.h"

#include <functional>
#include <string>
#include <vector>

enum PlatUiKind {
  PLAT_UI_OTHER = 0,
  PLAT_UI_DIALOG,
  PLAT_UI_MESSAGEBOX,
  PLAT_UI_SHEET,
  PLAT_UI_BUTTON,
  PLAT_UI_STATIC,
  PLAT_UI_EDIT,
  PLAT_UI_TAB,
  PLAT_UI_LISTVIEW,
  PLAT_UI_PROGRESS,
};

struct PlatUiPainted {
  std::string text;  // UTF-8
  RECT rect;
  std::string font;  // face name, "" for the default font
  int height;        // font height asked for
  DWORD color;       // COLORREF
  UINT format;       // DT_*
};

// One window as a person sees it.
struct PlatUiWindow {
  HWND hwnd = nullptr;
  HWND parent = nullptr;
  int id = 0;
  PlatUiKind kind = PLAT_UI_OTHER;
  std::string cls;
  std::string text;  // UTF-8
  DWORD style = 0;
  bool visible = false;  // itself and every ancestor
  bool enabled = false;  // itself and every ancestor
  int checked = 0;       // BST_*
  RECT rect{};           // pixels, relative to the top-level window's client area
  std::vector<std::string> items;                   // tab names, list columns
  std::vector<std::vector<std::string>> rows;       // list view cells
  std::vector<int> selected;                        // selected rows; the tab
  int position = 0, range_low = 0, range_high = 0;  // progress bar
  DWORD box_flags = 0;                              // MessageBoxA's uType
  std::string font;                                 // a dialog's template font
  int point_size = 0;
  std::vector<PlatUiPainted> painted;
};

// Visible top-level windows of the engine, oldest first.
std::vector<HWND> plat_UiTopWindows();
// The first visible top-level window with this caption, waiting up to
// timeout_ms for it to appear; NULL when it does not.
HWND plat_UiWaitWindow(const char *caption, DWORD timeout_ms);
// Waits until hwnd is destroyed; FALSE after timeout_ms.
BOOL plat_UiWaitGone(HWND hwnd, DWORD timeout_ms);
// Waits until pred() holds, looking again whenever the engine's state
// changes; FALSE after timeout_ms.
BOOL plat_UiWaitUntil(const std::function<bool()> &pred, DWORD timeout_ms);
// Waits until the thread of hwnd has handled every message posted to it
// so far (or is in a nested modal loop).
BOOL plat_UiSync(HWND hwnd, DWORD timeout_ms);

BOOL plat_UiRead(HWND hwnd, PlatUiWindow *out);
// The window itself followed by all its descendants, in creation order.
std::vector<PlatUiWindow> plat_UiTree(HWND top);
// A control of a dialog by ID (searching the pages of a sheet too).
HWND plat_UiControl(HWND top, int id);

// Actions.
BOOL plat_UiClick(HWND ctl, DWORD timeout_ms = 10000);
BOOL plat_UiDoubleClick(HWND wnd, DWORD timeout_ms = 10000);
// Types text into an edit at the end of its text; "\b" erases one character.
BOOL plat_UiType(HWND edit, const char *text, DWORD timeout_ms = 10000);
// Empties an edit as select-all and Delete would, then types the text.
BOOL plat_UiReplaceText(HWND edit, const char *text, DWORD timeout_ms = 10000);
// A key (VK_RETURN, VK_ESCAPE ...) pressed in the window that has the focus
// of top (or in top itself).
BOOL plat_UiKey(HWND top, UINT vk, DWORD timeout_ms = 10000);
// The close box of a top-level window.
BOOL plat_UiClose(HWND top, DWORD timeout_ms = 10000);
BOOL plat_UiPickTab(HWND tab, int index, DWORD timeout_ms = 10000);
BOOL plat_UiPickRow(HWND list, int row, DWORD timeout_ms = 10000);
// Clicks the button of a message box (IDOK, IDCANCEL, IDYES ...).
BOOL plat_UiAnswer(HWND box, int id, DWORD timeout_ms = 10000);

// Number of GDI objects (fonts, DCs) not yet deleted or released.
DWORD plat_GdiObjectCount();

// What a renderer learns: the engine calls it (on the engine's own
// threads, without locks) whenever a window is made, changed or destroyed.
typedef void (*PlatUiObserver)(HWND hwnd, int what, void *context);
#define PLAT_UI_CREATED 1
#define PLAT_UI_CHANGED 2
#define PLAT_UI_DESTROYED 3
void plat_UiSetObserver(PlatUiObserver observer, void *context);
// The renderer chosen for this process: "headless" or "gtk" (TLV_UI; gtk
// by default when DISPLAY is set). A service calls plat_UiHeadless first.
const char *plat_UiRenderer();
void plat_UiHeadless();
