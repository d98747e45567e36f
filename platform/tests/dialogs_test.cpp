// The dialog engine: templates from the program's resource table, modal
// loops and their nesting, the default keys, the controls' notifications,
// property sheets, message boxes, painting, and the scripted input path.
#include <plat/platform.h>
#include <plat/resources.h>
#include <plat/ui.h>
#include <windows.h>
#include <win32/commctrl.h>
#include <win32/text.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the dialog engine by running modal dialogs, property sheets and a plain window on worker
// threads while the test thread plays the user through the plat_Ui calls. The templates and
// strings below are registered as the program's resources. The window procedures write what they
// hear to a log shared under a mutex, and a few atomics steer them or carry answers back. A test
// starts a dialog, waits for its window, acts on it, ends it, collects the result and then
// compares the log. The last tests run this same program again as a child process and judge its
// output.
constexpr DWORD T = 10000;  // upper bound of every wait; never reached when all is well

// Template 100 holds every control kind.
const TLV_DLGITEM kMainItems[] = {
    {"STATIC", 10, "Name:", SS_LEFT | WS_VISIBLE, 5, 5, 40, 10},
    {"EDIT", 11, "", ES_LEFT | ES_AUTOHSCROLL | WS_VISIBLE | WS_TABSTOP | WS_BORDER, 50, 5, 80, 12},
    {"BUTTON", 12, "&Check", BS_AUTOCHECKBOX | WS_VISIBLE | WS_TABSTOP, 5, 20, 60, 10},
    {"BUTTON", 13, "Radio &A", BS_AUTORADIOBUTTON | WS_VISIBLE | WS_GROUP, 5, 32, 60, 10},
    {"BUTTON", 14, "Radio &B", BS_AUTORADIOBUTTON | WS_VISIBLE, 70, 32, 60, 10},
    {"BUTTON", 20, "&Sub...", BS_PUSHBUTTON | WS_VISIBLE | WS_TABSTOP | WS_GROUP, 5, 46, 50, 14},
    {"BUTTON", 21, "&Box...", BS_PUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 60, 46, 50, 14},
    {"BUTTON", 22, "&Disabled", BS_PUSHBUTTON | WS_VISIBLE | WS_DISABLED, 115, 46, 50, 14},
    {"BUTTON", 23, "&Hidden", BS_PUSHBUTTON, 170, 46, 50, 14},
    {WC_TABCONTROLA, 30, "", WS_VISIBLE | WS_TABSTOP, 5, 64, 200, 14},
    {WC_LISTVIEWA, 31, "", LVS_REPORT | LVS_SINGLESEL | WS_VISIBLE | WS_BORDER, 5, 80, 200, 60},
    {PROGRESS_CLASSA, 32, "", PBS_SMOOTH | WS_VISIBLE, 5, 144, 200, 8},
    {"BUTTON", IDOK, "OK", BS_DEFPUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 100, 156, 50, 14},
    {"BUTTON", IDCANCEL, "Cancel", BS_PUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 155, 156, 50, 14},
};
// The static text 41 shows the answer to the message box that button 40 opens. There is no Cancel
// button, yet Escape still reaches sub_proc as IDCANCEL.
const TLV_DLGITEM kSubItems[] = {
    {"STATIC", 41, "", SS_LEFT | WS_VISIBLE, 5, 5, 100, 10},
    {"BUTTON", 40, "&Ask", BS_PUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 5, 20, 50, 14},
    {"BUTTON", IDOK, "OK", BS_DEFPUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 60, 20, 50, 14},
};
// No default button: Enter gives IDOK all the same.
const TLV_DLGITEM kPlainItems[] = {
    {"BUTTON", 50, "&Go", BS_PUSHBUTTON | WS_VISIBLE, 5, 5, 50, 14},
};
// The IDs 60 and 61 must stay different: page_proc tells the pages apart by looking for 60, and
// the sheet test looks for 61 to see whether the second page has been made.
const TLV_DLGITEM kPage1Items[] = {
    {"EDIT", 60, "", WS_VISIBLE | WS_TABSTOP, 5, 5, 80, 12},
};
const TLV_DLGITEM kPage2Items[] = {
    {"EDIT", 61, "", WS_VISIBLE | WS_TABSTOP, 5, 5, 80, 12},
};
// The item counts 3, 1, 1 and 1 are literals and must follow their arrays when a control is added.
// Templates 110 and 111 must stay consecutive, because run_sheet computes 110 + i, and their
// captions are expected as the tab labels.
const TLV_DLGTEMPLATE kDialogs[] = {
    {100, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, "Engine Test", "MS Shell Dlg", 8, 0, 0, 210, 175,
     kMainItems, sizeof kMainItems / sizeof kMainItems[0]},
    {101, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, "Sub Dialog", nullptr, 8, 0, 0, 120, 40, kSubItems, 3},
    {102, WS_POPUP | WS_CAPTION | WS_SYSMENU, "Plain", nullptr, 8, 0, 0, 60, 25, kPlainItems, 1},
    {110, WS_CHILD | WS_CAPTION, "Page One", nullptr, 8, 0, 0, 100, 40, kPage1Items, 1},
    {111, WS_CHILD | WS_CAPTION, "ページ二", nullptr, 9, 0, 0, 100, 40, kPage2Items, 1},
};
// Tests depend on the exact lengths: string 7 is cut after "Hello", and string 8 has twelve
// characters that take two bytes each in code page 932.
const TLV_STRINGRES kStrings[] = {
    {7, "Hello world"},
    {8, "受話器を取ってください。"},
};

}  // namespace

// The unnamed namespace is closed around this line, so whatever the macro defines lands at global
// scope. The string count 2 is a literal and must follow kStrings.
TLV_RESOURCE_TABLE(kDialogs, sizeof kDialogs / sizeof kDialogs[0], kStrings, 2, nullptr, 0);

