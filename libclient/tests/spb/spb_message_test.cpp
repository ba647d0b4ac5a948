// SPB message protection end to end against the emulator: round trips in one call and streamed, the
// security header checked with OpenSSL's command line, tampering refused, the flags' request families,
// the size rules, and the session inside a stream.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "spb_fixture.h"

namespace {

using crypto_test::Bytes;
using spb_test::Participant;

Bytes Message(size_t n) {
  Bytes m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>('A' + (i * 7 + i / 251) % 26);
  return m;
}

class SpbMessages : public spb_test::SpbSession {
 protected:
  void SetUp() override {
    SpbSession::SetUp();
    sender_ = Make("11111111", 0x1001);
    receiver_ = Make("22222222", 0x1002);
  }

  Bytes Encode(const Bytes &msg, int32_t flags = 0, uint8_t c3 = 0, uint8_t c4 = 0) {
    uint32_t len = 0;
    EXPECT_EQ(DSPBEncode(session_, "11111111", "22222222", msg.data(), static_cast<uint32_t>(msg.size()), c3, c4,
                         nullptr, &len, flags),
              0);
    Bytes out(len);
    EXPECT_EQ(DSPBEncode(session_, "11111111", "22222222", msg.data(), static_cast<uint32_t>(msg.size()), c3, c4,
                         out.data(), &len, flags),
              0);
    out.resize(len);
    return out;
  }

  int32_t Decode(const Bytes &protected_msg, Bytes *plain, int32_t flags = SPB_DECODE_REMOVE_PAD,
                 const char *src = "11111111", const char *dst = "22222222") {
    uint32_t len = 0;
    int32_t rv = DSPBDecode(session_, src, dst, protected_msg.data(), static_cast<uint32_t>(protected_msg.size()), 0, 0,
                            nullptr, &len, flags);
    if (rv != 0) return rv;
    plain->assign(len, 0xEE);
    rv = DSPBDecode(session_, src, dst, protected_msg.data(), static_cast<uint32_t>(protected_msg.size()), 0, 0,
                    plain->data(), &len, flags);
    if (rv == 0) plain->resize(len);
    return rv;
  }

  // Streamed encode in pieces of `piece` bytes: header followed by the body.
  Bytes EncodeStreamed(const Bytes &msg, uint32_t piece) {
    SPB_CTX *ctx = nullptr;
    EXPECT_EQ(DSPBEncodeInit(session_, "11111111", "22222222", static_cast<uint32_t>(msg.size()), 0, 0, &ctx, 0), 0);
    Bytes body;
    for (size_t at = 0; at < msg.size(); at += piece) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, msg.size() - at));
      uint8_t out[SPB_MAX_PIECE + 8];
      uint32_t out_len = sizeof out;
      EXPECT_EQ(DSPBEncodeCont(ctx, msg.data() + at, n, out, &out_len), 0);
      body.insert(body.end(), out, out + out_len);
    }
    uint8_t header[SPB_HEADER_LEN];
    uint32_t header_len = sizeof header;
    EXPECT_EQ(DSPBEncodeEnd(&ctx, header, &header_len), 0);
    EXPECT_EQ(ctx, nullptr);
    Bytes out(header, header + header_len);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // Streamed decode; returns End's result, the plain pieces in *plain.
  int32_t DecodeStreamed(const Bytes &msg, uint32_t piece, Bytes *plain, int32_t flags = SPB_DECODE_REMOVE_PAD,
                         const char *src = "11111111", const char *dst = "22222222") {
    const uint32_t h = static_cast<uint32_t>(msg[0] << 8 | msg[1]);
    SPB_CTX *ctx = nullptr;
    int32_t rv = DSPBDecodeInit(session_, src, dst, msg.data(), h, 0, 0, static_cast<uint32_t>(msg.size() - h), &ctx,
                                flags);
    if (rv != 0) return rv;
    plain->clear();
    for (size_t at = h; at < msg.size(); at += piece) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, msg.size() - at));
      uint8_t *out = nullptr;
      uint32_t out_len = 0;
      if (DSPBDecodeCont(ctx, msg.data() + at, n, &out, &out_len) != 0) break;
      plain->insert(plain->end(), out, out + out_len);
    }
    rv = DSPBDecodeEnd(&ctx);
    EXPECT_EQ(ctx, nullptr);
    return rv;
  }

  Participant sender_, receiver_;
};

