// The configuration dialogs end to end, headless: TLV_TSPUI's entry points
// are called as TAPI calls them, with a UI callback that hands the block to
// the real provider (loaded by the TAPI host, talking to the PBX stand-in
// through the real driver), and a script acts on the dialogs as a person
// would. The registry shows what was saved.
#include <plat/platform.h>
#include <plat/ui.h>
#include <tapi.h>
#include <tspi.h>
#include <unistd.h>
#include <windows.h>
#include <win32/commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/setup.h"
#include "pbx/standin.h"
#include "vtsp_defs.h"
#include "vtsp_dlgdata.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD T = 20000;
constexpr DWORD kProviderID = 7;

// The provider behind TAPI, and what the dialogs sent it.
std::mutex g_m;
host::Host *g_host = nullptr;
std::vector<int> g_funcs;         // wFunc of every block; -1 for a size query
std::vector<DWORD> g_types;       // object type of each
int g_refuse_func = 0;            // a function code the callback refuses
LONG g_refuse_rc = 0;
// The call mode of each block of g_funcs as sent and as answered.
std::vector<std::pair<DWORD, DWORD>> g_modes;
// Changes the provider's answer to a READALL before the dialog reads it.
std::function<void(VTSP_DLGDATA *)> g_edit_readall;

// TAPI's part: the block travels to the provider as a copy, and the
// provider's own addresses come back in the address fields, so a dialog
// that reads records through them instead of its own block fails here.
LONG TSPIAPI to_provider(DWORD_PTR id, DWORD type, LPVOID params, DWORD size) {
  std::vector<BYTE> copy((const BYTE *)params, (const BYTE *)params + size);
  int func = size == VTSP_DLGSIZE_QUERY ? -1 : ((VTSP_DLGDATA *)copy.data())->wFunc;
  const bool full = size >= sizeof(VTSP_DLGDATA);
  const DWORD sent = full ? ((VTSP_DLGDATA *)copy.data())->dwCallMode : 0;
  host::Host *h;
  size_t at;
  {
    std::lock_guard<std::mutex> lock(g_m);
    at = g_funcs.size();
    g_funcs.push_back(func);
    g_types.push_back(type);
    g_modes.push_back({sent, sent});
    if (func == g_refuse_func && g_refuse_rc != 0) return g_refuse_rc;
    h = g_host;
  }
  LONG rc = h->generic_dialog_data(id, type, copy.data(), size);
  if (full) {
    VTSP_DLGDATA *d = (VTSP_DLGDATA *)copy.data();
    std::lock_guard<std::mutex> lock(g_m);
    g_modes[at].second = d->dwCallMode;
    if (func == VTSP_DLGFUNC_READALL && g_edit_readall) g_edit_readall(d);
    d->LineInfo = (VTSP_DLGDEVICE *)(uintptr_t)0x5A5A5A5A5A5A;
    d->Monitor = (VTSP_DLGMONITOR *)(uintptr_t)0xA5A5A5A5A5A5;
  }
  memcpy(params, copy.data(), size);
  return rc;
}

std::vector<int> funcs() {
  std::lock_guard<std::mutex> lock(g_m);
  return g_funcs;
}

// The call mode of the last block with this function code, as sent or as
// answered.
DWORD call_mode(int func, bool answered) {
  std::lock_guard<std::mutex> lock(g_m);
  for (size_t i = g_funcs.size(); i-- > 0;)
    if (g_funcs[i] == func) return answered ? g_modes[i].second : g_modes[i].first;
  return 0xFFFFFFFF;
}

void refuse(int func) {
  std::lock_guard<std::mutex> lock(g_m);
  g_refuse_func = func;
  g_refuse_rc = func != 0 ? LINEERR_OPERATIONFAILED : 0;
}

std::string reg_text(const char *key, const char *name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buf[512] = {0};
  DWORD type = 0, len = sizeof buf - 1;
  LONG st = RegQueryValueExA(k, name, nullptr, &type, (BYTE *)buf, &len);
  RegCloseKey(k);
  if (st != ERROR_SUCCESS) return "<none>";
  if (type == REG_DWORD) {
    DWORD v;
    memcpy(&v, buf, 4);
    return "dword:" + std::to_string(v);
  }
  return std::string(buf);
}

void reg_set_text(const char *key, const char *name, const std::string &value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
  RegSetValueExA(k, name, 0, REG_SZ, (const BYTE *)value.c_str(), (DWORD)value.size() + 1);
  RegCloseKey(k);
}

void reg_set_dword(const std::string &key, const char *name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(k, name, 0, REG_DWORD, (const BYTE *)&value, 4);
  RegCloseKey(k);
}

std::string text_of(HWND dlg, int id) {
  PlatUiWindow w;
  if (!plat_UiRead(plat_UiControl(dlg, id), &w)) return "<no control>";
  return w.text;
}

