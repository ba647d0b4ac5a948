// Byte-level tests of the request framing against a scripted peer: reply headers, payload shapes,
// fragments, notify data, the log stream, the core requests and malformed lengths.
#include <signal.h>

#include <cstring>
#include <string>
#include <thread>

#include "conn/framing.h"
#include "export_helpers.h"
#include "peer.h"

using namespace conn_test;
using namespace qelvo;

namespace {

struct Block {
  uint8_t *p = nullptr;
  uint32_t size = 0;
  ~Block() { SecureFree(p); }
  Bytes payload() const { return p && size >= 8 ? Bytes(p + 8, p + size) : Bytes{}; }
};

// ---- Reply headers, read whole with RecvData --------------------------------------------------

struct HeaderCase {
  const char *name;
  Bytes wire;
  bool header_only;
  int32_t rv;
  uint32_t size;  // block size (header included) on success
};

class ReplyHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ReplyHeaderTest, DecodesLikeTheTable) {
  const HeaderCase &c = GetParam();
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    PeerPair pair(type);
    std::thread writer([&] { type == SOCK_SEQPACKET ? pair.Trickle(c.wire) : pair.Write(c.wire); });
    Block b;
    EXPECT_EQ(RecvData(pair.session(), &b.p, &b.size, c.header_only), c.rv) << c.name;
    writer.join();
    EXPECT_EQ(b.size, c.size) << c.name;
    EXPECT_EQ(b.p != nullptr, c.rv == 0) << c.name;
    if (c.rv == 0) {
      EXPECT_EQ(Bytes(b.p, b.p + b.size), Bytes(c.wire.begin(), c.wire.begin() + c.size)) << c.name;
    }
    EXPECT_FALSE(pair.session()->failed) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyHeaderTest,
    ::testing::Values(
        HeaderCase{"refusal", Header(-1, static_cast<int32_t>(0x80000000u | 5178)), false, 5178, 0},
        HeaderCase{"end_of_list", Header(0, 0x7FFFFFFF), false, D_NO_MORE_OBJECT, 0},
        HeaderCase{"end_of_list_other_id", Header(7, 0x7FFFFFFF), false, D_NO_MORE_OBJECT, 0},
        HeaderCase{"minus_one_positive_is_payload", Reply(-1, Filled(5)), false, 0, 13},
        HeaderCase{"value_reply_has_no_body", Header(-13, 77), false, 0, 8},
        HeaderCase{"ok_header_only", Header(0, 0), true, 0, 8},
        HeaderCase{"ok_with_payload", Reply(0, Filled(300, 7)), false, 0, 308}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Malformed lengths: -15 and the session failed ---------------------------------------------

TEST(MalformedLength, EveryReaderRefusesAndFailsTheSession) {
  struct Case {
    const char *name;
    Bytes wire;
    std::function<int32_t(SESSION_CTX *)> read;
  };
  auto recv_data = [](SESSION_CTX *s) {
    Block b;
    return RecvData(s, &b.p, &b.size, false);
  };
  auto out_alloc = [](SESSION_CTX *s) {
    uint8_t buf[16];
    uint32_t len = sizeof(buf);
    return RecvDataOutAllocSimple(s, buf, &len, false);
  };
  auto in_alloc = [](SESSION_CTX *s) {
    PACKET_HEADER h{};
    uint8_t *b = nullptr;
    uint32_t n = 0;
    int32_t rv = RecvDataInAlloc(s, &h, &b, &n);
    DFree(b);
    return rv;
  };
  auto decode = [](SESSION_CTX *s) {
    PACKET_HEADER h{};
    uint8_t *b = nullptr;
    uint32_t total = 0;
    bool more = true;
    int32_t rv = 0;
    while (rv == 0 && more) rv = RecvDataDecode(s, &h, &b, &total, &more);
    SecureFree(b);
    return rv;
  };
  auto spb_end = [](SESSION_CTX *s) {
    Block b;
    return RecvSPBDecodeEnd(s, &b.p, &b.size, false);
  };
  const int32_t too_big = static_cast<int32_t>(kMaxPayload + 1);
  const Case cases[] = {
      {"negative_payload", Header(0, -5), recv_data},
      {"over_cap", Header(0, too_big), recv_data},
      {"negative_into_buffer", Header(0, -5), out_alloc},
      {"over_cap_into_buffer", Header(0, too_big), out_alloc},
      {"negative_allocated", Header(0, -1000), in_alloc},
      {"fragment_over_cap", Header(0, static_cast<int32_t>(kFragmentBit | (kMaxPayload + 1))), decode},
      {"negative_fragment", Header(0, static_cast<int32_t>(0x80000000u | kFragmentBit | 10)), decode},
      {"spb_negative", Header(0, -2), spb_end},
      {"spb_over_cap", Header(0, static_cast<int32_t>(kFragmentBit | (kMaxPayload + 1))), spb_end},
  };
  for (const Case &c : cases) {
    PeerPair pair;
    pair.Write(c.wire);
    EXPECT_EQ(c.read(pair.session()), D_INVALID_PACKAGE_SIZE) << c.name;
    EXPECT_TRUE(pair.session()->failed) << c.name;
  }
}

TEST(MalformedLength, FragmentTotalAboveTheCapIsRefusedBeforeReading) {
  PeerPair pair;
  pair.Write(Concat({Header(0, static_cast<int32_t>(kFragmentBit | 10)), Filled(10),
                     Header(0, static_cast<int32_t>(kMaxPayload))}));
  PACKET_HEADER h{};
  uint8_t *b = nullptr;
  uint32_t total = 0;
  bool more = true;
  ASSERT_EQ(RecvDataDecode(pair.session(), &h, &b, &total, &more), 0);
  EXPECT_TRUE(more);
  EXPECT_EQ(RecvDataDecode(pair.session(), &h, &b, &total, &more), D_INVALID_PACKAGE_SIZE);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(total, 0u);
  EXPECT_TRUE(pair.session()->failed);
}

// ---- Payload into a caller buffer --------------------------------------------------------------

TEST(RecvDataOutAlloc, TooSmallBufferDrainsThePayloadAndTheNextReplyIsRead) {
  PeerPair pair(SOCK_SEQPACKET);
  std::thread writer([&] { pair.Trickle(Concat({Reply(0, Filled(20, 1)), Reply(0, Filled(6, 100))})); });
  uint8_t buf[10] = {};
  uint32_t len = sizeof(buf);
  PACKET_HEADER h{};
  EXPECT_EQ(RecvDataOutAlloc(pair.session(), &h, buf, &len, false), D_MORE_DATA);
  EXPECT_EQ(len, 20u);
  len = sizeof(buf);
  EXPECT_EQ(RecvDataOutAlloc(pair.session(), &h, buf, &len, false), 0);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(Bytes(buf, buf + 6), Filled(6, 100));
  EXPECT_FALSE(pair.session()->failed);
  writer.join();
}

TEST(RecvDataOutAlloc, ExactSizeHeaderOnlyAndEmptyPayload) {
  PeerPair pair;
  pair.Write(Concat({Reply(0, Filled(10, 3)), Header(-13, 42), Header(0, 0)}));
  uint8_t buf[10] = {};
  uint32_t len = sizeof(buf);
  PACKET_HEADER h{};
  EXPECT_EQ(RecvDataOutAlloc(pair.session(), &h, buf, &len, false), 0);
  EXPECT_EQ(Bytes(buf, buf + 10), Filled(10, 3));
  len = sizeof(buf);
  EXPECT_EQ(RecvDataOutAlloc(pair.session(), &h, buf, &len, false), 0);
  EXPECT_EQ(h.id, -13);
  EXPECT_EQ(h.len, 42);
  EXPECT_EQ(len, 0u);
  len = sizeof(buf);
  EXPECT_EQ(RecvDataOutAlloc(pair.session(), &h, buf, &len, false), 0);
  EXPECT_EQ(len, 0u);
}

TEST(RecvDataInAlloc, PayloadInALibraryBlock) {
  PeerPair pair;
  pair.Write(Concat({Reply(0, Filled(5000, 9)), Header(-1, static_cast<int32_t>(0x80000000u | 5002))}));
  PACKET_HEADER h{};
  uint8_t *b = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(RecvDataInAlloc(pair.session(), &h, &b, &n), 0);
  EXPECT_EQ(Bytes(b, b + n), Filled(5000, 9));
  DFree(b);
  EXPECT_EQ(RecvDataInAlloc(pair.session(), &h, &b, &n), 5002);
  EXPECT_EQ(b, nullptr);
}

// ---- Fragments ---------------------------------------------------------------------------------

Bytes ThreeFragments(int32_t id) {
  Bytes a = Filled(1000, 0), b = Filled(1000, 50), c = Filled(500, 200);
  return Concat({Header(id, static_cast<int32_t>(kFragmentBit | 1000)), a,
                 Header(id, static_cast<int32_t>(kFragmentBit | 1000)), b, Header(id, 500), c});
}

TEST(RecvDataDecode, ThreeFragmentsMakeOneBlockInOrder) {
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    PeerPair pair(type);
    std::thread writer([&] { type == SOCK_SEQPACKET ? pair.Trickle(ThreeFragments(0)) : pair.Write(ThreeFragments(0)); });
    PACKET_HEADER h{};
    uint8_t *b = nullptr;
    uint32_t total = 0;
    bool more = true;
    int calls = 0;
    while (more) {
      ASSERT_EQ(RecvDataDecode(pair.session(), &h, &b, &total, &more), 0);
      ++calls;
    }
    writer.join();
    EXPECT_EQ(calls, 3);
    ASSERT_EQ(total, 2500u);
    EXPECT_EQ(Bytes(b, b + 1000), Filled(1000, 0));
    EXPECT_EQ(Bytes(b + 1000, b + 2000), Filled(1000, 50));
    EXPECT_EQ(Bytes(b + 2000, b + 2500), Filled(500, 200));
    SecureFree(b);
  }
}

TEST(RecvSPBDecodeEnd, FragmentBitIsRemovedFromTheLength) {
  PeerPair pair;
  pair.Write(Concat({Header(0, static_cast<int32_t>(kFragmentBit | 4)), Filled(4, 1)}));
  Block b;
  ASSERT_EQ(RecvSPBDecodeEnd(pair.session(), &b.p, &b.size, false), 0);
  EXPECT_EQ(b.payload(), Filled(4, 1));
}

// ---- Notify data -------------------------------------------------------------------------------

TEST(NotifyData, LargestBodyIsSentAndOneMoreIsRefused) {
  PeerPair pair;
  Bytes body = Filled(kMaxNotifyBody, 3);
  std::thread peer([&] {
    Bytes req = pair.Read(8 + kMaxNotifyBody);
    EXPECT_EQ(Bytes(req.begin(), req.begin() + 8), Header(-4, static_cast<int32_t>(kMaxNotifyBody)));
    EXPECT_EQ(Bytes(req.begin() + 8, req.end()), body);
    pair.Write(Reply(-4, Filled(3, 1)));
  });
  uint8_t out[8];
  uint32_t out_len = sizeof(out);
  EXPECT_EQ(SendRecvNotifyData(pair.session(), body.data(), kMaxNotifyBody, out, &out_len), 0);
  peer.join();
  EXPECT_EQ(out_len, 3u);
  EXPECT_EQ(Bytes(out, out + 3), Filled(3, 1));

  Bytes too_long(kMaxNotifyBody + 1);
  out_len = sizeof(out);
  EXPECT_EQ(SendRecvNotifyData(pair.session(), too_long.data(), kMaxNotifyBody + 1, out, &out_len),
            D_INVALID_DATA_LENGTH);
  EXPECT_EQ(pair.Pending(), 0u);
}

TEST(NotifyData, WrongIdSmallBufferAndFragmentedAnswer) {
  PeerPair pair;
  const uint8_t body[2] = {1, 2};
  uint8_t out[4];
  uint32_t out_len = sizeof(out);

  pair.Write(Reply(0, Filled(2)));
  EXPECT_EQ(SendRecvNotifyData(pair.session(), body, 2, out, &out_len), D_ERROR_NOTIFY);
  EXPECT_EQ(pair.Read(10), Concat({Header(-4, 2), Bytes{1, 2}}));

  pair.Write(Reply(-4, Filled(9)));
  out_len = sizeof(out);
  EXPECT_EQ(SendRecvNotifyData(pair.session(), body, 2, out, &out_len), D_MORE_DATA);
  EXPECT_EQ(out_len, 9u);

  pair.Write(ThreeFragments(-4));
  uint8_t *a = nullptr, *a2 = nullptr;
  uint32_t n = 0, n2 = 0;
  ASSERT_EQ(SendRecvNotifyDataInAlloc(pair.session(), body, 2, &a, &n, &a2, &n2), 0);
  EXPECT_EQ(a, a2);
  EXPECT_EQ(n, 2500u);
  EXPECT_EQ(n2, 2500u);
  EXPECT_EQ(Bytes(a + 2000, a + 2500), Filled(500, 200));
  SecureFree(a);

  // A fragmented answer with the wrong id is read to its end, then refused.
  pair.Write(Concat({ThreeFragments(0), Reply(-4, Filled(1))}));
  EXPECT_EQ(SendRecvNotifyDataInAlloc(pair.session(), body, 2, &a, &n, nullptr, nullptr), D_ERROR_NOTIFY);
  out_len = sizeof(out);
  EXPECT_EQ(SendRecvNotifyData(pair.session(), body, 2, out, &out_len), 0);
  EXPECT_EQ(out_len, 1u);
}

// ---- Log stream --------------------------------------------------------------------------------

TEST(ReceiveLog, DeliversRecordsThenEndsOnAnotherKind) {
  PeerPair pair;
  std::string first = "first line";
  Bytes rec1(first.begin(), first.end());
  rec1.push_back('X');  // the last byte gives way to the terminator
  pair.Write(Concat({Reply(-3, rec1), Reply(-3, {}), Reply(0, Filled(2))}));
  std::vector<std::pair<std::string, int>> got;
  EXPECT_EQ(ReceiveLog(pair.session(), [&](const char *t, int32_t f) { got.emplace_back(t, f); }),
            D_INVALID_RESPONSE);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(first, 0));
  EXPECT_EQ(got[1], std::make_pair(std::string(), 0));
  EXPECT_EQ(got[2], std::make_pair(std::string("Invalid server response."), 1));
}

