// TAPI 2.x definitions as the provider, its UI library and the TAPI host use
// them: handles, line and phone structures, constants, result codes and
// message numbers. The service-provider side (TSPI) is in tspi.h.
#pragma once

#include "tapi/types.h"
#include "tapi/errors.h"
#include "tapi/messages.h"
#include "tapi/line_consts.h"
#include "tapi/line_structs.h"
#include "tapi/phone_consts.h"
#include "tapi/phone_structs.h"
#if __has_include("tapi/client.h")
#include "tapi/client.h"
#endif
