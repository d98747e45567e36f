// Every dialog of the UI library and the tools' windows on a real desktop
// (Xvfb) as the GTK renderer draws them: each control lies inside the
// rectangle its template gives it and inside its dialog, its text fits it,
// no two controls overlap, and the window keeps its template's size on
// every tab. The renderer reports what it drew (TLV_UI_GEOMETRY); a screenshot of each
// dialog is kept in the artefacts.
#include <plat/platform.h>
#include <plat/resources.h>
#include <plat/ui.h>
#include <tapi.h>
#include <tspi.h>
#include <windows.h>
#include <win32/commctrl.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vtsp_defs.h"
#include "vtsp_dlgdata.h"

// TLV_UninstInfo's window procedure and About dialog in this process: its
// window is never shown, so no script of another process can reach it.
#define main uninst_info_main
#include "uninst_info.cpp"
#undef main

namespace fs = std::filesystem;

namespace {

constexpr DWORD T = 20000;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

struct Drawn {
  int id = 0, kind = 0;
  bool container = false;
  bool cut = false;  // its text does not fit its box
  Box drawn, rect;
};

struct Record {
  long pid = 0;
  uintptr_t hwnd = 0;
  int width = 0, height = 0, client_w = 0, client_h = 0;
  std::string caption;
  std::vector<Drawn> controls;
};

fs::path g_root;
std::string g_geometry;

std::vector<Record> records() {
  std::vector<Record> out;
  std::ifstream in(g_geometry);
  std::string line;
  Record r;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string tag;
    s >> tag;
    if (tag == "window") {
      r = Record{};
      s >> r.pid >> r.hwnd >> r.width >> r.height >> r.client_w >> r.client_h;
      std::getline(s >> std::ws, r.caption);
    } else if (tag == "control") {
      Drawn d;
      int container = 0;
      int cut = 0;
      s >> d.id >> d.kind >> container >> d.drawn.x >> d.drawn.y >> d.drawn.w >> d.drawn.h >> d.rect.x >> d.rect.y >>
          d.rect.w >> d.rect.h >> cut;
      d.container = container != 0;
      d.cut = cut != 0;
      r.controls.push_back(d);
    } else if (tag == "end") {
      out.push_back(r);
    }
  }
  return out;
}

// The controls a person sees in the window now, by the engine.
std::multiset<std::pair<int, int>> visible_controls(HWND top) {
  std::multiset<std::pair<int, int>> out;
  for (const PlatUiWindow &w : plat_UiTree(top))
    if (w.hwnd != top && w.visible) out.insert({w.id, static_cast<int>(w.rect.left * 10000 + w.rect.top)});
  return out;
}

// The renderer's latest record of a window of this process once it shows
// what the engine shows now.
bool drawn_now(HWND top, Record *out) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    auto want = visible_controls(top);
    std::vector<Record> all = records();
    for (auto r = all.rbegin(); r != all.rend(); ++r) {
      if (r->pid != getpid() || r->hwnd != reinterpret_cast<uintptr_t>(top)) continue;
      std::multiset<std::pair<int, int>> got;
      for (const Drawn &d : r->controls) got.insert({d.id, d.rect.x * 10000 + d.rect.y});
      if (got == want) {
        *out = *r;
        return true;
      }
      break;
    }
    usleep(50000);
  }
  return false;
}

// The renderer's latest record of control id of a window of this process,
// once it draws that control as kind.
bool control_drawn_as(HWND top, int id, int kind, Drawn *out) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    std::vector<Record> all = records();
    for (auto r = all.rbegin(); r != all.rend(); ++r) {
      if (r->pid != getpid() || r->hwnd != reinterpret_cast<uintptr_t>(top)) continue;
      for (const Drawn &d : r->controls)
        if (d.id == id && d.kind == kind) {
          *out = d;
          return true;
        }
      break;
    }
    usleep(50000);
  }
  return false;
}

bool inside(const Box &in, const Box &out) {
  return in.x >= out.x && in.y >= out.y && in.x + in.w <= out.x + out.w && in.y + in.h <= out.y + out.h;
}

