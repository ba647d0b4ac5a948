// Shared pieces of the key transfer tests: keys made in the HSM, exports into byte vectors, and the
// outside peers (OpenSSL's command line and keyxfer_peer.py on Python's `cryptography`).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crypto_test_support.h"

namespace keyxfer_test {

using crypto_test::Bytes;
using crypto_test::Key;
using crypto_test::ToHex;

inline std::string PeerScript() {
  const char *src = std::getenv("QELVO_SOURCE_DIR");
  std::string root = src ? src : std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/libclient/"));
  return root + "/libclient/tests/keyxfer/keyxfer_peer.py";
}

// Runs keyxfer_peer.py; returns its hex answer as bytes (the test fails when the peer fails).
inline Bytes Peer(const std::string &args) {
  std::string out;
  const std::string cmd = "python3 -W ignore '" + PeerScript() + "' " + args;
  int rc = crypto_test::Shell(cmd, &out);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return rc == 0 ? crypto_test::FromHex(out) : Bytes{};
}

// OpenSSL's command line; the test fails when it fails.
inline std::string Openssl(const std::string &args) {
  std::string out;
  EXPECT_EQ(crypto_test::Shell("openssl " + args, &out), 0) << "openssl " << args << "\n" << out;
  return out;
}

class KeyTransferTest : public crypto_test::HsmSession {
 protected:
  HKEYCTX Generate(const char *name, uint32_t alg, uint32_t flags = EXPORTABLE_KEY) {
    HKEYCTX k = nullptr;
    EXPECT_EQ(DGenerateKey(session_, name, alg, flags, &k), 0) << name;
    return k;
  }
  // DExportKey into a vector: asks for the size first, then exports.
  Bytes Export(HKEYCTX key, HKEYCTX kek, uint32_t type, int32_t *rv = nullptr) {
    uint32_t len = 0;
    int32_t r = DExportKey(key, kek, type, 0, nullptr, &len);
    Bytes out(len);
    if (r == 0) r = DExportKey(key, kek, type, 0, out.data(), &len);
    out.resize(r == 0 ? len : 0);
    if (rv) {
      *rv = r;
    } else {
      EXPECT_EQ(r, 0) << "blob type " << type;
    }
    return out;
  }
  int32_t Import(const char *name, HKEYCTX kek, uint32_t type, uint32_t alg, uint32_t flags, const Bytes &data,
                 Key *out) {
    return DImportKey(session_, name, kek, type, alg, flags, data.data(), static_cast<uint32_t>(data.size()), &out->k);
  }
  // Sets a symmetric key's mode, padding and IV.
  void Configure(HKEYCTX key, uint32_t mode, uint32_t padding, const Bytes &iv) {
    ASSERT_EQ(DSetKeyParam(key, DKP_MODE, &mode, 4, 0), 0);
    ASSERT_EQ(DSetKeyParam(key, DKP_PADDING, &padding, 4, 0), 0);
    if (!iv.empty()) {
      ASSERT_EQ(DSetKeyParam(key, DKP_IV, iv.data(), static_cast<uint32_t>(iv.size()), 0), 0);
    }
  }
  std::string File(const std::string &name, const Bytes &data) {
    std::string path = dir_.path() + "/" + name;
    crypto_test::WriteFile(path, data);
    return path;
  }
  int64_t Objects() { return std::stoll(emu_->Command("obj-count")); }
};

}  // namespace keyxfer_test
