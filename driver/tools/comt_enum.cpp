// comt_enum: counts a PBX's extensions, trunks and virtual extensions through
// the link driver, loaded by name from the system directory as the provider
// loads it.
//
//   comt_enum --with-standin     start the PBX stand-in (pbxstandin, next to
//                                this program) on a free port and ask it
//   comt_enum ADDRESS PORT       ask the PBX at ADDRESS:PORT
#include <windows.h>
#include <winsock2.h>

#include "k7qxcomm.h"
#include "plat/platform.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

static fs::path ProgramDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The driver is loaded from the system directory; a fresh root has none yet.
static void InstallDriver()
{
  fs::path sysdir = plat_SystemDir();
  fs::create_directories(sysdir);
  fs::path target = sysdir / "TLV_COMT.so";
  if (!fs::exists(target))
    fs::copy_file(ProgramDir() / "TLV_COMT.so", target);
}

// Starts "pbxstandin --port 0 --print-port" and reads the port it prints.
static pid_t StartStandIn(unsigned *port)
{
  int out[2];
  if (pipe(out) != 0)
    return -1;
  std::string prog = (ProgramDir() / "pbxstandin").string();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(prog.c_str(), prog.c_str(), "--port", "0", "--print-port", (char *)NULL);
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return -1;
  }
  FILE *in = fdopen(out[0], "r");
  char line[128] = {0};
  *port = 0;
  if (in != NULL && fgets(line, sizeof(line), in) != NULL) {
    for (char *p = line; *p; p++) {
      if (*p >= '0' && *p <= '9') {
        *port = (unsigned)strtoul(p, NULL, 10);
        break;
      }
    }
  }
  // The stand-in may go on writing; its output is not needed any more.
  if (in != NULL)
    fclose(in);
  if (*port == 0 || *port > 65535) {
    kill(pid, SIGTERM);
    waitpid(pid, NULL, 0);
    return -1;
  }
  return pid;
}

static void Usage()
{
  fprintf(stderr, "usage: comt_enum --with-standin\n       comt_enum ADDRESS PORT\n");
}

int main(int argc, char **argv)
{
  std::string address;
  unsigned port = 0;
  pid_t standin = -1;
  if (argc == 2 && std::string(argv[1]) == "--with-standin") {
    standin = StartStandIn(&port);
    if (standin < 0) {
      fprintf(stderr, "comt_enum: the PBX stand-in (%s) did not start\n", (ProgramDir() / "pbxstandin").c_str());
      return 1;
    }
    address = "127.0.0.1";
    printf("PBX stand-in listening on 127.0.0.1:%u\n", port);
    fflush(stdout); // before the stand-in's own lines
  } else if (argc == 3) {
    address = argv[1];
    port = (unsigned)strtoul(argv[2], NULL, 10);
  } else {
    Usage();
    return 2;
  }

  int rc = 1;
  WSADATA wsa;
  InstallDriver();
  HMODULE driver = NULL;
  if (WSAStartup(MAKEWORD(1, 1), &wsa) != 0) {
    fprintf(stderr, "comt_enum: the socket layer did not start\n");
  } else if ((driver = LoadLibraryA(K7QXCOMM_DLLNAME)) == NULL) {
    fprintf(stderr, "comt_enum: %s not found in %s\n", K7QXCOMM_DLLNAME, plat_SystemDir().c_str());
  } else {
    auto enumDevices =
        reinterpret_cast<K7QXCOMM_ENUMDEVICES_FN>(GetProcAddress(driver, "K7QX_COMM_enumDevices"));
    K7QXCOMM_PBXADDR addr;
    memset(&addr, 0, sizeof(addr));
    strncpy(addr.pbx_ipaddr, address.c_str(), sizeof(addr.pbx_ipaddr) - 1);
    addr.pbx_port = port;
    K7QXCOMM_DEVCOUNTS counts = {0, 0, 0};
    K7QXCOMM_ERR err = {0, 0};
    if (enumDevices == nullptr) {
      fprintf(stderr, "comt_enum: K7QX_COMM_enumDevices not exported\n");
    } else if (enumDevices(&addr, &counts, &err) != 0) {
      fprintf(stderr, "comt_enum: enumeration failed: code 0x%04X, detail %d\n", (unsigned)err.code,
              (int)err.detail);
    } else {
      printf("extensions:         %d\n", (int)counts.ext_count);
      printf("trunks:             %d\n", (int)counts.trunk_count);
      printf("virtual extensions: %d\n", (int)counts.vext_count);
      rc = 0;
    }
    FreeLibrary(driver);
  }
  WSACleanup();

  if (standin > 0) {
    kill(standin, SIGTERM);
    waitpid(standin, NULL, 0);
  }
  return rc;
}
