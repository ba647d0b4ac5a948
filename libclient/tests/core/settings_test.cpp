// The settings table read by the first DInitialize, and the reference count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelvo/version.h"
#include "qelvolib.h"
#include "settings.h"
#include "test_env.h"

using qelvo::GetSettings;
using namespace qelvo_test;

namespace {

// Checks how environment variables become the Settings that GetSettings returns, and when they are
// read. Each EnvCase row is one run of ReadsTheEnvironment: clear the environment, set the row's
// variables, initialise, let the row's check look at the result, finalise. The SettingsLog tests
// then read the log to see which source was recorded for a value, and the Lifecycle tests cover
// the reference count, which decides when settings are read and when the TLS context exists.
// Variables must be set before the DInitialize that raises the count from zero, as later changes
// have no effect on that run.
struct EnvCase {
  const char *what;
  std::vector<std::pair<const char *, const char *>> env;
  // A plain function pointer, so the lambdas in the rows can't capture anything and have to get
  // what they need from the argument.
  void (*check)(const qelvo::Settings &);
};

class SettingsTable : public ::testing::TestWithParam<EnvCase> {};

TEST_P(SettingsTable, ReadsTheEnvironment) {
  ClearLibraryEnv();
  for (auto &[name, value] : GetParam().env) setenv(name, value, 1);
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  GetParam().check(GetSettings());
  DFinalize();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SettingsTable,
    ::testing::Values(
        EnvCase{"defaults", {},
                [](const qelvo::Settings &s) {
                  EXPECT_EQ(s.log_path, "./qelvolib.log");
                  // Without a level the log is off: level 1000 holds back errors too.
                  EXPECT_EQ(s.log_level, 1000);
                  EXPECT_EQ(s.log_flush, 0);
                  EXPECT_EQ(s.load_balance_list, "");
                  EXPECT_EQ(s.disable_session_cache, 0);
                  EXPECT_EQ(s.max_socket_retries, 3);
                  EXPECT_EQ(s.max_connect_retries, 3);
                  EXPECT_EQ(s.send_timeout_ms, 0);
                  EXPECT_EQ(s.recv_timeout_ms, 0);
                  EXPECT_EQ(s.enable_nagle, 0);
                  EXPECT_EQ(s.balance_suspend_time_s, 120.0);
                  EXPECT_EQ(s.lb_file_refresh_interval_s, 0.0);
                  EXPECT_EQ(s.disable_legacy_operations, 0);
                  EXPECT_EQ(s.log_debug, "");
                  EXPECT_EQ(s.tls_trust_file, "");
                }},
        EnvCase{"legacy only", {{"KORVAL_RECV_TIMEOUT", "2500"}, {"KORVAL_LOG_PATH", "/tmp/x.log"}},
                [](const qelvo::Settings &s) {
                  // A KORVAL_ name counts when its HSM_ counterpart is not set; the next row sets
                  // both, and the HSM_ value wins.
                  EXPECT_EQ(s.recv_timeout_ms, 2500);
                  EXPECT_EQ(s.log_path, "/tmp/x.log");
                }},
        EnvCase{"current wins over legacy", {{"KORVAL_SEND_TIMEOUT", "1"}, {"HSM_SEND_TIMEOUT", "7"}},
                [](const qelvo::Settings &s) { EXPECT_EQ(s.send_timeout_ms, 7); }},
        EnvCase{"retries out of range", {{"HSM_MAX_SOCKET_RETRIES", "17"}, {"HSM_MAX_CONNECT_RETRIES", "-1"}},
                [](const qelvo::Settings &s) {
                  // Values outside 0 to 16 are not moved to the nearest bound: 17 and -1 both fall
                  // back to the default of 3.
                  EXPECT_EQ(s.max_socket_retries, 3);
                  EXPECT_EQ(s.max_connect_retries, 3);
                }},
        EnvCase{"retries at the bounds", {{"HSM_MAX_SOCKET_RETRIES", "0"}, {"HSM_MAX_CONNECT_RETRIES", "16"}},
                [](const qelvo::Settings &s) {
                  // Both bounds are themselves allowed, and 0 is kept as a real value rather than
                  // taken as unset.
                  EXPECT_EQ(s.max_socket_retries, 0);
                  EXPECT_EQ(s.max_connect_retries, 16);
                }},
        EnvCase{"seconds take the integer part", {{"HSM_BALANCE_SUSPEND_TIME", "90.5"}},
                [](const qelvo::Settings &s) { EXPECT_EQ(s.balance_suspend_time_s, 90.0); }},
        EnvCase{"non-numeric and overflowing integers",
                {{"HSM_LOG_FLUSH", "yes"}, {"HSM_RECV_TIMEOUT", "99999999999999999999"}},
                [](const qelvo::Settings &s) {
                  // Text without a leading number gives 0, while a number too large for 32 bits
                  // stops at the maximum instead of wrapping around.
                  EXPECT_EQ(s.log_flush, 0);
                  EXPECT_EQ(s.recv_timeout_ms, INT32_MAX);
                }},
        EnvCase{"log debug folder overrides the log settings",
                {{"HSM_LOG_DEBUG", "/nonexistent/dbg"}, {"HSM_LOG_PATH", "/elsewhere/a.log"},
                 {"HSM_LOG_LEVEL", "0"}},
                [](const qelvo::Settings &s) {
                  // The debug folder wins over path and level even though both are set: level 3,
                  // flushing on, and a fixed file name inside the folder. Reading the settings
                  // does not need the folder to exist.
                  EXPECT_EQ(s.log_level, 3);
                  EXPECT_EQ(s.log_flush, 1);
                  EXPECT_EQ(s.log_path, "/nonexistent/dbg/qelvolib.log");
                }},
        EnvCase{"trust file", {{"HSM_TLS_TRUST_FILE", "/etc/hsm-ca.pem"}},
                [](const qelvo::Settings &s) { EXPECT_EQ(s.tls_trust_file, "/etc/hsm-ca.pem"); }}),
    [](const auto &info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "legacy only"
      // becomes legacy_only. Two rows must not end up with the same name after this replacement.
      std::string n = info.param.what;
      for (char &c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(SettingsLog, EachRowIsLoggedWithItsSource) {
  ClearLibraryEnv();
  TempDir dir;
  std::string path = dir.path() + "/lib.log";
  setenv("HSM_LOG_PATH", path.c_str(), 1);
  // Sets the same setting under both names with different values, so the log must show the HSM
  // value 3 together with the note that both were defined.
  setenv("KORVAL_LOG_LEVEL", "0", 1);
  setenv("HSM_LOG_LEVEL", "3", 1);
  setenv("KORVAL_RECV_TIMEOUT", "250", 1);
  setenv("HSM_BALANCE_SUSPEND_TIME", "30", 1);
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  DFinalize();
  auto lines = ReadLines(dir.path() + "/lib_" + Pid() + ".log");
  // Returns the first line containing the text or an empty string, which is why the checks below
  // compare with "".
  auto find = [&](const std::string &needle) {
    for (auto &l : lines)
      if (l.find(needle) != std::string::npos) return l;
    return std::string();
  };
  // The text is matched letter for letter, spelling included, so a change to the library's message
  // has to be made here as well.
  EXPECT_NE(find("LogLibEnvVarInfo fpos=\"m\" msg=\"KORVAL and HSM environtment variables defined. Using HSM "
                 "variable.\" log_level=3 env_name=\"HSM_LOG_LEVEL\""),
            "");
  EXPECT_NE(find("msg=\"KORVAL environment variables are deprecated. Please use HSM ones.\" receive_timeout=250 "
                 "env_name=\"KORVAL_RECV_TIMEOUT\""),
            "");
  EXPECT_NE(find("LogLibEnvVarInfo fpos=\"m\" log_path=\"" + path + "\" env_name=\"HSM_LOG_PATH\""), "");
  // The value is held as a floating-point number and printed with six decimals, so "30" appears as
  // 30.000000.
  EXPECT_NE(find("load_balance_suspend_time=30.000000 env_name=\"HSM_BALANCE_SUSPEND_TIME\""), "");
  EXPECT_NE(find("msg=\"Environment variable not defined. Using default value.\" enable_naggle=0 "
                 "env_name=\"HSM_ENABLE_NAGGLE\""),
            "");
  EXPECT_NE(find(std::string("library_version=") + QELVO_VERSION_TEXT), "");
  EXPECT_NE(find("process_id=" + Pid()), "");
  // Shows the path as configured, without the process id that the real file name carries.
  EXPECT_NE(find("log_file=\"" + path + "\" log_level=3 log_flush=0"), "");
  // DFinalize writes this line itself, so the file can be read only after it.
  EXPECT_NE(find("msg=\"Releasing library.\""), "");
}

TEST(SettingsLog, DebugFolderReceivesTheLogFile) {
  ClearLibraryEnv();
  TempDir dir;
  setenv("HSM_LOG_DEBUG", dir.path().c_str(), 1);
  setenv("HSM_LOG_PATH", (dir.path() + "/ignored.log").c_str(), 1);
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  // Flushing is on: the lines are in the file before it is closed.
  auto lines = ReadLines(dir.path() + "/qelvolib_" + Pid() + ".log");
  EXPECT_FALSE(lines.empty());
  DFinalize();
  // Checked after the shutdown, so a file created at any time during the run would be found.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ignored_" + Pid() + ".log"));
}

TEST(Lifecycle, ReferenceCounted) {
  ClearLibraryEnv();
  EXPECT_EQ(DFinalize(), D_SUCCESS);  // without DInitialize: nothing changes
  EXPECT_FALSE(qelvo::IsInitialized());
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  // Kept to compare addresses: a second DInitialize that built a new context would be noticed
  // below.
  SSL_CTX *ctx = qelvo::GetTlsContext();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  EXPECT_EQ(qelvo::GetTlsContext(), ctx);  // the second call does nothing
  EXPECT_EQ(DFinalize(), D_SUCCESS);
  // The count went from 2 to 1, so the library and its context must still be there; only the next
  // call brings it to 0 and releases them.
  EXPECT_TRUE(qelvo::IsInitialized());
  EXPECT_NE(qelvo::GetTlsContext(), nullptr);
  EXPECT_EQ(DFinalize(), D_SUCCESS);
  EXPECT_FALSE(qelvo::IsInitialized());
  EXPECT_EQ(qelvo::GetTlsContext(), nullptr);
  EXPECT_EQ(DFinalize(), D_SUCCESS);  // one too many: the count stays at 0
  // Had the extra calls pushed the count below zero, this start would not bring it to 1 and the
  // library would not count as initialised.
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  EXPECT_TRUE(qelvo::IsInitialized());
  DFinalize();
  EXPECT_FALSE(qelvo::IsInitialized());
}

TEST(Lifecycle, SettingsAreReadOnlyWhenTheCountLeavesZero) {
  ClearLibraryEnv();
  setenv("HSM_RECV_TIMEOUT", "100", 1);
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  setenv("HSM_RECV_TIMEOUT", "200", 1);
  // Raises the count from 1 to 2 and must leave the 100 in place, although the variable now says
  // 200.
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  EXPECT_EQ(GetSettings().recv_timeout_ms, 100);
  // Two calls are needed to reach zero; with just one, the next DInitialize would keep the old
  // value.
  DFinalize();
  DFinalize();
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  EXPECT_EQ(GetSettings().recv_timeout_ms, 200);
  DFinalize();
}

TEST(Lifecycle, TlsContextKeepsTheConfiguredCiphers) {
  ClearLibraryEnv();
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  SSL *ssl = SSL_new(qelvo::GetTlsContext());
  ASSERT_NE(ssl, nullptr);
  // The first TLS 1.2 suite offered is AES128-SHA (TLS 1.3 suites are not restricted).
  std::vector<std::string> names;
  STACK_OF(SSL_CIPHER) *ciphers = SSL_get1_supported_ciphers(ssl);
  for (int i = 0; ciphers && i < sk_SSL_CIPHER_num(ciphers); ++i)
    names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  // The caller owns the list but not the ciphers in it, so only the list is freed. The names were
  // copied into strings before.
  sk_SSL_CIPHER_free(ciphers);
  SSL_free(ssl);
  std::vector<std::string> tls12;
  // OpenSSL names TLS 1.3 suites with the prefix "TLS_", and the others here do not start with it,
  // which separates the two groups.
  for (auto &n : names)
    if (n.rfind("TLS_", 0) != 0) tls12.push_back(n);
  ASSERT_FALSE(tls12.empty());
  EXPECT_EQ(tls12.front(), "AES128-SHA");
  // Any of these suites may be missing, as the supported list can depend on the OpenSSL build, but
  // no other one may appear.
  for (auto &n : tls12) EXPECT_TRUE(n == "AES128-SHA" || n == "AES128-SHA256" || n == "AES256-SHA256" ||
                                    n == "ECDHE-ECDSA-AES256-SHA384") << n;
  DFinalize();
}

}  // namespace
