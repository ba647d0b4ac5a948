// The Keys/Objects screens end to end on a pseudo-terminal against the emulator: key creation of every
// family, MAP objects, lists, removal, the attributes screen (check values and certificates checked with
// OpenSSL's command line), block and metadata editing, key permissions and trust lists, and object
// backup and restore.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "dialog.h"
#include "e2e_common.h"

namespace kelcon_test {
namespace {

using hsmemu::EmulatorProcess;

// Builds one row of the object list in the console's column widths, newline included: 41, 20, 1, 1
// and 12 characters. An omitted label becomes twelve blanks, so a row without a label keeps its
// full width. Callers pass the result through OnPty before they search the transcript for it.
std::string ObjectRow(const char* name, const char* type, const char* t, const char* e, const char* label = "") {
  char row[256];
  std::snprintf(row, sizeof row, "%-41s %-20s %-1s %-1s %-12s\n", name, type, t, e, label);
  return row;
}

// One console session carries the whole test, so the order of the parts matters: the keys made in
// the first loop are the ones that the maps name and that the lists count, the attributes screen
// shows and the removal deletes. Each part also has to leave the console at the menu from which
// the next one starts.
TEST(ConsoleKeys, OneKeyOfEachFamilyMapsListsAndRemoval) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  // Switched on before the console starts, because the creation request of krsa is searched for in
  // this log afterwards.
  emu.Command("request-log on");
  PtyConsole console(Args(emu, "alice", {"-3", "-l"}));
  ASSERT_TRUE(LogIn(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "1"}}));
  // Each entry holds the answers typed from the key menu and the summary line that must follow.
  // The sizes count the stored bits, DES parity included: 64 for des and 192 for 3des168. An empty
  // answer at the exportable question takes the default, n, and so the summary says "not
  // exportable".
  const struct {
    std::vector<Step> steps;
    const char* summary;
  } families[] = {
      {{{"Option: ", "1"}, {"Key Name (HSM) : ", "kdes"}, {"Exportable (y/[n]):", "y"}},
       "Key kdes : des, 64 bits,  exportable,  encrypted"},
      {{{"Option: ", "2"}, {"Key Name (HSM) : ", "k3des"}, {"Option : ", "2"}, {"Exportable (y/[n]):", ""}},
       "Key k3des : 3des168, 192 bits, not exportable,  encrypted"},
      {{{"Option: ", "3"}, {"Key Name (HSM) : ", "kdesx"}, {"Exportable (y/[n]):", "y"}},
       "Key kdesx : desx, 192 bits,  exportable,  encrypted"},
      {{{"Option: ", "4"}, {"Key Name (HSM) : ", "kaes"}, {"Option : ", "1"}, {"Exportable (y/[n]):", "y"}},
       "Key kaes : aes128, 128 bits,  exportable,  encrypted"},
      {{{"Option: ", "5"}, {"Key Name (HSM) : ", "karc4"}, {"Exportable (y/[n]):", "y"}},
       "Key karc4 : arc4, 128 bits,  exportable,  encrypted"},
      {{{"Option: ", "6"}, {"Key Name (HSM) : ", "khmac"}, {"Option : ", "4"}, {"Exportable (y/[n]):", ""}},
       "Key khmac : hmac-sha-256, 256 bits, not exportable,  encrypted"},
      {{{"Option: ", "16"},
        {"Key Name (HSM) : ", "krsa"},
        {"Option : ", "1"},
        {"Exportable (y/[n]):", "y"},
        {"Use public Exponent 3 (y/[n]):", "y"}},
       "Key krsa : rsa512, 512 bits,  exportable,  encrypted"},
      {{{"Option: ", "17"}, {"Key Name (HSM) : ", "kec"}, {"Option : ", "2"}, {"Option : ", "4"}, {"Exportable (y/[n]):", ""}},
       "Key kec : secp256k1, 256 bits, not exportable,  encrypted"},
      {{{"Option: ", "18"}, {"Key Name (HSM) : ", "ked"}, {"Option : ", "1"}, {"Exportable (y/[n]):", ""}},
       "Key ked : Ed25519, 256 bits, not exportable,  encrypted"},
  };
  // Every round starts and ends at the same menu, since Continue answers the pause after the
  // summary. A failed step stops the test here, because the totals and lists below count on all
  // nine keys.
  for (const auto& family : families) {
    ASSERT_TRUE(Walk(console, family.steps));
    ASSERT_TRUE(See(console, "Key created successfully."));
    ASSERT_TRUE(See(console, family.summary));
    ASSERT_TRUE(Continue(console));
  }
  // The exponent-3 key went out with the exportable and exponent-3 flags together.
  EXPECT_EQ(emu.Command("request-log-find " + EmulatorProcess::Encode(std::string("\x04\0\0\0\x01\x08\0\0krsa", 12))),
            "1");

  // A name longer than the HSM keeps is refused before anything is sent (never cut into another name).
  const int64_t creates = emu.Counter("requests.2");
  // Fifty characters are one more than the limit in the message. The creation counter read just
  // before is compared again after the refusal, so a request that was sent and then rejected by
  // the HSM would also fail the test.
  ASSERT_TRUE(Walk(console, {{"Option: ", "4"}, {"Key Name (HSM) : ", std::string(50, 'n')}}));
  ASSERT_TRUE(See(console, "Invalid name length. Must be at most 49 characters."));
  ASSERT_TRUE(Continue(console));
  EXPECT_EQ(emu.Counter("requests.2"), creates);

  // A size that is not offered creates nothing.
  ASSERT_TRUE(Walk(console, {{"Option: ", "2"}, {"Key Name (HSM) : ", "kbad"}, {"Option : ", "3"}}));
  // The answer 3 follows a valid name, so the name kbad has already been typed when the action is
  // cancelled. The object list further down checks that no object of that name came out of it.
  ASSERT_TRUE(See(console, "Operation cancelled!"));
  ASSERT_TRUE(Continue(console));

  // The slots take the names of existing objects, so this has to come after the loop that created
  // kdes and kaes.
  ASSERT_TRUE(Walk(console, {{"Option: ", "31"}, {"MAP Name (HSM) : ", "map1"}, {"Slot 1: ", "kdes"}, {"Slot 2: ", "kaes"}}));
  ASSERT_TRUE(See(console, "Map created successfully."));
  ASSERT_TRUE(Continue(console));
  // The answers mix given values with defaults so that the attributes screen can tell them apart
  // later: ENTER at CKA_TRUSTED must come back as yes, the n at CKA_WRAP_WITH_TRUSTED as no. The
  // label has twelve characters, more than the map list has room for.
  ASSERT_TRUE(Walk(console, {{"Option: ", "32"},
                             {"MAP Name (HSM) : ", "p11map"},
                             {"Target Object : ", "kaes"},
                             {"Associate(ENTER for none) : ", ""},
                             {"CKA_CLASS(hexa/[0x0]) : ", "3"},
                             {"CKA_APPLICATION(ENTER for none) : ", "app"},
                             {"CKA_ID(ENTER for none) : ", "abcde"},
                             {"CKA_LABEL(ENTER for none) : ", "a long label"},
                             {"CKA_TRUSTED([y]/n) : ", ""},
                             {"CKA_WRAP_WITH_TRUSTED([y]/n) : ", "n"},
                             {"CKA_LOCAL([y]/n) : ", ""},
                             {"CKA_KEY_GEN_MECHANISM(hexa/[0x0]) : ", "0x1080"},
                             {"CKA_CERTIFICATE_CATEGORY(n/[0]) : ", "2"}}));
  ASSERT_TRUE(See(console, "Map created successfully."));
  ASSERT_TRUE(Continue(console));
  // Leaves the creation menu. The numbers typed from here on belong to the main menu, where 2, 3,
  // 6 and 7 mean something else.
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}}));

  // The lists: every object with its type and flags, and the map with its target and cut label. A row
  // that cannot be read (the third) says so and the list goes on.
  emu.RefuseAfter(5000, 4, 2);
  // The refusal set up above is meant for the third row. In name order the list begins k3des,
  // kaes, karc4, so karc4 is the row that shows the error, and the rows after it must still be
  // printed.
  ASSERT_TRUE(Walk(console, {{"Option: ", "6"}}));
  // Nine keys from the loop plus map1 and p11map make eleven. The row that cannot be read is still
  // part of the total.
  ASSERT_TRUE(See(console, "Total of objects: 11"));
  ASSERT_TRUE(See(console, "Error listing users."));
  ASSERT_TRUE(See(console, "(5000)"));
  // Cuts the transcript at the last table header. Without this the search for kbad would find the
  // name as it was typed at the creation prompt, and the check that it is missing from the list
  // would fail.
  std::string list = console.transcript().substr(console.transcript().rfind("Name  "));
  EXPECT_NE(list.find(OnPty(ObjectRow("k3des", "3des168", "n", "n"))), std::string::npos) << list;
  EXPECT_NE(list.find(OnPty(ObjectRow("kdes", "des", "n", "y"))), std::string::npos);
  EXPECT_NE(list.find(OnPty(ObjectRow("map1", "map", "n", "n"))), std::string::npos);
  EXPECT_NE(list.find(OnPty(ObjectRow("p11map", "pkcs#11 map", "n", "n"))), std::string::npos);
  EXPECT_EQ(list.find("kbad"), std::string::npos);
  char error_row[128];
  // The error text takes the place of the type and keeps the columns aligned: "error (5000)" has
  // 12 characters and the empty %8s adds 8, which gives the 20 of the type column in ObjectRow.
  // There is no newline in it, so the search needs no OnPty.
  std::snprintf(error_row, sizeof error_row, "%-41s %-s (%d)%8s %-1s %-1s %-12s", "karc4", "error", 5000, "", "x", "x", "n/a");
  EXPECT_NE(list.find(error_row), std::string::npos) << list;
  ASSERT_TRUE(Continue(console));
  // This list holds the PKCS #11 maps alone: map1 is a map too, but the total is 1.
  ASSERT_TRUE(Walk(console, {{"Option: ", "7"}}));
  ASSERT_TRUE(See(console, "Total of objects: 1"));
  char map_row[160];
  // The label column is nine characters wide. "a long label" does not fit, so its first six
  // characters are kept and three dots fill the rest.
  std::snprintf(map_row, sizeof map_row, "%-34s %-34s %-9s\n", "p11map", "kaes", "a long...");
  EXPECT_NE(console.transcript().find(OnPty(map_row)), std::string::npos) << console.transcript();
  ASSERT_TRUE(Continue(console));

  // Attributes of the exponent-3 key and of the PKCS #11 map.
  ASSERT_TRUE(Walk(console, {{"Option: ", "3"}, {"Name (HSM) : ", "krsa"}}));
  ASSERT_TRUE(See(console, "Public exponent(hex) : 03\n"));
  ASSERT_TRUE(See(console, "Key size : 512 bits"));
  // The attributes screen asks "Option : " with a blank before the colon, the menus ask "Option:
  // ". The difference of one character shows which of the two the console is waiting at, so the
  // prompts must not be made alike here.
  ASSERT_TRUE(Walk(console, {{"Option : ", "0"}}));
  ASSERT_TRUE(Continue(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "3"}, {"Name (HSM) : ", "p11map"}}));
  // These are the answers given when p11map was created, read back from the HSM. See is called in
  // the order of the screen, so the order of this list matters as well.
  for (const char* line : {"CKA_CLASS : 0x3\n", "CKA_APPLICATION : app\n", "CKA_LABEL : a long label\n",
                           "CKA_ID : abcde\n", "CKA_TRUSTED : yes\n", "CKA_WRAP_WITH_TRUSTED : no\n",
                           "CKA_CERTIFICATE_CATEGORY : 2\n", "CKA_KEY_GEN_MECHANISM : 0x1080\n"}) {
    ASSERT_TRUE(See(console, line));
  }
  ASSERT_TRUE(Walk(console, {{"Option : ", "0"}}));
  ASSERT_TRUE(Continue(console));

  // Removal: ENTER at the confirmation keeps the object, y removes it.
  ASSERT_TRUE(Walk(console, {{"Option: ", "2"}, {"Name (HSM) : ", "kdes"}, {"Continue (y/[n]):", ""}}));
  ASSERT_TRUE(See(console, "Operation cancelled!"));
  ASSERT_TRUE(Continue(console));
  // obj-get serves as the test for existence: it throws an EmulatorError when the object is not
  // there, as the check after the confirmed removal shows.
  EXPECT_NO_THROW(emu.Command("obj-get owner=alice name=kdes"));
  // kdes still fills the first slot of map1 at this point. The removal is expected to succeed all
  // the same.
  ASSERT_TRUE(Walk(console, {{"Option: ", "2"}, {"Name (HSM) : ", "kdes"}, {"Continue (y/[n]):", "y"}}));
  ASSERT_TRUE(See(console, "kdes successfully removed."));
  ASSERT_TRUE(Continue(console));
  EXPECT_THROW(emu.Command("obj-get owner=alice name=kdes"), hsmemu::EmulatorError);
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}}));
  EXPECT_EQ(console.Wait(), 0);
}

