// "HSM - Tests" against the emulator, with keys of known bytes made by OpenSSL's command line, and the
// results checked by outside tools: xmlsec1 for XML signatures, openssl cms for PKCS #7, oathtool's codes
// for the OATH check and a published CVV vector.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "console_walk.h"
#include "e2e_common.h"
#include "qelvolib.h"

namespace kelcon_test {
namespace {

using hsmemu::EmulatorProcess;

// These 40 hexadecimal digits are the 20 ASCII characters "12345678901234567890" that the OATH
// test copies into its seed, so oathtool and the HSM work from the same secret.
const std::string kSeed = "3132333435363738393031323334353637383930";  // RFC 4226's test seed

std::string HexOfFile(const std::string& path) {
  // xxd breaks its dump into lines; tr joins them, since the hex value must be one argument of the
  // emulator command.
  std::string hex = Shell("xxd -p " + path + " | tr -d '\\n'");
  return hex;
}

// True only for exit status 0. The tool's own output is dropped, so callers print what they need
// on failure.
bool Succeeds(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

// Places an object of the user alice with the bytes of a file.
void Put(EmulatorProcess& emu, const std::string& name, int alg, const std::string& file) {
  emu.Command("obj-put owner=alice name=" + name + " alg=" + std::to_string(alg) + " hex=" + HexOfFile(file));
}

// The counter of a sealed OATH blob, opened by the HSM with the master key "kaes".
uint64_t MovingFactor(EmulatorProcess& emu, const std::string& blob) {
  // Zeroed first, so the six password bytes copied without a terminator are followed by zeros.
  AUTH_DATA auth{};
  std::snprintf(auth.host, sizeof auth.host, "%s", emu.host().c_str());
  auth.port = emu.port();
  std::strcpy(auth.user, "alice");
  std::memcpy(auth.password, "secret", 6);
  DInitialize(0);
  HSESSIONCTX session = nullptr;
  // Stays as the result when the session or the blob call fails, so a failure can't be taken for
  // the small counters the test expects.
  uint64_t factor = UINT64_MAX;
  if (DOpenSession(&session, AUTH_USER_PWD_EX, &auth, sizeof auth, ENCRYPTED_CONN | LB_BYPASS | CACHE_BYPASS) == 0) {
    OATH_BLOB clear{};
    // Tells the call how much room `clear` has.
    uint32_t len = sizeof clear;
    if (DOATHGetBlobInfo(session, "kaes", reinterpret_cast<const uint8_t*>(blob.data()),
                         static_cast<uint32_t>(blob.size()), OATH_BLOB_INFO_CLEAR, reinterpret_cast<uint8_t*>(&clear),
                         &len, 0) == 0) {
      factor = clear.moving_factor;
    }
    DCloseSession(&session, CLOSE_PHYSICALLY);
  }
  // Reached on the failure paths too, so each DInitialize here has its DFinalize and the function
  // can be called again.
  DFinalize();
  return factor;
}

// Gives each test its own folder and emulator, filled with the same set of named objects, so no
// test depends on what another left. Both members exist before SetUp runs, and the emulator is
// destroyed before the folder because members go in reverse order.
class ConsoleCryptoTests : public testing::Test {
 protected:
  void SetUp() override {
    // The order matters: this makes the key and a self-signed certificate for it, and the next
    // step converts that same key to DER. Hence `crsa` matches `krsa`, and rsa.crt can later serve
    // as the trust anchor for both verifying tools. `/` binds tighter than `+`, so each path is
    // joined before the command text around it. A failed assertion here keeps the test body from
    // running.
    ASSERT_TRUE(Succeeds("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir_ / "rsa.pem" + " -out " +
                    dir_ / "rsa.crt" + " -subj /CN=signer -days 2"));
    ASSERT_TRUE(Succeeds("openssl pkey -in " + dir_ / "rsa.pem" + " -outform DER -out " + dir_ / "rsa.der"));
    ASSERT_TRUE(Succeeds("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER -out " +
                    dir_ / "ec.der"));
    ASSERT_TRUE(Succeeds("openssl genpkey -algorithm ED25519 -outform DER -out " + dir_ / "ed.der"));
    Put(emu_, "krsa", ALG_RSA_2048, dir_ / "rsa.der");
    // The certificate goes in as the PEM text of its file, while the private keys go in as DER.
    Put(emu_, "crsa", ALG_OBJ_X509, dir_ / "rsa.crt");
    Put(emu_, "kec", ALG_ECC_SECP256R1, dir_ / "ec.der");
    Put(emu_, "ked", ALG_EC_ED25519, dir_ / "ed.der");
    // Fixed bytes rather than generated ones: the expected CVV holds only for this `kcvv`, and
    // `kaes` must be the same key when an OATH blob is sealed, checked and opened. The lengths are
    // 24, 16 and 32 bytes.
    emu_.Command("obj-put owner=alice name=k3des alg=3 hex=0123456789abcdeffedcba987654321089abcdef01234567");
    emu_.Command("obj-put owner=alice name=kcvv alg=2 hex=0123456789abcdeffedcba9876543210");
    emu_.Command("obj-put owner=alice name=kaes alg=9 hex=" + std::string(64, 'a'));
  }

  TempDir dir_;
  EmulatorProcess emu_ = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
};

// One console session walks through the tests menu. Each screen must be finished with Continue
// before the next "Option: " is answered, or the answers would go to the wrong question.
TEST_F(ConsoleCryptoTests, HashingSymmetricAsymmetricRngAndCvv) {
  PtyConsole c(Args(emu_, "alice"));
  ASSERT_TRUE(LogIn(c));
  ASSERT_TRUE(Choose(c, "43", "HSM - Tests"));

  // Waits for the SHA3-512 row before reading the transcript, so the table is there to be
  // searched.
  ASSERT_TRUE(Walk(c, {{"Option: ", "4"}, See("Hash                 Result"), See("SHA3-512             ok")}));
  ASSERT_TRUE(Continue(c));
  // Starts at the last table heading, so earlier output can't satisfy or spoil the row checks.
  std::string hashing = c.transcript().substr(c.transcript().rfind("Hash                 Result"));
  for (const char* name : {"MD5", "SHA-1", "SHA-1 MD5", "SHA-256", "SHA-384", "SHA-512", "SHA-224", "SHA3-224",
                           "SHA3-256", "SHA3-384", "SHA3-512"}) {
    // The result stands in column 21: "MD5" gets 18 spaces, "SHA-1 MD5" gets 12. The exact padding
    // also keeps "SHA-1" from matching the "SHA-1 MD5" row.
    std::string row = std::string(name) + std::string(21 - std::strlen(name), ' ') + "ok";
    EXPECT_NE(hashing.find(row), std::string::npos) << row << "\n" << hashing;
  }
  EXPECT_EQ(hashing.find(" err"), std::string::npos);

  // 3DES over 1001 bytes: ECB without padding cannot encrypt a part block; PKCS #5 pads it.
  const struct {
    const char* padding;
    const char* result;
  } paddings[] = {{"1", "Error encrypting buffer."}, {"3", "Test completed successfully."}};
  // 1001 is 125 blocks of 8 bytes and 1 byte over. PKCS #5 adds 7 bytes to reach 1008, while
  // without padding the last byte has no full block, so the same input gives both results.
  for (const auto& p : paddings) {
    ASSERT_TRUE(Walk(c, {{"Option: ", "1"},
                         {"Key Name (HSM) : ", "k3des"},
                         {"Buffer size (bytes, max 1048576) : ", "1001"},
                         {"Option : ", "1"},
                         {"Padding : ", p.padding},
                         See(p.result)}));
    ASSERT_TRUE(Continue(c));
  }

  for (const char* key : {"krsa", "kec"}) {
    // The hash question is waited for before the option is answered, which shows that RSA and EC
    // keys do ask for it.
    ASSERT_TRUE(Walk(c, {{"Option: ", "2"}, {"Key Name (HSM) : ", key}, See("Hash :"), {"Option : ", "4"},
                         See("Test completed successfully.")}))
        << key;
    ASSERT_TRUE(Continue(c));
  }
  ASSERT_TRUE(Walk(c, {{"Option: ", "2"}, {"Key Name (HSM) : ", "ked"}, See("Test completed successfully.")}));
  ASSERT_TRUE(Continue(c));
  // Relies on the terminal echoing the typed name: the slice begins at this run, so the "Hash :"
  // questions of the two keys before it are left out.
  std::string ed = c.transcript().substr(c.transcript().rfind("Key Name (HSM) : ked"));
  EXPECT_EQ(ed.find("Hash :"), std::string::npos) << "EdDSA keys sign the message itself";

  // RNG: sizes out of range are asked again.
  ASSERT_TRUE(Walk(c, {{"Option: ", "3"},
                       {"Buffer size (bytes, max 1024) : ", "0"},
                       {"Buffer size (bytes, max 1024) : ", "1025"},
                       {"Buffer size (bytes, max 1024) : ", "16"}}));
  // The prompt comes after the dump, so waiting for it ensures the bytes are in the transcript.
  ASSERT_TRUE(c.Expect("Press ENTER key to continue..."));
  // Random bytes have no expected value, so only their form is checked: a line of exactly 16
  // upper-case pairs, each with a space after it. The optional \r is there because a terminal
  // turns a line feed into \r\n.
  EXPECT_TRUE(std::regex_search(c.transcript(), std::regex("\n(([0-9A-F]{2} ){16})\r?\n"))) << c.transcript();
  c.Answer("\r");

  // A published Visa CVV vector.
  ASSERT_TRUE(Walk(c, {{"Option: ", "6"},
                       {"Key Name (HSM) : ", "kcvv"},
                       {"PAN(Primary Account Number) : ", "4123456789012345"},
                       {"Expiration Date : ", "8701"},
                       {"SVC(Service Code) : ", "101"},
                       See("CVV generated:  561")}));
  ASSERT_TRUE(Continue(c));
  // The first "0" only leaves the tests menu; Leave sends another at the main menu, and the
  // console must then end with code 0.
  ASSERT_TRUE(Walk(c, {{"Option: ", "0"}, See("Main Menu")}));
  EXPECT_EQ(Leave(c), 0);
}

TEST_F(ConsoleCryptoTests, XmlPkcs7AndOathResultsCheckOutside) {
  WriteText(dir_ / "doc.xml", "<?xml version=\"1.0\"?>\n<order id=\"o1\"><item>ten</item></order>\n");
  // Without a line end, the line-end conversion of the non-binary S/MIME mode has nothing to
  // change, so the verified content can be compared byte for byte.
  WriteText(dir_ / "content.bin", "content signed by the HSM, without a line end");

  // An OATH blob of the test seed at counter 1, sealed under the AES key.
  {
    // Here the test itself is the library's client, in its own process. It closes the session and
    // finalises before the console starts, and MovingFactor initialises the library anew.
    DInitialize(0);
    AUTH_DATA auth{};
    std::snprintf(auth.host, sizeof auth.host, "%s", emu_.host().c_str());
    auth.port = emu_.port();
    std::strcpy(auth.user, "alice");
    std::memcpy(auth.password, "secret", 6);
    HSESSIONCTX session = nullptr;
    ASSERT_EQ(DOpenSession(&session, AUTH_USER_PWD_EX, &auth, sizeof auth, ENCRYPTED_CONN | LB_BYPASS | CACHE_BYPASS), 0);
    // Only the seed, its length and the digits are set; the rest stays zero. The counter of 1 is
    // not given here but confirmed later by opening the issued blob.
    OATH_PARAM_BLOB param{};
    param.seed_len = 20;
    std::memcpy(param.seed, "12345678901234567890", 20);
    param.digits = 6;
    uint8_t blob[OATH_BLOB_LEN];
    // Goes in as the room in `blob` and is then used as the number of bytes to write to the file.
    uint32_t blob_len = sizeof blob;
    ASSERT_EQ(DOATHIssueBlob(session, "kaes", ISSUE_OATH_IMPORT_HOTP, reinterpret_cast<uint8_t*>(&param), sizeof param,
                             blob, &blob_len, 0),
              0);
    WriteText(dir_ / "blob.bin", std::string(reinterpret_cast<char*>(blob), blob_len));
    DCloseSession(&session, CLOSE_PHYSICALLY);
    DFinalize();
  }
  // Kept for two later checks: that the console leaves its input file alone, and what the counter
  // was before the code was used.
  std::string blob_before = Slurp(dir_ / "blob.bin");

  PtyConsole c(Args(emu_, "alice"));
  ASSERT_TRUE(LogIn(c));
  ASSERT_TRUE(Choose(c, "43", "HSM - Tests"));
  ASSERT_TRUE(Walk(c, {{"Option: ", "5"},
                       {"XML input file (local) : ", dir_ / "doc.xml"},
                       {"Option : ", "1"},
                       {"Private key name (HSM) : ", "krsa"},
                       {"X.509 certificate name (HSM) : ", "crsa"},
                       {"XML filter (Enter for none) : ", ""},
                       {"Option : ", "2"},
                       {"XML Signed output file (local, ENTER for none) : ", dir_ / "signed.xml"},
                       See("Test completed successfully.")}));
  ASSERT_TRUE(Continue(c));
  // The certificate is self-signed, so trusting it alone is enough. On failure the signed document
  // is printed.
  EXPECT_TRUE(Succeeds("xmlsec1 --verify --trusted-pem " + dir_ / "rsa.crt" + " " + dir_ / "signed.xml"))
      << Slurp(dir_ / "signed.xml");

  // PKCS #7 attached (every default), then detached.
  for (const char* detached : {"", "y"}) {
    std::string out = dir_ / (std::string(*detached ? "detached" : "attached") + ".p7");
    ASSERT_TRUE(Walk(c, {{"Option: ", "7"},
                         {"Input file (local): ", dir_ / "content.bin"},
                         {"Option : ", "1"},
                         {"Private key name (HSM): ", "krsa"},
                         {"X.509 certificate name (HSM): ", "crsa"},
                         {"PKCS7 certificate chain name (HSM): ", ""},
                         {"Text (MIME header prepended) (y/[n]):", ""},
                         {"Signer certificate included ([y]/n):", ""},
                         {"Detached signature (y/[n]):", detached},
                         {"Binary (No MIME translation) (y/[n]):", ""},
                         {"Authentication attributes ([y]/n):", ""},
                         {"S/MIME capabilities ([y]/n):", ""},
                         {"Co-Signature (y/[n]):", ""},
                         {"XML Signed output file (local, ENTER for none) : ", out},
                         See("Test completed successfully.")}));
    ASSERT_TRUE(Continue(c));
    std::string verify = "openssl cms -verify -inform DER -in " + out + " -CAfile " + dir_ / "rsa.crt" + " -out " +
                         dir_ / "verified.bin";
    // A detached signature doesn't carry the signed bytes, so openssl must be given them; the
    // attached form has them inside.
    if (*detached) verify += " -content " + dir_ / "content.bin";
    EXPECT_TRUE(Succeeds(verify)) << verify;
    EXPECT_EQ(Slurp(dir_ / "verified.bin"), Slurp(dir_ / "content.bin"));
  }

  // OATH check: the code of counter 1 passes and the written blob moved on; the input stays as it was.
  std::string code = Shell("oathtool --hotp -c 1 " + kSeed);
  // Drops the line end, which would otherwise be typed into the prompt. With no output at all,
  // npos + 1 wraps to 0 and the code is simply empty.
  code.erase(code.find_last_not_of("\n") + 1);
  ASSERT_TRUE(Walk(c, {{"Option: ", "8"},
                       {"AES Key Id (HSM) : ", "kaes"},
                       {"OATH Blob file (local) : ", dir_ / "blob.bin"},
                       {"OTP : ", code},
                       {"OATH Blob output file (local, ENTER for none) : ", dir_ / "blob2.bin"},
                       See("Otp verified successfully.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(Slurp(dir_ / "blob.bin"), blob_before);
  std::string after = Slurp(dir_ / "blob2.bin");
  // Must hold before the blob is opened below; a missing or cut file stops the test here.
  ASSERT_EQ(after.size(), size_t{OATH_BLOB_LEN});
  // Both blobs are opened by the HSM, since the counter is sealed: 1 before the check, 2 after it.
  EXPECT_EQ(MovingFactor(emu_, blob_before), 1u);
  EXPECT_EQ(MovingFactor(emu_, after), 2u) << "the counter moved past the code used";
  // The same code again against the new blob is a replay.
  ASSERT_TRUE(Walk(c, {{"Option: ", "8"},
                       {"AES Key Id (HSM) : ", "kaes"},
                       {"OATH Blob file (local) : ", dir_ / "blob2.bin"},
                       {"OTP : ", code},
                       See("Error verifying otp."),
                       See("(5122)")}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Walk(c, {{"Option: ", "0"}, See("Main Menu")}));
  EXPECT_EQ(Leave(c), 0);
}

}  // namespace
}  // namespace kelcon_test
