// The members the HSM fills for each kind of object, checked against what OpenSSL reads from the object
// itself; changes merged and refused through DManageObjMetadata; the sets kept across a restart.
#include <openssl/x509.h>

#include <fstream>

#include "key_mng/key_ctx.h"
#include "meta_fixture.h"

namespace meta_test {
namespace {

// Runs a shell command; returns its standard output (and its exit code in *status).
std::string Shell(const std::string &command, int *status = nullptr) {
  // Callers that pass `status` preset it to -1: if popen fails, this returns early without
  // touching it, and the preset keeps that from looking like exit code 0.
  std::string out;
  // The redirect is appended to the text, so in a pipeline it covers just the last command.
  FILE *p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  // fread may deliver the output in several chunks; the loop ends at the first read of zero bytes,
  // so binary output with NULs is kept whole.
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  // A shell ended by a signal has no exit code and is reported as -1. For a pipeline the code is
  // that of its last command.
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Needed because `openssl dgst` prints lowercase hex while the digest members hold uppercase. The
// cast to unsigned char matters: toupper is undefined for negative char values.
std::string Upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string WriteFile(const qelvo_test::TempDir &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
  std::string path = dir.path() + "/" + name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement and a
  // command can read the file as soon as the path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A file that cannot be opened gives an empty vector, not an error, so callers check the exit code
// of the command that wrote it first.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Adds to the base fixture one session of alice and a list of metadata handles that are freed
// together at the end of a test.
class MembersTest : public MetaTest {
 protected:
  void SetUp() override {
    MetaTest::SetUp();
    StartEmulator();
    s_ = Open();
    ASSERT_NE(s_, nullptr);
  }

  // Reads the metadata of `name` through alice's session. Without `rv_out` a failure is recorded
  // here; with it the caller judges the code. The returned handle belongs to `handles_`, so a test
  // must not destroy it itself.
  HOBJMETACTX Read(const char *name, int32_t *rv_out = nullptr) {
    HOBJMETACTX meta = nullptr;
    int32_t rv = DManageObjMetadata(s_, MNG_OBJ_META_READ, name, nullptr, &meta, 0);
    if (rv_out != nullptr) *rv_out = rv;
    else EXPECT_EQ(rv, 0) << name;
    if (meta != nullptr) handles_.push_back(meta);
    return meta;
  }

  // The public key of a generated key, as SubjectPublicKeyInfo DER in a file.
  std::string PublicKeyFile(const char *name) {
    HKEYCTX key = nullptr;
    EXPECT_EQ(DGetUserKey(s_, name, 0, &key), 0);
    uint32_t len = 0;
    // The first call has no buffer and only learns the length; the second one fills the vector.
    EXPECT_EQ(qelvo::ExportPlainTextKey(key, nullptr, &len, false, true), 0);
    std::vector<uint8_t> der(len);
    EXPECT_EQ(qelvo::ExportPlainTextKey(key, der.data(), &len, false, true), 0);
    // The second call may set `len` to fewer bytes than were reserved, so the vector is cut to
    // what was written.
    der.resize(len);
    // This releases the handle only: the tests go on reading the object's metadata by name after
    // destroying its key handle.
    DDestroyKey(&key, 0);
    return WriteFile(tmp_, std::string(name) + ".pub.der", der);
  }

  // Metadata handles go first, because the base TearDown closes the sessions and shuts the library
  // down.
  void TearDown() override {
    for (HOBJMETACTX &m : handles_) DDestroyObjMetadata(&m, 0);
    MetaTest::TearDown();
  }

  HSESSIONCTX s_ = nullptr;
  std::vector<HOBJMETACTX> handles_;
  qelvo_test::TempDir tmp_;
};

TEST_F(MembersTest, KeysCarryWhatOpenSslReadsFromThem) {
  HKEYCTX key = nullptr;
  ASSERT_EQ(DGenerateKey(s_, "rsa", ALG_RSA_1024, EXPORTABLE_KEY, &key), 0);
  DDestroyKey(&key, 0);
  // Generated without EXPORTABLE_KEY, unlike the other two, so the flag table below can expect
  // opposite values for it.
  ASSERT_EQ(DGenerateKey(s_, "ec", ALG_ECC_SECP256R1, 0, &key), 0);
  DDestroyKey(&key, 0);
  ASSERT_EQ(DGenerateKey(s_, "aes", ALG_AES_256, EXPORTABLE_KEY, &key), 0);
  DDestroyKey(&key, 0);

  HOBJMETACTX rsa = Read("rsa");
  const std::string rsa_pub = PublicKeyFile("rsa");
  // openssl prints one line, "Modulus=" and uppercase hex. Shell strips its newline, so the whole
  // line must match, which also rules out a leading zero byte in the member.
  EXPECT_EQ("Modulus=" + TextOf(rsa, OBJ_META_CKA_MODULUS),
            Shell("openssl rsa -pubin -inform DER -in " + rsa_pub + " -noout -modulus"));
  const std::string text = Shell("openssl rsa -pubin -inform DER -in " + rsa_pub + " -noout -text");
  EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos) << text;
  // The exponent is the big-endian number in whole bytes: 65537 is 0x10001, so three bytes, 01 00
  // 01.
  EXPECT_EQ(TextOf(rsa, OBJ_META_CKA_PUBLIC_EXPONENT), "010001");
  EXPECT_EQ(NumberOf(rsa, OBJ_META_CKA_MODULUS_BITS), 1024u);
  EXPECT_EQ(NumberOf(rsa, OBJ_META_CKA_CLASS), 3u);  // private key
  EXPECT_EQ(NumberOf(rsa, OBJ_META_CKA_KEY_TYPE), 0u);
  // The length is in bytes: 1024 / 8 = 128.
  EXPECT_EQ(NumberOf(rsa, OBJ_META_HSM_OBJ_LEN), 128u);
  EXPECT_EQ(NumberOf(rsa, OBJ_META_HSM_OBJ_TYPE), ALG_RSA_1024);

  HOBJMETACTX ec = Read("ec");
  const std::string params = tmp_.path() + "/ec.param.der";
  int status = -1;
  // With `-param_out` openssl writes just the curve parameters. For a named curve these are the
  // DER object identifier, which is what the member must hold.
  Shell("openssl ec -pubin -inform DER -in " + PublicKeyFile("ec") + " -param_out -outform DER -out " + params,
      &status);
  ASSERT_EQ(status, 0);
  const std::vector<uint8_t> oid = ReadFile(params);
  EXPECT_EQ(TextOf(ec, OBJ_META_CKA_EC_PARAMS), qelvo_test::Hex(oid.data(), oid.size(), true));
  EXPECT_EQ(NumberOf(ec, OBJ_META_CKA_KEY_TYPE), 3u);
  EXPECT_EQ(NumberOf(ec, OBJ_META_HSM_OBJ_LEN), 32u);

  // Flags follow the key's attributes; secret keys say their length.
  HOBJMETACTX aes = Read("aes");
  struct Flag {
    HOBJMETACTX meta;
    uint32_t option;
    uint8_t value;
  };
  // The exportable AES key is extractable and not sensitive; the EC key, made without that flag,
  // is not extractable and never was.
  for (const Flag &f : {Flag{aes, OBJ_META_CKA_EXTRACTABLE, 1}, Flag{aes, OBJ_META_CKA_SENSITIVE, 0},
                        Flag{aes, OBJ_META_CKA_LOCAL, 1}, Flag{aes, OBJ_META_CKA_TOKEN, 1},
                        Flag{ec, OBJ_META_CKA_EXTRACTABLE, 0}, Flag{ec, OBJ_META_CKA_NEVER_EXTRACTABLE, 1},
                        Flag{ec, OBJ_META_CKA_PRIVATE, 1}, Flag{rsa, OBJ_META_CKA_MODIFIABLE, 1}}) {
    // 0xAA is neither 0 nor 1, so a call that returns success without writing the flag fails the
    // comparison.
    uint8_t v = 0xAA;
    uint32_t len = 1;
    ASSERT_EQ(DGetObjMetadata(f.meta, f.option, &v, &len, 0), 0) << f.option;
    EXPECT_EQ(v, f.value) << f.option;
  }
  // In PKCS #11 class 4 is a secret key, and key type 0x1F is AES.
  EXPECT_EQ(NumberOf(aes, OBJ_META_CKA_CLASS), 4u);
  EXPECT_EQ(NumberOf(aes, OBJ_META_CKA_KEY_TYPE), 0x1Fu);
  EXPECT_NE(JsonOf(aes).find(R"("CKA_VALUE_LEN":32)"), std::string::npos) << JsonOf(aes);
  EXPECT_EQ(TextOf(aes, OBJ_META_HSM_OBJ_ID), "aes");
}

TEST_F(MembersTest, CertificatesAndFilesCarryWhatOpenSslReadsFromThem) {
  const std::string cert = tmp_.path() + "/cert.der";
  int status = -1;
  // The serial number is fixed so that its encoding can be written out below. The certificate is
  // self-signed, so subject and issuer are the same name.
  Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + tmp_.path() +
          "/key.pem -subj '/CN=meta test/O=Qelvo' -days 2 -set_serial 0x1234567890 -outform DER -out " + cert,
      &status);
  ASSERT_EQ(status, 0);
  const std::vector<uint8_t> der = ReadFile(cert);
  emu_->Command("obj-put owner=alice name=cert alg=13 hex=" + qelvo_test::Hex(der.data(), der.size()));
  emu_->Command("obj-put owner=alice name=file alg=12 hex=616263");

  HOBJMETACTX c = Read("cert");
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy.
  const unsigned char *p = der.data();
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  // Given a null output pointer, an i2d function allocates the buffer itself, and the caller must
  // release it with OPENSSL_free.
  auto hex_of = [](auto *item, auto i2d) {
    unsigned char *out = nullptr;
    int n = i2d(item, &out);
    std::string hex = qelvo_test::Hex(out, static_cast<size_t>(n), true);
    OPENSSL_free(out);
    return hex;
  };
  EXPECT_EQ(TextOf(c, OBJ_META_CKA_SUBJECT), hex_of(X509_get_subject_name(x), i2d_X509_NAME));
  EXPECT_EQ(TextOf(c, OBJ_META_CKA_ISSUER), hex_of(X509_get_issuer_name(x), i2d_X509_NAME));
  // The serial is a full DER INTEGER: tag 02, length 05, then 12 34 56 78 90. The top bit of 0x12
  // is clear, so no zero byte is put in front.
  EXPECT_EQ(TextOf(c, OBJ_META_CKA_SN), "02051234567890");
  // The names fetched above point into the certificate, so it is freed only after both were
  // encoded.
  X509_free(x);
  EXPECT_EQ(NumberOf(c, OBJ_META_CKA_CLASS), 1u);
  EXPECT_EQ(NumberOf(c, OBJ_META_CKA_CERTIFICATE_TYPE), 0u);
  // The expected value is SHA-1 over the 20 raw bytes of the content's SHA-1, not over their hex
  // text. `-r` prints the digest first, and cut takes it.
  const std::string twice = "openssl dgst -sha1 -binary " + cert + " | openssl dgst -sha1 -r | cut -d' ' -f1";
  EXPECT_EQ(TextOf(c, OBJ_META_HSM_OBJ_PVALUE), Upper(Shell(twice)));

  HOBJMETACTX f = Read("file");
  EXPECT_EQ(NumberOf(f, OBJ_META_CKA_CLASS), 0u);
  // The stored hex 616263 is the text "abc", three bytes; `printf abc` below produces the same
  // bytes without a newline.
  EXPECT_EQ(NumberOf(f, OBJ_META_HSM_OBJ_LEN), 3u);
  EXPECT_EQ(TextOf(f, OBJ_META_HSM_OBJ_PVALUE),
            Upper(Shell("printf abc | openssl dgst -sha1 -binary | openssl dgst -sha1 -r | cut -d' ' -f1")));
  int32_t rv = 0;
  // An absent member is told by the return code; the helper's empty text alone would look like an
  // empty value.
  TextOf(f, OBJ_META_CKA_MODULUS, false, &rv);
  EXPECT_EQ(rv, D_JSON_VALUE_NOT_FOUND);
}

TEST_F(MembersTest, ChangesMergeAndHsmMembersCannotChange) {
  emu_->Command("obj-put owner=alice name=k alg=7 attr=4 hex=000102030405060708090a0b0c0d0e0f");
  HOBJMETACTX change = nullptr;
  ASSERT_EQ(DCreateObjMetadata(&change, 0), 0);
  handles_.push_back(change);
  const uint8_t yes = 1;
  ASSERT_EQ(DSetObjMetadata(change, OBJ_META_CKA_LABEL, "first", 5, 0), 0);
  ASSERT_EQ(DSetObjMetadata(change, OBJ_META_CKA_SIGN, &yes, 1, 0), 0);
  HOBJMETACTX back = nullptr;
  ASSERT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_UPDATE, "k", change, &back, 0), 0);
  EXPECT_EQ(back, nullptr);  // a change hands nothing back

