// The configuration dialogs asked for by a separate client process, as a
// person asks for them: `tapictl config <id>` and `tapictl lineconfig
// <device>` run as children, their dialogs driven by a TLV_UI_SCRIPT and
// seen through their TLV_UI_LOG transcript; the telephony service hosts the
// real provider on the PBX stand-in; the registry shows what was saved.
// This process holds TAPI open where the provider must be running, and
// opens a dialog of its own where another process must meet it.
#include <host/setup.h>
#include <host/telephony_setup.h>
#include <plat/platform.h>
#include <plat/services.h>
#include <plat/ui.h>
#include <tapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pbx/config_file.h"
#include "pbx/standin.h"
#include "vtsp_defs.h"

// The Client constructor walks this list to build the environment of its child.
extern char **environ;

namespace fs = std::filesystem;

namespace {

// Milliseconds: the 30 second limit used for windows, child output and futures alike.
constexpr DWORD T = 30000;

std::string reg_text(const std::string &key, const char *name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buf[512] = {0};
  // One byte of the zeroed buffer is held back, so a string stored without its terminator still
  // ends inside buf.
  DWORD type = 0, len = sizeof buf - 1;
  LONG st = RegQueryValueExA(k, name, nullptr, &type, (BYTE *)buf, &len);
  RegCloseKey(k);
  if (st != ERROR_SUCCESS) return "<none>";
  if (type == REG_DWORD) {
    DWORD v;
    memcpy(&v, buf, 4);
    return "dword:" + std::to_string(v);
  }
  return buf;
}

// Creates the key when it is missing. A failed ASSERT in here leaves only this helper; the calling
// test runs on unless it checks for the failure.
void set_text(const std::string &key, const char *name, const std::string &value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // The length counts the terminating null, as REG_SZ data should: "port" is stored as 5 bytes.
  RegSetValueExA(k, name, 0, REG_SZ, (const BYTE *)value.c_str(), (DWORD)value.size() + 1);
  RegCloseKey(k);
}

void set_dword(const std::string &key, const char *name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(k, name, 0, REG_DWORD, (const BYTE *)&value, sizeof value);
  RegCloseKey(k);
}

// A file that does not exist yet reads as an empty string, so a test can poll a transcript before
// the child has created it.
std::string read_all(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Waits for a top window of the given kind that is not in before, so the caller must take that
// list before it opens anything. Returns null when ms runs out; if several new windows match, the
// last one listed is returned.
HWND new_window(const std::vector<HWND> &before, PlatUiKind kind, DWORD ms = T) {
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
      ms);
  return found;
}

// A tapictl child with its own script, transcript and extra environment.
class Client {
 public:
  // Starts the child at once. If the pipe or the spawn fails, pid_ is -1 and the other methods
  // have no process to kill or wait for.
  Client(const std::string &bin, const std::vector<std::string> &args, const std::string &script,
         const std::string &log, const std::vector<std::string> &env_extra = {}) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of spawned processes, apart from the copy made as
    // descriptor 1. A stray write end in another child would hold back the end of output that
    // finish() waits for.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env_text;
    // Drops the settings this process may itself run under, so each child gets only those chosen
    // here. The "=" is part of the compared prefix: the 7 characters of "TLV_UI=" do not match
    // TLV_UI_LOG.
    for (char **e = environ; *e; ++e)
      if (strncmp(*e, "TLV_UI_SCRIPT=", 14) != 0 && strncmp(*e, "TLV_UI_LOG=", 11) != 0 &&
          strncmp(*e, "TLV_ACP=", 8) != 0 && strncmp(*e, "TLV_UI=", 7) != 0)
        env_text.push_back(*e);
    env_text.push_back("TLV_UI=headless");
    if (!script.empty()) env_text.push_back("TLV_UI_SCRIPT=" + script);
    env_text.push_back("TLV_UI_LOG=" + log);
    // Appended after the filter, so a test can pass a variable that was just dropped, such as
    // TLV_ACP.
    for (const auto &e : env_extra) env_text.push_back(e);
    std::vector<char *> env;
    // Pointers are taken only once env_text is complete; a later push_back could move the strings
    // and leave them dangling.
    for (auto &e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = bin + "/tapictl";
    std::vector<char *> argv{program.data()};
    // posix_spawn takes non-const char pointers, so the arguments are copied into strings that
    // live until the call is over.
    std::vector<std::string> a = args;
    for (auto &s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    // After a failed spawn the content of pid_ is not defined. Setting it to -1 keeps kill and
    // waitpid away from an unrelated process.
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its own write end, or read would never report the end of output
    // and finish() would always time out.
    close(out[1]);
    from_ = out[0];
  }
  // Kills before waiting, so a child that still has a dialog open cannot block the destructor.
  // After finish() or kill_hard() pid_ is already -1 and only the pipe is left to close.
  ~Client() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    reap();
    if (from_ >= 0) close(from_);
  }
  // Its output up to its end, at most ms long; "<timeout>" when it runs on.
  std::string finish(int ms = static_cast<int>(T)) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // Worked out anew in each round from a fixed end time, so a child that keeps printing cannot
      // stretch the limit.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return "<timeout>" + text;
      pollfd p{from_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
      // to give up.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[256];
      ssize_t n = read(from_, buf, sizeof buf);
      // Zero means that every holder of the write end has closed it, normally because the child
      // has exited.
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    status_ = reap();
    return text;
  }
  int status() const { return status_; }
  // SIGKILL gives the child no chance to close its dialog or clean up. Waiting for it here means
  // the process is really gone when the test goes on.
  void kill_hard() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    status_ = reap();
  }

