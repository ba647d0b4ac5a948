/*
 * Seals a content string into a byte image under a PIN and opens it again. Seal fills the clear
 * fields, derives an AES-256 key and a PIN check value with PBKDF2, encrypts with AES-256-GCM and
 * ends with a SHA-256 digest of everything before it. Open goes through the same layout from cheap
 * tests to costly ones, so key derivation and decryption run last, and the stage that fails
 * decides the code returned. Both rely on the offsets below, so a change to the layout must reach
 * both.
 */
#include "backup/image.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/emulator.h"
#include "core/errors.h"
#include "core/registry.h"
#include "handlers/hsm_state.h"

namespace hsmemu::backup {

REGISTER_HSM_OPTION("backup-kdf-iterations", "100000",
                    "PBKDF2 iterations of the key that seals backups (1000 to 10000000)");

namespace {

constexpr uint8_t kMagic[4] = {'H', 'S', 'M', 'B'};
constexpr uint8_t kFormatVersion = 1;
constexpr size_t kFingerprintSize = 20, kSaltSize = 16, kNonceSize = 12, kCheckSize = 16, kTagSize = 16;
constexpr size_t kDigestSize = SHA256_DIGEST_LENGTH;
// Offsets of the clear fields after the header.
constexpr size_t kVersionAt = 8, kKindAt = 9, kIterationsAt = 10, kFingerprintAt = 14,
                 kSaltAt = kFingerprintAt + kFingerprintSize,
                 kNonceAt = kSaltAt + kSaltSize, kCheckAt = kNonceAt + kNonceSize, kCipherAt = kCheckAt + kCheckSize;
// With the sizes above, the salt starts at 34, the nonce at 50, the check value at 62 and the
// ciphertext at 78, which makes 78 + 16 + 32 = 126 bytes. GCM does not pad, so the content length
// is the image size less 126.
constexpr size_t kOverhead = kCipherAt + kTagSize + kDigestSize;  // an image of empty content
// PBKDF2 iterations an image may ask for: the count is read only after the image's digest checked, and a
// count above the bound would keep the HSM busy for nothing.
constexpr int64_t kMinIterations = 1000, kMaxIterations = 10000000;

constexpr int32_t kBadHeader = 5026;     // D_ERR_CANNOT_OPEN_BACKUP_BLOB
constexpr int32_t kDamaged = 5027;       // D_ERR_CANNOT_RESTORE_BACKUP_BLOB
constexpr int32_t kWrongPin = 5028;      // D_ERR_INVALID_BACKUP_PIN_OR_LEN
constexpr int32_t kOtherMaster = 5306;   // D_ERR_SVMK_MISMATCH

struct DerivedKeys {
  // One PBKDF2 output cut in two: 32 bytes of AES key, then 16 bytes that are stored in the image
  // to recognise the PIN. Only the second part may be written out.
  uint8_t bytes[32 + kCheckSize];
  ~DerivedKeys() { OPENSSL_cleanse(bytes, sizeof bytes); }
  const uint8_t* aes() const { return bytes; }
  const uint8_t* check() const { return bytes + 32; }
};

bool Derive(const std::string& pin, const uint8_t* salt, uint32_t iterations, DerivedKeys* keys) {
  return PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt, kSaltSize, static_cast<int>(iterations),
                           EVP_sha256(), sizeof keys->bytes, keys->bytes) == 1;
}

// Written byte by byte, so the image does not depend on the host's byte order: 118 becomes 76 00
// 00 00 in hex.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::vector<uint8_t> Seal(Emulator& emu, ImageKind kind, const std::string& pin, const std::string& plain) {
  std::vector<uint8_t> image(kOverhead + plain.size());
  std::memcpy(image.data(), kMagic, 4);
  // Counts what follows the 8-byte header, so empty content gives 126 - 8 = 118. CheckHeader
  // subtracts the same 8.
  PutLe32(image.data() + 4, static_cast<uint32_t>(image.size() - kImageHeaderSize));
  image[kVersionAt] = kFormatVersion;
  image[kKindAt] = static_cast<uint8_t>(kind);
  // The clamp keeps the count within what Open accepts: an option of 500 seals with 1000. The
  // count travels in the image, so changing the option later leaves existing images readable.
  const uint32_t iterations =
      static_cast<uint32_t>(std::clamp(emu.OptionInt("backup-kdf-iterations"), kMinIterations, kMaxIterations));
  PutLe32(image.data() + kIterationsAt, iterations);
  std::string fingerprint = MasterKeyFingerprint(emu);
  // Copies a fixed 20 bytes, so the fingerprint must be at least that long.
  std::memcpy(image.data() + kFingerprintAt, fingerprint.data(), kFingerprintSize);
  // Salt and nonce are adjacent, so one call fills both. The fresh salt gives each image its own
  // key, even for the same PIN.
  if (RAND_bytes(image.data() + kSaltAt, kSaltSize + kNonceSize) != 1) throw std::runtime_error("no random bytes");
  DerivedKeys keys;
  if (!Derive(pin, image.data() + kSaltAt, iterations, &keys)) throw std::runtime_error("key derivation failed");
  std::memcpy(image.data() + kCheckAt, keys.check(), kCheckSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  uint8_t* out = image.data() + kCipherAt;
  // The update with a null output feeds the 78 clear bytes in as associated data, so the tag
  // covers them too. They must all be in place by now, the check value included.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, keys.aes(), image.data() + kNonceAt) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, image.data(), kCipherAt) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out, &n, reinterpret_cast<const uint8_t*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) == 1;
  if (!ok) throw std::runtime_error("encryption failed");
  // Comes last because it also covers the tag. It needs no key, so damage can be told apart from a
  // wrong PIN.
  SHA256(image.data(), image.size() - kDigestSize, image.data() + image.size() - kDigestSize);
  return image;
}

int32_t CheckHeader(const uint8_t* header, uint64_t announced_size, uint64_t max_size) {
  // The lower bound also keeps the subtraction below from wrapping around.
  if (announced_size < kOverhead || announced_size > max_size) return kBadHeader;
  if (std::memcmp(header, kMagic, 4) != 0) return kBadHeader;
  if (GetLe32(header + 4) != announced_size - kImageHeaderSize) return kBadHeader;
  return 0;
}

int32_t Open(Emulator& emu, ImageKind kind, const std::string& pin, const std::vector<uint8_t>& image,
             std::string* plain) {
  if (image.size() < kOverhead || CheckHeader(image.data(), image.size(), image.size()) != 0) return kBadHeader;
  uint8_t digest[kDigestSize];
  SHA256(image.data(), image.size() - kDigestSize, digest);
  if (CRYPTO_memcmp(digest, image.data() + image.size() - kDigestSize, kDigestSize) != 0) return kDamaged;
  if (image[kVersionAt] != kFormatVersion || image[kKindAt] != static_cast<uint8_t>(kind)) return kDamaged;
  std::string fingerprint = MasterKeyFingerprint(emu);
  // Tested before the PIN, so an image of another master key answers 5306 whatever PIN came with
  // it.
  if (std::memcmp(image.data() + kFingerprintAt, fingerprint.data(), kFingerprintSize) != 0) return kOtherMaster;
  if (pin.size() < kMinPin || pin.size() > kMaxPin) return kWrongPin;
  const uint32_t iterations = GetLe32(image.data() + kIterationsAt);
  // Bounds the work before Derive is called with a count taken from the image.
  if (iterations < kMinIterations || iterations > kMaxIterations) return kDamaged;
  DerivedKeys keys;
  if (!Derive(pin, image.data() + kSaltAt, iterations, &keys)) return kDamaged;
  // Settles the PIN before decrypting, so a failure further down is reported as damage.
  if (CRYPTO_memcmp(keys.check(), image.data() + kCheckAt, kCheckSize) != 0) return kWrongPin;
  const size_t cipher_len = image.size() - kOverhead;
  std::string out(cipher_len, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  std::vector<uint8_t> tag(image.begin() + static_cast<std::ptrdiff_t>(kCipherAt + cipher_len),
                           image.begin() + static_cast<std::ptrdiff_t>(kCipherAt + cipher_len + kTagSize));
  // The associated data must be the same 78 bytes that Seal used. The tag has to be set before the
  // final call, which compares it, while the update has already written content to the buffer by
  // then.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, keys.aes(), image.data() + kNonceAt) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, image.data(), kCipherAt) == 1 &&
            EVP_DecryptUpdate(ctx.get(), dst, &n, image.data() + kCipherAt, static_cast<int>(cipher_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), dst + n, &n) == 1;
  if (!ok) {
    // The buffer holds content whose tag did not match, so it is wiped and the caller's string
    // stays untouched.
    OPENSSL_cleanse(out.data(), out.size());
    return kDamaged;
  }
  *plain = std::move(out);
  return 0;
}

}  // namespace hsmemu::backup
