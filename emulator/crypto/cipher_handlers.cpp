// Symmetric encryption: 26 one-shot, 5 context open, 6 data piece.
//
//   26  {26, body | name flag}  name field, u8 mode, u16 IV length, IV, u16 data length, data
//                               reply: the output, as long as the data
//   5   {5, body | name flag}   name field, u8 mode, u16 IV length, IV
//                               reply: the int16 context id
//   6   {6, n + 4}              int16 context id, u16 n (bit 15: last piece), the n data bytes
//                               reply: the output for these n bytes; the last piece ends the context
//
// The name field is 33 bytes, or 50 when bit 31 of the length word is set. The mode byte is the key's
// mode (1 ECB, 2 CBC; ignored for ARC4) with bit 7 set for decryption. The client pads: the HSM only
// enciphers whole blocks. DES, DESX and RC4 come from OpenSSL's legacy provider, loaded into a library
// context of this file's own so that nothing else in the emulator sees it. OpenSSL has DESX only in CBC
// mode; DESX-ECB is built here from DES-ECB and the two whitening keys.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/counters.h"
#include "core/emulator.h"
#include "core/registry.h"
#include "core/reply.h"
#include "core/session.h"
#include "crypto/crypto_ops.h"
#include "objects/kinds.h"
#include "objects/store.h"

namespace hsmemu {
namespace {

using namespace crypto_ops;
using objects::Family;

constexpr size_t kShortName = 33;
constexpr size_t kLongName = 50;
constexpr uint32_t kNameFlag = 0x80000000u;
constexpr uint8_t kDecryptBit = 0x80;
constexpr uint8_t kModeEcb = 1;
constexpr uint8_t kModeCbc = 2;
constexpr uint16_t kLastPiece = 0x8000;
constexpr size_t kMaxIv = 66;               // the IV field of the client's key handle
constexpr size_t kMaxOpenContexts = 256;    // per connection
constexpr uint32_t kDesxAlg = 91;

// Legacy and default providers in a library context of their own, fetched once for the process.
class CipherLibrary {
 public:
  CipherLibrary() {
    ctx_ = OSSL_LIB_CTX_new();
    if (ctx_) {
      legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
      default_ = OSSL_PROVIDER_load(ctx_, "default");
    }
  }
  ~CipherLibrary() {
    for (auto& [name, cipher] : ciphers_) EVP_CIPHER_free(cipher);
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(ctx_);
  }
  static CipherLibrary& Get() {
    static CipherLibrary lib;
    return lib;
  }
  bool ready() const { return ctx_ && legacy_ && default_; }
  const EVP_CIPHER* Fetch(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ciphers_.find(name);
    if (it != ciphers_.end()) return it->second;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(ctx_, name.c_str(), nullptr);
    if (cipher) ciphers_.emplace(name, cipher);
    return cipher;
  }

 private:
  OSSL_LIB_CTX* ctx_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, EVP_CIPHER*> ciphers_;
};

// The emulator refuses to start without the legacy provider rather than fail DES requests later.
void StartCiphers(Emulator&) {
  if (!CipherLibrary::Get().ready()) throw std::runtime_error("OpenSSL's legacy provider cannot be loaded");
}
REGISTER_HSM_MODULE("ciphers", StartCiphers, nullptr);

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One running encryption or decryption: an OpenSSL cipher without padding, or for DESX-ECB a DES-ECB
// cipher between the two whitening keys.
class Cipher {
 public:
  Cipher() : ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {}
  ~Cipher() {
    OPENSSL_cleanse(pre_, sizeof pre_);
    OPENSSL_cleanse(post_, sizeof post_);
  }

  // `mode_byte` as sent; `iv` as sent (used by CBC only).
  void Init(const objects::Object& key, uint8_t mode_byte, std::span<const uint8_t> iv) {
    const objects::AlgInfo info = objects::LookupAlg(key.alg_id);
    if (info.family != Family::kDes && info.family != Family::kAes && info.family != Family::kArc4) {
      throw Refusal(code::kInvalidKey);
    }
    if (!key.material || key.material->bytes().size() != info.key_bytes) throw Refusal(code::kInvalidKey);
    const std::vector<uint8_t>& bytes = key.material->bytes();
    encrypt_ = (mode_byte & kDecryptBit) == 0;
    const uint8_t mode = mode_byte & ~kDecryptBit;
    std::string name;
    std::span<const uint8_t> cipher_key(bytes);
    if (info.family == Family::kArc4) {
      name = "RC4";  // a stream cipher: no mode, no IV
      block_ = 1;
    } else {
      if (mode != kModeEcb && mode != kModeCbc) throw Refusal(code::kInvalidOperation);
      block_ = info.family == Family::kAes ? 16 : 8;
      if (mode == kModeCbc && iv.size() != block_) throw Refusal(code::kInvalidPayload);
      std::string base = info.ossl_name;  // "...-CBC"
      base.resize(base.size() - 4);
      if (key.alg_id == kDesxAlg && mode == kModeEcb) {
        // DES under the first 8 bytes, whitened before with the next 8 and after with the last 8.
        desx_ecb_ = true;
        std::memcpy(pre_, bytes.data() + 8, 8);
        std::memcpy(post_, bytes.data() + 16, 8);
        cipher_key = cipher_key.first(8);
        name = "DES-ECB";
      } else {
        name = base + (mode == kModeEcb ? "-ECB" : "-CBC");
      }
    }
    const EVP_CIPHER* cipher = CipherLibrary::Get().Fetch(name);
    if (!cipher || !ctx_) throw Refusal(code::kOperationFailed);
    const bool cbc = block_ > 1 && mode == kModeCbc;
    if (EVP_CipherInit_ex2(ctx_.get(), cipher, nullptr, nullptr, encrypt_ ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx_.get(), static_cast<int>(cipher_key.size())) != 1 ||
        EVP_CipherInit_ex2(ctx_.get(), nullptr, cipher_key.data(), cbc ? iv.data() : nullptr, -1, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
      throw Refusal(code::kOperationFailed);
    }
  }

  // Enciphers whole blocks (any length for RC4); the output has the input's length.
  std::vector<uint8_t> Update(std::span<const uint8_t> data) {
    if (data.size() % block_ != 0) throw Refusal(code::kInvalidPayload);
    std::vector<uint8_t> out(data.size());
    if (data.empty()) return out;
    if (desx_ecb_) {
      // Encryption whitens with the first key before DES and the second after; decryption the reverse.
      std::vector<uint8_t> in(data.begin(), data.end());
      Whiten(in, encrypt_ ? pre_ : post_);
      Run(in, out);
      Whiten(out, encrypt_ ? post_ : pre_);
      OPENSSL_cleanse(in.data(), in.size());
      return out;
    }
    Run(data, out);
    return out;
  }

 private:
  void Run(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    int n = 0;
    if (EVP_CipherUpdate(ctx_.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        static_cast<size_t>(n) != in.size()) {
      throw Refusal(code::kOperationFailed);
    }
  }
  static void Whiten(std::vector<uint8_t>& blocks, const uint8_t key[8]) {
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i] ^= key[i % 8];
  }

  CipherCtxPtr ctx_;
  bool encrypt_ = true;
  size_t block_ = 1;
  bool desx_ecb_ = false;
  uint8_t pre_[8] = {};
  uint8_t post_[8] = {};
};

struct CipherContexts {
  std::map<int16_t, std::unique_ptr<Cipher>> open;
  int16_t next = 1;

