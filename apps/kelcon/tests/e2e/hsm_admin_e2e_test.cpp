// The HSM column's monitors (Ctrl+C), backup and restore, and firmware packages against the emulator.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>

#include "console_walk.h"
#include "e2e_common.h"
#include "qelvolib.h"

namespace kelcon_test {
namespace {

using hsmemu::EmulatorOptions;
using hsmemu::EmulatorProcess;

// A second client of the HSM, through the library, for the monitors to see.
class OtherClient {
 public:
  OtherClient(const EmulatorProcess& emu, const std::string& user, const std::string& password) {
    // The library is started here and shut down in the destructor, so the pair stays balanced even
    // when the session could not be opened.
    DInitialize(0);
    // Zero-filled, so the bytes after the password, which is copied below without its terminator,
    // stay zero. The password has to fit the field, as its own length alone sets the copy.
    AUTH_DATA auth{};
    std::snprintf(auth.host, sizeof auth.host, "%s", emu.host().c_str());
    auth.port = emu.port();
    std::snprintf(auth.user, sizeof auth.user, "%s", user.c_str());
    std::memcpy(auth.password, password.data(), password.size());
    // The result is kept instead of checked, because gtest's ASSERT macros cannot be used in a
    // constructor; a test asserts result() == 0 before it relies on the session.
    rv_ = DOpenSession(&session_, AUTH_USER_PWD_EX, &auth, sizeof auth, ENCRYPTED_CONN | LB_BYPASS | CACHE_BYPASS);
  }
  ~OtherClient() {
    if (session_ != nullptr) DCloseSession(&session_, CLOSE_PHYSICALLY);
    DFinalize();
  }
  int32_t result() const { return rv_; }

 private:
  HSESSIONCTX session_ = nullptr;
  int32_t rv_ = -1;
};

EmulatorOptions WithFastBackups(EmulatorOptions options) {
  options.extra.push_back({"backup-kdf-iterations", "1000"});
  return options;
}

TEST(ConsoleMonitors, SessionsAndResourcesStopAtCtrlC) {
  auto emu = EmulatorProcess::Start(
      {.users = {{"alice", "secret", kOperator}, {"bob", "secret", 0}}});
  // Figures for the resource monitor below: 250 of 1000 used is the 25 it shows for memory, and a
  // swap total of 0 takes its swap column away.
  emu.Command("hsm-info swap-total=0 cpu=9 mem-total=1000 mem-used=250");
  PtyConsole c(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(c));
  // Opened after alice's login and kept until the test ends, which gives the two sessions that
  // "Total: 02" counts.
  OtherClient bob(emu, "bob", "secret");
  ASSERT_EQ(bob.result(), 0);

  ASSERT_TRUE(Walk(c, {{"Option: ", "38"}, See("Press Control+C to cancel"), See("duration  user"), See("Total: 02")}));
  std::string screen = c.transcript().substr(c.transcript().rfind("duration  user"));
  EXPECT_NE(screen.find("  bob"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  alice"), std::string::npos) << screen;
  c.Send("\x03");
  // It stops within one refresh (3 s, or at once here); the margin is for a loaded machine.
  ASSERT_TRUE(c.Expect("Press ENTER key to continue...", 5000)) << c.transcript();
  c.Answer("\r");

  // The spaces are counted out to pin the column layout: CPU 9, then 21 spaces, then memory 25.
  ASSERT_TRUE(Walk(c, {{"Option: ", "37"}, See("Press Control+C to cancel"),
                       See("Sessions" + std::string(11, ' ') + "CPU (%)"), See("9" + std::string(21, ' ') + "25")}));
  EXPECT_EQ(c.transcript().find("Swap (%)"), std::string::npos) << "no swap column without swap";
  c.Send("\x03");
  // It stops within one refresh (3 s, or at once here); the margin is for a loaded machine.
  ASSERT_TRUE(c.Expect("Press ENTER key to continue...", 5000)) << c.transcript();
  // Checked while the pause still waits: the monitor must have restored the terminal by then, not
  // only when the program ends.
  EXPECT_TRUE(c.TerminalIsCooked());
  c.Answer("\r");
  EXPECT_EQ(Leave(c), 0);
}

TEST(ConsoleMonitors, EventsShowAnotherLoginAndCtrlCEndsTheProgram) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}, {"bob", "secret", 0}}});
  PtyConsole c(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(c));
  ASSERT_TRUE(Walk(c, {{"Option: ", "36"}, See("Press Control+C to exit...")}));
  // Bob may log in only once the event stream is open, or his login could pass before the console
  // listens.
  emu.WaitCounter("log_streams", 1);
  {
    // The block closes bob's session at once; the wait after it still finds the login, whether its
    // event is already in the console's output or comes later.
    OtherClient bob(emu, "bob", "secret");
    ASSERT_EQ(bob.result(), 0);
  }
  ASSERT_TRUE(c.Expect("user bob request 17 result 0")) << c.transcript();
  c.Send("\x03");
  // Unlike the two monitors of the test above, which return to the menu, this one ends with the
  // process: -1 instead of an exit status.
  EXPECT_EQ(c.Wait(), -1) << "ended by the interrupt";
  EXPECT_TRUE(c.TerminalIsCooked());
}

