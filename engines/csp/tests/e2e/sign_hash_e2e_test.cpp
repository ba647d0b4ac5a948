// Hashes, signatures, encryption and random numbers through the dispatcher against the emulator, with the
// OpenSSL command line as the peer (`openssl dgst`, `pkeyutl`, `enc`).
#include "csp_harness.h"
#include "peer_tools.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using csptest::Bytes;

// Runs operations through the provider and compares the results with what the openssl command
// makes of the same bytes. The helpers pass data to the commands through files with fixed names
// under File(), so a second call of the same helper overwrites the first one's files, and commands
// must run one after another. Hash and Sign use non-fatal checks, so a test goes on after a
// failure in them. A handle from Hash belongs to the caller, who destroys it.
class CryptoTest : public csptest::ContextTest {
 protected:
  // The output of an OpenSSL command over `in` (written to a file), which must succeed.
  Bytes Openssl(const std::string &args, const Bytes &in) {
    csptest::WriteBytes(File("in"), in);
    int status = 0;
    // `dgst` takes its input file as its last word, the other commands with -in.
    const std::string input = args.rfind("dgst", 0) == 0 ? " " + File("in") : " -in " + File("in");
    std::string out = csptest::Shell("openssl " + args + input + " 2>/dev/null", &status);
    // The command's own messages were dropped, so the exit status is what tells of a failure; the
    // output is returned either way.
    EXPECT_EQ(status, 0) << args;
    return Bytes(out.begin(), out.end());
  }
  static Bytes Pattern20() {
    Bytes out(20);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
    return out;
  }
  // Returns the hash still open, so a test can add data to it. Empty data makes no CryptHashData
  // call, which leaves a hash that was never fed.
  HCRYPTHASH Hash(ALG_ID alg, const std::string &data) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptCreateHash(prov_, alg, 0, 0, &hash)) << std::hex << GetLastError();
    if (!data.empty()) {
      EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>(data.data()), data.size(), 0));
    }
    return hash;
  }
  // Signs in two calls: the first, without a buffer, gives the length, and the second signs. The
  // size answer succeeds and yet sets ERROR_MORE_DATA, so the last error is checked after a call
  // that returned true.
  Bytes Sign(HCRYPTHASH hash, DWORD spec, DWORD flags = 0) {
    DWORD len = 0;
    EXPECT_TRUE(CryptSignHashA(hash, spec, nullptr, flags, nullptr, &len));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    Bytes sig(len);
    EXPECT_TRUE(CryptSignHashA(hash, spec, nullptr, flags, sig.data(), &len)) << std::hex << GetLastError();
    sig.resize(len);
    return sig;
  }
  // A PEM file of the public half of the container's key of `spec`, from its PUBLICKEYBLOB.
  std::string PublicPem(DWORD spec) {
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptGetUserKey(prov_, spec, &key));
    DWORD len = 0;
    CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &len);
    Bytes blob(len);
    EXPECT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &len));
    CryptDestroyKey(key);
    csptest::WriteBytes(File("pub.blob"), blob);
    int status = 0;
    csptest::Shell("openssl rsa -pubin -inform MSBLOB -in " + File("pub.blob") + " -pubout -out " + File("pub.pem") +
                       " 2>/dev/null",
                   &status);
    EXPECT_EQ(status, 0);
    return File("pub.pem");
  }
  // An OpenSSL RSA-1024 key imported as the container's exchange key; its PEM files stay for the peer.
  void ImportOpensslKey() {
    int status = 0;
    csptest::Shell("openssl genrsa -out " + File("key.pem") + " 1024 2>/dev/null && openssl rsa -in " + File("key.pem") +
                       " -outform MSBLOB -out " + File("key.blob") + " 2>/dev/null && openssl rsa -in " +
                       File("key.pem") + " -pubout -out " + File("openssl_pub.pem") + " 2>/dev/null",
                   &status);
    ASSERT_EQ(status, 0);
    const Bytes blob = csptest::ReadBytes(File("key.blob"));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptImportKey(prov_, blob.data(), blob.size(), 0, 0, &key)) << std::hex << GetLastError();
    // Gives up the handle, not the key: the test looks the key up again with CryptGetUserKey.
    CryptDestroyKey(key);
  }
};

