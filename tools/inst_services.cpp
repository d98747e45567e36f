// The setup library's service routines: the state of a service, stopping,
// starting, and repairing the keep-alive service's program path.
//
// Stopping and starting wait, bounded, until the service has stopped or
// runs: a pending state is not yet done, and the installer's next step
// (removing files, removing the provider) counts on it.
#include "inst.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const DWORD kSettleMs = 60000;
const DWORD kPollMs = 250;

struct Handles {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  ~Handles() {
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
};

bool open(const char *name, DWORD manager_access, DWORD service_access, Handles *h) {
  h->manager = OpenSCManagerA(nullptr, nullptr, manager_access);
  if (!h->manager) return false;
  h->service = OpenServiceA(h->manager, name, service_access);
  return h->service != nullptr;
}

bool pending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING ||
         state == SERVICE_PAUSE_PENDING;
}

// The service's state once it is no longer pending, or after the bound; 0
// when it cannot be read.
DWORD settled(SC_HANDLE service) {
  for (DWORD waited = 0;; waited += kPollMs) {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(service, &st)) return 0;
    if (!pending(st.dwCurrentState) || waited >= kSettleMs) return st.dwCurrentState;
    Sleep(kPollMs);
  }
}

} // namespace

DWORD inst_ServiceState(const char *name) {
  Handles h;
  if (!open(name, GENERIC_EXECUTE, SERVICE_QUERY_STATUS, &h)) return 0;
  SERVICE_STATUS st{};
  return QueryServiceStatus(h.service, &st) ? st.dwCurrentState : 0;
}

DWORD inst_StopService(const char *name) {
  Handles h;
  if (!open(name, GENERIC_EXECUTE, SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS, &h)) return INST_FAILED;
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(h.service, &st)) return INST_FAILED;
  if (st.dwCurrentState == SERVICE_STOPPED) return INST_NOTHING;
  DWORD state = settled(h.service);
  if (state == SERVICE_STOPPED) return INST_DONE;
  if (state != SERVICE_RUNNING && state != SERVICE_PAUSED) return INST_FAILED;
  if (!ControlService(h.service, SERVICE_CONTROL_STOP, &st)) return INST_FAILED;
  return settled(h.service) == SERVICE_STOPPED ? INST_DONE : INST_FAILED;
}

DWORD inst_StartService(const char *name) {
  Handles h;
  if (!open(name, GENERIC_EXECUTE, SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS, &h)) return INST_FAILED;
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(h.service, &st)) return INST_FAILED;
  if (st.dwCurrentState == SERVICE_RUNNING) return INST_NOTHING;
  DWORD state = settled(h.service);
  if (state == SERVICE_RUNNING) return INST_DONE;
  if (state != SERVICE_STOPPED) return INST_FAILED;
  if (!StartServiceA(h.service, 0, nullptr)) return INST_FAILED;
  return settled(h.service) == SERVICE_RUNNING ? INST_DONE : INST_FAILED;
}

// The given path becomes the program of a service that the manager starts
// by itself, so only an absolute path to an existing Keelhold.exe is
// taken, and it is written quoted (a blank in an unquoted path would let
// "C:\Program.exe" run instead). The installer may pass it quoted already,
// as Keelsetup writes it: one pair of quotes around it is taken off.
DWORD inst_RepairKeelhold(const char *given) {
  if (!given) return INST_FAILED;
  std::string bare = given;
  if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') bare = bare.substr(1, bare.size() - 2);
  const char *path = bare.c_str();
  if (bare.size() < 4 || bare.find('"') != std::string::npos || !std::isalpha(static_cast<unsigned char>(path[0])) ||
      path[1] != ':' || path[2] != '\\')
    return INST_FAILED;
  const char *file = std::strrchr(path, '\\') + 1;
  if (strcasecmp(file, "Keelhold.exe") != 0) return INST_FAILED;
  DWORD attrs = GetFileAttributesA(path);
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return INST_FAILED;
  const std::string quoted = std::string("\"") + path + "\"";
  if (quoted.size() > MAX_PATH - 1) return INST_FAILED;

  Handles h;
  h.manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!h.manager) return INST_FAILED;
  h.service = OpenServiceA(h.manager, "Keelhold", SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG);
  if (!h.service) return INST_FAILED;
  DWORD needed = 0;
  if (QueryServiceConfigA(h.service, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return INST_FAILED;
  auto *config = static_cast<QUERY_SERVICE_CONFIGA *>(std::calloc(1, needed));
  if (!config) return INST_FAILED;
  DWORD result = INST_FAILED;
  if (QueryServiceConfigA(h.service, config, needed, &needed)) {
    const char *current = config->lpBinaryPathName ? config->lpBinaryPathName : "";
    if (strcasecmp(current, quoted.c_str()) == 0) result = INST_NOTHING;
    else if (ChangeServiceConfigA(h.service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, quoted.c_str(),
                                  nullptr, nullptr, nullptr, nullptr, nullptr, config->lpDisplayName))
      result = INST_DONE;
  }
  std::free(config);
  return result;
}
