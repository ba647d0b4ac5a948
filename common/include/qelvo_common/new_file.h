// Every file that the programs create is made here, so that none of them can be turned against its user.
// A folder that others may write to (/tmp, a shared download folder) may hold a symbolic link planted at
// the name a program is about to write, pointing at one of the user's own files; a program that opened
// the name for writing would truncate or overwrite that file. So a file is never opened for writing
// through a link: it is made new under a name of its own (exclusively) and renamed into place when whole,
// or made new at a fixed name that must not exist yet, or (logs and locks) opened only when it is a
// regular file.
//
//   qelvo::StagedFile out;                                   // the target appears whole or not at all
//   if (!out.Open(path, 0600)) fail();                       // HSM data: the owner's alone
//   fwrite(data, 1, len, out.file());
//   if (!out.Commit()) fail();                               // false: the old file stays as it was
//
//   int fd = qelvo::CreateNewFile(path + ".part", 0600);    // -1 (EEXIST) when anything is at the name
//   qelvo::WriteWholeFile(path, bytes, qelvo::kUsualFileMode);
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace qelvo {

// A mode argument that asks for what any new document gets: 0666 less the process's umask. Every other
// mode argument is applied exactly (the umask does not reduce it).
inline constexpr mode_t kUsualFileMode = 010000000;

// A file written beside its target under a fresh name and renamed over the target only when whole: a reader
// sees the old file or the new one, never a part, and a link planted at the target is replaced, never
// followed. A file that is not committed is removed when the object ends.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile &) = delete;
  StagedFile &operator=(const StagedFile &) = delete;
  ~StagedFile() { Discard(); }

  // Makes the new file in the folder of `target` (which must exist) with the permission bits `mode`.
  // False, with errno set, when the folder cannot take it.
  bool Open(const std::string &target, mode_t mode);
  int fd() const { return fd_; }
  // A stdio stream over the file, made on first use (null when it cannot be); the object keeps it.
  FILE *file();
  // The caller closed file() itself (a sink that closes its stream at the end of the data).
  void Released();
  // All the bytes, to the stream when there is one, else to the descriptor.
  bool Write(const void *data, size_t length);
  // Flushes the file to the disk and renames it over the target. False, with the target as it was and the
  // new file removed, when a step fails.
  bool Commit();
  // As Commit, but only where nothing is at the target's name yet: a file there (another process may have
  // made it first) is kept, and the result is false with errno EEXIST.
  bool CommitNew();
  // Removes the new file (nothing changes at the target).
  void Discard();

  const std::string &target() const { return target_; }
  const std::string &temporary_path() const { return temporary_; }

 private:
  bool Finish();
  bool PutInPlace(bool only_new);
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  FILE *file_ = nullptr;
  bool released_ = false;
};

// `bytes` as the whole new content of `path` (a StagedFile). False, with `path` as it was and no new file
// left, when any step fails. The folder must exist.
bool WriteWholeFile(const std::string &path, std::string_view bytes, mode_t mode);

// A copy of the regular file `from` (read through links, as any reader does) written whole at `to`.
bool CopyWholeFile(const std::string &from, const std::string &to, mode_t mode);

// Makes `path` as a new file with `mode` and opens it (`flags`: O_WRONLY or O_RDWR, with O_APPEND if
// wanted; close-on-exec always). -1 with errno EEXIST when anything is at the name already, a link included,
// so a name planted in a shared folder is never written through.
int CreateNewFile(const std::string &path, mode_t mode, int flags = O_WRONLY);

// Opens `path` (`flags`: O_WRONLY or O_RDWR, with O_APPEND if wanted), making it with `mode` when it is
// missing: for files that are kept and added to, such as logs and lock files. A symbolic link at the path
// is never followed, anything but a regular file is refused (ELOOP, EINVAL), and a FIFO planted there never
// holds the caller. -1 with errno when the file cannot be used.
int OpenOrCreateFile(const std::string &path, int flags, mode_t mode);

// A lock file at `path`, made 0600 when missing (OpenOrCreateFile, read and write).
inline int OpenLockFile(const std::string &path) { return OpenOrCreateFile(path, O_RDWR, 0600); }

}  // namespace qelvo
