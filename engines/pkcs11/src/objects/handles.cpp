// The handle table.
#include "handles.h"

#include "log.h"

namespace qelvop11 {
namespace {

// Handles stay below 2^31 (some applications keep them in 32 bits): slot index plus one, plus the slot's
// generation times the capacity.
constexpr uint32_t kGenerations = 1u << 19;

}  // namespace

// The default branch answers kFree, which doubles as "no such kind": Alloc and FindOrAlloc refuse
// it, so a class without a case here cannot take a slot.
HandleKind KindOfClass(CK_OBJECT_CLASS object_class) {
  constexpr const char *kTag = "HM_Class2HMType";
  const auto shown = static_cast<unsigned>(object_class);
  switch (object_class) {
    case CKO_DATA: Log(kLogTrace, kTag, "Object Class CKO_DATA (0x%08x)", shown); return HandleKind::kData;
    case CKO_CERTIFICATE:
      Log(kLogTrace, kTag, "Object Class CKO_CERTIFICATE (0x%08x)", shown);
      return HandleKind::kCertificate;
    case CKO_PUBLIC_KEY: Log(kLogTrace, kTag, "Object Class CKO_PUBLIC_KEY (0x%08x)", shown); return HandleKind::kPublicKey;
    case CKO_PRIVATE_KEY:
      Log(kLogTrace, kTag, "Object Class CKO_PRIVATE_KEY (0x%08x)", shown);
      return HandleKind::kPrivateKey;
    case CKO_SECRET_KEY: Log(kLogTrace, kTag, "Object Class CKO_SECRET_KEY (0x%08x)", shown); return HandleKind::kSecretKey;
    default: Log(kLogError, kTag, "Object Class not reconized(0x%08x)", shown); return HandleKind::kFree;
  }
}

// Undoes the arithmetic of AllocLocked: handle 4098 gives n = 4097, so index 1 and generation 1,
// and it matches while slot 1 is in generation 1. A slot that is free but in the right generation
// matches too, so callers still have to look at the entry's kind. mutex_ must be held.
size_t HandleTable::SlotOf(CK_ULONG handle) const {
  if (handle == 0) return kCapacity;
  const CK_ULONG n = handle - 1;
  const size_t index = n % kCapacity;
  const CK_ULONG generation = n / kCapacity;
  if (generation >= kGenerations || slots_[index].generation != generation) return kCapacity;
  return index;
}

// The caller holds mutex_ and has ruled out kFree. The search begins at next_ and wraps round, so
// a slot just freed waits until the free slots ahead of it have had their turn.
CK_ULONG HandleTable::AllocLocked(HandleKind kind, CK_ULONG owner, std::shared_ptr<void> payload,
                                  std::string identity) {
  if (used_ == kCapacity) return 0;
  for (size_t step = 0; step < kCapacity; ++step) {
    const size_t index = (next_ + step) % kCapacity;
    Slot &slot = slots_[index];
    if (slot.entry.kind != HandleKind::kFree) continue;
    slot.entry = Entry{kind, owner, std::move(payload)};
    slot.identity = std::move(identity);
    next_ = (index + 1) % kCapacity;
    ++used_;
    // Slot 5 in generation 2 gives 2 * 4096 + 5 + 1 = 8198. The final 1 keeps 0 out of the range,
    // which lets 0 stand for failure.
    const CK_ULONG handle = static_cast<CK_ULONG>(slot.generation) * kCapacity + index + 1;
    // Entries made through Alloc have an empty identity and stay out of the map; they can be
    // reached by handle alone.
    if (!slot.identity.empty()) identities_[slot.identity] = handle;
    return handle;
  }
  return 0;
}

// The caller holds mutex_ and passes a slot in use, since used_ is lowered without a check. The
// payload is moved out and returned so that its destructor runs in the caller, after the lock is
// gone.
std::shared_ptr<void> HandleTable::FreeLocked(size_t index) {
  Slot &slot = slots_[index];
  std::shared_ptr<void> payload = std::move(slot.entry.payload);
  if (!slot.identity.empty()) identities_.erase(slot.identity);
  slot.entry = Entry{};
  slot.identity.clear();
  // Raising the generation at release makes the old number fail in SlotOf at once: slot 5 answered
  // to 6 and will next answer to 4102. After kGenerations releases of one slot the count is back
  // at its start and its numbers repeat.
  slot.generation = (slot.generation + 1) % kGenerations;
  --used_;
  return payload;
}

CK_ULONG HandleTable::Alloc(HandleKind kind, CK_ULONG owner, std::shared_ptr<void> payload) {
  if (kind == HandleKind::kFree) return 0;
  std::lock_guard lock(mutex_);
  return AllocLocked(kind, owner, std::move(payload), {});
}

// For an identity already in the table, `kind` and `owner` are ignored and the first entry stands.
// `make` runs with mutex_ held, and std::mutex is not recursive, so it must not call back into
// this table.
CK_ULONG HandleTable::FindOrAlloc(const std::string &identity, HandleKind kind, CK_ULONG owner,
                                  const std::function<std::shared_ptr<void>()> &make, bool *made) {
  if (made != nullptr) *made = false;
  if (kind == HandleKind::kFree) return 0;
  std::lock_guard lock(mutex_);
  if (auto it = identities_.find(identity); it != identities_.end()) return it->second;
  // Tested before `make` runs, because `make` may consume what the caller captured, as
  // HandleForMetadata's does with its metadata set.
  if (used_ == kCapacity) return 0;
  std::shared_ptr<void> payload = make();
  if (!payload) return 0;
  CK_ULONG handle = AllocLocked(kind, owner, std::move(payload), identity);
  if (made != nullptr) *made = handle != 0;
  return handle;
}

CK_ULONG HandleTable::FindIdentity(const std::string &identity) const {
  std::lock_guard lock(mutex_);
  auto it = identities_.find(identity);
  return it == identities_.end() ? 0 : it->second;
}

// With kFree refused up front, the kind test also turns away a number that matches a slot nobody
// has taken yet.
std::shared_ptr<void> HandleTable::Get(CK_ULONG handle, HandleKind kind) const {
  if (kind == HandleKind::kFree) return nullptr;
  std::lock_guard lock(mutex_);
  const size_t index = SlotOf(handle);
  if (index == kCapacity || slots_[index].entry.kind != kind) return nullptr;
  return slots_[index].entry.payload;
}

HandleTable::Entry HandleTable::Lookup(CK_ULONG handle) const {
  std::lock_guard lock(mutex_);
  const size_t index = SlotOf(handle);
  if (index == kCapacity) return {};
  return slots_[index].entry;
}

// A second release of the same number finds a changed generation and returns null, so used_ is
// lowered once per entry.
std::shared_ptr<void> HandleTable::Release(CK_ULONG handle, HandleKind kind) {
  if (kind == HandleKind::kFree) return nullptr;
  std::lock_guard lock(mutex_);
  const size_t index = SlotOf(handle);
  if (index == kCapacity || slots_[index].entry.kind != kind) return nullptr;
  return FreeLocked(index);
}

std::shared_ptr<void> HandleTable::ReleaseObject(CK_ULONG handle) {
  std::lock_guard lock(mutex_);
  const size_t index = SlotOf(handle);
  if (index == kCapacity || !IsObjectKind(slots_[index].entry.kind)) return nullptr;
  return FreeLocked(index);
}

// The result is a snapshot: another thread may release a listed handle before the caller gets to
// it, and later calls with it then find nothing.
std::vector<CK_ULONG> HandleTable::List(HandleKind kind) const {
  std::vector<CK_ULONG> out;
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < kCapacity; ++i) {
    if (slots_[i].entry.kind == kind) out.push_back(static_cast<CK_ULONG>(slots_[i].generation) * kCapacity + i + 1);
  }
  return out;
}

