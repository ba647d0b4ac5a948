// Time limits that hold whatever the HSM sends, shown through a hostile proxy in front of the emulator: it
// passes the client's bytes on at once and hands the HSM's bytes over one at a time, each a little sooner than
// the receive time-out, so that no single read ever times out. A backup reply that declares nearly 2 GiB, and
// the TLS handshake, must still end within the time-out plus what the bytes that really came take at 1 MiB/s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hsm_emulator.h"
#include "qelvolib.h"
#include "test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// Forwards every connection to the emulator. Once trickling (from the start, or from Trickle()), the HSM's bytes
// go to the client one at a time, `interval` apart, after `pass` more of them have gone at once.
class HostileProxy {
 public:
  HostileProxy(std::string upstream_host, int upstream_port, std::chrono::milliseconds interval, size_t pass,
               bool trickling)
      : host_(std::move(upstream_host)), port_(upstream_port), interval_(interval), pass_(pass),
        trickling_(trickling) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
    listen_port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~HostileProxy() { Stop(); }

  int port() const { return listen_port_; }
  void Trickle(size_t pass) {
    pass_ = pass;
    trickling_ = true;
  }
  // Ends every connection (so that a client held by the trickle returns) and the proxy.
  void Stop() {
    if (stopped_.exchange(true)) return;
    shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    close(listener_);
    std::vector<std::thread> pumps;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
      pumps.swap(pumps_);
    }
    for (auto &t : pumps) t.join();
    for (int fd : fds_) close(fd);
  }

 private:
  void Accept() {
    for (;;) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
      if (connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(client);
        close(server);
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }

  void Pump(int client, int server) {
    std::vector<uint8_t> held;  // the HSM's bytes not yet handed over
    auto next_byte = Clock::now();
    while (!stopped_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 20) < 0) return;
      uint8_t buf[65536];
      if (p[0].revents != 0) {
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0 || send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
      if (p[1].revents != 0) {
        const ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0 && held.empty()) return;
        if (n > 0) held.insert(held.end(), buf, buf + n);
      }
      while (!held.empty()) {
        const bool slow = trickling_ && pass_ == 0;
        if (slow && Clock::now() < next_byte) break;
        size_t count = held.size();
        if (slow) count = 1;
        else if (trickling_) count = std::min<size_t>(count, pass_);
        if (send(client, held.data(), count, MSG_NOSIGNAL) != static_cast<ssize_t>(count)) return;
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count));
        if (trickling_ && !slow) pass_ -= count;
        if (slow) next_byte = Clock::now() + interval_;
      }
    }
  }

  std::string host_;
  int port_;
  std::chrono::milliseconds interval_;
  std::atomic<size_t> pass_;
  std::atomic<bool> trickling_;
  std::atomic<bool> stopped_{false};
  int listener_ = -1;
  int listen_port_ = 0;
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

constexpr auto kTimeOut = std::chrono::milliseconds(2000);
// Each byte comes well within the time-out, so that no single read times out.
constexpr auto kByteEvery = std::chrono::milliseconds(300);
// What the limit allows here, with room for a loaded machine: the time-out, one more wait, and scheduling.
constexpr auto kBound = std::chrono::seconds(8);
// Past this the call is taken as held: the proxy lets it go, and the test fails.
constexpr auto kHeld = std::chrono::seconds(40);

class HostileProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qelvo_test::ClearLibraryEnv();
    setenv("HSM_RECV_TIMEOUT", std::to_string(kTimeOut.count()).c_str(), 1);
    ASSERT_EQ(DInitialize(0), 0);
    // The backup image sealed with the fewest iterations: its reply is not late by itself.
    emu_.emplace(hsmemu::EmulatorProcess::Start({.users = {{"alice", "secret", 0xFFFFFFFF}},
                                                 .tls_key_type = "ec",
                                                 .extra = {{"backup-kdf-iterations", "1000"}}}));
  }
  void TearDown() override {
    DFinalize();
    emu_.reset();
  }

  int32_t Open(int port, uint32_t flags, HSESSIONCTX *s) {
    AUTH_DATA auth{};
    snprintf(auth.host, sizeof auth.host, "%s", emu_->host().c_str());
    auth.port = port;
    memcpy(auth.user, "alice", 5);
    memcpy(auth.password, "secret", 6);
    return DOpenSession(s, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, flags | CACHE_BYPASS);
  }

  // Runs `call` and gives its code and how long it took; a call still running after kHeld is let go by
  // stopping the proxy, and fails the test.
  template <typename Call>
  std::pair<int32_t, Clock::duration> Timed(HostileProxy &proxy, Call call) {
    const auto start = Clock::now();
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(kHeld) != std::future_status::ready) {
      ADD_FAILURE() << "the call was still held after " << kHeld.count() << " s";
      proxy.Stop();
    }
    const int32_t rv = result.get();
    return {rv, Clock::now() - start};
  }

  std::optional<hsmemu::EmulatorProcess> emu_;
};

// In clear, so that the reply's header comes whole at once (over TLS it would travel in one record with the
// start of the image, and its own limit would end the call).
TEST_F(HostileProxyTest, ABackupReplyThatDeclaresTwoGibibytesAndTricklesEndsWithinTheTimeOut) {
  HostileProxy proxy(emu_->host(), emu_->port(), kByteEvery, 0, false);
  HSESSIONCTX s = nullptr;
  ASSERT_EQ(Open(proxy.port(), CLEAR_CONN, &s), 0);
  // The backup's reply declares 2,147,483,646 bytes; after its header, its real image follows a byte at a time.
  emu_->SetFault("reply-length", 2147483646, 1, 13);
  proxy.Trickle(8);
  qelvo_test::TempDir dir;
  const std::string path = dir.path() + "/hsm.bak";
  auto [rv, took] = Timed(proxy, [&] { return DBackupData(s, path.c_str(), "backup-pin-0001", D_BACKUP_TO_FILE); });
  EXPECT_EQ(rv, D_RECV_FAILED);
  EXPECT_LT(took, kBound);
  DCloseSession(&s, 0);
}

TEST_F(HostileProxyTest, ATlsHandshakeFedAByteAtATimeEndsWithinTheTimeOut) {
  // The 4-byte answer to the hello goes as it is; the HSM's handshake messages after it trickle.
  HostileProxy proxy(emu_->host(), emu_->port(), kByteEvery, 4, true);
  HSESSIONCTX s = nullptr;
  auto [rv, took] = Timed(proxy, [&] { return Open(proxy.port(), ENCRYPTED_CONN, &s); });
  EXPECT_EQ(rv, D_SSL_CONNECT_FAILED);
  EXPECT_EQ(s, nullptr);
  EXPECT_LT(took, kBound);
  // The same handshake at full speed passes.
  HostileProxy fair(emu_->host(), emu_->port(), kByteEvery, 0, false);
  ASSERT_EQ(Open(fair.port(), ENCRYPTED_CONN, &s), 0);
  DCloseSession(&s, CLOSE_PHYSICALLY);
}

}  // namespace