TEST_F(SpbMessages, RoundTripsInOneCallAndStreamed) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{8}, size_t{1000}, size_t{32769}, size_t{3} << 20}) {
    SCOPED_TRACE(n);
    const Bytes msg = Message(n);
    const Bytes one_call = Encode(msg);
    ASSERT_EQ(one_call.size(), SPB_HEADER_LEN + (n + 7) / 8 * 8);
    const Bytes streamed = EncodeStreamed(msg, 20000);  // pieces that do not fall on block boundaries
    ASSERT_EQ(streamed.size(), one_call.size());
    // Each encode has a fresh session key.
    if (n > 0) {
      EXPECT_NE(Bytes(one_call.begin() + 76, one_call.begin() + 332), Bytes(streamed.begin() + 76, streamed.begin() + 332));
    }

    Bytes plain;
    ASSERT_EQ(Decode(one_call, &plain), 0);
    EXPECT_EQ(plain, msg);
    ASSERT_EQ(DecodeStreamed(streamed, SPB_MAX_PIECE, &plain), 0);
    EXPECT_EQ(plain, msg);
    // Either form reads the other's output; the participants found by the header's CA and serial.
    ASSERT_EQ(Decode(streamed, &plain, SPB_DECODE_REMOVE_PAD, nullptr, nullptr), 0);
    EXPECT_EQ(plain, msg);
    ASSERT_EQ(DecodeStreamed(one_call, 4096, &plain, SPB_DECODE_REMOVE_PAD, "04@1001", "04@1002"), 0);
    EXPECT_EQ(plain, msg);
  }
}

TEST_F(SpbMessages, HeaderFieldsSignatureAndBodyCheckWithOpenssl) {
  const Bytes msg = Message(1000);  // 1000 is a whole number of blocks: no padding
  Bytes m3 = msg;
  m3.resize(1003);  // three more bytes: five bytes of zero padding
  m3[1000] = 'x', m3[1001] = 'y', m3[1002] = 'z';
  const Bytes enc = Encode(m3, 0, 0x1F, 2);
  ASSERT_EQ(enc.size(), 588u + 1008u);
  EXPECT_EQ(enc[0] << 8 | enc[1], 588);
  EXPECT_EQ(enc[2], 3);
  EXPECT_EQ(enc[3], 0x1F);
  EXPECT_EQ(enc[4], 2);
  EXPECT_EQ(enc[5], 0);
  EXPECT_EQ(enc[6], 2);  // RSA-2048
  EXPECT_EQ(enc[7], 1);  // 3DES
  EXPECT_EQ(enc[8], 2);
  EXPECT_EQ(enc[9], 3);  // SHA-256
  EXPECT_EQ(enc[10], 4);
  EXPECT_EQ(std::string(enc.begin() + 11, enc.begin() + 43), std::string(28, '0') + "1002");
  EXPECT_EQ(enc[43], 4);
  EXPECT_EQ(std::string(enc.begin() + 44, enc.begin() + 76), std::string(28, '0') + "1001");

  const std::string d = dir_.path() + "/";
  crypto_test::WriteFile(d + "wrapped", Bytes(enc.begin() + 76, enc.begin() + 332));
  crypto_test::WriteFile(d + "sig", Bytes(enc.begin() + 332, enc.begin() + 588));
  crypto_test::WriteFile(d + "body", Bytes(enc.begin() + 588, enc.end()));
  std::string out;
  // The session key with the receiver's private key, outside the HSM.
  ASSERT_EQ(crypto_test::Shell("openssl pkeyutl -decrypt -inkey " + receiver_.key.private_pem_file + " -in " + d +
                                   "wrapped -out " + d + "key",
                               &out),
            0)
      << out;
  const Bytes key = crypto_test::ReadFile(d + "key");
  ASSERT_EQ(key.size(), 24u);
  const std::string key_hex = crypto_test::ToHex(key);
  ASSERT_EQ(crypto_test::Shell("openssl enc -d -des-ede3-cbc -nopad -K " + key_hex + " -iv " + key_hex.substr(0, 16) +
                                   " -in " + d + "body -out " + d + "plain",
                               &out),
            0)
      << out;
  Bytes padded = m3;
  padded.resize(1008, 0);
  EXPECT_EQ(crypto_test::ReadFile(d + "plain"), padded);
  // The signature: SHA-256 over the header up to the signature, then the padded message, with the
  // sender's certificate.
  Bytes signed_bytes(enc.begin(), enc.begin() + 332);
  signed_bytes.insert(signed_bytes.end(), padded.begin(), padded.end());
  crypto_test::WriteFile(d + "signed", signed_bytes);
  ASSERT_EQ(crypto_test::Shell("openssl x509 -inform der -in " + sender_.cert_file + " -pubkey -noout > " + d + "pub.pem"),
            0);
  EXPECT_EQ(crypto_test::Shell("openssl dgst -sha256 -verify " + d + "pub.pem -signature " + d + "sig " + d + "signed",
                               &out),
            0)
      << out;

  // Remove-padding drops the zero bytes; keep-padding hands the whole padded message.
  Bytes plain;
  ASSERT_EQ(Decode(enc, &plain, SPB_DECODE_KEEP_PAD), 0);
  EXPECT_EQ(plain, padded);
  ASSERT_EQ(Decode(enc, &plain, SPB_DECODE_REMOVE_PAD), 0);
  EXPECT_EQ(plain, m3);
}