namespace {

// What the dialog procedures heard, in order.
std::mutex g_m;
// Written on the dialog's thread and read on the test's, so it is touched only with g_m held.
std::vector<std::string> g_heard;
void hear(const std::string &s) {
  std::lock_guard<std::mutex> lock(g_m);
  g_heard.push_back(s);
}
// Returns a copy, so the comparison runs without the lock. A test that expects the complete log
// calls this after the dialog has ended.
std::vector<std::string> heard() {
  std::lock_guard<std::mutex> lock(g_m);
  return g_heard;
}

// Common control codes are negative numbers kept in an unsigned field. The cast prints an unlisted
// one as, say, -5 instead of 4294967291.
std::string code_name(UINT code) {
  switch (code) {
    case TCN_SELCHANGING: return "TCN_SELCHANGING";
    case TCN_SELCHANGE: return "TCN_SELCHANGE";
    case LVN_ITEMCHANGING: return "LVN_ITEMCHANGING";
    case LVN_ITEMCHANGED: return "LVN_ITEMCHANGED";
    case NM_CLICK: return "NM_CLICK";
    case PSN_SETACTIVE: return "PSN_SETACTIVE";
    case PSN_KILLACTIVE: return "PSN_KILLACTIVE";
    case PSN_APPLY: return "PSN_APPLY";
    case PSN_RESET: return "PSN_RESET";
    case PSN_HELP: return "PSN_HELP";
    case PSN_QUERYCANCEL: return "PSN_QUERYCANCEL";
    default: return std::to_string(static_cast<int>(code));
  }
}

std::atomic<int> g_box_answer{0};
// The dialog's thread reads this flag and the next one, so a test sets them before it starts the
// dialog. SetUp puts both back to false.
std::atomic<bool> g_handle_close{false};
std::atomic<bool> g_end_in_init{false};
std::atomic<DWORD> g_app_thread{0};

INT_PTR CALLBACK sub_proc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) return TRUE;
  if (msg == WM_COMMAND && LOWORD(wp) == 40) {
    // Blocks in a message loop nested in the sub-dialog's own, which is itself nested in the main
    // dialog's. MB_DEFBUTTON2 makes Cancel the button that Enter presses.
    int r = MessageBoxA(h, "Save the change?", "Question", MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SYSTEMMODAL);
    g_box_answer = r;
    SetDlgItemTextA(h, 41, r == IDOK ? "yes" : "no");
    return TRUE;
  }
  if (msg == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) {
    // The offset keeps this result apart from the main dialog's plain IDs: OK gives 101 and Cancel
    // gives 102, which main_proc logs as "sub ended 102".
    EndDialog(h, 100 + LOWORD(wp));
    return TRUE;
  }
  return FALSE;
}

// Drives template 100. It fills the controls at initialisation, then logs each command and
// notification as one line of text, which the tests compare word for word. A change to the wording
// or to the order of the hear calls therefore changes the expected lists.
INT_PTR CALLBACK main_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      hear("init");
      // Leaves before the controls are filled. "init" is already logged, which lets the test show
      // that the procedure ran although the dialog never appeared.
      if (g_end_in_init) {
        EndDialog(h, 55);
        return TRUE;
      }
      HWND tab = GetDlgItem(h, 30);
      for (const char *name : {"General", "Lines", "Log"}) {
        TCITEMA it{};
        it.mask = TCIF_TEXT;
        it.pszText = const_cast<char *>(name);
        (void)TabCtrl_InsertItem(tab, TabCtrl_GetItemCount(tab), &it);
      }
      HWND list = GetDlgItem(h, 31);
      const char *cols[] = {"Port", "Number"};
      for (int i = 0; i < 2; ++i) {
        LVCOLUMNA c{};
        c.mask = LVCF_TEXT | LVCF_WIDTH;
        c.cx = 60;
        c.pszText = const_cast<char *>(cols[i]);
        (void)ListView_InsertColumn(list, i, &c);
      }
      // Row r gets "0" plus r + 1 as its port and 201 + r as its number, so row 1 reads "02",
      // "202". The port goes in with the item, the number as sub-item 1 of the row just made.
      for (int r = 0; r < 3; ++r) {
        std::string port = "0" + std::to_string(r + 1);
        LVITEMA it{};
        it.mask = LVIF_TEXT | LVIF_PARAM;
        it.iItem = r;
        it.pszText = port.data();
        it.lParam = 500 + r;
        (void)ListView_InsertItem(list, &it);
        std::string num = std::to_string(201 + r);
        LVITEMA sub{};
        sub.iSubItem = 1;
        sub.pszText = num.data();
        SendMessageA(list, LVM_SETITEMTEXTA, r, reinterpret_cast<LPARAM>(&sub));
      }
      SendDlgItemMessageA(h, 32, PBM_SETRANGE32, 0, 10);
      // With a step of 3 in the range 0 to 10, two clicks on button 21 bring the bar to 6.
      SendDlgItemMessageA(h, 32, PBM_SETSTEP, 3, 0);
      // The typing test relies on this limit of 8 to provoke EN_MAXTEXT.
      SendDlgItemMessageA(h, 11, EM_LIMITTEXT, 8, 0);
      CheckRadioButton(h, 13, 14, 13);
      return TRUE;
    }
    case WM_COMMAND: {
      WORD id = LOWORD(wp), code = HIWORD(wp);
      // The line holds the control ID and the notification code: a click on button 20 gives
      // "command 20 0", as BN_CLICKED is 0.
      hear("command " + std::to_string(id) + " " + std::to_string(code));
      if (id == 20) {
        // Does not return until the sub-dialog ends, so "sub ended" follows "command 20 0" in the
        // log. Meanwhile the nested loop still delivers messages to this procedure.
        INT_PTR r = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(101), h, sub_proc, 0);
        hear("sub ended " + std::to_string(r));
      } else if (id == 21) {
        SendDlgItemMessageA(h, 32, PBM_STEPIT, 0, 0);
      } else if (id == IDOK || id == IDCANCEL) {
        EndDialog(h, id);
      }
      return TRUE;
    }
    case WM_NOTIFY: {
      auto *hdr = reinterpret_cast<NMHDR *>(lp);
      std::string extra;
      if (hdr->code == LVN_ITEMCHANGED) {
        auto *nm = reinterpret_cast<NMLISTVIEW *>(lp);
        // The states are bit sums: 3 is LVIS_FOCUSED plus LVIS_SELECTED, so " 1 0>3" says that row
        // 1 gained both.
        extra = " " + std::to_string(nm->iItem) + " " + std::to_string(nm->uOldState) + ">" + std::to_string(nm->uNewState);
      }
      // The ID is tested before the cast because the tab control sends NM_CLICK too, and there lp
      // points to a plain NMHDR with no iItem behind it.
      if (hdr->code == NM_CLICK && hdr->idFrom == 31) extra = " " + std::to_string(reinterpret_cast<NMITEMACTIVATE *>(lp)->iItem);
      hear("notify " + std::to_string(hdr->idFrom) + " " + code_name(hdr->code) + extra);
      // FALSE leaves the message result at its default, which lets the changes announced by
      // TCN_SELCHANGING and LVN_ITEMCHANGING go ahead.
      return FALSE;
    }
    case WM_CLOSE:
      if (g_handle_close) {
        hear("close handled");
        EndDialog(h, 77);
        return TRUE;
      }
      // Left unhandled, WM_CLOSE is turned by the dialog manager into an IDCANCEL command, and the
      // WM_COMMAND case above then ends the dialog.
      return FALSE;
    case WM_APP:
      g_app_thread = GetCurrentThreadId();
      // A dialog procedure's return value only says whether it handled the message. The answer for
      // SendMessage goes through DWLP_MSGRESULT, so a WM_APP with 21 is answered with 42.
      return (SetWindowLongPtrA(h, DWLP_MSGRESULT, static_cast<LONG_PTR>(wp) * 2), TRUE);
    default:
      return FALSE;
  }
}

