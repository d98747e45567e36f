// tlvinst: plays the installer's script for the setup library TLV_INST.
//   tlvinst <Export> [argument]
// loads TLV_INST from beside this program (else from the system directory),
// calls the export by name and prints its answer; exit 0 for true, 1 for
// false, 2 when the library or the export cannot be found.
#include "plat/services.h"
#include "windows.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char *const kNoArgument[] = {"AddTsp32",         "RemoveTsp",        "RemoveOldTsp",     "CheckTspInstalled",
                                   "CheckSvcRegisted", "CheckSvcRunning",  "StopKeelholdSvc",  "StartKeelholdSvc",
                                   "StopTapiSrvSvc",   "StartTapiSrvSvc"};

HMODULE load_library() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    // Its Windows name, or the name it was built under.
    if (HMODULE lib = LoadLibraryA((dir + "/TLV_INST.dll").c_str())) return lib;
  }
  return LoadLibraryA("TLV_INST.dll");
}

} // namespace

int main(int argc, char **argv) {
  plat_UseTestTimescale();
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: tlvinst <Export> [argument]\n");
    return 2;
  }
  HMODULE lib = load_library();
  if (!lib) {
    std::fprintf(stderr, "tlvinst: TLV_INST not found\n");
    return 2;
  }
  BOOL result = FALSE;
  if (std::strcmp(argv[1], "RepairKeelholdSvc") == 0) {
    auto fn = reinterpret_cast<BOOL(WINAPI *)(const char *)>(GetProcAddress(lib, argv[1]));
    if (!fn || argc != 3) {
      std::fprintf(stderr, "tlvinst: RepairKeelholdSvc <path>\n");
      return 2;
    }
    result = fn(argv[2]);
  } else {
    bool known = false;
    for (const char *name : kNoArgument) known = known || std::strcmp(name, argv[1]) == 0;
    auto fn = reinterpret_cast<BOOL(WINAPI *)()>(GetProcAddress(lib, argv[1]));
    if (!known || !fn || argc != 2) {
      std::fprintf(stderr, "tlvinst: no export %s without an argument\n", argv[1]);
      return 2;
    }
    result = fn();
  }
  std::printf("%s %d\n", argv[1], result ? 1 : 0);
  // The library stays loaded: a worker that outlived its wait may still run in it.
  return result ? 0 : 1;
}