TEST_F(CryptoTest, HashesMatchOpensslDgst) {
  std::string data(1000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values every 256 bytes, NUL and values above
  // 0x7F included.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  struct Row {
    ALG_ID alg;
    const char *openssl;
  } rows[] = {{CALG_MD5, "md5"}, {CALG_SHA1, "sha1"}, {CALG_SHA_256, "sha256"},
              {CALG_SHA_384, "sha384"}, {CALG_SHA_512, "sha512"}, {CALG_SSL3_SHAMD5, nullptr}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.alg);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov_, row.alg, 0, 0, &hash));
    // The split at 600 falls inside a block for 64-byte blocks (600 = 9 * 64 + 24) and for
    // 128-byte ones (600 = 4 * 128 + 88), so the second call has to continue a partly filled
    // block.
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>(data.data()), 600, 0));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>(data.data()) + 600, 400, 0));
    DWORD alg = 0, len = sizeof alg;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_ALGID, reinterpret_cast<BYTE *>(&alg), &len, 0));
    EXPECT_EQ(alg, row.alg);
    DWORD size = 0;
    len = sizeof size;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE *>(&size), &len, 0));
    DWORD value_len = 0;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &value_len, 0));  // the size answer
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(value_len, size);
    Bytes value(value_len);
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &value_len, 0));
    Bytes expected;
    const Bytes bytes(data.begin(), data.end());
    if (row.openssl != nullptr) {
      expected = Openssl(std::string("dgst -") + row.openssl + " -binary", bytes);
    } else {  // MD5 then SHA-1
      expected = Openssl("dgst -md5 -binary", bytes);
      const Bytes sha1 = Openssl("dgst -sha1 -binary", bytes);
      expected.insert(expected.end(), sha1.begin(), sha1.end());
    }
    EXPECT_EQ(csptest::Hex(value), csptest::Hex(expected));
    EXPECT_TRUE(CryptDestroyHash(hash));
  }
  HCRYPTHASH hash = 0;
  EXPECT_FALSE(CryptCreateHash(prov_, CALG_MD2, 0, 0, &hash));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  // An HMAC needs a key and the third argument gives none, so the refusal names the key and not
  // the algorithm.
  EXPECT_FALSE(CryptCreateHash(prov_, CALG_HMAC, 0, 0, &hash));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  hash = Hash(CALG_SHA1, "");
  // With CRYPT_USERDATA a call may not bring data of its own, so a length of 5 is refused.
  EXPECT_FALSE(CryptHashData(hash, reinterpret_cast<const BYTE *>("12345"), 5, CRYPT_USERDATA));
  EXPECT_EQ(GetLastError(), NTE_BAD_LEN);
  CryptDestroyHash(hash);
}

TEST_F(CryptoTest, SignaturesVerifyWithOpenssl) {
  HCRYPTKEY key = 0;
  // The upper 16 bits of the flags carry the key size, here 2048 bits; a signature then has 2048 /
  // 8 = 256 bytes.
  ASSERT_TRUE(CryptGenKey(prov_, AT_SIGNATURE, 2048u << 16, &key));
  // Signing names the key by its spec, so the handle is not needed any more.
  CryptDestroyKey(key);
  const std::string pem = PublicPem(AT_SIGNATURE);
  const std::string data = "a message to sign";
  const Bytes bytes(data.begin(), data.end());
  struct Row {
    ALG_ID alg;
    const char *openssl;
    DWORD flags;
  } rows[] = {{CALG_SHA1, "sha1", 0}, {CALG_SHA_256, "sha256", 0}, {CALG_SHA_512, "sha512", 0},
              {CALG_SHA_256, nullptr, CRYPT_NOHASHOID}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.flags == 0 ? row.openssl : "no hash OID");
    HCRYPTHASH hash = Hash(row.alg, data);
    const Bytes signature = Sign(hash, AT_SIGNATURE, row.flags);
    ASSERT_EQ(signature.size(), 256u);
    // CryptoAPI gives an RSA signature with its least significant byte first, while OpenSSL
    // expects the most significant first.
    csptest::WriteBytes(File("sig"), csptest::Reversed(signature));
    int status = 0;
    std::string out;
    // Normally the padded block holds a DigestInfo that names the hash, and dgst -verify hashes
    // the data itself and expects one. CRYPT_NOHASHOID leaves just the 32 digest bytes, so the
    // other branch hands pkeyutl the digest and names no hash algorithm.
    if (row.flags == 0) {
      csptest::WriteBytes(File("data"), bytes);
      out = csptest::Shell(std::string("openssl dgst -") + row.openssl + " -verify " + pem + " -signature " + File("sig") +
                               " " + File("data") + " 2>&1",
                           &status);
    } else {  // PKCS #1 v1.5 over the bare hash value
      csptest::WriteBytes(File("digest"), Openssl("dgst -sha256 -binary", bytes));
      out = csptest::Shell("openssl pkeyutl -verify -pubin -inkey " + pem + " -in " + File("digest") + " -sigfile " +
                               File("sig") + " 2>&1",
                           &status);
    }
    EXPECT_EQ(status, 0) << out;
    CryptDestroyHash(hash);
  }
}

