// The provider's in-process hashes.
#include "provider_hash.h"

#include "chsm.h"
#include "qelvolib.h"

#include <cstring>

namespace qelvocsp {

// Wraps one in-process digest so that it answers with the client library's codes. Data is fed in,
// then reading the value finishes the digest; the digest's own fed and finished states decide
// which calls are refused. HashData, GetParam, SetValue, Value and Duplicate take the mutex, while
// ValueLocked relies on its caller holding it. An id the digest cannot start yields null, not an
// unusable object.
std::unique_ptr<ProviderHash> ProviderHash::Create(uint32_t hash_id) {
  std::unique_ptr<ProviderHash> hash(new ProviderHash);
  if (!hash->digest_.Start(hash_id)) return nullptr;
  return hash;
}

int ProviderHash::HashData(const uint8_t *data, uint32_t len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (digest_.finished()) return kInvalidHashState;
  return digest_.Update(data, len) ? 0 : kInvalidHashState;
}

int ProviderHash::GetParam(uint32_t param, uint8_t *data, uint32_t *len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (param == DHP_ALGID || param == DHP_HASH_SIZE) {
    const uint32_t value = param == DHP_ALGID ? digest_.hash_id() : digest_.size();
    // A null buffer gives kMoreData here, but success for DHP_HASH_VALUE below. The needed length
    // is written in both cases.
    const bool fits = data != nullptr && *len >= sizeof value;
    if (fits) std::memcpy(data, &value, sizeof value);
    *len = sizeof value;
    return fits ? 0 : kMoreData;
  }
  if (param != DHP_HASH_VALUE) return D_INVALID_TYPE;
  if (data == nullptr) {
    *len = digest_.size();
    return 0;
  }
  return ValueLocked(data, len);
}

int ProviderHash::SetValue(const uint8_t *value, uint32_t len) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (digest_.fed()) return kInvalidHashState;
  return digest_.SetValue(value, len) ? 0 : D_INVALID_DATA_LENGTH;
}

int ProviderHash::Value(uint8_t *out, uint32_t *len) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ValueLocked(out, len);
}

// Takes no lock itself: Value and HashData each do, and the mutex is not recursive.
int ProviderHash::ValueRepaired(uint8_t *out, uint32_t *len) {
  // Kept so that the second try starts with the caller's full buffer size.
  const uint32_t room = *len;
  int rc = Value(out, len);
  if (rc == kInvalidHashState && HashData(nullptr, 0) == 0) {
    *len = room;
    rc = Value(out, len);
  }
  return rc;
}

int ProviderHash::ValueLocked(uint8_t *out, uint32_t *len) {
  if (!digest_.fed()) return kInvalidHashState;
  // Tested before Finish, so a short buffer does not end the hash and the caller can retry.
  if (*len < digest_.size()) {
    *len = digest_.size();
    return kMoreData;
  }
  return digest_.Finish(out, len) ? 0 : kInvalidHashState;
}

std::unique_ptr<ProviderHash> ProviderHash::Duplicate() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<ProviderHash> copy(new ProviderHash);
  if (!digest_.CopyTo(copy->digest_)) return nullptr;
  return copy;
}

}  // namespace qelvocsp