PlatUiWindow read(HWND dlg, int id) {
  PlatUiWindow w;
  plat_UiRead(plat_UiControl(dlg, id), &w);
  return w;
}

// A top-level window that was not there before, of this kind.
HWND new_window(const std::vector<HWND> &before, PlatUiKind kind) {
  HWND found = nullptr;
  plat_UiWaitUntil(
      [&] {
        for (HWND h : plat_UiTopWindows()) {
          PlatUiWindow w;
          if (std::find(before.begin(), before.end(), h) == before.end() && plat_UiRead(h, &w) && w.kind == kind)
            found = h;
        }
        return found != nullptr;
      },
      T);
  return found;
}

class ConfigDialogs : public ::testing::Test {
 protected:
  std::string root;
  std::unique_ptr<pbx::StandIn> pbx;
  std::unique_ptr<host::Host> h;
  host::ProviderSettings settings;
  HMODULE ui = nullptr;
  TUISPI_PROVIDERCONFIG provider_config = nullptr;
  TUISPI_LINECONFIGDIALOG line_config = nullptr;

  void SetUp() override {
    plat_UiHeadless();
    root = host::make_temp_root("tspui-config");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(chdir(root.c_str()), 0);
    std::string bin = host::bin_dir(), err;
    ASSERT_EQ(host::install_driver(bin, &err), 0) << err;
    // The installed provider, as the entry points look for it.
    fs::create_symlink(fs::path(bin) / "TLV_TSP.so", fs::path(plat_SystemDir()) / "TLV_TSP.tsp");
    settings.socktimer = 2;
    h = std::make_unique<host::Host>();
    ASSERT_TRUE(h->load(bin + "/TLV_TSP.so")) << h->last_error();
    {
      std::lock_guard<std::mutex> lock(g_m);
      g_host = h.get();
      g_funcs.clear();
      g_types.clear();
      g_refuse_func = 0;
      g_refuse_rc = 0;
      g_modes.clear();
      g_edit_readall = nullptr;
    }
  }

  void TearDown() override {
    if (ui) FreeLibrary(ui);
    if (h) {
      h->shutdown();
      h->unload();
      h.reset();
    }
    {
      std::lock_guard<std::mutex> lock(g_m);
      g_host = nullptr;
      g_edit_readall = nullptr;
    }
    if (pbx) pbx->stop();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  void Run(bool japanese = false, bool first_party = false) {
    pbx = std::make_unique<pbx::StandIn>(pbx::small_config());
    int port = pbx->start();
    ASSERT_GT(port, 0) << pbx->last_error();
    settings.pbx_port = port;
    settings.text_values["language"] = japanese ? "Japanese" : "English";
    std::string err;
    if (first_party) {
      settings.op_mode = 1;
      for (const char *k : {VTSP_REG_1STPARTY, VTSP_REG_1STDEVICE, VTSP_REG_1STSINGLE, VTSP_REG_1STMULTI}) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, k, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
      }
      // The line's values as an installation writes them.
      const std::string own = pbx->config().extensions.at(0).number;
      settings.dword_values["BrigeMode"] = 0;
      settings.dword_values["Outlook"] = 0;
      HKEY single = nullptr;
      ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, VTSP_REG_1STSINGLE, 0, KEY_ALL_ACCESS, &single), ERROR_SUCCESS);
      DWORD zero = 0, normal = 3;
      RegSetValueExA(single, "CallNotify", 0, REG_DWORD, (const BYTE *)&normal, 4);
      RegSetValueExA(single, "CallNotifyType", 0, REG_DWORD, (const BYTE *)&zero, 4);
      RegSetValueExA(single, "BlockTrunk", 0, REG_SZ, (const BYTE *)"", 1);
      RegSetValueExA(single, "LineName", 0, REG_SZ, (const BYTE *)"", 1);
      RegSetValueExA(single, "LineAddress", 0, REG_SZ, (const BYTE *)own.c_str(), (DWORD)own.size() + 1);
      RegCloseKey(single);
      ASSERT_EQ(host::seed_first_party(pbx->config().extensions.at(0).number, &err), 0) << err;
    }
    ASSERT_EQ(host::seed_registry(settings, &err), 0) << err;
    ASSERT_EQ(h->enum_devices(), 0);
    ASSERT_EQ(h->init(), 0);
    ui = LoadLibraryA("TLV_TSPUI.dll");
    ASSERT_NE(ui, nullptr);
    provider_config = (TUISPI_PROVIDERCONFIG)(void *)GetProcAddress(ui, "TUISPI_providerConfig");
    line_config = (TUISPI_LINECONFIGDIALOG)(void *)GetProcAddress(ui, "TUISPI_lineConfigDialog");
    ASSERT_NE(provider_config, nullptr);
    ASSERT_NE(line_config, nullptr);
  }

  // Opens the provider dialog as TAPI does, on a thread of its own.
  std::future<LONG> OpenProvider(HWND *dlg) {
    auto before = plat_UiTopWindows();
    auto done = std::async(std::launch::async, [this] { return provider_config(to_provider, nullptr, kProviderID); });
    *dlg = new_window(before, PLAT_UI_DIALOG);
    return done;
  }

  static LONG Finish(std::future<LONG> &done) {
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(T)), std::future_status::ready);
    return done.get();
  }

  // Clicks a control and answers the message box it brings up; returns the
  // box's text.
  static std::string ClickAndAnswer(HWND dlg, int id, int answer) {
    auto before = plat_UiTopWindows();
    EXPECT_TRUE(plat_UiClick(plat_UiControl(dlg, id)));
    HWND box = new_window(before, PLAT_UI_MESSAGEBOX);
    if (box == nullptr) return "<no box>";
    std::string text;
    for (const PlatUiWindow &w : plat_UiTree(box))
      if (w.kind == PLAT_UI_STATIC && !w.text.empty()) text = w.text;
    EXPECT_TRUE(plat_UiAnswer(box, answer));
    return text;
  }

  // Clicks a control that opens a sub-dialog and returns that dialog.
  static HWND ClickForDialog(HWND dlg, int id) {
    auto before = plat_UiTopWindows();
    EXPECT_TRUE(plat_UiClick(plat_UiControl(dlg, id)));
    return new_window(before, PLAT_UI_DIALOG);
  }
};