  // A second change replaces one member and adds another; the rest stays.
  HOBJMETACTX second = nullptr;
  const char *second_text = R"({"CKA_LABEL":"second","CKA_ID":"0102"})";
  // The JSON takes the place of all the handle held, so CKA_SIGN is not part of this request.
  // Finding it afterwards shows that the HSM merged the change into the stored set.
  ASSERT_EQ(DSetObjMetadataJson(change, second_text, static_cast<uint32_t>(strlen(second_text)), 0), 0);
  ASSERT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_UPDATE, "k", change, nullptr, 0), 0);
  second = Read("k");
  EXPECT_EQ(TextOf(second, OBJ_META_CKA_LABEL), "second");
  EXPECT_EQ(TextOf(second, OBJ_META_CKA_ID), "0102");
  uint8_t token = 0xAA;
  uint32_t token_len = 1;
  ASSERT_EQ(DGetObjMetadata(second, OBJ_META_CKA_TOKEN, &token, &token_len, 0), 0);
  EXPECT_EQ(token, 0);  // a temporary key
  const std::string stored = JsonOf(second);
  // The order is checked too: the replaced label keeps its place and the new CKA_ID comes after
  // CKA_SIGN.
  EXPECT_NE(stored.find(R"("CKA_LABEL":"second","CKA_SIGN":1,"CKA_ID":"0102")"), std::string::npos) << stored;

  // Changing what the HSM owns is refused and changes nothing, even beside a good member.
  for (const char *text : {R"({"CKA_LABEL":"x","CKA_CLASS":3})", R"({"CKA_LABEL":"x","HSM_OBJ_LEN":1})",
                           R"({"CKA_LABEL":"x","CKA_EC_PARAMS":"06"})"}) {
    SCOPED_TRACE(text);
    // The handle itself accepts members owned by the HSM; the refusal comes only when the change
    // is applied to an object.
    ASSERT_EQ(DSetObjMetadataJson(change, text, static_cast<uint32_t>(strlen(text)), 0), 0);
    EXPECT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_UPDATE, "k", change, nullptr, 0), D_ERR_CANNOT_CHANGE_OEM_JSON);
    // Comparing the whole text shows that the label "x", valid by itself, was not applied either.
    EXPECT_EQ(JsonOf(Read("k")), stored);
  }
  // The whole set written back as read is accepted (its HSM members are its own).
  ASSERT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_UPDATE, "k", second, nullptr, 0), 0);
  EXPECT_EQ(JsonOf(Read("k")), stored);
  // Replace keeps only what is given, beside the HSM's members.
  ASSERT_EQ(DSetObjMetadataJson(change, R"({"CKA_LABEL":"only"})", 20, 0), 0);
  ASSERT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_REPLACE, "k", change, nullptr, 0), 0);
  HOBJMETACTX replaced = Read("k");
  EXPECT_EQ(TextOf(replaced, OBJ_META_CKA_LABEL), "only");
  int32_t rv = 0;
  TextOf(replaced, OBJ_META_CKA_ID, false, &rv);
  EXPECT_EQ(rv, D_JSON_VALUE_NOT_FOUND);

  // Caller errors stop before anything is sent.
  const int64_t sent = Requests(54);
  // A non-null marker that is never dereferenced; it shows that the library itself clears the
  // output handle on failure.
  HOBJMETACTX out = reinterpret_cast<HOBJMETACTX>(0x1);
  EXPECT_EQ(DManageObjMetadata(s_, 2, "k", change, &out, 0), D_INVALID_PARAM);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_UPDATE, "k", nullptr, nullptr, 0), D_INVALID_PARAM);
  // A name of 50 characters is too long and is refused by the library, not by the HSM.
  EXPECT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_READ, std::string(50, 'n').c_str(), nullptr, &out, 0),
            D_INVALID_PARAM);
  EXPECT_EQ(Requests(54), sent);
  // The HSM's refusals come back with the handle left null.
  out = reinterpret_cast<HOBJMETACTX>(0x1);
  EXPECT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_READ, "missing", nullptr, &out, 0), D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_EQ(out, nullptr);
}