  int16_t Add(std::unique_ptr<Cipher> cipher) {
    if (open.size() >= kMaxOpenContexts) throw Refusal(code::kCannotAllocRes);
    while (open.count(next) != 0 || next <= 0) next = next <= 0 ? 1 : static_cast<int16_t>(next + 1);
    const int16_t id = next;
    next = id == INT16_MAX ? 1 : static_cast<int16_t>(id + 1);
    open.emplace(id, std::move(cipher));
    return id;
  }
  Cipher& Get(int16_t id) {
    auto it = open.find(id);
    if (it == open.end()) throw Refusal(code::kInvalidCtx);
    return *it->second;
  }
};

CipherContexts& Contexts(Session& s) { return s.Local<CipherContexts>("crypto.cipher_contexts"); }

// The common head of requests 26 and 5: the key (looked up like every cryptographic use), the mode
// byte and the IV, made into a ready cipher.
std::unique_ptr<Cipher> ReadCipherHead(Session& session, const Request& request, ByteReader& in) {
  const bool long_name = (static_cast<uint32_t>(request.length_word) & kNameFlag) != 0;
  const std::string name = ReadName(in, long_name ? kLongName : kShortName);
  const uint8_t mode = in.U8();
  const uint16_t iv_len = in.U16();
  if (iv_len > kMaxIv) throw Refusal(code::kInvalidPayload);
  auto iv = in.Bytes(iv_len);
  objects::Object key = objects::Store(session).UseForCrypto(session.user(), name);
  auto cipher = std::make_unique<Cipher>();
  cipher->Init(key, mode, iv);
  return cipher;
}

void HandleCipherOneShot(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::unique_ptr<Cipher> cipher = ReadCipherHead(session, request, in);
  auto data = in.Bytes(in.U16());
  if (!in.empty()) throw Refusal(code::kInvalidPayload);
  reply.Ok(cipher->Update(data));
}

void HandleCipherOpen(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::unique_ptr<Cipher> cipher = ReadCipherHead(session, request, in);
  if (!in.empty()) throw Refusal(code::kInvalidPayload);
  const int16_t id = Contexts(session).Add(std::move(cipher));
  ByteWriter out;
  out.U16(static_cast<uint16_t>(id));
  reply.Ok(out.span());
}

// A refused piece leaves its context as it was (open), like the client's handle.
void HandleCipherPiece(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  const auto id = static_cast<int16_t>(in.U16());
  const uint16_t word = in.U16();
  const uint16_t n = word & ~kLastPiece;
  if (in.remaining() != n) throw Refusal(code::kInvalidPayload);
  auto data = in.Bytes(n);
  CipherContexts& table = Contexts(session);
  std::vector<uint8_t> out = table.Get(id).Update(data);
  // Tests read the piece sizes the client chose: the largest seen, and the last word as sent.
  Counters& counters = session.emu().counters();
  Counters::Cell& largest = counters.Get("cipher.piece_max");
  if (static_cast<int64_t>(n) > largest.load()) largest.store(n);
  counters.Get("cipher.last_piece_word").store(word);
  if ((word & kLastPiece) != 0) table.open.erase(id);
  reply.Ok(out);
}

REGISTER_HSM_HANDLER_SPEC({.opcode = 26, .fn = HandleCipherOneShot, .name = "cipher", .body = BodyIsLengthLow31});
REGISTER_HSM_HANDLER_SPEC({.opcode = 5, .fn = HandleCipherOpen, .name = "cipher-open", .body = BodyIsLengthLow31});
REGISTER_HSM_HANDLER_SPEC({.opcode = 6, .fn = HandleCipherPiece, .name = "cipher-piece"});

}  // namespace
}  // namespace hsmemu
