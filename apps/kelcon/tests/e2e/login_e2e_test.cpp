// The console's start and login against the emulator, on a pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "qelvo/version.h"
#include "e2e_common.h"

namespace kelcon_test {
namespace {

using hsmemu::EmulatorProcess;

// One password scheme of the emulator and the password that alice has under it.
struct SchemeCase {
  const char* scheme;
  const char* password;
};

class ConsolePasswordLogin : public testing::TestWithParam<SchemeCase> {};

// Runs once for each scheme. The first half follows the screen from the banner to the menu and out
// again. The second half looks at what the emulator counted and logged, which is complete only
// after the console has ended.
TEST_P(ConsolePasswordLogin, LogsInShowsTheHeaderAndLeaves) {
  auto emu =
      EmulatorProcess::Start({.scheme = GetParam().scheme, .users = {{"alice", GetParam().password, kOperator}}});
  emu.Command("request-log on");
  PtyConsole console(Args(emu, "alice"));
  ASSERT_TRUE(console.Expect(std::string("Zubera - Remote Management Console v. ") + QELVO_VERSION_TEXT)) << console.transcript();
  ASSERT_TRUE(console.Expect(std::string("Library qelvolib version  ") + QELVO_VERSION_TEXT + ".\r\n")) << console.transcript();
  ASSERT_TRUE(console.Expect("HSM Zubera IP : " + emu.host())) << console.transcript();
  ASSERT_TRUE(console.Expect("HSM User ID : alice")) << console.transcript();
  ASSERT_TRUE(console.Expect("HSM User Password :")) << console.transcript();
  // The answer must not be sent before the echo is off. A password typed too early would be echoed
  // by the terminal, and the check that it is not in the transcript would fail.
  ASSERT_TRUE(console.WaitForNoEcho());
  console.Answer(std::string(GetParam().password) + "\r");
  ASSERT_TRUE(console.Expect("Connecting...")) << console.transcript();
  // The letter after the address shows the kind of connection: e here, where no option was given,
  // and c in the access token test, which passes "-c".
  ASSERT_TRUE(console.Expect("HSM " + emu.host() + " e - Engine 4.2.0.0 SN EMU0001 - ID alice"))
      << console.transcript();
  ASSERT_TRUE(console.Expect("Main Menu")) << console.transcript();
  ASSERT_TRUE(console.Expect("Option: ")) << console.transcript();
  console.Answer("0\r");
  EXPECT_EQ(console.Wait(), 0) << console.transcript();

  EXPECT_EQ(console.transcript().find("recommended"), std::string::npos);
  // The search covers the whole transcript, from the first prompt to the exit, so a later screen
  // that printed the password would be noticed too.
  EXPECT_EQ(console.transcript().find(GetParam().password), std::string::npos);
  EXPECT_EQ(emu.Counter("logins.password"), 1);
  EXPECT_EQ(emu.Counter("requests.15"), 1);  // the salt
  // The login digest is computed by the console: no hash request carries the password to the HSM.
  for (const char* hash_request : {"requests.10", "requests.11", "requests.12"}) {
    EXPECT_EQ(emu.Counter(hash_request), 0) << hash_request;
  }
  // No request on the wire carries the password; the user name, which requests do carry, is found.
  EXPECT_EQ(emu.Command("request-log-find " + EmulatorProcess::Encode(GetParam().password)), "0");
  // This is the control for the search above: a log that had recorded nothing would give 0 for the
  // password as well.
  EXPECT_NE(emu.Command("request-log-find alice"), "0");
  // The console may have exited before the emulator has noted the closed session, so the test
  // waits for the zero and does not read the counter just once.
  emu.WaitCounter("sessions_open", 0, "eq");
}

// The last argument turns the scheme into the test's name. GoogleTest requires such names to be
// unique and to consist of letters, digits and underscores, which a new scheme's text has to
// respect. The md5 password is exactly sixteen characters long.
INSTANTIATE_TEST_SUITE_P(Schemes, ConsolePasswordLogin,
                         testing::Values(SchemeCase{"md5", "sixteen-chars-ok"}, SchemeCase{"sha3", "secret"},
                                         SchemeCase{"cmac", "another secret"}),
                         [](const auto& info) { return std::string(info.param.scheme); });

TEST(ConsoleLogin, WrongPasswordEndsWithTheLibraryCode) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  PtyConsole console(Args(emu, "alice", {"-c"}));
  ASSERT_TRUE(console.Expect("HSM User Password :"));
  ASSERT_TRUE(console.WaitForNoEcho());
  console.Answer("wrong\r");
  ASSERT_TRUE(console.Expect("Error opening session.")) << console.transcript();
  // A process can return just eight bits, so the exit status is the library's code modulo 256:
  // 5002 - 19 * 256 = 138. The full number is therefore looked for on the screen.
  EXPECT_EQ(console.Wait(), 5002 & 0xFF);
  EXPECT_NE(console.transcript().find("(5002)"), std::string::npos);
}

TEST(ConsoleLogin, TerminalIsGivenBackAsItWas) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  {
    // Ctrl+C typed at the password cancels it: no login attempt goes out (each one would count
    // towards blocking the user); the terminal echoes again afterwards.
    PtyConsole console(Args(emu, "alice"));
    ASSERT_TRUE(console.Expect("HSM User Password :"));
    ASSERT_TRUE(console.WaitForNoEcho());
    // While the password is read, the console gets the Ctrl+C byte as an ordinary character and no
    // signal is raised. That is why this run ends with its own status 1, while the one below is
    // ended by a real SIGINT. The three letters before it appear as three stars.
    console.Answer("sec\x03");
    ASSERT_TRUE(console.Expect("***")) << console.transcript();
    ASSERT_TRUE(console.Expect("Operation cancelled!")) << console.transcript();
    EXPECT_EQ(console.Wait(), 1);
    // The settings belong to the terminal and outlive the process, so they can still be examined
    // after the console has ended.
    EXPECT_TRUE(console.TerminalIsCooked());
    EXPECT_EQ(emu.Counter("requests.17"), 0);
    EXPECT_EQ(emu.Counter("login_failures"), 0);
  }
  {
    // Stopped by a signal while the password is read: the terminal settings come back first.
    PtyConsole console(Args(emu, "alice"));
    ASSERT_TRUE(console.Expect("HSM User Password :"));
    ASSERT_TRUE(console.WaitForNoEcho());
    // Shows that the settings really were changed at this moment. Otherwise the last check of this
    // block would also pass if the console had never touched them.
    EXPECT_FALSE(console.TerminalIsCooked());
    kill(console.pid(), SIGINT);
    EXPECT_EQ(console.Wait(), -1);  // ended by the signal
    EXPECT_TRUE(console.TerminalIsCooked());
  }
}

