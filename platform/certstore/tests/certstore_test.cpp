// The certificate store against certificates made by OpenSSL's command line: thumbprints, names and public
// keys as openssl prints them; properties that survive a round trip and concurrent writers; files and
// folders that are not the store's own are passed over or refused.
#include "certstore/certstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace cs = qelvo::certstore;

namespace {

// Exercises the store through its public interface, with each test working in a fresh temporary
// folder that is deleted when the test ends. MakeCertificate and Shell have the openssl program
// produce certificates and expected values, so the results are compared with an independent
// reading of the same input. Some tests go round the interface and write files or change modes
// directly, to set up states the store itself would not produce. The openssl program must be on
// the path.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "certstore_test_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of a local string.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string Shell(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A command that fails is reported with its text, but the test goes on with whatever output
  // there was.
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A self-signed certificate made by `openssl req -x509` (PEM), with the subject and extra arguments given; an
// EC key unless the test needs RSA.
std::string MakeCertificate(const std::string &dir, const std::string &name, const std::string &subject,
                            const std::string &extra = "", const std::string &key = "ec -pkeyopt ec_paramgen_curve:P-256") {
  const std::string pem = dir + "/" + name + ".pem";
  Shell("openssl req -x509 -newkey " + key + " -nodes -keyout " + dir + "/" + name + ".key -out " + pem + " -days 2 -subj '" +
      subject + "' " + extra + " 2>/dev/null");
  return pem;
}

// "SHA1 Fingerprint=AB:CD:..." -> "ABCD..."
std::string OpensslThumbprint(const std::string &pem) {
  std::string out = Shell("openssl x509 -in " + pem + " -noout -fingerprint -sha1");
  std::string hex;
  // Cutting at "=" matters, because the label itself contains characters that pass isxdigit, such
  // as the "A1" in "SHA1". The filter then drops the colons and the line feed.
  for (char c : out.substr(out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  }
  return hex;
}

mode_t ModeOf(const std::string &path) {
  struct stat st {};
  stat(path.c_str(), &st);
  // The mask removes the file type and keeps the permission bits with the set-id and sticky bits,
  // so the result compares directly with 0700 or 0600.
  return st.st_mode & 07777;
}

}  // namespace

TEST(CertificatesTest, ReadAsOpensslReadsThem) {
  TempDir dir;
  // RSA is needed here because the public key is compared below with an RSAPublicKey structure.
  const std::string pem = MakeCertificate(dir.path, "a", "/C=BR/O=Velho Org/CN=Maria Silva", "", "rsa:2048");
  auto der = cs::LoadCertificateFile(pem);
  ASSERT_TRUE(der);
  Shell("openssl x509 -in " + pem + " -outform DER -out " + dir.path + "/a.der");
  EXPECT_EQ(cs::LoadCertificateFile(dir.path + "/a.der"), der) << "DER and PEM files give the same bytes";

  EXPECT_EQ(cs::Thumbprint(*der), OpensslThumbprint(pem));
  EXPECT_EQ(cs::SimpleDisplayName(*der), "Maria Silva");

  // The subject key's bits are the RSAPublicKey DER that the HSM exports for the key pair.
  Shell("openssl x509 -in " + pem + " -noout -pubkey | openssl rsa -pubin -RSAPublicKey_out -outform DER -out " +
      dir.path + "/a.rsapub 2>/dev/null");
  std::string rsapub = Slurp(dir.path + "/a.rsapub");
  std::vector<uint8_t> bits = cs::SubjectPublicKeyBits(*der);
  EXPECT_EQ(std::string(bits.begin(), bits.end()), rsapub);

  std::string subject = Shell("openssl x509 -in " + pem + " -noout -subject -nameopt oneline,-esc_msb,utf8");
  // Removes the "subject=" label, and the next line removes the line feed, leaving just the names
  // to search for in the full text.
  subject = subject.substr(subject.find('=') + 1);
  subject.pop_back();
  EXPECT_NE(cs::CertificateText(*der).find("Subject: " + subject + "\n"), std::string::npos) << subject;

  std::vector<uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_FALSE(cs::IsCertificate(junk));
  std::vector<uint8_t> trailing = *der;
  // A single extra byte is enough: the parser stops before the end of the input, and ParseDer then
  // rejects the whole.
  trailing.push_back(0);
  EXPECT_FALSE(cs::IsCertificate(trailing)) << "one certificate, nothing after it";
  EXPECT_EQ(cs::SimpleDisplayName(junk), "");
  EXPECT_TRUE(cs::SubjectPublicKeyBits(junk).empty());
  // This file can be read but holds neither DER nor PEM, while the next path does not exist; both
  // must give nullopt.
  std::ofstream(dir.path + "/text.pem") << "not a certificate\n";
  EXPECT_FALSE(cs::LoadCertificateFile(dir.path + "/text.pem"));
  EXPECT_FALSE(cs::LoadCertificateFile(dir.path + "/missing.pem"));
}

TEST(CertificatesTest, SimpleDisplayNameFallsBackInOrder) {
  TempDir dir;
  // The first four rows go down the subject fields in order of preference. The fifth has its
  // address only in the alternative names, and the last has just a country, which is not used as a
  // name.
  struct Row {
    std::string subject, extra, expected;
  } rows[] = {
      {"/O=Org/OU=Unit/CN=Name", "", "Name"},
      {"/O=Org/OU=Unit", "", "Unit"},
      {"/C=BR/O=Org", "", "Org"},
      {"/C=BR/emailAddress=a@b.example", "", "a@b.example"},
      {"/C=BR", "-addext subjectAltName=email:alt@b.example", "alt@b.example"},
      {"/C=BR", "", ""},
  };
  int i = 0;
  for (const Row &row : rows) {
    // The counter gives every row its own key and certificate files, from c0 to c5.
    auto der = cs::LoadCertificateFile(MakeCertificate(dir.path, "c" + std::to_string(i++), row.subject, row.extra));
    ASSERT_TRUE(der) << row.subject;
    EXPECT_EQ(cs::SimpleDisplayName(*der), row.expected) << row.subject;
  }
}

TEST(StoreTest, KeepsCertificatesAndPropertiesInPrivateFiles) {
  TempDir dir;
  // Neither "certstore" nor "MY" exists yet, so Open has to make both with modes that pass its own
  // check.
  auto store = cs::Store::Open(dir.path + "/certstore/MY");
  ASSERT_TRUE(store);
  EXPECT_EQ(ModeOf(dir.path + "/certstore/MY"), 0700u);
  auto a = cs::LoadCertificateFile(MakeCertificate(dir.path, "a", "/CN=A"));
  auto b = cs::LoadCertificateFile(MakeCertificate(dir.path, "b", "/CN=B"));
  ASSERT_TRUE(a && b);

  cs::Properties props;
  // Goes through three kinds of escape. In memory the text has two backslashes before "host" and a
  // blank after it; in the file these become four backslashes and a final "\s".
  props.description = "Chave de segurança\nConheça em \\\\host ";  // line feed, backslashes, blank at the end
  // The values go by field order, in which flags comes before key_spec: type 1, flags 0, key spec
  // 1.
  props.key_prov_info = cs::KeyProvInfo{"C1", "Zubera HSM Cryptographic Provider", 1, 0, 1};
  ASSERT_EQ(store->Add(*a, props), cs::Status::kOk);
  ASSERT_EQ(store->Add(*b, {}), cs::Status::kOk);

  const std::string ta = cs::Thumbprint(*a);
  EXPECT_EQ(ModeOf(store->folder() + "/" + ta + ".der"), 0600u);
  EXPECT_EQ(ModeOf(store->folder() + "/" + ta + ".properties"), 0600u);
  EXPECT_EQ(Slurp(store->folder() + "/" + ta + ".der"), std::string(a->begin(), a->end()));

  std::vector<cs::StoredCertificate> all = store->List();
  ASSERT_EQ(all.size(), 2u);
  // The order follows the hashes, not the order of adding, so the test checks only that it
  // ascends.
  EXPECT_LT(all[0].thumbprint, all[1].thumbprint);
  auto found = store->Find(ta);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->der, *a);
  EXPECT_EQ(found->properties.description, props.description);
  EXPECT_EQ(found->properties.key_prov_info, props.key_prov_info);
  EXPECT_FALSE(store->Find(cs::Thumbprint(*b))->properties.key_prov_info) << "no provider: no information";

