// The Import and Export screens end to end on a pseudo-terminal against the emulator, with OpenSSL's
// command line and Python's pskc package as the outside peers: PKCS #1, #8 and #12 files both ways,
// certificate requests, keys under an RSA key-encryption key, files, PSKC containers and EMV requests.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "dialog.h"
#include "e2e_common.h"

namespace kelcon_test {
namespace {

using hsmemu::EmulatorProcess;

// Gives the permission bits alone, without file type or set-id bits, so a result compares directly
// with a value such as 0600. A file that cannot be examined gives 0, which makes a check for 0600
// fail on a missing file as well as on a wrong mode.
uint32_t FileMode(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Collects each entry except the two dot entries, subfolders included, in sorted order without
// duplicates. A folder that cannot be opened gives an empty set, the same as an empty folder, so
// callers that expect emptiness create the folder first under an ASSERT.
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str()); d != nullptr) {
    while (dirent* e = readdir(d)) {
      // The name is copied because the entry belongs to the directory stream and may be
      // overwritten by the next readdir.
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
  }
  return names;
}

// Runs a shell command; its standard output and standard error.
std::string RunShell(const std::string& command) { return Shell("(" + command + ") 2>&1"); }

// Checks the signature of a certificate request with `openssl pkeyutl -verify` and the public half of
// `key_pem`: the signed part and the signature are taken apart with Python's cryptography package, the
// signed part is hashed with `openssl dgst`. "Signature Verified Successfully" when the key signed it.
std::string VerifyRequestSignature(const TempDir& dir, const std::string& csr, const std::string& key_pem,
                                   const std::string& digest) {
  // The three paths reach the script as sys.argv[1] to [3]: request in, signed bytes out,
  // signature out. The slash binds tighter than the plus, so each dir / "name" becomes a full path
  // before the pieces are joined. The names are fixed, so a second call with the same folder
  // overwrites the first call's pieces.
  RunShell("/usr/bin/python3 -c \"import sys; from cryptography import x509; "
           "r = x509.load_pem_x509_csr(open(sys.argv[1], 'rb').read()); "
           "open(sys.argv[2], 'wb').write(r.tbs_certrequest_bytes); open(sys.argv[3], 'wb').write(r.signature)\" " +
           csr + " " + dir / "tbs.der" + " " + dir / "sig.bin");
  // The steps are joined by &&, so a failed one ends the chain and its error text is returned
  // instead of the success phrase. pkeyutl works on a finished digest and not on the message; the
  // digest option tells it which algorithm the signature names, so it has to be the one given to
  // dgst.
  return RunShell("openssl dgst -" + digest + " -binary -out " + dir / "digest.bin" + " " + dir / "tbs.der" +
                  " && openssl pkey -in " + key_pem + " -pubout -out " + dir / "pub.pem" +
                  " && openssl pkeyutl -verify -pubin -inkey " + dir / "pub.pem" + " -pkeyopt digest:" + digest +
                  " -in " + dir / "digest.bin" + " -sigfile " + dir / "sig.bin");
}

// One RSA key goes in through several file formats and comes out through others, and its modulus
// is the fixed value for comparison. The steps form a single session: each walk starts in the menu
// where the one before ended, and later exports and requests use the names stored by the imports,
// so steps cannot be reordered freely.
TEST(ConsoleImportExport, KeyFilesBothWaysAndCertificateRequests) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  TempDir dir;
  const std::string key = dir / "k.pem";
  // The trailing "ok" is printed only if the key was generated, and key generation's progress
  // output is discarded so that the text can be compared exactly.
  ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key + " 2>/dev/null && echo ok"),
            "ok\n");
  // The same private key is written in each container. The -traditional switch matters: it asks
  // for the bare PKCS #1 structure that the first import item is meant to read.
  RunShell("openssl rsa -in " + key + " -traditional -outform DER -out " + dir / "k1.der");
  RunShell("openssl pkcs8 -topk8 -v2 aes-256-cbc -in " + key + " -outform DER -out " + dir / "k8.der" +
      " -passout pass:p8-password-16ch");
  RunShell("openssl req -x509 -key " + key + " -out " + dir / "c.pem" + " -subj /CN=p12-cert -days 10");
  RunShell("openssl pkcs12 -export -inkey " + key + " -in " + dir / "c.pem" + " -passout pass:p12pass -out " + dir / "d.p12");
  // The -legacy switch selects the older PKCS #12 encryption algorithms, so the two archives
  // differ in protection while holding the same key and certificate.
  RunShell("openssl pkcs12 -export -legacy -inkey " + key + " -in " + dir / "c.pem" + " -passout pass:p12pass -out " +
      dir / "l.p12");
  const std::string modulus = Modulus("openssl rsa -in " + key + " -noout -modulus");
  // Without this check, a modulus that could not be read here could equal another failed read
  // later, and the comparisons would pass on two empty strings.
  ASSERT_FALSE(modulus.empty());
  // This symmetric key serves as the wrong kind of object further down, where a private key or a
  // certificate is asked for.
  PutObject(emu, "alice", "aes1", 7, std::string(16, 'a'), 1);

  PtyConsole console(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(console));
  // Imports: PKCS #1, PKCS #8 under a password, PKCS #12 files of today's and of older tools.
  ASSERT_TRUE(Walk(console, {{"Option: ", "4"}, {"Option: ", "2"}, {"Option: ", "1"},
                             {"File (local) : ", dir / "k1.der"}, {"Option : ", "6"}, {"Exportable (y/[n]):", "y"},
                             {"Private key name : ", "rsa1"}}));
  ASSERT_TRUE(See(console, "File loaded successfully."));
  ASSERT_TRUE(Continue(console));
  // No menu steps are needed first, because the previous item returned to this same menu. The
  // password has to match the one given to openssl pkcs8 above.
  ASSERT_TRUE(Walk(console, {{"Option: ", "2"}, {"File (local) : ", dir / "k8.der"}, {"Option : ", "1"},
                             {"Option : ", "6"},
                             {"Password (ENTER for clear text import): ", "p8-password-16ch", true},
                             {"Exportable (y/[n]):", "y"}, {"Key Name (HSM) : ", "rsa8"}}));
  ASSERT_TRUE(See(console, "File imported successfully."));
  ASSERT_TRUE(Continue(console));
  for (const char* p12 : {"d.p12", "l.p12"}) {
    // The suffix keeps the names apart: d.p12 gives rsa12 and cert12, l.p12 gives rsa12l and
    // cert12l.
    const std::string suffix = p12[0] == 'd' ? "" : "l";
    ASSERT_TRUE(Walk(console, {{"Option: ", "3"}, {"File (local) : ", dir / p12},
                               {"Private key password : ", "p12pass", true}, {"Exportable (y/[n]):", "y"},
                               {"Private key name : ", "rsa12" + suffix},
                               {"X.509 certificate name (HSM) : ", "cert12" + suffix},
                               {"Public key name (ENTER for none) : ", ""}}));
    ASSERT_TRUE(See(console, "File loaded successfully.")) << p12;
    ASSERT_TRUE(Continue(console));
  }
  // A certificate as a file object (it has no association yet: nothing more is asked).
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "3"}, {"Option: ", "2"},
                             {"File (local) : ", dir / "c.pem"}, {"File name (HSM) : ", "certfile"}}));
  ASSERT_TRUE(See(console, "File loaded successfully."));
  ASSERT_TRUE(Continue(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "2"}}));
  // A wrong PKCS #12 password imports nothing.
  ASSERT_TRUE(Walk(console, {{"Option: ", "3"}, {"File (local) : ", dir / "d.p12"},
                             {"Private key password : ", "wrong", true}, {"Exportable (y/[n]):", ""},
                             {"Private key name : ", "rsa12x"}, {"X.509 certificate name (HSM) : ", "cert12x"}}));
  ASSERT_TRUE(See(console, "Error importing file."));
  ASSERT_TRUE(Continue(console));
  // The emulator is asked directly, without the console. Both names are checked because a PKCS #12
  // import stores a key and a certificate, and a partial import would leave one of them.
  EXPECT_THROW(emu.Command("obj-get owner=alice name=rsa12x"), hsmemu::EmulatorError);
  EXPECT_THROW(emu.Command("obj-get owner=alice name=cert12x"), hsmemu::EmulatorError);
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}}));

  // Exports read back by OpenSSL: the same modulus every time.
  const std::string out1 = dir / "out1.der";
  ASSERT_TRUE(Walk(console, {{"Option: ", "5"}, {"Option: ", "2"}, {"Option: ", "1"}, {"Key name (HSM) : ", "rsa1"},
                             {"Option : ", "1"}, {"Output File (local) (ENTER to dump on screen) : ", out1}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  ASSERT_TRUE(Continue(console));
  EXPECT_EQ(Modulus("openssl rsa -inform DER -in " + out1 + " -noout -modulus"), modulus);
  EXPECT_EQ(FileMode(out1), 0600u);
  // The refusal has to come right after the name, before an output file is asked for.
  ASSERT_TRUE(Walk(console, {{"Option: ", "1"}, {"Key name (HSM) : ", "aes1"}}));
  ASSERT_TRUE(See(console, "Error invalid key."));
  ASSERT_TRUE(Continue(console));

  const std::string out8 = dir / "out8.der";
  // The export password is exactly 16 characters long, as the prompt demands. The PKCS #12 export
  // below takes a shorter one.
  ASSERT_TRUE(Walk(console, {{"Option: ", "2"}, {"Asymmetric Key name (HSM) : ", "rsa8"},
                             {"Password (16 characters or ENTER for clear text export): ", "exportpassword16", true},
                             {"Confirm password: ", "exportpassword16", true}, {"Output File (local): ", out8}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  ASSERT_TRUE(Continue(console));
  // The first openssl command decrypts the file and hands the clear key to the second, so a wrong
  // password or a damaged file leaves no modulus to match.
  EXPECT_EQ(Modulus("openssl pkcs8 -inform DER -in " + out8 + " -passin pass:exportpassword16 | openssl rsa -noout -modulus"),
            modulus);
  // ENTER at the password: a clear export, with nothing to confirm.
  const std::string out8c = dir / "out8c.der";
  ASSERT_TRUE(Walk(console, {{"Option: ", "2"}, {"Asymmetric Key name (HSM) : ", "rsa1"},
                             {"Password (16 characters or ENTER for clear text export): ", "", true},
                             {"Output File (local): ", out8c}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  // The transcript covers the whole session and already holds a "Confirm password: " from the
  // export before. The search therefore starts at the last "clear text export" prompt, which
  // belongs to this item.
  EXPECT_EQ(console.transcript().find("Confirm password: ", console.transcript().rfind("clear text export")),
            std::string::npos);
  ASSERT_TRUE(Continue(console));
  EXPECT_EQ(Modulus("openssl pkcs8 -inform DER -nocrypt -in " + out8c + " | openssl rsa -noout -modulus"), modulus);
  EXPECT_EQ(FileMode(out8c), 0600u);

  const std::string outp12 = dir / "out.p12";
  ASSERT_TRUE(Walk(console, {{"Option: ", "3"}, {"Private key name : ", "rsa12"},
                             {"X.509 certificate name (HSM) : ", "cert12"},
                             {"Password (ENTER for clear text export): ", "p12out", true},
                             {"Confirm password: ", "p12out", true}, {"Output File (local): ", outp12}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  ASSERT_TRUE(Continue(console));
  EXPECT_EQ(Modulus("openssl pkcs12 -info -nocerts -nodes -in " + outp12 + " -passin pass:p12out | openssl rsa -noout -modulus"),
            modulus);
  // The key name is a valid one, so the refusal can only concern the certificate name, and it
  // comes before a password is asked for.
  ASSERT_TRUE(Walk(console, {{"Option: ", "3"}, {"Private key name : ", "rsa12"},
                             {"X.509 certificate name (HSM) : ", "aes1"}}));
  ASSERT_TRUE(See(console, "Error invalid key."));
  ASSERT_TRUE(Continue(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}}));

  // Certificate requests: the typed subject with SHA-384, then the default subject; the request's key
  // is the imported one and its signature verifies.
  const std::string csr = dir / "typed.csr";
  ASSERT_TRUE(Walk(console, {{"Option: ", "3"}, {"Option: ", "2"}, {"Option: ", "1"},
                             {"Private Key name (HSM): ", "rsa1"},
                             {"DN (ENTER for default, /CN=<user_id>_<key_id>): ", "/C=BR/O=Console/CN=typed name"},
                             {"Option : ", "5"}, {"Output File (local) (ENTER to dump on screen) : ", csr}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  ASSERT_TRUE(Continue(console));
  std::string verified = RunShell("openssl req -in " + csr + " -verify -noout -subject");
  EXPECT_NE(verified.find("verify OK"), std::string::npos) << verified;
  // This is openssl's own rendering of the subject, with spaces around the equals signs. The check
  // depends on that layout as well as on the request's content.
  EXPECT_NE(verified.find("subject=C = BR, O = Console, CN = typed name"), std::string::npos) << verified;
  EXPECT_NE(RunShell("openssl req -in " + csr + " -noout -text").find("sha384WithRSAEncryption"), std::string::npos);
  EXPECT_EQ(Modulus("openssl req -in " + csr + " -noout -modulus"), modulus);
  // The request was signed by the key imported from the PKCS #1 file.
  EXPECT_NE(VerifyRequestSignature(dir, csr, key, "sha384").find("Signature Verified Successfully"), std::string::npos);
  const std::string default_csr = dir / "default.csr";
  // An empty subject is filled in from the user and the key: alice and rsa1 give CN = alice_rsa1.
  ASSERT_TRUE(Walk(console, {{"Option: ", "1"}, {"Private Key name (HSM): ", "rsa1"},
                             {"DN (ENTER for default, /CN=<user_id>_<key_id>): ", ""}, {"Option : ", "1"},
                             {"Output File (local) (ENTER to dump on screen) : ", default_csr}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  ASSERT_TRUE(Continue(console));
  EXPECT_NE(RunShell("openssl req -in " + default_csr + " -verify -noout -subject").find("subject=CN = alice_rsa1"),
            std::string::npos);
  // A request signed by the key imported from the encrypted PKCS #8 file, SHA-256 by default.
  const std::string p8_csr = dir / "p8.csr";
  ASSERT_TRUE(Walk(console, {{"Option: ", "1"}, {"Private Key name (HSM): ", "rsa8"},
                             {"DN (ENTER for default, /CN=<user_id>_<key_id>): ", "/CN=pkcs8 key"}, {"Option : ", "4"},
                             {"Output File (local) (ENTER to dump on screen) : ", p8_csr}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  ASSERT_TRUE(Continue(console));
  // The original PEM file can check this signature too, because k8.der was made from the same key
  // as k1.der.
  EXPECT_NE(VerifyRequestSignature(dir, p8_csr, key, "sha256").find("Signature Verified Successfully"),
            std::string::npos);

  // EMV requests: ELO writes only name.CSR, JCB only the typed name.
  const std::string emv = dir / "emv";
  // A folder of its own makes the listings below exact: a stray side file would show up as an
  // extra name.
  ASSERT_EQ(mkdir(emv.c_str(), 0700), 0);
  ASSERT_TRUE(Walk(console, {{"Option: ", "2"}, {"Key Name (HSM) : ", "rsa1"}, {"Option : ", "3"},
                             {"Key ID(6) : ", "0A0B0C"}, {"Issuer ID(BIN)(8) : ", "12345678"},
                             {"Cert. Exp. Date(MMYY) : ", "1230"}, {"File (local) : ", emv + "/elo"}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  ASSERT_TRUE(Continue(console));
  // The typed path ends in "elo", but only "elo.CSR" may exist; comparing the whole set also
  // proves that no file was made under the bare name.
  EXPECT_EQ(FilesIn(emv), (std::set<std::string>{"elo.CSR"}));
  ASSERT_TRUE(Walk(console, {{"Option: ", "2"}, {"Key Name (HSM) : ", "rsa1"}, {"Option : ", "4"},
                             {"Cert. Serial Number(6) : ", "010203"}, {"Issuer Public Key File Index(6) : ", "000001"},
                             {"Issuer ID(BIN)(8) : ", "12345678"}, {"Cert. Exp. Date(MMYY) : ", "1230"},
                             {"File (local) : ", emv + "/jcb"}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  ASSERT_TRUE(Continue(console));
  EXPECT_EQ(FilesIn(emv), (std::set<std::string>{"elo.CSR", "jcb"}));
  // One 0 for each level: certificate requests, file exports, the export menu, and then the main
  // menu, where it ends the program.
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}, {"Option: ", "0"}, {"Option: ", "0"}}));
  EXPECT_EQ(console.Wait(), 0);
  EXPECT_EQ(console.transcript().find("p12pass"), std::string::npos);  // passwords are never echoed
}

// A symmetric key is wrapped under RSA keys from three sources, unwrapped by OpenSSL and imported
// again, then plain files make the round trip. The private half stays in kek.pem as well, which
// lets OpenSSL open what the console wrapped.
TEST(ConsoleImportExport, RsaKeyEncryptionKeyAndFiles) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  TempDir dir;
  // 32 hex digits, so 16 bytes. The first byte is zero, so code that treated the key as a C string
  // would lose all of it.
  const std::string clear_key = "00112233445566778899aabbccddeeff";
  PutObject(emu, "alice", "aes1", 7, FromHex(clear_key), 1);
  const std::string kek = dir / "kek.pem";
  // kek.der holds the public half alone and kek_pair.der the private key, both from the same PEM
  // file.
  ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + kek + " 2>/dev/null && openssl pkey -in " +
                kek + " -pubout -outform DER -out " + dir / "kek.der" + " && openssl pkey -in " + kek +
                " -outform DER -out " + dir / "kek_pair.der" + " && echo ok"),
            "ok\n");
  PutObject(emu, "alice", "kekpair", 6, Slurp(dir / "kek_pair.der"));
  RunShell("head -c 10000 /dev/urandom > " + dir / "big.bin" + " && : > " + dir / "empty.bin");
  // The count is taken after both keys are stored and before the first export, so that a temporary
  // object left by an export shows up as a difference.
  const std::string objects = emu.Command("obj-count");

  PtyConsole console(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(console));
  // Under a KEK from a DER file and under the public half of an HSM key pair: OpenSSL unwraps both.
  ASSERT_TRUE(Walk(console, {{"Option: ", "5"}, {"Option: ", "1"}, {"Option: ", "3"}, {"Key Name (HSM) : ", "aes1"},
                             {"Option : ", "1"}, {"File (local) : ", dir / "kek.der"},
                             {"Output File (local) (ENTER to dump on screen) : ", dir / "wrapped1.bin"}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  ASSERT_TRUE(Continue(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "3"}, {"Key Name (HSM) : ", "aes1"}, {"Option : ", "2"},
                             {"Key Encryption Key (RSA) : ", "kekpair"},
                             {"Output File (local) (ENTER to dump on screen) : ", dir / "wrapped2.bin"}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  ASSERT_TRUE(Continue(console));
  // This has to come before the next walk, which adds pubobj and so changes the count for good.
  EXPECT_EQ(emu.Command("obj-count"), objects);  // the KEKs brought in for the export are gone
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}, {"Option: ", "4"}, {"Option: ", "2"},
                             {"Option: ", "4"}, {"File (local) : ", dir / "kek.der"}, {"Public key name : ", "pubobj"}}));
  ASSERT_TRUE(See(console, "File loaded successfully."));
  ASSERT_TRUE(Continue(console));
  // An HSM public-key object is a KEK of its own.
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}, {"Option: ", "5"}, {"Option: ", "1"},
                             {"Option: ", "3"}, {"Key Name (HSM) : ", "aes1"}, {"Option : ", "2"},
                             {"Key Encryption Key (RSA) : ", "pubobj"},
                             {"Output File (local) (ENTER to dump on screen) : ", dir / "wrapped3.bin"}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  ASSERT_TRUE(Continue(console));
  EXPECT_NO_THROW(emu.Command("obj-get owner=alice name=pubobj"));  // still there: it is the user's
  ASSERT_TRUE(Walk(console, {{"Option: ", "5"}, {"Name (HSM) : ", "aes1"},
                             {"Output File (local) (ENTER to dump on screen) : ", dir / "clear.bin"}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  ASSERT_TRUE(Continue(console));
  // Comparing with the known value first makes clear.bin a sound reference for the unwrapping loop
  // below.
  EXPECT_EQ(Slurp(dir / "clear.bin"), FromHex(clear_key));
  EXPECT_EQ(FileMode(dir / "clear.bin"), 0600u);
  for (const char* wrapped : {"wrapped1.bin", "wrapped2.bin", "wrapped3.bin"}) {
    // OAEP padding is random, so two wrappings of one key differ and only the decrypted bytes can
    // be compared. Shell is used here and not RunShell, which would mix error messages into the
    // binary output.
    EXPECT_EQ(Shell("openssl pkeyutl -decrypt -inkey " + kek + " -pkeyopt rsa_padding_mode:oaep -in " + dir / wrapped),
              Slurp(dir / "clear.bin"))
        << wrapped;
  }
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}}));

  // The wrapped key comes back in under the key pair, as the same key.
  ASSERT_TRUE(Walk(console, {{"Option: ", "4"}, {"Option: ", "1"}, {"Option: ", "2"},
                             {"File (local) : ", dir / "wrapped2.bin"}, {"Option : ", "3"}, {"Option : ", "1"},
                             {"Key Encryption Key (RSA) (HSM) : ", "kekpair"}, {"Key name (HSM) : ", "aes_back"},
                             {"Exportable (y/[n]):", "y"}}));
  ASSERT_TRUE(See(console, "File imported successfully."));
  ASSERT_TRUE(Continue(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}, {"Option: ", "5"}, {"Option: ", "1"},
                             {"Option: ", "5"}, {"Name (HSM) : ", "aes_back"},
                             {"Output File (local) (ENTER to dump on screen) : ", dir / "back.bin"}}));
  ASSERT_TRUE(See(console, "File exported successfully."));
  ASSERT_TRUE(Continue(console));
  EXPECT_EQ(Slurp(dir / "back.bin"), FromHex(clear_key));
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}}));

  // Files of 0 and 10,000 bytes in and out, byte for byte.
  for (const char* name : {"big", "empty"}) {
    // The big file goes in through item 1 and the empty one through item 3, while both come out
    // through item 1. Each round ends at the main menu, where the next one begins.
    ASSERT_TRUE(Walk(console, {{"Option: ", "4"}, {"Option: ", "3"}, {"Option: ", name[0] == 'b' ? "1" : "3"},
                               {"File (local) : ", dir / (std::string(name) + ".bin")},
                               {"File name (HSM) : ", name}}));
    ASSERT_TRUE(See(console, "File loaded successfully."));
    ASSERT_TRUE(Continue(console));
    ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}, {"Option: ", "5"}, {"Option: ", "3"},
                               {"Option: ", "1"}, {"Name (HSM) : ", name},
                               {"Output File (local) (ENTER to dump on screen) : ", dir / (std::string(name) + ".out")}}));
    ASSERT_TRUE(See(console, "File exported successfully."));
    ASSERT_TRUE(Continue(console));
    ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}}));
    EXPECT_EQ(Slurp(dir / (std::string(name) + ".out")), Slurp(dir / (std::string(name) + ".bin"))) << name;
    // A missing file would give mode 0, so this also proves that the empty file was really
    // written.
    EXPECT_EQ(FileMode(dir / (std::string(name) + ".out")), 0600u);
  }
  // The command that made the source file was not checked; the size shows that the equal contents
  // above were not both empty.
  EXPECT_EQ(Slurp(dir / "big.out").size(), 10000u);
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}}));
  EXPECT_EQ(console.Wait(), 0);
}

