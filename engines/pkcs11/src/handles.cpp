// The handle table.
#include "handles.h"

namespace qelvop11 {

// Takes the lowest free slot, so a released number can soon be given out again for something else.
CK_ULONG HandleTable::Alloc(HandleKind kind, CK_ULONG owner, std::shared_ptr<void> payload) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < kCapacity; ++i) {
    if (entries_[i].kind == HandleKind::kFree) {
      entries_[i] = Entry{kind, owner, std::move(payload)};
      return static_cast<CK_ULONG>(i + 1);
    }
  }
  return 0;
}

std::shared_ptr<void> HandleTable::Get(CK_ULONG handle, HandleKind kind) const {
  // Handle 4096 is the last valid one, at index 4095. Asking for kFree is refused because it would
  // match empty slots.
  if (handle == 0 || handle > kCapacity || kind == HandleKind::kFree) return nullptr;
  std::lock_guard lock(mutex_);
  const Entry &e = entries_[handle - 1];
  return e.kind == kind ? e.payload : nullptr;
}

std::shared_ptr<void> HandleTable::Release(CK_ULONG handle, HandleKind kind) {
  if (handle == 0 || handle > kCapacity || kind == HandleKind::kFree) return nullptr;
  std::lock_guard lock(mutex_);
  Entry &e = entries_[handle - 1];
  if (e.kind != kind) return nullptr;
  // Moved out before the slot is reset, so the payload is never destroyed under the table's lock.
  std::shared_ptr<void> payload = std::move(e.payload);
  e = Entry{};
  return payload;
}

std::vector<CK_ULONG> HandleTable::List(HandleKind kind) const {
  std::vector<CK_ULONG> out;
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < kCapacity; ++i) {
    if (entries_[i].kind == kind) out.push_back(static_cast<CK_ULONG>(i + 1));
  }
  return out;
}

// Payloads held by nobody else are destroyed under the lock, so their destructors must not call
// the table.
void HandleTable::Clear() {
  std::lock_guard lock(mutex_);
  for (auto &e : entries_) e = Entry{};
}

}  // namespace qelvop11
