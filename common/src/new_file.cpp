#include "qelvo_common/new_file.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace qelvo {
namespace {

// Keeps errno across clean-up steps that may change it.
class SavedErrno {
 public:
  SavedErrno() : value_(errno) {}
  ~SavedErrno() { errno = value_; }

 private:
  int value_;
};

// The folder part of a path ("." for a bare name, "/" for a name at the root) and its last part.
void SplitPath(const std::string &path, std::string *folder, std::string *name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *name = path;
  } else {
    *folder = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// Six characters that make a temporary name hard to guess in advance.
std::string RandomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the kernel's randomness the name is still new (O_EXCL decides), only easier to guess.
    static std::atomic<uint64_t> counter{0};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t v = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ (static_cast<uint64_t>(getpid()) << 8) ^ counter++;
    for (uint8_t &b : bytes) {
      b = static_cast<uint8_t>(v);
      v >>= 8;
    }
  }
  std::string out;
  for (uint8_t b : bytes) out.push_back(kChars[b % (sizeof kChars - 1)]);
  return out;
}

// The mode a file is made with, and whether it must be set exactly afterwards (open(2) applies the umask).
mode_t CreationMode(mode_t mode) { return mode == kUsualFileMode ? 0666 : 0600; }
bool SetExactMode(int fd, mode_t mode) { return mode == kUsualFileMode || fchmod(fd, mode & 07777) == 0; }

// The folder's entries (a rename, a new name) reach the disk.
void SyncFolderOf(const std::string &path) {
  std::string folder, name;
  SplitPath(path, &folder, &name);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool WriteAll(int fd, const void *data, size_t length) {
  const auto *p = static_cast<const uint8_t *>(data);
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Longest part of the target's name kept in a temporary name, so that the whole stays under NAME_MAX.
constexpr size_t kNameKept = 200;

}  // namespace

bool StagedFile::Open(const std::string &target, mode_t mode) {
  Discard();
  if (target.empty() || target.back() == '/') {
    errno = EISDIR;
    return false;
  }
  std::string folder, name;
  SplitPath(target, &folder, &name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = folder + "/." + name.substr(0, kNameKept) + "." + RandomSuffix();
    const int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, CreationMode(mode));
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (!SetExactMode(fd, mode)) {
      SavedErrno keep;
      close(fd);
      unlink(temporary.c_str());
      return false;
    }
    fd_ = fd;
    temporary_ = std::move(temporary);
    target_ = target;
    return true;
  }
  errno = EEXIST;
  return false;
}

FILE *StagedFile::file() {
  if (file_ == nullptr && fd_ >= 0 && !released_) file_ = fdopen(fd_, "w+b");
  return file_;
}

void StagedFile::Released() {
  file_ = nullptr;
  fd_ = -1;
  released_ = true;
}

bool StagedFile::Write(const void *data, size_t length) {
  if (file_ != nullptr) return length == 0 || std::fwrite(data, 1, length, file_) == length;
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  return WriteAll(fd_, data, length);
}

// Flushes and closes the new file; true when all of it reached the disk.
bool StagedFile::Finish() {
  if (temporary_.empty()) {
    errno = EBADF;
    return false;
  }
  bool ok;
  if (file_ != nullptr) {
    ok = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
    ok = std::fclose(file_) == 0 && ok;
  } else if (released_) {
    // The caller closed it: the bytes are flushed to the system, and reach the disk from here.
    const int fd = open(temporary_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
  } else {
    ok = fsync(fd_) == 0;
    ok = close(fd_) == 0 && ok;
  }
  file_ = nullptr;
  fd_ = -1;
  released_ = true;  // closed: nothing is left to close
  return ok;
}

bool StagedFile::Commit() { return PutInPlace(false); }
bool StagedFile::CommitNew() { return PutInPlace(true); }

bool StagedFile::PutInPlace(bool only_new) {
  if (Finish()) {
    int rc = only_new ? renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE)
                      : rename(temporary_.c_str(), target_.c_str());
    if (only_new && rc != 0 && errno == EINVAL) {
      // A file system without the flag: a second name is made only where none is, then the first goes.
      rc = link(temporary_.c_str(), target_.c_str());
      if (rc == 0) unlink(temporary_.c_str());
    }
    if (rc == 0) {
      temporary_.clear();
      SyncFolderOf(target_);
      return true;
    }
  }
  Discard();
  return false;
}

void StagedFile::Discard() {
  SavedErrno keep;
  if (file_ != nullptr) {
    std::fclose(file_);
  } else if (fd_ >= 0 && !released_) {
    close(fd_);
  }
  file_ = nullptr;
  fd_ = -1;
  released_ = false;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

bool WriteWholeFile(const std::string &path, std::string_view bytes, mode_t mode) {
  StagedFile out;
  return out.Open(path, mode) && out.Write(bytes.data(), bytes.size()) && out.Commit();
}

bool CopyWholeFile(const std::string &from, const std::string &to, mode_t mode) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st {};
  bool ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  StagedFile out;
  ok = ok && out.Open(to, mode);
  char buffer[65536];
  while (ok) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = out.Write(buffer, static_cast<size_t>(n));
  }
  close(in);
  return ok && out.Commit();
}

int CreateNewFile(const std::string &path, mode_t mode, int flags) {
  const int fd = open(path.c_str(), (flags & (O_ACCMODE | O_APPEND)) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      CreationMode(mode));
  if (fd < 0) return -1;
  if (!SetExactMode(fd, mode)) {
    SavedErrno keep;
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

int OpenOrCreateFile(const std::string &path, int flags, mode_t mode) {
  const int access = flags & (O_ACCMODE | O_APPEND);
  // O_NONBLOCK: a FIFO planted at the path must not hold the caller in open(); it is refused below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = CreateNewFile(path, mode, access);
    if (fd < 0 && errno == EEXIST) {
      fd = open(path.c_str(), access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0 && errno == ENOENT) continue;  // removed between the two calls: make it again
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      errno = EINVAL;
      return -1;
    }
    fcntl(fd, F_SETFL, access & O_APPEND);
    return fd;
  }
  return -1;
}

}  // namespace qelvo
