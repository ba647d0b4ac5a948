/*
 * Copies a document into a staged file beside it and swaps that file in with one rename, using
 * positional I/O that leaves descriptor offsets alone. Prepare() resolves the real path, records
 * mode, owner and group, and creates the staged file. The caller then fills it through fd() or
 * path(), and Commit() applies the recorded attributes before renaming. CopyFileStart() turns to
 * WriteFileRange() when the kernel refuses to copy.
 */
#include "core/pdfsign/file_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "qelvo_common/http_client.h"

namespace fennik::pdfsign {

// The bytes go after what `out` already holds. After a failed read `out` stays enlarged, so its
// contents must be discarded.
bool ReadFileRange(int fd, int64_t offset, int64_t length, std::string *out) {
  if (length < 0) return false;
  const size_t start = out->size();
  out->resize(start + static_cast<size_t>(length));
  for (int64_t done = 0; done < length;) {
    const ssize_t n = pread(fd, out->data() + start + done, static_cast<size_t>(length - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early: asking for 100 bytes at offset 950 of a 1000-byte file gets
    // 50, then fails here.
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

bool WriteFileRange(int fd, int64_t offset, const std::string &bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool CopyFileStart(int from, int to, int64_t length, const qelvo::http::CancelSource *cancel, Failure *failure) {
  // Pieces small enough that a cancel is seen soon, large enough to cost nothing.
  constexpr int64_t kPiece = 8 << 20;
  bool in_kernel = true;
  std::string buffer;
  for (int64_t done = 0; done < length;) {
    if (cancel != nullptr && cancel->cancelled()) {
      *failure = CancelledFailure();
      return false;
    }
    // A 20 MiB copy goes as 8, 8 and 4 MiB, with the cancel checked before each piece.
    const size_t want = static_cast<size_t>(std::min(kPiece, length - done));
    ssize_t n;
    if (in_kernel) {
      // Explicit offsets keep both file positions still, so `done` alone tracks progress and the
      // fallback can resume at the same byte.
      off64_t in = done, out = done;
      n = copy_file_range(from, &in, to, &out, want, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
        in_kernel = false;  // a file system or a kernel that cannot: through our own buffer
        continue;
      }
    } else {
      buffer.resize(want);
      n = pread(from, buffer.data(), want, done);
      // Trimmed to what was read, or a short read would also write stale bytes from the buffer's
      // tail.
      if (n > 0) buffer.resize(static_cast<size_t>(n));
      if (n > 0 && !WriteFileRange(to, done, buffer)) n = -1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *failure = n < 0 ? FileFailure("copy the document", errno) : FileFailure("the document became shorter", EIO);
      return false;
    }
    done += n;
  }
  return true;
}

bool CanOpenForWriting(const std::string &path, bool read_too, Failure *failure) {
  // Without O_CREAT or O_TRUNC the probe cannot create or empty a file, and O_NONBLOCK keeps a
  // pipe from blocking the open.
  const int fd = open(path.c_str(), (read_too ? O_RDWR : O_WRONLY) | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *failure = FileFailure("open for writing", errno);
    return false;
  }
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) *failure = FileFailure("not a regular file", EINVAL);
  return regular;
}

bool DocumentCopy::Prepare(const std::string &path, Failure *failure) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) {
    *failure = FileFailure("realpath", errno);
    return false;
  }
  // The resolved path is kept because a rename onto a symbolic link would replace the link and not
  // the file it names.
  document_ = real;
  const int source = open(real, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (source < 0) {
    *failure = FileFailure("open", errno);
    return false;
  }
  struct stat st {};
  if (fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) {
    *failure = FileFailure("not a regular file", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    close(source);
    return false;
  }
  // Only the permission, set-id and sticky bits are kept: 0100644 becomes 0644.
  mode_ = st.st_mode & 07777;
  uid_ = st.st_uid;
  gid_ = st.st_gid;

  // Private to the owner while it is being filled; Commit() sets the real mode.
  if (!copy_.Open(document_, 0600)) {
    *failure = FileFailure("create the copy", errno);
    close(source);
    return false;
  }
  close(source);
  return true;
}

void DocumentCopy::StartWriteback() const {
  // A length of 0 means up to the end of the file. The result is ignored because this only gives
  // the disk a head start.
  if (copy_.fd() >= 0) sync_file_range(copy_.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool DocumentCopy::Commit(Failure *failure) {
  if (copy_.fd() < 0) return false;
  // The owner is kept where we may set it (root, or our own file); the group where we belong to it.
  if (fchown(copy_.fd(), uid_, gid_) != 0) (void)!fchown(copy_.fd(), static_cast<uid_t>(-1), gid_);
  // This follows fchown because changing the owner can clear the set-id bits. A failure here stops
  // the commit, while a failed fchown does not.
  if (fchmod(copy_.fd(), mode_) != 0) {
    *failure = FileFailure("fchmod", errno);
    return false;
  }
  if (!copy_.Commit()) {
    *failure = FileFailure("rename", errno);
    return false;
  }
  return true;
}

}  // namespace fennik::pdfsign