// Three objects of different kinds go through the same attributes screen: a key, a certificate and
// a PKCS #7 object. They differ in what the screen shows and in what its editor asks. The
// transcript grows over the whole session, so the later checks first cut off what the earlier
// objects left in it.
TEST(ConsoleAttributes, CheckValueCertificateBlockAndMetadata) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  TempDir dir;
  const std::string aes_key = "009e604a6e419cd6a010ed980eea3d8a";
  PutObject(emu, "alice", "aes1", 7, FromHex(aes_key));
  // The slash binds tighter than the plus, so each dir / "name" is a complete path before it is
  // joined to the command. The error output is thrown away, and "ok" is printed only if openssl
  // succeeded, so comparing the output is also the check of its exit status.
  ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir / "k.pem" + " -out " + dir / "c.der" +
                  " -outform DER -days 30 -subj '/C=BR/O=Console Test/CN=attributes cert' 2>/dev/null && echo ok"),
            "ok\n");
  PutObject(emu, "alice", "cert1", 13, Slurp(dir / "c.der"));
  // Plain text is enough here, because the screen has to open for this object without a message it
  // could parse.
  PutObject(emu, "alice", "sig1", 14, "not really a PKCS #7 message");

  // A zone away from UTC makes the certificate times below a real check: with the console running
  // in UTC, local and universal time would look the same.
  PtyConsole console(Args(emu, "alice"), {{"TZ", "America/Sao_Paulo"}});
  ASSERT_TRUE(LogIn(console));

  // The check value of a key of known bytes is what OpenSSL computes.
  ASSERT_TRUE(Walk(console, {{"Option: ", "3"}, {"Name (HSM) : ", "aes1"}}));
  const std::string kcv = OpensslCheckValue("aes-128-ecb", aes_key, 16);
  // Six hexadecimal digits are the first three bytes of the check value. The length is tested
  // first so that a failed openssl run shows up here and not as a wrong line on the console's
  // screen.
  ASSERT_EQ(kcv.size(), 6u);
  ASSERT_TRUE(See(console, "KCV : " + kcv + "\n"));
  // 31 is 0x1F, the PKCS #11 key type for AES, printed in decimal.
  ASSERT_TRUE(See(console, "CKA_KEY_TYPE : 31\n"));  // metadata, from the HSM

  // Block, seen by the HSM; then the screen offers Unblock, and ENTER keeps it blocked.
  ASSERT_TRUE(See(console, " 1 - Block\n"));
  ASSERT_TRUE(Walk(console, {{"Option : ", "1"}, {"Confirm blocking object 'aes1' (y/[n]): ", "y"}}));
  ASSERT_TRUE(See(console, "Object 'aes1' successfully blocked."));
  // The state is read from the emulator and not from the screen, because a success message alone
  // would not prove that the request arrived. The same query follows each step: blocked=1 after
  // the block, still 1 after the declined unblock, 0 after the confirmed one.
  EXPECT_NE(emu.Command("obj-get owner=alice name=aes1").find("blocked=1"), std::string::npos);
  ASSERT_TRUE(Walk(console, {{"Press ENTER key to continue...", ""}}));
  ASSERT_TRUE(See(console, " 1 - Unblock\n"));
  ASSERT_TRUE(Walk(console, {{"Option : ", "1"}, {"Confirm unblocking object 'aes1' (y/[n]): ", ""}}));
  ASSERT_TRUE(See(console, "Operation cancelled!"));
  EXPECT_NE(emu.Command("obj-get owner=alice name=aes1").find("blocked=1"), std::string::npos);
  ASSERT_TRUE(Walk(console, {{"Press ENTER key to continue...", ""}, {"Option : ", "1"},
                             {"Confirm unblocking object 'aes1' (y/[n]): ", "y"}}));
  ASSERT_TRUE(See(console, "Object 'aes1' successfully unblocked."));
  EXPECT_NE(emu.Command("obj-get owner=alice name=aes1").find("blocked=0"), std::string::npos);

  // The metadata editor: ENTER skips, a label and an identifier are stored.
  std::vector<Step> edit = {{"Press ENTER key to continue...", ""}, {"Option : ", "2"}, {"CKA_SUBJECT [", ""}};
  // The steps are collected in the order in which the editor asks, and Walk expects them in that
  // order, so an added or moved attribute needs a change here too. The prompts are matched up to
  // the bracket because the current value follows it.
  for (const char* name : {"CKA_DERIVE [", "CKA_WRAP [", "CKA_UNWRAP [", "CKA_SIGN [", "CKA_VERIFY [", "CKA_ENCRYPT [",
                           "CKA_DECRYPT [", "CKA_OBJECT_ID ["}) {
    edit.push_back({name, ""});
  }
  // These two prompts are matched in full, empty brackets included, which also proves that neither
  // attribute had a value before the edit.
  edit.push_back({"CKA_LABEL [] (string) : ", "console label"});
  edit.push_back({"CKA_ID [] (hex) : ", "0A0B"});
  for (const char* name : {"CKA_SIGN_RECOVER [", "CKA_VERIFY_RECOVER [", "CKA_APPLICATION [", "CKA_TRUSTED [",
                           "CKA_JMIDP_SEC_DOMAIN [", "CKA_CERT_CATEGORY [", "CKA_KEY_GEN_MECHANISM [",
                           "CKA_WRAP_WITH_TRUSTED [", "HSM_ASSOCIATE ["}) {
    edit.push_back({name, ""});
  }
  // The editor ends with a pause, and the attributes screen, where the new label is looked for,
  // comes after it.
  edit.push_back({"Press ENTER key to continue...", ""});
  ASSERT_TRUE(Walk(console, edit));
  ASSERT_TRUE(See(console, "CKA_LABEL : console label\n"));
  // The stored metadata is read from the HSM itself. The identifier is kept as the hexadecimal
  // text that was typed, 0A0B, not as two raw bytes.
  std::string meta = EmulatorProcess::Decode(emu.Command("meta-get owner=alice name=aes1"));
  EXPECT_NE(meta.find("\"CKA_LABEL\":\"console label\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"CKA_ID\":\"0A0B\""), std::string::npos) << meta;
  ASSERT_TRUE(Walk(console, {{"Option : ", "0"}}));
  ASSERT_TRUE(Continue(console));

  // A certificate: the fields OpenSSL shows, times in UTC whatever the local zone.
  ASSERT_TRUE(Walk(console, {{"Option: ", "3"}, {"Name (HSM) : ", "cert1"}}));
  ASSERT_TRUE(See(console, "Change: "));
  // This snapshot has two uses: the certificate's fields are searched in it, and its length later
  // marks where the editor's output begins.
  std::string screen = console.transcript();
  // openssl prints "serial=" and the number. cut keeps what follows the equals sign and tr removes
  // the newline, so the value can be set into the expected row.
  std::string serial = Shell("openssl x509 -inform DER -in " + dir / "c.der" + " -noout -serial | cut -d= -f2 | tr -d '\\n'");
  EXPECT_NE(screen.find(OnPty("Serial Number : " + serial + "\n")), std::string::npos) << screen;
  // Each part of the name has a row of its own, and the second and third are indented by 29
  // blanks. Searching for the three rows as one text also checks their order and that nothing
  // stands between them.
  EXPECT_NE(screen.find(OnPty("      Subject : C=BR\n" + std::string(29, ' ') + "O=Console Test\n" +
                              std::string(29, ' ') + "CN=attributes cert\n")),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find(OnPty("       Issuer : C=BR\n")), std::string::npos);
  for (const char* which : {"startdate", "enddate"}) {
    std::string when = Shell("LC_ALL=C date -u -d \"$(openssl x509 -inform DER -in " + dir / "c.der" + " -noout -" +
                             which + " | cut -d= -f2)\" '+%Y-%b-%d %H:%M:%S GMT' | tr -d '\\n'");
    // An empty date would reduce the search text to "Valid from : " or "Valid to : ", which is
    // found whatever the time on the screen, so the check would pass without testing anything.
    ASSERT_FALSE(when.empty());
    EXPECT_NE(screen.find(std::string(which) == "startdate" ? "Valid from : " + when : "Valid to : " + when),
              std::string::npos)
        << when << "\n" << screen;
  }
  EXPECT_NE(screen.find("Public key algorithm : rsa2048 - 2048"), std::string::npos);
  // The editor never asks a certificate for its subject; three answers that are not hexadecimal end it
  // and nothing is stored, not even the answers given before.
  ASSERT_TRUE(Walk(console, {{"Option : ", "2"}, {"CKA_DERIVE [", ""}, {"CKA_WRAP [", ""}, {"CKA_UNWRAP [", ""},
                             {"CKA_SIGN [", "y"}, {"CKA_VERIFY [", ""}, {"CKA_ENCRYPT [", ""}, {"CKA_DECRYPT [", ""},
                             {"CKA_OBJECT_ID [", "zz"}, {"CKA_OBJECT_ID [", "0x1"}, {"CKA_OBJECT_ID [", "G"}}));
  // The pause must come straight after the third bad answer. The first two, "zz" and "0x1", each
  // bring the same question again.
  ASSERT_TRUE(See(console, "Press ENTER key to continue..."));
  // The transcript only grows, so the length of the earlier snapshot is the offset of the new
  // output. The cut is needed because the editing of aes1 left both prompts in the older part.
  std::string cert_screen = console.transcript().substr(screen.size());
  EXPECT_EQ(cert_screen.find("CKA_SUBJECT ["), std::string::npos);
  EXPECT_EQ(cert_screen.find("CKA_LABEL ["), std::string::npos);
  meta = EmulatorProcess::Decode(emu.Command("meta-get owner=alice name=cert1"));
  // CKA_SIGN was answered with y before the bad identifiers. That it is missing shows that the
  // editor stores its answers together at the end, not one by one.
  EXPECT_EQ(meta.find("\"CKA_SIGN\""), std::string::npos) << meta;
  // The pause has already been matched by the See above, so just the ENTER is sent. Continue would
  // wait for the prompt a second time.
  console.Answer("\r");
  ASSERT_TRUE(Walk(console, {{"Option : ", "0"}}));
  ASSERT_TRUE(Continue(console));

  // A PKCS #7 object has nothing to edit.
  ASSERT_TRUE(Walk(console, {{"Option: ", "3"}, {"Name (HSM) : ", "sig1"}, {"Option : ", "2"}}));
  ASSERT_TRUE(See(console, "Press ENTER to skip option"));
  ASSERT_TRUE(See(console, "Press ENTER key to continue..."));
  // The last occurrence is taken because aes1 and cert1 have printed the same line before.
  size_t skip = console.transcript().rfind("Press ENTER to skip option");
  // The editor's attribute prompts have a blank and a bracket before the current value, so the
  // absence of that pair after the heading means that no attribute was asked for.
  EXPECT_EQ(console.transcript().find(" [", skip), std::string::npos);
  console.Answer("\r");
  ASSERT_TRUE(Walk(console, {{"Option : ", "0"}}));
  ASSERT_TRUE(Continue(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}}));
  EXPECT_EQ(console.Wait(), 0);
}

