// A hash of the HSM's hash ids computed in this process with OpenSSL. The providers hash a caller's data
// here and send only the value with the one request that signs it, instead of a request for every part.
//
//   qelvo::LocalDigest d;
//   if (!d.Start(ALG_SHA2_256) || !d.Update(data, n)) fail();
//   uint8_t value[qelvo::LocalDigest::kMaxSize];
//   uint32_t len = sizeof value;
//   if (!d.Finish(value, &len)) fail();   // the same value again on every later call; no further Update
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "qelvo_common/ossl_ptr.h"

namespace qelvo {

// OpenSSL's digest for a hash id: ALG_MD5 ... ALG_SHA3_512, with ALG_SSL3_SHA_MD5 as MD5 then SHA-1 (36
// bytes) as the HSM computes it; null for every other id (HMAC, CMAC and the identity function are not
// hashes that can be made here).
const EVP_MD *HashIdDigest(uint32_t hash_id);

class LocalDigest {
 public:
  static constexpr uint32_t kMaxSize = 64;

  LocalDigest() = default;
  ~LocalDigest();  // the value is wiped: a derivation makes key material of it
  LocalDigest(LocalDigest &&other) noexcept;
  LocalDigest &operator=(LocalDigest &&other) noexcept;
  LocalDigest(const LocalDigest &) = delete;
  LocalDigest &operator=(const LocalDigest &) = delete;

  // Begins a digest of `hash_id` (any digest begun before is dropped). False for an id without a digest.
  bool Start(uint32_t hash_id);
  bool started() const { return ctx_ != nullptr || finished_; }
  // True once data went in (an empty part counts) or the value was set.
  bool fed() const { return fed_; }
  bool finished() const { return finished_; }
  uint32_t hash_id() const { return hash_id_; }
  // The value's size in bytes (0 before Start).
  uint32_t size() const { return size_; }

  // Adds data; false before Start or once finished.
  bool Update(const void *data, size_t len);
  // The value into `out` (room for *len bytes, at least size()); *len receives its size. The first call
  // ends the digest; every later call gives the same value. False before Start or when `out` is short.
  bool Finish(uint8_t *out, uint32_t *len);
  // Ends the digest with a value computed elsewhere (exactly size() bytes), as if the data had been hashed
  // here. False once data went in or the digest finished, or for another length.
  bool SetValue(const uint8_t *value, uint32_t len);
  // An independent copy in the same state.
  bool CopyTo(LocalDigest &copy) const;

 private:
  ossl::MdCtxPtr ctx_;
  uint32_t hash_id_ = 0;
  uint32_t size_ = 0;
  bool fed_ = false;
  bool finished_ = false;
  uint8_t value_[kMaxSize] = {};
};

}  // namespace qelvo
