// Device keys and certificates: a certificate issued by openssl for a request the device signed
// matches the device key (PEM and DER), a foreign one does not; the device certificate list; the
// PKCS #11 association; the PUK store's internal user and the device's own start token.
#include <gtest/gtest.h>

#include "core/admin/puk_store.h"
#include "core/device/mi_client.h"
#include "core/device/start_token.h"
#include "core/device/wrappers.h"
#include "core/settings/assistant_ini.h"
#include "core/settings/csp_settings.h"
#include "support/device_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;

struct KeyHome : DeviceHome {
  hsmemu::EmulatorProcess emu;
  DeviceSession session;
  KeyHome() : emu(StartEmulator({{"alice", "alice-pw", 0xFF}})) {
    EXPECT_TRUE(SetCSPHost(emu.host()));
    EXPECT_TRUE(SetCSPIniUserAndPassword("alice", "alice-pw"));
    EXPECT_EQ(OpenSessionFromIni(session), 0);
  }
  // An RSA key in the device and a certificate for it issued by a test CA from the device's request.
  void IssueFor(const std::string &key, const std::string &out_pem) {
    HKEYCTX handle = nullptr;
    ASSERT_EQ(DGenerateKey(session.get(), key.c_str(), ALG_RSA_2048, 0, &handle), 0);
    DDestroyKey(&handle, 0);
    uint8_t *csr = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(DGeneratePKCS10CSR(session.get(), key.c_str(), 0, "/CN=alice", 2, &length, &csr, 0), 0);
    WriteText(root() + "/" + key + ".csr", std::string(reinterpret_cast<char *>(csr), length));
    DFree(csr);
    const std::string ca = root() + "/ca";
    RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + ca + ".key -out " + ca +
               ".pem -subj /CN=Issuing -days 2 2>&1");
    RunCommand("openssl x509 -req -in " + root() + "/" + key + ".csr -CA " + ca + ".pem -CAkey " + ca +
               ".key -CAcreateserial -days 2 -out " + out_pem + " 2>&1");
  }
};

TEST(DeviceKeys, CertificatesMatchTheKeyTheyWereIssuedFor) {
  KeyHome home;
  const std::string pem = home.root() + "/K1.pem", der = home.root() + "/K1.der";
  home.IssueFor("K1", pem);
  RunCommand("openssl x509 -in " + pem + " -outform DER -out " + der);
  ASSERT_TRUE(std::filesystem::exists(der));
  EXPECT_TRUE(CertificateMatchesDeviceKey(home.session.get(), "K1", pem));
  EXPECT_TRUE(CertificateMatchesDeviceKey(home.session.get(), "K1", der));
  EXPECT_FALSE(CertificateMatchesDeviceKey(home.session.get(), "K1", home.pki.server_cert_file)) << "a foreign key";
  EXPECT_FALSE(CertificateMatchesDeviceKey(home.session.get(), "missing", pem));
  EXPECT_FALSE(CertificateMatchesDeviceKey(home.session.get(), "K1", home.root() + "/none.pem"));

  // The device list: the key, then the certificate object beside it.
  HKEYCTX other = nullptr;
  ASSERT_EQ(DGenerateKey(home.session.get(), "K2", ALG_RSA_2048, 0, &other), 0);
  DDestroyKey(&other, 0);
  EXPECT_EQ(FindCertificateObject(pem), "K1");
  const std::string der_bytes = Slurp(der);
  SourceRecord source{reinterpret_cast<const uint8_t *>(der_bytes.data()), der_bytes.size(), 0};
  ASSERT_EQ(DWriteFile(home.session.get(), "K1_cer", static_cast<uint32_t>(der_bytes.size()), OnWriteFileFromBuffer,
                       &source),
            0);
  NameList objects, certificates;
  ASSERT_EQ(ListDeviceObjects(&objects), 0);
  FilterCertificateObjects(objects, &certificates);
  EXPECT_EQ(certificates, NameList{"K1_cer"});
  EXPECT_EQ(AssociateKeyWithPkcs11("K1", "", "K1_cer"), 0);
  EXPECT_NE(AssociateKeyWithPkcs11("missing", "", "K1_cer"), 0);
  EXPECT_NE(Slurp(home.Zubera("assistentefennik.log"))
                .find("[Erro] Erro ao associar chave com PKCS#11 usuario [alice] chave [missing] cert [K1_cer]"),
            std::string::npos);
  // Read to a cache file that stays in its folder and goes with the temporary-file list.
  EXPECT_EQ(ReadDeviceObjectToFile(home.session.get(), "K1_cer"), 0);
  EXPECT_EQ(Slurp(home.Zubera("K1_cer.cer")), der_bytes);
}

TEST(DeviceKeys, PukStoreUserAndTheDevicesOwnStartToken) {
  KeyHome home;
  home.emu.AddUser({"master", kFactoryAdminPassword, 0x80});
  // The longest password a token takes: the token read back from the device is the whole of it.
  SetHeldStartToken(BuildStartToken(std::string(42, 'p'), "EMU0001"));
  const std::string token = HeldStartToken();
  ASSERT_EQ(token.size(), 252u);
  PreparePukStore();
  EXPECT_EQ(home.emu.Command("user-get fennikpuk").substr(0, 15), "mask=0x0000005F");
  EXPECT_EQ(home.emu.Command("user-check fennikpuk " + std::string(kPukStorePassword)), "match");
  std::string held, word;
  EXPECT_EQ(SaveDeviceOwnPuk("", &held, &word), 0) << "the device already keeps one";
  EXPECT_EQ(held, token);
  EXPECT_EQ(word, "EMU0001");
  EXPECT_EQ(SaveDeviceOwnPuk(BuildStartToken("other", "EMU0001"), &held, &word), 0);
  EXPECT_EQ(held, token) << "written once, never rewritten";
  EXPECT_TRUE(CreatePukUser(home.session.get(), "", "", "")) << "an existing user counts as made";

  StorePukInIni(held, word);
  EXPECT_EQ(ReadPukFromIni("EMU0001"), token);
  EXPECT_EQ(GetAssistantIniValue("puks", "EMU0001")->find(token), std::string::npos) << "kept protected";
  StorePukInIni(held, "../x");
  EXPECT_FALSE(GetAssistantIniValue("puks", "../x")) << "a word that is not one names nothing";
}

TEST(DeviceKeys, TheWordOfTheProfileIsTheTailOfTheInformationText) {
  DeviceHome home;
  auto device = home.StartEmulator({}, true, {{"device-state", "running"}, {"device-password", "pw"},
                                              {"serial", "FNK2024X"}});
  ASSERT_TRUE(SetCSPHost(device.host()));
  ASSERT_TRUE(SetCSPIniUserAndPassword("master", kFactoryAdminPassword));
  ASSERT_EQ(InitNetworkClient(), 0);
  auto c = MiConnect(device.host());
  ASSERT_TRUE(c);
  EXPECT_EQ(MiGetHardwareProfile(*c), "FNK2024X");
  EXPECT_EQ(QueryHsmInfoTail(), "FNK2024X");
}

}  // namespace
}  // namespace fennik