// Alice's session stays open for the whole test while bob logs in and out beside it, so one grant
// is seen from both sides. Bob's own permission mask is read after the grant and after the
// removal, since neither may touch it.
TEST(ConsolePermissions, GrantListAndRemoveKeepTheTrusteesOwnBits) {
  const uint32_t bob_mask = 0x400 | 0x40;  // M of N and "List Users"
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}, {"bob", "secret", bob_mask}}});
  PtyConsole alice(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(alice));
  ASSERT_TRUE(Walk(alice, {{"Option: ", "7"},
                           {"Option: ", "1"},
                           {"User name: ", "bob"},
                           {"Create/Read (y/[n]): ", "y"},
                           {"Delete/Read (y/[n]): ", ""},
                           {"Update (y/[n]): ", "y"}}));
  ASSERT_TRUE(See(alice, "Permissions Create and Update on keys/objets of user 'alice' successfully granted to user 'bob'."));
  // The newline in front matters: "Read (y/[n]): " alone would also match the end of the
  // Create/Read and Delete/Read questions, which do appear.
  EXPECT_EQ(alice.transcript().find("\nRead (y/[n]): "), std::string::npos);  // Create includes reading
  // The mask is 0x440 before the grant and has to be the same number after it: the permissions
  // given on alice's objects are kept apart from bob's own.
  EXPECT_EQ(emu.GetUser("bob").mask, bob_mask);
  ASSERT_TRUE(Continue(alice));
  ASSERT_TRUE(Walk(alice, {{"Option: ", "3"}}));
  char row[128];
  // The yes in the first and in the last column come from the Create and Update answers. The
  // Delete question was answered with ENTER and gives a no.
  std::snprintf(row, sizeof row, "%-39s%-10s%-10s%-10s%-10s\n", "bob", "yes", "no", "no", "yes");
  ASSERT_TRUE(See(alice, row));
  ASSERT_TRUE(Continue(alice));

  {
    PtyConsole bob(Args(emu, "bob"));
    ASSERT_TRUE(LogIn(bob));
    // Option 4 is the view from the other side: the row names alice, whose objects bob may use,
    // with the same four values that alice saw for bob.
    ASSERT_TRUE(Walk(bob, {{"Option: ", "7"}, {"Option: ", "4"}}));
    std::snprintf(row, sizeof row, "%-39s%-10s%-10s%-10s%-10s\n", "alice", "yes", "no", "no", "yes");
    ASSERT_TRUE(See(bob, row));
    ASSERT_TRUE(Continue(bob));
    ASSERT_TRUE(Walk(bob, {{"Option: ", ""}, {"Option: ", "0"}}));  // ENTER leaves the sub-menu
    EXPECT_EQ(bob.Wait(), 0);
  }

  // Alice is still in the permissions menu, where Continue left her before bob logged in, so this
  // 2 is not the removal option of the main menu.
  ASSERT_TRUE(Walk(alice, {{"Option: ", "2"}, {"User name: ", "bob"}}));
  ASSERT_TRUE(See(alice, "Permissions to user 'bob' keys/objets of user 'alice' successfully removed."));
  EXPECT_EQ(emu.GetUser("bob").mask, bob_mask);
  ASSERT_TRUE(Continue(alice));
  ASSERT_TRUE(Walk(alice, {{"Option: ", "3"}}));
  ASSERT_TRUE(See(alice, "Press ENTER key to continue..."));
  // The search starts at the last table header, because the first list did contain bob. The blanks
  // after the name match a padded table row and not the messages, where the name is followed by a
  // quote.
  EXPECT_EQ(alice.transcript().find("bob      ", alice.transcript().rfind("Trustee")), std::string::npos);
  alice.Answer("\r");
  // A user that does not exist: reported, nothing sent.
  ASSERT_TRUE(Walk(alice, {{"Option: ", "1"}, {"User name: ", "nobody"}}));
  ASSERT_TRUE(See(alice, "Error adding permission."));
  ASSERT_TRUE(Continue(alice));
  ASSERT_TRUE(Walk(alice, {{"Option: ", ""}, {"Option: ", "0"}}));
  EXPECT_EQ(alice.Wait(), 0);
  // One request for the grant and one for the removal. A third would mean that the attempt for the
  // unknown user was sent to the HSM.
  EXPECT_EQ(emu.Counter("requests.23"), 2);
}