// Ends on whatever command arrives and returns its ID, so the result shows which ID the engine
// made up for Enter or Escape in a dialog that has neither an OK nor a Cancel button.
INT_PTR CALLBACK plain_proc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_COMMAND) {
    EndDialog(h, LOWORD(wp));
    return TRUE;
  }
  return msg == WM_INITDIALOG;
}

// Runs a modal dialog on a thread of its own, as TAPI runs the UI.
std::future<INT_PTR> run(int tmpl, DLGPROC proc) {
  // launch::async guarantees a new thread, which leaves the test thread free to act as the user.
  // The future waits for that thread when it is destroyed, so a test has to end its dialog before
  // it returns.
  return std::async(std::launch::async, [tmpl, proc] {
    return DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(tmpl), nullptr, proc, 0);
  });
}

// Compares the numbers of windows, handles and GDI objects before and after each test, so anything
// a dialog leaves behind fails the test that ran it. This works only if the dialog's thread has
// finished before the test body returns.
class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_UiHeadless();
    std::lock_guard<std::mutex> lock(g_m);
    g_heard.clear();
    g_handle_close = false;
    g_end_in_init = false;
    windows_ = plat_WindowCount();
    handles_ = plat_HandleCount();
    gdi_ = plat_GdiObjectCount();
  }
  void TearDown() override {
    EXPECT_EQ(plat_WindowCount(), windows_);
    EXPECT_EQ(plat_HandleCount(), handles_);
    EXPECT_EQ(plat_GdiObjectCount(), gdi_);
  }
  // To be called once for each future, since get() empties it. It also joins up with the end of
  // the dialog, after which the log no longer grows.
  static INT_PTR result(std::future<INT_PTR> &f) {
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(T)), std::future_status::ready);
    return f.get();
  }
  DWORD windows_ = 0, handles_ = 0, gdi_ = 0;
};

// Gives a snapshot, not a live view: after each action the window has to be read again.
PlatUiWindow read(HWND h) {
  PlatUiWindow w;
  EXPECT_TRUE(plat_UiRead(h, &w));
  return w;
}