 private:
  // Returns the raw waitpid status, not an exit code, or -1 when there is no child. Forgetting the
  // pid makes a second call harmless and keeps a reused process id from being hit.
  int reap() {
    int st = -1;
    if (pid_ > 0) waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }
  // The value -1 marks "nothing to kill, wait for or close" and is what a failed constructor
  // leaves behind.
  pid_t pid_ = -1;
  int from_ = -1;
  int status_ = -1;
};

// Gives each test a fresh root with the service, the driver and the provider file in place. A test
// then calls Start(), and HoldTapi() after it if the provider must be running before a client
// asks.
class ConfigFromAClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // One test opens provider dialogs in this process too, so it runs headless like the children.
    plat_UiHeadless();
    unsetenv("TLV_SCM_TOKEN");
    bin_ = host::bin_dir();
    root_ = host::make_temp_root("tspui-client");
    ASSERT_FALSE(root_.empty());
    std::string why;
    ASSERT_EQ(host::install_telephony_service(bin_, &why), 0) << why;
    ASSERT_EQ(host::install_driver(bin_, &why), 0) << why;
    ASSERT_EQ(host::place_provider(bin_, "TLV_TSP.so", "TLV_TSP.tsp", &why), 0) << why;
  }
  void TearDown() override {
    if (app_) lineShutdown(app_);
    EXPECT_TRUE(plat_ScmShutdown(30000));
    if (pbx_) pbx_->stop();
    // With an error code, a file that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The stand-in and the provider's settings; the provider added to TAPI.
  void Start(bool japanese = false, bool first_party = false) {
    pbx::Config model = pbx::small_config();
    if (first_party) {
      std::string error;
      // Found from this source file's own path, two directories up, so the working directory of
      // the test run does not matter.
      fs::path conf = fs::path(__FILE__).parent_path() / ".." / ".." / "pbx" / "configs" / "first-party.conf";
      ASSERT_TRUE(pbx::load_config_file(conf.string(), model, error)) << error;
    }
    pbx_ = std::make_unique<pbx::StandIn>(model);
    int port = pbx_->start();
    ASSERT_GT(port, 0) << pbx_->last_error();
    host::ProviderSettings s;
    s.pbx_port = port;
    s.socktimer = 2;
    s.text_values["language"] = japanese ? "Japanese" : "English";
    std::string why;
    if (first_party) {
      s.op_mode = 1;
      s.dword_values["BrigeMode"] = 0;
      s.dword_values["Outlook"] = 0;
      // The first extension becomes the client's own; the first-party test picks the second as the
      // one to change to.
      own_ = pbx_->config().extensions.at(0).number;
      // Known starting values, which the line sheet test later expects to find replaced.
      set_dword(VTSP_REG_1STSINGLE, "CallNotify", 3);
      set_dword(VTSP_REG_1STSINGLE, "CallNotifyType", 0);
      set_text(VTSP_REG_1STSINGLE, "BlockTrunk", "");
      set_text(VTSP_REG_1STSINGLE, "LineName", "");
      set_text(VTSP_REG_1STSINGLE, "LineAddress", own_);
      // These two keys only have to exist; no values are put in them here.
      for (const char *k : {VTSP_REG_1STDEVICE, VTSP_REG_1STMULTI}) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, k, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
      }
      ASSERT_EQ(host::seed_first_party(own_, &why), 0) << why;
    }
    ASSERT_EQ(host::seed_registry(s, &why), 0) << why;
    // Comes last, when the settings are in the registry. The id it returns is what tapictl config
    // is given.
    ASSERT_EQ(lineAddProvider("TLV_TSP.tsp", nullptr, &id_), 0);
  }
  // Holds TAPI open from this process: the service runs the provider.
  void HoldTapi() {
    // The callback does nothing because no test looks at TAPI events. The device count is kept for
    // the script that picks the last row of the list.
    ASSERT_EQ(lineInitialize(&app_, nullptr, [](DWORD, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}, "t",
                             &devices_),
              0);
    ASSERT_GT(devices_, 0u);
  }
  std::string Script(const std::string &name, const std::string &text) {
    std::string path = root_ + "/" + name + ".script";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a child is started on it.
    std::ofstream(path) << text;
    return path;
  }
  std::string Log(const std::string &name) { return root_ + "/" + name + ".log"; }
  std::string Id() const { return std::to_string(id_); }

  // own_ stays empty unless Start() is called for first party.
  std::string bin_, root_, own_;
  std::unique_ptr<pbx::StandIn> pbx_;
  // Zero in app_ means TAPI is not held by this process, and TearDown then skips lineShutdown.
  DWORD id_ = 0, devices_ = 0;
  HLINEAPP app_ = 0;
};