  // Lower-case thumbprints name the same certificate; the key spec changes alone, the description stays.
  std::string lower = ta;
  for (char &c : lower) c = static_cast<char>(std::tolower(c));
  cs::KeyProvInfo signature = *props.key_prov_info;
  signature.key_spec = 2;
  ASSERT_EQ(store->SetKeyProvInfo(lower, signature), cs::Status::kOk);
  found = store->Find(ta);
  EXPECT_EQ(found->properties.key_prov_info->key_spec, 2u);
  EXPECT_EQ(found->properties.description, props.description);

  // Adding the same certificate again replaces its properties.
  ASSERT_EQ(store->Add(*a, cs::Properties{"outra", std::nullopt}), cs::Status::kOk);
  found = store->Find(ta);
  EXPECT_EQ(found->properties.description, "outra");
  EXPECT_FALSE(found->properties.key_prov_info);

  // Properties that cannot be read are not overwritten by a change.
  const std::string tb = cs::Thumbprint(*b);
  const std::string b_properties = store->folder() + "/" + tb + ".properties";
  // The value alone fills the 1 MiB limit and the section line takes the file past it, so
  // ReadWhole refuses it. Unlike taking away read permission, this also works when the tests run
  // as root.
  const std::string too_long = "[properties]\ndescription=" + std::string(1024 * 1024, 'x') + "\n";
  std::ofstream(b_properties, std::ios::binary) << too_long;
  EXPECT_TRUE(store->Find(tb)->properties_unreadable);
  EXPECT_FALSE(found->properties_unreadable);
  EXPECT_EQ(store->SetKeyProvInfo(tb, props.key_prov_info), cs::Status::kIoError);
  // Comparing the whole content shows that the refused change did not write anything.
  EXPECT_EQ(Slurp(b_properties), too_long);
  // With the file gone the state is "no properties" rather than "unreadable", so changes would be
  // accepted again.
  fs::remove(b_properties);
  EXPECT_FALSE(store->Find(tb)->properties_unreadable) << "no properties file: no properties";

