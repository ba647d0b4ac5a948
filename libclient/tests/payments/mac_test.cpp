// DMAC_ISO9797_1_Met2, computed without a session: published vectors, then a table of message lengths
// against pay_peer.py (ISO/IEC 9797-1 written on Python's `cryptography`).
#include <string>
#include <vector>

#include "pay_support.h"

namespace pay_test {
namespace {

// The halves differ, so algorithm 3, which uses the second one in its last step, cannot give the
// algorithm 1 result.
const Bytes kKey = FromHex("AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBB");

std::string Mac(uint32_t type, const Bytes &key, const Bytes &msg) {
  uint8_t mac[8] = {};
  EXPECT_EQ(DMAC_ISO9797_1_Met2(type, key.data(), ALG_3DES_112, msg.data(), static_cast<uint32_t>(msg.size()), mac), 0);
  return ToHex(mac, 8);
}

TEST(Iso9797Mac, PublishedVectors) {
  // 11 bytes, padded with 80 and four zero bytes to two blocks, so chaining is covered as well.
  const Bytes hello = crypto_test::AsBytes("hello world");
  EXPECT_EQ(Mac(ISO9797_1_MAC_ALG3, kKey, hello), "2BC2D9EDE0CF31F6");
  EXPECT_EQ(Mac(ISO9797_1_MAC_ALG1, kKey, hello), "773175BE288E4F1D");
  // The ARQC example: session key 29B33180E567CE38EA4CBC9D753B0E61 over 0123456789ABCDEF twice.
  EXPECT_EQ(Mac(ISO9797_1_MAC_ALG3, FromHex("29B33180E567CE38EA4CBC9D753B0E61"),
                FromHex("0123456789ABCDEF0123456789ABCDEF")),
            "FA624250B008B59A");
}

TEST(Iso9797Mac, AgreesWithThePeerForEveryPaddingCase) {
  const Bytes key = FromHex("0123456789ABCDEFFEDCBA9876543210");
  // Padding method 2 adds at least the byte 80: 7 bytes fill one block, 8 grow to 16, 16 to 24,
  // and 23 to 24 again.
  const size_t lengths[] = {0, 1, 7, 8, 9, 16, 23};
  std::vector<std::string> commands, ours;
  for (size_t len : lengths) {
    Bytes msg(len);
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(0x30 + i);
    // An empty argument would vanish from the space-separated command line.
    const std::string hex = len ? ToHex(msg) : "-";
    commands.push_back("mac1 " + ToHex(key) + " " + hex);
    commands.push_back("mac3 " + ToHex(key) + " " + hex);
    ours.push_back(Mac(ISO9797_1_MAC_ALG1, key, msg));
    ours.push_back(Mac(ISO9797_1_MAC_ALG3, key, msg));
  }
  // An empty message is the one block 80 00 .. 00 under K1.
  commands.push_back("des-enc 0123456789ABCDEF 8000000000000000");
  // Algorithm 1 uses only the first half of the 16-byte key, so single DES under that half must
  // agree.
  ours.push_back(Mac(ISO9797_1_MAC_ALG1, key, {}));
  EXPECT_EQ(ours, Peers(commands));
}

// Algorithm 3 ends by deciphering with K2 and enciphering with K1; with K1 equal to K2 the two
// steps cancel.
TEST(Iso9797Mac, EqualHalvesMakeAlgorithm3EqualAlgorithm1) {
  const Bytes same = FromHex("0123456789ABCDEF0123456789ABCDEF");
  const Bytes msg = crypto_test::AsBytes("twelve bytes");
  EXPECT_EQ(Mac(ISO9797_1_MAC_ALG3, same, msg), Mac(ISO9797_1_MAC_ALG1, same, msg));
}

TEST(Iso9797Mac, RefusesWithoutTouchingTheMac) {
  const Bytes msg = crypto_test::AsBytes("data");
  // A nonzero pattern, so that clearing the output on an error would show as well as writing a
  // result.
  uint8_t mac[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(DMAC_ISO9797_1_Met2(ISO9797_1_MAC_ALG3, kKey.data(), ALG_3DES_168, msg.data(), 4, mac), D_INVALID_KEY_ALG);
  EXPECT_EQ(DMAC_ISO9797_1_Met2(3, kKey.data(), ALG_3DES_112, msg.data(), 4, mac), D_INVALID_PARAM);
  EXPECT_EQ(DMAC_ISO9797_1_Met2(ISO9797_1_MAC_ALG1, nullptr, ALG_3DES_112, msg.data(), 4, mac), D_INVALID_PARAM);
  EXPECT_EQ(DMAC_ISO9797_1_Met2(ISO9797_1_MAC_ALG1, kKey.data(), ALG_3DES_112, nullptr, 4, mac), D_INVALID_PARAM);
  EXPECT_EQ(ToHex(mac, 8), "0909090909090909");
}

}  // namespace
}  // namespace pay_test
