// One member of a zip archive that came from outside (the HSM's zipped logs) into a local file. The
// archive is outside input: the member's declared size is bounded before anything is written, and a member
// whose bytes disagree with its declared size or checksum is refused. The output file is written whole or
// not at all (a temporary file beside it, renamed at the end), so a refused member leaves nothing behind.
// Built as its own static target, qelvo_zip (libzip), for the programs that need it.
#pragma once

#include <cstdint>
#include <string>

namespace qelvo_common {

enum class ZipResult {
  kOk = 0,
  kCannotOpen,   // the archive file cannot be read
  kNotZip,       // not a zip archive, or its directories disagree
  kNoMember,     // no member of that name
  kTooLarge,     // the member declares more than the bound
  kDamaged,      // the member's bytes do not match its declared size or checksum, or do not inflate
  kCannotWrite,  // the output file cannot be written
};

// A short English text for a result ("Zip member is damaged.").
const char *ZipResultText(ZipResult result);

// Extracts `member` of the archive at `zip_path` to `out_path` (replacing a file there only on success).
ZipResult ExtractZipMember(const std::string &zip_path, const std::string &member, const std::string &out_path,
                           uint64_t max_size);

}  // namespace qelvo_common
