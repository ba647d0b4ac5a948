// SrvRqst bytes and SrvRply decoding against packets written out by hand from RFC 2608.
#include <gtest/gtest.h>

#include "slp/slp_wire.h"
#include "slp_test_util.h"

namespace {

using namespace qelvo::slp;
using slptest::Bytes;
using slptest::Pkt;
using slptest::WithLen;

// Checks the SLP message encoder and decoder as pure functions over byte buffers, with no sockets
// involved. Expected packets are spelled out in hex and quoted text and turned into bytes by Pkt,
// so the codec is not tested against itself. Where a row writes the length field by hand, that
// field is part of the test; where it uses WithLen, the length is right and the fault or feature
// lies further in. Decoding is covered by a table of accepted replies, a table of refused ones
// with the exact status, and a sweep over each possible cut of one reply.
TEST(SlpEncode, ServiceRequestsMatchTheRfcLayout) {
  struct Case {
    const char *what;
    SrvRqst rq;
    const char *bytes;
  };
  SrvRqst mc;
  mc.xid = 0x1234;
  mc.multicast = true;
  mc.service_type = "service:hsm.vokl:ip";
  mc.scopes = "DEFAULT";
  SrvRqst uni;
  uni.xid = 0xBEEF;
  uni.prlist = "127.0.0.2,127.0.0.3";
  uni.service_type = "service:hsm.vokl";
  uni.scopes = "DEFAULT,lab";
  uni.predicate = "(model=QRN)";
  // The lengths can be added up by hand: the header with "en" takes 16 bytes, and each string
  // costs 2 bytes of length plus its text. The first row gives 16 + 2 + 21 + 9 + 2 + 2 = 52 =
  // 0x34, the second 16 + 21 + 18 + 13 + 13 + 2 = 83 = 0x53.
  const Case cases[] = {
      {"multicast, no responders yet", mc,
       // version 2, SrvRqst, length 52, REQUEST-MCAST, no extension, XID, "en"
       "02 01 000034 2000 000000 1234 0002 'en'"
       " 0000"                          // PRList
       " 0013 'service:hsm.vokl:ip'"    // service type
       " 0007 'DEFAULT'"                // scope list
       " 0000"                          // predicate
       " 0000"},                        // SLP SPI
      {"unicast with PRList and predicate", uni,
       "02 01 000053 0000 000000 beef 0002 'en'"
       " 0013 '127.0.0.2,127.0.0.3'"
       " 0010 'service:hsm.vokl'"
       " 000b 'DEFAULT,lab'"
       " 000b '(model=QRN)'"
       " 0000"},
  };
  for (const Case &c : cases) {
    Bytes out;
    ASSERT_TRUE(EncodeSrvRqst(c.rq, &out)) << c.what;
    EXPECT_EQ(out, Pkt(c.bytes)) << c.what;
  }
  SrvRqst big = mc;
  // 65536 characters are one more than a 16-bit string length can express.
  big.prlist.assign(0x10000, 'x');
  // Holds a byte beforehand, so the empty check shows that a failed encode clears the buffer and
  // leaves no partial packet.
  Bytes out{1};
  EXPECT_FALSE(EncodeSrvRqst(big, &out));
  EXPECT_TRUE(out.empty());
}

// One URL, as an agent would send it: 75 bytes.
const char *kOneUrl =
    "02 02 00004b 0000 000000 1234 0002 'en'"
    " 0000"  // error code
    " 0001"  // URL entries
    " 00 ffff 0031 'service:hsm.vokl:ip://127.0.0.1:4433/QRN/serial01' 00";

TEST(SlpDecode, WellFormedReplies) {
  struct Case {
    const char *what;
    Bytes bytes;
    uint16_t error;
    std::vector<std::pair<uint16_t, std::string>> urls;
    bool overflow;
    size_t dropped;
  };
  // An error reply may end right after its error code. In the extension row the entries start at
  // byte 20 and the single one takes 7 bytes, so the body ends at 27 = 0x1b. In the cut reply, the
  // header announces 256 bytes and three entries, but OVERFLOW makes the shortfall acceptable; the
  // incomplete entry is left out without counting as dropped, unlike the URL with a NUL.
  const Case cases[] = {
      {"one URL", Pkt(kOneUrl), 0, {{65535, "service:hsm.vokl:ip://127.0.0.1:4433/QRN/serial01"}}, false, 0},
      {"no URL", Pkt("02 02 000014 0000 000000 1234 0002 'en' 0000 0000"), 0, {}, false, 0},
      {"error reply without count", Pkt("02 02 000012 0000 000000 1234 0002 'en' 0004"), 4, {}, false, 0},
      {"empty language tag", Pkt("02 02 000012 0000 000000 1234 0000 0000 0000"), 0, {}, false, 0},
      {"URL authentication block skipped",
       WithLen(Pkt("02 02 000000 0000 000000 1234 0002 'en' 0000 0002"
                   " 00 012c 0007 'x://a/b' 01"
                   "   0002 000f 00000001 0003 'abc' 'zz'"  // BSD, length 15, timestamp, SPI, authenticator
                   " 00 ffff 0007 'y://c/d' 00")),
       0, {{300, "x://a/b"}, {65535, "y://c/d"}}, false, 0},
      {"extension after the body is not read",
       // next-extension offset 0x1b = the byte after the single URL entry
       Pkt("02 02 000021 0000 00001b 1234 0002 'en' 0000 0001 00 0001 0001 'u' 00  0002 000000 00"),
       0, {{1, "u"}}, false, 0},
      {"sender cut the reply: whole entries kept",
       // header claims 0x100 bytes, OVERFLOW set; second entry is cut inside its URL
       Pkt("02 02 000100 8000 000000 1234 0002 'en' 0000 0003 00 0001 0003 'a:b' 00 00 0001 0010 'c:d'"),
       0, {{1, "a:b"}}, true, 0},
      {"URL holding a NUL dropped, the rest kept",
       WithLen(Pkt("02 02 000000 0000 000000 1234 0002 'en' 0000 0002 00 0001 0003 'a' 00 'b' 00"
                   " 00 0002 0003 'xyz' 00")),
       0, {{2, "xyz"}}, false, 1},
  };
  for (const Case &c : cases) {
    SrvRply r;
    // The fields below are worth comparing just when the decode succeeded, hence ASSERT.
    ASSERT_EQ(DecodeSrvRply(c.bytes.data(), c.bytes.size(), &r), DecodeStatus::kOk) << c.what;
    EXPECT_EQ(r.xid, 0x1234) << c.what;
    EXPECT_EQ(r.error_code, c.error) << c.what;
    EXPECT_EQ(r.overflow(), c.overflow) << c.what;
    EXPECT_EQ(r.dropped_urls, c.dropped) << c.what;
    // Must stop the test on a mismatch, because the loop indexes r.urls by the expected count and
    // would run past a shorter list.
    ASSERT_EQ(r.urls.size(), c.urls.size()) << c.what;
    for (size_t i = 0; i < c.urls.size(); ++i) {
      EXPECT_EQ(r.urls[i].lifetime, c.urls[i].first) << c.what;
      EXPECT_EQ(r.urls[i].url, c.urls[i].second) << c.what;
    }
  }
}

TEST(SlpDecode, MalformedRepliesAreRefused) {
  struct Case {
    const char *what;
    Bytes bytes;
    DecodeStatus expect;
  };
  // Each row is meant to trip one particular check. An authentication block has 10 fixed bytes
  // (type, length, timestamp, SPI length), so a length of 5 is bad in itself, and a length of 12
  // leaves 2 bytes for an SPI that claims 5. Offset 0x14 in a 20-byte packet points just past the
  // last byte. Offset 0x16 ends the body at byte 22, inside the entry that occupies bytes 20 to
  // 26.
  const Case cases[] = {
      {"empty", Bytes{}, DecodeStatus::kTooShort},
      {"13 bytes", Pkt("02 02 00000d 0000 000000 1234 00"), DecodeStatus::kTooShort},
      {"SLPv1", Pkt("01 02 000014 0000 000000 1234 0002 'en' 0000 0000"), DecodeStatus::kBadVersion},
      {"a request", Pkt("02 01 000014 0000 000000 1234 0002 'en' 0000 0000"), DecodeStatus::kWrongFunction},
      {"length above the datagram", Pkt("02 02 000015 0000 000000 1234 0002 'en' 0000 0000"),
       DecodeStatus::kBadLength},
      {"length below the datagram", Pkt("02 02 000013 0000 000000 1234 0002 'en' 0000 0000"),
       DecodeStatus::kBadLength},
      {"huge length, not overflowed", Pkt("02 02 ffffff 0000 000000 1234 0002 'en' 0000 0000"),
       DecodeStatus::kBadLength},
      {"language tag past the end", Pkt("02 02 000014 0000 000000 1234 00ff 'en' 0000 0000"),
       DecodeStatus::kBadLangTag},
      {"count without entries", Pkt("02 02 000014 0000 000000 1234 0002 'en' 0000 0002"), DecodeStatus::kTruncated},
      {"no count", Pkt("02 02 000012 0000 000000 1234 0002 'en' 0000"), DecodeStatus::kTruncated},
      {"URL length past the end", WithLen(Pkt("02 02 000000 0000 000000 1234 0002 'en' 0000 0001 00 0001 ff00 'ab' 00")),
       DecodeStatus::kTruncated},
      {"no auth count", WithLen(Pkt("02 02 000000 0000 000000 1234 0002 'en' 0000 0001 00 0001 0002 'ab'")),
       DecodeStatus::kTruncated},
      {"auth block shorter than its fixed part",
       WithLen(Pkt("02 02 000000 0000 000000 1234 0002 'en' 0000 0001 00 0001 0001 'a' 01 0002 0005 00000000 0000")),
       DecodeStatus::kBadAuthBlock},
      {"auth block past the end",
       WithLen(Pkt("02 02 000000 0000 000000 1234 0002 'en' 0000 0001 00 0001 0001 'a' 01 0002 0040 00000000 0000")),
       DecodeStatus::kTruncated},
      {"SPI longer than its block",
       WithLen(Pkt("02 02 000000 0000 000000 1234 0002 'en' 0000 0001 00 0001 0001 'a' 01 0002 000c 00000000 0005 'ab'")),
       DecodeStatus::kBadAuthBlock},
      {"255 auth blocks announced, one present",
       WithLen(Pkt("02 02 000000 0000 000000 1234 0002 'en' 0000 0001 00 0001 0001 'a' ff 0002 000a 00000000 0000")),
       DecodeStatus::kTruncated},
      {"trailing byte", WithLen(Pkt("02 02 000000 0000 000000 1234 0002 'en' 0000 0000 00")),
       DecodeStatus::kTrailingBytes},
      {"extension offset inside the header", Pkt("02 02 000014 0000 000004 1234 0002 'en' 0000 0000"),
       DecodeStatus::kBadExtension},
      {"extension offset past the end", Pkt("02 02 000014 0000 000014 1234 0002 'en' 0000 0000"),
       DecodeStatus::kBadExtension},
      {"extension cuts the entries", Pkt("02 02 000021 0000 000016 1234 0002 'en' 0000 0001 00 0001 0001 'u' 00 0002 000000 00"),
       DecodeStatus::kTruncated},
  };
  for (const Case &c : cases) {
    // The second decode in the message runs just when the comparison fails, to print the status by
    // name.
    SrvRply r;
    EXPECT_EQ(DecodeSrvRply(c.bytes.data(), c.bytes.size(), &r), c.expect)
        << c.what << " gave " << DecodeStatusName(DecodeSrvRply(c.bytes.data(), c.bytes.size(), &r));
  }
}

// Every cut of a valid reply is refused, whether or not the header's length was fixed up to match.
TEST(SlpDecode, EveryTruncationIsRefused) {
  const Bytes full = WithLen(Pkt("02 02 000000 0000 000000 1234 0002 'en' 0000 0002"
                                 " 00 012c 0007 'x://a/b' 01 0002 000f 00000001 0003 'abc' 'zz'"
                                 " 00 ffff 0007 'y://c/d' 00"));
  // The full reply has 61 bytes: 20 up to the URL count, 28 for the entry with the authentication
  // block and 13 for the last. A cut at 48 leaves one entire entry, yet is still refused because
  // the count promises two and OVERFLOW is not set.
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
    SrvRply r;
    EXPECT_NE(DecodeSrvRply(cut.data(), cut.size(), &r), DecodeStatus::kOk) << "cut at " << n;
    // WithLen writes bytes 2 to 4, so the cut must have at least five bytes. With the length
    // corrected, the length check no longer catches the cut, and the field parsing has to notice
    // it.
    if (n >= 5) {
      cut = WithLen(cut);
      EXPECT_NE(DecodeSrvRply(cut.data(), cut.size(), &r), DecodeStatus::kOk) << "cut at " << n << ", length fixed";
    }
  }
}

}  // namespace