TEST_F(Dialogs, DialogSubDialogMessageBoxAndBack) {
  auto f = run(100, main_proc);
  HWND main = plat_UiWaitWindow("Engine Test", T);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(plat_UiClick(plat_UiControl(main, 20)));
  HWND sub = plat_UiWaitWindow("Sub Dialog", T);
  ASSERT_NE(sub, nullptr);
  // The owner is disabled while the sub-dialog runs: its buttons refuse.
  EXPECT_FALSE(read(main).enabled);
  // Clears the code first, so an error left by an earlier call cannot pass for the one expected
  // here.
  SetLastError(0);
  EXPECT_FALSE(plat_UiClick(plat_UiControl(main, IDOK)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  ASSERT_TRUE(plat_UiClick(plat_UiControl(sub, 40)));
  HWND box = plat_UiWaitWindow("Question", T);
  ASSERT_NE(box, nullptr);
  PlatUiWindow b = read(box);
  EXPECT_EQ(b.kind, PLAT_UI_MESSAGEBOX);
  EXPECT_EQ(b.box_flags, static_cast<DWORD>(MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SYSTEMMODAL));
  bool saw_text = false;
  // The message is the text of a window inside the box, not of the box itself, so the whole tree
  // is searched.
  for (auto &w : plat_UiTree(box)) saw_text |= w.text == "Save the change?";
  EXPECT_TRUE(saw_text);
  EXPECT_FALSE(read(sub).enabled);
  // Enter gives the default button: the second one, Cancel.
  ASSERT_TRUE(plat_UiKey(box, VK_RETURN));
  ASSERT_TRUE(plat_UiWaitGone(box, T));
  // The box disappears before MessageBoxA returns in sub_proc, which only then stores the answer
  // and sets the text. Waiting for the sub-dialog's thread keeps the checks below from running too
  // early.
  ASSERT_TRUE(plat_UiSync(sub, T));
  EXPECT_EQ(g_box_answer.load(), IDCANCEL);
  EXPECT_EQ(read(plat_UiControl(sub, 41)).text, "no");
  EXPECT_TRUE(read(sub).enabled);
  // Ask was clicked, so it has the focus: Escape leaves.
  ASSERT_TRUE(plat_UiKey(sub, VK_ESCAPE));
  ASSERT_TRUE(plat_UiWaitGone(sub, T));
  ASSERT_TRUE(plat_UiSync(main, T));
  EXPECT_TRUE(read(main).enabled);
  ASSERT_TRUE(plat_UiClick(plat_UiControl(main, IDOK)));
  EXPECT_EQ(result(f), IDOK);
  auto h = heard();
  // One "command 1 0" is expected although OK was clicked twice: the first click was refused while
  // the owner was disabled and must leave no trace. Commands of the sub-dialog are missing because
  // sub_proc logs nothing.
  std::vector<std::string> want = {"init", "command 20 0", "sub ended 102", "command 1 0"};
  EXPECT_EQ(h, want);
}

struct KeyCase {
  const char *name;
  int tmpl;
  bool handle_close;
  int action;  // 0 Enter, 1 Escape, 2 close box
  INT_PTR result;
};

TEST_F(Dialogs, EnterEscapeAndClose) {
  // The expected 77 comes from the WM_CLOSE branch of main_proc, and the other results are the IDs
  // passed on to EndDialog. Template 102 has neither button, so its two rows test the IDs the
  // engine supplies itself.
  const KeyCase cases[] = {
      {"Enter gives the default button", 100, false, 0, IDOK},
      {"Escape gives IDCANCEL", 100, false, 1, IDCANCEL},
      {"the close box gives IDCANCEL", 100, false, 2, IDCANCEL},
      {"a procedure that handles WM_CLOSE decides", 100, true, 2, 77},
      {"Enter without a default button gives IDOK", 102, false, 0, IDOK},
      {"Escape without a Cancel button gives IDCANCEL", 102, false, 1, IDCANCEL},
  };
  // A disabled Cancel button: neither Escape nor the close box ends the
  // dialog; Enter still does.
  {
    auto f = run(100, main_proc);
    HWND dlg = plat_UiWaitWindow("Engine Test", T);
    ASSERT_NE(dlg, nullptr);
    EnableWindow(GetDlgItem(dlg, IDCANCEL), FALSE);
    ASSERT_TRUE(plat_UiKey(dlg, VK_ESCAPE));
    ASSERT_TRUE(plat_UiClose(dlg));
    // The window must have outlived both attempts. The Enter that follows proves that the dialog
    // still works and lets its thread finish.
    EXPECT_TRUE(IsWindow(dlg));
    ASSERT_TRUE(plat_UiKey(dlg, VK_RETURN));
    EXPECT_EQ(result(f), IDOK);
  }
  for (const KeyCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before run, as the dialog's thread may read the flag as soon as it exists.
    g_handle_close = c.handle_close;
    auto f = run(c.tmpl, c.tmpl == 100 ? main_proc : plain_proc);
    HWND dlg = plat_UiWaitWindow(c.tmpl == 100 ? "Engine Test" : "Plain", T);
    ASSERT_NE(dlg, nullptr);
    BOOL acted = c.action == 0 ? plat_UiKey(dlg, VK_RETURN)
                 : c.action == 1 ? plat_UiKey(dlg, VK_ESCAPE)
                                 : plat_UiClose(dlg);
    ASSERT_TRUE(acted);
    EXPECT_EQ(result(f), c.result);
  }
}

TEST_F(Dialogs, TextIsCutAtTheBuffer) {
  auto f = run(100, main_proc);
  HWND dlg = plat_UiWaitWindow("Engine Test", T);
  ASSERT_NE(dlg, nullptr);
  // The calls run on the dialog's thread, as a dialog procedure makes them.
  struct Probe {
    static INT_PTR check(HWND h) {
      SetDlgItemTextA(h, 10, "abcdef");
      char buf[8];
      memset(buf, 'x', sizeof buf);
      UINT n = GetDlgItemTextA(h, 10, buf, 4);
      bool ok = n == 3 && std::string(buf) == "abc" && buf[4] == 'x';
      n = GetDlgItemTextA(h, 10, buf, 1);
      ok = ok && n == 0 && buf[0] == '\0';
      n = GetDlgItemTextA(h, 10, buf, 7);
      ok = ok && n == 6 && std::string(buf) == "abcdef";
      return ok;
    }
  };
  // SendMessageA waits until main_proc has handled the message on the dialog's thread, so
  // g_app_thread is set by the time the next line reads it.
  EXPECT_EQ(SendMessageA(dlg, WM_APP, 21, 0), 42);
  EXPECT_NE(g_app_thread.load(), GetCurrentThreadId());
  // GetDlgItemTextA from this thread reaches the dialog's thread too.
  SetDlgItemTextA(dlg, 10, "abcdef");
  char buf[4];
  // Four bytes hold three characters and the terminating zero. The returned length leaves out the
  // zero, hence 3 for "abcdef".
  EXPECT_EQ(GetDlgItemTextA(dlg, 10, buf, sizeof buf), 3u);
  EXPECT_STREQ(buf, "abc");
  (void)Probe::check;
  ASSERT_TRUE(plat_UiKey(dlg, VK_ESCAPE));
  EXPECT_EQ(result(f), IDCANCEL);
}

TEST_F(Dialogs, SendMessageFromAnotherThreadRunsInTheModalLoop) {
  auto f = run(100, main_proc);
  HWND dlg = plat_UiWaitWindow("Engine Test", T);
  ASSERT_NE(dlg, nullptr);
  DWORD dialog_thread = GetWindowThreadProcessId(dlg, nullptr);
  std::atomic<LRESULT> answer{0};
  // Sends from a third thread, neither the test's nor the dialog's, and joins it at once, so the
  // answer is complete before it is checked.
  std::thread([&] { answer = SendMessageA(dlg, WM_APP, 5, 0); }).join();
  EXPECT_EQ(answer.load(), 10);  // DWLP_MSGRESULT of the handled message
  EXPECT_EQ(g_app_thread.load(), dialog_thread);
  ASSERT_TRUE(plat_UiClose(dlg));
  EXPECT_EQ(result(f), IDCANCEL);
}

TEST_F(Dialogs, EndDialogInInitialisationNeverShowsTheDialog) {
  g_end_in_init = true;
  std::atomic<bool> seen{false};
  auto f = run(100, main_proc);
  // Ends the wait on the dialog first; nothing has to be clicked, because EndDialog(h, 55) was
  // called during initialisation.
  EXPECT_EQ(result(f), 55);
  for (HWND h : plat_UiTopWindows()) {
    PlatUiWindow w;
    // A listed window may be gone by the time it is read. The text is looked at only when the read
    // succeeded, so an unfilled w is never compared.
    seen = seen || (plat_UiRead(h, &w) && w.text == "Engine Test");
  }
  EXPECT_FALSE(seen.load());
  EXPECT_EQ(heard(), std::vector<std::string>{"init"});
}

TEST_F(Dialogs, DisabledAndHiddenControlsRefuseTheUser) {
  auto f = run(100, main_proc);
  HWND dlg = plat_UiWaitWindow("Engine Test", T);
  ASSERT_NE(dlg, nullptr);
  SetLastError(0);
  EXPECT_FALSE(plat_UiClick(plat_UiControl(dlg, 22)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(plat_UiClick(plat_UiControl(dlg, 23)));
  EXPECT_FALSE(plat_UiType(plat_UiControl(dlg, 23), "x"));
  // Enabled and shown by the program, they take the click.
  EnableWindow(GetDlgItem(dlg, 22), TRUE);
  ShowWindow(GetDlgItem(dlg, 23), SW_SHOW);
  EXPECT_TRUE(plat_UiClick(plat_UiControl(dlg, 22)));
  EXPECT_TRUE(plat_UiClick(plat_UiControl(dlg, 23)));
  ASSERT_TRUE(plat_UiKey(dlg, VK_ESCAPE));
  EXPECT_EQ(result(f), IDCANCEL);
  auto h = heard();
  // Each button was clicked twice, once refused and once accepted. A count of exactly 1 shows that
  // the refused click sent no command.
  EXPECT_EQ(std::count(h.begin(), h.end(), "command 22 0"), 1);
  EXPECT_EQ(std::count(h.begin(), h.end(), "command 23 0"), 1);
}

TEST_F(Dialogs, ControlsNotifyAsWindowsDoes) {
  auto f = run(100, main_proc);
  HWND dlg = plat_UiWaitWindow("Engine Test", T);
  ASSERT_NE(dlg, nullptr);
  {
    std::lock_guard<std::mutex> lock(g_m);
    // Drops "init" and whatever else the start logged, so the expected list below begins with the
    // first typed character.
    g_heard.clear();
  }
  // Typing: one EN_CHANGE per character, up to the limit of 8.
  HWND edit = plat_UiControl(dlg, 11);
  ASSERT_TRUE(plat_UiType(edit, "201"));
  EXPECT_EQ(read(edit).text, "201");
  // The backspace takes the 1 off "201" and the 9 follows, which makes "209".
  ASSERT_TRUE(plat_UiType(edit, "\b9"));
  EXPECT_EQ(read(edit).text, "209");
  // Five of the nine characters fit: "209" plus "12345" reaches the limit of 8. The remaining 6,
  // 7, 8 and 9 are dropped, with one EN_MAXTEXT each.
  ASSERT_TRUE(plat_UiType(edit, "123456789"));
  EXPECT_EQ(read(edit).text, "20912345");
  ASSERT_TRUE(plat_UiReplaceText(edit, "7"));
  EXPECT_EQ(read(edit).text, "7");
  // The check box turns over, the radio buttons take turns.
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 12)));
  EXPECT_EQ(read(plat_UiControl(dlg, 12)).checked, BST_CHECKED);
  EXPECT_EQ(read(plat_UiControl(dlg, 13)).checked, BST_CHECKED);
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 14)));
  EXPECT_EQ(read(plat_UiControl(dlg, 13)).checked, BST_UNCHECKED);
  EXPECT_EQ(read(plat_UiControl(dlg, 14)).checked, BST_CHECKED);
  // A tab, a row, the progress bar.
  HWND tab = plat_UiControl(dlg, 30);
  EXPECT_EQ(read(tab).items, (std::vector<std::string>{"General", "Lines", "Log"}));
  ASSERT_TRUE(plat_UiPickTab(tab, 2));
  EXPECT_EQ(read(tab).selected, std::vector<int>{2});
  HWND list = plat_UiControl(dlg, 31);
  PlatUiWindow lv = read(list);
  EXPECT_EQ(lv.items, (std::vector<std::string>{"Port", "Number"}));
  ASSERT_EQ(lv.rows.size(), 3u);
  EXPECT_EQ(lv.rows[1], (std::vector<std::string>{"02", "202"}));
  ASSERT_TRUE(plat_UiPickRow(list, 1));
  // Picking a second row in a single-selection list first takes the state from row 1 (3>0) and
  // then gives it to row 2 (0>3), in that order.
  ASSERT_TRUE(plat_UiPickRow(list, 2));
  EXPECT_EQ(read(list).selected, std::vector<int>{2});
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 21)));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 21)));
  EXPECT_EQ(read(plat_UiControl(dlg, 32)).position, 6);
  ASSERT_TRUE(plat_UiKey(dlg, VK_ESCAPE));
  EXPECT_EQ(result(f), IDCANCEL);

  // The edit codes are 1024 for EN_UPDATE, 768 for EN_CHANGE and 1281 for EN_MAXTEXT. Radio button
  // 13 loses its mark without a command of its own, and the closing "command 2 0" is the Escape
  // key.
  std::vector<std::string> want = {
      "command 11 1024", "command 11 768",  // EN_UPDATE, EN_CHANGE per character
      "command 11 1024", "command 11 768", "command 11 1024", "command 11 768",
      "command 11 1024", "command 11 768",  // backspace
      "command 11 1024", "command 11 768",  // 9
      "command 11 1024", "command 11 768", "command 11 1024", "command 11 768",
      "command 11 1024", "command 11 768", "command 11 1024", "command 11 768",
      "command 11 1024", "command 11 768",
      "command 11 1281", "command 11 1281", "command 11 1281", "command 11 1281",  // EN_MAXTEXT
      "command 11 1024", "command 11 768",  // Delete of the selection
      "command 11 1024", "command 11 768",  // 7
      "command 12 0", "command 14 0",
      "notify 30 TCN_SELCHANGING", "notify 30 TCN_SELCHANGE", "notify 30 NM_CLICK",
      "notify 31 LVN_ITEMCHANGED 1 0>3", "notify 31 NM_CLICK 1",
      "notify 31 LVN_ITEMCHANGED 1 3>0", "notify 31 LVN_ITEMCHANGED 2 0>3", "notify 31 NM_CLICK 2",
      "command 21 0", "command 21 0", "command 2 0"};
  auto h = heard();
  // LVN_ITEMCHANGING is sent too; the dialog lets every change pass.
  std::erase_if(h, [](const std::string &s) { return s.find("LVN_ITEMCHANGING") != std::string::npos; });
  EXPECT_EQ(h, want);
}

