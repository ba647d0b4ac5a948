// The PUK store: the record codec against openssl's RC4 and a short Python RC4, PUK generation, the form
// rules of the set-up dialogs, and the records on the emulator (create, read, re-key, the date).
#include "core/admin/puk_store.h"

#include <gtest/gtest.h>

#include <set>

#include "core/device/mi_client.h"
#include "core/scrambler.h"
#include "core/settings/csp_settings.h"
#include "core/setup/forms.h"
#include "core/util/text.h"
#include "support/device_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;

// Upper case, as in the records, so that results can be compared as plain strings.
std::string Hex(std::string_view s) { return BytesToHexUpper(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }

TEST(PukRecords, CodecIsRc4UnderSecretAndUserTwice) {
  TempDir dir;
  // User and secret of 8 characters together: the key is 16 bytes, what `openssl enc -rc4` takes.
  const std::string user = "joao", secret = "pw12", payload = "ABCD-EFGH-JKLM-NPQR";
  // The plain text of a record is the user, the separator and the payload; the user is therefore
  // part of both the key and the text.
  WriteText(dir.path + "/text", user + "==+==+==" + payload);
  // The key is "pw12joaopw12joao". RC4 sits in OpenSSL 3's legacy provider, which has to be loaded
  // by name. The rest of the pipeline turns the raw output into one line of upper-case hex.
  const std::string openssl =
      RunCommand("openssl enc -rc4 -provider legacy -provider default -nosalt -K " + Hex(secret + user + secret + user) +
                 " -in " + dir.path + "/text | od -An -tx1 | tr -d ' \\n' | tr a-f A-F");
  EXPECT_EQ(EncodePukRecord(user, payload, secret), openssl);

  // Other lengths against a ten-line RC4 in Python.
  const std::string rc4 =
      "import sys\n"
      "def rc4(k, d):\n"
      "    s = list(range(256)); j = 0\n"
      "    for i in range(256):\n"
      "        j = (j + s[i] + k[i % len(k)]) % 256; s[i], s[j] = s[j], s[i]\n"
      "    i = j = 0; out = bytearray()\n"
      "    for c in d:\n"
      "        i = (i + 1) % 256; j = (j + s[i]) % 256; s[i], s[j] = s[j], s[i]\n"
      "        out.append(c ^ s[(s[i] + s[j]) % 256])\n"
      "    return bytes(out)\n"
      "u, p, x = (a.encode('latin-1') for a in sys.argv[1:4])\n"
      "sys.stdout.write(rc4((x + u) * 2, u + b'==+==+==' + p).hex().upper())\n";
  WriteText(dir.path + "/rc4.py", rc4);
  // Key lengths that the openssl command cannot take: "K" and "a" give the 4 bytes "KaKa", while
  // "secret" and the 16-character user give 44. The values go into the shell command unquoted, so
  // new rows must be free of blanks and shell characters.
  for (const auto &[u, p, x] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"alice", "s3nha-longa", "WXYZ-2345-ABCD-EFGH"}, {"a", "12345678", "K"}, {"fennik-user-16ch", "p", "secret"}}) {
    EXPECT_EQ(EncodePukRecord(u, p, x), RunCommand("python3 " + dir.path + "/rc4.py " + u + " " + p + " " + x));
  }

  // Here the password is the payload and the PUK the secret, the reverse of the first case. The
  // codec does not care which is which.
  const std::string record = EncodePukRecord("alice", "senha-atual", "WXYZ-2345-ABCD-EFGH");
  EXPECT_EQ(DecodePukRecord(record, "alice", "WXYZ-2345-ABCD-EFGH"), "senha-atual");
  EXPECT_EQ(DecodePukRecord(record, "alice", "WXYZ-2345-ABCD-EFGJ"), "") << "a wrong secret";
  EXPECT_EQ(DecodePukRecord(record, "bob", "WXYZ-2345-ABCD-EFGH"), "") << "another user's record";
  // "G" is not a hex digit; malformed input gives an empty string, just as a wrong key does.
  EXPECT_EQ(DecodePukRecord("0G", "alice", "x"), "");
  // One byte of user, 8 of separator and 503 of payload make 512, one more than fits.
  EXPECT_EQ(EncodePukRecord("u", std::string(503, 'p'), "s"), "") << "text over 511 bytes";
}

TEST(PukRecords, NewPuksUseTheWholeAlphabetAndNothingElse) {
  std::set<char> seen;
  // 5000 PUKs draw 80,000 characters, about 2,500 for each of 32 symbols, so a symbol missing by
  // chance is practically impossible.
  for (int i = 0; i < 5000; ++i) {
    const std::string puk = NewPuk();
    ASSERT_EQ(puk.size(), 19u);
    // Four groups of four characters joined by hyphens at positions 4, 9 and 14: 16 + 3 = 19.
    for (size_t k = 0; k < puk.size(); ++k) {
      if (k == 4 || k == 9 || k == 14) {
        ASSERT_EQ(puk[k], '-');
      } else {
        ASSERT_NE(kPukAlphabet.find(puk[k]), std::string_view::npos) << puk;
        seen.insert(puk[k]);
      }
    }
  }
  EXPECT_EQ(seen.size(), 32u);
}

