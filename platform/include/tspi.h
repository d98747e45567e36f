// The service-provider interface of TAPI 2.x, on top of tapi.h: the TSPI
// handles, callbacks and messages, and the TSPI_* / TUISPI_* entry points.
#pragma once

#include "tapi.h"
#include "tapi/tspi_types.h"
#include "tapi/tspi_entries.h"
