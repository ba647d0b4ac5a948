// Shared pieces of the symmetric encryption tests: keys of known bytes placed in the emulator with
// their mode, IV and padding set through the key parameters; one-call and multi-part runs; and
// OpenSSL's command line as the second opinion.
#pragma once

#include <openssl/rand.h>

#include <ostream>
#include <string>
#include <vector>

#include "crypto_test_support.h"
#include "qelvo_common/alg.h"

namespace sym_test {

using crypto_test::Bytes;
using crypto_test::FromHex;
using crypto_test::ToHex;
using qelvo::GetCipherBlockLength;

// A cipher of the HSM and OpenSSL's name for it (`openssl enc -<base>-<mode>`).
struct CipherRow {
  const char *label;
  uint32_t alg;
  uint32_t key_len;
  uint32_t block;
  const char *ecb;  // OpenSSL's ECB name, null when OpenSSL has none
  const char *cbc;  // OpenSSL's CBC name (or the stream cipher)
};

inline void PrintTo(const CipherRow &row, std::ostream *os) { *os << row.label; }

inline const std::vector<CipherRow> &Ciphers() {
  static const std::vector<CipherRow> rows = {
      {"des", ALG_DES, 8, 8, "des-ecb", "des-cbc"},
      {"3des112", ALG_3DES_112, 16, 8, "des-ede-ecb", "des-ede-cbc"},
      {"3des168", ALG_3DES_168, 24, 8, "des-ede3-ecb", "des-ede3-cbc"},
      {"desx", ALG_DESX, 24, 8, nullptr, "desx-cbc"},
      {"aes128", ALG_AES_128, 16, 16, "aes-128-ecb", "aes-128-cbc"},
      {"aes192", ALG_AES_192, 24, 16, "aes-192-ecb", "aes-192-cbc"},
      {"aes256", ALG_AES_256, 32, 16, "aes-256-ecb", "aes-256-cbc"},
      {"arc4", ALG_ARC4, 16, 1, nullptr, "rc4"},
  };
  return rows;
}

inline Bytes RandomBytes(size_t n) {
  Bytes b(n);
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// `openssl enc` over `in` (-nopad unless `pad`), with the legacy provider for DES, DESX and RC4.
inline Bytes OpensslEnc(const std::string &dir, const std::string &cipher, const Bytes &key, const Bytes &iv,
                        const Bytes &in, bool decrypt, bool pad) {
  const std::string in_file = dir + "/enc.in", out_file = dir + "/enc.out";
  crypto_test::WriteFile(in_file, in);
  std::string cmd = "openssl enc -" + cipher + (decrypt ? " -d" : " -e") + " -provider legacy -provider default -K " +
                    ToHex(key) + (iv.empty() ? "" : " -iv " + ToHex(iv)) + (pad ? "" : " -nopad") + " -in " + in_file +
                    " -out " + out_file;
  std::string out;
  EXPECT_EQ(crypto_test::Shell(cmd, &out), 0) << cmd << "\n" << out;
  return crypto_test::ReadFile(out_file);
}

class SymmetricTest : public crypto_test::HsmSession {
 protected:
  void TearDown() override {
    for (HKEYCTX &k : keys_) DDestroyKey(&k, 0);
    crypto_test::HsmSession::TearDown();
  }

  // A handle on key bytes placed under `name`, with the mode (not for ARC4), IV and padding given.
  HKEYCTX Placed(const std::string &name, uint32_t alg, const Bytes &key_bytes, uint32_t mode, int32_t padding,
                 const Bytes &iv = {}) {
    PutKey(name, alg, key_bytes);
    HKEYCTX key = UserKey(name);
    if (!key) return nullptr;
    keys_.push_back(key);
    if (alg != ALG_ARC4) {
      EXPECT_EQ(DSetKeyParam(key, DKP_MODE, reinterpret_cast<const uint8_t *>(&mode), 4, 0), 0);
      if (!iv.empty()) {
        EXPECT_EQ(DSetKeyParam(key, DKP_IV, iv.data(), static_cast<uint32_t>(iv.size()), 0), 0);
      }
    }
    EXPECT_EQ(DSetKeyParam(key, DKP_PADDING, reinterpret_cast<const uint8_t *>(&padding), 4, 0), 0);
    return key;
  }

  // One call over `data` in place (with a block of room for the padding); the output, or empty when
  // the call does not give `expected`.
  static Bytes Call(HKEYCTX key, bool encrypt, Bytes data, bool final = true, int32_t expected = 0,
                    HHASHCTX hash = nullptr) {
    uint32_t len = static_cast<uint32_t>(data.size());
    data.resize(data.size() + 16);
    const int32_t rv = encrypt ? DEncrypt(key, hash, final, 0, data.data(), &len, static_cast<uint32_t>(data.size()))
                               : DDecrypt(key, hash, final, 0, data.data(), &len);
    EXPECT_EQ(rv, expected) << (encrypt ? "DEncrypt" : "DDecrypt") << " of " << data.size() - 16 << " bytes";
    data.resize(rv == 0 ? len : 0);
    return data;
  }

  // The same message in parts of `cut` bytes, the rest (at most `cut`) in the final part.
  static Bytes InParts(HKEYCTX key, bool encrypt, const Bytes &data, size_t cut) {
    Bytes out;
    size_t off = 0;
    while (data.size() - off > cut) {
      Bytes part = Call(key, encrypt, Bytes(data.begin() + off, data.begin() + off + cut), false);
      out.insert(out.end(), part.begin(), part.end());
      off += cut;
    }
    Bytes last = Call(key, encrypt, Bytes(data.begin() + off, data.end()), true);
    out.insert(out.end(), last.begin(), last.end());
    return out;
  }

  std::vector<HKEYCTX> keys_;
};

}  // namespace sym_test