TEST_F(CryptoTest, OpensslSignaturesAreCheckedAndCallersBytesStay) {
  int status = 0;
  csptest::Shell("openssl genrsa -out " + File("peer.pem") + " 2048 2>/dev/null && openssl rsa -in " + File("peer.pem") +
                     " -pubout -outform MSBLOB -out " + File("peer_pub.blob") + " 2>/dev/null",
                 &status);
  ASSERT_EQ(status, 0);
  const Bytes pub = csptest::ReadBytes(File("peer_pub.blob"));
  HCRYPTKEY peer = 0;
  ASSERT_TRUE(CryptImportKey(prov_, pub.data(), pub.size(), 0, 0, &peer)) << std::hex << GetLastError();
  const std::string data = "signed by OpenSSL";
  const Bytes bytes(data.begin(), data.end());
  const Bytes signature = csptest::Reversed(Openssl("dgst -sha256 -sign " + File("peer.pem"), bytes));
  ASSERT_EQ(signature.size(), 256u);

  // In a read-only page: the provider reverses a copy of its own.
  void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  BYTE *sig = static_cast<BYTE *>(page);
  std::memcpy(sig, signature.data(), signature.size());
  // From here a write into the caller's signature faults and ends the test program, even one that
  // is undone afterwards, which the memcmp below could not see.
  ASSERT_EQ(mprotect(page, 4096, PROT_READ), 0);
  HCRYPTHASH hash = Hash(CALG_SHA_256, data);
  EXPECT_TRUE(CryptVerifySignatureA(hash, sig, 256, peer, nullptr, 0)) << std::hex << GetLastError();
  EXPECT_EQ(std::memcmp(sig, signature.data(), 256), 0);
  CryptDestroyHash(hash);
  ASSERT_EQ(mprotect(page, 4096, PROT_READ | PROT_WRITE), 0);
  // The page is writable just for this change, which must make the verification fail with
  // NTE_BAD_SIGNATURE and not some other error.
  sig[17] ^= 0x04;  // one bit
  ASSERT_EQ(mprotect(page, 4096, PROT_READ), 0);
  hash = Hash(CALG_SHA_256, data);
  EXPECT_FALSE(CryptVerifySignatureA(hash, sig, 256, peer, nullptr, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
  EXPECT_EQ(sig[17], signature[17] ^ 0x04);
  CryptDestroyHash(hash);
  munmap(page, 4096);
  CryptDestroyKey(peer);
}

TEST_F(CryptoTest, EmptyHashSigns) {
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGenKey(prov_, AT_SIGNATURE, 1024u << 16, &key));
  CryptDestroyKey(key);
  const std::string pem = PublicPem(AT_SIGNATURE);
  HCRYPTHASH hash = Hash(CALG_SHA_256, "");  // nothing hashed into it
  const Bytes signature = Sign(hash, AT_SIGNATURE);
  csptest::WriteBytes(File("sig"), csptest::Reversed(signature));
  // dgst over an empty file gives the SHA-256 value of no bytes, which is what a hash that was
  // never fed must have signed.
  csptest::WriteBytes(File("empty"), Bytes());
  int status = 0;
  std::string out = csptest::Shell("openssl dgst -sha256 -verify " + pem + " -signature " + File("sig") + " " +
                                       File("empty") + " 2>&1",
                                   &status);
  EXPECT_EQ(status, 0) << out;
  CryptDestroyHash(hash);
}

// Hashing is the provider's own work: the data never reaches the HSM (its request log), and a signature
// costs the container key's look-up and the one request that signs the value (its counters).
TEST_F(CryptoTest, SigningSendsTheValueOnlyAndOnce) {
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGenKey(prov_, AT_SIGNATURE, 1024u << 16, &key));
  CryptDestroyKey(key);
  const std::string pem = PublicPem(AT_SIGNATURE);
  // 30 characters, doubled until there are at least 5000: 30, 60, up to 3840 and then 7680. The
  // calls below take 3000 and 4680 of them, and the phrase searched for in the log occurs in both
  // parts.
  std::string data = "caller's own data, never sent ";
  while (data.size() < 5000) data += data;
  // Has to be on before the hashing, or the search below would find nothing whatever was sent.
  emu_->Command("request-log on");
  // Read after the key was made and exported, so those requests do not count.
  const int64_t before = emu_->Counter("requests"), keys = emu_->Counter("requests.4");
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA_256, 0, 0, &hash));
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>(data.data()), 3000, 0));
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>(data.data()) + 3000, data.size() - 3000, 0));
  // 1024 / 8 = 128 bytes at once: without a size query first, the requests counted belong to a
  // single signing call.
  BYTE signature[128];
  DWORD len = sizeof signature;
  ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &len)) << std::hex << GetLastError();
  EXPECT_EQ(emu_->Counter("requests.4") - keys, 1);
  // Two in all, one of them counted under requests.4; creating the hash and feeding it added none.
  EXPECT_EQ(emu_->Counter("requests") - before, 2);
  EXPECT_EQ(emu_->Command("request-log-find " + hsmemu::EmulatorProcess::Encode("caller's own data")), "0");
  CryptDestroyHash(hash);
  csptest::WriteBytes(File("sig"), csptest::Reversed(Bytes(signature, signature + len)));
  csptest::WriteBytes(File("data"), Bytes(data.begin(), data.end()));
  int status = 0;
  std::string out = csptest::Shell("openssl dgst -sha256 -verify " + pem + " -signature " + File("sig") + " " +
                                       File("data") + " 2>&1",
                                   &status);
  EXPECT_EQ(status, 0) << out;
}