bool overlap(const Box &a, const Box &b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

std::string text(const Box &b) {
  return std::to_string(b.w) + "x" + std::to_string(b.h) + "+" + std::to_string(b.x) + "+" + std::to_string(b.y);
}

// The checks on one drawn window, and its screenshot (the renderer places
// windows at the top left of the screen).
void check(const Record &r, const std::string &name) {
  SCOPED_TRACE(name + " (" + r.caption + ")");
  EXPECT_EQ(r.width, r.client_w) << "the window is not its template's width";
  EXPECT_EQ(r.height, r.client_h) << "the window is not its template's height";
  const Box dialog{0, 0, r.client_w, r.client_h};
  for (size_t i = 0; i < r.controls.size(); ++i) {
    const Drawn &a = r.controls[i];
    EXPECT_TRUE(inside(a.drawn, dialog)) << "control " << a.id << " drawn " << text(a.drawn) << " leaves the dialog";
    EXPECT_TRUE(inside(a.drawn, a.rect)) << "control " << a.id << " drawn " << text(a.drawn) << " leaves its "
                                         << text(a.rect);
    // A label cut short says something else than its template does.
    EXPECT_FALSE(a.cut) << "control " << a.id << " " << text(a.rect) << ": its text does not fit";
    if (a.container) continue;
    for (size_t k = i + 1; k < r.controls.size(); ++k) {
      const Drawn &b = r.controls[k];
      if (b.container) continue;
      EXPECT_FALSE(overlap(a.drawn, b.drawn))
          << "controls " << a.id << " " << text(a.drawn) << " and " << b.id << " " << text(b.drawn) << " overlap";
    }
  }
  const char *dir = std::getenv("TLV_ARTEFACTS");
  std::string shots = dir ? dir : "artefacts/layout";
  fs::create_directories(shots);
  std::string shot = "import -window root -crop " + text({0, 0, r.width, r.height}) + " '" + shots + "/" + name + ".png'";
  EXPECT_EQ(std::system(shot.c_str()), 0) << shot;
}

// Each page of the window's tab control in turn (none when it has none).
template <typename F>
void each_tab(HWND top, F &&f) {
  HWND tab = nullptr;
  int pages = 1;
  for (const PlatUiWindow &w : plat_UiTree(top))
    if (w.kind == PLAT_UI_TAB && w.visible) {
      tab = w.hwnd;
      pages = static_cast<int>(w.items.size());
    }
  for (int i = 0; i < pages; ++i) {
    if (tab) {
      ASSERT_TRUE(plat_UiPickTab(tab, i, T));
      ASSERT_TRUE(plat_UiSync(top, T));
    }
    f(i);
  }
}

void check_window(HWND top, const std::string &name) {
  each_tab(top, [&](int page) {
    Record r;
    ASSERT_TRUE(drawn_now(top, &r)) << name << ": the renderer never drew what the engine shows";
    check(r, name + (page ? "-tab" + std::to_string(page) : ""));
  });
}

HWND new_window(const std::set<HWND> &before) {
  HWND found = nullptr;
  plat_UiWaitUntil(
      [&] {
        for (HWND h : plat_UiTopWindows())
          if (!before.count(h)) found = h;
        return found != nullptr;
      },
      T);
  return found;
}

std::set<HWND> shown() {
  auto v = plat_UiTopWindows();
  return std::set<HWND>(v.begin(), v.end());
}

INT_PTR CALLBACK plain_proc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) return TRUE;
  if (msg == WM_CLOSE || (msg == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL))) {
    EndDialog(h, IDCANCEL);
    return TRUE;
  }
  return FALSE;
}

// A program's own edit class (a superclass of EDIT) that holds its
// WM_CREATE until the renderer has drawn it. Every control the engine makes
// exists for a moment as a window the engine has no record of, between its
// creation and its WM_CREATE; a renderer busy with its dialog meanwhile (a
// sheet's page made beside its other pages) reads it then. Here that moment
// is made long enough to be read for certain.
constexpr int kLateEdit = 4000;
WNDPROC g_edit_proc = nullptr;
bool g_late_drawn_unknown = false;  // read after the dialog's thread ends

LRESULT CALLBACK late_edit_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CREATE) {
    // Another change in the dialog meanwhile: the renderer reads it again.
    HWND dlg = GetParent(h);
    char caption[256] = "";
    GetWindowTextA(dlg, caption, sizeof caption);
    SetWindowTextA(dlg, caption);
    Drawn d;
    g_late_drawn_unknown = control_drawn_as(dlg, kLateEdit, PLAT_UI_OTHER, &d);
  }
  return g_edit_proc(h, msg, wp, lp);
}

