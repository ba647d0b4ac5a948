/*
 * Writes, reads and measures files for the assistant and builds paths in its application-data
 * folder. Appending and temporary files send their bytes through one loop that copes with short
 * writes, while replacing a whole file is left to the shared library. Writing a temporary file
 * does not put it on the deletion list: the caller hands its path over separately, and a mutex
 * guards that list.
 */
#include "core/util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "core/app_log.h"
#include "places/places.h"
#include "qelvo_common/new_file.h"
#include "core/util/random.h"

namespace fennik {
namespace {

// write() may take fewer bytes than asked: of 10 it may take 6, and the next pass sends the other
// 4 from p + 6. A zero result counts as failure, so the loop cannot spin.
bool WriteAll(int fd, const void *bytes, size_t length) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

std::mutex g_temp_lock;
std::vector<std::string> g_temp_files;

}  // namespace

int WriteBufferToFile(const std::string &path, const void *bytes, size_t length) {
  int fd = qelvo::OpenOrCreateFile(path, O_WRONLY | O_APPEND, 0600);
  if (fd < 0) {
    WriteAppLog(kErro, "Nao possivel salvar dados no arquivo [%s]", path.c_str());
    return -1;
  }
  WriteAll(fd, bytes, length);
  close(fd);
  return 0;
}

int ReplaceFileContent(const std::string &path, const void *bytes, size_t length) {
  if (qelvo::WriteWholeFile(path, std::string_view(static_cast<const char *>(bytes), length), 0600)) return 0;
  WriteAppLog(kErro, "Nao possivel salvar dados no arquivo [%s]", path.c_str());
  return -1;
}

std::string WriteTempFile(const void *bytes, size_t length, std::string_view suffix) {
  const std::string folder = qelvo::places::ZuberaFolder(qelvo::places::Folder::kAppData);
  if (folder.empty()) return {};
  // Names are drawn from a small range, so a name left from an earlier run is drawn again: each
  // attempt makes a new file or takes another name, never adding to an old file.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = folder + "/fennik" + std::to_string(RandomInRange(1000)) + std::string(suffix);
    int fd = qelvo::CreateNewFile(path, 0600);
    if (fd < 0) {
      // Only a taken name is worth another draw; a missing folder or a full disk would fail the
      // same way again.
      if (errno == EEXIST) continue;
      return {};
    }
    bool ok = WriteAll(fd, bytes, length);
    // close() stands left of && so that the descriptor is released even after a failed write. Its
    // own result counts too, since some file systems report a write error only here.
    ok = close(fd) == 0 && ok;
    if (ok) return path;
    unlink(path.c_str());
    return {};
  }
  return {};
}

int64_t QueryFileSize(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

int ReadFileToBuffer(const std::string &path, void *buffer, size_t &length) {
  if (path.empty() || length == 0) return -1;
  const int64_t size = QueryFileSize(path);
  if (size < 0 || length < static_cast<uint64_t>(size)) return -2;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -4;
  if (buffer == nullptr) {
    close(fd);
    return -3;
  }
  size_t done = 0;
  auto *p = static_cast<uint8_t *>(buffer);
  while (done < static_cast<size_t>(size)) {
    ssize_t n = read(fd, p + done, static_cast<size_t>(size) - done);
    if (n < 0 && errno == EINTR) continue;
    // A read error, or an end of file because the file shrank after it was measured, leaves done
    // below size and gives -4. Bytes added since then are not read.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done != static_cast<size_t>(size)) return -4;
  length = done;
  return 0;
}

std::string GetCertificateFilePath(std::string_view object_name) {
  const std::string folder = qelvo::places::ZuberaFolder(qelvo::places::Folder::kAppData);
  // A NUL would end the path early in C calls and so drop the ".cer" ending.
  if (folder.empty() || object_name.empty() || object_name.find('\0') != std::string_view::npos) return {};
  std::string name(object_name);
  for (char &c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  // The ".cer" ending makes "." and ".." plain names inside the folder too.
  return folder + "/" + name + ".cer";
}

void RememberTempFile(const std::string &path) {
  std::lock_guard<std::mutex> guard(g_temp_lock);
  g_temp_files.push_back(path);
}

void DeleteTempFiles() {
  std::lock_guard<std::mutex> guard(g_temp_lock);
  // Results are ignored so that a file already gone does not keep the others from being deleted.
  for (const std::string &path : g_temp_files) unlink(path.c_str());
  g_temp_files.clear();
}

}  // namespace fennik