TEST_F(ConfigDialogs, ThirdPartyShowsTheProviderAndSavesTheNetwork) {
  Run();
  HWND dlg = nullptr;
  auto done = OpenProvider(&dlg);
  ASSERT_NE(dlg, nullptr);
  PlatUiWindow top;
  ASSERT_TRUE(plat_UiRead(dlg, &top));
  EXPECT_NE(top.text.find("Telephony Service Provider"), std::string::npos);
  PlatUiWindow tab = read(dlg, 1133);
  EXPECT_EQ(tab.items, (std::vector<std::string>{"Telephony System Information", "Device"}));
  EXPECT_EQ(text_of(dlg, 1119), "127.0.0.1");
  EXPECT_EQ(text_of(dlg, 1120), std::to_string(settings.pbx_port));
  EXPECT_EQ(text_of(dlg, 1014), "2");
  EXPECT_EQ(text_of(dlg, 1149).rfind("[Connected to PBX]", 0), 0u) << text_of(dlg, 1149);
  EXPECT_FALSE(read(dlg, 1114).visible);
  EXPECT_FALSE(read(dlg, 1138).visible);

  // The device list: one row per line of the stand-in's model.
  ASSERT_TRUE(plat_UiPickTab(plat_UiControl(dlg, 1133), 1));
  PlatUiWindow list = read(dlg, 1138);
  EXPECT_TRUE(list.visible);
  EXPECT_EQ(list.items.size(), 9u);
  ASSERT_EQ(list.rows.size(), (size_t)h->num_lines());
  const pbx::Config model = pbx->config();
  const auto &ext0 = model.extensions.at(0);
  EXPECT_EQ(list.rows[0][0], "Extension");
  EXPECT_EQ(list.rows[0][2], ext0.number);
  EXPECT_EQ(list.rows.back()[0], list.rows.back()[0] == "Trunk" ? "Trunk" : "Virtual");
  EXPECT_FALSE(read(dlg, 1129).enabled);
  ASSERT_TRUE(plat_UiPickRow(plat_UiControl(dlg, 1138), 0));
  EXPECT_TRUE(read(dlg, 1129).enabled);

  // An address one character too long is refused, not cut to a valid one.
  ASSERT_TRUE(plat_UiPickTab(plat_UiControl(dlg, 1133), 0));
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(dlg, 1119), "192.168.100.1000"));
  EXPECT_EQ(ClickAndAnswer(dlg, 1130, IDOK), "PBX IP Address is invalid !");
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(dlg, 1119), "127.0.0.1"));
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(dlg, 1120), ""));
  EXPECT_EQ(ClickAndAnswer(dlg, 1130, IDOK), "Input an TCP Port !");
  // The port and own address change: saved, and the reboot notice shows
  // although the failed attempts already put fields into the block.
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(dlg, 1120), "40001"));
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(dlg, 1121), "pc-new"));
  EXPECT_EQ(ClickAndAnswer(dlg, 1130, IDOK), "Please reboot a PC order to reflect the change.");
  EXPECT_EQ(Finish(done), 0);
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "pbxport"), "40001");
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "myipaddress"), "pc-new");
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "pbxipaddress"), "127.0.0.1");
  EXPECT_EQ(funcs(), (std::vector<int>{-1, VTSP_DLGFUNC_READALL, VTSP_DLGFUNC_SAVENETWORK}));
}

