// Java applications of the provider through SunPKCS11, against an emulator seeded as the assistant leaves
// it (key K and certificate K_cer from a PKCS #12 import, tied by the PKCS #11 association), logging in with
// the special PIN "user:password@host": keytool lists the credential, jarsigner signs a jar with it and
// verifies it strictly, and a small program signs with SHA256withRSA and verifies with Java's own RSA.
#include "object_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using p11test::Bytes;

// A command started now; Finish() waits for it and answers its exit code and output.
class Command {
 public:
  explicit Command(const std::string &line) : pipe_(popen((line + " 2>&1").c_str(), "r")) {}
  ~Command() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  int Finish(std::string *output) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe_)) > 0) output->append(buffer, n);
    int status = pclose(pipe_);
    pipe_ = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  FILE *pipe_;
};

class JavaClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/java") || !fs::exists("/usr/bin/jarsigner")) GTEST_SKIP() << "no Java here";
    p11test::ClearProviderEnv();
    hsm_.emplace(p11test::StartHsm({.users = {{"alice", "secret"}}}));
    dir_ = fs::temp_directory_path() / ("qelvop11-java-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "provider.cfg") << "name = Qelvo\nlibrary = " << QELVOP11_PATH << "\nslot = 1\n";
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The environment Java runs the provider in: the special PIN on and the HSM's address (for the slot and
  // token information asked before any login); no user or password. In sanitizer builds the JVM preloads
  // the sanitizer's runtime and keeps its own signals to itself.
  std::string Env() const {
    std::string env = "env KORVAL_PKCS11_SPECIAL_PWD=1 KORVAL_PKCS11_IP=" + hsm_->host();
    if (std::string(QELVOP11_ASAN_RUNTIME).size() > 0) {
      env += std::string(" LD_PRELOAD=") + QELVOP11_ASAN_RUNTIME +
             " ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1";
    }
    return env + " ";
  }
  std::string Pin() const { return "alice:secret@" + hsm_->host(); }
  std::string Path(const char *name) const { return (dir_ / name).string(); }
  // Options that make a short-lived JVM start quicker.
  static constexpr const char *kQuick = "-XX:TieredStopAtLevel=1 -XX:+UseSerialGC -Xshare:auto";
  static std::string Tool(const char *tool) {
    return std::string("/usr/bin/") + tool + " -J-XX:TieredStopAtLevel=1 -J-XX:+UseSerialGC";
  }

  std::optional<hsmemu::EmulatorProcess> hsm_;
  fs::path dir_;
};

TEST_F(JavaClients, KeytoolJarsignerAndSha256WithRsa) {
  EVP_PKEY *key = p11test::NewRsaKey(2048);
  Bytes cert = p11test::SelfSignedDer(key, "Java signer", 0, 3650);
  ASSERT_EQ(p11test::SeedAssociatedCredential(hsm_->host(), "K", key, cert).size(), 20u);
  EVP_PKEY_free(key);
  const std::string p11 = " -storetype PKCS11 -addprovider SunPKCS11 -providerArg " + Path("provider.cfg") +
                          " -storepass '" + Pin() + "'";

  // The program and keytool side by side: two JVMs, two logins on sessions of their own.
  Command program(Env() + "/usr/bin/java " + kQuick + " " + QELVOP11_JAVA_DIR + "/ProviderSigns.java " +
                  Path("provider.cfg") + " '" + Pin() + "' " + Path("app.jar") + " " + Path("trust.p12"));
  Command keytool(Env() + Tool("keytool") + " -list -keystore NONE" + p11);
  std::string listed, run;
  EXPECT_EQ(keytool.Finish(&listed), 0) << listed;
  ASSERT_EQ(program.Finish(&run), 0) << run;

  EXPECT_NE(listed.find("Your keystore contains 1 entry"), std::string::npos) << listed;
  EXPECT_NE(listed.find("K_cer, PrivateKeyEntry"), std::string::npos) << listed;
  EXPECT_NE(run.find("alias K_cer key=true\n"), std::string::npos) << run;
  EXPECT_EQ(run.find("alias ", run.find("alias ") + 1), std::string::npos) << "one alias only: " << run;
  EXPECT_NE(run.find("subject CN=Java signer"), std::string::npos) << run;
  EXPECT_NE(run.find("verified true other false length 256"), std::string::npos) << run;

  std::string signing, verifying;
  EXPECT_EQ(Command(Env() + Tool("jarsigner") + " -keystore NONE" + p11 + " " + Path("app.jar") + " K_cer")
                .Finish(&signing),
            0)
      << signing;
  EXPECT_EQ(Command(Tool("jarsigner") + " -verify -strict -keystore " + Path("trust.p12") +
                    " -storepass trustpw " + Path("app.jar"))
                .Finish(&verifying),
            0)
      << verifying;
  EXPECT_NE(verifying.find("jar verified."), std::string::npos) << verifying;
}

}  // namespace
