// What the SPB screens share.
#pragma once

#include <cstdint>

namespace kelcon {

// "Operation cancelled!" on standard error; returns 1.
int SpbCancelled();
// "Use CIP(y/[n]):": the CIP family's flag for yes, 0 otherwise.
int32_t AskUseCip();

}  // namespace kelcon
