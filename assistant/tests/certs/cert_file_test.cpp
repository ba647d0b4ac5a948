// Certificate files: the three encodings they come in, what the lists show of them (checked against
// certificates made by python3-cryptography), container names and fingerprints against the OpenSSL
// command line, and the names of a device certificate's key and objects.
#include "core/certs/cert_file.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/util/text.h"
#include "support/test_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;

// Makes throwaway certificates with a Python script and checks how they are read, described and
// named, taking the openssl command line as the second opinion. The helper hands back the PEM path
// together with the expiry the script printed, so expected dates come from the certificate and not
// from a clock read in the test. Each test keeps its files in its own TempDir. The python3,
// openssl and base64 commands must be on the machine.
struct Made {
  std::string pem;
  time_t not_after;
};

// A certificate valid from now + `from` days to now + `to` days.
Made MakeCertificate(const TempDir &dir, const std::string &name, double from, double to,
                     const std::string &subject = "CN=Certificado de Teste") {
  Made m{dir.path + "/" + name + ".pem", 0};
  // The subject stands between single quotes in the shell command, so a caller can close and
  // reopen them to pass several arguments, and a subject with a plain apostrophe would break the
  // command.
  const std::string out = RunCommand("python3 " CERTS_TEST_DIR "/make_cert.py " + m.pem + " " + std::to_string(from) +
                                     " " + std::to_string(to) + " '" + subject + "'");
  // std::stoll throws when the output holds no number, so a failed script stops the test here
  // instead of handing on a zero expiry.
  m.not_after = static_cast<time_t>(std::stoll(out));
  return m;
}

std::string LocalDate(time_t t) {
  struct tm local {};
  // The expected day is the local one: 01:00 UTC on the 5th is still the 4th in a zone three hours
  // behind.
  localtime_r(&t, &local);
  return FormatDate(local);
}

TEST(CertificateFiles, DerPemAndBareBase64ReadAsTheSameCertificate) {
  TempDir dir;
  const Made m = MakeCertificate(dir, "c", -1, 30);
  const std::string der = dir.path + "/c.der", b64 = dir.path + "/c.b64";
  RunCommand("openssl x509 -in " + m.pem + " -outform DER -out " + der);
  RunCommand("base64 -w 64 " + der + " > " + b64);  // bare Base64, no armour lines
  const std::string expected = Slurp(der);
  ASSERT_FALSE(expected.empty());
  for (const std::string &file : {m.pem, der, b64}) {
    auto read = ReadCertificateFile(file);
    ASSERT_TRUE(read) << file;
    EXPECT_EQ(std::string(read->begin(), read->end()), expected) << file;
  }
  WriteText(dir.path + "/text", "not a certificate\n");
  // One byte too few and one too many: a reader that trusted the start of the file alone would let
  // the second through.
  WriteText(dir.path + "/short.der", expected.substr(0, expected.size() - 1));
  WriteText(dir.path + "/long.der", expected + "x");
  // The empty suffix makes the path the directory itself, which must fail like a missing file.
  for (const char *bad : {"/text", "/short.der", "/long.der", "/missing", ""}) {
    EXPECT_FALSE(ReadCertificateFile(dir.path + bad)) << bad;
  }
  CertificateFileInfo info;
  EXPECT_FALSE(GetCertificateFileInfo("", &info));
  EXPECT_FALSE(GetCertificateFileInfo(dir.path + "/text", &info));
  EXPECT_FALSE(info.validity);
}

TEST(CertificateFiles, ValidityStatesAndExpiryDates) {
  TempDir dir;
  // Offsets are in days from now, with a margin of at least one day, so the time a run takes
  // cannot move a certificate into another state.
  const struct {
    const char *name;
    double from, to;
    int state;
  } cases[] = {
      {"future", 1, 10, kNotYetValid},
      {"expired", -10, -1, kExpired},
      {"valid", -1, 365, kValidNow},
  };
  for (const auto &c : cases) {
    const Made m = MakeCertificate(dir, c.name, c.from, c.to);
    CertificateFileInfo info;
    EXPECT_TRUE(GetCertificateFileInfo(m.pem, &info)) << c.name;
    EXPECT_EQ(info.subject, "Certificado de Teste");
    // Stops the test if the optional is empty, since the next line dereferences it.
    ASSERT_TRUE(info.validity) << c.name;
    EXPECT_EQ(*info.validity, c.state) << c.name;
    EXPECT_EQ(info.expiry, LocalDate(m.not_after)) << c.name;
  }
}