TEST_F(ConfigDialogs, ThirdPartyOkWithoutChangeSavesQuietlyAndCancelClosesTheConfiguration) {
  Run();
  HWND dlg = nullptr;
  auto done = OpenProvider(&dlg);
  ASSERT_NE(dlg, nullptr);
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1130)));
  EXPECT_EQ(Finish(done), 0);
  EXPECT_EQ(funcs(), (std::vector<int>{-1, VTSP_DLGFUNC_READALL, VTSP_DLGFUNC_SAVENETWORK}));

  done = OpenProvider(&dlg);
  ASSERT_NE(dlg, nullptr);
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(dlg, 1120), "1"));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1132)));
  EXPECT_EQ(Finish(done), 0);
  EXPECT_EQ(funcs().back(), VTSP_DLGFUNC_CLOSECONFIG);
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "pbxport"), std::to_string(settings.pbx_port));
}

TEST_F(ConfigDialogs, LogSettingAsksBeforeTraceAndSavesTheLevel) {
  Run();
  HWND dlg = nullptr;
  auto done = OpenProvider(&dlg);
  ASSERT_NE(dlg, nullptr);
  std::string before = reg_text(VTSP_REG_COMMON, "loglevel");
  HWND log = ClickForDialog(dlg, 1127);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(read(log, 1147).checked, BST_CHECKED);
  ASSERT_TRUE(plat_UiClick(plat_UiControl(log, 1148)));
  EXPECT_EQ(ClickAndAnswer(log, IDOK, IDCANCEL),
            "Please keep in mind that by change into a Trace Mode your HDD space may became full.");
  ASSERT_TRUE(plat_UiWaitGone(log, T));
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "loglevel"), before);
  std::vector<int> sent = funcs();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), VTSP_DLGFUNC_SAVELOGLEVEL), 0);

  log = ClickForDialog(dlg, 1127);
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(plat_UiClick(plat_UiControl(log, 1148)));
  auto boxes_before = plat_UiTopWindows();
  ASSERT_TRUE(plat_UiClick(plat_UiControl(log, IDOK)));
  HWND warn = new_window(boxes_before, PLAT_UI_MESSAGEBOX);
  ASSERT_NE(warn, nullptr);
  boxes_before = plat_UiTopWindows();
  ASSERT_TRUE(plat_UiAnswer(warn, IDOK));
  HWND reboot = new_window(boxes_before, PLAT_UI_MESSAGEBOX);
  ASSERT_NE(reboot, nullptr);
  ASSERT_TRUE(plat_UiAnswer(reboot, IDOK));
  ASSERT_TRUE(plat_UiWaitGone(log, T));
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "loglevel"), "1111111");
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1132)));
  EXPECT_EQ(Finish(done), 0);
}

TEST_F(ConfigDialogs, SecondaryAddressesAreSavedPacked) {
  Run();
  // The key an installation makes for the driver's address list.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, VTSP_REG_TALVERNLINK, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  HWND dlg = nullptr;
  auto done = OpenProvider(&dlg);
  ASSERT_NE(dlg, nullptr);
  // "Detail Configuration" is hidden in this dialog; the test shows it to
  // reach the secondary-address dialog through its own command.
  ShowWindow(plat_UiControl(dlg, 1114), SW_SHOW);
  ASSERT_TRUE(plat_UiSync(dlg, T));
  HWND sec = ClickForDialog(dlg, 1114);
  ASSERT_NE(sec, nullptr);
  PlatUiWindow top;
  ASSERT_TRUE(plat_UiRead(sec, &top));
  EXPECT_EQ(top.text, "Network Configuration");
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(sec, 1136), "10.1.1"));
  EXPECT_EQ(ClickAndAnswer(sec, IDOK, IDOK), "IP Address(3) is invalid !");
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(sec, 1136), ""));
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(sec, 1134), "10.0.0.2"));
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(sec, 1141), "10.0.0.5"));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sec, IDOK)));
  ASSERT_TRUE(plat_UiWaitGone(sec, T));
  EXPECT_EQ(reg_text(VTSP_REG_TALVERNLINK, "SecondaryNum"), "dword:2");
  EXPECT_EQ(reg_text(VTSP_REG_TALVERNLINK, "SecondaryIPAddr1"), "10.0.0.2");
  EXPECT_EQ(reg_text(VTSP_REG_TALVERNLINK, "SecondaryIPAddr2"), "10.0.0.5");
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1132)));
  EXPECT_EQ(Finish(done), 0);
}

