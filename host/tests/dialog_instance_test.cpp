// The host as TAPI towards a provider's generic dialogs: the real UI library
// TLV_TSPUI loaded from the system directory, its talk/drop dialog run on a
// thread of its own, the provider's notices handed to it, its report handed
// back with the provider's own instance handle, and the instance freed when
// the dialog returns. The provider is a fake here (call control is not yet
// built); it raises what TSPI_lineMakeCall and the event handlers will.
#include <gtest/gtest.h>

#include <plat/platform.h>
#include <plat/ui.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "host/host.h"
#include "host/setup.h"

namespace {

namespace fs = std::filesystem;
constexpr int kBound = 10000;

struct Command {
  char cmd[4];
  DWORD n;
  DWORD value;
};

class DialogInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_UiHeadless();
    root = host::make_temp_root("dialog-instance");
    ASSERT_FALSE(root.empty());
    std::string err;
    ASSERT_EQ(host::install_ui_library(host::bin_dir(), &err), 0) << err;
    ASSERT_TRUE(h.load(host::bin_dir() + "/fake_dialog_tsp.so")) << h.last_error();
    ASSERT_EQ(h.enum_devices(), 0);
    ASSERT_EQ(h.init(), 0);
    ASSERT_EQ(h.open_line(0), 0) << h.last_error();
    value<DWORD>("fake_language") = 0;
    value<DWORD>("fake_report_count") = 0;
    value<DWORD>("fake_freed_count") = 0;
  }
  void TearDown() override {
    h.shutdown();
    h.unload();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  template <class T>
  T &value(const char *name, int index = 0) {
    return static_cast<T *>(h.symbol(name))[index];
  }
  void command(char cmd, DWORD n, DWORD v = 0) {
    Command c{{cmd, 0, 0, 0}, n, v};
    DRV_REQUESTID req = h.next_request_id();
    ASSERT_EQ(h.call(&host::Entries::TSPI_lineDevSpecific, req, h.line(0)->hdLine, DWORD{0}, HDRVCALL{}, &c,
                     DWORD{sizeof c}),
              static_cast<LONG>(req));
  }
  // The talk/drop window of instance n (the newest one not in `known`).
  HWND dialog(std::vector<HWND> &known) {
    HWND found = nullptr;
    plat_UiWaitUntil(
        [&] {
          for (HWND w : plat_UiTopWindows()) {
            PlatUiWindow r;
            if (std::find(known.begin(), known.end(), w) == known.end() && plat_UiRead(w, &r) &&
                r.text == "Varnok Quelvary")
              found = w;
          }
          return found != nullptr;
        },
        kBound);
    if (found) known.push_back(found);
    return found;
  }
  bool talk_visible(HWND dlg) {
    PlatUiWindow r;
    return plat_UiRead(plat_UiControl(dlg, 1019), &r) && r.visible;
  }
  std::optional<host::Event> ended(std::uint64_t after = 0) {
    return h.wait_for(host::kind_is(host::EventKind::DialogEnd), kBound, after);
  }
  host::Host h;
  std::string root;
};

TEST_F(DialogInstance, TalkIsReportedWithTheProvidersInstanceAndTheInstanceIsFreed) {
  std::vector<HWND> known;
  command('M', 3);
  HWND dlg = dialog(known);
  ASSERT_NE(dlg, nullptr);
  command('N', 3, 0x0700);
  command('N', 3, 0x0701);
  ASSERT_TRUE(plat_UiWaitUntil([&] { return talk_visible(dlg); }, kBound));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1019)));
  auto end = ended();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->result, 0);
  EXPECT_EQ(end->param1, 0u);  // the provider freed the instance
  ASSERT_EQ(value<DWORD>("fake_report_count"), 1u);
  EXPECT_EQ(value<DWORD_PTR>("fake_report_object"), 0xD103u);
  EXPECT_EQ(value<LONG>("fake_report_btn"), 1019);
  EXPECT_EQ(value<LONG>("fake_report_calltbl_idx"), 13);
  ASSERT_EQ(value<DWORD>("fake_freed_count"), 1u);
  EXPECT_EQ(value<DWORD_PTR>("fake_freed"), 0xD103u);
  EXPECT_TRUE(h.dialogs().empty());
  EXPECT_FALSE(IsWindow(dlg));
}

TEST_F(DialogInstance, HangUpInJapaneseAndNoticesQueuedBeforeTheDialogExists) {
  value<DWORD>("fake_language") = 1;
  std::vector<HWND> known;
  // The ringback notice comes right after the instance: TAPI holds it until
  // the dialog has signalled its event.
  command('B', 4, 0x0701);
  HWND dlg = dialog(known);
  ASSERT_NE(dlg, nullptr);
  ASSERT_TRUE(plat_UiWaitUntil([&] { return talk_visible(dlg); }, kBound));
  PlatUiWindow hangup;
  ASSERT_TRUE(plat_UiRead(plat_UiControl(dlg, 1018), &hangup));
  EXPECT_EQ(hangup.text, "切断(&D)");
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1018)));
  ASSERT_TRUE(ended());
  ASSERT_EQ(value<DWORD>("fake_report_count"), 1u);
  EXPECT_EQ(value<LONG>("fake_report_btn"), 1018);
  EXPECT_EQ(value<DWORD_PTR>("fake_report_object"), 0xD104u);
}

TEST_F(DialogInstance, CallEndClosesOnlyItsOwnDialogAndReportsNothing) {
  std::vector<HWND> known;
  command('M', 1);
  HWND a = dialog(known);
  command('M', 2);
  HWND b = dialog(known);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  command('N', 2, 0x0701);
  ASSERT_TRUE(plat_UiWaitUntil([&] { return talk_visible(b); }, kBound));
  EXPECT_FALSE(talk_visible(a));
  command('N', 1, 0x0702);
  auto end = ended();
  ASSERT_TRUE(end);
  EXPECT_TRUE(plat_UiWaitGone(a, kBound));
  EXPECT_TRUE(IsWindow(b));
  EXPECT_EQ(value<DWORD>("fake_report_count"), 0u);
  EXPECT_EQ(value<DWORD_PTR>("fake_freed"), 0xD101u);
  // A notice to the ended instance reaches nobody.
  command('N', 1, 0x0701);
  command('N', 2, 0x0703);
  ASSERT_TRUE(ended(end->seq));
  EXPECT_EQ(value<DWORD>("fake_report_count"), 0u);
  EXPECT_EQ(value<DWORD>("fake_freed_count"), 2u);
  EXPECT_TRUE(h.dialogs().empty());
}

TEST_F(DialogInstance, AMissingUiLibraryEndsTheInstance) {
  fs::remove(fs::path(plat_SystemDir()) / "TLV_TSPUI.so");
  command('M', 5);
  auto end = ended();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->result, LINEERR_OPERATIONFAILED);
  EXPECT_EQ(value<DWORD_PTR>("fake_freed"), 0xD105u);
  EXPECT_EQ(value<DWORD>("fake_report_count"), 0u);
}

}  // namespace
