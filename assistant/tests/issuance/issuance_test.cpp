// Certificate issuance end to end: QTest drives dialogs 175 to 188 while dialog 182 works against the
// RA stand-in (which checks every digest, the session and the request, and issues the certificate)
// and the emulator as the device. OpenSSL's command line checks the request and the digital term.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <regex>

#include "core/device/wrappers.h"
#include "core/ra/issuance_texts.h"
#include "core/settings/csp_settings.h"
#include "core/util/text.h"
#include "qelvo_common/hex.h"
#include "support/device_env.h"
#include "issuance/modal_driver.h"
#include "support/ra_env.h"
#include "ui/issuance/issuance_dialogs.h"
#include "ui/issuance/issuance_processing.h"

namespace fennik::ui {
namespace {

using namespace fennik::testing;
using nlohmann::json;
namespace t = text::issuance;

// Stands in for the real message boxes: a box is answered with OK at once, so none waits for a
// click, and its kind and text are kept in order for the tests to compare. The third argument is
// dropped.
class RecordingBoxes : public MessageBoxes {
 public:
  MessageAnswer Show(MessageKind kind, const std::string &text, const std::string &) override {
    shown.emplace_back(kind, text);
    return MessageAnswer::kOk;
  }
  std::vector<std::pair<MessageKind, std::string>> shown;
};

// Holds the file's bytes rather than its path, because the temporary certificate file is gone by
// the time a test looks.
struct StoreCall {
  std::string der, store, key;
  int32_t result;
};

// A device with alice configured, the RA stand-in (listener 0 the pool, 1 the RA) and the user's
// certificate store, whose binding records what it is given.
struct World {
  // The base class makes the test PKI first, so its CA file can then be named in SSL_CERT_FILE,
  // where OpenSSL looks for trusted roots. As World's first member, the home is built before the
  // emulator and the RA that use it, and destroyed after them.
  struct Home : DeviceHome {
    ScopedEnv ca{"SSL_CERT_FILE", pki.ca_cert_file};
    Home() { AddRaSettings(*this); }
  } home;
  hsmemu::EmulatorProcess emu = home.StartEmulator({{"alice", "alice-pw", 0xFF}});
  RaStandIn ra{home.pki, 2};
  RecordingBoxes boxes;
  std::vector<StoreCall> stored;
  IssuanceServices services;
  // One value serves both ends: the RA hands it out as the term's hash, and the test verifies the
  // signature against it.
  const std::string term_hash = Sha256Hex("Termo de emissao do certificado");

