// SPB keys, certificates, maps and PKCS #12 end to end against the emulator, checked with OpenSSL's
// command line where a file leaves the HSM.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "spb_fixture.h"

namespace {

using crypto_test::Bytes;

// Runs the DSPB calls for keys, certificates, maps and PKCS #12 files through a session with the
// emulator. The class adds nothing to the shared fixture except the suite name; the tests use its
// session_, emu_ and dir_. The usual path is to make or import a key, bring in its certificate,
// activate it, and then read the map that ties a participant identifier to key and certificate.
// Requests(opcode) is sampled before and after a call to show which request family it used, or
// that it was refused before anything was sent.
class SpbCerts : public spb_test::SpbSession {};

TEST_F(SpbCerts, GenerateKeyNamesItForTheParticipant) {
  // The call writes the generated name here; the zero fill keeps the buffer a valid string even if
  // nothing is written.
  char name[50] = {};
  ASSERT_EQ(DSPBGenerateKey(session_, "11223344@SPB01", name, 0x1, 0), 0);
  EXPECT_TRUE(std::regex_match(std::string(name), std::regex("k_11223344_SPB01_[0-9]{14}"))) << name;
  // Asks the emulator directly, so the stored attributes are checked independently of the client
  // library. 4097 is 0x1000 + 0x1.
  const std::string info = emu_->Command(std::string("obj-get owner=alice name=") + name);
  EXPECT_NE(info.find("alg=6"), std::string::npos) << info;
  EXPECT_NE(info.find("attr=4097"), std::string::npos) << info;  // 0x1000 added to the caller's 0x1

  // Both identifiers must be rejected locally: one has the CA@SN form, which names a certificate
  // and not a participant, the other has six digits instead of eight. The unchanged count proves
  // that no create request went out.
  const int64_t creates = Requests(2);
  EXPECT_EQ(DSPBGenerateKey(session_, "04@1001", name, 0, 0), D_INVALID_PARAM);
  EXPECT_EQ(DSPBGenerateKey(session_, "112233", name, 0, 0), D_INVALID_SPB_ID);
  EXPECT_EQ(Requests(2), creates);
}

TEST_F(SpbCerts, KeyRequestCertificateActivationAndReadBack) {
  // The participant's key made in the HSM, its request signed by the CA outside, the certificate back in.
  char key_name[50] = {};
  ASSERT_EQ(DSPBGenerateKey(session_, "55667788", key_name, 0, 0), 0);
  uint8_t *csr = nullptr;
  uint32_t csr_len = 0;
  ASSERT_EQ(DSPBGenerateCSR(session_, key_name, 0, "/CN=participant/OU=ISPB-55667788", CERT_OUT_DER, &csr_len, &csr, 0),
            0);
  const std::string d = dir_.path() + "/";
  // The request is copied to disk before DFree releases the library's buffer.
  crypto_test::WriteFile(d + "req.der", Bytes(csr, csr + csr_len));
  DFree(csr);
  std::string out;
  // The CA's "CSPB-7" and the serial 0x7A7B are what the identifier 07@7A7B is built from further
  // down, with the CA number padded to two digits.
  ASSERT_EQ(crypto_test::Shell("(cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                                           "-subj '/CN=SPB CA/OU=CSPB-7' -days 2 && "
                                           "openssl x509 -req -inform der -in req.der -CA ca.pem -CAkey ca.key "
                                           "-set_serial 0x7A7B -days 1 -outform der -out cert.der)",
                               &out),
            0)
      << out;
  const Bytes der = crypto_test::ReadFile(d + "cert.der");
  // The import gets PEM while the DER form is kept for comparison, so the read-back also shows
  // that the certificate is held in DER.
  ASSERT_EQ(crypto_test::Shell("openssl x509 -inform der -in " + d + "cert.der -outform pem -out " + d + "cert.pem"), 0);
  const Bytes pem = crypto_test::ReadFile(d + "cert.pem");

  // Imported (PEM) without activation: only the certificate's own map, named by CA and serial.
  ASSERT_EQ(DSPBImportCertificate(session_, 0, nullptr, pem.data(), static_cast<uint32_t>(pem.size()), "SPB01", 0), 0);
  MAP_VALUE_EX map{};
  // The serial is given in lower case here and in upper case later; both must reach the same map.
  ASSERT_EQ(DSPBMapInfo(session_, "07@7a7b", &map, 0), 0);
  // The import was given no key name, so this match shows that the certificate was paired with its
  // key by the library or the HSM.
  EXPECT_STREQ(map.id1, key_name);
  EXPECT_EQ(DSPBMapInfo(session_, "55667788@SPB01", &map, 0), D_ERR_CANNOT_OPEN_OBJ);

  // Activation by CA@SN: the participant's map, with the plain request family for a kind-1 certificate.
  const int64_t maps = Requests(40003), cip_maps = Requests(40008);
  ASSERT_EQ(DSPBActivateCertificate(session_, "07@7A7B", "SPB01", 0x40000000), 0);
  EXPECT_EQ(Requests(40003), maps + 1);  // bit 30 of the parameter is not kept
  EXPECT_EQ(Requests(40008), cip_maps);
  ASSERT_EQ(DSPBMapInfo(session_, "55667788@SPB01", &map, 0), 0);
  EXPECT_STREQ(map.id1, key_name);
  uint8_t *cert = nullptr;
  uint32_t cert_len = 0;
  // The same certificate is fetched twice, by participant and by CA@SN, and both must return the
  // exact bytes the CA issued.
  ASSERT_EQ(DSPBGetCertificate(session_, "55667788@SPB01", &cert, &cert_len, 0), 0);
  EXPECT_EQ(Bytes(cert, cert + cert_len), der);
  DFree(cert);
  ASSERT_EQ(DSPBGetCertificate(session_, "07@7A7B", &cert, &cert_len, 0), 0);
  EXPECT_EQ(Bytes(cert, cert + cert_len), der);
  DFree(cert);
  // A certificate read back damaged (a byte short) is refused, and nothing is handed out.
  emu_->SetFault("damage-reply", 1, 1, 20);
  // Reset so that the null check below shows the refused call stored no pointer, and does not just
  // see the value left by the previous read.
  cert = nullptr;
  EXPECT_EQ(DSPBGetCertificate(session_, "07@7A7B", &cert, &cert_len, 0), D_INVALID_RESPONSE);
  EXPECT_EQ(cert, nullptr);

  // Activation takes a CA@SN identifier. A participant identifier is refused before any object is
  // read.
  const int64_t reads = Requests(35);
  EXPECT_EQ(DSPBActivateCertificate(session_, "55667788", nullptr, 0), D_INVALID_PARAM);
  EXPECT_EQ(Requests(35), reads);
}

TEST_F(SpbCerts, ActivationOfAnEightDigitUnitCertificateUsesTheCipFamily) {
  // The unit here is the bare eight digits, without the "ISPB-" prefix. Activation gets the same
  // 0x40000000 as in the previous test but must use 40008 instead of 40003, so the choice follows
  // from the certificate and not from the parameter.
  spb_test::Participant p = Make("99887766", 0x33, 2048, {"99887766"});
  const int64_t cip = Requests(40008), plain = Requests(40003);
  ASSERT_EQ(DSPBActivateCertificate(session_, "04@33", nullptr, 0x40000000), 0);
  EXPECT_EQ(Requests(40008), cip + 1);
  EXPECT_EQ(Requests(40003), plain);
  MAP_VALUE_EX map{};
  // Without a domain in the activation, the map is named by the eight digits alone.
  ASSERT_EQ(DSPBMapInfo(session_, "99887766", &map, 0), 0);
  EXPECT_STREQ(map.id1, p.key_name.c_str());
}

TEST_F(SpbCerts, ImportRequestFamiliesAndReplySizes) {
  spb_test::Participant p = Make("10203040", 0x44);
  struct Row {
    int32_t param;
    int opcode;
  };
  // The parameter alone selects the request family. The same certificate goes in three times, so
  // importing one that is already present has to succeed.
  for (const Row &r : {Row{-1, 40009}, Row{0x40000000, 49003}, Row{0, 40005}}) {
    const int64_t before = Requests(r.opcode);
    EXPECT_EQ(DSPBImportCertificate(session_, 1, nullptr, p.cert_der.data(), static_cast<uint32_t>(p.cert_der.size()),
                                    nullptr, r.param),
              0);
    EXPECT_EQ(Requests(r.opcode), before + 1);
  }
  const Bytes junk(40, 0x30);
  EXPECT_EQ(DSPBImportCertificate(session_, 1, nullptr, junk.data(), 40, nullptr, 0), D_INVALID_PARAM);
  // The certificate is valid here, so the 17-character user name is the sole reason for the
  // refusal.
  EXPECT_EQ(DSPBImportCertificate(session_, 1, std::string(17, 'u').c_str(), p.cert_der.data(),
                                  static_cast<uint32_t>(p.cert_der.size()), nullptr, 0),
            D_INVALID_DATA_LENGTH);

  // A reply of 100 bytes is an older HSM's: not implemented. (The rest of that reply is left unread: the
  // session is not used again.)
  emu_->SetFault("reply-length", 100, 1, 40005);
  // Parameter 0 selects opcode 40005, the one whose reply was just shortened.
  EXPECT_EQ(DSPBImportCertificate(session_, 1, nullptr, p.cert_der.data(), static_cast<uint32_t>(p.cert_der.size()),
                                  nullptr, 0),
            D_NOT_IMPLEMENTED);
}

TEST_F(SpbCerts, SetMapChecksNamesBeforeSending) {
  spb_test::Participant p = Make("10203041", 0x45);
  const int64_t before = Requests(40003);
  // One name of 50 characters, too long in any of the three positions: key, identifier and
  // certificate. A null key by itself is allowed, as the keyless map below shows.
  const std::string long_name(50, 'k');
  EXPECT_EQ(DSPBSetISPBMap(session_, "x", long_name.c_str(), "c", 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DSPBSetISPBMap(session_, long_name.c_str(), nullptr, "c", 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DSPBSetISPBMap(session_, "x", nullptr, long_name.c_str(), 0), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(Requests(40003), before);

  MAP_VALUE_EX map{};
  ASSERT_EQ(DSPBMapInfo(session_, "10203041", &map, 0), 0);
  // Reuses the certificate name from the existing map but passes no key, so the new map must come
  // back with an empty id1 and type1 zero.
  ASSERT_EQ(DSPBSetISPBMap(session_, "10203041@X1", nullptr, map.id2, 0), 0);
  MAP_VALUE_EX keyless{};
  ASSERT_EQ(DSPBMapInfo(session_, "10203041@X1", &keyless, 0), 0);
  EXPECT_STREQ(keyless.id1, "");
  EXPECT_EQ(keyless.type1, 0);
  EXPECT_STREQ(keyless.id2, map.id2);
  // The certificate has to exist: a name of legal length that matches no object still fails.
  EXPECT_EQ(DSPBSetISPBMap(session_, "10203041", nullptr, "no-such-cert", 0), D_ERR_CANNOT_OPEN_OBJ);
  EXPECT_EQ(DSPBGetCertificateList(session_, "10203041", nullptr, nullptr, 0, 0), 0);
}

TEST_F(SpbCerts, Pkcs12InAndOutCheckedWithOpenssl) {
  const std::string d = dir_.path() + "/";
  crypto_test::OsslKey key = crypto_test::MakeKey(dir_.path(), "p12", "RSA", nullptr, nullptr, 2048);
  crypto_test::WriteFile(d + "cert.der", Issue(key.pkey.get(), 0x5150, {"ISPB-12345678"}));
  std::string out;
  ASSERT_EQ(crypto_test::Shell("openssl x509 -inform der -in " + d + "cert.der -out " + d +
                                   "cert.pem && openssl pkcs12 -export -inkey " + key.private_pem_file + " -in " + d +
                                   "cert.pem -passout pass:pw -out " + d + "in.p12",
                               &out),
            0)
      << out;
  ASSERT_EQ(DSPBImportPKCS12(session_, 1, nullptr, (d + "in.p12").c_str(), "pw", "SPB01", 0x1), 0);
  MAP_VALUE_EX map{};
  ASSERT_EQ(DSPBMapInfo(session_, "12345678@SPB01", &map, 0), 0);
  // No key name was supplied, so the import has to generate one in the same pattern as
  // DSPBGenerateKey.
  EXPECT_TRUE(std::regex_match(std::string(map.id1), std::regex("k_12345678_SPB01_[0-9]{14}"))) << map.id1;
  EXPECT_NE(DSPBImportPKCS12(session_, 1, nullptr, (d + "in.p12").c_str(), "wrong", "SPB01", 0x1), 0);

  uint8_t *p12 = nullptr;
  uint32_t p12_len = 0;
  ASSERT_EQ(DSPBExportPKCS12(session_, "out-pw", "04@5150", nullptr, &p12, &p12_len, 0), 0);
  crypto_test::WriteFile(d + "out.p12", Bytes(p12, p12 + p12_len));
  DFree(p12);
  std::string key_mod, cert_mod;
  // An RSA key and certificate belong together when their moduli are equal, so each is extracted
  // from the exported file and printed separately.
  ASSERT_EQ(crypto_test::Shell("openssl pkcs12 -in " + d + "out.p12 -passin pass:out-pw -nodes -nocerts | openssl rsa "
                                   "-noout -modulus",
                               &key_mod),
            0)
      << key_mod;
  ASSERT_EQ(crypto_test::Shell("openssl pkcs12 -in " + d + "out.p12 -passin pass:out-pw -nokeys | openssl x509 -noout "
                                   "-modulus",
                               &cert_mod),
            0)
      << cert_mod;
  EXPECT_EQ(key_mod, cert_mod);
  // Guards the comparison above, which two empty outputs would also satisfy.
  EXPECT_NE(key_mod.find("Modulus="), std::string::npos);
  EXPECT_EQ(DSPBExportPKCS12(session_, "pw", "1234", nullptr, &p12, &p12_len, 0), D_INVALID_SPB_ID);
}

}  // namespace

namespace {

// Objects of another user's space, reached through its trust: the user prefix of identifiers and of
// the import runs through maps, certificates and keys.
TEST_F(SpbCerts, ParticipantInAnotherUsersSpace) {
  emu_->AddUser({"bob", "secret2", 0});
  // Alice owns the session, so this grant is what lets her calls work on bob's objects.
  emu_->Command("obj-trust owner=bob grantee=alice bits=15");
  crypto_test::OsslKey key = crypto_test::MakeKey(dir_.path(), "bob", "RSA", nullptr, nullptr, 2048);
  // Puts the key straight into bob's space, with the algorithm and attributes that the first test
  // expects of a generated key.
  emu_->Command("obj-put owner=bob name=bobkey alg=6 attr=4097 hex=" + crypto_test::ToHex(key.private_der));
  const Bytes der = Issue(key.pkey.get(), 0x6001, {"ISPB-60606060"});
  ASSERT_EQ(DSPBImportCertificate(session_, 0, "bob", der.data(), static_cast<uint32_t>(der.size()), nullptr, 0), 0);
  ASSERT_EQ(DSPBActivateCertificate(session_, "bob/04@6001", "D1", 0), 0);
  MAP_VALUE_EX map{};
  ASSERT_EQ(DSPBMapInfo(session_, "bob/60606060@D1", &map, 0), 0);
  // None of the calls names bobkey, so it must have been found from the certificate, and the map
  // keeps the owner's prefix.
  EXPECT_STREQ(map.id1, "bob/bobkey");
  // rfind with position 0 tries just the start of the string, which makes this a prefix test.
  EXPECT_EQ(std::string(map.id2).rfind("bob/c_60606060__", 0), 0u) << map.id2;
  uint8_t *cert = nullptr;
  uint32_t cert_len = 0;
  ASSERT_EQ(DSPBGetCertificate(session_, "bob/04@6001", &cert, &cert_len, 0), 0);
  EXPECT_EQ(Bytes(cert, cert + cert_len), der);
  DFree(cert);
  // A message from bob's participant to itself, through the prefixed identifiers.
  const Bytes msg(100, 'q');
  // Holds the buffer's capacity going in and the message's real size coming out.
  uint32_t len = 1000;
  Bytes enc(len);
  // The same participant stands on both sides, once as ISPB@DOMAIN and once as CA@SN, so both
  // forms must lead to the same key and certificate.
  ASSERT_EQ(DSPBEncode(session_, "bob/60606060@D1", "bob/04@6001", msg.data(), 100, 0, 0, enc.data(), &len, 0), 0);
  enc.resize(len);
  Bytes plain(len);
  ASSERT_EQ(DSPBDecode(session_, "bob/04@6001", "bob/60606060@d1", enc.data(), len, 0, 0, plain.data(), &len, 1),
            D_ERR_CANNOT_OPEN_OBJ);  // the map of an ISPB@DOMAIN participant is named as it was typed
  // Restores the size, since the refused decode was given a pointer to len and may have changed
  // it.
  len = static_cast<uint32_t>(enc.size());
  ASSERT_EQ(DSPBDecode(session_, "bob/04@6001", "bob/60606060@D1", enc.data(), len, 0, 0, plain.data(), &len, 1), 0);
  plain.resize(len);
  EXPECT_EQ(plain, msg);
}

}  // namespace