// What a caller reads of a hash and when it refuses: values against OpenSSL's, the state after a value was
// read or set, copies that go their own ways, session keys and the plain text of encryption.
TEST_F(CryptoTest, HashValuesAndStates) {
  const std::string abc = "abc";
  auto bytes = [](const std::string &s) { return reinterpret_cast<const BYTE *>(s.data()); };
  // Reads the value with room for 64 bytes, enough for SHA-512, and cuts it to the reported
  // length. Reading ends the hash, so no data can follow a call of this.
  auto value = [](HCRYPTHASH hash) {
    Bytes v(64);
    DWORD len = v.size();
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, v.data(), &len, 0)) << std::hex << GetLastError();
    v.resize(len);
    return v;
  };
  auto sha256 = [&](const Bytes &in) { return Openssl("dgst -sha256 -binary", in); };
  const Bytes sha256_abc = sha256(Bytes(abc.begin(), abc.end()));

  // A value read ends the hash, which keeps it; a short buffer leaves the hash as it was.
  HCRYPTHASH hash = Hash(CALG_SHA_256, "ab");
  BYTE small[16];
  DWORD len = sizeof small;
  // Half the room SHA-256 needs. That the hash stays open shows in the next step, where c
  // completes abc.
  EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, small, &len, 0));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(len, 32u);
  ASSERT_TRUE(CryptHashData(hash, bytes("c"), 1, 0));
  EXPECT_EQ(value(hash), sha256_abc);
  EXPECT_EQ(value(hash), sha256_abc);
  EXPECT_FALSE(CryptHashData(hash, bytes("d"), 1, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
  EXPECT_FALSE(CryptSetHashParam(hash, HP_HASHVAL, sha256_abc.data(), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
  CryptDestroyHash(hash);

  // A value set on a fresh hash is its value, which takes no further data.
  ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA1, 0, 0, &hash));
  const Bytes set = Pattern20();
  // The call carries no length; the hash's algorithm gives it, 20 bytes for SHA-1.
  ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, set.data(), 0));
  EXPECT_EQ(value(hash), set);
  EXPECT_FALSE(CryptHashData(hash, bytes(abc), 3, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
  CryptDestroyHash(hash);

  // Copies go their own ways from the state they were made in.
  hash = Hash(CALG_SHA_256, "ab");
  HCRYPTHASH copy = 0;
  ASSERT_TRUE(CryptDuplicateHash(hash, nullptr, 0, &copy)) << std::hex << GetLastError();
  // The copy goes on to abc and the original to abd. With shared state both would hold abcd.
  ASSERT_TRUE(CryptHashData(copy, bytes("c"), 1, 0));
  ASSERT_TRUE(CryptHashData(hash, bytes("d"), 1, 0));
  EXPECT_EQ(value(copy), sha256_abc);
  EXPECT_EQ(value(hash), sha256(Bytes{'a', 'b', 'd'}));
  CryptDestroyHash(copy);
  CryptDestroyHash(hash);

  // A session key's bytes, in either order.
  const Bytes des3 = csptest::FromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
  // The blob is the type, version 2 and two reserved bytes, then the algorithm and the key length
  // as 4 little-endian bytes each, then the key. CALG_3DES, 0x6603, becomes 03 66 00 00, and with
  // 24 key bytes the blob has 36.
  Bytes blob = {PLAINTEXTKEYBLOB, 2, 0, 0};
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(CALG_3DES >> (8 * i)));
  blob.insert(blob.end(), {24, 0, 0, 0});
  blob.insert(blob.end(), des3.begin(), des3.end());
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptImportKey(prov_, blob.data(), blob.size(), 0, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
  for (DWORD flags : {DWORD{0}, DWORD{CRYPT_LITTLE_ENDIAN}}) {
    SCOPED_TRACE(flags);
    hash = Hash(CALG_SHA_256, "");
    ASSERT_TRUE(CryptHashSessionKey(hash, key, flags)) << std::hex << GetLastError();
    // CRYPT_LITTLE_ENDIAN hashes the key last byte first, beginning 23 01 ef instead of 01 23 45.
    EXPECT_EQ(value(hash), sha256(flags == 0 ? des3 : csptest::Reversed(des3)));
    CryptDestroyHash(hash);
  }

  // Encryption and decryption hash the plain text.
  const DWORD mode = CRYPT_MODE_CBC;
  ASSERT_TRUE(CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE *>(&mode), 0));
  const std::string plain = "twenty-one characters";
  BYTE buffer[32] = {};
  std::memcpy(buffer, plain.data(), plain.size());
  // 21 bytes go in, padding makes them 24, a multiple of the 8-byte block, and decryption brings
  // len back to 21. The hash covers the 21 either way, without padding.
  len = plain.size();
  hash = Hash(CALG_SHA_256, "");
  ASSERT_TRUE(CryptEncrypt(key, hash, TRUE, 0, buffer, &len, sizeof buffer)) << std::hex << GetLastError();
  EXPECT_EQ(value(hash), sha256(Bytes(plain.begin(), plain.end())));
  CryptDestroyHash(hash);
  hash = Hash(CALG_SHA_256, "");
  ASSERT_TRUE(CryptDecrypt(key, hash, TRUE, 0, buffer, &len)) << std::hex << GetLastError();
  EXPECT_EQ(std::string(buffer, buffer + len), plain);
  EXPECT_EQ(value(hash), sha256(Bytes(plain.begin(), plain.end())));
  CryptDestroyHash(hash);
  CryptDestroyKey(key);
}

