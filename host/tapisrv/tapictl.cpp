// tapictl: TAPI's provider list and the providers' dialogs for a person, as
// the telephony control panel offers them:
//   tapictl providers              the listed providers and their IDs
//   tapictl add <file>             adds a provider from the system directory
//   tapictl remove <id>            removes a provider
//   tapictl config <id>            the provider's configuration dialog
//   tapictl lineconfig <device>    a line's configuration dialog
//   tapictl install                sets the root up for the above: TapiSrv
//                                  registered, TAPI's library, the provider
//                                  file TLV_TSP.tsp, its UI library and the
//                                  help control in the system directory
// It talks to the root's telephony service, starting it when stopped.
#include <host/log_watch.h>
#include <host/names.h>
#include <host/setup.h>
#include <host/telephony_setup.h>
#include <plat/platform.h>
#include <tapi.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The provider's logs from the start of the command: a failure shows the
// records that say why.
host::LogWatch g_watch;

int usage() {
  std::fprintf(stderr,
               "usage: tapictl providers | add <file> | remove <id> | config <id> | lineconfig <device> | install\n");
  return 2;
}

int result(const char *what, LONG rc) {
  if (rc == 0) {
    std::printf("%s: done\n", what);
    return 0;
  }
  std::printf("%s: failed 0x%08lX %s\n", what, static_cast<unsigned long>(static_cast<DWORD>(rc)),
              host::error_name(rc).c_str());
  std::string why = host::format_records(g_watch.fresh(), "  ");
  if (!why.empty()) std::printf("  the provider's logs say:\n%s", why.c_str());
  return 1;
}

bool number(const char *text, DWORD *out) {
  char *end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (!end || *end || end == text || v > 0xFFFFFFFFul) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  g_watch.mark();
  const std::string cmd = argv[1];
  if (cmd == "providers" && argc == 2) {
    LINEPROVIDERLIST probe{};
    probe.dwTotalSize = sizeof(probe);
    LONG rc = lineGetProviderList(0x00020000, &probe);
    if (rc != 0) return result("providers", rc);
    std::vector<unsigned long long> store((probe.dwNeededSize + 7) / 8 + 1);
    auto *list = reinterpret_cast<LPLINEPROVIDERLIST>(store.data());
    list->dwTotalSize = probe.dwNeededSize;
    rc = lineGetProviderList(0x00020000, list);
    if (rc != 0) return result("providers", rc);
    const char *base = reinterpret_cast<const char *>(list);
    for (DWORD i = 0; i < list->dwNumProviders; ++i) {
      LINEPROVIDERENTRY e;
      std::memcpy(&e, base + list->dwProviderListOffset + i * sizeof(e), sizeof(e));
      std::printf("%lu  %.*s\n", static_cast<unsigned long>(e.dwPermanentProviderID),
                  static_cast<int>(e.dwProviderFilenameSize), base + e.dwProviderFilenameOffset);
    }
    return 0;
  }
  if (cmd == "install" && argc == 2) {
    // What an installation leaves on a Windows machine, from this build.
    const std::string bin = host::bin_dir();
    std::string why;
    if (host::install_telephony_service(bin, &why) != 0 || host::place_provider(bin, "TLV_TSP.so", "TLV_TSP.tsp", &why) != 0 ||
        host::install_ui_library(bin, &why) != 0) {
      std::fprintf(stderr, "install: %s\n", why.c_str());
      return 1;
    }
    std::printf("TapiSrv registered; tapi32, TLV_TSP.tsp, TLV_TSPUI and hhctrl placed in %s\n", plat_SystemDir().c_str());
    return 0;
  }
  if (argc != 3) return usage();
  DWORD n = 0;
  if (cmd == "add") {
    LONG rc = lineAddProvider(argv[2], nullptr, &n);
    if (rc == 0) std::printf("added %s as provider %lu\n", argv[2], static_cast<unsigned long>(n));
    return result("add", rc);
  }
  if (!number(argv[2], &n)) return usage();
  if (cmd == "remove") return result("remove", lineRemoveProvider(n, nullptr));
  if (cmd == "config") return result("config", lineConfigProvider(nullptr, n));
  if (cmd == "lineconfig") {
    // A line exists while the providers run: this program holds TAPI open
    // for the dialog's time.
    HLINEAPP app = 0;
    DWORD devices = 0;
    LONG rc = lineInitialize(&app, GetModuleHandleA(nullptr),
                             [](DWORD, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}, "tapictl", &devices);
    if (rc != 0) return result("lineconfig", rc);
    rc = lineConfigDialog(n, nullptr, "tapi/line");
    lineShutdown(app);
    return result("lineconfig", rc);
  }
  return usage();
}
