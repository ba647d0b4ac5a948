// The piece window against a scripted peer: a request continued without its header after a first
// answer (and answered before its body is complete), and the number of replies a stream keeps in
// flight.
#include <sys/socket.h>

#include <functional>
#include <vector>

#include "conn/pieces.h"
#include "peer.h"

using conn_test::Bytes;
using conn_test::Concat;
using conn_test::Filled;
using conn_test::Header;
using conn_test::PeerPair;
using namespace qelvo;

namespace {

// Hands out the pieces it is given, one per Next, and keeps the codes it is answered with.
class Script : public PieceStream {
 public:
  Script(std::vector<std::function<void(Piece &)>> pieces, uint32_t window = kPieceWindow)
      : pieces_(std::move(pieces)), window_(window) {}
  int32_t Next(Piece &piece) override {
    if (next_ == pieces_.size()) return kEnd;
    pieces_[next_++](piece);
    return 0;
  }
  int32_t Answered(uint32_t, int32_t rv, const Reply &) override {
    answers.push_back(rv);
    return rv;
  }
  uint32_t Window() const override { return window_; }
  std::vector<int32_t> answers;

 private:
  std::vector<std::function<void(Piece &)>> pieces_;
  size_t next_ = 0;
  uint32_t window_;
};

std::function<void(Piece &)> Raw(const Bytes &b) {
  return [b](Piece &p) {
    p.RawBody().Bytes(b.data(), b.size());
  };
}

TEST(Pieces, HeaderlessPieceContinuesAnEarlierRequestAndOwesItsReply) {
  struct Case {
    const char *name;
    std::vector<Bytes> parts;
  } cases[] = {{"body in two parts", {Filled(6, 1), Filled(4, 7)}}, {"nothing left to send", {}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PeerPair pair;
    pair.Write(Header(0, 0));
    Bytes body;
    for (const Bytes &b : c.parts) body.insert(body.end(), b.begin(), b.end());
    std::vector<std::function<void(Piece &)>> pieces = {[&](Piece &p) {
      p.HeaderlessBody(Op::kRestore);
      p.body_follows = body.size();
    }};
    for (const Bytes &b : c.parts) pieces.push_back(Raw(b));
    Script script(pieces);
    EXPECT_EQ(SendPieces(pair.session(), script), 0);
    EXPECT_EQ(script.answers, std::vector<int32_t>{0});
    EXPECT_EQ(pair.Pending(), body.size());  // the bytes alone, no header
    EXPECT_EQ(pair.Read(body.size()), body);
  }
}

// The HSM refusing a continued body half-way will not read the rest as the body: whatever was sent, the
// session can no longer be kept in step, so it is marked failed and its connection closed.
TEST(Pieces, AnswerInsideAContinuedBodyEndsItAndMarksTheSessionFailed) {
  PeerPair pair;
  pair.Write(Header(-1, static_cast<int32_t>(0x80000000u | 5027)));
  const Bytes chunk = Filled(4096);
  constexpr uint32_t kChunks = 2 * kPieceBatchBytes / 4096 + 8;  // more than one write
  std::vector<std::function<void(Piece &)>> pieces = {[](Piece &p) {
    p.HeaderlessBody(Op::kRestore);
    p.body_follows = uint64_t{kChunks} * 4096;
  }};
  for (uint32_t i = 0; i < kChunks; ++i) pieces.push_back(Raw(chunk));
  Script script(pieces);
  EXPECT_EQ(SendPieces(pair.session(), script), 5027);
  EXPECT_EQ(script.answers, std::vector<int32_t>{5027});
  EXPECT_TRUE(pair.session()->failed);
  EXPECT_LT(pair.Read(kChunks * 4096).size(), kChunks * 4096u);  // the rest never went out
}

TEST(Pieces, StreamWindowBoundsThePiecesInFlight) {
  PeerPair pair;
  pair.Write(Header(-1, static_cast<int32_t>(0x80000000u | 5004)));  // the first piece is refused
  auto piece = [](Piece &p) {
    p.Body(Op::kNotify).Bytes("abcd", 4);
  };
  Script script({piece, piece, piece}, 1);
  EXPECT_EQ(SendPieces(pair.session(), script), 5004);
  EXPECT_EQ(script.answers, std::vector<int32_t>{5004});
  // One piece in flight: the refusal came before the second went out, and the session stays in step.
  EXPECT_EQ(pair.Pending(), 12u);
  EXPECT_EQ(pair.Read(12), Concat({Header(-4, 4), {'a', 'b', 'c', 'd'}}));
  EXPECT_FALSE(pair.session()->failed);
}

TEST(Pieces, TheDeclaredWindowIsKeptAndNeverExceedsTheWidest) {
  // The usual window widens only on a connection whose receive buffer holds four times the wider
  // window's replies; other windows are kept whatever the buffer.
  constexpr int kSmallBuffer = 4096, kLargeBuffer = 4 * kWidePieceWindow * kPieceReplyRoom;
  struct Case {
    uint32_t declared;
    int rcvbuf;
    uint32_t in_flight;
  } cases[] = {{kPieceWindow, kSmallBuffer, kPieceWindow},
               {kPieceWindow, kLargeBuffer, kWidePieceWindow},
               {8, kLargeBuffer, 8},
               {kEmptyReplyWindow, kSmallBuffer, kEmptyReplyWindow},
               {1000, kSmallBuffer, kEmptyReplyWindow}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.declared << " with a buffer of " << c.rcvbuf);
    PeerPair pair;
    // The system keeps twice the size asked for (its own overhead), within its limit.
    ASSERT_EQ(setsockopt(pair.session()->transport.socket, SOL_SOCKET, SO_RCVBUF, &c.rcvbuf, sizeof c.rcvbuf), 0);
    // The first piece is refused, the others of the window are answered: all were sent before any
    // reply was read, and none after the refusal.
    pair.Write(Header(-1, static_cast<int32_t>(0x80000000u | 5004)));
    for (uint32_t i = 1; i < c.in_flight; ++i) pair.Write(Header(0, 0));
    auto piece = [](Piece &p) {
      p.Body(Op::kNotify).Bytes("abcd", 4);
    };
    Script script(std::vector<std::function<void(Piece &)>>(2 * kEmptyReplyWindow, piece), c.declared);
    EXPECT_EQ(SendPieces(pair.session(), script), 5004);
    EXPECT_EQ(script.answers, std::vector<int32_t>{5004});
    EXPECT_EQ(pair.Pending(), 12u * c.in_flight);
    EXPECT_FALSE(pair.session()->failed);
  }
}

}  // namespace