TEST_F(CryptoTest, RsaEncryptionBothWaysWithPkeyutl) {
  ImportOpensslKey();
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(prov_, AT_KEYEXCHANGE, &key));
  // The provider encrypts (with the private key's public half), OpenSSL decrypts.
  const std::string message = "a secret of 25 characters";
  BYTE buffer[128] = {};
  std::memcpy(buffer, message.data(), message.size());
  DWORD len = message.size();
  HCRYPTHASH hash = Hash(CALG_SHA1, "");  // takes the plain text, as with any other key
  // Works in place: 25 bytes of message become a block as long as the 1024-bit modulus, so the
  // buffer needs 128 bytes of room from the start.
  ASSERT_TRUE(CryptEncrypt(key, hash, TRUE, 0, buffer, &len, sizeof buffer)) << std::hex << GetLastError();
  ASSERT_EQ(len, 128u);
  Bytes value(20);
  DWORD value_len = value.size();
  ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &value_len, 0));
  EXPECT_EQ(value, Openssl("dgst -sha1 -binary", Bytes(message.begin(), message.end())));
  CryptDestroyHash(hash);
  // pkeyutl pads with PKCS #1 v1.5 unless told otherwise, which is the padding the provider uses
  // without CRYPT_OAEP.
  const Bytes decrypted =
      Openssl("pkeyutl -decrypt -inkey " + File("key.pem"), csptest::Reversed(Bytes(buffer, buffer + len)));
  EXPECT_EQ(std::string(decrypted.begin(), decrypted.end()), message);

  // OpenSSL encrypts, the provider decrypts.
  const Bytes cipher = csptest::Reversed(
      Openssl("pkeyutl -encrypt -pubin -inkey " + File("openssl_pub.pem"), Bytes(message.begin(), message.end())));
  std::memcpy(buffer, cipher.data(), cipher.size());
  len = cipher.size();
  ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, buffer, &len)) << std::hex << GetLastError();
  EXPECT_EQ(std::string(buffer, buffer + len), message);

  // No OAEP in the HSM: refused, never answered with another padding.
  len = message.size();
  EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, CRYPT_OAEP, buffer, &len, sizeof buffer));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  CryptDestroyKey(key);
}