TEST_F(ConfigDialogs, DetailSavesTheCallModeOfTheSelectedLine) {
  Run();
  HWND dlg = nullptr;
  auto done = OpenProvider(&dlg);
  ASSERT_NE(dlg, nullptr);
  ASSERT_TRUE(plat_UiPickTab(plat_UiControl(dlg, 1133), 1));
  ASSERT_TRUE(plat_UiPickRow(plat_UiControl(dlg, 1138), 0));
  std::string id = read(dlg, 1138).rows.at(0).at(6);
  HWND call = ClickForDialog(dlg, 1129);
  ASSERT_NE(call, nullptr);
  PlatUiWindow top;
  ASSERT_TRUE(plat_UiRead(call, &top));
  EXPECT_EQ(top.text.rfind("Port", 0), 0u) << top.text;
  EXPECT_EQ(text_of(call, 1028), id);
  EXPECT_FALSE(read(call, 1059).visible);
  ASSERT_TRUE(plat_UiClick(plat_UiControl(call, 1058)));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(call, 1021)));
  ASSERT_TRUE(plat_UiWaitGone(call, T));
  EXPECT_EQ(reg_text((std::string(VTSP_REG_KEY) + "\\3rdParty\\Device" + id).c_str(), "CallMode"), "dword:1");
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1132)));
  EXPECT_EQ(Finish(done), 0);
}

TEST_F(ConfigDialogs, JapaneseTexts) {
  Run(true);
  HWND dlg = nullptr;
  auto done = OpenProvider(&dlg);
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(read(dlg, 1133).items, (std::vector<std::string>{"ﾃﾚﾌｫﾆｰｼｽﾃﾑ情報", "ﾃﾞﾊﾞｲｽ情報"}));
  EXPECT_EQ(text_of(dlg, 1132), "ｷｬﾝｾﾙ");
  EXPECT_EQ(text_of(dlg, 1149).rfind("[正常]", 0), 0u) << text_of(dlg, 1149);
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(dlg, 1119), "1.2.3"));
  EXPECT_EQ(ClickAndAnswer(dlg, 1130, IDOK), "PBX IPｱﾄﾞﾚｽが不正です。");
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1132)));
  EXPECT_EQ(Finish(done), 0);
}

TEST_F(ConfigDialogs, GuardsAndRefusals) {
  Run();
  HWND dlg = nullptr;
  auto done = OpenProvider(&dlg);
  ASSERT_NE(dlg, nullptr);
  // A second request while the dialog is open shows nothing.
  EXPECT_EQ(provider_config(to_provider, nullptr, kProviderID), 0);
  // A line dialog would take the block from under the open dialog.
  EXPECT_EQ(line_config(to_provider, 0, nullptr, u"tapi/line"), LINEERR_RESOURCEUNAVAIL);
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1132)));
  EXPECT_EQ(Finish(done), 0);

  // A refused read shows no dialog.
  {
    std::lock_guard<std::mutex> lock(g_m);
    g_refuse_func = VTSP_DLGFUNC_READALL;
    g_refuse_rc = LINEERR_OPERATIONFAILED;
  }
  auto windows = plat_UiTopWindows().size();
  EXPECT_EQ(provider_config(to_provider, nullptr, kProviderID), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(plat_UiTopWindows().size(), windows);

  // The provider file missing.
  fs::remove(fs::path(plat_SystemDir()) / "TLV_TSP.tsp");
  EXPECT_EQ(provider_config(to_provider, nullptr, kProviderID), LINEERR_OPERATIONUNAVAIL);
}

// What the HTML Help control was asked, one line per call.
std::vector<std::string> help_calls() {
  std::vector<std::string> out;
  std::ifstream f(plat_RootDir() + "/run/htmlhelp.log");
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

TEST_F(ConfigDialogs, HelpWithoutTheHelpFileSaysItIsMissing) {
  Run();
  HWND dlg = nullptr;
  auto done = OpenProvider(&dlg);
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(ClickAndAnswer(dlg, 1131, IDOK), "HELP file (C:\\WINDOWS\\system32\\TLV_HELP.chm) is not found.");
  // The control was asked for the first tab's context and found no file.
  const std::string file = plat_SystemDir() + "\\TLV_HELP.chm";
  EXPECT_EQ(help_calls(),
            (std::vector<std::string>{"HtmlHelpA file=" + file + " command=0x000F data=0x11001 not-found"}));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1132)));
  EXPECT_EQ(Finish(done), 0);
}

TEST_F(ConfigDialogs, HelpWithTheHelpFileOpensItAtEachTabsContext) {
  Run();
  std::ofstream(fs::path(plat_SystemDir()) / "TLV_HELP.chm") << "help";
  HWND dlg = nullptr;
  auto done = OpenProvider(&dlg);
  ASSERT_NE(dlg, nullptr);
  auto before = plat_UiTopWindows();
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1131)));
  ASSERT_TRUE(plat_UiPickTab(plat_UiControl(dlg, 1133), 1));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1131)));
  for (HWND w : plat_UiTopWindows()) {
    PlatUiWindow r;
    if (std::find(before.begin(), before.end(), w) == before.end() && plat_UiRead(w, &r)) {
      EXPECT_NE(r.kind, PLAT_UI_MESSAGEBOX) << "no box while the help opens: " << r.text;
    }
  }
  const std::string file = plat_SystemDir() + "\\TLV_HELP.chm";
  EXPECT_EQ(help_calls(), (std::vector<std::string>{"HtmlHelpA file=" + file + " command=0x000F data=0x11001 opened",
                                                    "HtmlHelpA file=" + file + " command=0x000F data=0x11002 opened"}));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1132)));
  EXPECT_EQ(Finish(done), 0);
}

