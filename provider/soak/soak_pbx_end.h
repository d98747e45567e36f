// The soak's round end at the PBX's side: every party the stand-in's call
// model still has hangs up.
#pragma once

#include <cstddef>

#include "pbx/standin.h"

namespace soak {

// Hangs up every party of the model's calls, conferences and parked
// parties, a few passes while some are left. Returns how many are left
// (calls, conferences and parked parties); waits up to wait_ms in all.
std::size_t hang_up_at_pbx(pbx::StandIn &pbx, int wait_ms);

}  // namespace soak
