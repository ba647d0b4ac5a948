// The request-reply call against a scripted peer: the request's bytes, the reply shapes, bounded
// body reads, and a reply of the wrong form refused by an operation without harm to the session.
#include <cstring>
#include <string>

#include "conn/call.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "peer.h"

using conn_test::Bytes;
using conn_test::Concat;
using conn_test::Filled;
using conn_test::Header;
using conn_test::PeerPair;
using namespace qelvo;

namespace {

// A reply on the wire: {id, len} and the payload.
Bytes Wire(int32_t id, const Bytes &payload) { return conn_test::Reply(id, payload); }

TEST(Call, SendsHeaderAndBodyAsOneRequestAndOwnsThePayload) {
  PeerPair pair;
  pair.Write(Wire(0, Filled(5, 0x10)));
  Request req(Op::kSetUserMask);
  req.body.TextField("bob", 17, 16).U32(0x01020304);
  Reply reply;
  ASSERT_EQ(Call(pair.session(), req, &reply), 0);
  Bytes expected = Concat({Header(23, 21), {'b', 'o', 'b'}, Bytes(14, 0), {4, 3, 2, 1}});
  EXPECT_EQ(pair.Read(expected.size()), expected);
  EXPECT_EQ(reply.id(), 0);
  EXPECT_EQ(Bytes(reply.data(), reply.data() + reply.size()), Filled(5, 0x10));
}

TEST(Call, LengthWordCarriesAnArgumentWhenAsked) {
  PeerPair pair;
  pair.Write(Header(-13, 7));  // a value reply: no body follows
  Request req(Op::kInfo);
  req.SetLenWord(-2371);
  Reply reply;
  ASSERT_EQ(Call(pair.session(), req, &reply), 0);
  EXPECT_EQ(pair.Read(8), Header(1, -2371));
  EXPECT_EQ(reply.id(), -13);
  EXPECT_EQ(reply.len_word(), 7);
  EXPECT_EQ(reply.size(), 0u);
}

struct IntoCase {
  const char *name;
  Bytes wire;
  uint32_t capacity;
  int32_t rv;
  uint32_t size;      // reply.size() afterwards (the size needed for D_MORE_DATA)
  bool still_usable;  // the next reply on the session is read correctly
};

class CallIntoTest : public ::testing::TestWithParam<IntoCase> {};

TEST_P(CallIntoTest, ReplyIntoTheCallersBuffer) {
  const IntoCase &c = GetParam();
  PeerPair pair;
  pair.Write(Concat({c.wire, Wire(0, Filled(2, 0xA0))}));
  uint8_t buf[16] = {};
  Request req(Op::kObjectInfo);
  Reply reply(buf, c.capacity);
  EXPECT_EQ(Call(pair.session(), req, &reply), c.rv) << c.name;
  EXPECT_EQ(reply.size(), c.size) << c.name;
  if (c.rv == 0) {
    EXPECT_EQ(Bytes(buf, buf + c.size), Bytes(c.wire.begin() + 8, c.wire.end())) << c.name;
  }
  EXPECT_EQ(pair.session()->failed.load(), !c.still_usable) << c.name;
  if (c.still_usable) {
    Request next(Op::kObjectInfo);
    Reply second;
    ASSERT_EQ(Call(pair.session(), next, &second), 0) << c.name;
    EXPECT_EQ(Bytes(second.data(), second.data() + second.size()), Filled(2, 0xA0)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CallIntoTest,
    ::testing::Values(IntoCase{"exact", Wire(0, Filled(16)), 16, 0, 16, true},
                      IntoCase{"short_buffer_drains", Wire(0, Filled(12)), 4, D_MORE_DATA, 12, true},
                      IntoCase{"refusal", Header(-1, static_cast<int32_t>(0x80000000u | 5004)), 16, 5004, 0, true},
                      IntoCase{"end_of_list", Header(0, 0x7FFFFFFF), 16, D_NO_MORE_OBJECT, 0, true},
                      IntoCase{"negative_length", Header(0, -5), 16, D_INVALID_PACKAGE_SIZE, 0, false},
                      IntoCase{"length_above_bound", Header(0, static_cast<int32_t>(kMaxPayload + 1)), 16,
                               D_INVALID_PACKAGE_SIZE, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Call, PeerGoneIsASendOrReceiveFailureAndMarksTheSession) {
  PeerPair pair;
  pair.ClosePeer();
  Request req(Op::kObjectInfo);
  Reply reply;
  int32_t rv = Call(pair.session(), req, &reply);
  EXPECT_TRUE(rv == D_SEND_FAILED || rv == D_RECV_FAILED) << rv;
  EXPECT_TRUE(pair.session()->failed);
}

TEST(Call, ReleasedPayloadBelongsToTheCaller) {
  PeerPair pair;
  pair.Write(Concat({Wire(0, Filled(3, 7)), Wire(0, {})}));
  Request req(Op::kPowerSign);
  Reply reply;
  ASSERT_EQ(Call(pair.session(), req, &reply), 0);
  uint8_t *block = reply.Release();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Bytes(block, block + 3), Filled(3, 7));
  EXPECT_EQ(reply.size(), 0u);
  DFree(block);
  Request again(Op::kPowerSign);
  Reply empty;
  ASSERT_EQ(Call(pair.session(), again, &empty), 0);
  EXPECT_EQ(empty.Release(), nullptr);  // nothing to hand over for an empty payload
}

TEST(ByteReader, ReadsPastTheEndGiveZerosAndFailOnce) {
  const uint8_t bytes[] = {1, 0, 0, 0, 2, 0};
  ByteReader in(bytes, sizeof bytes);
  EXPECT_EQ(in.U32(), 1u);
  EXPECT_FALSE(in.done());
  EXPECT_EQ(in.U32(), 0u);  // two bytes left: refused whole
  EXPECT_FALSE(in.ok());
  EXPECT_EQ(in.U8(), 0u);  // stays failed even where a byte would fit
  uint8_t out[2] = {9, 9};
  EXPECT_FALSE(in.CopyTo(out, 2));
  EXPECT_EQ(out[0], 9);

  ByteReader exact(bytes, sizeof bytes);
  exact.Skip(4);
  EXPECT_EQ(exact.U16(), 2u);
  EXPECT_TRUE(exact.done());
  ByteReader empty(nullptr, 0);
  EXPECT_TRUE(empty.CopyTo(out, 0));
  EXPECT_TRUE(empty.done());
}

// An object-information reply of the wrong size is refused, never read past its end, and the session
// goes on.
TEST(Call, OperationRefusesAReplyOfTheWrongForm) {
  for (uint32_t n : {0u, 8u, 16u}) {
    PeerPair pair;
    pair.Write(Concat({Wire(0, Filled(n)), Wire(0, Filled(12))}));
    ObjectInfo info{};
    EXPECT_EQ(GetObjectInfo(pair.session(), "key", &info), D_INVALID_RESPONSE) << n;
    ASSERT_EQ(GetObjectInfo(pair.session(), "key", &info), 0) << n;
    EXPECT_EQ(info.version, 0x03020100u) << n;
    EXPECT_EQ(info.attributes, 0x0B0A0908u) << n;
    EXPECT_FALSE(pair.session()->failed) << n;
  }
}

}  // namespace
