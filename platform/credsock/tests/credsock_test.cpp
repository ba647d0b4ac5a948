// The credential socket's client: where the socket is, what the request looks like on the wire, how replies
// are read, and that a server of another user is no agent.
#include "credsock/credsock.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace cs = qelvo::credsock;
using namespace std::string_literals;

namespace {

// Tests the client against literal replies and against small servers running in a thread or a
// forked child. ParseReply is checked alone with a table of byte strings; the socket tests share a
// fixture that points XDG_RUNTIME_DIR at a fresh folder, so client and test server work out the
// same path through SocketPath. In those tests the listener exists before the client connects, and
// its socket file has to be removed before the same path can be bound again. The expected head is
// spelled out here instead of taken from kReplyHead, so a change to the constant shows up as a
// failure.
const std::string kHead = "OK \\\\.\\pipe\\qx_cm_79F8A6702E7D_";

TEST(CredentialReply, FieldsEndAtLineFeedsOnly) {
  struct Row {
    std::string reply;
    bool ok;
    // A null pointer means the field is not compared in the loop; the row with overlong fields
    // uses it, and their lengths are checked after the loop.
    const char *user, *password, *otp;
  } rows[] = {
      {kHead + "\nalice\nsecret\n123456\n", true, "alice", "secret", "123456"},
      {kHead + "\nal ice\na b\n\n", true, "al ice", "a b", ""},  // blanks stay inside their field
      {kHead + "\n\n\n\n", true, "", "", ""},                     // the cancelled prompt: 35 bytes
      {kHead + "\n" + std::string(200, 'u') + "\np\n" + std::string(70, '7') + "\n", true, nullptr, "p", nullptr},
      {kHead + "\nalice\nsecret\n", false, "", "", ""},           // a field missing
      {kHead + "\nalice\nsecret\notp\nmore", false, "", "", ""},  // bytes after the last field
      {kHead + "alice\nsecret\notp\n", false, "", "", ""},
      {"OK \\\\.\\pipe\\other\nalice\nsecret\notp\n", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.reply);
    // Old text in every field shows that a failed parse empties the output instead of leaving it
    // as it was.
    cs::Credentials c{"stale", "stale", "stale"};
    EXPECT_EQ(cs::ParseReply(row.reply, &c), row.ok);
    if (row.user != nullptr) {
      EXPECT_EQ(c.user, row.user);
    }
    if (row.password != nullptr) {
      EXPECT_EQ(c.password, row.password);
    }
    if (row.otp != nullptr) {
      EXPECT_EQ(c.otp, row.otp);
    }
  }
  // The 31 characters of the head plus four line feeds: one after the head and one for each empty
  // field.
  EXPECT_EQ(kHead.size() + 4, 35u);
  cs::Credentials c;
  // The 200-byte user and 70-byte one-time password are cut to 128 and 64, and the password
  // between them still parses as "p", so cutting doesn't shift the fields that follow.
  ASSERT_TRUE(cs::ParseReply(kHead + "\n" + std::string(200, 'u') + "\np\n" + std::string(70, '7') + "\n", &c));
  EXPECT_EQ(c.user.size(), cs::kMaxUser);
  EXPECT_EQ(c.otp.size(), cs::kMaxOtp);
}

// Gives each test its own runtime folder. The variable stays set after a test, but SetUp
// overwrites it before the next one, including after SocketPlace has unset it.
class CredentialSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/credsock_XXXXXX";
    // mkdtemp fills in the X's in place, so the template must be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A listening socket at the client's path.
  int Listen() {
    auto path = cs::SocketPath();
    EXPECT_TRUE(path.has_value());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path->c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    // The caller closes the descriptor. Closing leaves the socket file in the folder, so a second
    // Listen in the same test needs the file removed first.
    return fd;
  }

  std::string dir_;
};

TEST_F(CredentialSocketTest, SocketPlace) {
  FILE *p = popen("id -un", "r");
  char name[256] = {};
  ASSERT_NE(fgets(name, sizeof name, p), nullptr);
  pclose(p);
  std::string user(name);
  // Drops the line feed that fgets keeps at the end of the output of id.
  user.pop_back();
  EXPECT_EQ(cs::SocketPath(), dir_ + "/qx_cm_79F8A6702E7D_" + user);

  // Without XDG_RUNTIME_DIR: a private folder of the user under /tmp, and nothing else.
  unsetenv("XDG_RUNTIME_DIR");
  const std::string folder = "/tmp/qx_cm_79F8A6702E7D_" + std::to_string(geteuid());
  std::filesystem::remove_all(folder);
  EXPECT_EQ(cs::SocketPath(), std::nullopt);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(cs::SocketPath(), folder + "/qx_cm_79F8A6702E7D_" + user);
  // Same folder and owner, with just the mode changed, so the refusal can come from nothing but
  // the permission check.
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(cs::SocketPath(), std::nullopt);
  rmdir(folder.c_str());
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0700), 0);
  // The target is a real folder of this user with mode 0700, so a check that followed links would
  // accept it.
  std::filesystem::create_directory_symlink(dir_ + "/real", folder);
  EXPECT_EQ(cs::SocketPath(), std::nullopt);
  std::filesystem::remove(folder);
}

