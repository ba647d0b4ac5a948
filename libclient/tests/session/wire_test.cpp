// The reply shapes of the framing against the emulator, over plain and TLS sessions: refusals, end of
// list, fragments, notify data, a drained oversized reply, replies one byte at a time, malformed
// lengths, and a peer that goes away while a request is being sent.
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "conn/call.h"
#include "export_helpers.h"
#include "session_support.h"
#include "spb/spb_internal.h"

using namespace session_test;
using hsmemu::EmulatorProcess;

namespace {

constexpr int32_t kProbe = -2371;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

struct Wire : ::testing::TestWithParam<uint32_t> {
  static EmulatorProcess Start(std::vector<std::pair<std::string, std::string>> extra = {}) {
    hsmemu::EmulatorOptions o;
    o.users = {{"alice", "pw"}};
    o.extra = std::move(extra);
    return EmulatorProcess::Start(o);
  }
  static HSESSIONCTX Open(EmulatorProcess &emu) {
    AUTH_DATA a = Auth(emu, "alice", "pw");
    HSESSIONCTX s = nullptr;
    EXPECT_EQ(DOpenSession(&s, AUTH_USER_PWD, &a, sizeof(a), GetParam()), 0);
    return s;
  }
  // A notify body of 2500 bytes echoed in fragments of 1000, 1000 and 500 bytes arrives joined in order.
  static void ExpectFragmentsJoined(EmulatorProcess &emu, HSESSIONCTX s) {
    const std::vector<uint8_t> body = Pattern(2500);
    emu.SetFault("notify-fragment", 1000);
    uint8_t *joined = nullptr;
    uint32_t joined_len = 0;
    qelvo::Stream stream(s);
    ASSERT_EQ(qelvo::NotifyExchange(stream, body.data(), 2500, nullptr, &joined_len, &joined), 0);
    stream.Done();
    EXPECT_EQ(std::vector<uint8_t>(joined, joined + joined_len), body);
    qelvo::SecureFree(joined);
    emu.ClearFault("notify-fragment");
  }
  // The information text's first string, read with the keep-alive request.
  static std::string Info(HSESSIONCTX s) {
    char buf[512];
    uint32_t len = sizeof(buf);
    EXPECT_EQ(qelvo::GetHCMInfo(s, buf, &len), 0);
    return buf;
  }
};

TEST_P(Wire, ReplyShapes) {
  Library lib;
  auto emu = Start();
  HSESSIONCTX s = Open(emu);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Info(s).rfind("Core Crypto Engine ", 0), 0u);

  // An HSM refusal is the code of the length word; the session stays usable.
  emu.RefuseNext(5304);
  EXPECT_EQ(qelvo::MinimalNotification(s, kProbe), 5304);
  // End of list: {0, 0x7FFFFFFF}.
  emu.SetFault("reply-length", 0x7FFFFFFF, 1);
  EXPECT_EQ(qelvo::MinimalNotification(s, kProbe), D_NO_MORE_OBJECT);
  EXPECT_EQ(qelvo::MinimalNotification(s, kProbe), 0);

  ExpectFragmentsJoined(emu, s);

  // The largest notify body travels; one byte more is refused before sending.
  std::vector<uint8_t> big = Pattern(qelvo::kMaxNotifyBody);
  std::vector<uint8_t> echo(qelvo::kMaxNotifyBody);
  uint32_t echo_len = static_cast<uint32_t>(echo.size());
  qelvo::Stream stream(s);
  ASSERT_EQ(qelvo::NotifyExchange(stream, big.data(), qelvo::kMaxNotifyBody, echo.data(), &echo_len, nullptr), 0);
  EXPECT_EQ(echo, big);
  const int64_t notifies = emu.Counter("requests.-4");
  big.push_back(0);
  echo_len = static_cast<uint32_t>(echo.size());
  EXPECT_EQ(qelvo::NotifyExchange(stream, big.data(), qelvo::kMaxNotifyBody + 1, echo.data(), &echo_len, nullptr),
            D_INVALID_DATA_LENGTH);
  stream.Done();
  EXPECT_EQ(emu.Counter("requests.-4"), notifies);

