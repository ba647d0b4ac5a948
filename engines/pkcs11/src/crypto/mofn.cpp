// M-of-N markers.
#include "mofn.h"

#include "log.h"
#include "qelvo_common/new_file.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace qelvop11 {
namespace {

std::atomic<bool> g_authorized{false};

std::mutex &PauseMutex() {
  static std::mutex m;
  return m;
}
std::function<void()> &Pause() {
  static std::function<void()> pause = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  return pause;
}

// The marker is made new, never through a link planted at its name: a shared folder must not let someone
// else make the provider truncate or create a file elsewhere.
bool CreateMarker(const std::string &path) {
  int fd = qelvo::CreateNewFile(path, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A marker still waiting from an earlier request: wait for it, but only if it is a plain file.
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    Log(kLogError, "MxN", "Cannot create the marker %s (errno %d).", path.c_str(), errno);
    return false;
  }
  close(fd);
  return true;
}

void WaitMarkerRemoved(const std::string &path) {
  std::function<void()> pause;
  {
    std::lock_guard lock(PauseMutex());
    pause = Pause();
  }
  do {
    pause();
  } while (access(path.c_str(), F_OK) == 0);
}

void Change(const std::optional<std::string> &folder, bool to_authorized, const char *marker) {
  if (!folder || g_authorized.load() == to_authorized) return;
  std::string path = *folder + marker;
  if (CreateMarker(path)) WaitMarkerRemoved(path);
  g_authorized.store(to_authorized);
}

}  // namespace

void MxNAuthorize(const std::optional<std::string> &folder) { Change(folder, true, kAuthorizeMarker); }
void MxNUnauthorize(const std::optional<std::string> &folder) { Change(folder, false, kUnauthorizeMarker); }

void SetMxNPauseForTests(std::function<void()> pause) {
  std::lock_guard lock(PauseMutex());
  Pause() = std::move(pause);
}

void ResetMxNStateForTests() { g_authorized.store(false); }

}  // namespace qelvop11
