// Key blobs through the dispatcher against the emulator, with the OpenSSL command line as the peer: it reads
// the blobs the provider writes, writes blobs the provider imports, and unwraps the provider's SIMPLEBLOBs.
#include "csp_harness.h"
#include "peer_tools.h"
#include "qelvo_common/ini_file.h"
#include "qelvolib.h"

#include <cstring>

namespace {

using csptest::Bytes;

// The fixture starts with two containers that hold no keys, and with one RSA key made by OpenSSL
// outside the HSM.
class BlobTest : public csptest::ContextTest {
 protected:
  // A container's value is two key names parted by a semicolon, signature key first and exchange
  // key second. A lone semicolon is a container without keys.
  std::string Containers() override { return "c=;\nempty=;\n"; }
  void SetUp() override {
    ContextTest::SetUp();
    // An RSA-1024 key of OpenSSL's, as a private-key blob and as PEM.
    int status = 0;
    // The commands are chained with &&, so the one status covers all three.
    csptest::Shell("openssl genrsa -out " + File("key.pem") + " 1024 2>/dev/null && openssl rsa -in " +
                       File("key.pem") + " -outform MSBLOB -out " + File("key.blob") + " 2>/dev/null && openssl rsa -in " +
                       File("key.pem") + " -pubout -out " + File("pub.pem") + " 2>/dev/null",
                   &status);
    ASSERT_EQ(status, 0);
    key_blob_ = csptest::ReadBytes(File("key.blob"));
    // 8 bytes of BLOBHEADER and 12 of RSAPUBKEY, then for 1024 bits a modulus of 128, five
    // half-size numbers of 64 and a private exponent of 128: 20 + 576 = 596.
    ASSERT_EQ(key_blob_.size(), 596u);
  }
  // Asks for the size first, then exports. A failure is recorded but does not stop the test, so
  // the callers check the blob's size where they depend on it.
  Bytes Export(HCRYPTKEY key, HCRYPTKEY wrapping, DWORD type) {
    DWORD len = 0;
    EXPECT_TRUE(CryptExportKey(key, wrapping, type, 0, nullptr, &len)) << std::hex << GetLastError();
    Bytes blob(len);
    EXPECT_TRUE(CryptExportKey(key, wrapping, type, 0, blob.data(), &len)) << std::hex << GetLastError();
    // Cuts the blob to the length the second call reported, which may be less than the size query
    // announced.
    blob.resize(len);
    return blob;
  }
  // Gives 0 if the import fails. A handle that comes back is the caller's to destroy.
  HCRYPTKEY Import(const Bytes &blob, HCRYPTKEY wrapping = 0, DWORD flags = 0) {
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptImportKey(prov_, blob.data(), blob.size(), wrapping, flags, &key)) << std::hex << GetLastError();
    return key;
  }
  // The modulus OpenSSL reads from a file ("Modulus=...").
  std::string Modulus(const std::string &args) {
    int status = 0;
    // Error output is merged in, so that a failing command explains itself in the test's message.
    std::string out = csptest::Shell("openssl rsa " + args + " -noout -modulus 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  Bytes key_blob_;
};

TEST_F(BlobTest, ExportedBlobsAreReadByOpenssl) {
  HCRYPTKEY key = 0;
  // The upper 16 bits of the flags carry the key size. CRYPT_EXPORTABLE is there for the
  // private-key blob exported below.
  ASSERT_TRUE(CryptGenKey(prov_, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &key));
  // Sizes: a size query, a buffer too small, then the blobs.
  DWORD len = 0;
  // A size query succeeds and still leaves ERROR_MORE_DATA as the last error.
  ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &len));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // 8 bytes of BLOBHEADER, 12 of RSAPUBKEY and a modulus of 1024 / 8 = 128 bytes.
  EXPECT_EQ(len, 20u + 128);
  BYTE small[100];
  len = sizeof small;
  // 100 bytes are less than the 148 needed: same last error as the size query, but FALSE.
  EXPECT_FALSE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, small, &len));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  const Bytes pub = Export(key, 0, PUBLICKEYBLOB);
  const Bytes priv = Export(key, 0, PRIVATEKEYBLOB);
  ASSERT_EQ(priv.size(), 596u);
  // The first two header bytes are the blob's type and its version, 2.
  EXPECT_EQ(pub[0], PUBLICKEYBLOB);
  EXPECT_EQ(pub[1], 2);
  csptest::WriteBytes(File("pub.blob"), pub);
  csptest::WriteBytes(File("priv.blob"), priv);

  // The key as the HSM has it, read through the library.
  HSESSIONCTX session = OpenLibrarySession();
  ASSERT_NE(session, nullptr);
  std::string name = qelvo::ini::GetKey(settings_path(), "containers", "c").value_or("");
  // Keeps what follows the semicolon, the exchange key: a value of a;b gives b.
  name = name.substr(name.find(';') + 1);
  HKEYCTX hsm_key = nullptr;
  ASSERT_EQ(DGetUserKey(session, name.c_str(), 0, &hsm_key), 0);
  uint8_t der[512];
  uint32_t der_len = sizeof der;
  // The library's PUBLICKEY_BLOB is DER, not the CryptoAPI's PUBLICKEYBLOB, although the names
  // differ by one underscore.
  ASSERT_EQ(DExportKey(hsm_key, nullptr, PUBLICKEY_BLOB, 0, der, &der_len), 0);
  DDestroyKey(&hsm_key, 0);
  DCloseSession(&session, CLOSE_PHYSICALLY);
  csptest::WriteBytes(File("hsm.der"), Bytes(der, der + der_len));

  // Both blobs must give the modulus the HSM itself reports, which fails if the little-endian
  // numbers were written in the wrong order.
  const std::string hsm_modulus = Modulus("-RSAPublicKey_in -inform DER -in " + File("hsm.der"));
  EXPECT_EQ(Modulus("-pubin -inform MSBLOB -in " + File("pub.blob")), hsm_modulus);
  EXPECT_EQ(Modulus("-inform MSBLOB -in " + File("priv.blob")), hsm_modulus);
  int status = 0;
  // The modulus says nothing about the private numbers; -check tests them against each other.
  csptest::Shell("openssl rsa -inform MSBLOB -in " + File("priv.blob") + " -check -noout 2>&1", &status);
  EXPECT_EQ(status, 0);

  HCRYPTKEY big = 0;
  // Made without CRYPT_EXPORTABLE, which a public-key blob does not need.
  ASSERT_TRUE(CryptGenKey(prov_, AT_SIGNATURE, 2048u << 16, &big));
  len = 0;
  ASSERT_TRUE(CryptExportKey(big, 0, PUBLICKEYBLOB, 0, nullptr, &len));
  // 20 bytes of headers and 2048 / 8 = 256 of modulus.
  EXPECT_EQ(len, 276u);
  for (HCRYPTKEY k : {key, big}) CryptDestroyKey(k);
}