// ------------------------------------------------------------ property sheets

std::atomic<int> g_refuse_page{-1};

// Serves both pages of the sheet and logs each line with the page's number. A page is number 1 if
// it holds edit control 60, which already exists when WM_INITDIALOG arrives.
INT_PTR CALLBACK page_proc(HWND h, UINT msg, WPARAM, LPARAM lp) {
  int page = GetDlgItem(h, 60) ? 1 : 2;
  if (msg == WM_INITDIALOG) {
    // For a property page, lParam of WM_INITDIALOG points to the page's PROPSHEETPAGEA and not to
    // a bare value. The lParam inside it is the 1000 + i set in run_sheet.
    auto *psp = reinterpret_cast<PROPSHEETPAGEA *>(lp);
    hear("page " + std::to_string(page) + " init " + std::to_string(psp->lParam));
    return TRUE;
  }
  if (msg == WM_NOTIFY) {
    auto *hdr = reinterpret_cast<NMHDR *>(lp);
    hear("page " + std::to_string(page) + " " + code_name(hdr->code));
    if (hdr->code == PSN_APPLY && g_refuse_page == page) {
      // The refusal needs both steps: the code is stored as the message result, and TRUE tells the
      // dialog manager to use it. With FALSE the stored value would not count.
      SetWindowLongPtrA(h, DWLP_MSGRESULT, PSNRET_INVALID_NOCHANGEPAGE);
      return TRUE;
    }
    return FALSE;
  }
  return FALSE;
}

