// Shared between the files of the load-balancing module.
#pragma once

#include <cstdint>

namespace qelvo {

// seams::NowMs() of the last reading of the list files (0: never).
int64_t LbLastReadMs();
void LbSetLastReadMs(int64_t ms);

// The number of servers of all installed lists (cache lock held).
uint32_t LbServerTotalLocked();

}  // namespace qelvo