TEST_F(SpbMessages, TamperedHeaderFieldOrBodyIsRefusedAndNothingIsHandedOut) {
  const Bytes enc = Encode(Message(5000));
  struct Row {
    size_t offset;
    int32_t rv;
  };
  const Row rows[] = {
      {0, D_INVALID_DATA_LENGTH}, {1, D_INVALID_DATA_LENGTH},  // the length: refused before sending
      {2, 5582},  {3, 5107},  {4, 5107},  {5, 5584},  {6, 5585}, {7, 5586}, {8, 5587}, {9, 5537},
      {10, 5588}, {20, 5591}, {43, 5589}, {60, 5590}, {100, 5107},  // the wrapped key
      {400, 5107},                                                   // the signature
      {588, 5107}, {3000, 5107}, {enc.size() - 1, 5107},             // the body
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.offset);
    Bytes bad = enc;
    bad[r.offset] ^= 0x01;
    Bytes plain(5000, 0xEE);
    uint32_t len = static_cast<uint32_t>(plain.size());
    EXPECT_EQ(DSPBDecode(session_, "11111111", "22222222", bad.data(), static_cast<uint32_t>(bad.size()), 0, 0,
                         plain.data(), &len, SPB_DECODE_REMOVE_PAD),
              r.rv);
    EXPECT_EQ(plain, Bytes(5000, 0xEE));
    // Streamed: the verdict at the end is the same refusal.
    Bytes pieces;
    EXPECT_EQ(DecodeStreamed(bad, 1024, &pieces), r.rv);
  }
  // The refusals left the session in step: a good message still decodes on it.
  Bytes plain;
  ASSERT_EQ(Decode(enc, &plain), 0);
  EXPECT_EQ(plain, Message(5000));
  // The wrong participant: the receiver's map does not decrypt a message made for it by name.
  EXPECT_EQ(Decode(enc, &plain, SPB_DECODE_REMOVE_PAD, "22222222", "11111111"), 5591);
}

