// The talk/drop dialog of TLV_TSPUI, loaded by name from the system
// directory as TAPI loads it: notices and clicks in, control states and the
// record sent back to the provider out.
#include <plat/platform.h>
#include <plat/ui.h>
#include <tapi.h>
#include <tspi.h>
#include <windows.h>
#include <win32/text.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vtsp_defs.h"
#include "vtsp_dlgdata.h"

namespace fs = std::filesystem;

namespace {

// Milliseconds, shared by the event wait in open(), the window search in window_of() and the wait
// for the dialog's end in close(): ten seconds each.
constexpr DWORD T = 10000;
// Must equal the title in the IDD_TALKDROP template, since window_of() knows the dialog by this
// text alone.
constexpr const char *kCaption = "Varnok Quelvary";

// What the dialog sent to the provider through TAPI.
struct Sent {
  DWORD_PTR object;
  DWORD type;
  std::vector<unsigned char> data;
};
// The provider callback may run on a dialog's thread while the test reads from its own, so g_sent
// is touched only under this lock.
std::mutex g_m;
std::vector<Sent> g_sent;
// Set it before open(): the dialog asks for the language while it starts.
DWORD g_language_answer = 0;

// Plays the provider. The bytes are copied into g_sent before the answer is written over params,
// so a test sees what the dialog sent and not the reply. The size alone tells the language query
// from a button record, as both come with the same type.
LONG TSPIAPI fake_provider(DWORD_PTR id, DWORD type, LPVOID params, DWORD size) {
  std::lock_guard<std::mutex> lock(g_m);
  const auto *b = static_cast<const unsigned char *>(params);
  g_sent.push_back(Sent{id, type, std::vector<unsigned char>(b, b + size)});
  if (type == TUISPIDLL_OBJECT_DIALOGINSTANCE && size == VTSP_DLGSIZE_LANGUAGE) memcpy(params, &g_language_answer, 4);
  return 0;
}

// Hands out a copy, so that the checks can run without holding the lock.
std::vector<Sent> sent() {
  std::lock_guard<std::mutex> lock(g_m);
  return g_sent;
}

class TalkDrop : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one loaded library. The root is set before
  // plat_SystemDir() is asked for, which puts the link inside the temporary tree that
  // TearDownTestSuite() removes.
  static void SetUpTestSuite() {
    plat_UiHeadless();
    // The process ID keeps test runs at the same time out of each other's directory.
    root_ = fs::temp_directory_path() / ("talkdrop-" + std::to_string(getpid()));
    fs::create_directories(root_);
    plat_SetRoot(root_.string());
    const char *bin = std::getenv("TLV_BIN_DIR");
    // Must stop here on null, because a path is built from this pointer below.
    ASSERT_NE(bin, nullptr);
    fs::create_directories(plat_SystemDir());
    // The link has the .so name while LoadLibraryA asks for the .dll name; the platform layer has
    // to bring the two together.
    fs::create_symlink(fs::path(bin) / "TLV_TSPUI.so", fs::path(plat_SystemDir()) / "TLV_TSPUI.so");
    lib_ = LoadLibraryA("TLV_TSPUI.dll");
    ASSERT_NE(lib_, nullptr);
    dialog_ = reinterpret_cast<TUISPI_PROVIDERGENERICDIALOG>(GetProcAddress(lib_, "TUISPI_providerGenericDialog"));
    data_ = reinterpret_cast<TUISPI_PROVIDERGENERICDIALOGDATA>(GetProcAddress(lib_, "TUISPI_providerGenericDialogData"));
    ASSERT_NE(dialog_, nullptr);
    ASSERT_NE(data_, nullptr);
  }
  static void TearDownTestSuite() {
    FreeLibrary(lib_);
    fs::remove_all(root_);
  }
  // The framework calls this once per test. Tests that loop over cases call it again themselves,
  // so that each case counts its records from zero.
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_m);
    g_sent.clear();
    g_language_answer = 0;
  }

  // TAPI's part: runs the generic dialog on a thread of its own and waits
  // for the event before it hands on any notice.
  struct Instance {
    HTAPIDIALOGINSTANCE ht;
    HANDLE event;
    // Comes from std::async, so its destructor blocks until the dialog has returned. A test
    // therefore has to end each dialog it opens.
    std::future<LONG> done;
    HWND hwnd = nullptr;
  };
  // The default record has a different value in each of the first four fields, so a mix-up shows
  // when it comes back; the last, Btn, starts at 0 and is what a button fills in.
  Instance open(uintptr_t ht, VTSP_DLGINST rec = {2, 'E', 1, 7, 0}, DWORD size = sizeof(VTSP_DLGINST)) {
    Instance i;
    i.ht = reinterpret_cast<HTAPIDIALOGINSTANCE>(ht);
    // Manual reset: once the dialog has signalled it, the event stays set.
    i.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The dialog outlives this call, so it gets a heap copy of the record, which the thread
    // deletes after the dialog returns.
    auto *copy = new VTSP_DLGINST(rec);
    // The async policy is required. A deferred task would not start until get(), and the wait
    // below would run out.
    i.done = std::async(std::launch::async, [this, i_ht = i.ht, ev = i.event, copy, size] {
      LONG r = dialog_(fake_provider, i_ht, copy, size, ev);
      delete copy;
      return r;
    });
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(WaitForSingleObject(i.event, T), WAIT_OBJECT_0);
    return i;
  }
  // All these dialogs share one caption, so the new one is found by leaving out the windows listed
  // before open(). Gives null when none appears in time; callers check for that.
  static HWND window_of(const std::vector<HWND> &before) {
    HWND found = nullptr;
    plat_UiWaitUntil(
        [&] {
          for (HWND h : plat_UiTopWindows()) {
            PlatUiWindow w;
            if (std::find(before.begin(), before.end(), h) == before.end() && plat_UiRead(h, &w) &&
                w.text == kCaption)
              found = h;
          }
          return found != nullptr;
        },
        T);
    return found;
  }
  LONG notice(const Instance &i, DWORD value) { return data_(i.ht, &value, sizeof value); }
  // Call once per instance: get() uses up the future and the event handle is closed. Returns what
  // the dialog function returned.
  LONG close(Instance &i) {
    EXPECT_EQ(i.done.wait_for(std::chrono::milliseconds(T)), std::future_status::ready);
    CloseHandle(i.event);
    return i.done.get();
  }

  static fs::path root_;
  static HMODULE lib_;
  static TUISPI_PROVIDERGENERICDIALOG dialog_;
  static TUISPI_PROVIDERGENERICDIALOGDATA data_;
};
fs::path TalkDrop::root_;
HMODULE TalkDrop::lib_;
TUISPI_PROVIDERGENERICDIALOG TalkDrop::dialog_;
TUISPI_PROVIDERGENERICDIALOGDATA TalkDrop::data_;

