// The provider's handle table: the numbers applications hold for sessions and objects. A handle names a
// slot of the table and the slot's generation, so a number that was released never names anything again
// soon: slots are taken in turn (the next free one after the last taken, not the lowest free one), and a
// reused slot gives a new number. Callers get shared ownership of what a handle names, so a handle
// released by one thread never leaves another with a dangling record.
#pragma once

#include "cryptoki.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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

inline bool IsObjectKind(HandleKind kind) { return kind != HandleKind::kFree && kind != HandleKind::kSession; }
inline bool IsKeyKind(HandleKind kind) {
  return kind == HandleKind::kSecretKey || kind == HandleKind::kPrivateKey || kind == HandleKind::kPublicKey;
}

// The kind of an object class (CKO_*), kFree for a class the provider does not keep.
HandleKind KindOfClass(CK_OBJECT_CLASS object_class);

class HandleTable {
 public:
  static constexpr size_t kCapacity = 4096;

  struct Entry {
    HandleKind kind = HandleKind::kFree;
    CK_ULONG owner = 0;  // the session a session object belongs to; 0 for sessions and token objects
    std::shared_ptr<void> payload;
  };

  // A new handle for `payload`, or 0 when the table is full.
  CK_ULONG Alloc(HandleKind kind, CK_ULONG owner, std::shared_ptr<void> payload);
  // The handle of the object known by `identity`, or a new one for what `make` builds (called under the
  // table's lock, so one object never gets two handles); 0 when the table is full or `make` gives
  // nothing. `*made` tells which happened.
  CK_ULONG FindOrAlloc(const std::string &identity, HandleKind kind, CK_ULONG owner,
                       const std::function<std::shared_ptr<void>()> &make, bool *made = nullptr);
  // The handle of the object known by `identity`, or 0.
  CK_ULONG FindIdentity(const std::string &identity) const;

  // What `handle` names when it is of `kind`; null otherwise.
  std::shared_ptr<void> Get(CK_ULONG handle, HandleKind kind) const;
  // The entry of `handle` (kind kFree when it names nothing).
  Entry Lookup(CK_ULONG handle) const;
  // Frees the slot; returns what it held (null when the handle was not of `kind`).
  std::shared_ptr<void> Release(CK_ULONG handle, HandleKind kind);
  // Frees the slot of an object handle of any kind; returns what it held.
  std::shared_ptr<void> ReleaseObject(CK_ULONG handle);
  // The handles of `kind`, in slot order.
  std::vector<CK_ULONG> List(HandleKind kind) const;
  // The object handles (every kind but sessions), and those owned by one session.
  std::vector<CK_ULONG> ListObjects() const;
  std::vector<CK_ULONG> ListOwnedBy(CK_ULONG owner) const;
  // Forgets every entry (their payloads are released when the last holder lets go) and starts numbering
  // again from the first slot.
  void Clear();

  template <class T>
  std::shared_ptr<T> GetAs(CK_ULONG handle, HandleKind kind) const {
    return std::static_pointer_cast<T>(Get(handle, kind));
  }

 private:
  struct Slot {
    Entry entry;
    std::string identity;
    uint32_t generation = 0;
  };
  // The slot a handle names when its generation is the slot's; kCapacity otherwise.
  size_t SlotOf(CK_ULONG handle) const;
  CK_ULONG AllocLocked(HandleKind kind, CK_ULONG owner, std::shared_ptr<void> payload, std::string identity);
  std::shared_ptr<void> FreeLocked(size_t index);

  mutable std::mutex mutex_;
  std::array<Slot, kCapacity> slots_{};
  size_t next_ = 0;  // where the search for a free slot starts
  size_t used_ = 0;
  std::unordered_map<std::string, CK_ULONG> identities_;
};

}  // namespace qelvop11
