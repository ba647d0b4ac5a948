// Hashes of the HSM's hash ids made in this process.
#include "qelvo_common/local_digest.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

#include "qelvo/alg.h"

namespace qelvo {
namespace {

// Fetched once for the process: an explicit fetch spares every digest the provider look-up that the
// EVP_sha256()-style names cost at each start.
struct DigestTable {
  // Indexed by hash id, so the order of the names below must follow the ALG_ values. The fetched
  // digests are kept until the process ends.
  const EVP_MD *md[ALG_SHA3_512 + 1] = {};
  DigestTable() {
    static const char *const kNames[ALG_SHA3_512 + 1] = {nullptr,    "MD5",      "SHA1",     "MD5-SHA1",
                                                         "SHA2-256", "SHA2-384", "SHA2-512", "SHA2-224",
                                                         "SHA3-224", "SHA3-256", "SHA3-384", "SHA3-512"};
    // A digest that no provider offers leaves a null entry, and Start then refuses that id.
    for (uint32_t i = ALG_MD5; i <= ALG_SHA3_512; ++i) md[i] = EVP_MD_fetch(nullptr, kNames[i], nullptr);
  }
};

}  // namespace

const EVP_MD *HashIdDigest(uint32_t hash_id) {
  // Built on the first call; C++ makes other threads wait until the table is complete.
  static const DigestTable table;
  return hash_id >= ALG_MD5 && hash_id <= ALG_SHA3_512 ? table.md[hash_id] : nullptr;
}

LocalDigest::~LocalDigest() { OPENSSL_cleanse(value_, sizeof value_); }

LocalDigest::LocalDigest(LocalDigest &&other) noexcept { *this = std::move(other); }

// The source is left unstarted and its value wiped, so the hash stays in one object only. Without
// the self-check a move onto itself would wipe its own value.
LocalDigest &LocalDigest::operator=(LocalDigest &&other) noexcept {
  if (this != &other) {
    ctx_ = std::move(other.ctx_);
    hash_id_ = std::exchange(other.hash_id_, 0);
    size_ = std::exchange(other.size_, 0);
    fed_ = std::exchange(other.fed_, false);
    finished_ = std::exchange(other.finished_, false);
    std::memcpy(value_, other.value_, sizeof value_);
    OPENSSL_cleanse(other.value_, sizeof other.value_);
  }
  return *this;
}

// Drops whatever the object held before, so after a failed start no earlier digest can be
// continued.
bool LocalDigest::Start(uint32_t hash_id) {
  *this = LocalDigest();
  const EVP_MD *md = HashIdDigest(hash_id);
  if (md == nullptr) return false;
  ctx_.reset(EVP_MD_CTX_new());
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) {
    ctx_.reset();
    return false;
  }
  hash_id_ = hash_id;
  size_ = static_cast<uint32_t>(EVP_MD_get_size(md));
  return true;
}

// An empty update calls no OpenSSL function but still counts as input, after which SetValue is
// refused.
bool LocalDigest::Update(const void *data, size_t len) {
  if (!ctx_ || finished_) return false;
  if (len != 0 && EVP_DigestUpdate(ctx_.get(), data, len) != 1) return false;
  fed_ = true;
  return true;
}

// May be called again: the first call keeps the result in value_ and later ones copy it. A buffer
// that is too small is refused before the digest is ended, so the caller can retry with a larger
// one.
bool LocalDigest::Finish(uint8_t *out, uint32_t *len) {
  if (!started() || *len < size_) return false;
  if (!finished_) {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), value_, &n) != 1 || n != size_) return false;
    ctx_.reset();
    finished_ = true;
  }
  std::memcpy(out, value_, size_);
  *len = size_;
  return true;
}

// Puts in a hash made elsewhere, which Finish then hands out. It is allowed only after Start and
// before any Update, and the length must be that of the chosen hash.
bool LocalDigest::SetValue(const uint8_t *value, uint32_t len) {
  if (!ctx_ || fed_ || finished_ || len != size_) return false;
  std::memcpy(value_, value, len);
  ctx_.reset();
  fed_ = finished_ = true;
  return true;
}

// Builds the copy aside, so `copy` keeps its old state on failure. A finished digest has no
// context left, and its stored value is copied instead.
bool LocalDigest::CopyTo(LocalDigest &copy) const {
  LocalDigest made;
  if (ctx_) {
    made.ctx_.reset(EVP_MD_CTX_new());
    if (!made.ctx_ || EVP_MD_CTX_copy_ex(made.ctx_.get(), ctx_.get()) != 1) return false;
  }
  made.hash_id_ = hash_id_;
  made.size_ = size_;
  made.fed_ = fed_;
  made.finished_ = finished_;
  std::memcpy(made.value_, value_, sizeof value_);
  copy = std::move(made);
  return true;
}

}  // namespace qelvo
