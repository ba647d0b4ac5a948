// The provider's handle table: the numbers applications hold for sessions (and, later, objects). A
// handle is a slot index plus one, so 0 is never valid; callers get shared ownership of what a handle
// names, so a handle released by one thread never leaves another with a dangling record.
#pragma once

#include "cryptoki.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace qelvop11 {

enum class HandleKind : uint32_t {
  kFree = 0,
  kSession = 1,
  kSecretKey = 2,
  kPrivateKey = 3,
  kPublicKey = 4,
  kCertificate = 5,
  kData = 6,
};

class HandleTable {
 public:
  static constexpr size_t kCapacity = 4096;

  // A new handle for `payload`, or 0 when the table is full.
  CK_ULONG Alloc(HandleKind kind, CK_ULONG owner, std::shared_ptr<void> payload);
  // What `handle` names when it is of `kind`; null otherwise.
  std::shared_ptr<void> Get(CK_ULONG handle, HandleKind kind) const;
  // Frees the slot; returns what it held (null when the handle was not of `kind`).
  std::shared_ptr<void> Release(CK_ULONG handle, HandleKind kind);
  // The handles of `kind`, in slot order.
  std::vector<CK_ULONG> List(HandleKind kind) const;
  // Forgets every entry (their payloads are released when the last holder lets go).
  void Clear();

  template <class T>
  std::shared_ptr<T> GetAs(CK_ULONG handle, HandleKind kind) const {
    return std::static_pointer_cast<T>(Get(handle, kind));
  }

 private:
  struct Entry {
    HandleKind kind = HandleKind::kFree;
    CK_ULONG owner = 0;
    std::shared_ptr<void> payload;
  };
  mutable std::mutex mutex_;
  std::array<Entry, kCapacity> entries_{};
};

}  // namespace qelvop11