std::future<INT_PTR> run_sheet(DWORD flags) {
  return std::async(std::launch::async, [flags] {
    // The pages and the header live on the worker's stack. That is long enough, because
    // PropertySheetA is modal here and returns only after the sheet has closed.
    PROPSHEETPAGEA pages[2] = {};
    for (int i = 0; i < 2; ++i) {
      pages[i].dwSize = sizeof(PROPSHEETPAGEA);
      // Both pages offer help, but the Help button also depends on PSH_HASHELP in the sheet's
      // flags: the cancel test leaves that out and expects no button.
      pages[i].dwFlags = PSP_HASHELP;
      pages[i].hInstance = GetModuleHandleA(nullptr);
      pages[i].pszTemplate = MAKEINTRESOURCEA(110 + i);
      pages[i].pfnDlgProc = page_proc;
      pages[i].lParam = 1000 + i;
    }
    PROPSHEETHEADERA psh{};
    psh.dwSize = sizeof psh;
    // PSH_PROPSHEETPAGE says that ppsp points to an array of page structures; without it the
    // header would be taken to hold page handles.
    psh.dwFlags = PSH_PROPSHEETPAGE | flags;
    psh.hInstance = GetModuleHandleA(nullptr);
    psh.pszCaption = "Line Configuration";
    psh.nPages = 2;
    psh.ppsp = pages;
    return PropertySheetA(&psh);
  });
}