// Stops once the password is sent and leaves the outcome to the caller, so accepted and refused
// restores share it. An empty `network` takes the default answer, no.
bool Restore(PtyConsole& c, const std::string& path, const std::string& network,
                                 const std::string& password) {
  return Walk(c, {{"Option: ", "35"},
                  See("The HSM database will be fully overwritten."),
                  {"Continue backup restoring (y/[n]): ", "y"},
                  {"Local file to read backup: ", path},
                  {"Restore network information (y/[n]): ", network},
                  Secret("Password: ", password)});
}

TEST(ConsoleBackup, BackupRestoreRoundTripAndRefusals) {
  auto emu = EmulatorProcess::Start(WithFastBackups({.users = {{"alice", "secret", kOperator}}}));
  TempDir dir;
  const std::string image = dir / "hsm.bak";
  PtyConsole c(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(c));

  // Ctrl+C at the password cancels the question: nothing is sent.
  ASSERT_TRUE(Walk(c, {{"Option: ", "34"}, See("Password: ")}));
  ASSERT_TRUE(c.WaitForNoEcho());
  c.Answer("\x03");
  ASSERT_TRUE(Walk(c, {See("Operation cancelled!")}));
  ASSERT_TRUE(Continue(c));

  // A file that cannot be written is refused before the HSM sends anything; the session goes on.
  ASSERT_TRUE(Walk(c, {{"Option: ", "34"},
                       See("(8 to 32 characters)"),
                       Secret("Password: ", "backup-pass1"),
                       Secret("Confirm password: ", "backup-pass1"),
                       {"Local file to save backup: ", "/nonexistent-folder/hsm.bak"},
                       See("Error opening the file.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(emu.Counter("backups"), 0);

  // "short" has 5 characters, below the minimum of 8, so the same prompt comes back; the 12 of the
  // second try pass and lead to the confirmation.
  ASSERT_TRUE(Walk(c, {{"Option: ", "34"},
                       Secret("Password: ", "short"),
                       Secret("Password: ", "backup-pass1"),
                       Secret("Confirm password: ", "backup-pass1"),
                       {"Local file to save backup: ", image},
                       See("Backup created successfully.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(emu.Counter("backups"), 1);
  struct stat st{};
  ASSERT_EQ(stat(image.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);

  // A user added after the backup is gone after each restore; the second keeps the network settings.
  emu.AddUser({"zed", "secret"});
  ASSERT_TRUE(Restore(c, image, "y", "backup-pass1"));
  ASSERT_TRUE(Walk(c, {See("Backup restored successfully.")}));
  ASSERT_TRUE(Continue(c));
  // The top bit of this word carries the choice: clear after "y", set after the default answer
  // below. The mask ignores the other bits.
  EXPECT_EQ(emu.Counter("restore.size_word") & 0x80000000, 0) << "direction 1: with the network settings";
  // GetUser throws for a user that does not exist, which is how the test sees that zed is gone.
  EXPECT_THROW(emu.GetUser("zed"), hsmemu::EmulatorError);
  emu.AddUser({"zed", "secret"});
  ASSERT_TRUE(Restore(c, image, "", "backup-pass1"));
  ASSERT_TRUE(Walk(c, {See("Backup restored successfully.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_NE(emu.Counter("restore.size_word") & 0x80000000, 0) << "direction 2: the network settings kept";
  EXPECT_EQ(emu.Counter("restores"), 2);

  emu.AddUser({"zed", "secret"});
  // These 11 characters pass the console's length rule, so it is the HSM that refuses the
  // password, with 5028.
  ASSERT_TRUE(Restore(c, image, "", "wrong-pass1"));
  ASSERT_TRUE(Walk(c, {See("Error restoring backup."), See("(5028)")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(emu.Counter("restore_refusals"), 1);
  EXPECT_NO_THROW(emu.GetUser("zed")) << "a refused restore changes nothing";
  EXPECT_EQ(Leave(c), 0);
}

TEST(ConsoleFirmware, PackageShownThenSent) {
  auto emu = EmulatorProcess::Start({.users = {{"alice", "secret", kOperator}}});
  TempDir dir;
  std::string package(600, '\0');
  // The text starts at offset 4 and has 32 characters; the 33rd byte copied is its terminator. The
  // rest of the 600 bytes stays zero.
  std::memcpy(&package[4], "release 4.3 of the test firmware", 33);
  WriteText(dir / "fw.upk", package);
  PtyConsole c(Args(emu, "alice"));
  ASSERT_TRUE(LogIn(c));
  ASSERT_TRUE(Walk(c, {{"Option: ", "39"},
                       See("Firmware is a critical operation"),
                       {"Continue updating firmware (y/[n]): ", "y"},
                       {"Local file to read upack: ", dir / "fw.upk"},
                       See("Upack size:  600 bytes"),
                       See("Upack description:  'release 4.3 of the test firmware'."),
                       {"Confirm sending upack to HSM (y/[n]): ", "y"},
                       See("Upack successfully sent. This upack will be processed by the HSM in the next restart.")}));
  ASSERT_TRUE(Continue(c));
  EXPECT_EQ(emu.Counter("firmware_packages"), 1);
  EXPECT_EQ(Leave(c), 0);
}

}  // namespace
}  // namespace kelcon_test
