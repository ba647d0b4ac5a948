// Byte-level tests of requests and replies against a scripted peer: reply headers, error words, payload
// bounds, payloads into the caller's buffer, fragments, notify data, the log stream, the core requests
// and the send path.
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <string>
#include <thread>

#include "conn/call.h"
#include "conn/connection.h"
#include "conn/framing.h"
#include "export_helpers.h"
#include "hsm_log/log_stream.h"
#include "mng/admin_requests.h"
#include "mng/user_requests.h"
#include "peer.h"
#include "spb/spb_internal.h"

using conn_test::Bytes;
using conn_test::Concat;
using conn_test::Filled;
using conn_test::Header;
using conn_test::PeerPair;
using namespace qelvo;

namespace {

Bytes Wire(int32_t id, const Bytes &payload) { return conn_test::Reply(id, payload); }
// A reply without a payload may hold a null pointer, which is turned into an empty vector so that
// it compares equal to an empty expectation.
Bytes Payload(const Reply &r) { return r.data() ? Bytes(r.data(), r.data() + r.size()) : Bytes{}; }
// An error word is the code with the top bit set, so it is negative as a length: 5178 is 0x143A
// and becomes 0x8000143A.
int32_t ErrorWord(uint32_t code) { return static_cast<int32_t>(0x80000000u | code); }

// ---- Reply headers ----------------------------------------------------------------------------

struct HeaderCase {
  const char *name;
  Bytes wire;
  int32_t rv;
  Bytes payload;
  // Whether the session must be marked failed afterwards. A well-formed refusal leaves it usable;
  // an error word without a known code does not.
  bool fails_session;
};

class ReplyHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ReplyHeaderTest, DecodesLikeTheTable) {
  const HeaderCase &c = GetParam();
  // A stream socket may join the bytes of several sends, while SOCK_SEQPACKET keeps each send
  // apart, so the second round makes the reader put header and payload together from pieces.
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    PeerPair pair(type);
    // The bytes are sent from another thread so that Call can read while they are still arriving.
    // The join below comes before the pair goes out of scope, as the thread uses it by reference.
    std::thread writer([&] { type == SOCK_SEQPACKET ? pair.Trickle(c.wire) : pair.Write(c.wire); });
    Request req(Op::kObjectInfo);
    Reply reply;
    EXPECT_EQ(Call(pair.session(), req, &reply), c.rv) << c.name;
    writer.join();
    if (c.rv == 0) {
      EXPECT_EQ(Payload(reply), c.payload) << c.name;
    }
    EXPECT_EQ(pair.session()->failed.load(), c.fails_session) << c.name;
  }
}