TEST(ConsoleLogin, OneTimePasswordFromTheHsmList) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  // A single one-time password is in the list. The login uses it up, which is why the count is 0
  // afterwards and the second run has nothing valid to offer.
  emu.AddOtp("alice", "482913");
  PtyConsole console(Args(emu, "alice", {"-o"}));
  ASSERT_TRUE(console.Expect("HSM User Password :"));
  ASSERT_TRUE(console.WaitForNoEcho());
  console.Answer("secret\r");
  ASSERT_TRUE(console.Expect("OTP [optional, ENTER for none] : ")) << console.transcript();
  console.Answer("482913\r");
  ASSERT_TRUE(console.Expect("Option: ")) << console.transcript();
  console.Answer("0\r");
  EXPECT_EQ(console.Wait(), 0);
  EXPECT_EQ(emu.Counter("logins.otp"), 1);
  EXPECT_EQ(emu.GetUser("alice").otps, 0);

  // The same one-time password again is a replay.
  PtyConsole again(Args(emu, "alice", {"-o"}));
  ASSERT_TRUE(again.Expect("HSM User Password :"));
  ASSERT_TRUE(again.WaitForNoEcho());
  again.Answer("secret\r");
  ASSERT_TRUE(again.Expect("OTP [optional, ENTER for none] : "));
  again.Answer("482913\r");
  ASSERT_TRUE(again.Expect("Error opening session.")) << again.transcript();
  // 5122 - 20 * 256 = 2, a different code from that of a wrong password.
  EXPECT_EQ(again.Wait(), 5122 & 0xFF);
}

