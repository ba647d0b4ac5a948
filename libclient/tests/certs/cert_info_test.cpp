// Certificate encodings and information records, checked against OpenSSL's command line
// (`openssl x509 -noout -subject -issuer -serial -dates -email`, `-outform DER|PEM`, `-pubkey`).
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>

#include "certs/certs_internal.h"
#include "certs_fixture.h"

namespace certs_test {
namespace {

constexpr char kEcKey[] = "ec -pkeyopt ec_paramgen_curve:P-256";

// The fields `openssl x509 -noout -subject -issuer -serial -dates -email -nameopt compat` prints.
std::map<std::string, std::string> OpensslFields(const std::string &pem) {
  // Each line is split at its first '=' only, so "subject=/C=BR/O=Qelvo" gives the key "subject"
  // and the value "/C=BR/O=Qelvo", with the later '=' signs kept. The compat name form is the
  // slash-separated one that X509_NAME_oneline also writes, which lets the tests compare names as
  // plain strings.
  std::istringstream lines(Ossl("openssl x509 -in " + pem + " -noout -subject -issuer -serial -dates -nameopt compat"));
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::string text = Ossl("openssl x509 -in " + pem + " -noout -text");
  // The text reads like "Version: 3 (0x2)"; skipping the nine characters of the label leaves the
  // one digit that counts from 1.
  const size_t version = text.find("Version: ");
  fields["version"] = version == std::string::npos ? "" : text.substr(version + 9, 1);
  // Addresses are printed bare, with no "name=" in front, so the loop above would drop them.
  // Stripping the line end makes a certificate without an address give an empty string.
  fields["email"] = Ossl("openssl x509 -in " + pem + " -noout -email");
  while (!fields["email"].empty() && fields["email"].back() == '\n') fields["email"].pop_back();
  return fields;
}

// A P2C_TIME as OpenSSL prints dates: "Dec 17 07:56:59 2026 GMT".
std::string OpensslDate(const P2C_TIME &t) {
  static const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  // The day is padded with a space, not a zero, as OpenSSL does: the first of January 1950 comes
  // out as "Jan  1 00:00:00 1950 GMT". P2C_TIME counts months from 0 and years from 1900, hence
  // the table index and the addition.
  snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d %d GMT", kMonths[t.tm_mon % 12], t.tm_mday, t.tm_hour, t.tm_min,
           t.tm_sec, t.tm_year + 1900);
  return buf;
}

// "Dec 17 07:56:59 2026 GMT" -> "20261217" (a PKCS #11 date).
std::string P11Date(const std::string &openssl_date) {
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char month[4] = {};
  int day = 0, year = 0;
  // A blank in the format matches any run of blanks, so a padded day such as "Jan  1" parses too.
  // The starred fields read past the time without storing it.
  sscanf(openssl_date.c_str(), "%3s %d %*d:%*d:%*d %d", month, &day, &year);
  char buf[16];
  // Every name in kMonths takes three characters, so the offset gives the month: "Dec" is found at
  // 33, and 33 / 3 + 1 is 12.
  snprintf(buf, sizeof buf, "%04d%02d%02d", year, static_cast<int>(kMonths.find(month) / 3 + 1), day);
  return buf;
}

// One certificate to issue and check. The tag names its files in the PKI folder, so it must differ
// from the tags of other tests, whose files would be overwritten. newkey and ca_options go into
// the command line unquoted and can therefore carry several options.
struct CertCase {
  const char *tag;
  const char *subject;
  const char *newkey;
  const char *ca_options;
  uint32_t key_alg;  // public alg_id expected in the basic record
};

// RSA, EC and Ed25519 keys; UTCTime and GeneralizedTime; 2049 (the last UTCTime year of this century)
// and 1950 (the first of the last one), and a date past 2049.
const CertCase kCases[] = {
    {"rsa", "/C=BR/O=Qelvo/CN=rsa leaf/emailAddress=rsa@example.com", "rsa:2048", "", ALG_PUBLIC(ALG_RSA_2048)},
    {"ec", "/O=Qelvo/OU=Unit/CN=ec leaf", "ec -pkeyopt ec_paramgen_curve:P-384", "", ALG_PUBLIC(ALG_ECC_SECP384R1)},
    {"ed", "/CN=ed25519 leaf", "ed25519", "-enddate 20551231235959Z", ALG_PUBLIC(ALG_EC_ED25519)},
    {"y2049", "/CN=until 2049", "ec -pkeyopt ec_paramgen_curve:P-256", "-startdate 500101000000Z -enddate 491231235959Z",
     ALG_PUBLIC(ALG_ECC_SECP256R1)},
};

TEST(CertInfo, BasicRecordAndX509InfoMatchOpenssl) {
  for (const CertCase &c : kCases) {
    SCOPED_TRACE(c.tag);
    const std::string pem = Pki::Get().Issue(c.tag, c.subject, c.newkey, c.ca_options);
    // Der reads the file that Issue has just written, so the order matters. It takes the name
    // inside the PKI folder, while pem holds the full path.
    const Bytes der = Pki::Get().Der(std::string(c.tag) + ".pem");
    auto want = OpensslFields(pem);

    for (const Bytes &input : {ReadFile(pem), der}) {  // PEM and DER give the same record
      P2C_CERT_BASIC_INFO info;
      // Filling the record with a non-zero pattern exposes a field the call leaves unset or a
      // string it does not terminate; a zeroed record could hide both.
      memset(&info, 0xA5, sizeof info);
      ASSERT_EQ(DCert2CertInfo(input.data(), static_cast<uint32_t>(input.size()), P2C_CERT_BASIC_INFO_TYPE, &info, 0), 0);
      // X.509 stores the version counted from 0, so a v3 certificate holds 2 and OpenSSL prints 3.
      EXPECT_EQ(std::to_string(info.version + 1), want["version"]);
      EXPECT_EQ(std::string(info.subject), want["subject"]);
      EXPECT_EQ(std::string(info.issuer), want["issuer"]);
      EXPECT_EQ(std::string(info.serial), want["serial"]);
      EXPECT_EQ(OpensslDate(info.not_before), want["notBefore"]);
      EXPECT_EQ(OpensslDate(info.not_after), want["notAfter"]);
      EXPECT_EQ(std::string(info.email), want["email"]);
      EXPECT_STREQ(info.signature_algorithm, "ecdsa-with-SHA256");  // the CA's key signs
      EXPECT_EQ(static_cast<uint32_t>(info.public_key_alg), c.key_alg);
      // The public key is the certificate's SubjectPublicKeyInfo, as `openssl x509 -pubkey` gives it.
      Ossl("openssl x509 -in " + pem + " -noout -pubkey | openssl pkey -pubin -outform DER -out " + c.tag + ".spki");
      EXPECT_EQ(Bytes(info.public_key, info.public_key + info.public_key_len), ReadFile(Pki::Get().File(std::string(c.tag) + ".spki")));
      // The call allocates the key anew for each input, and the caller has to free it.
      DFree(info.public_key);
    }

    CERT_X509_INFO x{};
    ASSERT_EQ(qelvo::X509ToCERT_X509_INFO(der.data(), static_cast<uint32_t>(der.size()), &x), 0);
    // The length is passed explicitly, so the check does not rely on a terminator after the eight
    // digits.
    EXPECT_EQ(std::string(x.start_date, 8), P11Date(want["notBefore"]));
    EXPECT_EQ(std::string(x.end_date, 8), P11Date(want["notAfter"]));
    EXPECT_EQ(qelvo_test::Hex(x.serial, x.serial_len, true), want["serial"]);
    // d2i_X509_NAME moves the pointer it is given past the bytes it read. Working on a copy leaves
    // x.subject at the start of its buffer, as DCleanCERT_X509_INFO needs below.
    const unsigned char *p = x.subject;
    X509_NAME *subject = d2i_X509_NAME(nullptr, &p, x.subject_len);
    ASSERT_NE(subject, nullptr);
    char line[512];
    EXPECT_EQ(std::string(X509_NAME_oneline(subject, line, sizeof line)), want["subject"]);
    X509_NAME_free(subject);
    p = x.issuer;
    X509_NAME *issuer = d2i_X509_NAME(nullptr, &p, x.issuer_len);
    ASSERT_NE(issuer, nullptr);
    EXPECT_EQ(std::string(X509_NAME_oneline(issuer, line, sizeof line)), want["issuer"]);
    X509_NAME_free(issuer);
    // Cleaning must also reset the record, not just release its buffers: the next two checks want
    // a null pointer and a zero length.
    DCleanCERT_X509_INFO(&x);
    EXPECT_EQ(x.subject, nullptr);
    EXPECT_EQ(x.serial_len, 0u);
  }
  DCleanCERT_X509_INFO(nullptr);  // ignored
}

TEST(CertInfo, DatesAreUtcWhateverTheTimeZone) {
  // A summer date in a zone with daylight saving: local-time normalisation would move the hour.
  const std::string pem = Pki::Get().Issue("summer", "/CN=summer", kEcKey, "-startdate 20300715120000Z -enddate 20310101000000Z");
  const char *old_tz = getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned. After that, old_tz
  // serves only to tell whether TZ was set at all.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const Bytes der = Pki::Get().Der("summer.pem");
  P2C_CERT_BASIC_INFO info{};
  ASSERT_EQ(DCert2CertInfo(der.data(), static_cast<uint32_t>(der.size()), P2C_CERT_BASIC_INFO_TYPE, &info, 0), 0);
  // The zone is put back before the field checks, for the tests that run later in this process. A
  // variable that was unset is removed again, since an empty TZ is not the same as none.
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  DFree(info.public_key);
  EXPECT_EQ(info.not_before.tm_hour, 12);
  // Years count from 1900, so 2030 is 130; months count from 0, so July is 6.
  EXPECT_EQ(info.not_before.tm_year, 130);
  EXPECT_EQ(info.not_before.tm_mon, 6);
  EXPECT_EQ(info.not_before.tm_wday, 1);   // 15 July 2030 is a Monday
  // Days count from 0: January to June 2030 have 181 days, and 14 more lead to 15 July.
  EXPECT_EQ(info.not_before.tm_yday, 195);
  EXPECT_EQ(info.not_before.tm_isdst, 0);
}

TEST(CertInfo, PaymentSystemRecord) {
  const std::string pem = Pki::Get().Issue("spb", "/O=Bank/OU=ISPB-11223344/CN=spb leaf", "rsa:2048");
  const Bytes der = Pki::Get().Der("spb.pem");
  P2C_SPB_CERT_INFO info;
  memset(&info, 0xA5, sizeof info);
  ASSERT_EQ(DCert2CertInfo(der.data(), static_cast<uint32_t>(der.size()), P2C_SPB_CERT_INFO_TYPE, &info, 0), 0);
  // The code is taken from the OU "ISPB-11223344", without its prefix.
  EXPECT_STREQ(info.ispb, "11223344");
  EXPECT_STREQ(info.cert_type, "17");  // an issuer the payment system does not know
  auto want = OpensslFields(pem);
  std::string serial = want["serial"];
  // This record pads the serial number with zeros on the left to 32 digits: "1000" gets 28 zeros
  // in front. The basic record gives it unpadded.
  EXPECT_EQ(std::string(info.serial), std::string(32 - serial.size(), '0') + serial);
  EXPECT_EQ(std::string(info.subject), want["subject"]);
  // Here the key is PEM text, as `-pubkey` prints it, while the basic record holds the same
  // structure as DER.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(info.public_key), info.public_key_len),
            Ossl("openssl x509 -in " + pem + " -noout -pubkey"));
  DFree(info.public_key);

