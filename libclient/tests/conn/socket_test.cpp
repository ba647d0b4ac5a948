// Socket set-up and connect: bounded retries with their waits (through the sleeper seam), name
// look-up failures, and the plain hello.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conn/connection.h"
#include "mng/session_pool.h"
#include "qelvolib.h"
#include "seams.h"
#include "test_env.h"

using namespace qelvo;

namespace {

// Checks how the library sets up sockets and connects, without real waiting or real name look-ups.
// Start puts the environment in place, initializes the library and then installs a sleeper that
// records each wait in waits_. The tests provoke a failure (a refusing port, no free descriptor,
// an unknown name) and compare the error code and the recorded waits. The last test connects to a
// small peer thread instead and checks the bytes it received.
class Sockets : public ::testing::Test {
 protected:
  void Start(std::initializer_list<std::pair<const char *, std::string>> env) {
    qelvo_test::ClearLibraryEnv();
    setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
    for (const auto &[name, value] : env) setenv(name, value.c_str(), 1);
    ASSERT_EQ(DInitialize(0), 0);
    // Recording replaces sleeping: the waits of the connect test alone add up to more than ten
    // seconds.
    seams::SetSleeper([this](uint32_t ms) { waits_.push_back(ms); });
  }
  void TearDown() override {
    // The sleeper captures this fixture, so it is removed before the fixture is destroyed.
    seams::SetSleeper(nullptr);
    seams::SetResolver(nullptr);
    DFinalize();
  }
  // A loopback port that refuses connections: bound, never listening.
  int ClosedPort() {
    // Stays open until the fixture's destructor, so no other socket can take the port and start
    // listening on it during the test.
    closed_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(bind(closed_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    getsockname(closed_, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
  }
  int32_t Open(int port, const char *host = "127.0.0.1", uint32_t flags = CLEAR_CONN) {
    AUTH_DATA a;
    memset(&a, 0, sizeof(a));
    strncpy(a.host, host, sizeof(a.host) - 1);
    a.port = port;
    HSESSIONCTX s = nullptr;
    int32_t rv = DOpenSession(&s, AUTH_ANONYMOUS, &a, AUTH_DATA_BASE_LEN, flags);
    // Only the result code matters to the callers, so a session that did open is closed here.
    if (s) DCloseSession(&s, 0);
    return rv;
  }
  ~Sockets() override {
    if (closed_ >= 0) close(closed_);
  }

  std::vector<uint32_t> waits_;
  int closed_ = -1;
};

TEST_F(Sockets, ConnectRetriesWaitByTheTable) {
  Start({{"HSM_MAX_CONNECT_RETRIES", "3"}});
  EXPECT_EQ(Open(ClosedPort()), D_CONNECT_FAILED);
  // A setting of 3 gives two waits, with none after the last failure: 200 + 5000 and 345 + 5000.
  EXPECT_EQ(waits_, (std::vector<uint32_t>{5200, 5345}));
}

TEST_F(Sockets, ConnectRetriesZeroMeansOneAttempt) {
  Start({{"HSM_MAX_CONNECT_RETRIES", "0"}});
  EXPECT_EQ(Open(ClosedPort()), D_CONNECT_FAILED);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(Sockets, RetryWaitTable) {
  const uint32_t table[16] = {0, 200, 345, 450, 723, 932, 573, 333, 1000, 810, 398, 576, 811, 265, 999, 1000};
  // Entry 0 is not checked; the retry number starts at 1. For k = 2 the entry 345 gives 1345 ms
  // for a socket and 5345 ms for a connect.
  for (int k = 1; k < 16; ++k) {
    EXPECT_EQ(SocketRetryWaitMs(k), table[k] + 1000) << k;
    EXPECT_EQ(ConnectRetryWaitMs(k), table[k] + 5000) << k;
  }
}

TEST_F(Sockets, SocketCreationRetriesWhenNoDescriptorIsLeft) {
  Start({{"HSM_MAX_SOCKET_RETRIES", "3"}});
  // Taken before the limit is lowered, because it needs a descriptor of its own.
  const int port = ClosedPort();
  // Every descriptor below the lowest free one is in use: with that as the limit, socket() fails.
  int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  // The limit is one more than the highest number allowed. If probe was 7, then 0 to 6 are taken
  // and a limit of 7 refuses the next descriptor.
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  SESSION_CTX *s = NewSession();
  int32_t rv = SetUpSocket(s, port);
  // Restored before the checks, so that a failing one can still open files.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(rv, D_SOCKET_FAILED);
  EXPECT_EQ(s->transport.socket, -1);
  EXPECT_EQ(waits_, (std::vector<uint32_t>{1200, 1345}));
  FreeSession(s);
}

TEST_F(Sockets, UnresolvableHostIsRefusedBeforeAnyConnect) {
  Start({{"HSM_MAX_CONNECT_RETRIES", "3"}});
  std::vector<std::string> asked;
  seams::SetResolver([&](const char *host, const char *, const addrinfo *, addrinfo **) {
    asked.emplace_back(host);
    return EAI_NONAME;
  });
  EXPECT_EQ(Open(4433, "hsm.invalid"), D_GETHOSTNAME_FAILED);
  EXPECT_EQ(asked, std::vector<std::string>{"hsm.invalid"});
  // Three connect retries are allowed, yet a failed look-up leads to no wait at all.
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(Open(4433, ""), D_GETHOSTNAME_FAILED);
}

TEST_F(Sockets, PlainHelloAndAnonymousSession) {
  Start({});
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  // Listening before the thread starts lets the connect succeed even if accept has not been
  // reached yet.
  ASSERT_EQ(listen(listener, 4), 0);
  getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
  std::vector<uint8_t> seen(16);
  size_t got = 0;
  std::thread peer([&] {
    int c = accept(listener, nullptr, nullptr);
    while (got < 8) got += static_cast<size_t>(recv(c, seen.data() + got, 8 - got, 0));
    const uint8_t answer[4] = {0x4F, 0x4C, 0x45, 0x48};
    // The session has to gather the four bytes over more than one receive if the pieces arrive
    // apart.
    send(c, answer, 2, MSG_NOSIGNAL);  // the answer in two pieces
    send(c, answer + 2, 2, MSG_NOSIGNAL);
    ssize_t n = recv(c, seen.data() + 8, 8, MSG_WAITALL);  // the close message
    got += n > 0 ? static_cast<size_t>(n) : 0;
    close(c);
  });
  AUTH_DATA auth;
  memset(&auth, 0, sizeof(auth));
  strcpy(auth.host, "127.0.0.1");
  auth.port = ntohs(a.sin_port);
  HSESSIONCTX s = nullptr;
  ASSERT_EQ(DOpenSession(&s, AUTH_ANONYMOUS, &auth, AUTH_DATA_BASE_LEN, LB_BYPASS), 0);
  EXPECT_EQ(s->transport.tls, 0);
  EXPECT_EQ(s->transport.recv_left, 0u);  // nothing of the hello's answer is left in the session buffer
  EXPECT_STREQ(s->transport.peer_address, "127.0.0.1");
  EXPECT_STREQ(s->transport.dest_host, "127.0.0.1");
  EXPECT_STRNE(s->transport.local_address, "");
  // The close comes before the join: the peer thread waits for the 8 bytes that closing sends. The
  // join in turn must precede the checks of got and seen, which that thread writes.
  DCloseSession(&s, 0);
  peer.join();
  close(listener);
  ASSERT_EQ(got, 16u);
  // Eight bytes of hello, then the close message as a little-endian header: FE FF FF FF is id -2,
  // followed by length 0.
  EXPECT_EQ(seen, (std::vector<uint8_t>{0x4F, 0x4C, 0x45, 0x48, 0x00, 0x00, 0x01, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0, 0,
                                        0, 0}));
}

}  // namespace