// The scripts wait for this title both when the provider dialog first opens and when a dialog
// above it has closed.
const char kTitle[] = "Orvela Telephony Service Provider";

TEST_F(ConfigFromAClient, ThirdPartyNetworkDetailAndTraceCancelledThenTheLogLevel) {
  Start();
  HoldTapi();
  // Read before the dialog runs, so the check below compares with what was really there and not
  // with an assumed default.
  const std::string level = reg_text(VTSP_REG_COMMON, "loglevel");
  // The device list holds a row per line TAPI reports (its last row can be
  // picked); Detail on the first row saves that device's call mode; Cancel
  // at the trace warning; then port and own address, OK, reboot notice.
  std::string script = Script("network", std::string("wait \"") + kTitle + "\"\n" +
                                             "tab 1133 1\n"
                                             "row 1138 " + std::to_string(devices_ - 1) + "\n"
                                             "row 1138 0\n"
                                             "click 1129\n"
                                             "wait \"Port001 \"\n"
                                             "click 1058\n"
                                             "click 1021\n"
                                             "gone\n"
                                             "wait \"" + kTitle + "\"\n"
                                             "tab 1133 0\n"
                                             "click 1127\n"
                                             "wait \"Log Setting\"\n"
                                             "click 1148\n"
                                             "click 1\n"
                                             "wait \"Checking for New Update\"\n"
                                             "answer 2\n"
                                             "gone\n"
                                             "wait \"" + kTitle + "\"\n"
                                             "replace 1120 \"40001\"\n"
                                             "replace 1121 \"pc-new\"\n"
                                             "click 1130\n"
                                             "wait \"Checking for New Update\"\n"
                                             "expect 65535 text \"Please reboot a PC order to reflect the change.\"\n"
                                             "answer 1\n"
                                             "gone\n");
  Client c(bin_, {"config", Id()}, script, Log("network"));
  EXPECT_EQ(c.finish(), "config: done\n") << read_all(Log("network"));
  const std::string log = read_all(Log("network"));
  // The client's "done" shows only that the configuration call returned. This line in the
  // transcript shows that the script got through all its steps.
  EXPECT_NE(log.find("script done"), std::string::npos) << log;
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "pbxport"), "40001");
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "myipaddress"), "pc-new");
  // Device0 belongs to the first row, the one whose Detail dialog the script confirmed.
  EXPECT_EQ(reg_text(std::string(VTSP_REG_KEY) + "\\3rdParty\\Device0", "CallMode"), "dword:1");
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "loglevel"), level) << "Cancel at the trace warning saves nothing";

  // Now the trace warning is answered with 1 (OK) instead of 2 (Cancel), and the second box of the
  // same title is the reboot notice. The provider dialog itself is then left by its Cancel button,
  // 1132.
  std::string trace = Script("trace", std::string("wait \"") + kTitle + "\"\n" +
                                          "click 1127\n"
                                          "wait \"Log Setting\"\n"
                                          "click 1148\n"
                                          "click 1\n"
                                          "wait \"Checking for New Update\"\n"
                                          "answer 1\n"
                                          "gone\n"
                                          "wait \"Checking for New Update\"\n"
                                          "answer 1\n"
                                          "gone\n"
                                          "wait \"" + kTitle + "\"\n"
                                          "click 1132\n"
                                          "gone\n");
  Client t(bin_, {"config", Id()}, trace, Log("trace"));
  EXPECT_EQ(t.finish(), "config: done\n") << read_all(Log("trace"));
  // The level is kept although the provider dialog was cancelled, since the log dialog saves on
  // its own OK. It is stored as text: a DWORD would read with "dword:" in front.
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "loglevel"), "1111111");
}