TEST_F(CredentialSocketTest, RequestIsByteExactAndTheReplyComesBack) {
  // Listening before the thread starts lets the client connect at once; the connection waits in
  // the queue until accept runs.
  int listener = Listen();
  std::string received;
  std::thread agent([&] {
    int fd = accept(listener, nullptr, nullptr);
    // Much larger than the 33 bytes expected, so a request with extra bytes would be seen at its
    // full length.
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    received.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    std::string reply = kHead + "\nalice\na b\n654321\n";
    send(fd, reply.data(), reply.size(), 0);
    close(fd);
  });
  cs::Credentials c;
  EXPECT_EQ(cs::RequestCredentials(&c), cs::Answer::kCredentials);
  agent.join();
  close(listener);
  // The s suffix builds the string from the literal's full length and so keeps the explicit NUL,
  // where a const char * would end before it.
  EXPECT_EQ(received, "USR \\\\.\\pipe\\qx_cm_79F8A6702E7D_\0"s);
  EXPECT_EQ(received.size(), 33u);
  EXPECT_EQ(c.user, "alice");
  EXPECT_EQ(c.password, "a b");
  EXPECT_EQ(c.otp, "654321");
}

// Separates a well-formed reply without a full login (cancelled) from silence or garbage (no
// agent). In each case the old contents of the output must be gone.
TEST_F(CredentialSocketTest, CancelledSilentAndMissingAgents) {
  struct Row {
    const char *what;
    std::string reply;  // "" : close without answering
    cs::Answer answer;
  } rows[] = {
      {"cancelled", kHead + "\n\n\n\n", cs::Answer::kCancelled},
      {"user without password", kHead + "\nalice\n\n\n", cs::Answer::kCancelled},
      {"no answer", "", cs::Answer::kNoAgent},
      {"not a reply", "garbage", cs::Answer::kNoAgent},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    int listener = Listen();
    std::thread agent([&] {
      int fd = accept(listener, nullptr, nullptr);
      char buf[64];
      // The request is read before the agent answers or closes, so the client's send has succeeded
      // and the outcome depends on the reply alone.
      recv(fd, buf, sizeof buf, 0);
      if (!row.reply.empty()) send(fd, row.reply.data(), row.reply.size(), 0);
      close(fd);
    });
    cs::Credentials c{"x", "y", "z"};
    EXPECT_EQ(cs::RequestCredentials(&c), row.answer);
    EXPECT_TRUE(c.user.empty() && c.password.empty() && c.otp.empty());
    agent.join();
    close(listener);
    // Without this the next bind would fail with EADDRINUSE. After the last row it also leaves no
    // socket behind for the final check.
    std::filesystem::remove(*cs::SocketPath());
  }
  cs::Credentials c;
  EXPECT_EQ(cs::RequestCredentials(&c), cs::Answer::kNoAgent);  // nobody listening
}

TEST_F(CredentialSocketTest, GivesUpAfterItsLimitAsOnACancel) {
  using namespace std::chrono_literals;
  // An agent that takes the request and never answers; an agent whose queue of new connections is full.
  for (bool queue_full : {false, true}) {
    SCOPED_TRACE(queue_full ? "queue full" : "never answers");
    int listener = Listen();
    int filler = -1;
    if (queue_full) {
      // With a backlog of 0 the queue holds one connection; nobody accepts it.
      ASSERT_EQ(listen(listener, 0), 0);
      // Takes the single place in the queue, so the client's own connect has to wait until its
      // send timeout ends it.
      filler = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, cs::SocketPath()->c_str());
      ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }
    // Stays without a thread in the queue-full case, which is why joinable() is tested before the
    // join.
    std::thread agent;
    if (!queue_full) {
      agent = std::thread([listener] {
        int fd = accept(listener, nullptr, nullptr);
        char buf[64];
        recv(fd, buf, sizeof buf, 0);
        // Blocks until the client closes its end, so the connection stays open and silent for the
        // whole limit.
        recv(fd, buf, sizeof buf, 0);  // until the client gives up and closes
        close(fd);
      });
    }
    cs::Credentials c{"x", "y", "z"};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(cs::RequestCredentials(&c, 300ms), cs::Answer::kCancelled);
    // The lower bound catches a client that gives up early, for example by rounding the remaining
    // time down.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(c.user.empty() && c.password.empty() && c.otp.empty());
    if (agent.joinable()) agent.join();
    if (filler >= 0) close(filler);
    close(listener);
    std::filesystem::remove(*cs::SocketPath());
  }
}

TEST_F(CredentialSocketTest, ServerOfAnotherUserIsNoAgent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user (CI runs as root)";
  // mkdtemp made the folder 0700; the child could not create its socket there after switching to
  // another user.
  chmod(dir_.c_str(), 0777);
  // Worked out before the fork: the path contains the effective user's name, which would differ in
  // the child after setuid.
  const std::string path = *cs::SocketPath();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. Both come
    // before listen, as the client sees the credentials in force at that call.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) _exit(3);
    chmod(path.c_str(), 0777);
    (void)!write(ready[1], "r", 1);
    // It would hand out credentials to whoever asks.
    int c = accept(fd, nullptr, nullptr);
    char buf[64];
    ssize_t n = recv(c, buf, sizeof buf, 0);
    std::string reply = kHead + "\nmallory\nstolen\n\n";
    if (n > 0) send(c, reply.data(), reply.size(), 0);
    _exit(n > 0 ? 4 : 0);  // 0: the client sent nothing
  }
  char r;
  // The byte is written after bind and listen have succeeded, so the client cannot arrive before
  // the server is there.
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  cs::Credentials c;
  EXPECT_EQ(cs::RequestCredentials(&c), cs::Answer::kNoAgent);
  EXPECT_TRUE(c.user.empty());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code carries the child's finding: 0 means recv got no bytes, 4 that the client sent
  // something, 2 or 3 that the setup failed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
}

}  // namespace
