// Shared set-up of the certificate tests: a throw-away CA run by OpenSSL's command line (`openssl req`,
// `openssl ca`), made once per test program, and helpers that run the command line on our outputs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_test_support.h"
#include "qelvolib.h"
#include "test_env.h"

namespace certs_test {

using crypto_test::Bytes;
using crypto_test::ReadFile;
using crypto_test::Shell;
using crypto_test::WriteFile;

// Runs a command in the PKI folder and expects it to succeed; returns its output.
std::string Ossl(const std::string &command);

// The CA and the certificates and CRLs it issued, as files in one folder.
class Pki {
 public:
  static Pki &Get();  // made on first use, kept for the program's run
  const std::string &dir() const { return dir_.path(); }
  std::string File(const std::string &name) const { return dir() + "/" + name; }
  Bytes Der(const std::string &pem_name) const;  // a certificate file as DER

  // Issues a certificate for a new key of `newkey` (an `openssl req -newkey` value) or for the key in
  // the file `key_file`, with `subject` and optional `openssl ca` date options. Writes <tag>.pem
  // and <tag>.key; returns the certificate's path.
  std::string Issue(const std::string &tag, const std::string &subject, const std::string &newkey,
                    const std::string &ca_options = "");
  std::string IssueForKey(const std::string &tag, const std::string &subject, const std::string &key_file,
                          const std::string &ca_options = "");

 private:
  Pki();
  qelvo_test::TempDir dir_;
};

// Bytes of a text.
inline Bytes B(const std::string &s) { return Bytes(s.begin(), s.end()); }

}  // namespace certs_test
