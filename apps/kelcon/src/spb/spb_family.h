// What the SPB screens share.
#pragma once

#include <cstdint>

namespace kelcon {

// "Use CIP(y/[n]):": the CIP family's flag for yes, 0 otherwise.
int32_t AskUseCip();

}  // namespace kelcon