TEST_F(ConfigDialogs, LineConfigDialogOfALine) {
  Run();
  auto before = plat_UiTopWindows();
  auto done = std::async(std::launch::async, [this] { return line_config(to_provider, 0, nullptr, u"tapi/line"); });
  HWND call = new_window(before, PLAT_UI_DIALOG);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(text_of(call, 1028), "0");
  ASSERT_TRUE(plat_UiClick(plat_UiControl(call, 1058)));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(call, 1021)));
  EXPECT_EQ(Finish(done), 0);
  EXPECT_EQ(funcs(), (std::vector<int>{-1, VTSP_DLGFUNC_READLINE, VTSP_DLGFUNC_SAVECALLMODE}));
  EXPECT_EQ(reg_text(VTSP_REG_KEY "\\3rdParty\\Device0", "CallMode"), "dword:1");
}

TEST_F(ConfigDialogs, FirstPartyOkWithoutChangeRefreshesAndCloses) {
  Run(false, true);
  HWND dlg = nullptr;
  auto done = OpenProvider(&dlg);
  ASSERT_NE(dlg, nullptr);
  const pbx::Config model = pbx->config();
  EXPECT_EQ(text_of(dlg, 1129), model.extensions.at(0).number);
  EXPECT_EQ(read(dlg, 1126).checked, BST_CHECKED);
  EXPECT_TRUE(read(dlg, 1155).enabled);
  EXPECT_FALSE(read(dlg, 1122).visible);
  EXPECT_NE(text_of(dlg, 1149).find("\r\nTEL : TT="), std::string::npos) << text_of(dlg, 1149);
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1130)));
  EXPECT_EQ(Finish(done), 0);
  EXPECT_EQ(funcs(), (std::vector<int>{-1, VTSP_DLGFUNC_READALL, VTSP_DLGFUNC_REFRESH, VTSP_DLGFUNC_CLOSECONFIG}));
}

TEST_F(ConfigDialogs, FirstPartySavesExtensionAndLineModeAfterConfirmation) {
  Run(false, true);
  const pbx::Config model = pbx->config();
  const std::string other = model.extensions.at(1).number;
  reg_set_text(VTSP_REG_1STSINGLE, "LineName", "Front desk");
  HWND dlg = nullptr;
  auto done = OpenProvider(&dlg);
  ASSERT_NE(dlg, nullptr);
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(dlg, 1129), other.c_str()));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1125)));
  EXPECT_FALSE(read(dlg, 1155).enabled);
  // Cancel at the question saves nothing and clears no line name.
  EXPECT_EQ(ClickAndAnswer(dlg, 1130, IDCANCEL), "Save the change?");
  std::vector<int> sent = funcs();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), VTSP_DLGFUNC_CLEARLINENAME), 0);
  // A bad number is refused after the confirmation; the next OK still asks.
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(dlg, 1129), "12a"));
  auto before = plat_UiTopWindows();
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1130)));
  HWND ask = new_window(before, PLAT_UI_MESSAGEBOX);
  ASSERT_NE(ask, nullptr);
  before = plat_UiTopWindows();
  ASSERT_TRUE(plat_UiAnswer(ask, IDOK));
  HWND bad = new_window(before, PLAT_UI_MESSAGEBOX);
  ASSERT_NE(bad, nullptr);
  ASSERT_TRUE(plat_UiAnswer(bad, IDOK));
  // An OK that is not saved leaves the line name as it was.
  sent = funcs();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), VTSP_DLGFUNC_CLEARLINENAME), 0);
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "LineName"), "Front desk");
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(dlg, 1129), other.c_str()));
  before = plat_UiTopWindows();
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1130)));
  ask = new_window(before, PLAT_UI_MESSAGEBOX);
  ASSERT_NE(ask, nullptr);
  before = plat_UiTopWindows();
  ASSERT_TRUE(plat_UiAnswer(ask, IDOK));
  HWND reboot = new_window(before, PLAT_UI_MESSAGEBOX);
  ASSERT_NE(reboot, nullptr);
  ASSERT_TRUE(plat_UiAnswer(reboot, IDOK));
  EXPECT_EQ(Finish(done), 0);
  EXPECT_EQ(reg_text(VTSP_REG_1STPARTY, "MyExtNumber"), other);
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "BrigeMode"), "dword:1");
  sent = funcs();
  EXPECT_EQ(sent.back(), VTSP_DLGFUNC_SAVE1STPARTY);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), VTSP_DLGFUNC_CLEARLINENAME), 1);
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "LineName"), "");
}