TEST(ConsoleObjectBackup, RestoredUnderANewNameAndRefusedByAnotherMasterKey) {
  // Both emulators get the same iteration count, so the refusal at the end cannot come from a
  // difference in this setting.
  const std::vector<std::pair<std::string, std::string>> fast = {{"backup-kdf-iterations", "1000"}};
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}, .extra = fast});
  auto other = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}, .name = "other-hsm", .extra = fast});
  TempDir dir;
  PutObject(emu, "alice", "aes1", 7, std::string("0123456789abcdef"));
  const std::string file = dir / "aes1.bak";
  {
    PtyConsole console(Args(emu, "alice"));
    ASSERT_TRUE(LogIn(console));
    // The first password has seven characters and is refused, so the same prompt comes again
    // before the confirmation is asked.
    ASSERT_TRUE(Walk(console, {{"Option: ", "8"},
                               {"Name (HSM) : ", "aes1"},
                               {"Password: ", "short12", true},
                               {"Password: ", "backup-password", true},
                               {"Confirm password: ", "backup-password", true},
                               {"Local file to save backup: ", file}}));
    ASSERT_TRUE(See(console, "Backup created successfully."));
    ASSERT_TRUE(Continue(console));
    struct stat st{};
    // The mode is meaningful only if the file exists, hence the assertion before it. Masking with
    // 0777 drops the file type bits, and 0600 leaves reading and writing to the owner alone.
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The restored key gets a name of its own, so both keys exist side by side and their check
    // values can be compared below.
    ASSERT_TRUE(Walk(console, {{"Option: ", "9"},
                               {"Continue backup restoring (y/[n]): ", "y"},
                               {"Local file to read key backup: ", file},
                               {"Password: ", "backup-password", true},
                               {"Restored key id (HSM): ", "aes2"}}));
    ASSERT_TRUE(See(console, "Key aes2 : aes128, 128 bits, not exportable,  encrypted"));
    ASSERT_TRUE(See(console, "Backup restored successfully."));
    ASSERT_TRUE(Continue(console));
    // The same key: the same check value.
    std::string kcv[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(Walk(console, {{"Option: ", "3"}, {"Name (HSM) : ", i == 0 ? "aes1" : "aes2"}}));
      ASSERT_TRUE(See(console, "KCV : "));
      // Waiting for the end of the line makes sure that the whole value has arrived. After the
      // label alone the six digits might not be in the transcript yet.
      ASSERT_TRUE(console.Expect("\n"));
      // "KCV : " is six characters long, and so is the value after it. The last occurrence is
      // needed in the second round, when the value of aes1 is also in the transcript.
      size_t at = console.transcript().rfind("KCV : ") + 6;
      kcv[i] = console.transcript().substr(at, 6);
      ASSERT_TRUE(Walk(console, {{"Option : ", "0"}}));
      ASSERT_TRUE(Continue(console));
    }
    EXPECT_EQ(kcv[0], kcv[1]);
    // Equality alone would also hold if both values were wrong in the same way, so one of them is
    // compared with the value computed from the known key bytes.
    EXPECT_EQ(kcv[0], OpensslCheckValue("aes-128-ecb", hsmemu::ToHex("0123456789abcdef"), 16));
    // An existing file answered with ENTER stays as it was.
    std::string before = Slurp(file);
    // The question about the existing file comes last, after both passwords, and ENTER means no.
    // Using aes2 for this backup changes nothing in the file, as the comparison with the earlier
    // content shows.
    ASSERT_TRUE(Walk(console, {{"Option: ", "8"},
                               {"Name (HSM) : ", "aes2"},
                               {"Password: ", "backup-password", true},
                               {"Confirm password: ", "backup-password", true},
                               {"Local file to save backup: ", file},
                               {"File already exists, overwrite (y/[n]): ", ""}}));
    ASSERT_TRUE(See(console, "Operation cancelled!"));
    EXPECT_EQ(Slurp(file), before);
    ASSERT_TRUE(Continue(console));
    ASSERT_TRUE(Walk(console, {{"Option: ", "0"}}));
    EXPECT_EQ(console.Wait(), 0);
  }
  // The same file and the correct password, but another HSM. The name aes1 is free there, so the
  // refusal is not a clash of names.
  PtyConsole console(Args(other, "alice"));
  ASSERT_TRUE(LogIn(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "9"},
                             {"Continue backup restoring (y/[n]): ", "y"},
                             {"Local file to read key backup: ", file},
                             {"Password: ", "backup-password", true},
                             {"Restored key id (HSM): ", "aes1"}}));
  ASSERT_TRUE(See(console, "Error restoring backup."));
  ASSERT_TRUE(See(console, "(5306)"));
  ASSERT_TRUE(Continue(console));
  ASSERT_TRUE(Walk(console, {{"Option: ", "0"}}));
  EXPECT_EQ(console.Wait(), 0);
  EXPECT_THROW(other.Command("obj-get owner=alice name=aes1"), hsmemu::EmulatorError);
}