TEST_F(Dialogs, PropertySheetMakesPagesWhenShownAndAppliesInOrder) {
  g_refuse_page = 2;
  auto f = run_sheet(PSH_NOAPPLYNOW | PSH_HASHELP);
  HWND sheet = plat_UiWaitWindow("Line Configuration", T);
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(plat_UiSync(sheet, T));
  EXPECT_EQ(plat_UiControl(sheet, ID_APPLY_NOW), nullptr);  // no Apply button
  EXPECT_EQ(plat_UiControl(sheet, 61), nullptr);            // page two not made yet
  HWND tab = plat_UiControl(sheet, IDC_PROPSHEET_TAB);
  EXPECT_EQ(read(tab).items, (std::vector<std::string>{"Page One", "ページ二"}));
  ASSERT_TRUE(plat_UiPickTab(tab, 1));
  ASSERT_NE(plat_UiControl(sheet, 61), nullptr);
  // Leaving a page hides it but does not destroy it: its edit control can still be found and is
  // just no longer visible.
  EXPECT_FALSE(read(plat_UiControl(sheet, 60)).visible);
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, IDHELP)));
  // Page two refuses the apply: the sheet stays open.
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, IDOK)));
  EXPECT_TRUE(IsWindow(sheet));
  g_refuse_page = -1;
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, IDOK)));
  EXPECT_EQ(result(f), 1);
  // The refused OK and the accepted one leave the same three lines, so page one hears PSN_APPLY
  // twice. The active page gets PSN_KILLACTIVE first, and the applies then follow in page order.
  std::vector<std::string> want = {
      "page 1 init 1000", "page 1 PSN_SETACTIVE",
      "page 1 PSN_KILLACTIVE", "page 2 init 1001", "page 2 PSN_SETACTIVE",
      "page 2 PSN_HELP",
      "page 2 PSN_KILLACTIVE", "page 1 PSN_APPLY", "page 2 PSN_APPLY",
      "page 2 PSN_KILLACTIVE", "page 1 PSN_APPLY", "page 2 PSN_APPLY"};
  EXPECT_EQ(heard(), want);
}

TEST_F(Dialogs, PropertySheetCancelResetsEveryMadePage) {
  // SetUp does not reset this variable, so each sheet test sets the value it needs.
  g_refuse_page = -1;
  auto f = run_sheet(0);
  HWND sheet = plat_UiWaitWindow("Line Configuration", T);
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(plat_UiSync(sheet, T));
  HWND apply = plat_UiControl(sheet, ID_APPLY_NOW);
  ASSERT_NE(apply, nullptr);
  // Apply stays disabled until a page reports a change, which page_proc never does.
  EXPECT_FALSE(read(apply).enabled);
  EXPECT_EQ(plat_UiControl(sheet, IDHELP), nullptr);
  ASSERT_TRUE(plat_UiKey(sheet, VK_ESCAPE));
  EXPECT_EQ(result(f), 0);
  // Page two was never shown and so never made, and it must not appear here at all.
  std::vector<std::string> want = {"page 1 init 1000", "page 1 PSN_SETACTIVE", "page 1 PSN_QUERYCANCEL",
                                   "page 1 PSN_RESET"};
  EXPECT_EQ(heard(), want);
}

// ------------------------------------------------------------ painting

LRESULT CALLBACK paint_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    HFONT font = CreateFontA(18, 0, 0, 0, FW_MEDIUM, 0, 0, 0, SHIFTJIS_CHARSET, 0, 0, DRAFT_QUALITY, 0, "MS Gothic");
    HGDIOBJ old = SelectObject(dc, font);
    SetTextColor(dc, RGB(0, 0, 128));
    RECT r{10, 10, 200, 100};
    DrawTextA(dc, "Registering the provider, please wait.", -1, &r, DT_WORDBREAK);
    // The font has to be selected out of the DC before it is deleted, as GDI does not delete an
    // object that is still in use. A font left over would show in the GDI count that TearDown
    // compares.
    SelectObject(dc, old);
    DeleteObject(font);
    EndPaint(h, &ps);
    return 0;
  }
  if (msg == WM_LBUTTONDBLCLK) {
    hear("double click");
    // Makes GetMessageA return 0, which ends the thread's loop. The test does not look at the exit
    // code 3.
    PostQuitMessage(3);
    return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

TEST_F(Dialogs, VisibleWindowsArePaintedAndHearDoubleClicks) {
  std::promise<HWND> made;
  // Window and loop share one thread because a window's messages go to the thread that created it.
  // The promise hands the window to the test once it is shown.
  std::thread t([&] {
    WNDCLASSA wc{};
    // Without CS_DBLCLKS the window class gets no WM_LBUTTONDBLCLK, and the loop below would never
    // end.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = paint_proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "PaintProbe";
    RegisterClassA(&wc);
    HWND h = CreateWindowExA(0, "PaintProbe", "Provider registration", WS_POPUP, 0, 0, 300, 120, nullptr, nullptr,
                             GetModuleHandleA(nullptr), nullptr);
    ShowWindow(h, SW_SHOW);
    made.set_value(h);
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    // Leaving the loop does not destroy the window. It goes before the class, since a class cannot
    // be unregistered while one of its windows exists.
    DestroyWindow(h);
    UnregisterClassA("PaintProbe", GetModuleHandleA(nullptr));
  });
  HWND h = made.get_future().get();
  // WM_PAINT is handled some time after the window is shown, on the other thread, so the test
  // polls for the recorded text.
  ASSERT_TRUE(plat_UiWaitUntil([&] { return !read(h).painted.empty(); }, T));
  PlatUiWindow w = read(h);
  ASSERT_EQ(w.painted.size(), 1u);
  EXPECT_EQ(w.painted[0].text, "Registering the provider, please wait.");
  EXPECT_EQ(w.painted[0].font, "MS Gothic");
  EXPECT_EQ(w.painted[0].color, RGB(0, 0, 128));
  EXPECT_EQ(w.painted[0].format, static_cast<UINT>(DT_WORDBREAK));
  ASSERT_TRUE(plat_UiDoubleClick(h));
  t.join();
  EXPECT_EQ(heard(), std::vector<std::string>{"double click"});
}

// ------------------------------------------------------------ resources

TEST_F(Dialogs, StringsReachTheCodeInTheAnsiCodePage) {
  char buf[64];
  // A buffer of 6 takes five characters and the zero, so "Hello world" is cut to "Hello" and 5 is
  // returned.
  EXPECT_EQ(LoadStringA(GetModuleHandleA(nullptr), 7, buf, 6), 5);
  EXPECT_STREQ(buf, "Hello");
  EXPECT_EQ(LoadStringA(GetModuleHandleA(nullptr), 99, buf, sizeof buf), 0);
  plat_SetACP(932);
  int n = LoadStringA(GetModuleHandleA(nullptr), 8, buf, sizeof buf);
  // Called before the ASSERT, which would leave the test on failure and pass code page 932 on to
  // the tests after it.
  plat_SetACP(0);
  ASSERT_EQ(n, 24);  // twelve double-byte characters
  EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0x8E);  // 受 in Shift-JIS
  EXPECT_EQ(static_cast<unsigned char>(buf[1]), 0xF3);
  // A missing template fails the dialog, not the process.
  EXPECT_EQ(DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(999), nullptr, plain_proc, 0), -1);
}

}  // namespace