TEST_F(MembersTest, OtherUsersObjectsFollowTheirTrust) {
  HSESSIONCTX bob = Open("bob", "bob-pw");
  ASSERT_NE(bob, nullptr);
  emu_->Command("obj-put owner=bob name=shared alg=12 hex=00");
  int32_t rv = 0;
  // Without trust alice gets the same code as for an object that does not exist.
  Read("bob/shared", &rv);
  EXPECT_EQ(rv, D_ERR_CANNOT_OPEN_OBJ);
  emu_->Command("obj-trust owner=bob grantee=alice bits=2");
  HOBJMETACTX seen = Read("bob/shared");
  EXPECT_EQ(TextOf(seen, OBJ_META_HSM_OBJ_ID), "bob/shared");  // the name alice opens it by
  HOBJMETACTX change = nullptr;
  ASSERT_EQ(DCreateObjMetadata(&change, 0), 0);
  handles_.push_back(change);
  ASSERT_EQ(DSetObjMetadata(change, OBJ_META_CKA_LABEL, "mine", 4, 0), 0);
  // bits=2 was enough to read but not to update. The same change handle succeeds once the trust is
  // widened to bits=10.
  EXPECT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_UPDATE, "bob/shared", change, nullptr, 0), D_ERR_ACCESS_DENIED);
  emu_->Command("obj-trust owner=bob grantee=alice bits=10");
  EXPECT_EQ(DManageObjMetadata(s_, MNG_OBJ_META_UPDATE, "bob/shared", change, nullptr, 0), 0);
  HOBJMETACTX own = nullptr;
  // Reading through bob's own session proves that alice's update landed on his object, which he
  // sees under its plain name.
  ASSERT_EQ(DManageObjMetadata(bob, MNG_OBJ_META_READ, "shared", nullptr, &own, 0), 0);
  handles_.push_back(own);
  EXPECT_EQ(TextOf(own, OBJ_META_HSM_OBJ_ID), "shared");
  EXPECT_EQ(TextOf(own, OBJ_META_CKA_LABEL), "mine");
}

