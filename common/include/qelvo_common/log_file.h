// Opening a log file for appending, safely: logs may hold user names, addresses and operation details,
// so they are private to their owner, and a link planted at the log's path never redirects them.
#pragma once

#include <cstdio>

namespace qelvo {

// Opens (creating it with mode 0600 when missing) `path` for appending, close-on-exec. A symbolic
// link at the path is never followed, and anything but a regular file is refused, as is a file that
// another user owns (EACCES); an existing log of the caller's own that others may read is made private.
// Null (errno set) when it cannot be used.
FILE *OpenLogFile(const char *path);

}  // namespace qelvo