INT_PTR CALLBACK late_edit_dialog(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_APP) {
    CreateWindowExA(0, "LateEdit", "201", WS_CHILD | WS_VISIBLE | WS_BORDER, 4, 4, 60, 14, h,
                    reinterpret_cast<HMENU>(static_cast<ULONG_PTR>(kLateEdit)), GetModuleHandleA(nullptr), nullptr);
    return TRUE;
  }
  return plain_proc(h, msg, wp, lp);
}

INT_PTR CALLBACK page_proc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG; }

// A provider that answers the configuration dialog: its mode picks the
// first- or third-party dialog, its language the template's language.
DWORD g_mode = 0;
constexpr int kConfigOk = 1130;
BYTE g_language = 0;
LONG TSPIAPI canned_provider(DWORD_PTR, DWORD, LPVOID params, DWORD size) {
  if (size == VTSP_DLGSIZE_QUERY) {
    DWORD counts[4] = {1, 1, 0, 0};
    memcpy(params, counts, sizeof counts);
    return 0;
  }
  VTSP_DLGDATA *d = static_cast<VTSP_DLGDATA *>(params);
  if (d->wFunc != VTSP_DLGFUNC_READALL) return 0;
  d->chLanguage = g_language;
  d->tsp_mode = g_mode;
  d->dwExtNum = 1;
  d->dwNumLines = 1;
  strcpy(d->SwitchName, "Orvela");
  strcpy(d->pbxipaddress, "192.168.0.101");
  d->pbxport = 33333;
  strcpy(d->myipaddress, "127.0.0.1");
  d->socktimer = 10;
  strcpy(d->pbxverstr, "2.05");
  auto *row = reinterpret_cast<VTSP_DLGDEVICE *>(reinterpret_cast<BYTE *>(d) + VTSP_DLGDATA_FIXED);
  memset(row, 0, sizeof *row);
  row->wPort = 1;
  strcpy(row->chExtention, "201");
  strcpy(row->chNumber, "201");
  row->chMount = 1;
  row->chTerminal = 2;
  return 0;
}

bool has_tabs(const TLV_DLGTEMPLATE &t) {
  for (WORD k = 0; k < t.count; ++k)
    if (t.items[k].cls && strcmp(t.items[k].cls, WC_TABCONTROLA) == 0) return true;
  return false;
}

HMODULE g_ui = nullptr;

// The point size of a property sheet's own template.
constexpr WORD kSheetPoints = 8;

// A sheet's pages, by their font.
std::map<std::string, std::vector<const TLV_DLGTEMPLATE *>> pages_by_font(const TLV_RESOURCEDIR *res) {
  std::map<std::string, std::vector<const TLV_DLGTEMPLATE *>> out;
  for (DWORD i = 0; i < res->ndialogs; ++i)
    if (res->dialogs[i].style & WS_CHILD) out[res->dialogs[i].font ? res->dialogs[i].font : ""].push_back(&res->dialogs[i]);
  return out;
}

// The pages in one property sheet, checked on each tab.
void show_sheet(const std::vector<const TLV_DLGTEMPLATE *> &group) {
  std::vector<PROPSHEETPAGEA> psp(group.size());
  UINT n = 0;
  for (const TLV_DLGTEMPLATE *t : group) {
    memset(&psp[n], 0, sizeof psp[n]);
    psp[n].dwSize = sizeof psp[n];
    psp[n].hInstance = g_ui;
    psp[n].pszTemplate = MAKEINTRESOURCEA(t->id);
    psp[n].pfnDlgProc = page_proc;
    ++n;
  }
  PROPSHEETHEADERA sheet;
  memset(&sheet, 0, sizeof sheet);
  sheet.dwSize = sizeof sheet;
  sheet.dwFlags = PSH_PROPSHEETPAGE | PSH_NOAPPLYNOW;
  sheet.hInstance = g_ui;
  sheet.pszCaption = "Line";
  sheet.nPages = n;
  sheet.ppsp = psp.data();
  auto before = shown();
  auto done = std::async(std::launch::async, [&] { return PropertySheetA(&sheet); });
  HWND top = new_window(before);
  ASSERT_NE(top, nullptr);
  check_window(top, "sheet-" + std::to_string(group[0]->id));
  ASSERT_TRUE(plat_UiClose(top, T));
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(T)), std::future_status::ready);
}

