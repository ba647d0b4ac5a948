// Signing never writes into the user's document: it writes the signed document as a new file in the
// document's own folder (the original bytes, then the update), and that file replaces the document (one rename, with the document's mode and owner) only once it is
// complete. Whatever fails before that leaves the document byte for byte as it was.
#pragma once

#include <cstdint>
#include <string>

#include "core/pdfsign/failure.h"
#include "qelvo_common/new_file.h"

namespace qelvo::http {
class CancelSource;
}

namespace fennik::pdfsign {

class DocumentCopy {
 public:
  DocumentCopy() = default;
  // The copy is removed unless Commit() put it in place.
  DocumentCopy(const DocumentCopy &) = delete;
  DocumentCopy &operator=(const DocumentCopy &) = delete;

  // Makes the copy's file, empty, in the folder of the regular file at `path` (a link is followed: the
  // file it names is the document). False when the document is not a regular file or the folder takes
  // no new file.
  bool Prepare(const std::string &path, Failure *failure);
  const std::string &document() const { return document_; }  // the document's real path
  const std::string &path() const { return copy_.temporary_path(); }
  int fd() const { return copy_.fd(); }

  // Starts writing what the copy holds to disk, without waiting, so that Commit() later waits less.
  void StartWriteback() const;
  // Flushes the copy to disk, gives it the document's mode and owner and renames it over the document.
  bool Commit(Failure *failure);

 private:
  std::string document_;
  qelvo::StagedFile copy_;
  unsigned mode_ = 0;
  unsigned uid_ = 0, gid_ = 0;
};

// Appends `length` bytes of the file at `offset` to `out`; false when they cannot all be read.
bool ReadFileRange(int fd, int64_t offset, int64_t length, std::string *out);
// Writes `bytes` at `offset`; false when they cannot all be written.
bool WriteFileRange(int fd, int64_t offset, const std::string &bytes);
// Copies the first `length` bytes of `from` to the start of `to`, in the kernel where it can, and in
// pieces between which a `cancel` that fired stops it. False, with the reason, when it cannot all be copied.
bool CopyFileStart(int from, int to, int64_t length, const qelvo::http::CancelSource *cancel, Failure *failure);

// Whether `path` names a regular file that can be opened for appending (and, with `read_too`, for reading
// as well): not a folder, a device or a pipe, not read-only to us, not on a read-only file system.
// Nothing is created or changed.
bool CanOpenForWriting(const std::string &path, bool read_too, Failure *failure);

}  // namespace fennik::pdfsign
