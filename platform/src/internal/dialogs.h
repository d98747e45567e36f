// The dialog engine's state: what each dialog and control holds beyond the
// window itself, the engine's change counter that waits and renderers
// follow, and the helpers the dialog_*.cpp, commctrl_*.cpp, gdi_text.cpp and
// ui_*.cpp files share. Internal to the platform library.
//
// Locking: engine().m guards the Ctl records and is never held while a
// window procedure runs or while state().m of the window layer is taken.
#pragma once

#include "plat/ui.h"
#include "win32/commctrl.h"
#include "win32/dialogs.h"
#include "win32/gdi.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace plat {
namespace ui {

struct ListRow {
  std::vector<std::string> cells;  // ANSI code page
  UINT state = 0;
  LPARAM param = 0;
};

struct TabItem {
  std::string text;
  LPARAM param = 0;
};

struct Sheet;

struct Ctl {
  PlatUiKind kind = PLAT_UI_OTHER;
  RECT rect{};  // pixels, relative to the parent's client area
  // buttons
  int check = BST_UNCHECKED;
  bool pressed = false;
  // edits
  UINT limit = 30000;
  bool select_all = false;
  // tab control
  std::vector<TabItem> tabs;
  int cursel = -1;
  // list view
  std::vector<std::string> columns;
  std::vector<int> widths;
  std::vector<ListRow> rows;
  DWORD lv_exstyle = 0;
  // progress bar
  int lo = 0, hi = 100, pos = 0, step = 10;
  // dialogs
  DLGPROC dlgproc = nullptr;
  bool modal = false;
  bool ended = false;
  INT_PTR result = 0;
  HWND owner = nullptr;
  int defid = 0;
  int base_x = 6, base_y = 13;  // dialog base units
  DWORD box_flags = 0;
  std::string font;
  int point_size = 0;
  std::shared_ptr<Sheet> sheet;
  HWND focus = nullptr;
  // painting (any window)
  std::vector<PlatUiPainted> painted;
};

struct Engine {
  std::mutex m;
  std::condition_variable cv;
  unsigned long long generation = 0;
  std::unordered_map<uintptr_t, std::shared_ptr<Ctl>> ctls;
  PlatUiObserver observer = nullptr;
  void *observer_context = nullptr;
};

Engine &engine();

// Registers the engine's window classes once per process.
void init_classes();

// The record of a window (engine().m held), made on demand for windows that
// the engine did not make (their painting).
std::shared_ptr<Ctl> ctl_locked(HWND hwnd);
std::shared_ptr<Ctl> find_ctl_locked(HWND hwnd);
// Takes the lock itself.
std::shared_ptr<Ctl> find_ctl(HWND hwnd);
void add_ctl(HWND hwnd, std::shared_ptr<Ctl> c);
// The record of a control made by CreateWindow outside a template: its kind
// and the rectangle of its CREATESTRUCTA (lParam of WM_CREATE).
void ctl_created(HWND hwnd, PlatUiKind kind, LPARAM lParam);

// Tells waits and the renderer that a window changed (without locks held).
void changed(HWND hwnd, int what = PLAT_UI_CHANGED);

// A window was destroyed or its thread ended: forget its record and finish
// the synchronisations that wait on it.
void window_gone(HWND hwnd);

// Conversions between the UTF-8 of resources and scripts and the ANSI code
// page of the code.
std::string to_acp(const char *utf8);
std::string from_acp(const std::string &acp);

// What the window layer holds of a window (taking its lock).
struct WinInfo {
  HWND parent = nullptr;
  DWORD style = 0;
  DWORD tid = 0;
  int id = 0;
  std::string text;
  std::string cls;
  HINSTANCE instance = nullptr;
  bool exists = false;
  bool class_dblclks = false;
};
WinInfo win_info(HWND hwnd);
// Children of a window in creation order.
std::vector<HWND> children_of(HWND hwnd);
// Sets or clears style bits (WS_VISIBLE, WS_DISABLED ...) and reports the
// change; returns the old style.
DWORD set_style_bits(HWND hwnd, DWORD set, DWORD clear);
void set_window_text_raw(HWND hwnd, const std::string &text);

// Sends a notification to the parent of a control: WM_COMMAND with the code
// in the high word, or WM_NOTIFY with hdr filled in.
void notify_command(HWND ctl, WORD code);
LRESULT notify_parent(HWND ctl, NMHDR *hdr, UINT code);

// The window procedures of the built-in classes.
LRESULT CALLBACK dialog_wndproc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK button_wndproc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK static_wndproc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK edit_wndproc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK tab_wndproc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK listview_wndproc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK progress_wndproc(HWND, UINT, WPARAM, LPARAM);

// Layout shared by the input paths (scripts, renderer) and the controls'
// own hit tests.
RECT tab_item_rect(const Ctl &tab, int index);
constexpr int kListHeader = 20;
constexpr int kListRow = 16;

// A dialog made from a template (resource or built in code). parent: the
// sheet of a property page (a child dialog), else NULL with owner.
struct DialogLayout {
  HINSTANCE instance = nullptr;
  DWORD style = 0;
  std::string caption;  // ANSI code page
  std::string font;
  int point_size = 8;
  int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
  struct Item {
    std::string cls;
    int id;
    std::string text;  // ANSI code page
    DWORD style;
    int x, y, cx, cy;
  };
  std::vector<Item> items;
};
bool layout_from_resource(HINSTANCE instance, LPCSTR name, DialogLayout *layout);
// A dialog font's base units in pixels (a template without a font counts in
// 8 points): a dialog unit is a quarter of base_x across, an eighth of
// base_y down.
inline void dialog_base_units(int point_size, int *base_x, int *base_y) {
  const int ps = point_size > 0 ? point_size : 8;
  *base_x = (ps * 6 + 4) / 8;
  *base_y = (ps * 13 + 4) / 8;
}
HWND create_dialog(const DialogLayout &layout, HWND owner, HWND parent, DLGPROC proc, LPARAM param, bool modal,
                   PlatUiKind kind = PLAT_UI_DIALOG, DWORD box_flags = 0);
// The modal loop of a dialog made by create_dialog.
INT_PTR run_modal(HWND dlg, HWND owner);

// Synchronisation markers: a thread message that the loops of the engine
// and DispatchMessageA complete.
constexpr UINT kSyncMessage = 0x03F7;
void sync_done(LPARAM token);
// Posts a marker to the thread of hwnd; wait_sync waits for it.
bool post_sync(HWND hwnd, LPARAM *token);
bool wait_sync(LPARAM token, DWORD timeout_ms);
bool is_ended(HWND dlg);

// Starts the renderer and the script of TLV_UI_SCRIPT, once per process,
// when the process first shows a window; ui_log writes to TLV_UI_LOG.
void start_ui_once();
void ui_log(const std::string &line);
// True when a window of this process can be answered by nobody: no display
// to show it on, no script of TLV_UI_SCRIPT, and no code of the process
// itself that drives its windows (plat_UiHeadless).
bool nobody_to_answer();

// Painting, for the window layer: a window becomes invalid when shown.
void painted_clear(HWND hwnd);

}  // namespace ui
}  // namespace plat