// The address "1.2.3" has only three parts, so OK brings the input error and the dialog stays
// open. The script then corrects the address in the same dialog and presses OK again.
TEST_F(ConfigFromAClient, ThirdPartyInJapaneseUnderTheJapaneseCodePage) {
  Start(true);
  std::string script = Script("ja", std::string("wait \"") + kTitle + "\"\n" +
                                        "expect 1132 text \"ｷｬﾝｾﾙ\"\n"
                                        "replace 1119 \"1.2.3\"\n"
                                        "click 1130\n"
                                        "wait \"入力エラー\"\n"
                                        "expect 65535 text \"PBX IPｱﾄﾞﾚｽが不正です。\"\n"
                                        "answer 1\n"
                                        "gone\n"
                                        "wait \"" + kTitle + "\"\n"
                                        "replace 1119 \"127.0.0.1\"\n"
                                        "replace 1120 \"40004\"\n"
                                        "click 1130\n"
                                        "wait \"更新確認\"\n"
                                        "answer 1\n"
                                        "gone\n");
  // Code page 932 is the Japanese one; it is set for this child only, not for the test process.
  Client c(bin_, {"config", Id()}, script, Log("ja"), {"TLV_ACP=932"});
  EXPECT_EQ(c.finish(), "config: done\n") << read_all(Log("ja"));
  EXPECT_NE(read_all(Log("ja")).find("script done"), std::string::npos) << read_all(Log("ja"));
  // The port was typed after the refused address, so finding it saved shows that the second OK
  // went through.
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "pbxport"), "40004");
}