TEST(CertificateFiles, SimpleDisplayNames) {
  TempDir dir;
  // The cases fix the order of preference: CN before OU, OU before O, and the e-mail address when
  // it stands alone.
  const std::pair<std::string, std::string> cases[] = {
      {"O=Zubera/OU=Vendas/CN=João da Silva", "João da Silva"},
      {"O=Zubera/OU=Vendas", "Vendas"},
      {"O=Zubera", "Zubera"},
      {"emailAddress=ana@example.com", "ana@example.com"},
  };
  int n = 0;
  for (const auto &[subject, shown] : cases) {
    std::string args;
    // Turns "O=Zubera/OU=Vendas" into O=Zubera' 'OU=Vendas, which the quotes added by
    // MakeCertificate make two shell arguments. After the last part, end is the size and start one
    // more, which ends the loop.
    for (size_t start = 0; start <= subject.size();) {
      size_t end = subject.find('/', start);
      if (end == std::string::npos) end = subject.size();
      if (!args.empty()) args += "' '";
      args += subject.substr(start, end - start);
      start = end + 1;
    }
    const Made m = MakeCertificate(dir, 'n' + std::to_string(n++), -1, 10, args);
    EXPECT_EQ(SimpleDisplayName(*ReadCertificateFile(m.pem)), shown) << subject;
  }
}

TEST(CertificateFiles, ContainerNameFingerprintsAndTextAgreeWithOpenssl) {
  TempDir dir;
  // The quotes and the comma need escaping in the full subject but not in the display name, so
  // both forms are compared below.
  const Made m = MakeCertificate(dir, "c", -1, 30, "CN=João \"Zé\", Filho");
  const auto der = *ReadCertificateFile(m.pem);
  std::string sha1 = RunCommand("openssl x509 -in " + m.pem + " -noout -fingerprint -sha1");
  sha1 = sha1.substr(sha1.find('=') + 1);
  // Leaves 40 bare hex digits; the container name is the first ten, which is the first five bytes
  // of the hash.
  sha1.erase(std::remove_if(sha1.begin(), sha1.end(), [](char c) { return c == ':' || c == '\n'; }), sha1.end());
  const std::vector<uint8_t> thumbprint = CertificateSha1(der);
  EXPECT_EQ(ContainerNameFromHash(thumbprint.data(), thumbprint.size()), sha1.substr(0, 10));
  const uint8_t bytes[] = {0x0a, 0xbc};
  EXPECT_EQ(ContainerNameFromHash(bytes, 2), "0ABC") << "shorter than ten digits";

  auto details = DescribeCertificate(der);
  ASSERT_TRUE(details);
  std::string sha256 = RunCommand("openssl x509 -in " + m.pem + " -noout -fingerprint -sha256");
  // Here the colons stay, and only the line end printed by openssl has to be added.
  EXPECT_EQ(details->sha256 + "\n", sha256.substr(sha256.find('=') + 1));
  EXPECT_EQ(details->text, RunCommand("openssl x509 -in " + m.pem + " -noout -text -nameopt oneline,-esc_msb,utf8"));
  EXPECT_EQ(details->subject, "CN = \"João \\\"Zé\\\", Filho\"");
  EXPECT_EQ(details->subject_name, "João \"Zé\", Filho");
  EXPECT_EQ(details->validity, kValidNow);
  EXPECT_FALSE(DescribeCertificate({1, 2, 3}));
}

TEST(CertificateFiles, DeviceObjectNames) {
  // The owner text "esse é seu mesmo" marks the user's own object and gives no prefix; another
  // owner's name goes in front with a slash.
  const struct {
    const char *name, *owner, *key_path, *certificate;
  } cases[] = {
      {"ABCDEF123456", "esse é seu mesmo", "ABCDEF123456", "ABCDEF123456_cer"},
      {"K", "joao", "joao/K", "joao/K_cer"},
  };
  for (const auto &c : cases) {
    const DeviceObjectNames names = BuildDeviceObjectNames(c.name, c.owner);
    EXPECT_EQ(names.key_path, c.key_path);
    EXPECT_EQ(names.certificate, c.certificate);
  }
}

}  // namespace
}  // namespace fennik
