// Files written whole or not at all.
//
//   if (!qelvo::WriteWholeFile("/home/u/.config/x/list.ini", text, 0600)) ...;  // the old file stays as it was
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qelvo {

// Writes `bytes` to a temporary file in the folder of `path`, with mode `mode`, flushes it to the disk and
// renames it over `path`: a reader sees the old file or the new one, never a part. False, with `path` as it
// was and no temporary file left, when any step fails. The folder must exist.
bool WriteWholeFile(const std::string &path, std::string_view bytes, mode_t mode);

}  // namespace qelvo