TEST(SetUpForms, Rules) {
  // Initialisation passwords have 6 to 42 characters and must match their repetition. A line break
  // or a euro sign is refused, while accented Portuguese letters pass.
  const struct {
    std::string p, r;
    bool ok;
  } init[] = {{"12345", "12345", false},  {"123456", "123456", true},        {"123456", "123457", false},
              {std::string(42, 'p'), std::string(42, 'p'), true},             {std::string(43, 'p'), std::string(43, 'p'), false},
              {"abc\ndef", "abc\ndef", false}, {"senha€€", "senha€€", false}, {"açaí-ção", "açaí-ção", true}};
  for (const auto &c : init) EXPECT_EQ(InitPasswordAcceptable(c.p, c.r), c.ok) << c.p;
  // The first user's password has narrower limits, 8 to 15 characters. The ID may not be empty,
  // contain a slash or reach 16 characters.
  const struct {
    std::string id, p, r;
    bool ok;
  } first[] = {{"alice", "1234567", "1234567", false},      {"alice", "12345678", "12345678", true},
               {"", "12345678", "12345678", false},         {"alice", "12345678", "12345679", false},
               {"alice", std::string(15, 'p'), std::string(15, 'p'), true},
               {"alice", std::string(16, 'p'), std::string(16, 'p'), false},
               {"alice", "1234\n5678", "1234\n5678", false}, {"a/b", "12345678", "12345678", false},
               {std::string(16, 'u'), "12345678", "12345678", false}};
  for (const auto &c : first) EXPECT_EQ(FirstUserAcceptable(c.id, c.p, c.r), c.ok) << c.id << " " << c.p;
}

// A device with `fennikpuk` and alice, the CSP settings naming alice.
struct StoreHome : DeviceHome {
  hsmemu::EmulatorProcess emu;
  StoreHome()
      : emu(StartEmulator({{"alice", "alice-pw", 0xFF}, {kPukUser, kPukStorePassword, 0x5F}})) {
    // Host and credentials are put in the settings before the network client is initialised.
    EXPECT_TRUE(SetCSPHost(emu.host()));
    EXPECT_TRUE(SetCSPIniUserAndPassword("alice", "alice-pw"));
    EXPECT_EQ(InitNetworkClient(), 0);
  }
};

TEST(PukRecords, OnTheDevice) {
  StoreHome home;
  EXPECT_EQ(CreatePukRecords("alice", "alice-pw", "ABCD-EFGH-JK12", {}), "") << "a PUK of 14 characters";
  // 18 and 20 lie on either side of the one accepted length, 19. The empty object list below shows
  // that a refused PUK leaves no partial record behind.
  EXPECT_EQ(CreatePukRecords("alice", "alice-pw", std::string(18, 'A'), {}), "");
  EXPECT_EQ(CreatePukRecords("alice", "alice-pw", std::string(20, 'A'), {}), "");
  EXPECT_EQ(home.emu.Command("obj-list owner=fennikpuk"), "") << "nothing written";
  EXPECT_FALSE(ReadPukRecords("alice", "alice-pw")) << "no records yet";

  // With no PUK given, a new one is made and returned; the caller needs it because later steps
  // pass it back in.
  const std::string puk = CreatePukRecords("alice", "alice-pw", {}, {});
  ASSERT_EQ(puk.size(), 19u);
  EXPECT_TRUE(ReadPukRecords("alice", "alice-pw"));
  EXPECT_FALSE(ReadPukRecords("alice", "other-pw"));
  // A given PUK is used as it is, and records that already exist do not make the call fail.
  EXPECT_EQ(CreatePukRecords("alice", "alice-pw", puk, {}), puk) << "the same records again";

  // The new password comes before the old one. No PUK is passed: the old password has to be enough
  // to renew the records, and the PUK the user has on paper stays valid.
  ASSERT_TRUE(RekeyPukRecords("alice", "alice-new", "alice-pw"));
  EXPECT_TRUE(ReadPukRecords("alice", "alice-new"));
  EXPECT_FALSE(ReadPukRecords("alice", "alice-pw"));
  DeviceSession session;
  ASSERT_EQ(OpenPukSession(session), 0);
  // The record is opened with the PUK instead of the password and yields the new password, which
  // is what makes recovery possible after a change.
  EXPECT_EQ(ReadPukRecord(session.get(), "alice", puk, 1357, "alice_pwd"), "alice-new") << "the same PUK opens it";
  // By now the current password is "alice-new"; a wrong one must not re-key anything.
  EXPECT_FALSE(RekeyPukRecords("alice", "x", "wrong"));
}

TEST(PukRecords, InstallationDateIsWrittenOnce) {
  StoreHome home;
  StoreInstallationDate();
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const std::string today = FormatDate(local);
  // Without an argument FormatDate uses the current local time, so it has to agree with the date
  // worked out by hand above.
  EXPECT_EQ(FormatDate(), today);
  DeviceSession session;
  ASSERT_EQ(OpenPukSession(session), 0);
  StagingRecord record;
  ASSERT_EQ(ReadDeviceObject(session.get(), "datainstalacao", &record), 0);
  EXPECT_EQ(std::string(record.bytes.begin(), record.bytes.end()), today);
  // The log is written in Windows-1252, hence the bytes E7 and E3 for "ç" and "ã" in the searched
  // text.
  EXPECT_NE(Slurp(home.Zubera("assistentefennik.log")).find("A data de instala\xe7\xe3o foi salva dentro do Fennik [" + today + "]"),
            std::string::npos);
}

}  // namespace
}  // namespace fennik