// Lays out a token of 32 bytes: the user name from byte 0, filled up with zero bytes, and the key
// from byte 16. For "alice" the bytes 5 to 15 are zero. The name may have at most 16 characters,
// or the key overwrites its end, and the key must have exactly 16 to keep the length at 32.
std::string TokenBytes(const std::string& user, const std::string& key) {
  std::string token(32, '\0');
  token.replace(0, user.size(), user);
  token.replace(16, 16, key);
  return token;
}

// The bytes go through a file because a token contains zero bytes, which cannot be part of a
// command line. With -A openssl writes one line without a newline, so the text can be used as an
// argument as it is.
std::string Base64(const std::string& bytes) {
  TempDir dir;
  WriteText(dir / "t", bytes);
  std::string text = Shell("openssl base64 -A -in " + dir / "t");
  return text;
}

// The token is neither in the process's arguments nor, in any part, on the screen or in the library's log
// at its most verbose: its user field (here "alice") is half of it, and a mark stands for it.
TEST(ConsoleLogin, AccessTokenHidesItselfFromTheArgumentsTheScreenAndTheLog) {
  std::string token = TokenBytes("alice", "0123456789ABCDEF");
  auto emu = EmulatorProcess::Start(
      {.users = {{"alice", "secret", kOperator}}, .tokens = {{token, kOperator, "alice", false}}});
  std::string text = Base64(token);
  // An empty text is found in every string, so the check of the process's arguments further down
  // would fail for the wrong reason if openssl had produced nothing.
  ASSERT_FALSE(text.empty());
  TempDir logs;
  // "ignored-word" stands after the token in the arguments and is looked for again later. The log
  // variables send the library's log to a directory of this test, so the files found there come
  // from this run.
  PtyConsole console({emu.host(), "-a", text, "-c", "ignored-word", "-p", std::to_string(emu.port())},
                     {{"HSM_LOG_PATH", logs / "lib.log"}, {"HSM_LOG_LEVEL", "3"}, {"HSM_LOG_FLUSH", "1"}});
  ASSERT_TRUE(console.Expect("HSM User ID : (access token)")) << console.transcript();
  ASSERT_TRUE(console.Expect("Using access token authentication.")) << console.transcript();
  ASSERT_TRUE(console.Expect("HSM " + emu.host() + " c - Engine 4.2.0.0 SN EMU0001 - AT (access token)"))
      << console.transcript();
  ASSERT_TRUE(console.Expect("Option: ")) << console.transcript();
  EXPECT_EQ(console.transcript().find("alice"), std::string::npos) << console.transcript();
  // The token is gone from the process's argument text while the console runs.
  std::string cmdline = Slurp("/proc/" + std::to_string(console.pid()) + "/cmdline");
  // The word after the token must still be there. This proves that the arguments were read, and
  // that removing the token left those behind it intact. The reading has to happen before the 0 is
  // typed, as the entry in /proc disappears with the process.
  EXPECT_NE(cmdline.find("ignored-word"), std::string::npos);
  EXPECT_EQ(cmdline.find(text), std::string::npos);
  console.Answer("0\r");
  EXPECT_EQ(console.Wait(), 0);
  EXPECT_EQ(emu.Counter("logins.token"), 1);
  EXPECT_EQ(emu.Counter("requests.15"), 0);  // no password, no digest
  std::string log;
  // Read after the console has ended, when the log is complete. The files in the directory are
  // joined, so the test does not depend on the names the library gives them.
  for (const auto& entry : std::filesystem::directory_iterator(logs.path())) log += Slurp(entry.path().string());
  EXPECT_NE(log.find("user_name=\"(access token)\""), std::string::npos) << log;
  EXPECT_NE(log.find("user_id=\"(access token)\""), std::string::npos) << log;  // its own permissions, asked for
  // The two halves of the token are searched for as text and as hexadecimal. "alice" is
  // 616C696365, in both cases of the letters. The last entry is the key's first ten characters,
  // whose codes 30 to 39 contain no letters and need one form only.
  for (const std::string& part : {std::string("alice"), std::string("616C696365"), std::string("616c696365"),
                                  std::string("0123456789ABCDEF"), std::string("30313233343536373839")}) {
    EXPECT_EQ(log.find(part), std::string::npos) << part;
  }
}

