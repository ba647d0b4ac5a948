// Protected values under the user's key file (see protect.h).
#include "protect/protect.h"

#include "places/places.h"
#include "qelvo_common/hex.h"
#include "qelvo_common/new_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qelvo {
namespace {

// Leading byte of each protected value. Seal feeds it to the cipher as authenticated data, and
// Open refuses a value that starts with anything else.
constexpr uint8_t kVersion = 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kOverhead = 1 + kNonceBytes + kTagBytes;
// Protected values are settings, not documents.
constexpr size_t kMaxTextBytes = 1 << 20;

struct Key {
  std::array<uint8_t, kKeyBytes> bytes{};
  // explicit_bzero, because a plain memset just before destruction may be optimized away and leave
  // the key in memory.
  ~Key() { explicit_bzero(bytes.data(), bytes.size()); }
};

std::string ParentOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes `dir` (missing parents with mode 0700); it must be a folder of ours, and is made private when
// others may enter it.
bool EnsurePrivateFolder(const std::string &dir) {
  struct stat st {};
  if (!places::MakeFolders(dir, 0700) || stat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // 077 covers the group and other bits: mode 0750 leaves 050 and is cut to 0700, while 0700
  // leaves 0 and skips the chmod.
  return (st.st_mode & 077) == 0 || chmod(dir.c_str(), 0700) == 0;
}

enum class KeyState { kOk, kMissing, kRefused };

// Only ENOENT counts as missing, which also covers an absent folder. Other failures are refused,
// so LoadKey does not try to make a key where some file already stands.
KeyState ReadKey(const std::string &path, Key &key) {
  // O_NOFOLLOW turns a link at the last path component into an error; O_NONBLOCK keeps open from
  // hanging on a FIFO that has no writer.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? KeyState::kMissing : KeyState::kRefused;
  struct stat st {};
  // The checks run on the open descriptor, so they concern the very file that is read even if the
  // path is renamed meanwhile.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
            st.st_size == static_cast<off_t>(kKeyBytes) &&
            read(fd, key.bytes.data(), kKeyBytes) == static_cast<ssize_t>(kKeyBytes);
  close(fd);
  return ok ? KeyState::kOk : KeyState::kRefused;
}

// A new key appears under its name whole or not at all: it is written to a private temporary file
// and linked into place, which fails when another process made the key first (that one is then used).
bool MakeKey(const std::string &path) {
  const std::string dir = ParentOf(path);
  if (!EnsurePrivateFolder(dir)) return false;
  qelvo::StagedFile out;
  if (!out.Open(path, 0600)) return false;
  Key key;
  if (RAND_bytes(key.bytes.data(), kKeyBytes) != 1 || !out.Write(key.bytes.data(), kKeyBytes)) return false;
  // EEXIST means another process won. Success only says that some key exists, so LoadKey reads it
  // back instead of using the bytes generated here.
  return out.CommitNew() || errno == EEXIST;
}

bool LoadKey(const std::string &path, bool create, Key &key) {
  if (path.empty()) return false;  // no home folder known
  KeyState state = ReadKey(path, key);
  if (state == KeyState::kMissing && create && MakeKey(path)) state = ReadKey(path, key);
  return state == KeyState::kOk;
}

struct CipherCtx {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<std::vector<uint8_t>> Seal(const Key &key, std::string_view text) {
  std::vector<uint8_t> out(kOverhead + text.size());
  out[0] = kVersion;
  uint8_t *nonce = out.data() + 1;
  uint8_t *body = nonce + kNonceBytes;
  uint8_t *tag = body + text.size();
  CipherCtx c;
  int len = 0;
  // GCM needs this order: key and nonce, the version byte as associated data (null output), the
  // text, and the tag after the final call. The nonce must be fresh, since repeating one under the
  // same key breaks GCM.
  if (c.ctx == nullptr || RAND_bytes(nonce, kNonceBytes) != 1 ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, out.data(), 1) != 1 ||
      EVP_EncryptUpdate(c.ctx, body, &len, reinterpret_cast<const uint8_t *>(text.data()),
                        static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> Open(const Key &key, std::vector<uint8_t> &sealed) {
  if (sealed.size() < kOverhead || sealed[0] != kVersion) return std::nullopt;
  const uint8_t *nonce = sealed.data() + 1;
  const uint8_t *body = nonce + kNonceBytes;
  const size_t body_len = sealed.size() - kOverhead;
  uint8_t *tag = sealed.data() + sealed.size() - kTagBytes;
  std::string text(body_len, '\0');
  CipherCtx c;
  int len = 0;
  // The tag is checked only by the final call, when the text is already decrypted; on failure
  // those unauthenticated bytes are wiped and not returned.
  bool ok = c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, sealed.data(), 1) == 1 &&
            EVP_DecryptUpdate(c.ctx, reinterpret_cast<uint8_t *>(text.data()), &len, body,
                              static_cast<int>(body_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<uint8_t *>(text.data()) + len, &len) == 1;
  if (!ok) {
    explicit_bzero(text.data(), text.size());
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::string DefaultProtectKeyPath() { return places::ZuberaFile(places::Folder::kAppData, "protect.key"); }

std::optional<std::string> ProtectWithKeyFile(const std::string &key_path, std::string_view text) {
  // Checked before the key is loaded, so an oversized text makes no key file; it also keeps the
  // int cast in Seal in range.
  if (text.size() > kMaxTextBytes) return std::nullopt;
  Key key;
  if (!LoadKey(key_path, true, key)) return std::nullopt;
  auto sealed = Seal(key, text);
  if (!sealed) return std::nullopt;
  std::string hex(2 * sealed->size() + 1, '\0');
  BytesToLowerHex(sealed->data(), sealed->size(), hex.data());
  hex.pop_back();
  return hex;
}

std::optional<std::string> UnprotectWithKeyFile(const std::string &key_path, std::string_view hex) {
  // An embedded NUL would end the C string passed to HexStringToBytes early, while `sealed` is
  // sized from the full length.
  if (hex.size() > 2 * (kMaxTextBytes + kOverhead) || hex.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<uint8_t> sealed(hex.size() / 2);
  if (!HexStringToBytes(std::string(hex).c_str(), sealed.data())) return std::nullopt;
  Key key;
  if (!LoadKey(key_path, false, key)) return std::nullopt;
  return Open(key, sealed);
}

// Even an empty text seals to 29 bytes, or 58 digits, so an empty result here means failure.
std::string ProtectToHex(std::string_view text) {
  return ProtectWithKeyFile(DefaultProtectKeyPath(), text).value_or(std::string());
}

// An empty result is ambiguous: a protected empty text and a form that does not open both give it.
std::string UnprotectFromHex(std::string_view hex) {
  return UnprotectWithKeyFile(DefaultProtectKeyPath(), hex).value_or(std::string());
}

}  // namespace qelvo