// Does not use the fixture, since the emulator has to stop and start again while the library stays
// initialized; sessions and handles are therefore released by hand.
TEST(MetadataStateTest, StoredMembersSurviveARestart) {
  qelvo_test::ClearLibraryEnv();
  qelvo_test::TempDir dir;
  // Both emulators start from these options, so the second finds the state directory the first one
  // left.
  hsmemu::EmulatorOptions options{.users = {{"alice", "alice-pw", 0xFFFFFFFF}},
                                  .extra = {{"state-dir", dir.path() + "/state"}}};
  // Host and port are taken from the process passed in, as a restarted emulator need not listen
  // where the first did.
  auto session_of = [](hsmemu::EmulatorProcess &emu) {
    AUTH_DATA auth{};
    snprintf(auth.host, sizeof(auth.host), "%s", emu.host().c_str());
    auth.port = emu.port();
    strncpy(auth.user, "alice", sizeof(auth.user));
    strncpy(auth.password, "alice-pw", sizeof(auth.password));
    HSESSIONCTX s = nullptr;
    EXPECT_EQ(DOpenSession(&s, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, CLEAR_CONN | CACHE_BYPASS), 0);
    return s;
  };
  ASSERT_EQ(DInitialize(0), 0);
  std::string before;
  {
    auto emu = hsmemu::EmulatorProcess::Start(options);
    HSESSIONCTX s = session_of(emu);
    HKEYCTX key = nullptr;
    ASSERT_EQ(DGenerateKey(s, "kept", ALG_AES_128, 0, &key), 0);
    DDestroyKey(&key, 0);
    HOBJMETACTX change = nullptr;
    ASSERT_EQ(DCreateObjMetadata(&change, 0), 0);
    // In a raw string the backslashes reach the library as JSON escapes. The nested "app" member
    // is not one of the known attributes and must be kept as well.
    const std::string text = R"({"CKA_LABEL":"label \u00e9 \"quoted\" / \\","app":{"n":[1,2]}})";
    ASSERT_EQ(DSetObjMetadataJson(change, text.data(), static_cast<uint32_t>(text.size()), 0), 0);
    ASSERT_EQ(DManageObjMetadata(s, MNG_OBJ_META_UPDATE, "kept", change, nullptr, 0), 0);
    DDestroyObjMetadata(&change, 0);
    HOBJMETACTX read = nullptr;
    ASSERT_EQ(DManageObjMetadata(s, MNG_OBJ_META_READ, "kept", nullptr, &read, 0), 0);
    // The baseline is the set as the HSM returned it, not the text sent, so it includes the HSM's
    // own members and its way of writing escapes.
    before = JsonOf(read);
    DDestroyObjMetadata(&read, 0);
    DCloseSession(&s, CLOSE_PHYSICALLY);
    // The first emulator must have ended properly before another opens the same state directory.
    EXPECT_EQ(emu.Stop(), 0);
  }
  auto emu = hsmemu::EmulatorProcess::Start(options);
  HSESSIONCTX s = session_of(emu);
  HOBJMETACTX read = nullptr;
  ASSERT_EQ(DManageObjMetadata(s, MNG_OBJ_META_READ, "kept", nullptr, &read, 0), 0);
  EXPECT_EQ(JsonOf(read), before);  // CKA_LOCAL included: the key is still one the HSM generated
  EXPECT_NE(before.find(R"("CKA_LOCAL":1)"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("app":{"n":[1,2]})"), std::string::npos) << before;
  DDestroyObjMetadata(&read, 0);
  DCloseSession(&s, CLOSE_PHYSICALLY);
  // Matches the single DInitialize above, which spans both emulators.
  DFinalize();
}

}  // namespace
}  // namespace meta_test