struct Look {
  std::string prompt, guide, talk, hangup;
  bool talk_visible, talk_enabled, hangup_enabled;
};

// A snapshot, so call it again after each notice. The numbers repeat the IDC_TALKDROP_ values of
// ui_module.h: 1007 prompt, 1009 guide, 1019 Talk, 1018 Hang Up.
Look look(HWND dlg) {
  Look l{};
  PlatUiWindow w;
  plat_UiRead(plat_UiControl(dlg, 1007), &w);
  l.prompt = w.text;
  plat_UiRead(plat_UiControl(dlg, 1009), &w);
  l.guide = w.text;
  plat_UiRead(plat_UiControl(dlg, 1019), &w);
  l.talk = w.text;
  l.talk_visible = w.visible;
  l.talk_enabled = w.enabled;
  plat_UiRead(plat_UiControl(dlg, 1018), &w);
  l.hangup = w.text;
  l.hangup_enabled = w.enabled;
  return l;
}

// These must match the English entries of kStrings, line break included.
const char *kGuideEn = "To disconnect, click Hang Up and\nreplace the handset.";
const char *kPromptEn = "Lift the handset.";
const char *kRingbackEn = "Lift the handset and click Talk.";

// One step of a case: a notice from the provider, or the user's act.
enum Act { DIALTONE, RINGBACK, CALLEND, CALLFAIL, CLICK_TALK, CLICK_HANGUP, ENTER, ESCAPE, CLOSE };

struct Case {
  const char *name;
  std::vector<Act> acts;
  bool talk_visible, talk_enabled, hangup_enabled;  // before the last act
  bool hangup_refused;                              // a Hang Up click before the notices is refused
  // The control ID of the button: 1019 for Talk, 1018 for Hang Up.
  LONG btn;                                          // the record sent back; 0: nothing
};

