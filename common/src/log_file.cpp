#include "qelvo_common/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qelvo_common/new_file.h"

namespace qelvo {

FILE *OpenLogFile(const char *path) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return nullptr;
  }
  int fd = OpenOrCreateFile(path, O_WRONLY | O_APPEND, 0600);
  if (fd < 0) return nullptr;
  // A log name in a folder others may write to can be taken first by someone else, with a file of theirs
  // that anyone may write: what this program logs is never handed to it.
  struct stat st {};
  const bool stated = fstat(fd, &st) == 0;
  if (!stated || st.st_uid != geteuid()) {
    const int err = stated ? EACCES : errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  if ((st.st_mode & 077) != 0) fchmod(fd, st.st_mode & 0700);
  FILE *f = fdopen(fd, "a");
  if (f == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

}  // namespace qelvo
