// The hash behind an HCRYPTHASH: MD5, SHA-1, SHA-2 or SSL3 SHAMD5, computed in this process. The HSM never
// sees the data; it receives the value only, with the one request that signs it. A hash answers as the
// client library's hash handle does, so the entry points keep their rules and results:
//   - its value can be read once data went in (an empty part counts); before that the answer is 1020
//     (D_INVALID_HASH_STATE), which the entry points repair with an empty update;
//   - reading the value ends the hash: later data is refused with 1020, the value stays;
//   - a value can be set only on a fresh hash, and only of the hash's size (1011 otherwise).
// Copies are independent of each other. Each call holds the hash's own lock, so that two threads that share a
// handle cannot tear its state.
#pragma once

#include "qelvo_common/local_digest.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace qelvocsp {

class ProviderHash {
 public:
  // A hash of a library hash id; null for an id without an in-process digest.
  static std::unique_ptr<ProviderHash> Create(uint32_t hash_id);

  uint32_t hash_id() const { return digest_.hash_id(); }

  // Each returns the client library's code, as the same call on a library hash handle would.
  int HashData(const uint8_t *data, uint32_t len);
  // DHP_ALGID, DHP_HASH_SIZE or DHP_HASH_VALUE, with DGetHashParam's size answers.
  int GetParam(uint32_t param, uint8_t *data, uint32_t *len);
  int SetValue(const uint8_t *value, uint32_t len);
  // The value into `out` (room for qelvo::LocalDigest::kMaxSize bytes), ending the hash.
  int Value(uint8_t *out, uint32_t *len);
  // The value as signing, verifying and deriving read it: a hash nothing was hashed into gets one empty
  // update and one more try.
  int ValueRepaired(uint8_t *out, uint32_t *len);
  std::unique_ptr<ProviderHash> Duplicate();

 private:
  ProviderHash() = default;
  int ValueLocked(uint8_t *out, uint32_t *len);

  std::mutex mutex_;
  qelvo::LocalDigest digest_;
};

}  // namespace qelvocsp