TEST_F(ConfigFromAClient, FirstPartyExtensionLineModeAndTheLineSheet) {
  Start(false, true);
  // Differs from own_, so the extension check cannot pass on the value Start() wrote. The
  // configuration must hold at least two extensions, or at() throws.
  const std::string other = pbx_->config().extensions.at(1).number;
  std::string script = Script("first", std::string("wait \"") + kTitle + "\"\n" +
                                           "replace 1129 \"" + other + "\"\n"
                                           "click 1125\n"
                                           "click 1130\n"
                                           "wait \"Checking for New Update\"\n"
                                           "expect 65535 text \"Save the change?\"\n"
                                           "answer 1\n"
                                           "gone\n"
                                           "wait \"Checking for New Update\"\n"
                                           "answer 1\n"
                                           "gone\n");
  Client c(bin_, {"config", Id()}, script, Log("first"));
  EXPECT_EQ(c.finish(), "config: done\n") << read_all(Log("first"));
  EXPECT_EQ(reg_text(VTSP_REG_1STPARTY, "MyExtNumber"), other);
  // Start() wrote 0, so the 1 can only come from the script's change of line mode.
  EXPECT_EQ(reg_text(VTSP_REG_COMMON, "BrigeMode"), "dword:1");

  // The line's own sheet, through lineConfigDialog on line 0 (tapictl holds
  // TAPI open for it). Back to the own extension, single line.
  ASSERT_EQ(host::seed_first_party(own_), 0);
  // Takes back the line mode the first client saved, because the values checked below are those of
  // the single-line key.
  set_dword(VTSP_REG_COMMON, "BrigeMode", 0);
  std::string sheet = Script("sheet", "wait \"Line Configuration\"\n"
                                      "tab 12320 1\n"
                                      "replace 202 \"Front desk\"\n"
                                      "click 216\n"
                                      "click 231\n"
                                      "replace 232 \"1,3-5\"\n"
                                      "click 1\n"
                                      "gone\n");
  Client s(bin_, {"lineconfig", "0"}, sheet, Log("sheet"));
  EXPECT_EQ(s.finish(), "lineconfig: done\n") << read_all(Log("sheet"));
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "LineName"), "Front desk");
  // Start() set this to 3 and CallNotifyType to 0, with LineName and BlockTrunk empty, so an
  // untouched setting would not pass for a saved one.
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "CallNotify"), "dword:1");
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "BlockTrunk"), "1,3-5");
  EXPECT_EQ(reg_text(VTSP_REG_1STSINGLE, "CallNotifyType"), "dword:2");
}

TEST_F(ConfigFromAClient, OneProviderDialogForEveryProcessOfTheRoot) {
  Start();
  // This process's dialog open: another process's request shows nothing.
  auto before = plat_UiTopWindows();
  // The call returns only when its dialog is closed, so it runs on a thread of its own while this
  // one looks for the window and clicks it.
  auto mine = std::async(std::launch::async, [this] { return lineConfigProvider(nullptr, id_); });
  HWND dlg = new_window(before, PLAT_UI_DIALOG);
  ASSERT_NE(dlg, nullptr);
  {
    Client other(bin_, {"config", Id()}, "", Log("second"));
    // The second request is no error for the client: it ends normally, and only the transcript
    // shows that no window appeared. It has no script, so a dialog that did open would not be
    // answered.
    EXPECT_EQ(other.finish(), "config: done\n");
    EXPECT_EQ(read_all(Log("second")).find("show"), std::string::npos) << read_all(Log("second"));
  }
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1132)));
  // Waiting with a limit first turns a dialog that does not close into a failed check; get() alone
  // would hang the test.
  ASSERT_EQ(mine.wait_for(std::chrono::milliseconds(T)), std::future_status::ready);
  EXPECT_EQ(mine.get(), 0);

  // Another process's dialog open: this one's request shows nothing, until
  // that process is killed with its dialog still open.
  std::string hold = Script("hold", std::string("wait \"") + kTitle + "\"\ngone 600000\n");
  // The script's last step waits for the dialog to go, which nothing brings about, so the holder
  // keeps it open until it is killed.
  Client holder(bin_, {"config", Id()}, hold, Log("hold"));
  // The transcript is the only view into the other process. Asking before its dialog is up would
  // open one here instead.
  ASSERT_TRUE(plat_UiWaitUntil([&] { return read_all(Log("hold")).find("wait \"") != std::string::npos; }, T))
      << read_all(Log("hold"));
  before = plat_UiTopWindows();
  // Called directly and not on a thread, because with the dialog open elsewhere it has to return
  // at once.
  EXPECT_EQ(lineConfigProvider(nullptr, id_), 0);
  EXPECT_EQ(plat_UiTopWindows(), before);
  holder.kill_hard();
  // The list in before is still good: the check above found that the refused request added no
  // window.
  mine = std::async(std::launch::async, [this] { return lineConfigProvider(nullptr, id_); });
  dlg = new_window(before, PLAT_UI_DIALOG);
  ASSERT_NE(dlg, nullptr) << "the killed holder's dialog no longer counts";
  ASSERT_TRUE(plat_UiClick(plat_UiControl(dlg, 1132)));
  ASSERT_EQ(mine.wait_for(std::chrono::milliseconds(T)), std::future_status::ready);
  EXPECT_EQ(mine.get(), 0);
}

