// Binding device certificates to the workstation, against the emulator and the store's folder: the
// container name against `openssl x509 -fingerprint`, the stored DER against `openssl x509 -outform DER`,
// the CSP settings' container line, the PKCS #11 association in the device's metadata, removal, and which
// device keys have their certificate in the store.
#include "core/certs/binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/certs/cert_file.h"
#include "qelvo_common/ini_file.h"
#include "support/cert_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

// Reads the results of a binding from outside the code under test: the store's folder, the
// settings file, the device's metadata and openssl's own fingerprint.
struct StoreHome : CertHome {
  std::string StoreFolder() { return root() + "/home/.local/share/ZuberaNetworks/certstore/MY"; }
  // The store's certificates, by file name.
  std::vector<std::string> StoreFiles() {
    std::vector<std::string> names;
    // The folder may not exist before the first certificate is added; that counts as an empty
    // store.
    if (!fs::exists(StoreFolder())) return names;
    for (const auto &e : fs::directory_iterator(StoreFolder())) {
      // Hidden files are skipped, and the names are sorted below because a directory is listed in
      // no fixed order.
      if (e.path().filename().string()[0] != '.') names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Containers() {
    auto text = Slurp(CspIni());
    const size_t at = text.find("[containers]");
    // Everything from the section's header to the end of the file, so comparing it with exact text
    // works only while this is the last section.
    return at == std::string::npos ? "" : text.substr(at);
  }
  std::string Meta(const std::string &owner, const std::string &name) {
    return hsmemu::EmulatorProcess::Decode(emu.Command("meta-get owner=" + owner + " name=" + name));
  }
  // "openssl x509 -fingerprint -sha1" without its colons.
  static std::string OpensslSha1(const std::string &pem) {
    std::string out = RunCommand("openssl x509 -in " + pem + " -noout -fingerprint -sha1");
    // Drops the label up to the equals sign. Removing the colons and the line break then leaves 40
    // hex digits, the form used in the store's file names.
    out = out.substr(out.find('=') + 1);
    out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == ':' || c == '\n'; }), out.end());
    return out;
  }
};

TEST(Binding, EnablesACertificateInTheStoreTheCspAndTheDevice) {
  StoreHome home;
  const std::string pem = home.IssueFor("K", "Karla");
  const std::string der = home.DerOf(pem);
  ASSERT_EQ(home.Put("K_cer", der), 0);
  // The container's name is the first 10 of the fingerprint's 40 digits, so it can be computed
  // here without asking the code under test.
  const std::string sha1 = StoreHome::OpensslSha1(pem), container = sha1.substr(0, 10);
  const std::string b64 = home.root() + "/K.b64";
  // Bare base64 without the PEM header and footer lines, the third form of input that must be
  // accepted.
  RunCommand("base64 " + pem + ".der > " + b64);

  EXPECT_FALSE(IsCertificateInMyStore("K"));
  // Adding the same certificate again must succeed and change nothing: the checks below expect one
  // pair of files and one container line.
  for (const std::string &input : {pem, pem + ".der", b64}) {  // the same certificate each time
    EXPECT_EQ(AddCertificateToStore(input, "MY", "K"), kStoreDone) << input;
  }
  // Each certificate takes two files named by its fingerprint: the DER itself and the properties
  // that lead to its container and provider.
  EXPECT_EQ(home.StoreFiles(), (std::vector<std::string>{sha1 + ".der", sha1 + ".properties"}));
  EXPECT_EQ(Slurp(home.StoreFolder() + "/" + sha1 + ".der"), der);
  const std::string properties = Slurp(home.StoreFolder() + "/" + sha1 + ".properties");
  for (const std::string &line : {"container=" + container, std::string("provider=Zubera HSM Cryptographic Provider"),
                                  std::string("provider_type=1"), std::string("key_spec=2")}) {
    EXPECT_NE(properties.find(line), std::string::npos) << line << " in\n" << properties;
  }
  EXPECT_NE(properties.find("Conheça o Fennik em https://fennik.example"), std::string::npos);
  // The container's name leads to the device key, written on both sides of the semicolon.
  EXPECT_EQ(home.Containers(), "[containers]\n" + container + "=K;K\n") << "one line after three adds";
  // The key and its certificate receive the same label, the certificate's name, so both objects
  // must be checked.
  for (const char *object : {"K", "K_cer"}) {
    const std::string meta = home.Meta("alice", object);
    EXPECT_NE(meta.find("\"CKA_ID\""), std::string::npos) << object << ": " << meta;
    EXPECT_NE(meta.find("\"CKA_LABEL\":\"K_cer\""), std::string::npos) << object << ": " << meta;
  }
  EXPECT_TRUE(IsCertificateInMyStore("K"));
  EXPECT_FALSE(IsCertificateInMyStore("missing"));

  // The file identifies the certificate to remove. Its two store files and its container line go,
  // but the section's header stays.
  EXPECT_EQ(RemoveCertificateFromStore(pem, "MY"), kStoreDone);
  EXPECT_EQ(home.StoreFiles(), std::vector<std::string>{});
  EXPECT_EQ(home.Containers(), "[containers]\n");
  EXPECT_FALSE(IsCertificateInMyStore("K"));
  EXPECT_NE(home.Meta("alice", "K_cer").find("CKA_LABEL"), std::string::npos) << "the device is not touched";
}

