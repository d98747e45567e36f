// TAPI's client functions from this process against the telephony service
// of the test's root: the provider list in the registry, adding (through
// the provider's UI library here) and removing, the configuration callback
// that carries a block to the provider in the service and back, and input
// the service must refuse.
#include "programs.h"

#include <host/setup.h>
#include <host/telephony_setup.h>
#include <plat/platform.h>
#include <plat/services.h>
#include <tapi.h>
#include <tspi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs TAPI's client functions in the test process against a telephony service that each test
// installs under its own temporary root. The service, its providers, the UI library and the test
// are tied together by the registry: results are left as values under this key, and the fixture's
// helpers read them back for comparison. The tests go from adding and removing providers, through
// configuration blocks and a client that dies, down to raw frames on the service's socket and the
// tapictl program. Tear-down stops the services before it removes the root they run on.
const char *kTestKey = "SOFTWARE\\TapiClientTest";

class TapiClient : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv("TLV_SCM_TOKEN");
    bin_ = host::bin_dir();
    root_ = host::make_temp_root("tapiclient");
    ASSERT_FALSE(root_.empty());
    std::string why;
    ASSERT_EQ(host::install_telephony_service(bin_, &why), 0) << why;
    // One library is placed under three file names, so TAPI sees three distinct providers that
    // share the same code and the same counters under the test key.
    for (const char *f : {"A.tsp", "B.tsp", "C.tsp"})
      ASSERT_EQ(host::place_provider(bin_, "list_provider.so", f, &why), 0) << why;
    ASSERT_EQ(host::place_provider(bin_, "list_ui.so", "list_ui.so", &why), 0) << why;
  }
  void TearDown() override {
    EXPECT_TRUE(plat_ScmShutdown(30000));
    // With an error code passed, a failed removal does not throw out of the tear-down.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Gives 0xFFFFFFFF when the key or the value is missing, so a test can tell "never written" from
  // a written 0.
  DWORD test_dword(const char *name) {
    HKEY k;
    DWORD v = 0xFFFFFFFF, type = 0, size = sizeof(v);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return v;
    RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &size);
    RegCloseKey(k);
    return v;
  }
  // Gives an empty vector when the key or value is missing, and also when the data exceeds the 64
  // bytes offered, since the query then fails. Otherwise the result has exactly the stored length.
  std::vector<unsigned char> test_bytes(const char *name) {
    HKEY k;
    std::vector<unsigned char> out(64);
    DWORD type = 0, size = static_cast<DWORD>(out.size());
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
    if (RegQueryValueExA(k, name, nullptr, &type, out.data(), &size) != ERROR_SUCCESS) size = 0;
    RegCloseKey(k);
    out.resize(size);
    return out;
  }
  void set_test_dword(const char *name, DWORD v) {
    HKEY k;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof(v));
    RegCloseKey(k);
  }

  // The list as lineGetProviderList gives it, after asking for the size.
  std::vector<std::pair<DWORD, std::string>> provider_list() {
    // A structure with room for the fixed header alone still succeeds; the call reports in
    // dwNeededSize what the whole list takes.
    LINEPROVIDERLIST probe{};
    probe.dwTotalSize = sizeof(probe);
    EXPECT_EQ(lineGetProviderList(0x00020000, &probe), 0);
    EXPECT_GE(probe.dwNeededSize, sizeof(probe));
    // Words of 64 bits keep the list aligned for its structure. The size is rounded up with one
    // word to spare: 50 needed bytes give 57 / 8 = 7, plus 1, so 8 words or 64 bytes.
    std::vector<uint64_t> store((probe.dwNeededSize + 7) / 8 + 1);
    auto *list = reinterpret_cast<LPLINEPROVIDERLIST>(store.data());
    list->dwTotalSize = probe.dwNeededSize;
    EXPECT_EQ(lineGetProviderList(0x00020000, list), 0);
    EXPECT_EQ(list->dwUsedSize, probe.dwNeededSize);
    std::vector<std::pair<DWORD, std::string>> out;
    auto *base = reinterpret_cast<const char *>(list);
    for (DWORD i = 0; i < list->dwNumProviders; ++i) {
      LINEPROVIDERENTRY e;
      // Offsets count from the start of the list, not from the entry. Copying the entry out avoids
      // relying on the alignment of dwProviderListOffset.
      std::memcpy(&e, base + list->dwProviderListOffset + i * sizeof(e), sizeof(e));
      out.emplace_back(e.dwPermanentProviderID, std::string(base + e.dwProviderFilenameOffset));
    }
    return out;
  }

  // Reads a value of TAPI's own provider key as text, so numbers and names compare alike: a DWORD
  // 2 becomes "2". A missing key and a missing value give different marker strings.
  std::string reg_text(const std::string &value) {
    HKEY k;
    char buf[300] = {};
    // One byte is held back from the query, so the text ends in a null even if the stored value
    // has none.
    DWORD type = 0, size = sizeof(buf) - 1;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, host::kProvidersKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
    LONG rc = RegQueryValueExA(k, value.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return "<none>";
    if (type == REG_DWORD) return std::to_string(*reinterpret_cast<DWORD *>(buf));
    return buf;
  }

  std::string bin_, root_;
};

