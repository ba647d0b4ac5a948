#include "qelvo_common/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qelvo {

FILE *OpenLogFile(const char *path) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return nullptr;
  }
  // O_NONBLOCK: a FIFO planted at the path must not hold the caller in open(); it is refused below.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  if (st.st_uid == geteuid() && (st.st_mode & 077) != 0) fchmod(fd, st.st_mode & 0700);
  fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  FILE *f = fdopen(fd, "a");
  if (f == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

}  // namespace qelvo