  World() {
    // Host and user go into the settings because sessions are opened from there, both by the
    // helpers below and by the tests.
    EXPECT_TRUE(SetCSPHost(emu.host()));
    EXPECT_TRUE(SetCSPIniUserAndPassword("alice", "alice-pw"));
    // The pool lists listener 0 alone; the address of listener 1 is learnt from the pool's answer,
    // set as pool_urls in Config.
    SetRaPools(home, {ra.Origin(0)});
    // Wraps the real store function instead of replacing it, so the tests can check the arguments
    // and the store's contents alike. The lambda keeps this, so a World must stay where it was
    // built.
    services.add_certificate_to_store = [this](const std::string &file, const std::string &store,
                                               const std::string &key) {
      const int32_t result = AddCertificateToStore(file, store, key);
      // The file is read before returning, while the caller has not yet removed it.
      stored.push_back({Slurp(file), store, key, result});
      return result;
    };
    // Waits return at once, so repeated status queries cost no time.
    services.pause = [](std::chrono::milliseconds) {};
    // With a login left over from another test, dialog 180 would open prefilled and the typed text
    // would be added to it.
    ProcessRaLoginCache() = RaLoginCache{};
  }
  // The RA's script for a plain run, which tests adjust before Configure. The status starts at "0"
  // and, once the request is in, goes through after_csr, so validation answers 0, 1, 1, 2 in turn.
  json Config(const std::string &user = "ANA") const {
    return json{{"users", {{user, "Senha-RA 1"}}},
                {"session_constant", kRaSessionConstant},
                {"app_keys", {{"Fennik", kRaKeyStaging}, {"Fennik Prod", kRaKeyProduction}}},
                {"pool_urls", {{"0", {ra.Origin(1)}}}},
                {"ra_data", {{"nomeAR", "AR Central"}, {"foneAR", "11 5555-0000"}, {"siteAR", "https://ar.example"}}},
                {"certificado", {{"CN", "ANA MARIA"}, {"cnpj", "12345678901"}, {"email", "ana@example.com"},
                                 {"midia", "HSM"}, {"categoria", "A3"}, {"nome", "Certificado A3 3 anos"},
                                 {"validade", "36"}}},
                {"digitalterm_hash", term_hash},
                {"initial_status", "0"},
                {"after_csr", {"1", "1", "2"}}};
  }
  // Dialog 180: the RA user and password typed, "Termo Digital" as given, "Continuar".
  void Term(ModalDriver &driver, const std::string &user, bool termo) {
    // User and flag are captured by value, since the step runs long after this call has returned.
    driver.On<IssuanceTermDialog>([user, termo](IssuanceTermDialog *d) {
      QTest::keyClicks(d->findChild<QLineEdit *>("c1000"), QString::fromStdString(user));
      QTest::keyClicks(d->findChild<QLineEdit *>("c1040"), "Senha-RA 1");
      // Space toggles, so this counts on the box starting unchecked, which the emptied login cache
      // provides.
      if (termo) QTest::keyClick(d->findChild<QCheckBox *>("c1104"), Qt::Key_Space);
      Click(d, "ok");
    });
  }
  // Dialogs 184 and 188 confirmed.
  static void Confirm(ModalDriver &driver) {
    driver.On<IssuanceDataDialog>([](IssuanceDataDialog *d) { Click(d, "ok"); });
    driver.On<IssuanceConfirmDialog>([](IssuanceConfirmDialog *d) { Click(d, "ok"); });
  }
  // Dialog 180 run on its own (the entry's later half).
  void RunTerm() {
    // Blocks until the run ends, so the driver's steps must be queued before this is called.
    IssuanceTermDialog term(services, &boxes);
    term.exec();
  }
  // Sorted, so a key comes directly before its certificate: "0A0B0C0D0E0F" before
  // "0A0B0C0D0E0F_cer".
  NameList Objects() const {
    NameList objects;
    ListDeviceObjects(&objects);
    std::sort(objects.begin(), objects.end());
    return objects;
  }
  // An empty string means that the session could not be opened or the object could not be read.
  std::string DeviceObject(const std::string &name) const {
    DeviceSession session;
    StagingRecord record;
    if (OpenSessionFromIni(session) != 0 || ReadDeviceObject(session.get(), name, &record) != 0) return {};
    return std::string(record.bytes.begin(), record.bytes.end());
  }
  // Leaves cert.pem in the home folder as well, where the thumbprint check of the first test reads
  // it again.
  std::string Der(const std::string &pem) const {
    WriteText(home.root() + "/cert.pem", pem);
    RunCommand("openssl x509 -in " + home.root() + "/cert.pem -outform DER -out " + home.root() + "/cert.der");
    return Slurp(home.root() + "/cert.der");
  }
};

TEST(Issuance, FromTheWelcomeToTheInstalledCertificate) {
  World w;
  // The "&" and "=" in the name would split the form field if they were sent unescaped. The name
  // is typed in small letters below to show that it is put in capitals.
  w.ra.Configure(w.Config("ANA&B=1"));
  ModalDriver driver;
  driver.On<IssuanceWelcomeDialog>([](IssuanceWelcomeDialog *d) { Click(d, "ok"); });
  w.Term(driver, "ana&b=1", true);
  driver.On<IssuanceDataDialog>([](IssuanceDataDialog *d) {
    EXPECT_EQ(d->findChild<QLineEdit *>("c1045")->text(), "ANA MARIA");
    EXPECT_EQ(d->findChild<QLineEdit *>("c1049")->text(), "36 meses") << "validade 36 with a count of 3 years";
    EXPECT_EQ(d->findChild<QLineEdit *>("c1052")->text(), "alice");
    // Closing the RA contacts brings 184 back, and the first step of Confirm then acts on that
    // same dialog.
    Click(d, "c1053");
  });
  driver.On<RaDataDialog>([](RaDataDialog *d) {
    EXPECT_EQ(d->findChild<QLabel *>("c1054")->text(), "AR Central");
    EXPECT_EQ(d->findChild<QLabel *>("c1056")->text(), "https://ar.example");
    Click(d, "cancel");
  });
  World::Confirm(driver);
  EXPECT_EQ(RunCertificateIssuance(nullptr, w.services, &w.boxes), QDialog::Accepted);
  EXPECT_TRUE(driver.finished());

  ASSERT_EQ(w.boxes.shown.size(), 1u);
  EXPECT_EQ(w.boxes.shown[0], std::make_pair(MessageKind::kInfo, std::string(t::kInstalled)));
  // The request the RA received: user in capitals as one field, every digest, the token, the session.
  const auto requests = w.ra.ExchangesTo("/webservice/emitir-certificado");
  // Both go to one address: the first opens the session, the second carries the certificate
  // request.
  ASSERT_EQ(requests.size(), 2u);
  const json &csr_request = requests[1];
  EXPECT_EQ(csr_request["checks"], (json{{"cookie", true}, {"fields", true}, {"hmac", true}, {"order", true},
                                         {"token", true}, {"csr_signature", true}}));
  EXPECT_EQ(csr_request["fields"][2], json::array({"solicitacao", "ANA&B=1"}));
  EXPECT_EQ(csr_request["request"]["computador"], QueryHsmInfoTail());
  // Without this, the comparison above would also pass with both sides empty.
  EXPECT_NE(csr_request["request"]["computador"], "");
  EXPECT_EQ(w.ra.ExchangesTo("/webservice/valida-dados-emissao").size(), 4u) << "statuses 0, 1, 1, 2";

  // The request and the digital term, checked by OpenSSL.
  const std::string dir = w.ra.folder();
  EXPECT_NE(RunCommand("openssl req -in " + dir + "/request-1.csr -verify -noout 2>&1").find("verify OK"),
            std::string::npos);
  // The public key is taken from the request itself, so the check below also proves that the term
  // was signed with the key being certified.
  RunCommand("openssl req -in " + dir + "/request-1.csr -pubkey -noout > " + dir + "/pub.pem");
  std::string signature = Slurp(dir + "/request-1.sig.txt");
  std::smatch armour;
  // The armour must hold its base64 on a single line; the captured group leaves out the line end,
  // which is added again for the decoder.
  ASSERT_TRUE(std::regex_match(signature, armour,
                               std::regex("-----BEGIN PKCS1-----\n([A-Za-z0-9+/=]+)\n-----END PKCS1-----\n")))
      << signature;
  WriteText(dir + "/sig.b64", armour[1].str() + "\n");
  RunCommand("openssl base64 -d -in " + dir + "/sig.b64 -out " + dir + "/sig.bin");
  // Two hex digits make one byte, so the 64 digits of a SHA-256 become 32 bytes.
  std::string hash(w.term_hash.size() / 2, '\0');
  ASSERT_TRUE(qelvo::HexStringToBytes(w.term_hash.c_str(), reinterpret_cast<uint8_t *>(hash.data())));
  WriteText(dir + "/hash.bin", hash);
  // No digest option is given, so the 32 bytes are compared directly with what the PKCS #1 padding
  // encloses: the signature covers the bare hash, without an algorithm identifier.
  EXPECT_NE(RunCommand("openssl pkeyutl -verify -pubin -inkey " + dir + "/pub.pem -in " + dir + "/hash.bin -sigfile " +
                       dir + "/sig.bin -pkeyopt rsa_padding_mode:pkcs1 2>&1")
                .find("Signature Verified Successfully"),
            std::string::npos);

  // The device holds the key and its certificate (DER); the store was given the same certificate.
  const NameList objects = w.Objects();
  ASSERT_EQ(objects.size(), 2u);
  const std::string key = objects[0];
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9A-F]{12}"))) << key;
  EXPECT_EQ(objects[1], key + "_cer");
  // The last retrieval is the one that brought the certificate. Converting it to DER allows a byte
  // comparison with the device and the store.
  const std::string der = w.Der(w.ra.ExchangesTo("/webservice/recuperar-certificado").back()["certificate"]);
  EXPECT_EQ(w.DeviceObject(key + "_cer"), der);
  ASSERT_EQ(w.stored.size(), 1u);
  EXPECT_EQ(w.stored[0].der, der);
  EXPECT_EQ(w.stored[0].store, "MY");
  EXPECT_EQ(w.stored[0].key, key);
  EXPECT_EQ(w.stored[0].result, kStoreDone);
  // The user's store holds the certificate, bound to the CSP container named after its SHA-1
  // thumbprint as OpenSSL prints it, and the CSP settings hold that container's line.
  EXPECT_TRUE(IsCertificateInMyStore(key));
  std::string sha1 = RunCommand("openssl x509 -in " + w.home.root() + "/cert.pem -noout -fingerprint -sha1");
  // OpenSSL prints a label, "=" and pairs split by colons: "=0A:1B:2C" and a line end become
  // "0A1B2C".
  sha1 = std::regex_replace(sha1.substr(sha1.find('=') + 1), std::regex("[:\\n]"), "");
  EXPECT_EQ(Slurp(w.home.root() + "/home/.local/share/ZuberaNetworks/certstore/MY/" + sha1 + ".der"), der);
  const std::string csp = Slurp(w.home.CspIni());
  // The container is named by the first ten digits of the thumbprint, while the store's file uses
  // all forty; the key name stands twice in the line.
  EXPECT_NE(csp.find("[containers]\n" + sha1.substr(0, 10) + "=" + key + ";" + key + "\n"), std::string::npos) << csp;
  // The temporary certificate file went once the certificate was installed.
  for (const auto &entry : std::filesystem::directory_iterator(w.home.Zubera(""))) {
    EXPECT_NE(entry.path().extension(), ".cer") << entry.path();
  }
  // The login is kept for the next opening, in capitals.
  EXPECT_EQ(ProcessRaLoginCache().user, "ANA&B=1");
}

TEST(Issuance, AFirstStatusTwoInstallsWithoutANewKey) {
  World w;
  // A key made in an earlier run, and the certificate the CA issued for it.
  {
    // The inner block ends this session before the issuance opens its own.
    DeviceSession session;
    ASSERT_EQ(OpenSessionFromIni(session), 0);
    HKEYCTX key = nullptr;
    ASSERT_EQ(DGenerateKey(session.get(), "0A0B0C0D0E0F", ALG_RSA_2048, 0, &key), 0);
    // Releases the handle and not the key: the next call still finds the key on the device by
    // name.
    DDestroyKey(&key, 0);
    uint8_t *csr = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(DGeneratePKCS10CSR(session.get(), "0A0B0C0D0E0F", 0, "", CERT_OUT_PEM, &length, &csr, 0), 0);
    // The buffer is copied by its reported length and then given back with DFree, as the device
    // library allocated it.
    WriteText(w.home.root() + "/old.csr", std::string(reinterpret_cast<char *>(csr), length));
    DFree(csr);
  }
  const std::string ca = w.home.root() + "/ca";
  // A throwaway CA signs the old request. The certificate keeps the request's public key, so it
  // matches the key already on the device.
  RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + ca + ".key -out " + ca +
             ".pem -subj /CN=AC -days 2 2>&1 && openssl x509 -req -in " + w.home.root() + "/old.csr -CA " + ca +
             ".pem -CAkey " + ca + ".key -CAcreateserial -days 2 -subj /CN=ANA -out " + w.home.root() + "/old.pem 2>&1");
  json config = w.Config();
  // The RA reports the certificate as ready on the first query, so the run goes straight to
  // retrieving it.
  config["initial_status"] = "2";
  config["certificate_pem"] = Slurp(w.home.root() + "/old.pem");
  w.ra.Configure(config);

