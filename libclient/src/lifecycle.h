// What DInitialize and DFinalize ask of the other modules of the library.
#pragma once

#include <string>

namespace qelvo {

// Session cache: close every cached connection (last DFinalize, under the initialisation lock).
void CacheReleaseAll();
// Load balancing: start with the ";"-separated list files (DInitialize), stop (last DFinalize, under
// the cache lock).
void LoadBalanceStart(const std::string &list_files);
void LoadBalanceStop();
// HSM discovery: the SLP handle. SlpOpen returns false when it cannot be opened.
bool SlpOpen();
void SlpClose();

}  // namespace qelvo