TEST(Binding, AnotherOwnersKeyIsBoundByItsPath) {
  StoreHome home;
  DeviceSession joao;
  ASSERT_EQ(OpenSession(joao, home.emu.host(), "joao", kJoaoPassword), 0);
  // Key and certificate are created through joao's session and so belong to him, while the
  // settings' user is alice.
  const std::string pem = home.IssueFor("J", "Joana", joao.get());
  ASSERT_EQ(home.Put("J_cer", home.DerOf(pem), joao.get()), 0);
  // The grant has to come before the binding, which alice makes on an object that is not hers.
  home.emu.Command("obj-trust owner=joao grantee=alice bits=15");
  EXPECT_EQ(AddCertificateToStore(pem, "MY", "joao/J"), kStoreDone);
  // The owner stays in front of the key's name on both sides of the semicolon; "J" alone would not
  // say whose key it is.
  EXPECT_EQ(home.Containers(), "[containers]\n" + StoreHome::OpensslSha1(pem).substr(0, 10) + "=joao/J;joao/J\n");
  EXPECT_TRUE(IsCertificateInMyStore("joao/J"));
  EXPECT_NE(home.Meta("joao", "J_cer").find("\"CKA_LABEL\""), std::string::npos);
}

TEST(Binding, FailuresLeaveTheSettingsAsTheyWere) {
  StoreHome home;
  const std::string pem = home.IssueFor("K", "Karla"), other = home.IssueFor("L", "Lia");
  // One certificate is bound successfully first, so that the failures below have something they
  // could damage.
  ASSERT_EQ(AddCertificateToStore(other, "MY", "L"), kStoreDone);
  const std::string settings = Slurp(home.CspIni());
  // Has the PEM frame but no certificate inside, so recognising the header is not enough to accept
  // it.
  WriteText(home.root() + "/text.cer", "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
  // The calls run while the table is being built, from top to bottom; the loop afterwards merely
  // compares their results. A new row therefore acts on the state left by those above it.
  const struct {
    int32_t result, expected;
  } cases[] = {
      {RemoveCertificateFromStore(pem, "MY"), kStoreRemoveFailed},  // not in the store
      {RemoveCertificateFromStore(home.root() + "/text.cer", "MY"), kStoreRemoveFailed},
      {RemoveCertificateFromStore(home.root() + "/missing.cer", "MY"), kStoreRemoveFailed},
      {AddCertificateToStore(home.root() + "/text.cer", "MY", "K"), kStoreNotCertificate},
      {AddCertificateToStore(pem, "CA", "K"), kStoreNotOpened},
      {RemoveCertificateFromStore(other, "CA"), kStoreRemoveFailed},
  };
  for (const auto &c : cases) EXPECT_EQ(c.result, c.expected);
  // Compares the whole file, so even a stray line or an altered entry for L would show.
  EXPECT_EQ(Slurp(home.CspIni()), settings);
  // The two files are L's certificate and its properties: asking for its removal from "CA" did not
  // touch "MY".
  EXPECT_EQ(home.StoreFiles().size(), 2u);
}

}  // namespace
}  // namespace fennik