  ModalDriver driver;
  w.Term(driver, "ana", true);
  w.RunTerm();
  EXPECT_TRUE(driver.finished()) << "no confirmation was asked";
  EXPECT_EQ(w.boxes.shown, (std::vector<std::pair<MessageKind, std::string>>{{MessageKind::kInfo, std::string(t::kInstalled)}}));
  EXPECT_EQ(w.ra.ExchangesTo("/webservice/emitir-certificado").size(), 0u) << "no session, no request";
  EXPECT_EQ(w.Objects(), (NameList{"0A0B0C0D0E0F", "0A0B0C0D0E0F_cer"})) << "no new key";
  ASSERT_EQ(w.stored.size(), 1u);
  EXPECT_EQ(w.stored[0].key, "0A0B0C0D0E0F");
  EXPECT_TRUE(IsCertificateInMyStore("0A0B0C0D0E0F"));
}

TEST(Issuance, CancelDuringValidationStopsTheTries) {
  World w;
  json config = w.Config();
  // The validation exchange is left without an answer, so there is something for the cancel to
  // interrupt.
  config["scripted"]["*:/webservice/valida-dados-emissao"] = {{{"hang", true}}};
  w.ra.Configure(config);
  ModalDriver driver;
  w.Term(driver, "ana", false);
  driver.On<IssuanceProcessingDialog>(
      [](IssuanceProcessingDialog *d) {
        EXPECT_FALSE(d->findChild<QLabel *>("c1043")->text().isEmpty());
        Click(d, "cancel");
      },
      [&w] { return !w.ra.ExchangesTo("/webservice/valida-dados-emissao").empty(); });
  const auto start = std::chrono::steady_clock::now();
  w.RunTerm();
  // The limit lies well under the driver's minute, so a dialog closed by the driver's own timeout
  // cannot pass for a working cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the waiting exchange was stopped";
  EXPECT_TRUE(driver.finished());
  EXPECT_EQ(w.ra.ExchangesTo("/webservice/valida-dados-emissao").size(), 1u);
  EXPECT_TRUE(w.boxes.shown.empty());
  // Cancelling this early leaves no key on the device.
  EXPECT_TRUE(w.Objects().empty());
}

