// The menus after the login: permission masks and firmware gates on screen, sub-menus and pauses, the
// session probe before every choice, and end of input at every prompt.
#include <gtest/gtest.h>

#include <string>

#include "e2e_common.h"

namespace kelcon_test {
namespace {

using hsmemu::EmulatorProcess;

// Logs in and waits for the main menu.
void LogIn(PtyConsole& console, const std::string& password = "secret") {
  // gtest's ASSERT macros return from the current function only. A failed wait here ends LogIn,
  // not the test that called it, and the caller's own waits then fail in turn. The helper returns
  // void because ASSERT requires it.
  ASSERT_TRUE(console.Expect("HSM User Password :")) << console.transcript();
  // The prompt text alone does not prove that echo is off. Typing before that moment could put the
  // password on the screen and so into the transcript.
  ASSERT_TRUE(console.WaitForNoEcho());
  console.Answer(password + "\r");
  // The title is awaited before the prompt because "Option: " closes the screen. Once it has
  // arrived, all the items between the two are in the transcript, and callers can search it
  // straight away.
  ASSERT_TRUE(console.Expect("Main Menu")) << console.transcript();
  ASSERT_TRUE(console.Expect("Option: ")) << console.transcript();
}

TEST(ConsoleMenus, MaskAndFirmwareShapeTheMainMenu) {
  // A user without system permissions on firmware older than object backup.
  auto emu = EmulatorProcess::Start({.users = {{"bob", "secret", 0}}, .version = "3.9.0.1"});
  PtyConsole console(Args(emu, "bob"));
  LogIn(console);
  // Taken after LogIn has seen "Option: ", so an item missing from this text was left out of the
  // menu and is not merely late. The absence checks below depend on that.
  std::string screen = console.transcript();
  // Single-digit choices are padded to two columns, so " 7 - " cannot match inside "17 - ". Slot 7
  // is not fixed: here it offers permissions, in the second run below a PKCS #11 list.
  EXPECT_NE(screen.find(" 7 - Permissions..."), std::string::npos) << screen;
  EXPECT_EQ(screen.find(" 9 - Backup"), std::string::npos);
  EXPECT_NE(screen.find("16 - Attributes"), std::string::npos);
  EXPECT_NE(screen.find("17 - My Password"), std::string::npos);
  EXPECT_NE(screen.find("31 - SPB..."), std::string::npos);
  EXPECT_NE(screen.find("32 - Tests..."), std::string::npos);
  EXPECT_EQ(screen.find("Firmware update"), std::string::npos);
  console.Answer("0\r");
  EXPECT_EQ(console.Wait(), 0);

  // An operator with every option on newer firmware.
  auto newer = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  // No version is given to this emulator, so its default applies, and that must be 4.0 or later
  // for the ECX check further down to pass.
  PtyConsole full(Args(newer, "alice", {"-l", "-ea", "-hwlog", "-3"}));
  LogIn(full);
  screen = full.transcript();
  for (const char* item : {" 7 - List(Pkcs11)", " 9 - Backup", "10 - Restore", "23 - Access Tokens...",
                           "39 - Firmware update", "44 - Hardware logs"}) {
    EXPECT_NE(screen.find(item), std::string::npos) << item;
  }
  // The firmware gates reach the sub-menus: ECX keys need 4.0.
  full.Answer("1\r");
  // The waits follow the order in which the screen prints, and 32 comes out before 18. Swapping
  // them would let the first wait run past the text that the second one needs.
  ASSERT_TRUE(full.Expect("Keys/Objects - Create")) << full.transcript();
  ASSERT_TRUE(full.Expect("32 - PKCS11 MAP")) << full.transcript();
  ASSERT_TRUE(full.Expect("18 - ECX")) << full.transcript();
  ASSERT_TRUE(full.Expect("Option: "));
  // Zero means one level up: here it returns to the main menu, and the second zero, sent from
  // there, ends the console with status 0.
  full.Answer("0\r");
  ASSERT_TRUE(full.Expect("Main Menu"));
  ASSERT_TRUE(full.Expect("Option: "));
  full.Answer("0\r");
  EXPECT_EQ(full.Wait(), 0);
}

TEST(ConsoleMenus, SubMenusPausesAndInvalidChoices) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  PtyConsole console(Args(emu, "alice"));
  LogIn(console);
  // The login may already have sent requests of this kind, so the later checks compare with this
  // starting count and not with zero.
  int64_t probes = emu.Counter("requests.1");

  // 46 is refused without a probe; a bare ENTER in the main menu is invalid too.
  console.Answer("46\r");
  ASSERT_TRUE(console.Expect("Invalid option.")) << console.transcript();
  ASSERT_TRUE(console.Expect("Press ENTER key to continue..."));
  // This ENTER only answers the pause. The next one, sent after "Option: " is back, is the empty
  // menu choice under test.
  console.Answer("\r");
  ASSERT_TRUE(console.Expect("Option: "));
  console.Answer("\r");
  ASSERT_TRUE(console.Expect("Invalid option.")) << console.transcript();
  ASSERT_TRUE(console.Expect("Press ENTER key to continue..."));
  console.Answer("\r");
  ASSERT_TRUE(console.Expect("Option: "));
  // One comparison covers both refusals: had either 46 or the bare ENTER caused a probe, the count
  // would be above the starting value.
  EXPECT_EQ(emu.Counter("requests.1"), probes);