TEST(ConsoleLogin, ExpiredAccessTokenIsRefusedWithoutAPasswordChange) {
  std::string token = TokenBytes("alice", "FEDCBA9876543210");
  // The last value of the token entry is true here and false in the test above. It makes the token
  // an expired one.
  auto emu = EmulatorProcess::Start(
      {.users = {{"alice", "secret", kOperator}}, .tokens = {{token, kOperator, "alice", true}}});
  PtyConsole console({emu.host(), "-a", Base64(token), "-p", std::to_string(emu.port())});
  ASSERT_TRUE(console.Expect("Error opening session.")) << console.transcript();
  // 5178 - 20 * 256 = 58, the same status as for an expired password that the user declines to
  // change. The difference is that no question is asked here and no change request is sent.
  EXPECT_EQ(console.Wait(), 5178 & 0xFF);
  EXPECT_EQ(console.transcript().find("expired. Do you want"), std::string::npos);
  EXPECT_EQ(emu.Counter("requests.18"), 0);
  EXPECT_EQ(emu.Counter("password_changes"), 0);
}

TEST(ConsoleLogin, InvalidAccessTokenIsAUsageError) {
  // No emulator is needed: the asterisk is not a Base64 character, and the text has to be refused
  // before a connection is tried.
  auto run = RunWithPipes({"127.0.0.1", "-a", "not*base64", "-p", "1"}, "");
  EXPECT_EQ(run.exit_code, 255);
  EXPECT_NE(run.output.find("Invalid access token."), std::string::npos);
  EXPECT_EQ(run.output.find("Connecting..."), std::string::npos);
}

TEST(ConsoleLogin, ExpiredPasswordChangedOrDeclined) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "old-secret", kOperator, false, true}}});
  {
    PtyConsole console(Args(emu, "alice"));
    ASSERT_TRUE(console.Expect("HSM User Password :"));
    ASSERT_TRUE(console.WaitForNoEcho());
    console.Answer("old-secret\r");
    ASSERT_TRUE(console.Expect("Your password is expired. Do you want to change your password now ([y]/n)?"))
        << console.transcript();
    console.Answer("n\r");
    ASSERT_TRUE(console.Expect("Error opening session.")) << console.transcript();
    EXPECT_EQ(console.Wait(), 5178 & 0xFF);
    // Declining leaves the mark on the user, and the second block relies on that: it logs in with
    // the same old password and must be asked again.
    EXPECT_TRUE(emu.GetUser("alice").must_change);
  }
  {
    PtyConsole console(Args(emu, "alice"));
    ASSERT_TRUE(console.Expect("HSM User Password :"));
    ASSERT_TRUE(console.WaitForNoEcho());
    console.Answer("old-secret\r");
    ASSERT_TRUE(console.Expect("([y]/n)?")) << console.transcript();
    console.Answer("\r");  // the default is yes
    ASSERT_TRUE(console.Expect("New Password: ")) << console.transcript();
    // Echo is waited for separately at each password prompt, because it may come back on between
    // two of them.
    ASSERT_TRUE(console.WaitForNoEcho());
    console.Answer("new-secret\r");
    ASSERT_TRUE(console.Expect("Confirm new password: ")) << console.transcript();
    ASSERT_TRUE(console.WaitForNoEcho());
    console.Answer("new-secret\r");
    ASSERT_TRUE(console.Expect("Password changed successfully.")) << console.transcript();
    // The login goes on with the new password in the same run, and the menu appears without a
    // second login prompt.
    ASSERT_TRUE(console.Expect("Option: ")) << console.transcript();
    console.Answer("0\r");
    EXPECT_EQ(console.Wait(), 0) << console.transcript();
    EXPECT_TRUE(emu.PasswordIs("alice", "new-secret"));
    EXPECT_FALSE(emu.GetUser("alice").must_change);
  }
}