// Example: with DIALTONE, RINGBACK, CLICK_TALK the first two acts send notices; at the third the
// controls are compared, then 1019 is clicked. Two records must follow, the language query and one
// whose Btn is 1019.
TEST_F(TalkDrop, NoticesAndCommandsGiveControlStatesAndReports) {
  const Case cases[] = {
      {"dial tone enables Hang Up; Hang Up drops", {DIALTONE, CLICK_HANGUP}, false, false, true, true, 1018},
      {"ringback before dial tone shows and enables both", {RINGBACK, CLICK_TALK}, true, true, true, true, 1019},
      {"dial tone then ringback, Talk", {DIALTONE, RINGBACK, CLICK_TALK}, true, true, true, true, 1019},
      {"ringback then Hang Up", {RINGBACK, CLICK_HANGUP}, true, true, true, true, 1018},
      {"Enter ends without a report", {DIALTONE, ENTER}, false, false, true, true, 0},
      {"Escape ends without a report", {ESCAPE}, false, false, false, true, 0},
      {"the close box ends without a report", {RINGBACK, CLOSE}, true, true, true, true, 0},
      {"call end closes the dialog", {DIALTONE, CALLEND}, false, false, true, true, 0},
      {"call failure closes the dialog", {CALLFAIL}, false, false, false, true, 0},
  };
  // Each case gets its own handle, from 0x4401 on, so a record can be tied to the dialog that sent
  // it.
  uintptr_t ht = 0x4400;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto before = plat_UiTopWindows();
    Instance inst = open(++ht);
    HWND dlg = window_of(before);
    ASSERT_NE(dlg, nullptr);
    Look l = look(dlg);
    EXPECT_EQ(l.prompt, kPromptEn);
    EXPECT_EQ(l.guide, kGuideEn);
    EXPECT_EQ(l.talk, "&Talk");
    EXPECT_EQ(l.hangup, "Hang &Up");
    EXPECT_FALSE(l.talk_visible);
    // The template disables only Talk, so this state has to be set by the dialog's own code at run
    // time.
    EXPECT_FALSE(l.hangup_enabled);
    if (c.hangup_refused) {
      EXPECT_FALSE(plat_UiClick(plat_UiControl(dlg, 1018)));
    }
    for (size_t k = 0; k < c.acts.size(); ++k) {
      // The last act ends the dialog and its controls with it, so they are read just before. In a
      // case with one act, such as Escape, this sees the opening state.
      if (k + 1 == c.acts.size()) {
        l = look(dlg);
        EXPECT_EQ(l.talk_visible, c.talk_visible);
        EXPECT_EQ(l.talk_enabled, c.talk_enabled);
        EXPECT_EQ(l.hangup_enabled, c.hangup_enabled);
        // Ringback both shows Talk and changes the prompt, so one flag selects the expected text.
        EXPECT_EQ(l.prompt, c.talk_visible ? kRingbackEn : kPromptEn);
      }
      switch (c.acts[k]) {
        case DIALTONE: EXPECT_EQ(notice(inst, VTSP_UIMSG_DIALTONE), 0); break;
        case RINGBACK: EXPECT_EQ(notice(inst, VTSP_UIMSG_RINGBACK), 0); break;
        case CALLEND: EXPECT_EQ(notice(inst, VTSP_UIMSG_CALLEND), 0); break;
        case CALLFAIL: EXPECT_EQ(notice(inst, VTSP_UIMSG_CALLFAIL), 0); break;
        case CLICK_TALK: EXPECT_TRUE(plat_UiClick(plat_UiControl(dlg, 1019))); break;
        case CLICK_HANGUP: EXPECT_TRUE(plat_UiClick(plat_UiControl(dlg, 1018))); break;
        case ENTER: EXPECT_TRUE(plat_UiKey(dlg, VK_RETURN)); break;
        case ESCAPE: EXPECT_TRUE(plat_UiKey(dlg, VK_ESCAPE)); break;
        case CLOSE: EXPECT_TRUE(plat_UiClose(dlg)); break;
      }
    }
    // Joining the dialog's thread first makes sure that the window is gone and the records are
    // complete for the checks below.
    EXPECT_EQ(close(inst), 0);
    EXPECT_FALSE(IsWindow(dlg));
    auto s = sent();
    // First the language query, then the record when a button ended it.
    ASSERT_EQ(s.size(), c.btn ? 2u : 1u);
    EXPECT_EQ(s[0].object, ht);
    EXPECT_EQ(s[0].type, static_cast<DWORD>(TUISPIDLL_OBJECT_DIALOGINSTANCE));
    EXPECT_EQ(s[0].data.size(), 4u);
    if (c.btn) {
      ASSERT_EQ(s[1].data.size(), sizeof(VTSP_DLGINST));
      VTSP_DLGINST back;
      // Copied out because a byte buffer should not be read through a struct pointer; the size was
      // asserted just above.
      memcpy(&back, s[1].data.data(), sizeof back);
      // The same line, page and entry; only the button differs.
      EXPECT_EQ(back.Tblidx, 2);
      EXPECT_EQ(back.Tblflg, 'E');
      EXPECT_EQ(back.Calltbl_no, 1);
      EXPECT_EQ(back.Calltbl_idx, 7);
      EXPECT_EQ(back.Btn, c.btn);
      EXPECT_EQ(s[1].object, ht);
    }
    // A notice after the end reaches nothing and harms nothing.
    EXPECT_EQ(notice(inst, VTSP_UIMSG_RINGBACK), 0);
  }
}