// ------------------------------------------------------------ other processes

namespace {

// Run only as the child of the next test: the program's dialog, scripted
// from the file that TLV_UI_SCRIPT names.
TEST(DialogsChild, DISABLED_RunsTheEngineTestDialog) {
  INT_PTR r = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(100), nullptr, main_proc, 0);
  // The parent process looks for this exact line in the captured output.
  printf("dialog result %d\n", static_cast<int>(r));
}

// Run only as the child of MessageBoxWithNobodyToAnswerReturnsItsDefault.
TEST(BoxChild, DISABLED_AsksTwoQuestions) {
  printf("answer %d\n", MessageBoxA(nullptr, "Save the change?", "Question", MB_YESNOCANCEL | MB_DEFBUTTON2));
  printf("answer %d\n", MessageBoxA(nullptr, "Keelsetup RegOpenKeyEx  ErrorNo[2]", "Keelsetup", MB_OK));
  // Standard output is a pipe here and therefore buffered in blocks; the flush hands the answers
  // over without waiting for the normal exit.
  fflush(stdout);
}

// A file that cannot be opened gives an empty string, so the caller's searches for expected lines
// fail and no separate error is needed.
std::string slurp(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// This test program run again as a child, its tests of `filter` only, the
// command line's start `prefix` before it: its output, and its status.
std::string run_child(const std::string &prefix, const std::string &filter, int *status) {
  // The path uses this process's own number, not /proc/self, because self would mean whichever
  // process resolves it, such as the timeout command placed in front. Standard error is merged in,
  // so messages written there are captured too.
  std::string cmd = prefix + " /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_also_run_disabled_tests --gtest_filter=" + filter + " 2>&1";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  // Leaves *status untouched; the callers start it at -1, so their check for 0 fails.
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  *status = pclose(p);
  return out;
}

TEST(DialogsScript, AFileOfActionsDrivesAnotherProcessAndATranscriptIsKept) {
  // The process number keeps test runs that happen at the same time out of each other's files.
  std::string dir = ::testing::TempDir() + "ui-script-" + std::to_string(getpid());
  std::string mk = "mkdir -p '" + dir + "'";
  ASSERT_EQ(system(mk.c_str()), 0);
  std::string script = dir + "/actions.txt", log = dir + "/transcript.txt";
  FILE *f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The script takes the other way through the dialogs: answer 1 is IDOK, so text 41 becomes "yes"
  // where the test in this process got "no". Escape then ends the sub-dialog with 102, and the
  // click on 1 ends the main dialog with IDOK, printed as "dialog result 1".
  fputs("# the engine test dialog, as a person would use it\n"
        "wait \"Engine Test\"\n"
        "type 11 \"201\"\n"
        "expect 11 text \"201\"\n"
        "click 12\n"
        "expect 12 checked 1\n"
        "expect 22 enabled 0\n"
        "tab 30 1\n"
        "row 31 2\n"
        "click 20\n"
        "wait \"Sub Dialog\"\n"
        "click 40\n"
        "wait \"Question\"\n"
        "answer 1\n"
        "gone\n"
        "wait \"Sub Dialog\"\n"
        "expect 41 text \"yes\"\n"
        "key escape\n"
        "gone\n"
        "wait \"Engine Test\"\n"
        "click 1\n",
        f);
  // Closing writes out the buffered text, so the child finds the complete script.
  fclose(f);
  int status = -1;
  // The assignments in front of timeout reach the child through its environment. If the child
  // hangs, timeout ends it after 60 seconds with a status other than 0.
  std::string out = run_child("TLV_UI=headless TLV_UI_SCRIPT='" + script + "' TLV_UI_LOG='" + log + "' timeout 60",
                              "DialogsChild.*", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("dialog result 1\n"), std::string::npos) << out;
  std::string transcript = slurp(log);
  for (const char *line : {"show \"Engine Test\"", "type \"201\" into 11 in \"Engine Test\"",
                           "expect 11 text \"201\": ok", "expect 12 checked \"1\": ok", "expect 22 enabled \"0\": ok",
                           "show \"Question\"", "end \"Question\" 1", "expect 41 text \"yes\": ok",
                           "end \"Sub Dialog\" 102", "end \"Engine Test\" 1", "script done"})
    EXPECT_NE(transcript.find(line), std::string::npos) << line << "\n" << transcript;
  std::string rm = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(rm.c_str()), 0);
}

// No display and no script: nobody could click a box. It is written to
// standard error and answered with its default button at once, where it
// used to wait for ever (the timeout ends such a child).
TEST(DialogsScript, MessageBoxWithNobodyToAnswerReturnsItsDefault) {
  int status = -1;
  // The variables are removed explicitly because the child would inherit them from a desktop
  // session or a scripted run, and then somebody could answer the box.
  std::string out = run_child("env -u DISPLAY -u TLV_UI -u TLV_UI_SCRIPT -u TLV_UI_LOG timeout 20", "BoxChild.*", &status);
  EXPECT_EQ(status, 0) << out;
  // 7 is IDNO, the second button of Yes, No and Cancel, chosen by MB_DEFBUTTON2. The box with just
  // an OK button gives IDOK, which is 1.
  for (const char *line : {"Question: Save the change?\n", "answer 7\n", "Keelsetup: Keelsetup RegOpenKeyEx  ErrorNo[2]\n",
                           "answer 1\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace
