// The agent proper in this process: a CSP context with interactive login acquired through the dispatcher
// logs in with what was typed into its prompt; "Sair" with a prompt open answers it as cancelled and the
// socket goes; a second agent is refused; one window per tool; the user's environment store is watched.
#include "agent_env.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "capi/crypt_api.h"
#include "core/texts.h"
#include "credsock/credsock.h"
#include "ui/agent_app.h"
#include "ui/csp_dialog.h"
#include "ui/login_dialog.h"
#include "ui/prompt_broker.h"
#include "userenv/user_environment.h"

using namespace agenttest;
using kelagent::ui::AgentApp;

namespace {

class AgentAppTest : public AgentTest {
 protected:
  void TriggerMenu(AgentApp &agent, const char *action) {
    QAction *a = agent.menu()->findChild<QAction *>(action);
    ASSERT_NE(a, nullptr) << action;
    a->trigger();
  }
  void InteractiveLogin();
};

TEST_F(AgentAppTest, InteractiveCspLoginTakesWhatWasTypedIntoThePrompt) {
  // The provider this process loads reads its settings once per process: the login runs in a new run of
  // this program with this test alone (as ctest runs it), so that it holds whatever ran here before (a
  // repeated run too). That run ends through main() as any run does, its windows and leak check included.
  constexpr const char *kAlone = "KELAGENT_TEST_LOGIN_ALONE";
  if (getenv(kAlone) != nullptr) return InteractiveLogin();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string out = Shell(std::string(kAlone) + "=1 '" + self +
                                "' --gtest_filter=AgentAppTest.InteractiveCspLoginTakesWhatWasTypedIntoThePrompt 2>&1");
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

void AgentAppTest::InteractiveLogin() {
  hsmemu::EmulatorProcess &emu = StartEmulator();
  emu.AddOtp("alice", "246810");
  WriteSettings({{"show_dlg", "1"}, {"usr", ""}, {"pwd", ""}}, "A=;\n");
  AgentApp agent(services_, KELAGENT_PATH);
  int code = -1;
  ASSERT_TRUE(agent.Start(&code));

  BOOL acquired = FALSE;
  DWORD error = 0;
  std::atomic<bool> done{false};
  OnPrompt(agent.broker(), [](kelagent::ui::LoginDialog *dialog) { Type(dialog, "alice", "secret", "246810"); });
  std::thread program([&] {
    HCRYPTPROV prov = 0;
    acquired = CryptAcquireContextA(&prov, "A", kProvider, PROV_RSA_FULL, 0);
    error = GetLastError();
    if (acquired) CryptReleaseContext(prov, 0);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  program.join();
  EXPECT_TRUE(acquired) << std::hex << error;
  EXPECT_EQ(emu.Counter("logins.otp"), 1);
  EXPECT_EQ(Slurp(dir_ + "/config/ZuberaNetworks/zubera_hsm_agent.ini"), "[kelagent]\nlast_user=alice\n");
  agent.Shutdown();
}

TEST_F(AgentAppTest, QuitWithAPromptOpenCancelsItAndRemovesTheSocket) {
  AgentApp agent(services_, KELAGENT_PATH);
  int code = -1;
  ASSERT_TRUE(agent.Start(&code));
  const std::string socket = agent.socket_path();
  ASSERT_TRUE(std::filesystem::exists(socket));

  std::atomic<int> answer{-1};
  std::atomic<bool> quit{false};
  OnPrompt(agent.broker(), [&](kelagent::ui::LoginDialog *) {
    TriggerMenu(agent, "quit");
    quit = true;
  });
  std::thread client([&] {
    qelvo::credsock::Credentials c;
    answer = static_cast<int>(qelvo::credsock::RequestCredentials(&c));
  });
  ASSERT_TRUE(WaitUntil([&] { return quit.load(); }));
  agent.Shutdown();
  client.join();
  EXPECT_EQ(answer.load(), static_cast<int>(qelvo::credsock::Answer::kCancelled));
  EXPECT_FALSE(std::filesystem::exists(socket));
  // Later requests find no agent.
  qelvo::credsock::Credentials c;
  EXPECT_EQ(qelvo::credsock::RequestCredentials(&c), qelvo::credsock::Answer::kNoAgent);
}

TEST_F(AgentAppTest, APromptWhoseClientGaveUpCloses) {
  AgentApp agent(services_, KELAGENT_PATH);
  int code = -1;
  ASSERT_TRUE(agent.Start(&code));
  // A client of the socket that asks, and leaves once its prompt is up, however long that took.
  const std::optional<std::string> path = qelvo::credsock::SocketPath();
  ASSERT_TRUE(path.has_value());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  bool shown = false, closed_by_itself = true;
  OnPrompt(agent.broker(), [&](kelagent::ui::LoginDialog *dialog) {
    shown = true;
    close(fd);  // the client leaves
    fd = -1;
    // Should the prompt stay, the test closes it after a while, and fails.
    QTimer::singleShot(kWaitMs / 2, dialog, [&closed_by_itself, dialog] {
      closed_by_itself = false;
      dialog->reject();
    });
  });
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path->size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path->c_str(), path->size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(send(fd, qelvo::credsock::kRequest, sizeof qelvo::credsock::kRequest, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof qelvo::credsock::kRequest));
  // Nobody waits for that prompt any more: it closes, and the next request has a prompt of its own.
  ASSERT_TRUE(WaitUntil([&] { return shown && agent.broker()->open_dialog() == nullptr; }));
  EXPECT_TRUE(closed_by_itself);
  std::atomic<int> answer{-1};
  OnPrompt(agent.broker(), [](kelagent::ui::LoginDialog *dialog) { Type(dialog, "ana", "pw", ""); });
  qelvo::credsock::Credentials c;
  std::atomic<bool> done{false};
  std::thread next([&] {
    answer = static_cast<int>(qelvo::credsock::RequestCredentials(&c));
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  next.join();
  EXPECT_EQ(answer.load(), static_cast<int>(qelvo::credsock::Answer::kCredentials));
  EXPECT_EQ(c.user, "ana");
  agent.Shutdown();
}

TEST_F(AgentAppTest, SecondAgentIsToldAndTheFirstKeepsServing) {
  AgentApp first(services_, KELAGENT_PATH);
  int code = -1;
  ASSERT_TRUE(first.Start(&code));
  FakeServices second_services;
  AgentApp second(second_services, KELAGENT_PATH);
  EXPECT_FALSE(second.Start(&code));
  EXPECT_EQ(code, 0);
  ASSERT_EQ(second_services.boxes.size(), 1u);
  EXPECT_EQ(second_services.last(), kelagent::text::kSecondAgent);

  std::atomic<int> answer{-1};
  OnPrompt(first.broker(), [](kelagent::ui::LoginDialog *dialog) { Type(dialog, "ana", "pw", ""); });
  std::thread client([&] {
    qelvo::credsock::Credentials c;
    answer = static_cast<int>(qelvo::credsock::RequestCredentials(&c));
  });
  ASSERT_TRUE(WaitUntil([&] { return answer.load() >= 0; }));
  client.join();
  EXPECT_EQ(answer.load(), static_cast<int>(qelvo::credsock::Answer::kCredentials));
}

TEST_F(AgentAppTest, OneWindowPerToolAndTheEnvironmentFollowsTheStore) {
  WriteSettings();
  AgentApp agent(services_, KELAGENT_PATH);
  int code = -1;
  ASSERT_TRUE(agent.Start(&code));
  TriggerMenu(agent, "csp");
  QWidget *csp = agent.tool_windows().Find(kelagent::ui::kCspDialogId);
  ASSERT_NE(csp, nullptr);
  TriggerMenu(agent, "csp");
  EXPECT_EQ(agent.tool_windows().Find(kelagent::ui::kCspDialogId), csp);
  int open = 0;
  for (QWidget *w : QApplication::topLevelWidgets()) open += w->objectName() == "csp_dialog" && w->isVisible();
  EXPECT_EQ(open, 1);
  TriggerMenu(agent, "client");
  TriggerMenu(agent, "certificates");
  EXPECT_NE(agent.tool_windows().Find(kelagent::ui::kClientDialogId), nullptr);
  EXPECT_NE(agent.tool_windows().Find(kelagent::ui::kCertificatesDialogId), nullptr);

  // Closing frees the window; the next "CSP" opens a new one.
  Click(csp, "quit");
  ASSERT_TRUE(WaitUntil([&] { return agent.tool_windows().Find(kelagent::ui::kCspDialogId) == nullptr; }));
  TriggerMenu(agent, "csp");
  EXPECT_NE(agent.tool_windows().Find(kelagent::ui::kCspDialogId), nullptr);

  // Another program writes the user's environment: the agent's own environment follows, an emptied value goes.
  const std::string store = qelvo::UserEnvironmentFilePath();
  ASSERT_TRUE(qelvo::WriteUserEnvironmentValue(store, "KORVAL_LOG_LEVEL", "3"));
  ASSERT_TRUE(WaitUntil([&] { return QString::fromLocal8Bit(qgetenv("KORVAL_LOG_LEVEL")) == QString("3"); }));
  ASSERT_TRUE(qelvo::WriteUserEnvironmentValue(store, "KORVAL_LOAD_BALANCE_LIST", dir_ + "/list.ini"));
  auto *dialog = qobject_cast<kelagent::ui::CspDialog *>(agent.tool_windows().Find(kelagent::ui::kCspDialogId));
  ASSERT_TRUE(WaitUntil([&] { return Child<QWidget>(dialog, "balancing")->isVisible(); }));
  EXPECT_FALSE(Child<QWidget>(dialog, "host")->isEnabled());
  ASSERT_TRUE(qelvo::RemoveUserEnvironmentValue(store, "KORVAL_LOG_LEVEL"));
  ASSERT_TRUE(WaitUntil([&] { return !qEnvironmentVariableIsSet("KORVAL_LOG_LEVEL"); }));
  agent.Shutdown();
}

TEST_F(AgentAppTest, TheCspDialogShowsTheFileAsItIsWhenItOpens) {
  WriteSettings({{"show_dlg", "1"}, {"spb_mode", "1"}});
  AgentApp agent(services_, KELAGENT_PATH);
  int code = -1;
  ASSERT_TRUE(agent.Start(&code));
  TriggerMenu(agent, "csp");
  QWidget *csp = agent.tool_windows().Find(kelagent::ui::kCspDialogId);
  ASSERT_NE(csp, nullptr);
  EXPECT_TRUE(Child<QCheckBox>(csp, "show_dlg")->isChecked());
  Click(csp, "quit");
  ASSERT_TRUE(WaitUntil([&] { return agent.tool_windows().Find(kelagent::ui::kCspDialogId) == nullptr; }));

  // Another program takes the interactive login out of the file: it is off again, as by default.
  WriteSettings({{"spb_mode", "1"}});
  TriggerMenu(agent, "csp");
  csp = agent.tool_windows().Find(kelagent::ui::kCspDialogId);
  ASSERT_NE(csp, nullptr);
  EXPECT_FALSE(Child<QCheckBox>(csp, "show_dlg")->isChecked());
  EXPECT_TRUE(Child<QCheckBox>(csp, "spb_mode")->isChecked());
  agent.Shutdown();
}

TEST(ToolWindowsTest, AWindowThatCannotBeMadeIsReported) {
  FakeServices services;
  kelagent::ui::ToolWindows windows;
  // Its worker thread could not be started.
  auto no_thread = []() -> QWidget * {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_EQ(windows.Open(kelagent::ui::kCertificatesDialogId, services, no_thread), nullptr);
  ASSERT_EQ(services.boxes.size(), 1u);
  EXPECT_EQ(services.last(), kelagent::text::kCannotShowTool);
  EXPECT_EQ(services.boxes[0].kind, kelagent::BoxKind::kError);
  EXPECT_EQ(windows.Find(kelagent::ui::kCertificatesDialogId), nullptr);
  QWidget *made = windows.Open(kelagent::ui::kCertificatesDialogId, services, [] { return new QWidget(); });
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(windows.Find(kelagent::ui::kCertificatesDialogId), made);
  windows.CloseAll();
}

TEST_F(AgentAppTest, VerbsOfTheCommandLine) {
  // The connection test child ends with 1 and tells the last error, which its exit code cannot hold.
  setenv("HSM_CSP_PROVIDERS", (dir_ + "/no-providers.ini").c_str(), 1);
  HCRYPTPROV prov = 0;
  ASSERT_FALSE(CryptAcquireContextA(&prov, nullptr, kProvider, PROV_RSA_FULL, 0));
  char expected[32];
  std::snprintf(expected, sizeof expected, "0x%08X\n", static_cast<unsigned>(GetLastError()));
  FILE *child = popen((std::string(KELAGENT_PATH) + " /csp_call_test 2>&1").c_str(), "r");
  ASSERT_NE(child, nullptr);
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof line, child), nullptr);
  int status = pclose(child);
  EXPECT_EQ(std::string(line), expected);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  // "/sdd": nothing to switch back from.
  EXPECT_EQ(std::system((std::string(KELAGENT_PATH) + " /sdd").c_str()), 0);
}

}  // namespace