TEST(ConsoleLogin, MutualTlsWithFilesMadeByOpenssl) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string d = dir.path();
  // Makes a certificate authority, then a client key protected by a pass phrase, then a client
  // certificate for alice signed by that authority. With set -e the script stops at the first
  // command that fails, so the last one prints the key's first line only if the others worked.
  std::string script =
      "set -e; cd " + d +
      ";"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
      "-subj /CN=console-test-ca -days 2 2>/dev/null;"
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -passout pass:key-phrase -keyout client.key "
      "-out client.csr -subj /CN=alice 2>/dev/null;"
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 "
      "2>/dev/null;"
      "head -1 client.key";
  std::string first_line = Shell(script);
  // The word ENCRYPTED in the first line shows that the key file really needs its pass phrase.
  // Without it the console would have no reason to ask for one.
  ASSERT_NE(first_line.find("ENCRYPTED"), std::string::npos) << first_line;
  // The emulator accepts clients signed by ca.pem and writes its own certificate to hsm.pem. The
  // console names that file in its arguments, so the emulator has to be started first.
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}},
                                     .client_ca = dir / "ca.pem",
                                     .extra = {{"tls-cert-out", dir / "hsm.pem"}}});
  PtyConsole console(Args(
      emu, "alice", {"-pri", dir / "client.key", "-pri_cer", dir / "client.pem", "-hsm_cer", dir / "hsm.pem", "-c"}));
  ASSERT_TRUE(console.Expect("Private key password :")) << console.transcript();
  ASSERT_TRUE(console.WaitForNoEcho());
  console.Answer("key-phrase\r");
  ASSERT_TRUE(console.Expect("HSM User Password :")) << console.transcript();
  ASSERT_TRUE(console.WaitForNoEcho());
  console.Answer("secret\r");
  // Certificate logins always run over TLS, whatever "-c" said.
  ASSERT_TRUE(console.Expect("HSM " + emu.host() + " e - ")) << console.transcript();
  ASSERT_TRUE(console.Expect("Option: ")) << console.transcript();
  console.Answer("0\r");
  EXPECT_EQ(console.Wait(), 0);
  EXPECT_EQ(emu.Counter("logins.certificate"), 1);
  // Together with the login counter this shows that the client certificate was presented in the
  // TLS handshake and not just read from the file.
  EXPECT_EQ(emu.Counter("client_certificates"), 1);

  // A missing file is reported before anything is asked.
  auto run = RunWithPipes(
      Args(emu, "alice", {"-pri", dir / "none.key", "-pri_cer", dir / "client.pem", "-hsm_cer", dir / "hsm.pem"}), "");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("Error opening the file. " + dir / "none.key"), std::string::npos) << run.output;
}

TEST(ConsoleCertificateFetch, WritesThePemThatOpensslSees) {
  TempDir dir;
  // The fetch always uses the port 4433, whatever "-p" says: the emulator listens there on an address of
  // this test alone.
  auto emu = EmulatorProcess::Start({.address = OwnLoopbackAddress(1), .port = 4433});
  std::string out = dir / "hsm.pem";
  PtyConsole console({emu.host(), "-g", out, "-p", "5000"});
  ASSERT_TRUE(console.Expect("Certificate exported successfully.")) << console.transcript();
  EXPECT_EQ(console.Wait(), 0);
  WriteText(dir / "expected.pem", emu.ServerCertificatePem());
  // Fingerprints are computed from the certificate itself, so differences in the PEM text, such as
  // line breaks, do not matter.
  std::string fetched = Shell("openssl x509 -in " + out + " -noout -fingerprint -sha256");
  std::string expected = Shell("openssl x509 -in " + dir / "expected.pem" + " -noout -fingerprint -sha256");
  // Two failed openssl runs would give two empty texts, and those would be equal. This makes sure
  // that there is something to compare.
  ASSERT_NE(expected.find("Fingerprint="), std::string::npos);
  EXPECT_EQ(fetched, expected);
  EXPECT_EQ(emu.Counter("logins"), 0);

  // A file that cannot be written.
  PtyConsole bad({emu.host(), "-g", dir / "missing/hsm.pem"});
  // The directory "missing" does not exist, so the output file cannot be created.
  ASSERT_TRUE(bad.Expect("Error opening the file. " + dir / "missing/hsm.pem")) << bad.transcript();
  EXPECT_EQ(bad.Wait(), 1);
}