// End of input at any question of these screens ends the action and then the run, which exits 0.
TEST(ConsoleKeysEndOfInput, EveryQuestionEndsTheRun) {
  // One emulator serves all the cases, so what one case creates is still there for the next, and
  // the object count at the end covers all of them.
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  PutObject(emu, "alice", "aes1", 7, std::string(16, 'k'));
  // Each input starts with the login password and stops where the question under test would need
  // an answer. The case "key size" already names k1 but ends before the key is made, so
  // "exportable" can create it under the same name.
  const struct {
    const char* what;
    std::string input;
    const char* seen;
  } cases[] = {
      {"key name", "secret\n1\n4\n", "Key Name (HSM) : "},
      {"key size", "secret\n1\n4\nk1\n", "Option : "},
      {"exportable", "secret\n1\n4\nk1\n1\n", "Key k1 : aes128"},
      {"remove confirmation", "secret\n2\naes1\n", "Operation cancelled!"},
      {"attributes option", "secret\n3\naes1\n", "Operation cancelled!"},
      {"metadata editor", "secret\n3\naes1\n2\n", "CKA_SUBJECT ["},
      {"permission user", "secret\n7\n1\n", "User name: "},
      {"permission question", "secret\n7\n1\nalice\n", "Create/Read (y/[n]): "},
      {"backup password", "secret\n8\naes1\n", "Operation cancelled!"},
      {"restore question", "secret\n9\n", "Operation cancelled!"},
  };
  // The input goes through a pipe and not a terminal, because the end of a pipe is a plain end of
  // input at a chosen place.
  for (const auto& c : cases) {
    auto run = RunWithPipes(Args(emu, "alice"), c.input);
    EXPECT_EQ(run.exit_code, 0) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.seen), std::string::npos) << c.what << "\n" << run.output;
  }
  // Nothing was made or removed on the way.
  EXPECT_NO_THROW(emu.Command("obj-get owner=alice name=aes1"));
  EXPECT_EQ(emu.Command("obj-count"), "2");  // aes1 and k1 (whose exportable question took its default)
}

}  // namespace
}  // namespace kelcon_test