  // An empty slot is probed first, then refused.
  console.Answer("12\r");
  ASSERT_TRUE(console.Expect("Invalid option.")) << console.transcript();
  ASSERT_TRUE(console.Expect("Press ENTER key to continue..."));
  // Read while the console is held at the pause. The refusal is already on screen, so the probe
  // before it has been counted, and nothing typed since could add another.
  EXPECT_EQ(emu.Counter("requests.1"), probes + 1);
  console.Answer("\r");
  ASSERT_TRUE(console.Expect("Option: "));

  // An action: its screen, its question (cancelled here), the pause.
  console.Answer("2\r");
  ASSERT_TRUE(console.Expect("Keys/Objects - Remove")) << console.transcript();
  ASSERT_TRUE(console.Expect("Name (HSM) : ")) << console.transcript();
  // An empty name cancels the removal, so the test deletes nothing. The pause still follows, as it
  // would after a completed action.
  console.Answer("\r");
  ASSERT_TRUE(console.Expect("Operation cancelled!")) << console.transcript();
  ASSERT_TRUE(console.Expect("Press ENTER key to continue..."));
  console.Answer("\r");
  ASSERT_TRUE(console.Expect("Option: "));

  // Leaving "HSM - IP Filter" (an action that opens a sub-menu) pauses; leaving "HSM - SPB" does not.
  console.Answer("42\r");
  ASSERT_TRUE(console.Expect("HSM - IP Filter")) << console.transcript();
  ASSERT_TRUE(console.Expect(" 0 - Main Menu")) << console.transcript();
  ASSERT_TRUE(console.Expect("Option: "));
  console.Answer("0\r");
  ASSERT_TRUE(console.Expect("Press ENTER key to continue...")) << console.transcript();
  console.Answer("\r");
  ASSERT_TRUE(console.Expect("Option: "));
  console.Answer("41\r");
  ASSERT_TRUE(console.Expect("HSM - SPB")) << console.transcript();
  ASSERT_TRUE(console.Expect("Option: "));
  console.Answer("7a\r");  // not a number: back to the main menu, no pause
  // No ENTER is sent between the bad choice and this wait. A pause would hold the menu back, and
  // the wait would fail.
  ASSERT_TRUE(console.Expect("Main Menu")) << console.transcript();
  ASSERT_TRUE(console.Expect("Option: "));
  EXPECT_EQ(console.rest().find("Press ENTER"), std::string::npos);
  console.Answer("0\r");
  EXPECT_EQ(console.Wait(), 0);
}

TEST(ConsoleMenus, DroppedSessionEndsTheConsole) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  PtyConsole console(Args(emu, "alice"));
  LogIn(console);
  // Set only after LogIn has finished, or one of the login's own replies would take the fault and
  // the console would never reach the menu.
  emu.SetFault("drop-mid-reply", 1, 1);  // the next reply (the probe's) is cut and the connection closed
  console.Answer("6\r");
  // Choice 6 never gets to show its own screen, because the probe made ahead of it is what fails.
  ASSERT_TRUE(console.Expect("Error session expired.")) << console.transcript();
  EXPECT_EQ(console.Wait(), 255);
}

TEST(ConsoleMenus, ProbeRefusedByTheHsmEndsTheConsole) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  PtyConsole console(Args(emu, "alice"));
  LogIn(console);
  // Unlike the dropped connection, the HSM answers here, but with an error code. The console must
  // treat both as the end of the session, and in this case it also prints the code.
  emu.RefuseNext(5002, 1);
  console.Answer("31\r");
  ASSERT_TRUE(console.Expect("Error session expired.")) << console.transcript();
  ASSERT_TRUE(console.Expect("(5002)")) << console.transcript();
  EXPECT_EQ(console.Wait(), 255);
}

TEST(ConsoleMenus, AclFailureLogsInAgainAndShowsEverything) {
  auto emu = EmulatorProcess::Start({.users = {{"bob", "secret", 0}}});
  // Placed before the console starts so that the first login meets it. The LogIn helper cannot be
  // used here, since that login leads back to the password prompt and not to the main menu.
  emu.RefuseNext(5000, 30);  // the permission-mask request
  PtyConsole console(Args(emu, "bob"));
  ASSERT_TRUE(console.Expect("HSM User Password :")) << console.transcript();
  ASSERT_TRUE(console.WaitForNoEcho());
  console.Answer("secret\r");
  ASSERT_TRUE(console.Expect("Error retrieving user acl.")) << console.transcript();
  ASSERT_TRUE(console.Expect("HSM User Password :")) << console.transcript();
  ASSERT_TRUE(console.WaitForNoEcho());
  console.Answer("secret\r");
  ASSERT_TRUE(console.Expect("Option: ")) << console.transcript();
  // bob was created with mask 0, so item 39 can only come from the mask the console falls back to
  // after the refused request. The second login has not brought it back to 0.
  EXPECT_NE(console.transcript().find("39 - Firmware update"), std::string::npos);  // mask 128
  console.Answer("0\r");
  EXPECT_EQ(console.Wait(), 0);
  // Two password logins show that the console opened a new session after the failure and did not
  // just repeat the question on the old one.
  EXPECT_EQ(emu.Counter("logins.password"), 2);
}

