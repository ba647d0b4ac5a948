// The HSM's wall clock: seconds since 1970, UTC. Tests move it forward through the control command "clock"
// (token expirations, object times) instead of waiting for real time to pass.
#pragma once

#include <cstdint>

namespace hsmemu {

int64_t NowSeconds();

}  // namespace hsmemu