// Id -1 means an error only when the length word has its top bit set: -1 with length 5 is an
// ordinary payload. The word 0x7FFFFFFF ends a list under id 0 and id 7 alike. For id -13 the word
// is a value, so 77 does not announce 77 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyHeaderTest,
    ::testing::Values(
        HeaderCase{"refusal", Header(-1, ErrorWord(5178)), 5178, {}, false},
        HeaderCase{"largest_code", Header(-1, ErrorWord(0xFFFF)), 0xFFFF, {}, false},
        HeaderCase{"end_of_list", Header(0, 0x7FFFFFFF), D_NO_MORE_OBJECT, {}, false},
        HeaderCase{"end_of_list_other_id", Header(7, 0x7FFFFFFF), D_NO_MORE_OBJECT, {}, false},
        HeaderCase{"minus_one_positive_is_payload", Wire(-1, Filled(5)), 0, Filled(5), false},
        HeaderCase{"value_reply_has_no_body", Header(-13, 77), 0, {}, false},
        HeaderCase{"ok_with_payload", Wire(0, Filled(300, 7)), 0, Filled(300, 7), false},
        // Error words that hold no HSM code: the peer is not speaking the protocol.
        HeaderCase{"error_word_minus_five", Header(-1, -5), D_INVALID_RESPONSE, {}, true},
        HeaderCase{"error_code_zero", Header(-1, ErrorWord(0)), D_INVALID_RESPONSE, {}, true},
        HeaderCase{"code_of_the_library_table", Header(-1, ErrorWord(D_INVALID_PARAM)), D_INVALID_PARAM, {}, false},
        HeaderCase{"error_word_not_in_any_table", Header(-1, ErrorWord(4321)), D_INVALID_RESPONSE, {}, true},
        HeaderCase{"error_code_above_16_bits", Header(-1, ErrorWord(0x10000)), D_INVALID_RESPONSE, {}, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Payload bounds ---------------------------------------------------------------------------

// Every reader refuses a length out of bounds at once, from the header alone, and fails the session: the
// peer sends no payload, and a reader that waited for one would hang (the socket has no time-out).
TEST(PayloadBounds, RefusedFromTheHeaderAlone) {
  // The four readers cover the ways to take a reply: into a block the reply owns, into a caller's
  // buffer, fragment by fragment, and header first with the payload left unread. Each puts its
  // bound in max_reply and returns the first error.
  auto whole = [](SESSION_CTX *s, uint32_t bound) {
    Request req(Op::kLogSize);
    req.max_reply = bound;
    Reply reply;
    return Call(s, req, &reply);
  };
  auto into = [](SESSION_CTX *s, uint32_t bound) {
    Request req(Op::kObjectInfo);
    req.max_reply = bound;
    uint8_t buf[16];
    Reply reply(buf, sizeof buf);
    return Call(s, req, &reply);
  };
  auto fragments = [](SESSION_CTX *s, uint32_t bound) {
    Request req(Op::kNotify);
    req.max_reply = bound;
    Stream stream(s);
    stream.SetFragments(true);
    int32_t rv = stream.Open(req);
    Reply reply;
    // Ends on the first error or on a fragment without the more mark. An oversized fragment
    // therefore comes back as the error of Next.
    while (rv == 0) {
      rv = stream.Next(&reply);
      if (rv == 0 && !reply.more()) break;
    }
    return rv;
  };
  auto header_only = [](SESSION_CTX *s, uint32_t bound) {
    Request req(Op::kObjectRead);
    req.max_reply = bound;
    Stream stream(s);
    Reply head;
    int32_t rv = stream.Open(req);
    return rv != 0 ? rv : stream.NextHeader(&head);
  };
  // Two refusals are told apart. A negative length or one above kMaxPayload is
  // D_INVALID_PACKAGE_SIZE; a length that is possible but above the request's own bound is
  // D_INVALID_RESPONSE, such as 5 bytes where the bound is 4. The negative fragment has both top
  // bits set, so taking off the fragment bit alone must not make it look like 10.
  const struct Case {
    const char *name;
    Bytes wire;
    std::function<int32_t(SESSION_CTX *, uint32_t)> read;
    uint32_t bound;
    int32_t rv;
  } cases[] = {
      {"negative", Header(0, -5), whole, kSmallReply, D_INVALID_PACKAGE_SIZE},
      {"above_64_MiB", Header(0, static_cast<int32_t>(kMaxPayload + 1)), whole, kMaxPayload, D_INVALID_PACKAGE_SIZE},
      {"negative_into_buffer", Header(0, -5), into, kSmallReply, D_INVALID_PACKAGE_SIZE},
      {"fragment_above_64_MiB", Header(0, static_cast<int32_t>(kFragmentBit | (kMaxPayload + 1))), fragments,
       kMaxPayload, D_INVALID_PACKAGE_SIZE},
      {"negative_fragment", Header(0, static_cast<int32_t>(0x80000000u | kFragmentBit | 10)), fragments, kMaxPayload,
       D_INVALID_PACKAGE_SIZE},
      {"header_only_negative", Header(0, -2), header_only, INT32_MAX, D_INVALID_PACKAGE_SIZE},
      // Longer than the request can take.
      {"size_word_declares_64_MiB", Header(0, static_cast<int32_t>(kMaxPayload)), whole, 4, D_INVALID_RESPONSE},
      {"one_byte_too_many", Header(0, 5), whole, 4, D_INVALID_RESPONSE},
      {"into_buffer_above_bound", Header(0, 100000), into, kSmallReply, D_INVALID_RESPONSE},
      {"fragment_above_bound", Header(0, static_cast<int32_t>(kFragmentBit | 70000)), fragments, kSmallReply,
       D_INVALID_RESPONSE},
      {"header_only_above_bound", Header(0, 4097), header_only, 4096, D_INVALID_RESPONSE},
      {"header_only_above_64_MiB_bound", Header(0, static_cast<int32_t>(kMaxPayload + 1)), header_only, kMaxPayload,
       D_INVALID_PACKAGE_SIZE},
  };
  for (const Case &c : cases) {
    // A fresh pair for each case, because every refusal here leaves its session failed.
    PeerPair pair;
    pair.Write(c.wire);
    EXPECT_EQ(c.read(pair.session(), c.bound), c.rv) << c.name;
    EXPECT_TRUE(pair.session()->failed) << c.name;
  }
}

TEST(PayloadBounds, ALongPayloadReadPieceByPieceMayPassTheWholeReplyCap) {
  PeerPair pair;
  pair.Write(Header(0, static_cast<int32_t>(kMaxPayload + 1)));
  Request req(Op::kBackup);
  // This bound lifts the 64 MiB cap for a payload whose header is taken alone: no block of the
  // declared size has to be allocated.
  req.max_reply = INT32_MAX;
  Stream stream(pair.session());
  ASSERT_EQ(stream.Open(req), 0);
  Reply head;
  ASSERT_EQ(stream.NextHeader(&head), 0);
  EXPECT_EQ(head.size(), kMaxPayload + 1);
  // Counts the payload bytes still to be read. None has been taken yet, so it equals the declared
  // length.
  EXPECT_EQ(stream.due(), kMaxPayload + 1);
  EXPECT_FALSE(pair.session()->failed);
}  // left before its end: the stream fails the session

TEST(PayloadBounds, FragmentsAreBoundedTogether) {
  PeerPair pair;
  // Each length is within the cap by itself, but 10 + (kMaxPayload - 5) is 5 bytes over it. The
  // second payload is never sent, so the sum must be checked from the header.
  pair.Write(Concat({Header(0, static_cast<int32_t>(kFragmentBit | 10)), Filled(10),
                     Header(0, static_cast<int32_t>(kMaxPayload - 5))}));
  Request req(Op::kNotify);
  req.max_reply = kMaxPayload;
  Stream stream(pair.session());
  stream.SetFragments(true);
  ASSERT_EQ(stream.Open(req), 0);
  Reply first;
  ASSERT_EQ(stream.Next(&first), 0);
  EXPECT_TRUE(first.more());
  Reply second;
  EXPECT_EQ(stream.Next(&second), D_INVALID_PACKAGE_SIZE);
  EXPECT_TRUE(pair.session()->failed);
}

// A reply whose payload trickles in ends within the receive time-out plus its length at 1 MiB/s, however
// long it declares itself: here 100 KiB (about 0.1 s) at one byte every 30 ms, time-out 200 ms.
TEST(ReplyTimeLimit, TrickledPayloadEndsWithinTheTimeOutPlusItsLengthAtTheFloorRate) {
  PeerPair pair(SOCK_SEQPACKET);
  // A byte every 30 ms keeps any single wait far below 200 ms, so a time-out per receive would
  // never fire. The whole payload would take 102400 * 30 ms, about 51 minutes; a limit on the
  // total has to end it.
  ASSERT_EQ(SetSocketTimeout(pair.session(), SO_RCVTIMEO, 200), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    pair.Write(Header(0, 100 * 1024));
    const uint8_t byte = 0x55;
    // The session closes its end once it gives up: sends may fail from then on.
    while (!stop && send(pair.peer(), &byte, 1, MSG_NOSIGNAL) == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  Request req(Op::kLogRange);
  Reply reply;
  EXPECT_EQ(Call(pair.session(), req, &reply), D_RECV_FAILED);
  const auto took = std::chrono::steady_clock::now() - start;
  // Must be set before the join, or the writer could go on sending and the join would wait for it.
  stop = true;
  writer.join();
  EXPECT_LT(took, std::chrono::milliseconds(1500));  // limit: 200 ms + 98 ms, and one wait of at most 200 ms
  EXPECT_TRUE(pair.session()->failed);
}

// ---- Payload into a caller buffer -------------------------------------------------------------

TEST(IntoCallerBuffer, TooSmallBufferDrainsThePayloadAndTheNextReplyIsRead) {
  PeerPair pair(SOCK_SEQPACKET);
  std::thread writer([&] { pair.Trickle(Concat({Wire(0, Filled(20, 1)), Wire(0, Filled(6, 100))})); });
  Request req(Op::kListObjects);
  Stream stream(pair.session());
  ASSERT_EQ(stream.Open(req), 0);
  uint8_t buf[10] = {};
  Reply small(buf, sizeof buf);
  // The 20 bytes don't fit in 10, yet all of them are read off the socket. Otherwise the next
  // header would be decoded from the rest of this payload. The size reports what a large enough
  // buffer needs.
  EXPECT_EQ(stream.Next(&small), D_MORE_DATA);
  EXPECT_EQ(small.size(), 20u);
  Reply fits(buf, sizeof buf);
  EXPECT_EQ(stream.Next(&fits), 0);
  EXPECT_EQ(Bytes(buf, buf + 6), Filled(6, 100));
  // Tells the stream that no more replies are due. Without it, leaving the scope would count as an
  // early end and fail the session.
  stream.Done();
  EXPECT_FALSE(pair.session()->failed);
  writer.join();
}

TEST(IntoCallerBuffer, ExactSizeValueReplyAndEmptyPayload) {
  PeerPair pair;
  // The word 42 of the middle reply is a value. A reader that took it for a length would swallow
  // the empty reply behind it and wait for more.
  pair.Write(Concat({Wire(0, Filled(10, 3)), Header(-13, 42), Header(0, 0)}));
  Request req(Op::kListObjects);
  Stream stream(pair.session());
  ASSERT_EQ(stream.Open(req), 0);
  uint8_t buf[10] = {};
  Reply exact(buf, sizeof buf);
  EXPECT_EQ(stream.Next(&exact), 0);
  EXPECT_EQ(Bytes(buf, buf + 10), Filled(10, 3));
  Reply value(buf, sizeof buf);
  EXPECT_EQ(stream.Next(&value), 0);
  EXPECT_EQ(value.id(), -13);
  EXPECT_EQ(value.len_word(), 42);
  EXPECT_EQ(value.size(), 0u);
  Reply empty(buf, sizeof buf);
  EXPECT_EQ(stream.Next(&empty), 0);
  EXPECT_EQ(empty.size(), 0u);
  stream.Done();
}

// ---- Streams ----------------------------------------------------------------------------------

Bytes ThreeFragments(int32_t id) {
  // The pieces start from different byte values, so a swapped or repeated piece changes the joined
  // bytes. The first two carry the fragment bit and the last, of 500 bytes, does not.
  Bytes a = Filled(1000, 0), b = Filled(1000, 50), c = Filled(500, 200);
  return Concat({Header(id, static_cast<int32_t>(kFragmentBit | 1000)), a,
                 Header(id, static_cast<int32_t>(kFragmentBit | 1000)), b, Header(id, 500), c});
}

TEST(Stream, FragmentsArriveInOrderWithTheFragmentBitTakenOff) {
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    PeerPair pair(type);
    std::thread writer([&] { type == SOCK_SEQPACKET ? pair.Trickle(ThreeFragments(0)) : pair.Write(ThreeFragments(0)); });
    Request req(Op::kNotify);
    Stream stream(pair.session());
    // Set before the request goes out, so that the first reply is already read with the fragment
    // bit taken as a mark instead of as part of the length.
    stream.SetFragments(true);
    ASSERT_EQ(stream.Open(req), 0);
    Bytes joined;
    std::vector<bool> more;
    for (bool again = true; again;) {
      // A new reply for each piece. Its mark is read before the loop goes round, since calling
      // Next after the last piece would wait for a reply that never comes.
      Reply fragment;
      ASSERT_EQ(stream.Next(&fragment), 0);
      again = fragment.more();
      more.push_back(again);
      Bytes p = Payload(fragment);
      joined.insert(joined.end(), p.begin(), p.end());
    }
    stream.Done();
    writer.join();
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(joined, Concat({Filled(1000, 0), Filled(1000, 50), Filled(500, 200)}));
    EXPECT_FALSE(pair.session()->failed);
  }
}

TEST(Stream, WithoutFragmentsTheBitIsALength) {
  PeerPair pair;
  pair.Write(Header(0, static_cast<int32_t>(kFragmentBit | 4)));  // 1 GiB + 4: no payload can be that long
  Request req(Op::kNotify);
  req.max_reply = kMaxPayload;
  Reply reply;
  EXPECT_EQ(Call(pair.session(), req, &reply), D_INVALID_PACKAGE_SIZE);
}

TEST(Stream, LeftBeforeItsEndFailsTheSessionAndAnErrorOrTheEndOfAListEndsIt) {
  struct Case {
    const char *name;
    Bytes wire;
    bool fails;
  } cases[] = {
      {"left_after_an_item", Wire(0, Filled(3)), true},
      {"ended_by_the_end_of_the_list", Header(0, 0x7FFFFFFF), false},
      {"ended_by_a_refusal", Header(-1, ErrorWord(5004)), false},
  };
  for (const Case &c : cases) {
    PeerPair pair;
    pair.Write(c.wire);
    {
      Request req(Op::kListObjects);
      Stream stream(pair.session());
      ASSERT_EQ(stream.Open(req), 0);
      Reply item;
      // The result differs from case to case and isn't checked: an item gives 0, the other two an
      // error that also ends the stream.
      stream.Next(&item);
    }
    EXPECT_EQ(pair.session()->failed.load(), c.fails) << c.name;
  }
}

TEST(Stream, RequestsOnTheSessionAreRefusedWhileAKeptStreamOwnsIt) {
  PeerPair pair;
  Request open(Op::kFindMetadata);
  Stream stream(pair.session());
  ASSERT_EQ(stream.Open(open), 0);
  stream.Keep();
  // The mark is set by hand here. While it stands, Call returns D_INVALID_STATE without sending
  // anything, since a reply to another request would get mixed up with those of the stream.
  pair.session()->in_stream = true;
  Request other(Op::kObjectInfo);
  Reply reply;
  EXPECT_EQ(Call(pair.session(), other, &reply), D_INVALID_STATE);
  // Takes the request of Open off the peer's side, so that the zero below proves the refused call
  // wrote nothing.
  EXPECT_EQ(pair.Read(8), Header(55, 0));
  EXPECT_EQ(pair.Pending(), 0u);
  pair.session()->in_stream = false;
}

// ---- Notify data ------------------------------------------------------------------------------

TEST(NotifyData, LargestBodyIsSentAndOneMoreIsRefused) {
  PeerPair pair;
  Request header(Op::kSpbEncode);
  Stream stream(pair.session());
  ASSERT_EQ(stream.Open(header), 0);
  // Removes the opening request, so the peer thread's read starts exactly at the notify header.
  pair.Read(8);
  Bytes body = Filled(kMaxNotifyBody, 3);
  // The peer reads on its own thread because a body of this size may not fit in the socket's
  // buffers; with nobody reading, the send could block for good. The answer must carry id -4, like
  // the request.
  std::thread peer([&] {
    Bytes req = pair.Read(8 + kMaxNotifyBody);
    EXPECT_EQ(Bytes(req.begin(), req.begin() + 8), Header(-4, static_cast<int32_t>(kMaxNotifyBody)));
    EXPECT_EQ(Bytes(req.begin() + 8, req.end()), body);
    pair.Write(Wire(-4, Filled(3, 1)));
  });
  uint8_t out[8];
  uint32_t out_len = sizeof(out);
  EXPECT_EQ(NotifyExchange(stream, body.data(), kMaxNotifyBody, out, &out_len, nullptr), 0);
  peer.join();
  EXPECT_EQ(out_len, 3u);
  EXPECT_EQ(Bytes(out, out + 3), Filled(3, 1));
  // During the exchange the stream expects a notify answer; this shows that the operation's own
  // expectation was put back afterwards.
  EXPECT_EQ(stream.expect().op, Op::kSpbEncode);  // what follows answers the operation again

  Bytes too_long(kMaxNotifyBody + 1);
  out_len = sizeof(out);
  // The length is checked before anything is sent, so the peer sees no bytes and the stream can
  // still end in order.
  EXPECT_EQ(NotifyExchange(stream, too_long.data(), kMaxNotifyBody + 1, out, &out_len, nullptr),
            D_INVALID_DATA_LENGTH);
  EXPECT_EQ(pair.Pending(), 0u);
  stream.Done();
}

TEST(NotifyData, WrongIdSmallBufferAndFragmentedAnswers) {
  PeerPair pair;
  Request header(Op::kSpbDecode);
  Stream stream(pair.session());
  ASSERT_EQ(stream.Open(header), 0);
  pair.Read(8);
  const uint8_t body[2] = {1, 2};
  uint8_t out[4];
  // NotifyExchange has two ways to return the answer: into out, with out_len as room and then
  // size, or as a new block through the last argument, with out null. In the second way the caller
  // owns the block and frees it with SecureFree.
  uint32_t out_len = sizeof(out);

  // The answer can be written before the question because the socket holds it until it is read;
  // that keeps these small exchanges on one thread.
  pair.Write(Wire(0, Filled(2)));
  EXPECT_EQ(NotifyExchange(stream, body, 2, out, &out_len, nullptr), D_ERROR_NOTIFY);
  EXPECT_EQ(pair.Read(10), Concat({Header(-4, 2), Bytes{1, 2}}));

  pair.Write(Wire(-4, Filled(9)));
  // Restores the room in out. After the exchange it holds 9, the size that would have been needed
  // for the answer.
  out_len = sizeof(out);
  EXPECT_EQ(NotifyExchange(stream, body, 2, out, &out_len, nullptr), D_MORE_DATA);
  EXPECT_EQ(out_len, 9u);

  uint8_t *joined = nullptr;
  uint32_t n = 0;
  pair.Write(ThreeFragments(-4));
  ASSERT_EQ(NotifyExchange(stream, body, 2, nullptr, &n, &joined), 0);
  // 1000 + 1000 + 500 bytes joined in one block, so the third piece begins at offset 2000.
  ASSERT_EQ(n, 2500u);
  EXPECT_EQ(Bytes(joined + 2000, joined + 2500), Filled(500, 200));
  SecureFree(joined);

  pair.Write(Wire(-4, Filled(7, 9)));  // one piece: its block is handed on
  ASSERT_EQ(NotifyExchange(stream, body, 2, nullptr, &n, &joined), 0);
  EXPECT_EQ(Bytes(joined, joined + n), Filled(7, 9));
  SecureFree(joined);

  // A fragmented answer with the wrong id is read to its end, then refused; the stream stays in step.
  pair.Write(Concat({ThreeFragments(0), Wire(-4, Filled(1))}));
  // The pointer still holds the block freed above; clearing it lets the check below show that a
  // refused answer hands nothing over.
  joined = nullptr;
  EXPECT_EQ(NotifyExchange(stream, body, 2, nullptr, &n, &joined), D_ERROR_NOTIFY);
  EXPECT_EQ(joined, nullptr);
  out_len = sizeof(out);
  // Succeeds only if all three pieces of the refused answer were read: a piece left behind would
  // be taken for this answer and has the wrong id.
  EXPECT_EQ(NotifyExchange(stream, body, 2, out, &out_len, nullptr), 0);
  EXPECT_EQ(out_len, 1u);
  stream.Done();
  EXPECT_FALSE(pair.session()->failed);
}

// ---- Log stream -------------------------------------------------------------------------------

TEST(ReceiveLog, DeliversRecordsThenEndsOnAnotherKind) {
  PeerPair pair;
  std::string first = "first line";
  Bytes rec1(first.begin(), first.end());
  rec1.push_back('X');  // the last byte gives way to the terminator
  // Three replies: a record, an empty record that is delivered as an empty text, and a reply with
  // id 0, which is no log record and ends the stream.
  pair.Write(Concat({Wire(-3, rec1), Wire(-3, {}), Wire(0, Filled(2))}));
  std::vector<std::pair<std::string, int>> got;
  EXPECT_EQ(ReceiveLog(pair.session(), [&](const char *t, int32_t f) { got.emplace_back(t, f); }),
            D_INVALID_RESPONSE);
  // The end is reported through the same callback as the records, with the flag at 1 and a text
  // that names the reason. The records come with the flag at 0.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(first, 0));
  EXPECT_EQ(got[1], std::make_pair(std::string(), 0));
  EXPECT_EQ(got[2], std::make_pair(std::string("Invalid server response."), 1));
}

TEST(ReceiveLog, ConnectionLossEndsTheStream) {
  PeerPair pair;
  pair.Write(Wire(-3, Bytes{'a', 'b', 0}));
  // Closing after the write loses nothing: the record already in the socket is delivered first,
  // and the next read then finds the end.
  pair.ClosePeer();
  std::vector<std::pair<std::string, int>> got;
  EXPECT_EQ(ReceiveLog(pair.session(), [&](const char *t, int32_t f) { got.emplace_back(t, f); }), D_RECV_FAILED);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "ab");
  EXPECT_EQ(got[1], std::make_pair(std::string("Can't receive server data."), 1));
  EXPECT_TRUE(pair.session()->failed);
}

// ---- Core requests ----------------------------------------------------------------------------

TEST(CoreRequests, BodiesOnTheWire) {
  PeerPair pair;
  HsmDateTime when{9, 7, 14, 5, 3, 2024};
  pair.Write(Header(0, 0));
  EXPECT_EQ(SetHsmDateTime(pair.session(), &when), 0);
  // The wire order differs from the order of the fields: 5 and a zero byte, 3, 2024 as E8 07
  // (0x07E8, low byte first), then 14, 7 and 9.
  EXPECT_EQ(pair.Read(16), Concat({Header(511, 8), Bytes{0x05, 0x00, 0x03, 0xE8, 0x07, 0x0E, 0x07, 0x09}}));

  pair.Write(Header(0, 0));
  EXPECT_EQ(ChangePwd(pair.session(), "new-secret"), 0);
  Bytes pwd(16, 0);
  memcpy(pwd.data(), "new-secret", 10);
  EXPECT_EQ(pair.Read(24), Concat({Header(18, 16), pwd}));

  // A value reply passes as a success at the level of Call, so the operation itself has to turn
  // the value 1 into its error.
  pair.Write(Header(-13, 1));
  EXPECT_EQ(ChangePwd(pair.session(), "x"), D_CHANGE_PWD_ERROR);
  // Takes the request off the peer's side unchecked; left there, it would be compared with the
  // next expected request.
  pair.Read(24);

  pair.Write(Header(0, 0));
  EXPECT_EQ(UpdateAuthMask(pair.session(), "operator", 0x01020304), 0);
  Bytes mask_body(17, 0);
  memcpy(mask_body.data(), "operator", 8);
  // The name fills a field of 17 bytes padded with zeros, and the mask follows low byte first: 17
  // + 4 = 21 bytes of body, 29 with the header.
  EXPECT_EQ(pair.Read(29), Concat({Header(23, 21), mask_body, Bytes{4, 3, 2, 1}}));

  pair.Write(Header(0, 0));
  // Seventeen characters fill the password field to the last byte, leaving no terminator on the
  // wire. The body is two such fields, 34 bytes.
  const char seventeen[] = "ABCDEFGHIJKLMNOPQ";
  EXPECT_EQ(ChangeUsrPwd(pair.session(), "bob", seventeen), 0);
  Bytes usr(17, 0), pw(seventeen, seventeen + 17);
  memcpy(usr.data(), "bob", 3);
  EXPECT_EQ(pair.Read(42), Concat({Header(37, 34), usr, pw}));

  pair.Write(Header(0, 0));
  EXPECT_EQ(MinimalNotification(pair.session(), -2371), 0);
  EXPECT_EQ(pair.Read(8), Header(1, -2371));
  // A positive argument is refused before anything is sent. It would travel in the length word, as
  // -2371 does above, with no body behind it.
  EXPECT_EQ(MinimalNotification(pair.session(), 5), D_INVALID_PARAM);
  EXPECT_EQ(pair.Pending(), 0u);
}

TEST(CoreRequests, StartReceiveLogTurnsTheSessionIntoAStream) {
  PeerPair pair;
  // Any id but the expected one refuses the log, and the state must then stay open so that the
  // session can still serve requests, as the second attempt shows.
  pair.Write(Header(5, 0));
  EXPECT_EQ(StartReceiveLog(pair.session()), D_RECEIVE_LOG_ERROR);
  EXPECT_EQ(pair.session()->state, kSessionOpen);
  pair.Write(Header(0, 0));
  EXPECT_EQ(StartReceiveLog(pair.session()), 0);
  EXPECT_EQ(pair.session()->state, kSessionLogStream);
  EXPECT_EQ(pair.Read(16), Concat({Header(500, 0), Header(500, 0)}));
  // Clears the mark of a stream that owns the session, as the kept-stream test does before its
  // end.
  pair.session()->in_stream = false;
}

TEST(CoreRequests, GetHCMInfoCopiesTheTextWithinTheCallerLength) {
  const std::string text = "Core Crypto Engine 5.0.0.1 test";
  Bytes payload(text.begin(), text.end());
  payload.push_back(0);
  PeerPair pair;
  char buf[64];
  // The length goes in as room and comes back as bytes used, terminator included. The payload is
  // 31 characters and a zero, 32 bytes. Room for 5 gives "Core" and the terminator, room for 1 the
  // terminator alone. Room for 0 can't hold even that, so the full size is returned with
  // D_MORE_DATA.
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
    pair.Write(Wire(0, payload));
    // Filled with a non-zero byte, so a missing terminator would show up as extra characters in
    // the comparison.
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

// ---- Sending ----------------------------------------------------------------------------------

TEST(Send, PeerGoneGivesSendFailedWithoutSignal) {
  // The default action of SIGPIPE would end this process.
  struct sigaction current {};
  // A null new action makes this a query: the handler is read and left as it is.
  sigaction(SIGPIPE, nullptr, &current);
  ASSERT_EQ(current.sa_handler, SIG_DFL);

  PeerPair pair;
  pair.ClosePeer();
  Bytes big(1 << 20);
  EXPECT_EQ(SendRequest(pair.session(), big.data(), static_cast<uint32_t>(big.size())), D_SEND_FAILED);
  EXPECT_TRUE(pair.session()->failed);

  PeerPair unmarked;
  unmarked.ClosePeer();
  // The last argument decides whether a failed send marks the session. With false the error is the
  // same but the flag stays clear, unlike with SendRequest above.
  EXPECT_EQ(SendEx(unmarked.session(), big.data(), 16, false), D_SEND_FAILED);
  EXPECT_FALSE(unmarked.session()->failed);
}

TEST(Send, ClosedSocketNeverReachesTheSystem) {
  PeerPair pair;
  // The descriptor is kept aside and put back after the call, so that it isn't lost to the pair.
  // With -1 in its place the send must fail before any system call.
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
  pair.Write(Concat({Wire(0, Filled(3, 1)), Wire(0, Filled(4, 9))}));
  Request req(Op::kListObjects);
  Stream stream(pair.session());
  ASSERT_EQ(stream.Open(req), 0);
  Reply a, b;
  ASSERT_EQ(stream.Next(&a), 0);
  // Reading the first reply also took in bytes of the second, up to its 8 + 4. They have to be
  // used before the socket is read again, or the second reply would lose its start.
  EXPECT_GT(pair.session()->transport.recv_left, 0u);
  ASSERT_EQ(stream.Next(&b), 0);
  stream.Done();
  EXPECT_EQ(Payload(a), Filled(3, 1));
  EXPECT_EQ(Payload(b), Filled(4, 9));
}

}  // namespace