TEST_F(CryptoTest, SymmetricCiphersMatchOpensslEnc) {
  // 37 bytes, a multiple of neither block size: AES pads them to 48 and DES to 40, while RC4
  // leaves 37. All fit the 64-byte buffer.
  const std::string data = "thirty-seven bytes of plain text here";
  struct Row {
    const char *what;
    ALG_ID alg;
    const char *key_hex;
    const char *iv_hex;  // "" : no IV
    DWORD mode;          // 0: the cipher has none
    // DES-ECB and RC4 name the legacy provider, where OpenSSL keeps single DES and RC4. Once a
    // provider is named the default one is not loaded by itself, so it is named too.
    const char *openssl;
  } rows[] = {
      {"AES-128-CBC", CALG_AES_128, "000102030405060708090a0b0c0d0e0f", "f0e0d0c0b0a090807060504030201000", CRYPT_MODE_CBC,
       "enc -aes-128-cbc"},
      {"AES-256-CBC", CALG_AES_256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "000102030405060708090a0b0c0d0e0f", CRYPT_MODE_CBC, "enc -aes-256-cbc"},
      {"3DES-CBC", CALG_3DES, "0123456789abcdef23456789abcdef01456789abcdef0123", "1234567890abcdef", CRYPT_MODE_CBC,
       "enc -des-ede3-cbc"},
      {"DES-ECB", CALG_DES, "133457799bbcdff1", "", CRYPT_MODE_ECB, "enc -provider legacy -provider default -des-ecb"},
      {"RC4", CALG_RC4, "0102030405060708090a0b0c0d0e0f10", "", 0, "enc -provider legacy -provider default -rc4"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const Bytes raw = csptest::FromHex(row.key_hex);
    Bytes blob = {PLAINTEXTKEYBLOB, 2, 0, 0};
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(row.alg >> (8 * i)));
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(raw.size() >> (8 * i)));
    blob.insert(blob.end(), raw.begin(), raw.end());
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptImportKey(prov_, blob.data(), blob.size(), 0, 0, &key)) << std::hex << GetLastError();
    // RC4 is a stream cipher and has neither mode nor padding. The block ciphers get PKCS #5
    // padding because that is what enc adds by default.
    if (row.mode != 0) {
      ASSERT_TRUE(CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE *>(&row.mode), 0));
      const DWORD padding = PKCS5_PADDING;
      ASSERT_TRUE(CryptSetKeyParam(key, KP_PADDING, reinterpret_cast<const BYTE *>(&padding), 0));
    }
    if (row.iv_hex[0] != '\0') {
      // KP_IV takes no length, so the bytes must fill one cipher block: 16 for AES, 8 for 3DES.
      // The temporary lives until the call has returned.
      ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, csptest::FromHex(row.iv_hex).data(), 0));
    }
    BYTE buffer[64] = {};
    std::memcpy(buffer, data.data(), data.size());
    DWORD len = data.size();
    ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, buffer, &len, sizeof buffer)) << std::hex << GetLastError();
    std::string args = std::string(row.openssl) + " -K " + row.key_hex;
    if (row.iv_hex[0] != '\0') args += std::string(" -iv ") + row.iv_hex;
    // With a raw key from -K, enc writes no salt header, so its output is the bare cipher text.
    EXPECT_EQ(csptest::Hex(Bytes(buffer, buffer + len)), csptest::Hex(Openssl(args, Bytes(data.begin(), data.end()))));
    CryptDestroyKey(key);
  }
}

