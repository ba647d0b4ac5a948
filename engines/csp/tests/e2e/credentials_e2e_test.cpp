// The interactive login (show_dlg 1): the provider asks the agent on the credential socket, played here by
// a Python script, and logs in with what it answers.
#include "csp_harness.h"

namespace {

// Acquires the provider with a Python script answering on the credential socket, and checks each
// attempt by the API result, the emulator's login counter and the script's request log. The
// fixture adds a second user, whose password holds a blank, before the emulator starts. One test
// walks a table of answers in a single process with a fresh agent per row; the other runs the
// agent under a different user id.
class CredentialTest : public csptest::ProviderTest {
 protected:
  void Customize(hsmemu::EmulatorOptions &o) override { o.users.push_back({"bob", "a b", 0xFFFFFFFF}); }
};

TEST_F(CredentialTest, ProviderLogsInWithWhatTheAgentAnswers) {
  // Empty values replace the harness defaults for user and password, so the login has only the
  // agent's answer to go on.
  WriteSettings({{"show_dlg", "1"}, {"usr", ""}, {"pwd", ""}}, "A=;\n");
  const std::string requests = dir_ + "/requests.log";
  struct Row {
    const char *what;
    std::vector<std::string> agent;  // empty: no agent
    DWORD error;                     // 0: acquired
    int logins;
    int requests;                    // requests the agent received
  } rows[] = {
      {"user and password", {"--user", "alice", "--password", "secret"}, 0, 1, 1},
      {"a password holding a blank arrives whole", {"--user", "bob", "--password", "a b"}, 0, 1, 1},
      {"the user cancelled: asked twice, no login", {"--cancel"}, NTE_FAIL, 0, 2},
      {"no agent", {}, NTE_FAIL, 0, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Each row counts its own requests from an absent file; ReadFile gives an empty string for it,
    // which is what the row without an agent expects.
    std::filesystem::remove(requests);
    std::optional<csptest::FakeAgent> agent;
    if (!row.agent.empty()) {
      std::vector<std::string> args = row.agent;
      args.insert(args.end(), {"--log", requests});
      agent.emplace(socket_path(), args);
    }
    // The counter runs on across the rows, so each row compares the difference.
    const int64_t logins = emu_->Counter("logins");
    HCRYPTPROV prov = 0;
    BOOL ok = CryptAcquireContextA(&prov, "A", csptest::kProvider, PROV_RSA_FULL, CRYPT_SILENT);
    EXPECT_EQ(ok, row.error == 0);
    if (!ok) {
      EXPECT_EQ(GetLastError(), row.error);
    }
    if (ok) CryptReleaseContext(prov, 0);
    EXPECT_EQ(emu_->Counter("logins") - logins, row.logins);
    const std::string received = csptest::ReadFile(requests);
    std::string expected;
    for (int i = 0; i < row.requests; ++i) {
      expected += "555352205c5c2e5c706970655c71785f636d5f373946384136373032453744"  // USR \\.\pipe\qx_cm_..
                  "5f00\n";                                                         // _ and the NUL: 33 bytes
    }
    EXPECT_EQ(received, expected);
    // The agent ends by SIGKILL and cannot clean up after itself, so its socket file is removed
    // here; the row without an agent must find no socket.
    agent.reset();
    std::filesystem::remove(socket_path());
  }
  // Nothing typed reaches the log.
  const std::string log = log_text();
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("a b"), std::string::npos);
  EXPECT_NE(log.find("[CHsm::ShowDialog] pop-up canceled by user"), std::string::npos);
}

TEST_F(CredentialTest, SocketOfAnotherUserIsNoAgent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user (CI runs as root)";
  // The harness's stored user and password stay in the settings here, so the zero login count
  // below also shows that they do not stand in for the agent.
  WriteSettings({{"show_dlg", "1"}}, "A=;\n");
  // mkdtemp makes the folder with mode 0700; the agent under the other user id needs write access
  // to it for its socket, and to the log file made in advance.
  chmod(dir_.c_str(), 0777);
  const std::string requests = dir_ + "/requests.log";
  std::ofstream(requests).close();
  chmod(requests.c_str(), 0666);
  csptest::FakeAgent agent(socket_path(), {"--uid", "65534", "--user", "alice", "--password", "secret", "--log", requests});
  HCRYPTPROV prov = 0;
  EXPECT_FALSE(CryptAcquireContextA(&prov, "A", csptest::kProvider, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_FAIL);
  EXPECT_EQ(emu_->Counter("logins"), 0);
  // The provider connected only to learn who serves the socket, and sent nothing.
  EXPECT_EQ(csptest::ReadFile(requests).find("55535220"), std::string::npos);
}

}  // namespace
