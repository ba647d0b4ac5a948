// SPB participants against the emulator: RSA keys made here with OpenSSL and placed in alice's store,
// certificates issued by a throw-away CA (issuer unit "CSPB-4") with the participant's unit
// "ISPB-<code>", imported and activated through DSPBImportCertificate. The key and certificate files
// stay in a temporary folder for OpenSSL's command line.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "crypto_test_support.h"

namespace spb_test {

using crypto_test::Bytes;

struct Participant {
  std::string ispb;
  crypto_test::OsslKey key;
  std::string key_name;   // in alice's store
  std::string cert_file;  // PEM
  Bytes cert_der;
  long serial = 0;
};

class SpbSession : public crypto_test::HsmSession {
 protected:
  // A participant with a new RSA key of `bits`, its certificate imported with activate.
  Participant Make(const std::string &ispb, long serial, unsigned bits = 2048,
                   const std::vector<std::string> &units = {}) {
    Participant p;
    p.ispb = ispb;
    p.serial = serial;
    p.key = crypto_test::MakeKey(dir_.path(), "p" + ispb, "RSA", nullptr, nullptr, bits);
    p.key_name = "k" + ispb;
    PutKey(p.key_name, bits == 2048 ? 6 : 5, p.key.private_der, 0x1 | 0x1000);
    p.cert_der = Issue(p.key.pkey.get(), serial, units.empty() ? std::vector<std::string>{"ISPB-" + ispb} : units);
    p.cert_file = dir_.path() + "/c" + ispb + ".der";
    crypto_test::WriteFile(p.cert_file, p.cert_der);
    EXPECT_EQ(DSPBImportCertificate(session_, 1, nullptr, p.cert_der.data(), static_cast<uint32_t>(p.cert_der.size()),
                                    nullptr, 0),
              0);
    return p;
  }

  // A certificate for `key`, signed by the test CA.
  Bytes Issue(EVP_PKEY *key, long serial, const std::vector<std::string> &units, long valid_from = 0,
              long valid_for = 86400) {
    static EVP_PKEY *ca = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), valid_from);
    X509_gmtime_adj(X509_getm_notAfter(x), valid_from + valid_for);
    X509_NAME *subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("participant"), -1,
                               -1, 0);
    for (const std::string &u : units) {
      X509_NAME_add_entry_by_txt(subject, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(u.c_str()), -1,
                                 -1, 0);
    }
    X509_NAME *issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Test SPB CA"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(issuer, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("CSPB-4"), -1, -1, 0);
    X509_set_subject_name(x, subject);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    X509_set_pubkey(x, key);
    X509_sign(x, ca, EVP_sha256());
    unsigned char *der = nullptr;
    const int n = i2d_X509(x, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
    return out;
  }
};

}  // namespace spb_test