  ASSERT_EQ(store->Remove(ta), cs::Status::kOk);
  EXPECT_FALSE(store->Find(ta));
  EXPECT_FALSE(fs::exists(store->folder() + "/" + ta + ".properties"));
  EXPECT_EQ(store->Remove(ta), cs::Status::kNotFound);
  EXPECT_EQ(store->SetDescription(ta, "x"), cs::Status::kNotFound);
  EXPECT_EQ(store->List().size(), 1u);
}

TEST(StoreTest, RefusesWhatIsNotItsOwn) {
  TempDir dir;
  auto store = cs::Store::Open(dir.path + "/MY");
  ASSERT_TRUE(store);
  auto a = cs::LoadCertificateFile(MakeCertificate(dir.path, "a", "/CN=A"));
  auto b = cs::LoadCertificateFile(MakeCertificate(dir.path, "b", "/CN=B"));
  EXPECT_EQ(store->Add({0x30, 0x00}, {}), cs::Status::kNotCertificate);

  // A file under another certificate's name, and names that are not thumbprints, are no certificates.
  const std::string tb = cs::Thumbprint(*b);
  // Puts the bytes of a under the thumbprint of b: they parse as a certificate, so only the hash
  // comparison in Find can turn them away.
  std::ofstream(store->folder() + "/" + tb + ".der", std::ios::binary).write(reinterpret_cast<const char *>(a->data()),
                                                                              static_cast<std::streamsize>(a->size()));
  EXPECT_FALSE(store->Find(tb));
  EXPECT_TRUE(store->List().empty());
  // Three characters plus the remaining 37 make 40, so the length test passes and it is the check
  // of each character that refuses the name.
  EXPECT_FALSE(store->Find("../" + tb.substr(3)));
  // Fails on its length, before the lock is taken or any path is built.
  EXPECT_EQ(store->Remove("../../etc/passwd"), cs::Status::kNotFound);

  // Folders open to others, or links, are not a user's store.
  fs::create_directories(dir.path + "/open/MY");
  // chmod sets the exact mode, whereas the mode given by create_directories depends on the umask.
  chmod((dir.path + "/open/MY").c_str(), 0777);
  EXPECT_FALSE(cs::Store::Open(dir.path + "/open/MY"));
  fs::create_directories(dir.path + "/wide/MY");
  // MY itself is private here, so only the check of the folder above it can cause the refusal.
  chmod((dir.path + "/wide/MY").c_str(), 0700);
  chmod((dir.path + "/wide").c_str(), 0777);
  EXPECT_FALSE(cs::Store::Open(dir.path + "/wide/MY")) << "the folder holding MY is checked too";
  // The target is the store opened at the start of the test, so being a link is the only thing
  // wrong with this path.
  fs::create_symlink(store->folder(), dir.path + "/link");
  EXPECT_FALSE(cs::Store::Open(dir.path + "/link"));
}

TEST(StoreTest, ConcurrentWritersKeepEachOthersProperties) {
  TempDir dir;
  auto store = cs::Store::Open(dir.path + "/MY");
  auto a = cs::LoadCertificateFile(MakeCertificate(dir.path, "a", "/CN=A"));
  ASSERT_TRUE(store && a);
  ASSERT_EQ(store->Add(*a, {}), cs::Status::kOk);
  const std::string ta = cs::Thumbprint(*a);
  // Two processes are used because the lock is meant to work between programs. Each change opens
  // the lock file anew, so parent and child really compete for it.
  pid_t child = fork();
  if (child == 0) {
    int bad = 0;
    for (int i = 0; i < 100; ++i) {
      // Counts the failed changes; at most 100, which fits in an exit status.
      bad += store->SetKeyProvInfo(ta, cs::KeyProvInfo{"C" + std::to_string(i), "P", 1, 0, 2}) != cs::Status::kOk;
    }
    // _exit skips destructors and exit handlers; a normal return would let the child's TempDir
    // delete the folder the parent is still using.
    _exit(bad);
  }
  for (int i = 0; i < 100; ++i) ASSERT_EQ(store->SetDescription(ta, "d" + std::to_string(i)), cs::Status::kOk);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto found = store->Find(ta);
  // Each process writes one property and carries the other along from its read. Both final values,
  // d99 and C99, survive only if no write was based on properties read before the other's last
  // change.
  EXPECT_EQ(found->properties.description, "d99");
  ASSERT_TRUE(found->properties.key_prov_info);
  EXPECT_EQ(found->properties.key_prov_info->container, "C99");
}
