// Keys through the dispatcher against the emulator: CPGenKey (names, sizes, the settings file), key
// parameters, the verify-only context, and derived keys checked against the derivation computed with
// `openssl dgst`.
#include "csp_harness.h"
#include "peer_tools.h"
#include "qelvo_common/ini_file.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

namespace {

using csptest::Bytes;

// Exercises key generation, parameters, lookup and derivation through the dispatcher, in the
// container "c" that ContextTest opens before each test. The helpers look at a key from different
// sides: its name in the settings file, its parameters through the API and its bytes in an
// exported blob. The HSM's object count, taken before and after a call, shows whether a key was
// really made or left behind. Derived keys are recomputed with the OpenSSL command line, so the
// expected bytes do not come from the provider.
class KeyTest : public csptest::ContextTest {
 protected:
  // The container's key name for a key spec, as the settings file holds it now.
  std::string ContainerKey(DWORD spec) {
    std::string value = qelvo::ini::GetKey(settings_path(), "containers", "c").value_or("");
    size_t semicolon = value.find(';');
    // The entry reads "signature;exchange", so "a;b" gives a or b, and ";" gives two empty names.
    // Without a semicolon both branches return the whole value, because npos + 1 wraps to 0.
    return spec == AT_SIGNATURE ? value.substr(0, semicolon) : value.substr(semicolon + 1);
  }
  DWORD Word(HCRYPTKEY key, DWORD param) {
    // Only for parameters of four bytes. A failed read is recorded and the test goes on with
    // whatever value holds, 0 if nothing was written.
    DWORD value = 0, len = sizeof value;
    EXPECT_TRUE(CryptGetKeyParam(key, param, reinterpret_cast<BYTE *>(&value), &len, 0)) << param;
    return value;
  }
  Bytes PlainKey(HCRYPTKEY key) {
    // The first export has no buffer and only asks for the length; the second fills the blob. An
    // 8-byte header and a 4-byte key length come before the key, so a 16-byte key arrives in 28
    // bytes and the first 12 are dropped.
    DWORD len = 0;
    EXPECT_TRUE(CryptExportKey(key, 0, PLAINTEXTKEYBLOB, 0, nullptr, &len));
    Bytes blob(len);
    EXPECT_TRUE(CryptExportKey(key, 0, PLAINTEXTKEYBLOB, 0, blob.data(), &len)) << std::hex << GetLastError();
    blob.resize(len);
    return Bytes(blob.begin() + 12, blob.end());
  }
};

// Eight threads use a key (or a hash) while another thread destroys it: the calls that began before the
// destroy end with the handle as it was, every later one is refused with NTE_BAD_KEY (NTE_BAD_HASH), and none
// touches freed memory (the sanitizer build checks that).
TEST_F(KeyTest, ADestroyedHandleIsRefusedWhileOtherThreadsUseIt) {
  // Handles travel as uintptr_t so that keys and hashes share one loop; refused is the error
  // expected once the handle is gone.
  struct Case {
    const char *what;
    std::function<uintptr_t()> make;
    std::function<BOOL(uintptr_t)> use;
    std::function<BOOL(uintptr_t)> destroy;
    DWORD refused;
  };
  const Case cases[] = {
      {"key", [&] {
         HCRYPTKEY key = 0;
         EXPECT_TRUE(CryptGenKey(prov_, CALG_AES_128, 0, &key));
         return key;
       },
       [](uintptr_t key) {
         // Each call has a buffer of its own, so the threads share only the handle. A final call
         // on a full 16-byte block adds a whole block of padding, hence the 32 bytes.
         BYTE data[32] = {};
         DWORD len = 16;
         return CryptEncrypt(key, 0, TRUE, 0, data, &len, sizeof data);
       },
       [](uintptr_t key) { return CryptDestroyKey(key); }, static_cast<DWORD>(NTE_BAD_KEY)},
      {"hash", [&] {
         HCRYPTHASH hash = 0;
         EXPECT_TRUE(CryptCreateHash(prov_, CALG_SHA_256, 0, 0, &hash));
         return hash;
       },
       [](uintptr_t hash) {
         const BYTE data[64] = {};
         return CryptHashData(hash, data, sizeof data, 0);
       },
       [](uintptr_t hash) { return CryptDestroyHash(hash); }, static_cast<DWORD>(NTE_BAD_HASH)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uintptr_t handle = c.make();
    ASSERT_NE(handle, 0u);
    std::atomic<int> uses{0};
    // Each thread writes only its own slot and the slots are read after the joins, so the vector
    // needs no lock.
    std::vector<DWORD> errors(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < errors.size(); ++t) {
      threads.emplace_back([&, t] {
        while (c.use(handle)) ++uses;
        // The last error belongs to the thread whose call failed, so it must be read here and not
        // after the join.
        errors[t] = GetLastError();
      });
    }
    while (uses < 40) std::this_thread::yield();
    // The wait for 40 uses, counted over all eight threads together, makes the destroy land among
    // running calls instead of before them.
    EXPECT_TRUE(c.destroy(handle)) << std::hex << GetLastError();
    for (auto &t : threads) t.join();
    for (DWORD e : errors) EXPECT_EQ(e, c.refused) << std::hex << e;
    // The refusal must last: a use from this thread and a second destroy fail too.
    EXPECT_FALSE(c.use(handle));
    EXPECT_EQ(GetLastError(), c.refused);
    EXPECT_FALSE(c.destroy(handle));
  }
}

TEST_F(KeyTest, GenKeyTable) {
  // regex_match takes the whole string, so an empty name or one with anything after the eight
  // digits does not pass.
  const std::regex name_form("alice/CSP[0-9A-F]{8}");
  // The rows build on each other: the second is refused because the first left a signature key in
  // the container. The upper 16 bits of the flags carry the key size, so 2048 bits is 0x08000000;
  // the AES row passes no size, as the algorithm fixes it at 256.
  struct Row {
    const char *what;
    ALG_ID alg;
    DWORD flags;
    DWORD error;
    DWORD key_length;  // KP_KEYLEN of the key made
    int objects;       // objects the HSM has afterwards, more than before
  } rows[] = {
      {"signature key of 2048 bits", AT_SIGNATURE, (2048u << 16) | CRYPT_EXPORTABLE, 0, 2048, 1},
      {"a second signature key", CALG_RSA_SIGN, 2048u << 16, NTE_EXISTS, 0, 0},
      {"1000 bits", CALG_RSA_KEYX, 1000u << 16, NTE_BAD_LEN, 0, 0},
      {"1536 bits: the library has no such key", CALG_RSA_KEYX, 1536u << 16, NTE_BAD_LEN, 0, 0},
      {"bad flags", CALG_RSA_KEYX, 0x20, NTE_BAD_FLAGS, 0, 0},
      {"not a key algorithm", CALG_SHA1, 0, NTE_BAD_ALGID, 0, 0},
      {"exchange key of 3072 bits", CALG_RSA_KEYX, 3072u << 16, 0, 3072, 1},
      {"session key AES-256", CALG_AES_256, 0, 0, 256, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const int64_t before = Objects();
    HCRYPTKEY key = 0;
    BOOL ok = CryptGenKey(prov_, row.alg, row.flags, &key);
    EXPECT_EQ(ok, row.error == 0);
    // A successful call must leave the last error at 0, so this check holds for every row.
    EXPECT_EQ(GetLastError(), row.error);
    // Counted while the handle is still open, so that the session key is included.
    EXPECT_EQ(Objects() - before, row.objects);
    if (!ok) continue;
    EXPECT_EQ(Word(key, KP_KEYLEN), row.key_length);
    if (row.alg == CALG_AES_256) {
      EXPECT_EQ(Word(key, KP_BLOCKLEN), 128u);
    }
    // This closes the handle of a container key but leaves the key itself: the exchange key is
    // fetched again below.
    EXPECT_TRUE(CryptDestroyKey(key));
  }
  // Both container keys are in the settings file under names of the provider's form.
  EXPECT_TRUE(std::regex_match(ContainerKey(AT_SIGNATURE), name_form)) << ContainerKey(AT_SIGNATURE);
  EXPECT_TRUE(std::regex_match(ContainerKey(AT_KEYEXCHANGE), name_form)) << ContainerKey(AT_KEYEXCHANGE);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(prov_, AT_KEYEXCHANGE, &key));
  EXPECT_EQ(Word(key, KP_KEYLEN), 3072u);
  EXPECT_EQ(Word(key, KP_ALGID), CALG_RSA_KEYX);
  EXPECT_TRUE(CryptDestroyKey(key));
}

TEST_F(KeyTest, KeyWhoseNameCannotBeStoredIsRemovedAgain) {
  // The context from SetUp is already open and the provider has read its settings, so only the
  // storing of the new name is disturbed.
  std::filesystem::remove(settings_path());
  std::filesystem::create_directory(settings_path());  // every write of the settings now fails
  const int64_t before = Objects();
  HCRYPTKEY key = 0;
  EXPECT_FALSE(CryptGenKey(prov_, AT_SIGNATURE, 1024u << 16, &key));
  EXPECT_EQ(GetLastError(), NTE_FAIL);
  EXPECT_EQ(key, 0u);
  // The log line checked next places the failure at storing the name, so an equal count means the
  // key made in the HSM was deleted again.
  EXPECT_EQ(Objects(), before);
  EXPECT_NE(log_text().find("[CPGenKey] Write key id failed!"), std::string::npos);
}

TEST_F(KeyTest, KeyParameters) {
  // Three ciphers with different block lengths, which are reported in bits: 128 for AES, 64 for
  // 3DES and 0 for the stream cipher RC4.
  HCRYPTKEY aes = 0, other = 0, rc4 = 0;
  ASSERT_TRUE(CryptGenKey(prov_, CALG_AES_128, CRYPT_EXPORTABLE, &aes));
  ASSERT_TRUE(CryptGenKey(prov_, CALG_3DES, 0, &other));
  ASSERT_TRUE(CryptGenKey(prov_, CALG_RC4, 0, &rc4));
  EXPECT_EQ(Word(aes, KP_ALGID), CALG_AES_128);
  EXPECT_EQ(Word(aes, KP_KEYLEN), 128u);
  EXPECT_EQ(Word(aes, KP_BLOCKLEN), 128u);
  EXPECT_EQ(Word(other, KP_BLOCKLEN), 64u);
  EXPECT_EQ(Word(rc4, KP_BLOCKLEN), 0u);
  EXPECT_EQ(Word(aes, KP_PERMISSIONS), 0x3Fu);

  // The entries are applied in order to the same key. A reads of 0 skips the reading back, for
  // refused values and for the salt.
  struct Set {
    DWORD param, value, error;
    DWORD reads;  // what KP_param reads afterwards (0: not read)
  } sets[] = {
      {KP_MODE, CRYPT_MODE_ECB, 0, CRYPT_MODE_ECB},   {KP_MODE, CRYPT_MODE_CBC, 0, CRYPT_MODE_CBC},
      {KP_MODE, 3, NTE_BAD_TYPE, 0},                   {KP_PADDING, ZERO_PADDING, 0, ZERO_PADDING},
      {KP_PADDING, PKCS5_PADDING, 0, PKCS5_PADDING},   {KP_PADDING, 2, NTE_BAD_TYPE, 0},
      {KP_SALT, 7, 0, 0},                              {99, 1, NTE_BAD_TYPE, 0},
  };
  for (const Set &s : sets) {
    SCOPED_TRACE(s.param);
    EXPECT_EQ(CryptSetKeyParam(aes, s.param, reinterpret_cast<const BYTE *>(&s.value), 0), s.error == 0);
    EXPECT_EQ(GetLastError(), s.error);
    if (s.reads != 0) {
      EXPECT_EQ(Word(aes, s.param), s.reads);
    }
  }
  // CryptSetKeyParam takes no length, so the caller's buffer must hold a full block, 16 bytes for
  // AES.
  const BYTE iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_TRUE(CryptSetKeyParam(aes, KP_IV, iv, 0));
  BYTE back[16] = {};
  DWORD len = sizeof back;
  ASSERT_TRUE(CryptGetKeyParam(aes, KP_IV, back, &len, 0));
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(std::memcmp(iv, back, 16), 0);

  // Mode bits and the effective key length are one value for every key of the process.
  const DWORD bits = 8;
  ASSERT_TRUE(CryptSetKeyParam(aes, KP_MODE_BITS, reinterpret_cast<const BYTE *>(&bits), 0));
  // Set through the AES key and read through the RC4 key, which shows that the value is shared.
  EXPECT_EQ(Word(rc4, KP_MODE_BITS), 8u);

  // The salt set to 7 above was accepted, yet it reads back with length 0.
  DWORD salt_len = 5;
  EXPECT_TRUE(CryptGetKeyParam(aes, KP_SALT, nullptr, &salt_len, 0));
  EXPECT_EQ(salt_len, 0u);
  // Two bytes are too few for a four-byte value: the call fails and len comes back as the size
  // needed, 4.
  BYTE two[2];
  len = sizeof two;
  EXPECT_FALSE(CryptGetKeyParam(aes, KP_PERMISSIONS, two, &len, 0));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(len, 4u);
  len = 4;
  EXPECT_FALSE(CryptGetKeyParam(aes, KP_KEYLEN, two, &len, 0x20));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_FALSE(CryptGetKeyParam(aes, 99, two, &len, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
  for (HCRYPTKEY k : {aes, other, rc4}) EXPECT_TRUE(CryptDestroyKey(k));
}

TEST_F(KeyTest, VerifyOnlyContextHasNoUserKeys) {
  HCRYPTKEY key = 0;
  // The signature key stays in the container after its handle is closed, so the refusal of the
  // verify-only context is not due to an empty container.
  ASSERT_TRUE(CryptGenKey(prov_, AT_SIGNATURE, 1024u << 16, &key));
  CryptDestroyKey(key);
  HCRYPTPROV verify = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  EXPECT_FALSE(CryptGetUserKey(verify, AT_SIGNATURE, &key));
  EXPECT_EQ(GetLastError(), NTE_PERM);
  // 3 is neither AT_KEYEXCHANGE (1) nor AT_SIGNATURE (2), and gets a different error from a valid
  // spec whose key is absent.
  EXPECT_FALSE(CryptGetUserKey(prov_, 3, &key));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  EXPECT_FALSE(CryptGetUserKey(prov_, AT_KEYEXCHANGE, &key));  // the container has none
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  EXPECT_TRUE(CryptReleaseContext(verify, 0));
}

TEST_F(KeyTest, DerivedKeysAreTheDocumentedDerivation) {
  const std::string data = "the pass phrase";
  csptest::WriteBytes(dir_ + "/data", Bytes(data.begin(), data.end()));
  // Hashes through a scratch file that each call overwrites. With -binary the output is the raw
  // digest, and its size is kept by the string even when it holds zero bytes.
  auto digest = [&](const std::string &name, const Bytes &in) {
    csptest::WriteBytes(dir_ + "/in", in);
    int status = 0;
    std::string out = csptest::Shell("openssl dgst -" + name + " -binary " + dir_ + "/in", &status);
    EXPECT_EQ(status, 0);
    return Bytes(out.begin(), out.end());
  };
  // Length alone does not decide the expansion: SHA-256 gives 32 bytes for a 16-byte AES key and
  // is still expanded, while SHA-512 with AES-256 uses the first 32 of its 64 bytes.
  struct Row {
    ALG_ID hash;
    const char *openssl;
    ALG_ID key;
    size_t key_bytes;
    bool expansion;  // 0x36/0x5C expansion, or the hash value's first bytes
  } rows[] = {
      {CALG_SHA1, "sha1", CALG_3DES_112, 16, true},  // expanded although the hash is longer than the key
      {CALG_SHA1, "sha1", CALG_3DES, 24, true},
      {CALG_MD5, "md5", CALG_AES_128, 16, true},
      {CALG_SHA_256, "sha256", CALG_AES_128, 16, true},
      {CALG_SHA_512, "sha512", CALG_AES_256, 32, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.openssl + std::string(" ") + std::to_string(row.key));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, row.hash, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>(data.data()), data.size(), 0));
    HCRYPTKEY key = 0;
    // CRYPT_EXPORTABLE is what lets PlainKey read the derived bytes back.
    ASSERT_TRUE(CryptDeriveKey(prov_, row.key, hash, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
    const Bytes got = PlainKey(key);
    const Bytes h = digest(row.openssl, Bytes(data.begin(), data.end()));
    Bytes expected;
    if (row.expansion) {
      // The hash is XORed into the start of two 64-byte blocks. SHA-1 changes the first 20 bytes
      // of each and leaves the other 44 at 0x36 or 0x5C.
      Bytes x1(64, 0x36), x2(64, 0x5C);
      for (size_t i = 0; i < h.size(); ++i) {
        x1[i] ^= h[i];
        x2[i] ^= h[i];
      }
      expected = digest(row.openssl, x1);
      const Bytes second = digest(row.openssl, x2);
      expected.insert(expected.end(), second.begin(), second.end());
    } else {
      expected = h;
    }
    // SHA-1 for 3DES has 40 bytes here and keeps 24: the whole first digest and 4 bytes of the
    // second. MD5 for AES-128 keeps just the first digest, 16 of 32.
    expected.resize(row.key_bytes);
    // The low bit is cleared, then set when the other seven hold an even number of ones: 0x36 has
    // four and becomes 0x37, while 0x11 keeps one and becomes 0x10. AES keys are compared as
    // derived.
    if (row.key == CALG_3DES_112 || row.key == CALG_3DES) {
      // DES keys carry odd parity in the low bit of each byte, which the HSM sets.
      for (uint8_t &b : expected) b = static_cast<uint8_t>((b & 0xFE) | (__builtin_parity(b & 0xFE) ? 0 : 1));
    }
    EXPECT_EQ(csptest::Hex(got), csptest::Hex(expected));
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptDestroyHash(hash));
  }
}

}  // namespace