namespace kelcon_test {
namespace {

// Counts the places where the text occurs. The search resumes one character after each match, so
// overlapping matches count too: "aa" is found in "aaa" at 0 and at 1, which gives 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// "Trust Relations" of every user pauses after the 11th user's tables; of one unknown user it lists nothing.
TEST(ConsoleTrustRelations, AllUsersPageAfterTheEleventhAndAnUnknownUser) {
  // Ten users stay below the eleven blocks of a page, twelve go past them. Alice is one of the
  // users, so the loop below starts at 1 and adds nine or eleven more.
  for (int users : {10, 12}) {
    auto emu = hsmemu::EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
    for (int i = 1; i < users; ++i) emu.AddUser({"user" + std::to_string(i), "secret", 0});
    // ENTER at the question (every user), at the page pause (12 users), at the action's pause, then 0.
    auto run = RunWithPipes(Args(emu, "alice"), users == 12 ? "secret\n20\n\n\n\n0\n" : "secret\n20\n\n\n0\n");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("Total of users: " + std::to_string(users)), std::string::npos) << run.output;
    // The pause after the action, and for 12 users one more after the 11th block.
    EXPECT_EQ(Count(run.output, "Press ENTER key to continue..."), users == 12 ? 2u : 1u) << run.output;
    // The heading of each user's block starts with this text, so the count shows that the page
    // pause neither drops a user nor prints one twice.
    EXPECT_EQ(Count(run.output, "User '"), static_cast<size_t>(users));
    // Checked in one of the two rounds, as the number of users does not matter for a name that is
    // not among them. Here the missing table is the proof that nothing was listed.
    if (users == 12) {
      run = RunWithPipes(Args(emu, "alice"), "secret\n20\nnobody\n\n0\n");
      EXPECT_NE(run.output.find("Error listing users."), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("Trustee"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kelcon_test