TEST_F(CryptoTest, RandomBytesAndTheirChecks) {
  BYTE a[300] = {}, b[300] = {};
  ASSERT_TRUE(CryptGenRandom(prov_, sizeof a, a));
  ASSERT_TRUE(CryptGenRandom(prov_, sizeof b, b));
  // Two equal runs of 300 random bytes are practically impossible, so equality would mean repeated
  // output or buffers left at zero.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_FALSE(CryptGenRandom(prov_, 4, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Two contexts sign at once, each with its keep-alive thread probing the session.
class SigningThreadsTest : public CryptoTest, public ::testing::WithParamInterface<const char *> {
 protected:
  std::map<std::string, std::string> Settings() override {
    return {{"keep_alive", "1"}, {"sess_timeout", "1"}, {"thread_safe", GetParam()}};
  }
};

TEST_P(SigningThreadsTest, TwoContextsSignWhileKeptAlive) {
  // Made once before the threads start, in the container both of them open, so they sign with the
  // same key.
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGenKey(prov_, AT_SIGNATURE, 1024u << 16, &key));
  CryptDestroyKey(key);
  // The threads count what failed, and the count is checked once after both were joined. The join
  // also keeps this variable alive for as long as the lambdas refer to it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      HCRYPTPROV prov = 0;
      if (!CryptAcquireContextA(&prov, "c", csptest::kProvider, PROV_RSA_FULL, 0)) {
        failures++;
        return;
      }
      HCRYPTKEY pub = 0;
      if (!CryptGetUserKey(prov, AT_SIGNATURE, &pub)) failures++;
      for (int i = 0; i < 8; ++i) {
        HCRYPTHASH hash = 0;
        const std::string data = "message " + std::to_string(i);
        BYTE sig[128];
        DWORD len = sizeof sig;
        // The steps are chained, so a failure skips the rest and the round is counted once.
        bool ok = CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) &&
                  CryptHashData(hash, reinterpret_cast<const BYTE *>(data.data()), data.size(), 0) &&
                  CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &len);
        CryptDestroyHash(hash);
        ok = ok && CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) &&
             CryptHashData(hash, reinterpret_cast<const BYTE *>(data.data()), data.size(), 0) &&
             CryptVerifySignatureA(hash, sig, len, pub, nullptr, 0);
        CryptDestroyHash(hash);
        if (!ok) failures++;
      }
      CryptDestroyKey(pub);
      CryptReleaseContext(prov, 0);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(ThreadSafe, SigningThreadsTest, ::testing::Values("0", "1"));

}  // namespace