TEST(ReceiveLog, ConnectionLossEndsTheStream) {
  PeerPair pair;
  pair.Write(Reply(-3, Bytes{'a', 'b', 0}));
  pair.ClosePeer();
  std::vector<std::pair<std::string, int>> got;
  EXPECT_EQ(ReceiveLog(pair.session(), [&](const char *t, int32_t f) { got.emplace_back(t, f); }), D_RECV_FAILED);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "ab");
  EXPECT_EQ(got[1], std::make_pair(std::string("Can't receive server data."), 1));
  EXPECT_TRUE(pair.session()->failed);
}

// ---- Core requests -----------------------------------------------------------------------------

TEST(CoreRequests, BodiesOnTheWire) {
  PeerPair pair;
  HsmDateTime when{9, 7, 14, 5, 3, 2024};
  pair.Write(Header(0, 0));
  EXPECT_EQ(SetHsmDateTime(pair.session(), &when), 0);
  EXPECT_EQ(pair.Read(16), Concat({Header(511, 8), Bytes{0x05, 0x00, 0x03, 0xE8, 0x07, 0x0E, 0x07, 0x09}}));

  pair.Write(Header(0, 0));
  EXPECT_EQ(ChangePwd(pair.session(), "new-secret"), 0);
  Bytes pwd(16, 0);
  memcpy(pwd.data(), "new-secret", 10);
  EXPECT_EQ(pair.Read(24), Concat({Header(18, 16), pwd}));

  pair.Write(Header(-13, 1));
  EXPECT_EQ(ChangePwd(pair.session(), "x"), D_CHANGE_PWD_ERROR);
  pair.Read(24);

  pair.Write(Header(0, 0));
  EXPECT_EQ(UpdateAuthMask(pair.session(), "operator", 0x01020304), 0);
  Bytes mask_body(17, 0);
  memcpy(mask_body.data(), "operator", 8);
  EXPECT_EQ(pair.Read(29), Concat({Header(23, 21), mask_body, Bytes{4, 3, 2, 1}}));

  pair.Write(Header(0, 0));
  const char seventeen[] = "ABCDEFGHIJKLMNOPQ";
  EXPECT_EQ(ChangeUsrPwd(pair.session(), "bob", seventeen), 0);
  Bytes usr(17, 0), pw(seventeen, seventeen + 17);
  memcpy(usr.data(), "bob", 3);
  EXPECT_EQ(pair.Read(42), Concat({Header(37, 34), usr, pw}));

  pair.Write(Header(0, 0));
  EXPECT_EQ(MinimalNotification(pair.session(), -2371), 0);
  EXPECT_EQ(pair.Read(8), Header(1, -2371));
  EXPECT_EQ(MinimalNotification(pair.session(), 5), D_INVALID_PARAM);
  EXPECT_EQ(pair.Pending(), 0u);
}

