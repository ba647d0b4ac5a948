/*
 * Runs a small certificate authority through the openssl command line. The first use of Pki::Get
 * writes the CA's configuration, database and key into a temporary folder; later calls share that
 * folder, so tags must be distinct unless replacing a file is intended. Issuing goes from a
 * request to a signed PEM file, which Der can then convert.
 */
#include "certs_fixture.h"

#include <fstream>

namespace certs_test {

std::string Ossl(const std::string &command) {
  std::string out;
  const int status = Shell("cd " + Pki::Get().dir() + " && " + command, &out);
  // A failed command is recorded as a test failure, yet the output is still returned and the
  // caller goes on.
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

Pki &Pki::Get() {
  static Pki pki;  // one CA per test program; its folder goes at exit
  return pki;
}

Pki::Pki() {
  // Every policy field is optional, so a subject with just a CN passes, and unique_subject = no
  // lets tests issue the same subject again.
  std::ofstream(File("ca.cnf")) << "[ ca ]\ndefault_ca = test_ca\n"
                                   "[ test_ca ]\n"
                                   "dir = " << dir() << "\n"
                                   "database = $dir/index.txt\nnew_certs_dir = $dir\n"
                                   "certificate = $dir/ca.pem\nprivate_key = $dir/ca.key\n"
                                   "serial = $dir/serial\ncrlnumber = $dir/crlnumber\n"
                                   "default_md = sha256\ndefault_days = 365\ndefault_crl_days = 30\n"
                                   "policy = policy_any\nunique_subject = no\ncopy_extensions = copy\npreserve = yes\n"
                                   "[ policy_any ]\ncountryName = optional\norganizationName = optional\n"
                                   "organizationalUnitName = optional\ncommonName = optional\nemailAddress = optional\n";
  // `openssl ca` needs its database file to exist, even when empty.
  std::ofstream(File("index.txt")).close();
  std::ofstream(File("serial")) << "1000\n";
  std::ofstream(File("crlnumber")) << "01\n";
  std::string out;
  const std::string cmd = "cd " + dir() +
                          " && openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                          " -keyout ca.key -subj '/C=BR/O=Qelvo Test/CN=Test CA' -days 3650 -out ca.pem";
  // Shell is called directly because Ossl would call Pki::Get again while its static object is
  // still being constructed.
  EXPECT_EQ(Shell(cmd, &out), 0) << out;
}

Bytes Pki::Der(const std::string &pem_name) const {
  Ossl("openssl x509 -in " + pem_name + " -outform DER -out " + pem_name + ".der");
  return ReadFile(File(pem_name + ".der"));
}

std::string Pki::Issue(const std::string &tag, const std::string &subject, const std::string &newkey,
                       const std::string &ca_options) {
  // The subject stands in single quotes for the shell, so it must not contain one.
  Ossl("openssl req -new -newkey " + newkey + " -nodes -keyout " + tag + ".key -subj '" + subject + "' -out " + tag +
      ".csr");
  Ossl("openssl ca -batch -notext -config ca.cnf " + ca_options + " -in " + tag + ".csr -out " + tag + ".pem");
  return File(tag + ".pem");
}

std::string Pki::IssueForKey(const std::string &tag, const std::string &subject, const std::string &key_file,
                             const std::string &ca_options) {
  // No key file is written here: the key stays in key_file.
  Ossl("openssl req -new -key " + key_file + " -subj '" + subject + "' -out " + tag + ".csr");
  Ossl("openssl ca -batch -notext -config ca.cnf " + ca_options + " -in " + tag + ".csr -out " + tag + ".pem");
  return File(tag + ".pem");
}

}  // namespace certs_test
