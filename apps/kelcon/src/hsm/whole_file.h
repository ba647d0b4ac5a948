// A local file written whole or not at all.
#pragma once

#include <cstdio>
#include <string>

namespace kelcon {

// A file written whole or not at all: a temporary file beside `path` that Commit renames over it; the
// temporary file goes when the object ends without a commit.
class WholeFile {
 public:
  explicit WholeFile(const std::string& path);
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;
  std::FILE* file() const { return file_; }
  // Flushes, syncs and renames; false when anything failed (the temporary file is then removed).
  bool Commit();

 private:
  std::string path_, temporary_;
  std::FILE* file_ = nullptr;
};

}  // namespace kelcon
