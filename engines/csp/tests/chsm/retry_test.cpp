// CHsm's retry policies driven by the emulator's faults: which failures reconnect (a new login), rebind the
// key to the new session and try once more, and which stand; nothing is retried with auto_reconnect 0.
#include "chsm.h"
#include "credsock/credsock.h"
#include "fake_agent.h"
#include "hsm_emulator.h"
#include "qelvocsp/csp_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using qelvocsp::CConfigBag;
using qelvocsp::CHsm;

namespace {

// Each test gets its own emulator with one user and two stored keys. Setting up the keys costs one
// login, which a test on absolute counter values has to include.
class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With cached sessions a reconnection might not show up as a login, and the tests count
    // logins.
    setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
    hsmemu::EmulatorOptions options;
    options.users = {{"alice", "secret", 0xFFFFFFFF}};
    emu_.emplace(hsmemu::EmulatorProcess::Start(options));
    DInitialize(0);
    std::strcpy(bag_.usr, "alice");
    std::strcpy(bag_.pwd, "secret");
    std::strcpy(bag_.host, emu_->host().c_str());
    bag_.port = emu_->port();
    // Keys the operations use, made once.
    CHsm setup(bag_);
    ASSERT_TRUE(qelvocsp::hsm_connect(setup));
    HKEYCTX key = nullptr;
    ASSERT_EQ(setup.gen_key("test", "aes1", ALG_AES_128, true, &key), 0);
    // This gives up only the handle. The key stays in the HSM under its name, where the operations
    // look it up.
    setup.DestroyKey(&key, 0);
    ASSERT_EQ(setup.gen_key("test", "rsa1", ALG_RSA_1024, false, &key), 0);
    setup.DestroyKey(&key, 0);
  }

  // The settings path does not exist, so what matters to the tests is set in SetUp or by the test
  // itself.
  CConfigBag bag_{"/nonexistent/zubera_hsm_csp.ini"};
  // Optional because the emulator can only be started in SetUp, once its options are filled in.
  std::optional<hsmemu::EmulatorProcess> emu_;
};

// An operation returns its final library code, which the table compares with the expected result.
struct Op {
  const char *name;
  std::function<int(CHsm &)> run;
};

// A failed key lookup is shifted out of the range of library codes: a lookup refused with 1010
// gives -2010, so it cannot pass for an encryption refused with 1010.
int Encrypt(CHsm &hsm) {
  HKEYCTX key = nullptr;
  int rc = hsm.GetUserKey("aes1", &key);
  if (rc != 0) return -1000 - rc;
  uint8_t data[32] = {1, 2, 3};
  // Only 16 of the 32 bytes are data, which leaves room for the output of a final block to grow.
  uint32_t len = 16;
  rc = hsm.encrypt(true, key, true, 0, data, &len, sizeof data);
  hsm.DestroyKey(&key, 0);
  return rc;
}

// Only the return code matters, so a ready-made digest is enough and no hashing is involved.
int Sign(CHsm &hsm) {
  HKEYCTX key = nullptr;
  int rc = hsm.GetUserKey("rsa1", &key);
  if (rc != 0) return -1000 - rc;
  const uint8_t sha1_of_abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                   0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  // A 1024-bit key gives a signature of 1024 / 8 = 128 bytes.
  uint8_t signature[128];
  uint32_t len = sizeof signature;
  rc = hsm.SignHashedData(key, ALG_SHA1, sha1_of_abc, sizeof sha1_of_abc, 0, signature, &len);
  hsm.DestroyKey(&key, 0);
  return rc;
}

int Export(CHsm &hsm) {
  HKEYCTX key = nullptr;
  int rc = hsm.GetUserKey("aes1", &key);
  if (rc != 0) return -1000 - rc;
  uint8_t blob[64];
  uint32_t len = sizeof blob;
  rc = hsm.ExportKey(key, nullptr, PLAINTEXTKEY_BLOB, 0, blob, &len);
  hsm.DestroyKey(&key, 0);
  return rc;
}