struct LanguageCase {
  DWORD code;
  const char *prompt, *guide, *talk, *hangup, *ringback;
};

TEST_F(TalkDrop, TextsFollowTheProvidersLanguage) {
  // The texts mirror kStrings, whose IDs are base + language offset + index. The Japanese ringback
  // prompt is 1100 + 10 + 2 = 1112, the English one 1102.
  const LanguageCase cases[] = {
      {0, kPromptEn, kGuideEn, "&Talk", "Hang &Up", kRingbackEn},
      {1, "受話器を取ってください。", "切断するには、切断をクリックして、\n受話器を置いてください。", "接続(&T)", "切断(&D)",
       "受話器を取り、そして\n接続をクリックしてください。"},
      // Any other code: English, not empty texts.
      {7, kPromptEn, kGuideEn, "&Talk", "Hang &Up", kRingbackEn},
  };
  uintptr_t ht = 0x5500;
  // The expected strings are the same under both code pages, so plat_UiRead must not depend on the
  // setting.
  for (UINT acp : {0u, 932u}) {
    plat_SetACP(acp);
    for (const LanguageCase &c : cases) {
      SCOPED_TRACE("code " + std::to_string(c.code) + " code page " + std::to_string(acp));
      SetUp();
      // After SetUp(), which zeroes the answer, and before open(), which triggers the query.
      g_language_answer = c.code;
      auto before = plat_UiTopWindows();
      Instance inst = open(++ht);
      HWND dlg = window_of(before);
      ASSERT_NE(dlg, nullptr);
      Look l = look(dlg);
      EXPECT_EQ(l.prompt, c.prompt);
      EXPECT_EQ(l.guide, c.guide);
      EXPECT_EQ(l.talk, c.talk);
      EXPECT_EQ(l.hangup, c.hangup);
      EXPECT_EQ(notice(inst, VTSP_UIMSG_RINGBACK), 0);
      EXPECT_EQ(look(dlg).prompt, c.ringback);
      if (acp == 932 && c.code == 1) {
        // The program sees Shift-JIS: 受 is 0x8E 0xF3.
        char raw[64];
        GetWindowTextA(plat_UiControl(dlg, 1007), raw, sizeof raw);
        // The cast matters: where char is signed, 0x8E would compare as -114.
        EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x8E);
        EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0xF3);
      }
      EXPECT_EQ(notice(inst, VTSP_UIMSG_CALLEND), 0);
      EXPECT_EQ(close(inst), 0);
    }
  }
  // The code page is process-wide, so it is put back for the tests that follow.
  plat_SetACP(0);
}