TEST(CoreRequests, StartReceiveLogTurnsTheSessionIntoAStream) {
  PeerPair pair;
  pair.Write(Header(5, 0));
  EXPECT_EQ(StartReceiveLog(pair.session()), D_RECEIVE_LOG_ERROR);
  EXPECT_EQ(pair.session()->state, kSessionOpen);
  pair.Write(Header(0, 0));
  EXPECT_EQ(StartReceiveLog(pair.session()), 0);
  EXPECT_EQ(pair.session()->state, kSessionLogStream);
  EXPECT_EQ(pair.Read(16), Concat({Header(500, 0), Header(500, 0)}));
}

TEST(CoreRequests, GetHCMInfoCopiesTheTextWithinTheCallerLength) {
  const std::string text = "Core Crypto Engine 5.0.0.1 test";
  Bytes payload(text.begin(), text.end());
  payload.push_back(0);
  PeerPair pair;
  char buf[64];
  struct Case {
    uint32_t len;
    int32_t rv;
    uint32_t out_len;
    std::string out;
  } cases[] = {
      {64, 0, static_cast<uint32_t>(payload.size()), text},
      {5, 0, 5, "Core"},
      {1, 0, 1, ""},
      {0, D_MORE_DATA, static_cast<uint32_t>(payload.size()), ""},
  };
  for (const Case &c : cases) {
    pair.Write(Reply(0, payload));
    memset(buf, 0x55, sizeof(buf));
    uint32_t len = c.len;
    EXPECT_EQ(GetHCMInfo(pair.session(), buf, &len), c.rv) << c.len;
    EXPECT_EQ(len, c.out_len) << c.len;
    if (c.rv == 0) {
      EXPECT_EQ(std::string(buf), c.out) << c.len;
    }
    EXPECT_EQ(pair.Read(8), Header(1, 0));
  }
  pair.Write(Header(3, 0));
  uint32_t len = sizeof(buf);
  EXPECT_EQ(GetHCMInfo(pair.session(), buf, &len), D_GET_INFO_ERROR);
}