TEST_F(TapiClient, ProvidersAreAddedListedAndRemovedWithoutGaps) {
  EXPECT_TRUE(provider_list().empty());
  DWORD a = 0, b = 0, c = 0;
  ASSERT_EQ(lineAddProvider("A.tsp", nullptr, &a), 0);
  EXPECT_EQ(test_dword("install_asked"), a) << "the UI library installs in this process first";
  ASSERT_EQ(lineAddProvider("B.tsp", nullptr, &b), 0);
  ASSERT_EQ(lineAddProvider("C.tsp", nullptr, &c), 0);
  EXPECT_EQ(test_dword("installs"), 3u);
  auto list = provider_list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], std::make_pair(a, std::string("A.tsp")));
  EXPECT_EQ(list[1], std::make_pair(b, std::string("B.tsp")));
  EXPECT_EQ(list[2], std::make_pair(c, std::string("C.tsp")));
  EXPECT_TRUE(a != b && b != c && a != c);

  // Too small for even the header; too small for the entries.
  LINEPROVIDERLIST tiny{};
  tiny.dwTotalSize = sizeof(tiny) - 1;
  EXPECT_EQ(lineGetProviderList(0x00020000, &tiny), LINEERR_STRUCTURETOOSMALL);
  EXPECT_EQ(lineGetProviderList(0x00020000, nullptr), LINEERR_INVALPOINTER);
  // The structure is still one byte too small here, so this result also shows that the version is
  // judged before the size.
  EXPECT_EQ(lineGetProviderList(0x00050000, &tiny), LINEERR_INCOMPATIBLEAPIVERSION);

  // Removing the middle entry must close the gap. Entries count from 0, so C moves from index 2 to
  // index 1, and both values of index 2 must go; otherwise the count of 2 would disagree with the
  // key.
  ASSERT_EQ(lineRemoveProvider(b, nullptr), 0);
  EXPECT_EQ(test_dword("removes"), 1u);
  EXPECT_EQ(reg_text("NumProviders"), "2");
  EXPECT_EQ(reg_text("ProviderFilename1"), "C.tsp");
  EXPECT_EQ(reg_text("ProviderID1"), std::to_string(c));
  EXPECT_EQ(reg_text("ProviderFilename2"), "<none>");
  EXPECT_EQ(reg_text("ProviderID2"), "<none>");
  list = provider_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].second, "C.tsp");
  EXPECT_EQ(lineRemoveProvider(b, nullptr), LINEERR_INVALPARAM);

  // The list is read afresh: a value written behind TAPI's back shows.
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, host::kProvidersKey, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  // The size 6 is the five characters of the name and its null.
  RegSetValueExA(k, "ProviderFilename1", 0, REG_SZ, reinterpret_cast<const BYTE *>("Z.tsp"), 6);
  RegCloseKey(k);
  EXPECT_EQ(provider_list()[1].second, "Z.tsp");
}

TEST_F(TapiClient, AnInstallTheUiLibraryRefusesAddsNothing) {
  set_test_dword("refuse", 1);
  DWORD id = 0;
  EXPECT_EQ(lineAddProvider("A.tsp", nullptr, &id), LINEERR_OPERATIONFAILED);
  EXPECT_TRUE(provider_list().empty());
  // This is test_dword's value for "missing": the provider's install count was never written at
  // all.
  EXPECT_EQ(test_dword("installs"), 0xFFFFFFFFu) << "the provider was not installed";
  // The refusal is still set, yet these calls give other errors than LINEERR_OPERATIONFAILED: a
  // name with a path, a file that does not exist and a null result pointer are each told apart
  // from it.
  EXPECT_EQ(lineAddProvider("..\\A.tsp", nullptr, &id), LINEERR_INVALPARAM);
  EXPECT_EQ(lineAddProvider("Missing.tsp", nullptr, &id), LINEERR_NODRIVER);
  EXPECT_EQ(lineAddProvider("A.tsp", nullptr, nullptr), LINEERR_INVALPOINTER);
}