TEST_F(TalkDrop, NoticesReachTheDialogOfTheirInstanceOnly) {
  auto before = plat_UiTopWindows();
  Instance a = open(0x6601);
  HWND da = window_of(before);
  // Without this the second search could return the first dialog again, as it is still open under
  // the same caption.
  before.push_back(da);
  Instance b = open(0x6602);
  HWND db = window_of(before);
  ASSERT_NE(da, nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_NE(da, db);
  EXPECT_EQ(notice(b, VTSP_UIMSG_RINGBACK), 0);
  EXPECT_TRUE(look(db).talk_visible);
  EXPECT_FALSE(look(da).talk_visible);
  // Ends the first dialog while the second lives, to show that the second stays open and can still
  // report.
  EXPECT_EQ(notice(a, VTSP_UIMSG_CALLEND), 0);
  EXPECT_EQ(close(a), 0);
  EXPECT_TRUE(IsWindow(db));
  EXPECT_TRUE(plat_UiClick(plat_UiControl(db, 1019)));
  EXPECT_EQ(close(b), 0);
  auto s = sent();
  ASSERT_EQ(s.size(), 3u);  // two language queries, one report
  EXPECT_EQ(s[2].object, 0x6602u);
}

TEST_F(TalkDrop, DataOtherThanTheFourNoticesIsRefused) {
  auto before = plat_UiTopWindows();
  Instance inst = open(0x7701);
  HWND dlg = window_of(before);
  ASSERT_NE(dlg, nullptr);
  // Two real window messages that would end a window if passed on, and the values on either side
  // of the notices 0x0700 to 0x0703.
  DWORD wm_close = WM_CLOSE, wm_destroy = WM_DESTROY, beyond = 0x0704, below = 0x06FF;
  EXPECT_EQ(data_(inst.ht, &wm_close, 4), LINEERR_INVALPARAM);
  EXPECT_EQ(data_(inst.ht, &wm_destroy, 4), LINEERR_INVALPARAM);
  EXPECT_EQ(data_(inst.ht, &beyond, 4), LINEERR_INVALPARAM);
  EXPECT_EQ(data_(inst.ht, &below, 4), LINEERR_INVALPARAM);
  DWORD dialtone = VTSP_UIMSG_DIALTONE;
  // A valid notice, but two bytes cannot hold the 32-bit value.
  EXPECT_EQ(data_(inst.ht, &dialtone, 2), LINEERR_INVALPARAM);
  EXPECT_EQ(data_(inst.ht, nullptr, 4), LINEERR_INVALPARAM);
  EXPECT_TRUE(IsWindow(dlg));
  // Hang Up still disabled shows that the refused dial tone had no effect.
  EXPECT_FALSE(look(dlg).hangup_enabled);
  // Longer data: the first 32-bit value is the notice.
  unsigned char longer[8] = {0x00, 0x07, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(data_(inst.ht, longer, sizeof longer), 0);
  EXPECT_TRUE(look(dlg).hangup_enabled);
  EXPECT_EQ(notice(inst, VTSP_UIMSG_CALLFAIL), 0);
  EXPECT_EQ(close(inst), 0);
  // Only the language query: neither the refused data nor the call failure sends a record.
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(TalkDrop, ParamsShorterThanTheRecordAreRefusedWithoutADialog) {
  DWORD windows = plat_WindowCount();
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  VTSP_DLGINST rec{0, 'E', 1, 0, 0};
  // Called on the test's own thread, which works only because a refusal returns at once without
  // running a dialog.
  EXPECT_EQ(dialog_(fake_provider, reinterpret_cast<HTAPIDIALOGINSTANCE>(0x8801), &rec, 16, ev), LINEERR_INVALPARAM);
  // TAPI waiting on the event is not left hanging.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(dialog_(fake_provider, reinterpret_cast<HTAPIDIALOGINSTANCE>(0x8802), nullptr, 20, ev), LINEERR_INVALPARAM);
  CloseHandle(ev);
  // Not even the language query may go out, so the parameters must be checked before it.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(plat_WindowCount(), windows);
}

TEST_F(TalkDrop, OnlyTheTableEntryPointsAreExported) {
  for (const char *name : {"TUISPI_providerGenericDialog", "TUISPI_providerGenericDialogData", "TalkDropProc"})
    EXPECT_NE(GetProcAddress(lib_, name), nullptr) << name;
  // G_tspui_hinst has external linkage in ui_module.cpp, so it stays out of reach only if the
  // library's build limits what is exported.
  for (const char *name : {"G_tspui_hinst", "_ZN12_GLOBAL__N_111td_LoadTextEjiPci", "td_SetText"})
    EXPECT_EQ(GetProcAddress(lib_, name), nullptr) << name;
}

}  // namespace
