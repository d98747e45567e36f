// Where the telephony service listens, shared by tapi32 and tapisrv.
#include "internal/tapi_wire.h"
#include "plat/platform.h"

namespace plat::tapi {
std::string socket_path() { return plat_RootDir() + "/run/tapisrv.sock"; }
} // namespace plat::tapi