TEST_F(SpbMessages, FlagsChooseTheRequestFamily) {
  struct Row {
    int32_t flags;
    int opcode;
  };
  const Row rows[] = {{0, 40001}, {1, 40001}, {0x40000000, 49000}, {static_cast<int32_t>(0x80000001), 40006}, {-1, 40006}};
  const Bytes msg = Message(10);
  for (const Row &r : rows) {
    const int64_t before = Requests(r.opcode);
    uint32_t len = 1000;
    Bytes out(len);
    const bool gen01 = r.flags & 1;
    EXPECT_EQ(DSPBEncode(session_, gen01 ? nullptr : "11111111", gen01 ? nullptr : "22222222", msg.data(), 10, 0, 0,
                         out.data(), &len, r.flags),
              0)
        << r.flags;
    EXPECT_EQ(Requests(r.opcode), before + 1) << r.flags;
  }
  const int64_t before = Requests(40001);
  uint32_t len = 1000;
  Bytes out(len);
  EXPECT_EQ(DSPBEncode(session_, nullptr, "22222222", msg.data(), 10, 0, 0, out.data(), &len, 0), D_INVALID_PARAM);
  EXPECT_EQ(DSPBEncode(session_, "1111111", "22222222", msg.data(), 10, 0, 0, out.data(), &len, 0), D_INVALID_SPB_ID);
  EXPECT_EQ(Requests(40001), before);

  // GEN01 carries the message without protection, and decodes without participants.
  len = 1000;
  ASSERT_EQ(DSPBEncode(session_, nullptr, nullptr, msg.data(), 10, 0, 0, out.data(), &len, 1), 0);
  out.resize(len);
  EXPECT_EQ(Bytes(out.begin() + 588, out.begin() + 598), msg);
  Bytes plain;
  ASSERT_EQ(Decode(out, &plain, SPB_DECODE_REMOVE_PAD, nullptr, nullptr), 0);
  EXPECT_EQ(plain, msg);
  EXPECT_EQ(Decode(out, &plain), 5585);  // named participants expect a protected message
}