TEST_F(ConfigDialogs, FirstPartyLineSheetSavesNameNotifyModeAndTrunks) {
  Run(false, true);
  HWND dlg = nullptr;
  auto done = OpenProvider(&dlg);
  ASSERT_NE(dlg, nullptr);
  auto before = plat_UiTopWindows();
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1135)));
  HWND sheet = new_window(before, PLAT_UI_SHEET);
  if (sheet == nullptr) sheet = new_window(before, PLAT_UI_DIALOG);
  ASSERT_NE(sheet, nullptr);
  PlatUiWindow top;
  ASSERT_TRUE(plat_UiRead(sheet, &top));
  EXPECT_EQ(top.text, "Line Configuration");
  EXPECT_EQ(read(sheet, IDC_PROPSHEET_TAB).items, (std::vector<std::string>{"Call Setting", "Basic Setting"}));
  EXPECT_NE(text_of(sheet, 1025), "");
  ASSERT_TRUE(plat_UiPickTab(plat_UiControl(sheet, IDC_PROPSHEET_TAB), 1));
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(sheet, 202), "Front desk"));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, 216)));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, 231)));
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(sheet, 232), "1,3-5"));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, IDOK)));
  ASSERT_TRUE(plat_UiWaitGone(sheet, T));
  std::vector<int> sent = funcs();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), VTSP_DLGFUNC_SAVELINESET), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), VTSP_DLGFUNC_CLOSELINE), 1);
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "LineName"), "Front desk");
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "CallNotify"), "dword:1");
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "BlockTrunk"), "1,3-5");
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "CallNotifyType"), "dword:2");
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1132)));
  EXPECT_EQ(Finish(done), 0);
}

// The call-setting dialog of a line picked in the device list: an
// extension whose mode no radio of the dialog shows (3, PC) keeps it when
// OK is pressed untouched; a trunk's radios are disabled and OK saves its
// mode unchanged.
TEST_F(ConfigDialogs, CallSettingSavesTheModeTheUserLeftAlone) {
  Run();
  const struct {
    const char *kind;
    bool radios_enabled;
  } cases[] = {{"Extension", true}, {"Trunk", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    HWND dlg = nullptr;
    auto done = OpenProvider(&dlg);
    ASSERT_NE(dlg, nullptr);
    ASSERT_TRUE(plat_UiPickTab(plat_UiControl(dlg, 1133), 1));
    const PlatUiWindow list = read(dlg, 1138);
    int row = -1;
    for (size_t i = 0; i < list.rows.size() && row < 0; i++)
      if (list.rows[i][0] == c.kind) row = (int)i;
    ASSERT_GE(row, 0);
    const std::string id = list.rows.at(row).at(6);
    const std::string key = std::string(VTSP_REG_KEY) + "\\3rdParty\\Device" + id;
    if (c.radios_enabled) reg_set_dword(key, "CallMode", 3);
    ASSERT_TRUE(plat_UiPickRow(plat_UiControl(dlg, 1138), row));
    HWND call = ClickForDialog(dlg, 1129);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(read(call, 1057).enabled, c.radios_enabled);
    EXPECT_EQ(read(call, 1058).enabled, c.radios_enabled);
    if (c.radios_enabled) {
      EXPECT_EQ(read(call, 1057).checked, BST_CHECKED);
      EXPECT_EQ(read(call, 1058).checked, BST_UNCHECKED);
    }
    ASSERT_TRUE(plat_UiClick(plat_UiControl(call, 1021)));
    ASSERT_TRUE(plat_UiWaitGone(call, T));
    const DWORD read_mode = call_mode(VTSP_DLGFUNC_READLINE, true);
    if (c.radios_enabled) {
      EXPECT_EQ(read_mode, 3u);
    }
    EXPECT_EQ(call_mode(VTSP_DLGFUNC_SAVECALLMODE, false), read_mode);
    EXPECT_EQ(reg_text(key.c_str(), "CallMode"), "dword:" + std::to_string(read_mode));
    ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1132)));
    EXPECT_EQ(Finish(done), 0);
  }
}

// The first-party line property sheet, opened from the provider dialog.
class LineSheet : public ConfigDialogs {
 public:
  HWND dlg = nullptr;
  std::future<LONG> done;

  // Opens the provider dialog and its sheet; the sheet shows its basic page.
  HWND OpenSheet() {
    done = OpenProvider(&dlg);
    if (dlg == nullptr) return nullptr;
    auto before = plat_UiTopWindows();
    EXPECT_TRUE(plat_UiClick(plat_UiControl(dlg, 1135)));
    HWND sheet = new_window(before, PLAT_UI_SHEET);
    if (sheet == nullptr) sheet = new_window(before, PLAT_UI_DIALOG);
    if (sheet != nullptr) {
      EXPECT_TRUE(plat_UiPickTab(plat_UiControl(sheet, IDC_PROPSHEET_TAB), 1));
    }
    return sheet;
  }