std::vector<CK_ULONG> HandleTable::ListObjects() const {
  std::vector<CK_ULONG> out;
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < kCapacity; ++i) {
    if (IsObjectKind(slots_[i].entry.kind)) {
      out.push_back(static_cast<CK_ULONG>(slots_[i].generation) * kCapacity + i + 1);
    }
  }
  return out;
}

std::vector<CK_ULONG> HandleTable::ListOwnedBy(CK_ULONG owner) const {
  std::vector<CK_ULONG> out;
  // Token objects are stored with owner 0, so without this test the call would list all of them as
  // if one session owned them.
  if (owner == 0) return out;
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < kCapacity; ++i) {
    const Entry &e = slots_[i].entry;
    if (IsObjectKind(e.kind) && e.owner == owner) {
      out.push_back(static_cast<CK_ULONG>(slots_[i].generation) * kCapacity + i + 1);
    }
  }
  return out;
}

// Generations go back to 0 as well, so the next Alloc returns 1 again. Numbers handed out earlier
// can come to name new entries; holders must drop theirs.
void HandleTable::Clear() {
  std::vector<std::shared_ptr<void>> payloads;  // released after the lock
  std::lock_guard lock(mutex_);
  for (Slot &slot : slots_) {
    if (slot.entry.payload) payloads.push_back(std::move(slot.entry.payload));
    slot = Slot{};
  }
  identities_.clear();
  next_ = 0;
  used_ = 0;
}

}  // namespace qelvop11