TEST_F(SpbMessages, SizesAndArgumentChecks) {
  uint32_t len = 0;
  const Bytes msg = Message(100);
  EXPECT_EQ(DSPBEncode(session_, "11111111", "22222222", msg.data(), 100, 0, 0, nullptr, &len, 0), 0);
  EXPECT_EQ(len, 692u);
  EXPECT_EQ(DSPBEncode(session_, "11111111", "22222222", msg.data(), 96, 0, 0, nullptr, &len, 0), 0);
  EXPECT_EQ(len, 692u);
  Bytes small(691);
  len = 691;
  EXPECT_EQ(DSPBEncode(session_, "11111111", "22222222", msg.data(), 100, 0, 0, small.data(), &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 692u);

  const int64_t decodes = Requests(40002);
  Bytes short_msg(587, 0);
  short_msg[0] = 588 >> 8, short_msg[1] = 588 & 0xFF;
  Bytes out(1000);
  len = 1000;
  EXPECT_EQ(DSPBDecode(session_, nullptr, nullptr, short_msg.data(), 587, 0, 0, out.data(), &len, 1),
            D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DSPBDecode(session_, nullptr, nullptr, short_msg.data(), 587, 0, 0, nullptr, &len, 1), D_INVALID_DATA_LENGTH);
  const Bytes enc = Encode(msg);
  len = 1000;
  EXPECT_EQ(DSPBDecode(session_, nullptr, nullptr, enc.data(), static_cast<uint32_t>(enc.size()), 0, 0, out.data(), &len, 0),
            D_INVALID_FLAG);

  SPB_CTX *ctx = nullptr;
  Bytes header(400, 0);
  header[0] = 400 >> 8, header[1] = 400 & 0xFF;
  EXPECT_EQ(DSPBDecodeInit(session_, nullptr, nullptr, header.data(), 400, 0, 0, 8, &ctx, 1), D_INVALID_DATA_LENGTH);
  // A header whose own length word disagrees with the length given is refused too.
  EXPECT_EQ(DSPBDecodeInit(session_, nullptr, nullptr, enc.data(), 332, 0, 0, 8, &ctx, 1), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(Requests(40002), decodes);

  ASSERT_EQ(DSPBEncodeInit(session_, "11111111", "22222222", 40000, 0, 0, &ctx, 0), 0);
  Bytes big(SPB_MAX_PIECE + 1);
  Bytes piece_out(SPB_MAX_PIECE + 16);
  len = static_cast<uint32_t>(piece_out.size());
  EXPECT_EQ(DSPBEncodeCont(ctx, big.data(), SPB_MAX_PIECE + 1, piece_out.data(), &len), D_INVALID_DATA_LENGTH);
  len = static_cast<uint32_t>(piece_out.size());
  ASSERT_EQ(DSPBEncodeCont(ctx, big.data(), SPB_MAX_PIECE, piece_out.data(), &len), 0);
  EXPECT_EQ(len, static_cast<uint32_t>(SPB_MAX_PIECE));
  // More than announced is refused before it travels.
  len = static_cast<uint32_t>(piece_out.size());
  EXPECT_EQ(DSPBEncodeCont(ctx, big.data(), 40000 - SPB_MAX_PIECE + 1, piece_out.data(), &len), D_INVALID_DATA_LENGTH);
  len = static_cast<uint32_t>(piece_out.size());
  ASSERT_EQ(DSPBEncodeCont(ctx, big.data(), 40000 - SPB_MAX_PIECE, piece_out.data(), &len), 0);
  len = static_cast<uint32_t>(piece_out.size());
  EXPECT_EQ(DSPBEncodeCont(ctx, big.data(), 0, piece_out.data(), &len), D_INVALID_DATA_LENGTH);  // nothing left
  uint8_t hdr[300];
  uint32_t hdr_len = sizeof hdr;
  EXPECT_EQ(DSPBEncodeEnd(&ctx, hdr, &hdr_len), D_MORE_DATA);
  EXPECT_EQ(hdr_len, 588u);
  EXPECT_EQ(ctx, nullptr);
  // The context went and the session is free again.
  EXPECT_EQ(DSPBEncode(session_, "11111111", "22222222", msg.data(), 100, 0, 0, nullptr, &len, 0), 0);
}

TEST_F(SpbMessages, RemovePaddingOnlyFromTheLastPiece) {
  Bytes msg = Message(SPB_MAX_PIECE + 3);
  // The first piece ends with zero bytes that are part of the message.
  for (size_t i = SPB_MAX_PIECE - 8; i < SPB_MAX_PIECE; ++i) msg[i] = 0;
  const Bytes enc = Encode(msg);
  for (int32_t flags : {1, static_cast<int32_t>(0x80000001)}) {
    Bytes plain;
    ASSERT_EQ(DecodeStreamed(enc, SPB_MAX_PIECE, &plain, flags), 0);
    EXPECT_EQ(plain, msg);
  }
  Bytes plain;
  ASSERT_EQ(DecodeStreamed(enc, SPB_MAX_PIECE, &plain, 0), 0);
  EXPECT_EQ(plain.size(), SPB_MAX_PIECE + 8u);
}

TEST_F(SpbMessages, ShortKeysGiveTheShortHeader) {
  Make("33333333", 0x2001, 1024);
  Make("44444444", 0x2002, 1024);
  const Bytes msg = Message(777);
  uint32_t len = 2000;
  Bytes enc(len);
  ASSERT_EQ(DSPBEncode(session_, "33333333", "44444444", msg.data(), 777, 0, 0, enc.data(), &len, 0), 0);
  enc.resize(len);
  ASSERT_EQ(enc.size(), 332u + 784u);
  EXPECT_EQ(enc[0] << 8 | enc[1], 332);
  EXPECT_EQ(enc[6], 1);
  Bytes plain;
  ASSERT_EQ(Decode(enc, &plain, 1, "33333333", "44444444"), 0);
  EXPECT_EQ(plain, msg);
  ASSERT_EQ(DecodeStreamed(enc, 100, &plain, 1, nullptr, nullptr), 0);
  EXPECT_EQ(plain, msg);
}

TEST_F(SpbMessages, ExpiredSenderCertificateNeedsAcceptExpired) {
  // The sender's certificate ran out yesterday: its map now points to it.
  const Bytes old_cert = Issue(sender_.key.pkey.get(), 0x1005, {"ISPB-11111111"}, -2 * 86400, 86400);
  ASSERT_EQ(DSPBImportCertificate(session_, 1, nullptr, old_cert.data(), static_cast<uint32_t>(old_cert.size()), nullptr,
                                  0),
            0);
  const Bytes msg = Message(64);
  const Bytes enc = Encode(msg);
  // The header names the certificate in force.
  EXPECT_EQ(std::string(enc.begin() + 44, enc.begin() + 76), std::string(28, '0') + "1005");
  Bytes plain(64);
  uint32_t len = 64;
  EXPECT_EQ(DSPBDecode(session_, "11111111", "22222222", enc.data(), static_cast<uint32_t>(enc.size()), 0, 0,
                       plain.data(), &len, 1),
            5037);
  len = 64;
  ASSERT_EQ(DSPBDecode(session_, "11111111", "22222222", enc.data(), static_cast<uint32_t>(enc.size()), 1, 0,
                       plain.data(), &len, 1),
            0);
  EXPECT_EQ(plain, msg);
}

TEST_F(SpbMessages, RefusedOrTornDownStreamsEndWithAClearCode) {
  const Bytes msg = Message(40000);
  uint8_t out[SPB_MAX_PIECE + 8];
  uint8_t hdr[SPB_HEADER_LEN];
  // A participant without a map: the HSM refuses the first piece, and that ends the operation on both
  // sides; the session is free again.
  SPB_CTX *ctx = nullptr;
  ASSERT_EQ(DSPBEncodeInit(session_, "11111111", "99999999", 40000, 0, 0, &ctx, 0), 0);
  uint32_t len = sizeof out;
  EXPECT_EQ(DSPBEncodeCont(ctx, msg.data(), SPB_MAX_PIECE, out, &len), D_ERR_CANNOT_OPEN_OBJ);
  len = sizeof out;
  EXPECT_EQ(DSPBEncodeCont(ctx, msg.data(), 100, out, &len), D_ERR_CANNOT_OPEN_OBJ);  // nothing more travels
  uint32_t hdr_len = sizeof hdr;
  EXPECT_EQ(DSPBEncodeEnd(&ctx, hdr, &hdr_len), D_ERR_CANNOT_OPEN_OBJ);
  Bytes plain;
  ASSERT_EQ(Decode(Encode(msg), &plain), 0);
  EXPECT_EQ(plain, msg);

  // The connection torn down in the middle: the piece fails, End answers at once, the session is done.
  ASSERT_EQ(DSPBEncodeInit(session_, "11111111", "22222222", 40000, 0, 0, &ctx, 0), 0);
  emu_->SetFault("drop-mid-reply", 1, 1, -4);
  len = sizeof out;
  EXPECT_LT(DSPBEncodeCont(ctx, msg.data(), SPB_MAX_PIECE, out, &len), 0);
  hdr_len = sizeof hdr;
  EXPECT_EQ(DSPBEncodeEnd(&ctx, hdr, &hdr_len), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(ctx, nullptr);
  len = 0;
  EXPECT_EQ(DSPBEncode(session_, "11111111", "22222222", msg.data(), 8, 0, 0, nullptr, &len, 0), D_INVALID_STATE);
}

// A one-call message travels in several pieces with the next one already on its way; the HSM refusing a
// middle piece gives its code, hands nothing out, and leaves the session in step for the next message.
TEST_F(SpbMessages, RefusedMiddlePieceOfAOneCallMessageHandsNothingOut) {
  const Bytes msg = Message(3 * SPB_MAX_PIECE - 100);  // three pieces
  const Bytes enc = Encode(msg);
  struct Case {
    const char *name;
    bool encode;
  } cases[] = {{"encode", true}, {"decode", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    emu_->RefuseAfter(D_ERR_CANNOT_OPEN_OBJ, -4, 1);  // the second piece
    Bytes out(enc.size() + 16, 0xEE);
    const uint32_t room = static_cast<uint32_t>(out.size());
    uint32_t len = room;
    const Bytes &in = c.encode ? msg : enc;
    const int32_t rv = c.encode ? DSPBEncode(session_, "11111111", "22222222", in.data(),
                                             static_cast<uint32_t>(in.size()), 0, 0, out.data(), &len, 0)
                                : DSPBDecode(session_, "11111111", "22222222", in.data(),
                                             static_cast<uint32_t>(in.size()), 0, 0, out.data(), &len,
                                             SPB_DECODE_REMOVE_PAD);
    EXPECT_EQ(rv, D_ERR_CANNOT_OPEN_OBJ);
    EXPECT_EQ(len, room);
    EXPECT_EQ(out, Bytes(room, 0xEE));  // not even the first piece's output
    emu_->ClearFaults();
    Bytes plain;
    ASSERT_EQ(Decode(Encode(msg), &plain), 0);
    EXPECT_EQ(plain, msg);
  }
}

TEST_F(SpbMessages, SessionInsideAStream) {
  const Bytes msg = Message(50);
  const Bytes enc = Encode(msg);
  SPB_CTX *ctx = nullptr;
  ASSERT_EQ(DSPBEncodeInit(session_, "11111111", "22222222", 100, 0, 0, &ctx, 0), 0);
  // Nothing else travels on the session meanwhile.
  uint8_t random[8];
  EXPECT_EQ(DGetRandom(session_, random, sizeof random), D_INVALID_STATE);
  uint32_t len = 0;
  EXPECT_EQ(DSPBEncode(session_, "11111111", "22222222", random, 8, 0, 0, nullptr, &len, 0), D_INVALID_STATE);
  // Ended before the announced length: a clear code at once, and the session stays out of use.
  uint8_t out[64];
  len = sizeof out;
  ASSERT_EQ(DSPBEncodeCont(ctx, msg.data(), 50, out, &len), 0);
  uint8_t hdr[SPB_HEADER_LEN];
  uint32_t hdr_len = sizeof hdr;
  EXPECT_EQ(DSPBEncodeEnd(&ctx, hdr, &hdr_len), D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DGetRandom(session_, random, sizeof random), D_INVALID_STATE);
  DCloseSession(&session_, 0);

  // A session released inside a stream is closed, not cached: the next session is a new connection.
  AUTH_DATA auth{};
  snprintf(auth.host, sizeof auth.host, "%s", emu_->host().c_str());
  auth.port = emu_->port();
  memcpy(auth.user, "alice", 5);
  memcpy(auth.password, "secret", 6);
  auto open = [&] {
    HSESSIONCTX s = nullptr;
    EXPECT_EQ(DOpenSession(&s, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, CLEAR_CONN), 0);
    return s;
  };
  HSESSIONCTX s1 = open();
  ASSERT_EQ(DSPBDecodeInit(s1, nullptr, nullptr, enc.data(), 588, 0, 0, 56, &ctx, 1), 0);
  EXPECT_EQ(DSPBDecodeEnd(&ctx), D_INVALID_DATA_LENGTH);  // the body never went
  DCloseSession(&s1, 0);
  const int64_t connections = emu_->Counter("connections");
  HSESSIONCTX s2 = open();
  EXPECT_EQ(emu_->Counter("connections"), connections + 1);
  // A finished stream leaves the session to the cache as any other.
  Bytes plain;
  ASSERT_EQ(DSPBDecodeInit(s2, nullptr, nullptr, enc.data(), 588, 0, 0, 56, &ctx, 1), 0);
  uint8_t *piece = nullptr;
  uint32_t piece_len = 0;
  ASSERT_EQ(DSPBDecodeCont(ctx, enc.data() + 588, 56, &piece, &piece_len), 0);
  EXPECT_EQ(Bytes(piece, piece + piece_len), msg);
  ASSERT_EQ(DSPBDecodeEnd(&ctx), 0);
  DCloseSession(&s2, 0);
  HSESSIONCTX s3 = open();
  EXPECT_EQ(emu_->Counter("connections"), connections + 1);
  DCloseSession(&s3, 0);
  SPB_CTX *none = nullptr;
  EXPECT_EQ(DSPBDecodeEnd(&none), D_INVALID_PARAM);
}

}  // namespace
