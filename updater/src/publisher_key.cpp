/*
 * Loads the publisher's Ed25519 key and checks a detached signature over an open file with it.
 * LoadPublisherKey chooses between PEM file and base64 text by the setting's first character, and
 * both ways end in OnlyEd25519, which refuses other key types. A null key means failure, and
 * IsSignedByPublisher answers false for it, so a key that did not load cannot approve a file.
 */
#include "publisher_key.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

namespace ridadize {
namespace {

constexpr size_t kMaxKeyText = 64 * 1024;

qelvo::ossl::PkeyPtr OnlyEd25519(EVP_PKEY *key) {
  qelvo::ossl::PkeyPtr owned(key);
  if (!owned || EVP_PKEY_get_id(owned.get()) != EVP_PKEY_ED25519) return nullptr;
  return owned;
}

}  // namespace

qelvo::ossl::PkeyPtr LoadPublisherKey(std::string_view setting) {
  if (setting.empty()) return nullptr;
  // A slash is also a base64 character, but the DER of a public key starts with byte 0x30, which
  // encodes to "M", so the two forms cannot be confused.
  if (setting.front() == '/') {
    std::ifstream in{std::string(setting), std::ios::binary};
    std::string pem(kMaxKeyText, '\0');
    in.read(pem.data(), static_cast<std::streamsize>(pem.size()));
    pem.resize(static_cast<size_t>(in.gcount()));
    qelvo::ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return OnlyEd25519(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  }
  if (setting.size() > kMaxKeyText) return nullptr;
  // Four characters decode to three bytes, so the input's size is room enough. An Ed25519 key's 60
  // characters give 45 bytes, and the one "=" brings that to 44.
  std::vector<unsigned char> der(setting.size());
  int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char *>(setting.data()),
                          static_cast<int>(setting.size()));
  if (n <= 0) return nullptr;
  // EVP_DecodeBlock counts the "=" padding as zero bytes.
  for (size_t i = setting.size(); i > 0 && setting[i - 1] == '='; --i) --n;
  const unsigned char *p = der.data();
  EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, n);
  if (key != nullptr && p != der.data() + n) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return OnlyEd25519(key);
}

bool IsSignedByPublisher(int fd, std::string_view signature, EVP_PKEY *publisher) {
  struct stat st {};
  if (publisher == nullptr || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size_t size = static_cast<size_t>(st.st_size);
  // Ed25519 signs the message whole, so the file is mapped rather than read into memory.
  void *data = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  // An empty file is not mapped, as mmap refuses length 0; its signature is checked over zero
  // bytes.
  if (size > 0 && data == MAP_FAILED) return false;
  qelvo::ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, publisher) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                             static_cast<const unsigned char *>(data), size) == 1;
  if (data != nullptr) munmap(data, size);
  return ok;
}

}  // namespace ridadize