// Each row connects a new CHsm, injects one fault, runs one operation and checks both its final
// code and the number of extra logins.
TEST_F(RetryTest, FailuresRetriedAsTheirKindSays) {
  const Op get_key{"GetUserKey", [](CHsm &h) {
                     HKEYCTX k = nullptr;
                     int rc = h.GetUserKey("aes1", &k);
                     if (k != nullptr) h.DestroyKey(&k, 0);
                     return rc;
                   }};
  // No handle is destroyed here, as the lookup is expected to fail.
  const Op missing_key{"GetUserKey of a missing key", [](CHsm &h) {
                         HKEYCTX k = nullptr;
                         return h.GetUserKey("missing", &k);
                       }};
  const Op encrypt{"encrypt", Encrypt}, sign{"SignHashedData", Sign}, export_key{"ExportKey", Export};
  const Op random{"GetRandom", [](CHsm &h) {
                    uint8_t buf[16];
                    return h.GetRandom(buf, sizeof buf);
                  }};
  // The field uses says how many requests are refused. With 1, the first attempt gets 1010, a
  // login follows and the second attempt succeeds; with 2, the second attempt is refused as well
  // and 1010 is the result.
  struct Row {
    const Op &op;
    const char *fault;  // "refusal", "drop" (drop-sessions) or "" (none)
    int code;           // refusal code
    int opcode;         // the request refused
    int uses;
    int reconnect;      // auto_reconnect
    int result;         // the operation's final code
    int logins;         // logins after the first one (0: nothing retried)
  } rows[] = {
      {get_key, "refusal", 1010, 4, 1, 1, 0, 1},
      {get_key, "refusal", 1010, 4, 2, 1, 1010, 1},          // once more, and that result is final
      {missing_key, "", 0, 0, 0, 1, 5004, 1},                // any failure reconnects
      {encrypt, "refusal", 1015, 26, 1, 1, 1015, 0},         // not retried
      {encrypt, "refusal", 5008, 26, 1, 1, 5008, 0},         // not retried
      {encrypt, "refusal", 1010, 26, 1, 1, 0, 1},            // reconnected, rebound, once more
      {encrypt, "drop", 0, 0, 0, 1, 0, 1},
      {sign, "refusal", 1020, 7, 1, 1, 1020, 0},             // not retried
      {sign, "refusal", 1010, 7, 1, 1, 0, 1},
      {export_key, "refusal", 1010, 20, 1, 1, 0, 1},
      {random, "refusal", 1010, 15, 1, 1, 0, 1},
      {get_key, "refusal", 1010, 4, 1, 0, 1010, 0},          // auto_reconnect 0: never retried
      {encrypt, "refusal", 1010, 26, 1, 0, 1010, 0},
      {random, "refusal", 1010, 15, 1, 0, 1010, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.op.name) + " " + row.fault + " " + std::to_string(row.code) + " reconnect " +
                 std::to_string(row.reconnect));
    // The bag is shared by all rows, so this has to be set before the CHsm is built from it.
    bag_.auto_reconnect = row.reconnect;
    // Faults of the previous row must not hit this row's connection.
    emu_->ClearFaults();
    CHsm hsm(bag_);
    ASSERT_TRUE(qelvocsp::hsm_connect(hsm));
    // Read after connecting, so that the difference below counts reconnections only.
    const int64_t logins = emu_->Counter("logins");
    // The opcode limits the refusal to one kind of request. In the encrypt rows the key lookup (4)
    // passes and only the encryption (26) is refused.
    if (std::string(row.fault) == "refusal") emu_->SetFault("refusal", row.code, row.uses, row.opcode);
    // The next request after the drop meets the dead session. For the encrypt row that is the key
    // lookup, so the encryption itself already runs on the new session.
    if (std::string(row.fault) == "drop") emu_->Command("drop-sessions");
    EXPECT_EQ(row.op.run(hsm), row.result);
    EXPECT_EQ(emu_->Counter("logins") - logins, row.logins);
  }
}

}  // namespace

namespace {

// With the interactive login a reconnection asks the agent once and logs in with that answer.
TEST_F(RetryTest, InteractiveReconnectPromptsOnce) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/csp_agent_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Has to be set before the socket path is asked for, so that agent and login meet in this
  // private directory.
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  const std::string requests = dir + "/requests.log";
  {
    csptest::FakeAgent agent(*qelvo::credsock::SocketPath(), {"--user", "alice", "--password", "secret", "--log", requests});
    bag_.show_dlg = 1;
    // Without stored credentials the login has to ask the agent. The fixture has already used them
    // to make the keys.
    bag_.usr[0] = bag_.pwd[0] = '\0';
    CHsm hsm(bag_);
    ASSERT_TRUE(qelvocsp::hsm_connect(hsm));
    // Set after the first login: one refused key lookup forces exactly one reconnection.
    emu_->SetFault("refusal", 1010, 1, 4);
    HKEYCTX key = nullptr;
    EXPECT_EQ(hsm.GetUserKey("aes1", &key), 0);
    hsm.DestroyKey(&key, 0);
  }
  // Read after the block above has ended the agent and the connection, so no further request can
  // be added.
  const std::string log = csptest::ReadFile(requests);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;  // the login and the one reconnection
  EXPECT_EQ(emu_->Counter("logins"), 1 + 2);                     // the keys' set-up, then those two
  std::filesystem::remove_all(dir);
}

}  // namespace