// ---- Sending -----------------------------------------------------------------------------------

TEST(Send, PeerGoneGivesSendFailedWithoutSignal) {
  // The default action of SIGPIPE would end this process.
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  ASSERT_EQ(current.sa_handler, SIG_DFL);

  PeerPair pair;
  pair.ClosePeer();
  Bytes big(1 << 20);
  EXPECT_EQ(SendRequest(pair.session(), big.data(), static_cast<uint32_t>(big.size())), D_SEND_FAILED);
  EXPECT_TRUE(pair.session()->failed);

  PeerPair unmarked;
  unmarked.ClosePeer();
  EXPECT_EQ(SendEx(unmarked.session(), big.data(), 16, false), D_SEND_FAILED);
  EXPECT_FALSE(unmarked.session()->failed);
}

TEST(Send, ClosedSocketNeverReachesTheSystem) {
  PeerPair pair;
  const int fd = pair.session()->transport.socket;
  pair.session()->transport.socket = -1;
  uint8_t hdr[8] = {};
  EXPECT_EQ(SendRequest(pair.session(), hdr, sizeof(hdr)), D_SEND_FAILED);
  pair.session()->transport.socket = fd;
  EXPECT_EQ(pair.Pending(), 0u);
}

TEST(Recv, PlainBufferKeepsBytesOfTheNextReply) {
  // Two replies arrive in one segment: the second stays in the session buffer for the next read.
  PeerPair pair;
  pair.Write(Concat({Reply(0, Filled(3, 1)), Reply(0, Filled(4, 9))}));
  Block a, b;
  ASSERT_EQ(RecvData(pair.session(), &a.p, &a.size, false), 0);
  EXPECT_GT(pair.session()->transport.recv_left, 0u);
  ASSERT_EQ(RecvData(pair.session(), &b.p, &b.size, false), 0);
  EXPECT_EQ(a.payload(), Filled(3, 1));
  EXPECT_EQ(b.payload(), Filled(4, 9));
}

}  // namespace