TEST_F(BlobTest, ImportedOpensslKeySignsWhatOpensslVerifies) {
  // Counts are compared with this starting value, so the test does not depend on how many objects
  // the HSM holds already.
  const int64_t before = Objects();
  HCRYPTKEY key = Import(key_blob_);  // OpenSSL writes it as an exchange key
  ASSERT_NE(key, 0u);
  EXPECT_EQ(Objects(), before + 1);
  // The new key's name stands after the semicolon, in the exchange key's place, so the import was
  // recorded in the settings.
  EXPECT_NE(qelvo::ini::GetKey(settings_path(), "containers", "c").value_or("").find(";alice/CSP"), std::string::npos);

  const std::string data = "signed by the HSM";
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA_256, 0, 0, &hash));
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>(data.data()), data.size(), 0));
  BYTE signature[128];
  DWORD len = sizeof signature;
  ASSERT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &len)) << std::hex << GetLastError();
  // CryptoAPI signatures are little-endian and OpenSSL reads them big-endian.
  csptest::WriteBytes(File("sig"), csptest::Reversed(Bytes(signature, signature + len)));
  csptest::WriteBytes(File("data"), Bytes(data.begin(), data.end()));
  int status = 0;
  std::string out = csptest::Shell("openssl dgst -sha256 -verify " + File("pub.pem") + " -signature " + File("sig") +
                                       " " + File("data") + " 2>&1",
                                   &status);
  EXPECT_EQ(status, 0) << out;

  // A second private key for the same key spec: refused, and nothing reaches the HSM.
  HCRYPTKEY again = 0;
  // The container already has an exchange key from the first import.
  EXPECT_FALSE(CryptImportKey(prov_, key_blob_.data(), key_blob_.size(), 0, 0, &again));
  EXPECT_EQ(GetLastError(), NTE_EXISTS);
  EXPECT_EQ(Objects(), before + 1);
  CryptDestroyHash(hash);
  CryptDestroyKey(key);
}