TEST(ConsoleDiscovery, PicksAnHsmFromTheLocalNetwork) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}},
                                     .address = OwnLoopbackAddress(2),
                                     .port = 4433,
                                     .extra = {{"slp-port", "0"}}});
  // The emulator is started with SLP port 0 and reports the port really in use in its banner, so
  // the address for the search can be put together only after the start.
  std::string slp = emu.host() + ":" + emu.banner().at("slp_port");
  emu.Command("slp-add service:hsm.vokl:aap://" + emu.host() + ":4433/EMU/first");
  // The search is sent to this one address, so other devices on the network cannot add entries and
  // the emulator is number 1 in the list.
  Env env = {{"HSM_SLP_TARGETS", slp}, {"HSM_SLP_TIMEOUT_MS", "1500"}};
  PtyConsole console({"-sip"}, env);
  ASSERT_TRUE(console.Expect("HSM Zubera IP : \r\n")) << console.transcript();
  ASSERT_TRUE(console.Expect(" 1 - " + emu.host() + "\r\n")) << console.transcript();
  ASSERT_TRUE(console.Expect("Select a HSM to connect : ")) << console.transcript();
  console.Answer("1\r");
  ASSERT_TRUE(console.Expect("HSM User ID : ")) << console.transcript();
  console.Answer("alice\r");
  ASSERT_TRUE(console.Expect("HSM User Password :")) << console.transcript();
  ASSERT_TRUE(console.WaitForNoEcho());
  console.Answer("secret\r");
  // No "-o" was given, yet the question comes when the HSM was picked from the list. ENTER answers
  // that there is none, and the login counts as one by password.
  ASSERT_TRUE(console.Expect("OTP [optional, ENTER for none] : ")) << console.transcript();
  console.Answer("\r");
  ASSERT_TRUE(console.Expect("Option: ")) << console.transcript();
  console.Answer("0\r");
  EXPECT_EQ(console.Wait(), 0);
  EXPECT_EQ(emu.Counter("logins.password"), 1);

  // A choice that is not listed cancels.
  PtyConsole wrong({"-sip"}, env);
  ASSERT_TRUE(wrong.Expect("Select a HSM to connect : ")) << wrong.transcript();
  // One HSM is listed, so 2 is the first number outside the list.
  wrong.Answer("2\r");
  ASSERT_TRUE(wrong.Expect("Operation cancelled!")) << wrong.transcript();
  EXPECT_EQ(wrong.Wait(), 1);
}

TEST(ConsoleDiscovery, NothingFoundCancels) {
  // ENTER at the address prompt starts the search; nothing answers on this address.
  Env env = {{"HSM_SLP_TARGETS", OwnLoopbackAddress(3) + ":9"}, {"HSM_SLP_TIMEOUT_MS", "300"}};
  PtyConsole console({}, env);
  ASSERT_TRUE(console.Expect("HSM Zubera IP : ")) << console.transcript();
  console.Answer("\r");
  ASSERT_TRUE(console.Expect("No HSMs were found.")) << console.transcript();
  ASSERT_TRUE(console.Expect("Operation cancelled!")) << console.transcript();
  EXPECT_EQ(console.Wait(), 1);
}

TEST(ConsoleUsage, UsageErrorsEndBeforeAnyPrompt) {
  // In order: an extra word after "-o", "-p" without its value, a client key and certificate
  // without the HSM's certificate, an address without a user, and the request for help. The last
  // is not a mistake but ends with the same text and status.
  const std::vector<std::vector<std::string>> cases = {
      {"10.0.0.5", "admin", "-o", "4000"},
      {"10.0.0.5", "admin", "-p"},
      {"10.0.0.5", "admin", "-pri", "k.pem", "-pri_cer", "c.pem"},
      {"10.0.0.5"},
      {"-h"},
  };
  for (const auto& args : cases) {
    auto run = RunWithPipes(args, "");
    EXPECT_EQ(run.exit_code, 255) << args.back();
    EXPECT_NE(run.output.find("Usage: kelcon <hsm_ip_address> <id_user> [-e/-c] [-p <port>] [-o]\n"),
              std::string::npos);
    EXPECT_NE(run.output.find("       kelcon 10.10.1.1 master -o\n\n"), std::string::npos);
    // The absence of this text shows that the arguments were judged before the console printed its
    // header or asked for an address.
    EXPECT_EQ(run.output.find("HSM Zubera IP"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelcon_test