  // Without a participant code the record cannot be made, and nothing is left allocated.
  const Bytes plain = Pki::Get().Der((Pki::Get().Issue("nospb", "/CN=no code", kEcKey), "nospb.pem"));
  EXPECT_EQ(DCert2CertInfo(plain.data(), static_cast<uint32_t>(plain.size()), P2C_SPB_CERT_INFO_TYPE, &info, 0),
            D_CERTIFICATE_PARSE_FAILED);
  EXPECT_EQ(info.public_key, nullptr);
}

TEST(CertEncoding, ConvertsBothWaysLikeOpenssl) {
  const std::string pem_file = Pki::Get().Issue("conv", "/CN=convert me", kEcKey);
  // Comparing PEM byte for byte works because Issue passes -notext, so the file holds the encoded
  // block with no readable dump before it.
  const Bytes pem = ReadFile(pem_file);
  const Bytes der = Pki::Get().Der("conv.pem");
  // The rows refer to pem and der without copying them. The last two ask for the format the input
  // already has and must return the same bytes.
  struct {
    const Bytes &in;
    uint32_t format;
    const Bytes &want;
  } rows[] = {{pem, CERT_OUT_DER, der}, {der, CERT_OUT_PEM, pem}, {der, CERT_OUT_DER, der}, {pem, CERT_OUT_PEM, pem}};
  for (const auto &row : rows) {
    uint8_t *out = nullptr;
    uint32_t out_len = 0;
    ASSERT_EQ(DCertEncodingConvert(row.in.data(), static_cast<uint32_t>(row.in.size()), row.format, &out, &out_len, 0), 0);
    EXPECT_EQ(Bytes(out, out + out_len), row.want);
    DFree(out);
  }
}