  void CloseProvider() {
    ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1132)));
    EXPECT_EQ(Finish(done), 0);
  }

  static long Count(int func) {
    std::vector<int> sent = funcs();
    return std::count(sent.begin(), sent.end(), func);
  }
};

TEST_F(LineSheet, AnEmptyLineNameIsToldAndThePreviousNameSaved) {
  Run(false, true);
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  const std::string previous = text_of(sheet, 1025);
  ASSERT_NE(previous, "");
  EXPECT_EQ(text_of(sheet, 202), previous);
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(sheet, 202), ""));
  EXPECT_EQ(ClickAndAnswer(sheet, IDOK, IDOK), "Because a line name isn't input,\r\nit returns to the previous name.");
  ASSERT_TRUE(plat_UiWaitGone(sheet, T));
  EXPECT_EQ(Count(VTSP_DLGFUNC_SAVELINESET), 1);
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "LineName"), previous);
  CloseProvider();
}

TEST_F(LineSheet, NotifyModeThreeClearsTheHideBoxesAndTheTrunks) {
  Run(false, true);
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, 215)));
  for (int id : {230, 231, 233}) ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, id)));
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(sheet, 232), "1-4"));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, 218)));
  for (int id : {230, 231, 233}) {
    EXPECT_EQ(read(sheet, id).checked, BST_UNCHECKED) << id;
    EXPECT_FALSE(read(sheet, id).enabled) << id;
  }
  EXPECT_EQ(text_of(sheet, 232), "");
  EXPECT_FALSE(read(sheet, 232).enabled);
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, IDOK)));
  ASSERT_TRUE(plat_UiWaitGone(sheet, T));
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "CallNotify"), "dword:3");
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "CallNotifyType"), "dword:0");
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "BlockTrunk"), "");
  CloseProvider();
}

// A refused save keeps the sheet open; the retry reads the pages again, so
// edits made after the refusal are what is saved.
TEST_F(LineSheet, ARefusedSaveIsRetriedWithTheLaterEdits) {
  Run(false, true);
  refuse(VTSP_DLGFUNC_SAVELINESET);
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(sheet, 202), "First"));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, IDOK)));
  ASSERT_TRUE(plat_UiSync(sheet, T));
  EXPECT_EQ(Count(VTSP_DLGFUNC_SAVELINESET), 1);
  EXPECT_EQ(Count(VTSP_DLGFUNC_CLOSELINE), 0);
  ASSERT_TRUE(IsWindow(sheet));
  refuse(0);
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, 216)));
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(sheet, 202), "Second"));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, 230)));
  ASSERT_TRUE(plat_UiReplaceText(plat_UiControl(sheet, 232), "7"));
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, IDOK)));
  ASSERT_TRUE(plat_UiWaitGone(sheet, T));
  EXPECT_EQ(Count(VTSP_DLGFUNC_SAVELINESET), 2);
  EXPECT_EQ(Count(VTSP_DLGFUNC_CLOSELINE), 1);
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "LineName"), "Second");
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "CallNotify"), "dword:1");
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "CallNotifyType"), "dword:1");
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "BlockTrunk"), "7");
  CloseProvider();
}

// A line open by an application, or not mounted: the basic page is
// disabled and, told after the call page has saved, sends only CLOSELINE;
// nothing of the page changes what is stored.
void ExpectBasicPageDisabled(LineSheet *t) {
  HWND sheet = t->OpenSheet();
  ASSERT_NE(sheet, nullptr);
  for (int id : {202, 203, 215, 216, 217, 218, 230, 231, 233, 232}) EXPECT_FALSE(read(sheet, id).enabled) << id;
  ASSERT_TRUE(plat_UiClick(plat_UiControl(sheet, IDOK)));
  ASSERT_TRUE(plat_UiWaitGone(sheet, T));
  std::vector<int> sent = funcs();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(std::vector<int>(sent.end() - 2, sent.end()),
            (std::vector<int>{VTSP_DLGFUNC_SAVELINESET, VTSP_DLGFUNC_CLOSELINE}));
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "CallNotify"), "dword:3");
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "CallNotifyType"), "dword:0");
  t->CloseProvider();
}

TEST_F(LineSheet, ALineOpenByAnApplicationShowsTheBasicPageDisabled) {
  Run(false, true);
  ASSERT_EQ(h->open_line(0), 0);
  ExpectBasicPageDisabled(this);
}

TEST_F(LineSheet, AnUnmountedLineShowsTheBasicPageDisabled) {
  Run(false, true);
  {
    std::lock_guard<std::mutex> lock(g_m);
    g_edit_readall = [](VTSP_DLGDATA *d) { ((VTSP_DLGDEVICE *)((BYTE *)d + VTSP_DLGDATA_FIXED))->chMount = 0; };
  }
  ExpectBasicPageDisabled(this);
}

}  // namespace
