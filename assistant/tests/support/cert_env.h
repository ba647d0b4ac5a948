// What the certificate tests share: a home whose CSP settings name `alice` on an emulator that also
// knows `joao` and the internal certificate user, device keys with certificates issued for them by a
// throw-away CA (openssl), and the device's objects read and written through the library.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/device/mi_client.h"
#include "core/device/wrappers.h"
#include "core/settings/csp_settings.h"
#include "support/device_env.h"

namespace fennik::testing {

inline constexpr const char *kAlicePassword = "alice-pw";
inline constexpr const char *kJoaoPassword = "joao-pw";

struct CertHome : DeviceHome {
  hsmemu::EmulatorProcess emu;
  DeviceSession session;  // alice's

  CertHome()
      : emu(StartEmulator({{"alice", kAlicePassword, 0xFF},
                           {"joao", kJoaoPassword, 0xFF},
                           {kCertUser, kCertUserPassword, 0x7F}})) {
    AddInstallationSetting("product_web_address = https://fennik.example");
    EXPECT_TRUE(SetCSPHost(emu.host()));
    EXPECT_TRUE(SetCSPIniUserAndPassword("alice", kAlicePassword));
    EXPECT_EQ(InitNetworkClient(), 0);
    EXPECT_EQ(OpenSessionFromIni(session), 0);
    const std::string ca = root() + "/ca";
    RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + ca + ".key -out " +
               ca + ".pem -subj /CN=Issuing -days 30 2>&1");
  }

  // A new RSA key of `owner` in the device (alice's session, or one of joao's) and the PEM file of a
  // certificate for it with subject CN=`common_name`, issued by the test CA from the device's own request.
  std::string IssueFor(const std::string &key, const std::string &common_name, HSESSIONCTX on = nullptr,
                       const std::string &validity = "-days 10") {
    HSESSIONCTX s = on != nullptr ? on : session.get();
    HKEYCTX handle = nullptr;
    EXPECT_EQ(DGenerateKey(s, key.c_str(), ALG_RSA_2048, 0, &handle), 0);
    DDestroyKey(&handle, 0);
    uint8_t *csr = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(DGeneratePKCS10CSR(s, key.c_str(), 0, ("/CN=" + common_name).c_str(), CERT_OUT_PEM, &length, &csr, 0), 0);
    const std::string base = root() + "/" + Flat(key);
    WriteText(base + ".csr", std::string(reinterpret_cast<char *>(csr), length));
    DFree(csr);
    RunCommand("openssl x509 -req -in " + base + ".csr -CA " + root() + "/ca.pem -CAkey " + root() +
               "/ca.key -CAcreateserial " + validity + " -out " + base + ".pem 2>&1");
    return base + ".pem";
  }

  // `openssl x509 -outform DER` of a certificate file.
  std::string DerOf(const std::string &pem) {
    RunCommand("openssl x509 -in " + pem + " -outform DER -out " + pem + ".der");
    return Slurp(pem + ".der");
  }

  // Writes an object of the session's user (alice's unless given).
  int32_t Put(const std::string &name, const std::string &bytes, HSESSIONCTX on = nullptr) {
    SourceRecord source{reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), 0};
    return DWriteFile(on != nullptr ? on : session.get(), name.c_str(), static_cast<uint32_t>(bytes.size()),
                      OnWriteFileFromBuffer, &source);
  }

  // An object's bytes as alice reads it ("<missing>" when it does not read).
  std::string Object(const std::string &name) {
    StagingRecord record;
    if (ReadDeviceObject(session.get(), name, &record) != 0) return "<missing>";
    return std::string(record.bytes.begin(), record.bytes.end());
  }

  // joao lets alice use his objects (read trust).
  void JoaoTrustsAlice() { emu.Command("obj-trust owner=joao grantee=alice bits=2"); }

  // An RSA key and a self-signed certificate for it (`<folder>/<name>.pem`), as the PKCS #12 file
  // `<folder>/<name>.pfx` made by `openssl pkcs12 -export` (with `-legacy`: the older encryption).
  static std::string MakePkcs12(const std::string &folder, const std::string &name, const std::string &password,
                                bool legacy) {
    const std::string base = folder + "/" + name;
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + base + ".key -out " + base +
               ".pem -subj '/CN=" + name + "' -days 30 2>&1");
    RunCommand("openssl pkcs12 -export " + std::string(legacy ? "-legacy " : "") + "-inkey " + base + ".key -in " +
               base + ".pem -out " + base + ".pfx -passout pass:" + password + " 2>&1");
    return base + ".pfx";
  }

  static std::string Flat(std::string name) {
    for (char &c : name) {
      if (c == '/') c = '_';
    }
    return name;
  }
};

}  // namespace fennik::testing