TEST(CertEncoding, BadInputGivesClearCodesAndNoOutput) {
  const std::string pem_file = Pki::Get().Issue("bad", "/CN=bad input", kEcKey);
  const Bytes der = Pki::Get().Der("bad.pem");
  Bytes pem = ReadFile(pem_file);
  // Half of the DER: the outer length still promises the whole certificate.
  Bytes truncated(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
  Bytes pem_garbage = B("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  // Thirty bytes take away the 26-byte END line, the line break before it and the last three
  // base64 characters.
  Bytes pem_cut(pem.begin(), pem.begin() + static_cast<long>(pem.size() - 30));
  // A SEQUENCE header with a two-byte length of 65535, far more than the bytes that follow.
  Bytes garbage = B("\x30\x82\xFF\xFF garbage");
  for (const Bytes &bad : {truncated, pem_garbage, pem_cut, garbage, Bytes{0x30}}) {
    // Marker values that are never dereferenced. Finding them unchanged after the call proves that
    // a refusal writes neither output.
    uint8_t *out = reinterpret_cast<uint8_t *>(0x1);
    uint32_t out_len = 77;
    // Exact-size heap copies: AddressSanitizer reports any read past the end.
    Bytes exact(bad);
    EXPECT_EQ(DCertEncodingConvert(exact.data(), static_cast<uint32_t>(exact.size()), CERT_OUT_PEM, &out, &out_len, 0),
              D_INVALID_PARAM);
    EXPECT_EQ(out, reinterpret_cast<uint8_t *>(0x1));
    EXPECT_EQ(out_len, 77u);
    P2C_CERT_BASIC_INFO info{};
    EXPECT_EQ(DCert2CertInfo(exact.data(), static_cast<uint32_t>(exact.size()), P2C_CERT_BASIC_INFO_TYPE, &info, 0),
              D_INVALID_PARAM);
    EXPECT_EQ(info.public_key, nullptr);
    CERT_X509_INFO x{};
    // The internal converter reports the same inputs with a different code from the two public
    // calls above.
    EXPECT_EQ(qelvo::X509ToCERT_X509_INFO(exact.data(), static_cast<uint32_t>(exact.size()), &x),
              D_CERTIFICATE_PARSE_FAILED);
    EXPECT_EQ(x.subject, nullptr);
  }
  uint8_t *out = nullptr;
  uint32_t out_len = 0;
  // From here the certificate is valid, so each refusal comes from the one bad argument: an
  // unknown format, a null input or a null output pointer.
  EXPECT_EQ(DCertEncodingConvert(der.data(), static_cast<uint32_t>(der.size()), 3, &out, &out_len, 0), D_INVALID_PARAM);
  EXPECT_EQ(DCertEncodingConvert(nullptr, 10, CERT_OUT_DER, &out, &out_len, 0), D_INVALID_PARAM);
  EXPECT_EQ(DCertEncodingConvert(der.data(), static_cast<uint32_t>(der.size()), CERT_OUT_DER, nullptr, &out_len, 0),
            D_INVALID_PARAM);
  EXPECT_EQ(out, nullptr);
  P2C_CERT_BASIC_INFO info{};
  EXPECT_EQ(DCert2CertInfo(der.data(), static_cast<uint32_t>(der.size()), 3, &info, 0), D_INVALID_PARAM);
}

// ASN.1 times straight into the converters: the year rule of UTCTime, GeneralizedTime, and texts
// shorter than the digits the conversion reads.
TEST(CertDates, Asn1TimeConversions) {
  // One row drives both converters. The accepted rows show the shortest forms, without seconds:
  // ten digits for UTCTime and twelve for GeneralizedTime. "20551231235" has eleven and is
  // refused; "49123123a5" is long enough but holds a letter.
  struct Row {
    int type;
    const char *text;
    const char *p11;  // null: refused
  } rows[] = {
      {V_ASN1_UTCTIME, "491231235959Z", "20491231"},
      {V_ASN1_UTCTIME, "500101000000Z", "19500101"},
      {V_ASN1_UTCTIME, "0001010000", "20000101"},        // no seconds: still a date
      {V_ASN1_GENERALIZEDTIME, "20551231235959Z", "20551231"},
      {V_ASN1_GENERALIZEDTIME, "205512312359", "20551231"},
      {V_ASN1_UTCTIME, "491331235959Z", nullptr},        // month 13
      {V_ASN1_UTCTIME, "490031235959Z", nullptr},        // month 0
      {V_ASN1_UTCTIME, "4912312", nullptr},              // shorter than the digits read
      {V_ASN1_UTCTIME, "49123123a5", nullptr},
      {V_ASN1_GENERALIZEDTIME, "20551231235", nullptr},
      {V_ASN1_OCTET_STRING, "20551231235959Z", nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    ASN1_STRING *t = ASN1_STRING_type_new(r.type);
    // ASN1_STRING_set copies the bytes without checking them as a time, so malformed texts and the
    // wrong string type reach the converters.
    ASSERT_EQ(ASN1_STRING_set(t, r.text, static_cast<int>(strlen(r.text))), 1);
    char date[8];
    P2C_TIME tm{};
    // The two converters must agree on what they accept, though only the PKCS #11 digits are
    // compared with an expected value.
    EXPECT_EQ(qelvo::Asn1TimeToP11Date(t, date), r.p11 != nullptr);
    EXPECT_EQ(qelvo::Asn1TimeToP2CTime(t, &tm), r.p11 != nullptr);
    if (r.p11) {
      EXPECT_EQ(std::string(date, 8), r.p11);
    }
    ASN1_STRING_free(t);
  }
}

}  // namespace
}  // namespace certs_test
