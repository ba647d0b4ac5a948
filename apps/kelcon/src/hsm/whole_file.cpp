// A local file written whole or not at all.
#include "hsm/whole_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kelcon {

// Two members carry the state: a null file_ means no open stream, so Commit refuses, and an empty
// temporary_ means nothing is left for the destructor to unlink.
WholeFile::WholeFile(const std::string& path) : path_(path), temporary_(path + ".XXXXXX") {
  int fd = mkstemp(temporary_.data());
  if (fd < 0) {
    temporary_.clear();
    return;
  }
  // umask can be read only by setting it, hence the set and restore; mkstemp's 0600 then becomes
  // the usual mode, 0644 under mask 022.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    close(fd);
    unlink(temporary_.c_str());
    temporary_.clear();
  }
}

WholeFile::~WholeFile() {
  if (file_ != nullptr) std::fclose(file_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

bool WholeFile::Commit() {
  if (file_ == nullptr) return false;
  bool ok = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
  // fclose stands left of && so that the stream is closed even after a failed flush or sync.
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (ok && std::rename(temporary_.c_str(), path_.c_str()) == 0) {
    temporary_.clear();
    return true;
  }
  return false;
}

}  // namespace kelcon