TEST_F(TapiClient, ConfigurationBlocksTravelToTheProviderInTheServiceAndBack) {
  DWORD id = 0;
  ASSERT_EQ(lineAddProvider("A.tsp", nullptr, &id), 0);
  ASSERT_EQ(lineConfigProvider(nullptr, id), 0);
  EXPECT_EQ(test_dword("result"), 0u);
  auto block = test_bytes("block");
  ASSERT_EQ(block.size(), 24u);
  // The block as the provider left it: process ID at byte 0, object ID at 4, the address it was
  // given at 8 and the object type at 16. The fields are copied out one by one because the byte
  // buffer has no type of its own.
  DWORD pid, object, type;
  unsigned long long addr;
  std::memcpy(&pid, block.data(), 4);
  std::memcpy(&object, block.data() + 4, 4);
  std::memcpy(&addr, block.data() + 8, 8);
  std::memcpy(&type, block.data() + 16, 4);
  EXPECT_NE(pid, static_cast<DWORD>(getpid())) << "the provider ran in the service";
  EXPECT_EQ(object, id);
  EXPECT_EQ(type, static_cast<DWORD>(TUISPIDLL_OBJECT_PROVIDERID));
  auto mine = test_bytes("caller_block");
  unsigned long long caller_addr = 0;
  std::memcpy(&caller_addr, mine.data(), 8);
  EXPECT_NE(addr, caller_addr) << "the address is the service's copy, not the caller's block";
  EXPECT_EQ(test_dword("result_null"), static_cast<DWORD>(LINEERR_INVALPOINTER));
  EXPECT_EQ(test_dword("result_empty"), static_cast<DWORD>(LINEERR_INVALPARAM));
  EXPECT_EQ(test_dword("result_big"), static_cast<DWORD>(LINEERR_INVALPARAM));

  EXPECT_EQ(lineConfigProvider(nullptr, id + 100), LINEERR_INVALPARAM);
  EXPECT_EQ(lineConfigDialog(7, nullptr, "tapi/line"), LINEERR_BADDEVICEID);

  // With the provider running, a line's dialog reaches it too.
  HLINEAPP app = 0;
  DWORD devices = 0;
  ASSERT_EQ(lineInitialize(&app, nullptr, [](DWORD, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}, "t",
                           &devices),
            0);
  // The single provider added above brings two lines, so device IDs 0 and 1 are valid and the
  // dialog below uses the last one.
  EXPECT_EQ(devices, 2u);
  ASSERT_EQ(lineConfigDialog(1, nullptr, "tapi/line"), 0);
  block = test_bytes("block");
  std::memcpy(&object, block.data() + 4, 4);
  std::memcpy(&type, block.data() + 16, 4);
  // For a line's dialog the object is the device ID, where the provider's dialog above passed the
  // permanent provider ID.
  EXPECT_EQ(object, 1u);
  EXPECT_EQ(type, static_cast<DWORD>(TUISPIDLL_OBJECT_LINEID));
  EXPECT_EQ(lineShutdown(app), 0);
}

