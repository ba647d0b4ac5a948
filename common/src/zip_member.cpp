/*
 * Extracts one named member of a zip archive to a file and reports the outcome as a ZipResult.
 * ExtractZipMember checks the declared size against the caller's limit before any output exists,
 * then Copy streams the data into a staged file and holds it to that same size. The output is
 * committed after a complete copy, so an earlier failure returns without a commit.
 */
#include "qelvo_common/zip_member.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "qelvo_common/new_file.h"

namespace qelvo_common {
namespace {

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using Member = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

// write() may take fewer bytes than asked, so the pointer and the count move on by what was
// accepted until nothing is left; an interrupted call is repeated.
bool WriteAll(int fd, const uint8_t *data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies the member to `fd`, checking its length against the declared size (libzip checks the CRC).
ZipResult Copy(zip_file_t *in, uint64_t declared, int fd) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(in, buf.data(), buf.size());
    if (n < 0) return ZipResult::kDamaged;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Tested before the write, so no more than `declared` bytes reach `fd`. With 100000 declared,
    // full reads give 65536 and then 34464 bytes; one more byte makes 100001 and ends as kDamaged.
    if (total > declared) return ZipResult::kDamaged;
    if (!WriteAll(fd, buf.data(), static_cast<size_t>(n))) return ZipResult::kCannotWrite;
  }
  return total == declared ? ZipResult::kOk : ZipResult::kDamaged;
}

}  // namespace

const char *ZipResultText(ZipResult result) {
  switch (result) {
    case ZipResult::kOk: return "Zip member extracted.";
    case ZipResult::kCannotOpen: return "Zip file cannot be opened.";
    case ZipResult::kNotZip: return "Not a zip file.";
    case ZipResult::kNoMember: return "Zip member not found.";
    case ZipResult::kTooLarge: return "Zip member is too large.";
    case ZipResult::kDamaged: return "Zip member is damaged.";
    case ZipResult::kCannotWrite: return "Output file cannot be written.";
  }
  return "Unknown zip result.";
}

ZipResult ExtractZipMember(const std::string &zip_path, const std::string &member, const std::string &out_path,
                           uint64_t max_size) {
  if (access(zip_path.c_str(), R_OK) != 0) return ZipResult::kCannotOpen;
  int error = 0;
  Archive archive(zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error), zip_discard);
  if (!archive) return error == ZIP_ER_OPEN || error == ZIP_ER_READ ? ZipResult::kCannotOpen : ZipResult::kNotZip;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(archive.get(), member.c_str(), ZIP_FL_ENC_GUESS, &st) != 0) return ZipResult::kNoMember;
  if ((st.valid & ZIP_STAT_SIZE) == 0) return ZipResult::kDamaged;
  if (st.size > max_size) return ZipResult::kTooLarge;
  // Opened by the index that zip_stat found, so the entry read is the one whose size was checked.
  // `in` is declared after `archive` and is therefore closed before it.
  Member in(zip_fopen_index(archive.get(), st.index, 0), zip_fclose);
  if (!in) return ZipResult::kDamaged;

  // What the archive holds comes from outside: the member appears whole, its owner's alone, or not at all.
  qelvo::StagedFile out;
  if (!out.Open(out_path, 0600)) return ZipResult::kCannotWrite;
  ZipResult result = Copy(in.get(), st.size, out.fd());
  if (result == ZipResult::kOk && !out.Commit()) result = ZipResult::kCannotWrite;
  return result;
}

}  // namespace qelvo_common