TEST_F(ConfigFromAClient, RefusalsSeenByTheClient) {
  Start();
  // A second installation is refused by the UI library.
  Client add(bin_, {"add", "TLV_TSP.tsp"}, "", Log("add"));
  // Start() has already added this provider, so one more add is enough to meet the refusal.
  EXPECT_EQ(add.finish(), "add: failed 0x80000056 LINEERR_NOMULTIPLEINSTANCE\n");

  // A read the provider refuses (a required setting spoilt): no dialog.
  const std::string port = reg_text(VTSP_REG_COMMON, "pbxport");
  // The word "port" is not a number, so the provider cannot read its setting. The true value was
  // kept above to be put back.
  set_text(VTSP_REG_COMMON, "pbxport", "port");
  // The client says why, with the code: the provider's record names the value.
  Client refused(bin_, {"config", Id()}, "", Log("refused"));
  std::string said = refused.finish();
  // rfind with position 0 tests for a prefix only: what follows comes from the provider's logs and
  // is searched for the name of the setting.
  EXPECT_EQ(said.rfind("config: failed 0x80000048 LINEERR_OPERATIONFAILED\n  the provider's logs say:\n", 0), 0u)
      << said;
  EXPECT_NE(said.find("pbxport"), std::string::npos) << said;
  EXPECT_EQ(read_all(Log("refused")).find("show"), std::string::npos) << read_all(Log("refused"));
  // Put back so that the next two failures come from the missing file and not from this setting.
  set_text(VTSP_REG_COMMON, "pbxport", port);

  // The provider file gone. While the service runs the provider (TAPI held
  // open), TAPI still names its UI library and the library finds the file
  // missing; with the provider not running, TAPI cannot load it to ask for
  // its UI library, and the configuration fails there.
  HoldTapi();
  // The file stays away for the rest of the test; the two clients that follow differ only in
  // whether TAPI is held open.
  fs::rename(fs::path(plat_SystemDir()) / "TLV_TSP.tsp", fs::path(plat_SystemDir()) / "TLV_TSP.tsp.old");
  Client missing(bin_, {"config", Id()}, "", Log("missing"));
  EXPECT_EQ(missing.finish(), "config: failed 0x80000049 LINEERR_OPERATIONUNAVAIL\n");
  EXPECT_EQ(read_all(Log("missing")).find("show"), std::string::npos);
  ASSERT_EQ(lineShutdown(app_), 0);
  // Cleared so that TearDown does not shut down the same handle again.
  app_ = 0;
  Client unloaded(bin_, {"config", Id()}, "", Log("unloaded"));
  // Without the held handle the same request fails with another code, 0x80000048 in place of
  // 0x80000049. Only the start of the output is compared.
  EXPECT_EQ(unloaded.finish().rfind("config: failed 0x80000048 LINEERR_OPERATIONFAILED\n", 0), 0u);
}

}  // namespace