TEST(ConsoleMenus, HsmInfoFailureShowsVersionNotAvailable) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  PtyConsole console(Args(emu, "alice"));
  ASSERT_TRUE(console.Expect("HSM User Password :"));
  ASSERT_TRUE(console.WaitForNoEcho());
  // Armed once the password prompt is up, so the refusal falls on a request made after the
  // password is sent and not on something the console does at start.
  emu.RefuseNext(5000, 1);  // the information text after the permission mask
  console.Answer("secret\r");
  ASSERT_TRUE(console.Expect("Error recovering HSM info.")) << console.transcript();
  ASSERT_TRUE(console.Expect("HSM User Password :")) << console.transcript();
  ASSERT_TRUE(console.WaitForNoEcho());
  console.Answer("secret\r");
  // This header follows the second password, so the missing version outlives the failed login: the
  // console carries on without it and does not refuse to start.
  ASSERT_TRUE(console.Expect("HSM " + emu.host() + " e - Version not available. - ID alice")) << console.transcript();
  ASSERT_TRUE(console.Expect("Option: "));
  console.Answer("0\r");
  EXPECT_EQ(console.Wait(), 0);
}

TEST(ConsoleEndOfInput, EveryPromptEndsTheRun) {
  // carol differs from alice in her two extra flags, and her rows are the ones that reach the
  // expired-password question.
  auto emu =
      EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}, {"carol", "secret", kOperator, false, true}}});
  const struct {
    const char* what;
    // The last two rows pass no arguments, which makes the console ask for the address and then
    // the user.
    std::vector<std::string> args;
    // The whole of standard input; the end comes right after it. With "secret\n2\n" the password
    // and choice 2 are read, the name question finds no input and cancels, and then the pause
    // meets the end too. Lines end in "\n" because a pipe has no terminal driver to turn "\r" into
    // a newline.
    std::string input;
    // A process status keeps only the low byte, so error 5002 is seen as 5002 & 0xFF = 138.
    int exit_code;
    const char* seen;
  } cases[] = {
      {"at the password", Args(emu, "alice"), "", 5002 & 0xFF, "Error opening session."},
      {"at the one-time password", Args(emu, "alice", {"-o"}), "secret\n", 0, "OTP [optional, ENTER for none] : "},
      {"in the main menu", Args(emu, "alice"), "secret\n", 0, "Option: "},
      {"at a pause", Args(emu, "alice"), "secret\n2\n", 0, "Press ENTER key to continue..."},
      {"in a sub-menu", Args(emu, "alice"), "secret\n41\n", 0, "HSM - SPB"},
      {"at the expired-password question", Args(emu, "carol"), "secret\n", 1, "Operation cancelled!"},
      {"at the new password", Args(emu, "carol"), "secret\ny\n", 1, "New Password: "},
      {"at the confirmation", Args(emu, "carol"), "secret\ny\nabcdefg\n", 1, "Confirm new password: "},
      {"at the address", {}, "", 1, "Operation cancelled!"},
      {"at the user", {}, emu.host() + "\n", 1, "Operation cancelled!"},
  };
  // Rows without an address could start a search for devices. Pointing it at a loopback address
  // with a 300 ms limit keeps those runs short and off the real network.
  Env env = {{"HSM_SLP_TARGETS", OwnLoopbackAddress(4) + ":9"}, {"HSM_SLP_TIMEOUT_MS", "300"}};
  for (const auto& c : cases) {
    auto run = RunWithPipes(c.args, c.input, env);
    // EXPECT, not ASSERT, lets the remaining rows run after a failure, and `what` tells which row
    // it was.
    EXPECT_EQ(run.exit_code, c.exit_code) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.seen), std::string::npos) << c.what << "\n" << run.output;
  }
}

TEST(ConsoleEndOfInput, CtrlDOnATerminal) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  PtyConsole console(Args(emu, "alice"));
  LogIn(console);
  // Byte 4 is the terminal's default end-of-file character. Sent at the start of a line it makes
  // the read return nothing, so no "\r" is needed, and the terminal itself stays open, unlike the
  // closed pipes above.
  console.Answer("\x04");
  EXPECT_EQ(console.Wait(), 0) << console.transcript();
}

}  // namespace
}  // namespace kelcon_test