class DialogsDrawn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_STREQ(plat_UiRenderer(), "gtk") << "run under xvfb-run with TLV_UI=gtk";
    g_root = fs::temp_directory_path() / ("layout-gui-" + std::to_string(getpid()));
    fs::create_directories(g_root);
    g_geometry = (g_root / "geometry.txt").string();
    // Read by the renderer when it draws first, and by the tools run from here.
    setenv("TLV_UI_GEOMETRY", g_geometry.c_str(), 1);
    plat_SetRoot(g_root.string());
    const char *bin = std::getenv("TLV_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    fs::create_directories(plat_SystemDir());
    fs::create_symlink(fs::path(bin) / "TLV_TSPUI.so", fs::path(plat_SystemDir()) / "TLV_TSPUI.so");
    std::ofstream(fs::path(plat_SystemDir()) / "TLV_TSP.tsp") << "";
    g_ui = LoadLibraryA("TLV_TSPUI.dll");
    ASSERT_NE(g_ui, nullptr);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
};

// Each template of the UI library, shown by a plain procedure: the
// controls as the template lays them out. A sheet's pages are shown in a
// property sheet; the tabbed dialogs by their own procedures (below), which
// show one tab's controls at a time.
TEST_F(DialogsDrawn, EveryTemplateOfTheUiLibrary) {
  const TLV_RESOURCEDIR *res = plat_ModuleResources(g_ui);
  ASSERT_NE(res, nullptr);
  for (DWORD i = 0; i < res->ndialogs; ++i) {
    const TLV_DLGTEMPLATE &t = res->dialogs[i];
    if (has_tabs(t) || (t.style & WS_CHILD)) continue;
    auto before = shown();
    auto done = std::async(std::launch::async, [&] {
      return DialogBoxParamA(g_ui, MAKEINTRESOURCEA(t.id), nullptr, plain_proc, 0);
    });
    HWND dlg = new_window(before);
    ASSERT_NE(dlg, nullptr) << "template " << t.id;
    check_window(dlg, "template-" + std::to_string(t.id));
    ASSERT_TRUE(plat_UiClose(dlg, T));
    ASSERT_EQ(done.wait_for(std::chrono::milliseconds(T)), std::future_status::ready);
  }
  // The pages of one font (one language) in one sheet, as the line sheet
  // shows them.
  for (auto &[font, group] : pages_by_font(res))
    if (group[0]->point_size == kSheetPoints) show_sheet(group);
}

// A sheet of pages laid out in a larger font than a sheet's usual one (the
// Japanese line pages): the sheet is sized in its pages' font, so they lie
// inside it, above its buttons.
TEST_F(DialogsDrawn, PagesInALargerFontFitTheirSheet) {
  const TLV_RESOURCEDIR *res = plat_ModuleResources(g_ui);
  ASSERT_NE(res, nullptr);
  for (auto &[font, group] : pages_by_font(res))
    if (group[0]->point_size != kSheetPoints) show_sheet(group);
}

// A control the renderer read before the engine had its record is drawn,
// once the record is made, as the control it is: an edit, not the container
// a program's own window gets. Kept as that container, it was given the
// edit's text as if it were an entry.
TEST_F(DialogsDrawn, AControlReadWhileItIsCreatedIsDrawnAsWhatItIs) {
  HWND scratch = CreateWindowExA(0, "EDIT", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(scratch, nullptr);
  g_edit_proc = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(scratch, GWLP_WNDPROC));
  DestroyWindow(scratch);
  ASSERT_NE(g_edit_proc, nullptr);
  WNDCLASSA wc{};
  wc.lpfnWndProc = late_edit_proc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "LateEdit";
  ASSERT_TRUE(RegisterClassA(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS);
  const TLV_RESOURCEDIR *res = plat_ModuleResources(g_ui);
  ASSERT_NE(res, nullptr);
  const TLV_DLGTEMPLATE *plain = nullptr;
  for (DWORD i = 0; i < res->ndialogs && !plain; ++i)
    if (!has_tabs(res->dialogs[i]) && !(res->dialogs[i].style & WS_CHILD)) plain = &res->dialogs[i];
  ASSERT_NE(plain, nullptr);
  g_late_drawn_unknown = false;
  auto before = shown();
  auto done = std::async(std::launch::async, [&] {
    return DialogBoxParamA(g_ui, MAKEINTRESOURCEA(plain->id), nullptr, late_edit_dialog, 0);
  });
  HWND dlg = new_window(before);
  ASSERT_NE(dlg, nullptr);
  Record first;
  ASSERT_TRUE(drawn_now(dlg, &first)) << "the renderer never drew the dialog";
  ASSERT_TRUE(PostMessageA(dlg, WM_APP, 0, 0));
  Drawn edit;
  bool drawn = control_drawn_as(dlg, kLateEdit, PLAT_UI_EDIT, &edit);
  ASSERT_TRUE(plat_UiClose(dlg, T));
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(T)), std::future_status::ready);
  ASSERT_TRUE(g_late_drawn_unknown) << "the renderer never read the control before its record was made";
  ASSERT_TRUE(drawn) << "the edit was never drawn once its record was made";
  EXPECT_FALSE(edit.container) << "the edit is drawn as the container made before its record";
}