TEST_F(BlobTest, SimpleBlobUnwrapsWithOpensslAndWithTheContainersExchangeKey) {
  HCRYPTKEY exchange = Import(key_blob_);
  HCRYPTKEY session_key = 0;
  ASSERT_TRUE(CryptGenKey(prov_, CALG_3DES, CRYPT_EXPORTABLE, &session_key));
  const Bytes plain = Export(session_key, 0, PLAINTEXTKEYBLOB);
  // 8 bytes of header, a 4-byte size field and the 24 bytes of a 3DES key.
  ASSERT_EQ(plain.size(), 12u + 24);
  const Bytes simple = Export(session_key, exchange, SIMPLEBLOB);
  // The 4 bytes after the header name the wrapping algorithm here; the key follows as 128 bytes of
  // RSA cipher text.
  ASSERT_EQ(simple.size(), 12u + 128);
  DWORD wrapping_alg = 0;
  std::memcpy(&wrapping_alg, simple.data() + 8, 4);
  EXPECT_EQ(wrapping_alg, CALG_RSA_KEYX);
  // Skips the 12 bytes before the cipher text and reverses the rest for OpenSSL.
  csptest::WriteBytes(File("wrapped"), csptest::Reversed(Bytes(simple.begin() + 12, simple.end())));
  int status = 0;
  std::string unwrapped = csptest::Shell(
      "openssl pkeyutl -decrypt -inkey " + File("key.pem") + " -in " + File("wrapped") + " 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  // The plain blob's key starts after its own 12 bytes, so this compares the bare key bytes.
  EXPECT_EQ(csptest::Hex(Bytes(unwrapped.begin(), unwrapped.end())), csptest::Hex(Bytes(plain.begin() + 12, plain.end())));

  // Without an unwrapping key the container's exchange key unwraps: the key is the same, never the wrapped bytes.
  HCRYPTKEY imported = Import(simple, 0, CRYPT_EXPORTABLE);
  ASSERT_NE(imported, 0u);
  EXPECT_EQ(csptest::Hex(Export(imported, 0, PLAINTEXTKEYBLOB)), csptest::Hex(plain));
  // A container without an exchange key has nothing to unwrap with.
  HCRYPTPROV empty = Acquire("empty", 0);
  HCRYPTKEY none = 0;
  EXPECT_FALSE(CryptImportKey(empty, simple.data(), simple.size(), 0, 0, &none));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  CryptReleaseContext(empty, 0);
  for (HCRYPTKEY k : {exchange, session_key, imported}) CryptDestroyKey(k);
}

// Valid blobs are exported first and each row damages a copy in one way, so the expected error
// belongs to that damage alone.
TEST_F(BlobTest, TruncatedAndLyingBlobsAreRefused) {
  HCRYPTKEY exchange = Import(key_blob_);
  HCRYPTKEY session_key = 0;
  ASSERT_TRUE(CryptGenKey(prov_, CALG_AES_128, CRYPT_EXPORTABLE, &session_key));
  const Bytes plain = Export(session_key, 0, PLAINTEXTKEYBLOB);
  const Bytes simple = Export(session_key, exchange, SIMPLEBLOB);
  const Bytes pub = Export(exchange, 0, PUBLICKEYBLOB);
  // Overwrites bytes of a copy from the given offset; the blob passed in stays intact. Offset 12
  // is the bitlen field, little-endian: 00 08 is 0x0800 = 2048 and E8 03 is 0x03E8 = 1000. Offset
  // 8 is the RSA magic or a plain key's size field, and 0E 66 at offset 4 is the algorithm 0x660E,
  // CALG_AES_128.
  auto with = [](Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  // Drops the last n bytes.
  auto cut = [](const Bytes &b, size_t n) { return Bytes(b.begin(), b.end() - static_cast<std::ptrdiff_t>(n)); };
  struct Row {
    const char *what;
    Bytes blob;
    DWORD error;
  } rows[] = {
      {"version 3", with(pub, 1, {3}), NTE_BAD_VER},
      {"four bytes", Bytes(pub.begin(), pub.begin() + 4), NTE_BAD_LEN},
      {"header only", Bytes(pub.begin(), pub.begin() + 8), NTE_BAD_LEN},
      {"public key one byte short", cut(pub, 1), NTE_BAD_LEN},
      {"public key with a byte more", [&] { Bytes b = pub; b.push_back(0); return b; }(), NTE_BAD_LEN},
      {"public key claiming 2048 bits", with(pub, 12, {0x00, 0x08}), NTE_BAD_LEN},
      {"public key of 1000 bits", with(pub, 12, {0xE8, 0x03}), NTE_BAD_LEN},
      {"public key with the private magic", with(pub, 8, {'R', 'S', 'A', '2'}), NTE_BAD_DATA},
      {"private key one byte short", cut(key_blob_, 1), NTE_BAD_LEN},
      {"private key claiming 2048 bits", with(key_blob_, 12, {0x00, 0x08}), NTE_BAD_LEN},
      {"private key with the public magic", with(key_blob_, 8, {'R', 'S', 'A', '1'}), NTE_BAD_DATA},
      {"plain key whose size field lies", with(plain, 8, {100}), NTE_BAD_LEN},
      {"plain key without its key", Bytes(plain.begin(), plain.begin() + 12), NTE_BAD_LEN},
      {"wrapped key one byte short", cut(simple, 1), NTE_BAD_LEN},
      {"wrapped key of 11 bytes", Bytes(simple.begin(), simple.begin() + 11), NTE_BAD_LEN},
      {"unknown blob type", with(plain, 0, {9}), NTE_BAD_TYPE},
      // Headers that name a symmetric algorithm, with nothing after them: the key's own header is never read.
      {"public key of AES, header only", {PUBLICKEYBLOB, 2, 0, 0, 0x0E, 0x66, 0, 0}, NTE_BAD_LEN},
      {"private key of AES, header only", {PRIVATEKEYBLOB, 2, 0, 0, 0x0E, 0x66, 0, 0}, NTE_BAD_LEN},
      {"private key of AES, 19 bytes", with(Bytes(key_blob_.begin(), key_blob_.begin() + 19), 4, {0x0E, 0x66}),
       NTE_BAD_LEN},
  };
  // A container without keys, so that a private-key blob reaches its own checks.
  HCRYPTPROV fresh = Acquire("empty", 0);
  // Taken after the set-up, so that only the refused imports could change it.
  const int64_t before = Objects();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Exactly the blob's bytes on the heap: a read past them is caught by AddressSanitizer.
    std::unique_ptr<BYTE[]> bytes(new BYTE[row.blob.size()]);
    std::memcpy(bytes.get(), row.blob.data(), row.blob.size());
    HCRYPTKEY key = 0;
    // The wrapped keys need an explicit unwrapping key: this container has none, and the import
    // would otherwise stop at NTE_NO_KEY before the length matters.
    const HCRYPTKEY wrapping = row.blob[0] == SIMPLEBLOB ? exchange : 0;
    EXPECT_FALSE(CryptImportKey(fresh, bytes.get(), row.blob.size(), wrapping, 0, &key));
    EXPECT_EQ(GetLastError(), row.error);
    // A refused import must leave no handle behind.
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(std::memcmp(bytes.get(), row.blob.data(), row.blob.size()), 0);  // the caller's bytes as they were
  }
  // None of the refused blobs may have created an object in the HSM.
  EXPECT_EQ(Objects(), before);
  CryptReleaseContext(fresh, 0);
  for (HCRYPTKEY k : {exchange, session_key}) CryptDestroyKey(k);
}

}  // namespace
