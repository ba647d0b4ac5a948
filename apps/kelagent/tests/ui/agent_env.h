// What the agent's window tests share: a private home with every per-user folder, the CSP settings file, the
// provider registered with the dispatcher, an emulator on port 4433 of a loopback address of the test's own,
// and UiServices that write the message boxes down instead of showing them.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/ui_services.h"
#include "ui/login_dialog.h"
#include "ui/prompt_broker.h"
#include "hsm_emulator.h"
#include "loopback.h"
#include "qelvo_common/stored_password.h"
#include "qelvolib.h"

namespace agenttest {

inline constexpr const char *kProvider = "Zubera HSM Cryptographic Provider";
inline const qelvo::StoredPasswordKey kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// Every wait of these tests is bounded by this.
inline constexpr int kWaitMs = 20000;

// Processes events until `condition` holds; false when it still does not after `ms`. (QTest's QTRY_ macros
// report to QTest's own log, which GoogleTest does not read: a time-out there would pass unseen.)
template <typename Condition>
bool WaitUntil(Condition condition, int ms = kWaitMs) {
  QDeadlineTimer deadline(ms);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(5);
  }
  return true;
}

struct Box {
  kelagent::BoxKind kind;
  std::string text;
};

class FakeServices : public kelagent::UiServices {
 public:
  void Message(kelagent::BoxKind kind, const std::string &text, const std::string &title) override {
    boxes.push_back({kind, text});
    titles.push_back(title);
  }
  std::optional<std::string> ChooseSaveFile(const std::string &current) override {
    chooser_started_in.push_back(current);
    return next_file;
  }
  bool OpenFolder(const std::string &folder) override {
    folders.push_back(folder);
    return open_ok;
  }
  void ShowText(const std::string &title, const std::string &text) override { shown.push_back({title, text}); }

  std::string last() const { return boxes.empty() ? std::string() : boxes.back().text; }

  std::vector<Box> boxes;
  std::vector<std::string> titles;
  std::vector<std::string> chooser_started_in;
  std::optional<std::string> next_file;
  std::vector<std::string> folders;
  bool open_ok = true;
  std::vector<std::pair<std::string, std::string>> shown;
};

inline std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Shell(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

template <typename T = QWidget>
T *Child(QWidget *parent, const char *name) {
  T *child = parent->findChild<T *>(name);
  EXPECT_NE(child, nullptr) << name;
  return child;
}

inline void Click(QWidget *parent, const char *button) {
  QTest::mouseClick(Child<QPushButton>(parent, button), Qt::LeftButton);
}

// The first visible top-level widget of that object name, or null.
inline QWidget *TopLevel(const char *name) {
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (w->objectName() == name && w->isVisible()) return w;
  }
  return nullptr;
}

// Calls `act` with the login dialog once the broker shows one. The dialog runs its own event loop, so this is
// how a test reaches it: a timer that fires inside that loop.
inline void OnPrompt(kelagent::ui::PromptBroker *broker, std::function<void(kelagent::ui::LoginDialog *)> act) {
  auto *timer = new QTimer();
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, broker, act] {
    kelagent::ui::LoginDialog *dialog = broker->open_dialog();
    if (dialog == nullptr || !dialog->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    act(dialog);
  });
  timer->start();
}

// Types the three fields and presses OK.
inline void Type(kelagent::ui::LoginDialog *dialog, const char *user, const char *password, const char *otp) {
  auto *u = Child<QLineEdit>(dialog, "user");
  u->clear();
  QTest::keyClicks(u, user);
  QTest::keyClicks(Child<QLineEdit>(dialog, "password"), password);
  QTest::keyClicks(Child<QLineEdit>(dialog, "otp"), otp);
  Click(dialog, "ok");
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelagent_ui_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // values handed to a session never reach the real one
    setenv("HSM_CSP_SETTINGS", settings_path().c_str(), 1);
    setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
    // One connection attempt: an HSM that is not there answers at once.
    setenv("HSM_MAX_CONNECT_RETRIES", "0", 1);
    for (const char *name : {"HSM_LOAD_BALANCE_LIST", "KORVAL_LOAD_BALANCE_LIST", "HSM_LOG_DEBUG", "HSM_LOG_PATH",
                             "HSM_LOG_LEVEL", "KORVAL_LOG_LEVEL"}) {
      unsetenv(name);
    }
    std::ofstream(dir_ + "/installation.ini") << "stored_password_key = 00112233445566778899AABBCCDDEEFF\n";
    setenv("HSM_INSTALLATION_SETTINGS", (dir_ + "/installation.ini").c_str(), 1);
    std::ofstream(dir_ + "/providers.ini") << "[" << kProvider << "]\ntype=1\npath=" << QELVOCSP_PATH << "\n";
    setenv("HSM_CSP_PROVIDERS", (dir_ + "/providers.ini").c_str(), 1);
    DInitialize(0);
  }
  void TearDown() override {
    DFinalize();
    emu_.reset();
    std::filesystem::remove_all(dir_);
  }

  // An emulator on port 4433 (the port the agent's dialogs use) with alice / secret.
  hsmemu::EmulatorProcess &StartEmulator(std::vector<hsmemu::EmulatorUser> more_users = {}) {
    hsmemu::EmulatorOptions options;
    options.users = {{"alice", "secret", 0xFFFFFFFF}};
    for (auto &u : more_users) options.users.push_back(u);
    options.address = hsmemu::UniqueLoopbackAddress();
    options.port = 4433;
    emu_.emplace(hsmemu::EmulatorProcess::Start(options));
    return *emu_;
  }

  std::string settings_path() const { return dir_ + "/zubera_hsm_csp.ini"; }

  // The settings file: alice on the emulator (or on a loopback address nobody serves), with `general` changed or added
  // and `containers` as its section's text.
  void WriteSettings(const std::map<std::string, std::string> &general = {}, const std::string &containers = "") {
    std::map<std::string, std::string> keys = {
        {"usr", "alice"},
        {"pwd", *qelvo::EncodeStoredPassword("secret", kKey)},
        {"host", emu_ ? emu_->host() : hsmemu::UniqueLoopbackAddress()},
        {"port", "4433"},
    };
    for (const auto &[k, v] : general) keys[k] = v;
    std::ofstream out(settings_path());
    out << "[general]\n";
    for (const auto &[k, v] : keys) out << k << "=" << v << "\n";
    out << "[containers]\n" << containers;
  }

  std::string dir_;
  std::optional<hsmemu::EmulatorProcess> emu_;
  FakeServices services_;
};

}  // namespace agenttest