// One good container is translated and one with a bad token name is refused as a whole. The good
// blobs are then decrypted outside the console to check their layout.
TEST(ConsoleImportExport, PskcContainersAndTheirTokenNames) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  TempDir dir;
  const std::string master = "0f0e0d0c0b0a09080706050403020100";
  PutObject(emu, "alice", "mk", 7, FromHex(master));
  const std::string script = std::string(KELCON_E2E_DIR) + "/make_pskc.py";
  ASSERT_EQ(RunShell("/usr/bin/python3 " + script + " " + dir / "good.xml" + " console-psk-0001 event-1 event-2 && echo ok"),
            "ok\n")
      << "python3-pskc is needed";
  // The name ../x would lead out of out2 into the folder above it. It follows a valid name, so the
  // test can tell a refusal of the whole container from one that comes after the first blob was
  // written.
  RunShell("/usr/bin/python3 " + script + " " + dir / "bad.xml" + " console-psk-0001 ok-1 ../x");
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "out2").c_str(), 0700), 0);

  PtyConsole console(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(console));
  for (const char* which : {"good", "bad"}) {
    const bool good = which[0] == 'g';
    // The transport key length is the number of characters in console-psk-0001: 16. The key itself
    // has to be the one given to the script when the containers were made.
    ASSERT_TRUE(Walk(console, {{"Option: ", "4"}, {"Option: ", "3"}, {"Option: ", "4"}, {"AES Key Id (HSM) : ", "mk"},
                               {"Transport Key length (1-255): ", "16"},
                               {"Transport Key Value: ", "console-psk-0001", true},
                               {"PSKC file (local) : ", dir / (std::string(which) + ".xml")},
                               {"Output OATH Blobs directory (local) : ", dir / (good ? "out" : "out2")}}));
    ASSERT_TRUE(See(console, good ? "File translated successfully." : "Error invalid token name"));
    ASSERT_TRUE(Continue(console));
    ASSERT_TRUE(Walk(console, {{"Option: ", "0"}, {"Option: ", "0"}}));
  }
  EXPECT_EQ(FilesIn(dir / "out"), (std::set<std::string>{"event-1", "event-2"}));
  EXPECT_TRUE(FilesIn(dir / "out2").empty());  // nothing, not even the good token's blob
  // This is where ../x would have landed when resolved from out2.
  EXPECT_EQ(FilesIn(dir.path()).count("x"), 0u);
  EXPECT_EQ(FileMode(dir / "out/event-1"), 0600u);
  // The blob is the token sealed under the master key: AES-CBC, zero IV, no padding.
  std::string blob = Shell("openssl enc -d -aes-128-cbc -nopad -K " + master + " -iv " + std::string(32, '0') + " -in " +
                           dir / "out/event-1");
  // 160 bytes are ten whole AES blocks, which is why no padding is needed. The check is an ASSERT
  // because substr at offset 148 would throw on a much shorter string.
  ASSERT_EQ(blob.size(), 160u);
  // The first byte is the length of the secret that follows, 20 bytes at offsets 1 to 20.
  EXPECT_EQ(blob[0], 20);
  EXPECT_EQ(blob.substr(1, 20), "12345678901234567890");
  EXPECT_EQ(blob.substr(148, 4), "OAT1");
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}}));
  EXPECT_EQ(console.Wait(), 0);
  EXPECT_EQ(console.transcript().find("console-psk-0001"), std::string::npos);  // read without echo
}

}  // namespace
}  // namespace kelcon_test
