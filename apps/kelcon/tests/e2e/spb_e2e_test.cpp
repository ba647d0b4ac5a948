// "HSM - SPB" against the emulator: a participant's key, its request checked by openssl, a certificate
// issued by openssl for it imported, activated and read back, PKCS #12 read by openssl, and messages
// encoded, decoded and dumped (the dump being a second decoder of what the HSM made).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "console_walk.h"
#include "e2e_common.h"

namespace kelcon_test {
namespace {

using hsmemu::EmulatorProcess;

// The command goes through the shell, so quoted arguments such as the -subj value work. Its output
// is discarded, and only an exit status of 0 counts as success.
bool Succeeds(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

// A message of `size` bytes without zero bytes (the padding removal drops trailing zeros).
std::string Message(size_t size) {
  // Steps of 7 visit all 26 letters before repeating, and i / 26 shifts each following row by one:
  // bytes 0 to 3 are "ahov", byte 26 is 'b'. Byte 32768 is 'q' where byte 0 is 'a', so pieces of
  // that size written in the wrong order would show. Size 0 gives an empty string.
  std::string text(size, 'a');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

// Stops after the last answer without looking at the outcome, because callers expect success in
// one place and an error in another. Source and destination are the same participant, so one key
// and one certificate serve both sides, and Decode can open what this makes.
bool Encode(PtyConsole& c, const std::string& in, const std::string& out) {
  return Walk(c, {{"Option: ", "9"},
                  {"Source (ISPB[@Domain], CA@SN or ENTER for none) : ", "11223344@SPB01"},
                  {"Destination (ISPB[@Domain], CA@SN or ENTER for none) : ", "11223344@SPB01"},
                  {"SPB Message input file (local) : ", in},
                  {"SPB output file (local) : ", out},
                  {"Error Code(2, hexa) : ", "1f"},
                  {"Special Treatment(2, decimal) : ", "3"},
                  {"Encode GEN01 (y/[n]) :", ""},
                  {"Use CIP(y/[n]):", ""}});
}

// Unlike Encode, this also waits for the success message, so false can mean a refused decode as
// well as a missing prompt. The padding must be removed for the output to equal the input: a
// 1-byte message would otherwise come back as 8 bytes.
bool Decode(PtyConsole& c, const std::string& in, const std::string& out) {
  return Walk(c, {{"Option: ", "10"},
                  {"Source (ISPB[@Domain], CA@SN or ENTER for none) : ", "11223344@SPB01"},
                  {"Destination (ISPB[@Domain], CA@SN or ENTER for none) : ", "11223344@SPB01"},
                  {"SPB Message input file (local) : ", in},
                  {"SPB output file (local) : ", out},
                  {"Accept Expired Cert (y/[n]): ", ""},
                  {"Auto Update Cert (y/[n]): ", ""},
                  {"Remove Padding (y/[n]): ", "y"},
                  {"Use CIP(y/[n]):", ""},
                  See("Message decoded successfully.")});
}

TEST(ConsoleSpb, KeyRequestCertificateAndMessages) {
  TempDir dir;
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  // A throwaway issuer that lives in the temporary directory. -nodes leaves its key unencrypted,
  // so the signing step later needs no passphrase. The import step expects "CA: 02" for a
  // certificate issued under this name.
  ASSERT_TRUE(Succeeds("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir / "ca.key" +
                       " -out " + dir / "ca.pem" + " -subj '/C=BR/O=ICP-Brasil/OU=CSPB-2/CN=Test SPB CA' -days 2"));
  PtyConsole c(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(c));
  ASSERT_TRUE(Choose(c, "41", "HSM - SPB"));

  // The participant's key, named by the HSM's rule for 11223344@SPB01.
  ASSERT_TRUE(Walk(c, {{"Option: ", "1"}, {"ISPB : ", "11223344"}, {"Domain (optional, ENTER for none) : ", "SPB01"},
                       {"Exportable (y/[n]):", "y"}, See("Key created successfully.")}));
  // Each action ends in a pause. It has to be answered before the next Walk, whose first wait is
  // for the menu's "Option: ".
  ASSERT_TRUE(Continue(c));
  std::smatch found;
  std::string objects = emu.Command("obj-list owner=alice");
  // The 14 digits at the end of the name are not known in advance, so the name is looked up in the
  // emulator's own list. The match refers into `objects`, which is why the listing is kept in a
  // variable and the result copied into key_name.
  ASSERT_TRUE(std::regex_search(objects, found, std::regex("k_11223344_SPB01_[0-9]{14}"))) << objects;
  const std::string key_name = found[0];

  // The minimum-standard request, with city and state; openssl checks its signature and reads "S" as ST.
  ASSERT_TRUE(Walk(c, {{"Option: ", "2"},
                       {"Private Key name (HSM): ", key_name},
                       {"Option : ", "1"},
                       {"Environment (P/[T]): ", ""},
                       {"Certificate Sequencial Number: ", "001"},
                       {"Institution's name: ", "Banco"},
                       {"Institution's Sisbacen  Code: ", "12345"},
                       {"Institution's CNPJ Base Number (ISPB): ", "11223344"},
                       {"City (optional, ENTER to continue): ", "Campinas"},
                       {"State (optional, ENTER to continue): ", "SP"},
                       See("CN=Banco T001"),
                       {"(ENTER to dump on screen) : ", dir / "req.pem"},
                       See("File exported successfully.")}));
  ASSERT_TRUE(Continue(c));
  // openssl reports the signature check on standard error, hence 2>&1. The check uses the public
  // key inside the request, so "verify OK" means that the matching private key in the HSM signed
  // it. "-nameopt oneline" fixes the "CN = " spacing compared below.
  std::string subject = Shell("openssl req -in " + dir / "req.pem" + " -noout -verify -subject -nameopt oneline 2>&1");
  EXPECT_NE(subject.find("verify OK"), std::string::npos) << subject;
  // The common name is put together from three answers: "Banco", the environment, which an empty
  // answer leaves at T, and number 001. The codes 12345 and 11223344 each go into an OU with its
  // prefix.
  EXPECT_NE(subject.find("CN = Banco T001, OU = SISBACEN-12345, OU = ISPB-11223344, O = ICP-Brasil, L = Campinas, "
                         "ST = SP, C = BR"),
            std::string::npos)
      << subject;

  // openssl issues the certificate; it is imported for SPB01, then activated by its CA and serial.
  ASSERT_TRUE(Succeeds("openssl req -x509 -in " + dir / "req.pem" + " -CA " + dir / "ca.pem" + " -CAkey " +
                       dir / "ca.key" + " -set_serial 0x3F -days 2 -out " + dir / "cert.pem"));
  // The import uses the PEM file; this DER copy is the reference for the byte comparisons after
  // the read-back and the PKCS #12 export.
  ASSERT_TRUE(Succeeds("openssl x509 -in " + dir / "cert.pem" + " -outform DER -out " + dir / "cert.der"));
  // The empty answer to "Activate certificate" declines, so the certificate is stored but not yet
  // in use, and the next step tests activation by itself.
  ASSERT_TRUE(Walk(c, {{"Option: ", "3"},
                       {"Domain (optional, ENTER for none) : ", "SPB01"},
                       {"File (local) : ", dir / "cert.pem"},
                       {"Activate certificate (y/[n]): ", ""},
                       {"Use CIP(y/[n]):", ""},
                       See("Certificate imported successfully."),
                       See("CA: 02, SN: ")}));
  ASSERT_TRUE(Continue(c));
  // The serial is typed in hexadecimal, the same 3F that openssl was given as 0x3F. The reply must
  // name the participant and the key created at the start, which shows that the HSM paired the
  // certificate with its private key.
  ASSERT_TRUE(Walk(c, {{"Option: ", "7"},
                       {"Option : ", "2"},
                       {"Serial Number: ", "3F"},
                       {"Domain (optional, ENTER for none) : ", "SPB01"},
                       {"User name(ENTER for current user) : ", ""},
                       {"Use CIP(y/[n]):", ""},
                       See("Certificate imported activated."),
                       See("ISPB: 11223344, Domain: SPB01"),
                       See("Related Private Key: " + key_name)}));
  ASSERT_TRUE(Continue(c));
  ASSERT_TRUE(Walk(c, {{"Option: ", "8"},
                       {"Option : ", "1"},
                       {"ISPB : ", "11223344"},
                       {"User name(ENTER for current user) : ", ""},
                       {"Domain (optional, ENTER for none) : ", "SPB01"},
                       {"Output File (local): ", dir / "got.der"},
                       See("Related Private Key : " + key_name),
                       See("Valid from : "),
                       See(" GMT")}));
  ASSERT_TRUE(Continue(c));
  // Equal bytes mean that the certificate went in as PEM and came out as DER with nothing changed.
  EXPECT_EQ(Slurp(dir / "got.der"), Slurp(dir / "cert.der"));

  // Both password prompts need the same text. An empty first answer would select a clear text
  // export, a different path from the one tested here.
  ASSERT_TRUE(Walk(c, {{"Option: ", "5"},
                       {"Source (ISPB[@Domain], CA@SN) : ", "11223344@SPB01"},
                       Secret("Password (ENTER for clear text export): ", "p12-secret"),
                       Secret("Confirm password: ", "p12-secret"),
                       {"Output File (local): ", dir / "out.p12"},
                       See("File exported successfully.")}));
  ASSERT_TRUE(Continue(c));
  // The pkcs12 command prints text around the certificate, so a second openssl turns it back into
  // plain DER that can be compared byte for byte.
  std::string p12_cert = Shell("openssl pkcs12 -in " + dir / "out.p12" +
                               " -passin pass:p12-secret -nokeys -clcerts 2>/dev/null | openssl x509 -outform DER");
  EXPECT_EQ(p12_cert, Slurp(dir / "cert.der"));
  // Checks the private key half: openssl has to decrypt it with the password to succeed. The key
  // itself is not compared with anything.
  EXPECT_TRUE(Succeeds("openssl pkcs12 -in " + dir / "out.p12" + " -passin pass:p12-secret -nocerts -nodes"));

  // Messages: encode and decode give the bytes back; the dump, with the named key, gives them too.
  for (size_t size : {0, 1, 32768, 32769, 100000}) {
    // The sizes cover the empty message, a single byte, 32768 exactly, one byte more, and a length
    // several times that. Names carry the size because the dump and the refused-piece checks below
    // use m32769 and m100000 again.
    std::string name = "m" + std::to_string(size);
    WriteText(dir / name, Message(size));
    ASSERT_TRUE(Encode(c, dir / name, dir / (name + ".spb")));
    ASSERT_TRUE(Walk(c, {See("Message encoded successfully.")})) << size;
    ASSERT_TRUE(Continue(c));
    ASSERT_TRUE(Decode(c, dir / (name + ".spb"), dir / (name + ".out"))) << size;
    ASSERT_TRUE(Continue(c));
    EXPECT_EQ(Slurp(dir / (name + ".out")), Message(size)) << size;
    // The text is rounded up to a multiple of 8 and the file is 588 bytes longer: size 0 gives
    // 588, size 1 gives 596, 32769 gives 32776 + 588 = 33364. A size that is already a multiple,
    // such as 32768, gets no extra block.
    EXPECT_EQ(Slurp(dir / (name + ".spb")).size(), 588 + (size + 7) / 8 * 8) << size;
  }
  // Taken just before the dump, so that an object the dump leaves behind would make the later
  // comparison fail.
  std::string objects_before_dump = emu.Command("obj-list owner=alice");
  // The dump is given the private key by name and not a source and destination. The empty session
  // key answer sends that key to the screen, so no file is made for it.
  ASSERT_TRUE(Walk(c, {{"Option: ", "11"},
                       {"Key Name (HSM) : ", key_name},
                       {"SPB Message input file (local) : ", dir / "m32769.spb"},
                       {"SPB output file (local) : ", dir / "dumped"},
                       {"Remove Padding (y/[n]): ", "y"},
                       {"Session key output file(ENTER for dump on screeen) : ", ""},
                       See("Message decoded successfully.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(Slurp(dir / "dumped"), Message(32769));
  EXPECT_EQ(emu.Command("obj-list owner=alice"), objects_before_dump) << "the dump's temporary key is gone";

  // A piece refused in the middle of a message: the operation is ended and the session stays in step.
  emu.RefuseAfter(5000, -4, 1);
  // Still true although the operation fails, since the refusal comes after all the questions have
  // been answered. The error text is checked on the next line.
  ASSERT_TRUE(Encode(c, dir / "m100000", dir / "broken.spb"));
  ASSERT_TRUE(Walk(c, {See("Error encoding SPB message.")}));
  ASSERT_TRUE(Continue(c));
  // A failed encode must not leave a partial output file under the requested name.
  EXPECT_EQ(FilesIn(dir.path()).count("broken.spb"), 0u);
  // Decodes the file made in the loop, not the broken one. If replies had slipped out of step with
  // requests after the refusal, this long exchange would fail or give other bytes.
  ASSERT_TRUE(Decode(c, dir / "m100000.spb", dir / "again.out"));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(Slurp(dir / "again.out"), Message(100000));
  // Leave is called from the main menu, so the SPB sub-menu is closed first.
  ASSERT_TRUE(Walk(c, {{"Option: ", "0"}, See("Main Menu")}));
  EXPECT_EQ(Leave(c), 0);
}

}  // namespace
}  // namespace kelcon_test
