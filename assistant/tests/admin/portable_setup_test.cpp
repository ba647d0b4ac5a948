// The portable device's set-up with a scripted window and fake device steps: one case per fatal point
// (each ends the search and records no host), the factory path, and the failed first user that stores no
// administrator credential but opens dialog 142 with the administrator proposed.
#include "core/setup/portable_setup.h"

#include <gtest/gtest.h>

#include "core/texts.h"
#include "support/settings_env.h"

namespace fennik {
namespace {

// By default the window answers as a user who completes the factory path; an empty optional stands
// for a cancelled dialog. Tests change just the answers that matter to them.
struct Ui : SetupUi {
  std::vector<std::string> boxes;
  std::optional<std::string> init_password = "inicial-pw";
  std::optional<std::pair<std::string, std::string>> first_user = std::make_pair("alice", "alice-pw1");
  // Empty by default, so a device that is not in its factory state and has no kept token ends for
  // lack of a password unless the test sets one.
  std::optional<std::string> start_password;
  int start_asked = 0;
  // Null unless a test points it at the steps' list, which puts dialog openings and device steps
  // in one sequence whose order can be checked.
  std::vector<std::string> *calls = nullptr;  // dialog 142's openings go there too
  MessageAnswer Show(MessageKind, const std::string &text, const std::string &title) override {
    boxes.push_back(title + "|" + text);
    return MessageAnswer::kOk;
  }
  void SetStatus(const std::string &) override {}
  void SetProgress(int) override {}
  void Finish(SetupOutcome) override {}
  void AskCredentials(const CredentialsPrefill &prefill) override {
    if (calls != nullptr) calls->push_back("credentials " + prefill.user + "|" + prefill.explanation);
  }
  // No device or address is picked in the window: the tests pass the device record straight to
  // SetUpPortableDevice.
  std::optional<size_t> ChooseDevice(const std::vector<DeviceRecord> &) override { return std::nullopt; }
  std::optional<std::string> AskAddress() override { return std::nullopt; }
  std::optional<std::string> AskInitialisationPassword() override { return init_password; }
  std::optional<std::pair<std::string, std::string>> AskFirstUser() override { return first_user; }
  std::optional<std::string> AskStartPassword(const std::string &) override {
    // Counted even when no password is given, so a test can prove that the question was never
    // asked.
    ++start_asked;
    return start_password;
  }
};

// The defaults describe a stopped device in its factory state on which each step succeeds. Actions
// are noted in `calls` in the order they happen, but the three queries (running, factory state,
// kept token) are not, so an expected list names actions alone.
struct Steps : PortableSteps {
  bool running = false, factory = true, registers = true, starts = true;
  std::optional<std::string> kept;
  // Zero means the user was created; another value is the device's error code.
  int first_user_code = 0;
  std::vector<std::string> calls;
  bool ServiceRunning(const std::string &) override { return running; }
  bool FactoryState(const std::string &) override { return factory; }
  bool Register(const std::string &, const std::string &p) override {
    // Noted before the result is returned, so a step that fails still appears in the list.
    calls.push_back("register " + p);
    return registers;
  }
  bool StartAndProfile(const std::string &, const std::string &p, std::string *w) override {
    calls.push_back("start " + p);
    *w = "FNK1";
    return starts;
  }
  // Hands back a password rather than starting anything here: the start that follows with it is
  // noted by StartAndProfile.
  std::optional<std::string> StartWithKeptToken(const std::string &) override { return kept; }
  void WriteSheetFiles(const std::string &, const std::string &p, const std::string &w, SetupUi &) override {
    calls.push_back("sheet " + p + " " + w);
  }
  int CreateFirstUser(const std::string &, const std::string &id, const std::string &) override {
    calls.push_back("user " + id);
    return first_user_code;
  }
  void StoreCredentials(const std::string &id, const std::string &) override { calls.push_back("store " + id); }
  void RecordHost(const std::string &a) override { calls.push_back("host " + a); }
};

const std::string kErrorTitle(text::kErrorBoxTitle);

TEST(PortableSetUp, EveryFatalPointEndsAndRecordsNoHost) {
  testing::SettingsHome home;
  // Each row spoils one point of the path and names the only box that may appear.
  const struct {
    const char *what;
    std::function<void(Ui &, Steps &)> arrange;
    std::string box;
  } cases[] = {
      {"136 cancelled", [](Ui &u, Steps &) { u.init_password.reset(); }, std::string(text::kFatalNoInitPassword)},
      {"149 cancelled", [](Ui &u, Steps &) { u.first_user.reset(); },
       text::WithReason(text::kFatalFirstUserCancelled, text::kReasonFirstUserCancelled)},
      {"not registered", [](Ui &, Steps &s) { s.registers = false; }, text::WithReason(text::kFatalRegister, text::kReasonRegister)},
      {"first start failed", [](Ui &, Steps &s) { s.starts = false; },
       text::WithReason(text::kFatalFirstStart, text::kReasonFirstStart)},
      {"no start password", [](Ui &, Steps &s) { s.factory = false; }, std::string(text::kFatalNoStartPassword)},
      {"stopped, start failed",
       [](Ui &u, Steps &s) {
         // With no factory state and no kept token, the window is asked and gives "pw"; the start
         // with it then fails. The row before stops earlier, at the question itself.
         s.factory = false;
         s.starts = false;
         u.start_password = "pw";
       },
       text::WithReason(text::kFatalNotStarted, text::kReasonNotStarted) + std::string(text::kApplicationEnds)},
  };
  for (const auto &c : cases) {
    // A new window and new steps for each row, so that boxes and calls do not carry over.
    Ui ui;
    Steps steps;
    c.arrange(ui, steps);
    EXPECT_FALSE(SetUpPortableDevice({"10.0.0.7", "FNK1"}, ui, steps)) << c.what;
    EXPECT_EQ(ui.boxes, std::vector<std::string>{kErrorTitle + "|" + c.box}) << c.what;
    // Earlier steps may well have been noted, such as the registration before a failed first
    // start. What must be absent is an entry beginning with "host": rfind with position 0 looks at
    // the start of the string only.
    for (const std::string &call : steps.calls) EXPECT_NE(call.rfind("host", 0), 0u) << c.what << ": " << call;
  }
}

TEST(PortableSetUp, FactoryPathAndTheFailedFirstUser) {
  testing::SettingsHome home;
  Ui ui;
  Steps steps;
  EXPECT_TRUE(SetUpPortableDevice({"10.0.0.7", "FNK1"}, ui, steps));
  // The order matters. The sheet needs the word that the start fills in, the credentials are
  // stored once the user exists, and the host is recorded last, when nothing fatal can follow.
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"register inicial-pw", "start inicial-pw", "sheet inicial-pw FNK1",
                                                   "user alice", "store alice", "host 10.0.0.7"}));
  EXPECT_EQ(ui.boxes, std::vector<std::string>{std::string(text::kBoxTitle) + "|" + std::string(text::kFirstUserCreated)});

  Ui failed_ui;
  Steps failed;
  // Joins the dialog's opening to the device steps, which the order checks below rely on.
  failed_ui.calls = &failed.calls;
  failed.first_user_code = 5013;
  EXPECT_TRUE(SetUpPortableDevice({"10.0.0.7", "FNK1"}, failed_ui, failed)) << "not fatal";
  for (const std::string &call : failed.calls) EXPECT_NE(call.rfind("store", 0), 0u) << "no credential stored";
  // The ordinary title, not the error title of the fatal cases: set-up goes on without the user.
  EXPECT_EQ(failed_ui.boxes, std::vector<std::string>{std::string(text::kBoxTitle) + "|" +
                                                      text::WithReason(text::kFirstUserFailed, text::kReasonFirstUserFailed)});
  // The host first, so that dialog 142 shows the device's address; then the dialog, once.
  ASSERT_GE(failed.calls.size(), 2u);
  // The size is asserted first because `size() - 2` would wrap around on a shorter list.
  EXPECT_EQ(failed.calls[failed.calls.size() - 2], "host 10.0.0.7");
  EXPECT_EQ(failed.calls.back(), "credentials master|" + std::string(text::kAdminCredentialsText));

  Ui running_ui;
  Steps running;
  // A service that already runs needs no password, registration or user: the host is the single
  // thing recorded.
  running.running = true;
  EXPECT_TRUE(SetUpPortableDevice({"10.0.0.8", "FNK2"}, running_ui, running));
  EXPECT_EQ(running.calls, std::vector<std::string>{"host 10.0.0.8"});

  Ui kept_ui;
  Steps kept;
  // Not in the factory state, but with a kept password: the start uses it at once, with no
  // registration before it and no question to the user.
  kept.factory = false;
  kept.kept = "kept-pw";
  EXPECT_TRUE(SetUpPortableDevice({"10.0.0.9", "FNK3"}, kept_ui, kept));
  EXPECT_EQ(kept_ui.start_asked, 0) << "the kept token started it";
  EXPECT_EQ(kept.calls.front(), "start kept-pw");
}

TEST(PortableSetUp, SheetName) {
  // Dots of the address become underscores. A word with characters such as "../" is left out
  // whole, not cleaned, which leaves three underscores in a row: one after "fennik" and two before
  // "IP".
  EXPECT_EQ(InitSheetName("FNK42", "192.168.0.7"), "fennik_FNK42__IP_192_168_0_7.pdf");
  EXPECT_EQ(InitSheetName("../x", "10.0.0.1"), "fennik___IP_10_0_0_1.pdf") << "a word that is not one names nothing";
}

}  // namespace
}  // namespace fennik
