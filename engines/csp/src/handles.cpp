// The provider's handle table: what each handle names, how many calls hold it, and whether it is being
// released.
#include "handles.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace qelvocsp {
namespace {

struct Entry {
  HandleKind kind;
  void *object;
  int holds = 0;
  bool retired = false;  // taken out of use: no new holds
};

struct Table {
  std::mutex mutex;
  std::condition_variable released;  // a hold ended
  std::unordered_map<uintptr_t, Entry> entries;
  // Counts up, never wraps in practice, and skips 0: a released handle never names a later object.
  uintptr_t next = 0x10000;
};

// Process-wide objects are never destroyed: other threads may still be inside the provider at exit.
Table &Handles() {
  static Table *t = new Table;
  return *t;
}

thread_local HeldHandles *t_innermost = nullptr;

}  // namespace

uintptr_t RegisterHandle(HandleKind kind, void *object) {
  Table &t = Handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  const uintptr_t handle = t.next++;
  t.entries.emplace(handle, Entry{kind, object});
  return handle;
}

HeldHandles::HeldHandles(uintptr_t context, std::initializer_list<std::pair<HandleKind, uintptr_t>> others)
    : outer_(t_innermost) {
  Table &t = Handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto hold = [&](HandleKind kind, uintptr_t handle) {
    if (handle == 0) return;
    auto it = t.entries.find(handle);
    if (it == t.entries.end() || it->second.kind != kind || it->second.retired) return;
    ++it->second.holds;
    held_.emplace_back(kind, handle);
  };
  hold(HandleKind::kContext, context);
  for (const auto &[kind, handle] : others) hold(kind, handle);
  t_innermost = this;
}

HeldHandles::~HeldHandles() {
  t_innermost = outer_;
  Table &t = Handles();
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const auto &[kind, handle] : held_) {
      auto it = t.entries.find(handle);
      if (it != t.entries.end()) --it->second.holds;
    }
  }
  t.released.notify_all();
}

void *HeldObject(HandleKind kind, uintptr_t handle) {
  if (handle == 0) return nullptr;
  bool here = false;
  for (HeldHandles *frame = t_innermost; frame != nullptr && !here; frame = frame->outer_) {
    here = std::find(frame->held_.begin(), frame->held_.end(), std::make_pair(kind, handle)) != frame->held_.end();
  }
  if (!here) return nullptr;
  Table &t = Handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  // A handle this call holds stays usable to its end even when another thread's release began meanwhile: that
  // release waits for this call before it frees anything.
  auto it = t.entries.find(handle);
  return it == t.entries.end() ? nullptr : it->second.object;
}

void *RetireHandle(HandleKind kind, uintptr_t handle) {
  // The holds of this thread's own calls end only when they return: they are not waited for.
  int own = 0;
  for (HeldHandles *frame = t_innermost; frame != nullptr; frame = frame->outer_) {
    own += static_cast<int>(std::count(frame->held_.begin(), frame->held_.end(), std::make_pair(kind, handle)));
  }
  if (own == 0) return nullptr;
  Table &t = Handles();
  std::unique_lock<std::mutex> lock(t.mutex);
  auto it = t.entries.find(handle);
  if (it == t.entries.end() || it->second.retired) return nullptr;
  Entry &entry = it->second;  // stays put while others register (only its own release erases it)
  entry.retired = true;
  t.released.wait(lock, [&] { return entry.holds <= own; });
  return entry.object;
}

void ForgetHandle(HandleKind, uintptr_t handle) {
  Table &t = Handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.entries.erase(handle);
}

void ReviveHandle(HandleKind, uintptr_t handle) {
  Table &t = Handles();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(handle);
  if (it != t.entries.end()) it->second.retired = false;
}

}  // namespace qelvocsp
