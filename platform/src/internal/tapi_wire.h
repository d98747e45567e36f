// The wire between TAPI's client library (tapi32) and the telephony service
// (tapisrv): the frames of the service control wire (internal/services.h)
// on a Unix socket of their own under <root>/run.
#pragma once

#include "internal/services.h"

#include <string>

namespace plat::tapi {

enum Op : uint32_t {
  OpInitialize = 1, // app name -> error, line app, devices
  OpShutdown,       // line app -> error
  OpProviderUI,     // file name or NULL, provider ID -> error, UI library, next ID
  OpLineUI,         // device ID -> error, UI library
  OpAddProvider,    // file name -> error, provider ID
  OpRemoveProvider, // provider ID -> error
  OpUiRequest,      // object ID, object type, block -> error, block
};

// The largest block a UI library may exchange with its provider.
constexpr uint32_t kMaxUiBlock = 128 * 1024;

// Native path of the telephony service's socket.
std::string socket_path();

} // namespace plat::tapi
