// What DInitialize and DFinalize ask of the other modules of the library.
#pragma once

#include <string>

namespace qelvo {

// The session cache's part (CacheReleaseAll) is in cache/cache.h.
// Load balancing: start with the ";"-separated list files (DInitialize), stop (last DFinalize, under
// the cache lock).
void LoadBalanceStart(const std::string &list_files);
void LoadBalanceStop();
// HSM discovery: the SLP handle. SlpOpen returns false when it cannot be opened.
bool SlpOpen();
void SlpClose();

}  // namespace qelvo