TEST(Issuance, ACertificateForAnotherKeyIsNotInstalled) {
  World w;
  json config = w.Config();
  // The RA issues a certificate for a key other than the requested one, and after_csr offers it on
  // the first query after the request.
  config["issue"] = "foreign";
  config["after_csr"] = {"2"};
  w.ra.Configure(config);
  ModalDriver driver;
  w.Term(driver, "ana", false);
  World::Confirm(driver);
  w.RunTerm();
  EXPECT_EQ(w.boxes.shown, (std::vector<std::pair<MessageKind, std::string>>{{MessageKind::kError, std::string(t::kNotInstalled)}}));
  const NameList objects = w.Objects();
  ASSERT_EQ(objects.size(), 1u) << "the key stays, with no certificate object";
  // The mismatch is found before the store is called, so nothing was recorded.
  EXPECT_TRUE(w.stored.empty());
  // An unchecked "Termo Digital" sends an empty signature.
  EXPECT_EQ(w.ra.ExchangesTo("/webservice/emitir-certificado").at(1)["request"]["digitalterm_signature"], "");
}

TEST(Issuance, ARefusedDigitalTermSendsNothing) {
  World w;
  w.ra.Configure(w.Config());
  // Set before the dialogs run, so the refusal is already waiting when the term is signed.
  w.emu.RefuseNext(5105, 7);  // the device refuses the private-key operation of the term's signature
  ModalDriver driver;
  w.Term(driver, "ana", true);
  World::Confirm(driver);
  w.RunTerm();
  // A term that cannot be signed ends the run with the kNoKeys text, although both confirmations
  // were given.
  EXPECT_EQ(w.boxes.shown, (std::vector<std::pair<MessageKind, std::string>>{{MessageKind::kError, std::string(t::kNoKeys)}}));
  EXPECT_EQ(w.ra.ExchangesTo("/webservice/emitir-certificado").size(), 1u) << "the session only: no request";
  EXPECT_TRUE(w.stored.empty());
}

}  // namespace
}  // namespace fennik::ui
