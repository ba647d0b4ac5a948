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

bool ReadFileRange(int fd, int64_t offset, int64_t length, std::string *out) {
  if (length < 0) return false;
  const size_t start = out->size();
  out->resize(start + static_cast<size_t>(length));
  for (int64_t done = 0; done < length;) {
    const ssize_t n = pread(fd, out->data() + start + done, static_cast<size_t>(length - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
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
    const size_t want = static_cast<size_t>(std::min(kPiece, length - done));
    ssize_t n;
    if (in_kernel) {
      off64_t in = done, out = done;
      n = copy_file_range(from, &in, to, &out, want, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
        in_kernel = false;  // a file system or a kernel that cannot: through our own buffer
        continue;
      }
    } else {
      buffer.resize(want);
      n = pread(from, buffer.data(), want, done);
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

DocumentCopy::~DocumentCopy() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !copy_.empty()) unlink(copy_.c_str());
}

bool DocumentCopy::Prepare(const std::string &path, Failure *failure) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) {
    *failure = FileFailure("realpath", errno);
    return false;
  }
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
  mode_ = st.st_mode & 07777;
  uid_ = st.st_uid;
  gid_ = st.st_gid;

  const size_t slash = document_.rfind('/');
  std::string name = document_.substr(0, slash + 1) + "." + document_.substr(slash + 1) + ".XXXXXX";
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) {
    *failure = FileFailure("create the copy", errno);
    close(source);
    return false;
  }
  copy_ = name;
  close(source);
  return true;
}

void DocumentCopy::StartWriteback() const {
  if (fd_ >= 0) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool DocumentCopy::Commit(Failure *failure) {
  if (fd_ < 0 || committed_) return false;
  if (fsync(fd_) != 0) {
    *failure = FileFailure("fsync", errno);
    return false;
  }
  // The owner is kept where we may set it (root, or our own file); the group where we belong to it.
  if (fchown(fd_, uid_, gid_) != 0) (void)!fchown(fd_, static_cast<uid_t>(-1), gid_);
  if (fchmod(fd_, mode_) != 0) {
    *failure = FileFailure("fchmod", errno);
    return false;
  }
  if (rename(copy_.c_str(), document_.c_str()) != 0) {
    *failure = FileFailure("rename", errno);
    return false;
  }
  committed_ = true;
  close(fd_);
  fd_ = -1;
  // The rename is lasting once the folder is on disk too.
  const std::string folder = document_.substr(0, document_.rfind('/') + 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace fennik::pdfsign