// The provider configuration dialogs, first- and third-party, in both
// languages, on each of their tabs.
TEST_F(DialogsDrawn, ConfigurationDialogsOnEveryTab) {
  auto config = reinterpret_cast<TUISPI_PROVIDERCONFIG>(GetProcAddress(g_ui, "TUISPI_providerConfig"));
  ASSERT_NE(config, nullptr);
  for (DWORD mode : {0u, 1u}) {
    for (BYTE language : {0, 1}) {
      g_mode = mode;
      g_language = language;
      auto before = shown();
      auto done = std::async(std::launch::async, [&] { return config(canned_provider, nullptr, 3); });
      HWND dlg = new_window(before);
      ASSERT_NE(dlg, nullptr) << "no dialog; TUISPI_providerConfig: "
                              << (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? done.get() : 0);
      check_window(dlg, std::string(mode ? "config1st-" : "config3rd-") + (language ? "ja" : "en"));
      // OK with nothing changed ends the dialog without a notice.
      ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, kConfigOk), T));
      ASSERT_EQ(done.wait_for(std::chrono::milliseconds(T)), std::future_status::ready);
    }
  }
}

// TLV_UninstInfo's About dialog, opened by its window's About command as a
// person would from its menu: drawn as its template lays it out, its text
// and its caption whole, and OK ends it.
TEST_F(DialogsDrawn, TheUninstallInfoToolsAboutDialog) {
  auto done = std::async(std::launch::async, [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "UninstInfoOwner";
    RegisterClassA(&wc);
    HWND owner = CreateWindowExA(0, wc.lpszClassName, "TLV_UninstInfo", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                 nullptr, wc.hInstance, nullptr);
    LRESULT r = window_proc(owner, WM_COMMAND, kIdAbout, 0);
    DestroyWindow(owner);
    return r;
  });
  // Found by its caption: the hidden window beside it is new too.
  HWND dlg = plat_UiWaitWindow("バージョン情報", T);
  ASSERT_NE(dlg, nullptr) << "the About command showed no dialog";
  PlatUiWindow version;
  bool found = false;
  for (const PlatUiWindow &c : plat_UiTree(dlg))
    if (c.kind == PLAT_UI_STATIC) {
      version = c;
      found = true;
    }
  ASSERT_TRUE(found);
  EXPECT_EQ(version.text, "TLV_UninstInfo Version 1.0");
  check_window(dlg, "tlv_uninstinfo-about");
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, IDOK), T));
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(T)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  EXPECT_FALSE(IsWindow(dlg));
}

// The tools' window: TLV_Help's progress window, in its own process.
TEST_F(DialogsDrawn, TheHelpToolsWindow) {
  const char *bin = std::getenv("TLV_BIN_DIR");
  for (const char *language : {"English", "Japanese"}) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("TLV_ROOT", g_root.c_str(), 1);
      // Its own clock: no telephony service answers, so the window waits
      // its six minutes for TAPI and stays up until the test ends it. On a
      // scaled clock it gave up in about two seconds, and on a busy machine
      // that came before the renderer had drawn the window at all.
      unsetenv("TLV_TEST_TIMESCALE");
      std::string program = std::string(bin) + "/TLV_Help";
      execl(program.c_str(), program.c_str(), "Talvern", language, nullptr);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    Record found;
    for (int attempt = 0; attempt < 400 && found.controls.empty(); ++attempt) {
      for (const Record &r : records())
        if (r.pid == pid && !r.controls.empty()) found = r;
      if (found.controls.empty()) usleep(50000);
    }
    EXPECT_FALSE(found.controls.empty()) << "TLV_Help's window was never drawn";
    if (!found.controls.empty()) check(found, std::string("tlv_help-") + language);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

}  // namespace