  // A reply larger than the caller's buffer: 1005 with its size, the payload drained, and the next
  // request on the same session reads its own reply.
  char small[10];
  qelvo::Request info(qelvo::Op::kInfo);
  qelvo::Reply into(small, sizeof small);
  EXPECT_EQ(qelvo::Call(s, info, &into), D_MORE_DATA);
  EXPECT_GT(into.size(), 10u);
  EXPECT_EQ(qelvo::MinimalNotification(s, kProbe), 0);
  EXPECT_EQ(Info(s).rfind("Core Crypto Engine ", 0), 0u);
  EXPECT_FALSE(s->failed);
  DCloseSession(&s, 0);
}

TEST_P(Wire, RepliesOneByteAtATime) {
  Library lib;
  auto emu = Start();
  emu.SetFault("trickle", 0);
  HSESSIONCTX s = Open(emu);
  ASSERT_NE(s, nullptr);
  const std::string info = Info(s);
  EXPECT_EQ(info.rfind("Core Crypto Engine ", 0), 0u);

  ExpectFragmentsJoined(emu, s);

  char small[10];
  qelvo::Request req(qelvo::Op::kInfo);
  qelvo::Reply into(small, sizeof small);
  EXPECT_EQ(qelvo::Call(s, req, &into), D_MORE_DATA);
  EXPECT_EQ(Info(s), info);
  DCloseSession(&s, 0);
}

TEST_P(Wire, MalformedLengthsFailTheSession) {
  Library lib;
  auto emu = Start();
  for (int64_t bad : {int64_t{-5}, int64_t{qelvo::kMaxPayload} + 1}) {
    HSESSIONCTX s = Open(emu);
    ASSERT_NE(s, nullptr);
    emu.SetFault("reply-length", bad, 1);
    qelvo::Request req(qelvo::Op::kInfo);
    qelvo::Reply reply;
    EXPECT_EQ(qelvo::Call(s, req, &reply), D_INVALID_PACKAGE_SIZE) << bad;
    EXPECT_EQ(reply.size(), 0u);
    EXPECT_TRUE(s->failed);
    DCloseSession(&s, 0);
  }
  EXPECT_EQ(emu.WaitCounter("sessions_open", 0, "eq"), 0);
}

TEST_P(Wire, PeerGoneWhileSendingGivesSendFailed) {
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  ASSERT_EQ(current.sa_handler, SIG_DFL);  // a SIGPIPE would end this process

  Library lib;
  // The emulator closes a connection whose request announces more than 1 KiB.
  auto emu = Start({{"max-request", "1024"}});
  HSESSIONCTX s = Open(emu);
  ASSERT_NE(s, nullptr);
  qelvo::Request req(qelvo::Op::kPrivateKeyOp);
  req.body.Zeros(8 << 20);
  qelvo::Reply reply;
  EXPECT_EQ(qelvo::Call(s, req, &reply), D_SEND_FAILED);
  EXPECT_TRUE(s->failed);
  EXPECT_EQ(qelvo::MinimalNotification(s, kProbe), D_SEND_FAILED);
  EXPECT_EQ(emu.Counter("bad_input"), 1);
  DCloseSession(&s, 0);

  // A reply cut in the middle: the receive fails and the session is failed.
  s = Open(emu);
  ASSERT_NE(s, nullptr);
  emu.SetFault("drop-mid-reply", 1, 1);
  char buf[256];
  uint32_t len = sizeof(buf);
  EXPECT_EQ(qelvo::GetHCMInfo(s, buf, &len), D_RECV_FAILED);
  EXPECT_TRUE(s->failed);
  DCloseSession(&s, 0);
}

TEST_P(Wire, SessionsOnSeveralThreadsAtOnce) {
  Library lib;
  auto emu = Start();
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      AUTH_DATA a = Auth(emu, "alice", "pw");
      for (int round = 0; round < 3; ++round) {
        HSESSIONCTX s = nullptr;
        if (DOpenSession(&s, AUTH_USER_PWD, &a, sizeof(a), GetParam()) != 0) {
          ++failures;
          continue;
        }
        for (int i = 0; i < 20; ++i) {
          if (qelvo::MinimalNotification(s, i % 2 ? kProbe : 0) != 0) ++failures;
        }
        DCloseSession(&s, 0);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(emu.Counter("logins"), kThreads * 3);
  EXPECT_EQ(emu.WaitCounter("closes", kThreads * 3), kThreads * 3);
}

INSTANTIATE_TEST_SUITE_P(Channels, Wire, ::testing::Values(CLEAR_CONN, ENCRYPTED_CONN),
                         [](const auto &info) { return info.param == CLEAR_CONN ? "plain" : "tls"; });

}  // namespace