TEST_F(TapiClient, AClientThatDiesReleasesItsLineApplication) {
  DWORD id = 0;
  ASSERT_EQ(lineAddProvider("A.tsp", nullptr, &id), 0);
  pid_t child = fork();
  if (child == 0) {
    HLINEAPP app = 0;
    DWORD devices = 0;
    LONG rc = lineInitialize(&app, nullptr, [](DWORD, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}, "dying",
                             &devices);
    // Leaves without lineShutdown and without running the test program's exit handlers in the
    // child, so the service can learn of the end only from the process being gone.
    _exit(rc == 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(test_dword("inits"), 1u);
  // The service notices the death in its own time, so this polls for up to 3000 times 10 ms, about
  // 30 seconds, and stops as soon as the count is 1.
  for (int i = 0; i < 3000 && test_dword("shutdowns") != 1u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test_dword("shutdowns"), 1u) << "the provider was shut down when its last client died";
}

TEST_F(TapiClient, MalformedMessagesAreRefusedAndTheServiceGoesOn) {
  // Started by a first client.
  DWORD id = 0;
  ASSERT_EQ(lineAddProvider("A.tsp", nullptr, &id), 0);
  const std::string path = root_ + "/run/tapisrv.sock";
  auto connect_raw = [&] {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    return fd;
  };
  // Reads one frame: a 4-byte length, then that many bytes. False means the connection ended or
  // failed before the frame was complete; a frame of length 0 still counts as an answer.
  auto answer = [](int fd, std::vector<uint8_t> *body) {
    uint32_t len = 0;
    if (recv(fd, &len, 4, MSG_WAITALL) != 4) return false;
    body->resize(len);
    return len == 0 || recv(fd, body->data(), len, MSG_WAITALL) == static_cast<ssize_t>(len);
  };
  std::vector<uint8_t> body;
  // The words are sent as they stand. The first is the frame's length in bytes without itself, the
  // second the request number: {4, 2} is request 2 with nothing after it, and {8, 1, 1000} is
  // request 1 announcing a string of 1000 bytes of which none follow.
  struct Case {
    const char *what;
    std::vector<uint32_t> words;
    uint32_t error;
  } cases[] = {
      {"shutdown without its handle", {4, 2}, static_cast<uint32_t>(LINEERR_INVALAPPHANDLE)},
      {"a string longer than its frame", {8, 1, 1000}, static_cast<uint32_t>(LINEERR_INVALPARAM)},
      {"a block of size 0", {16, 7, 1, 3, 0}, static_cast<uint32_t>(LINEERR_INVALPARAM)},
      {"a block longer than its frame", {16, 7, 1, 3, 100}, static_cast<uint32_t>(LINEERR_INVALPARAM)},
      {"an unknown request", {4, 99}, static_cast<uint32_t>(LINEERR_OPERATIONUNAVAIL)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case keeps one refused frame from affecting the next.
    int fd = connect_raw();
    ASSERT_EQ(send(fd, c.words.data(), c.words.size() * 4, 0), static_cast<ssize_t>(c.words.size() * 4));
    ASSERT_TRUE(answer(fd, &body));
    ASSERT_GE(body.size(), 4u);
    uint32_t err;
    // An answer's body begins with the 4-byte error code.
    std::memcpy(&err, body.data(), 4);
    EXPECT_EQ(err, c.error);
    close(fd);
  }
  // A frame over the limit ends the connection without an answer.
  int fd = connect_raw();
  // Only the length is sent, so the service has to decide on it alone; if it waited for the body,
  // the read below would not return.
  uint32_t huge = 0x7FFFFFFF;
  send(fd, &huge, 4, 0);
  EXPECT_FALSE(answer(fd, &body));
  close(fd);
  // The service still serves.
  auto list = provider_list();
  EXPECT_EQ(list.size(), 1u);
  ASSERT_EQ(lineConfigProvider(nullptr, id), 0);
}

TEST_F(TapiClient, TapictlListsAddsAndRemovesProviders) {
  // Runs the program through the shell and returns its standard output. The code is -1 if it could
  // not be started or did not exit normally; a status of -1 does not count as a normal exit
  // either.
  auto tapictl = [&](const std::string &args, int *code) {
    FILE *p = popen(("TLV_UI=headless " + bin_ + "/tapictl " + args).c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p)) out += buf;
    int st = p ? pclose(p) : -1;
    *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  };
  int code = -1;
  std::string out = tapictl("add B.tsp", &code);
  EXPECT_EQ(code, 0) << out;
  unsigned long id = 0;
  // The ID is assigned at run time, so it is taken from the program's message for the commands
  // that follow.
  ASSERT_EQ(std::sscanf(out.c_str(), "added B.tsp as provider %lu", &id), 1) << out;
  out = tapictl("providers", &code);
  EXPECT_EQ(out, std::to_string(id) + "  B.tsp\n");
  out = tapictl("config " + std::to_string(id), &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(test_dword("caller_pid"), static_cast<DWORD>(getpid())) << "the dialog ran in tapictl";
  out = tapictl("remove " + std::to_string(id), &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(tapictl("providers", &code), "");
  out = tapictl("remove " + std::to_string(id), &code);
  EXPECT_EQ(code, 1);
  // 0x80000032 is LINEERR_INVALPARAM, the same error lineRemoveProvider gives for a provider
  // already removed.
  EXPECT_NE(out.find("failed 0x80000032"), std::string::npos) << out;
}

} // namespace
