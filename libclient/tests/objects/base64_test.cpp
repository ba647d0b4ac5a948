// Base64 exports: RFC 4648 vectors, the size-query and buffer rules, refusal of malformed text, and
// cross-checks over random data with Python's base64 module (one line) and OpenSSL's command line
// (64-character lines).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qelvolib.h"
#include "test_env.h"

namespace {

std::string Encode(const std::string &bytes, bool line_feeds) {
  uint32_t len = 0;
  const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
  EXPECT_EQ(DByteArray2Base64(p, static_cast<uint32_t>(bytes.size()), nullptr, &len, !line_feeds), nullptr);
  std::string text(len, '\xAA');
  uint32_t got = len;
  EXPECT_EQ(DByteArray2Base64(p, static_cast<uint32_t>(bytes.size()), text.data(), &got, !line_feeds), text.data());
  EXPECT_EQ(got, len);
  EXPECT_EQ(text.back(), '\0');
  text.pop_back();
  return text;
}

// The decoded bytes, or "<null>" when the export refuses the text.
std::string Decode(const std::string &text) {
  uint32_t len = static_cast<uint32_t>(text.size());
  std::string bytes(len, '\0');
  const uint8_t *r = DBase642ByteArray(text.data(), len, reinterpret_cast<uint8_t *>(bytes.data()), &len);
  if (r == nullptr) return "<null>";
  return bytes.substr(0, len);
}

// The standard output of a shell command fed with `input`.
std::string RunWithInput(const std::string &cmd, const std::string &input) {
  qelvo_test::TempDir dir;
  const std::string in = dir.path() + "/in";
  std::ofstream(in, std::ios::binary) << input;
  FILE *p = popen((cmd + " < '" + in + "'").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

TEST(Base64Test, Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> vectors[] = {{"f", "Zg=="},     {"fo", "Zm8="},         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  EXPECT_EQ(Encode("", false), "");
  for (const auto &[bytes, text] : vectors) {
    EXPECT_EQ(Encode(bytes, false), text);
    EXPECT_EQ(Encode(bytes, true), text + "\n");
    EXPECT_EQ(Decode(text), bytes);
  }
  uint32_t len = 0;
  EXPECT_EQ(DByteArray2Base64(reinterpret_cast<const uint8_t *>("abc"), 3, nullptr, &len, 1), nullptr);
  EXPECT_EQ(len, 5u);
}

TEST(Base64Test, BufferRulesOfBothDirections) {
  const auto *abc = reinterpret_cast<const uint8_t *>("abc");
  char text[8];
  uint32_t len = 4;  // one short of "YWJj" and its NUL
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(DByteArray2Base64(abc, 3, text, &len, 1), nullptr);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(text[0], 'x');  // nothing written
  EXPECT_EQ(DByteArray2Base64(nullptr, 3, text, &len, 1), nullptr);
  EXPECT_EQ(DByteArray2Base64(abc, 3, text, nullptr, 1), nullptr);
  EXPECT_EQ(len, 5u);

  uint8_t bytes[8];
  len = 0;
  EXPECT_EQ(DBase642ByteArray("Zm9vYmFy", 8, nullptr, &len), nullptr);
  EXPECT_EQ(len, 8u);  // the text length: an upper bound
  len = 2;             // a short buffer takes what fits
  std::memset(bytes, 0xEE, sizeof bytes);
  EXPECT_EQ(DBase642ByteArray("Zm9vYmFy", 8, bytes, &len), bytes);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), 3), std::string("fo\xEE"));
  len = 8;
  EXPECT_EQ(DBase642ByteArray("Zm9vYmFy", 8, bytes, nullptr), nullptr);
  EXPECT_EQ(DBase642ByteArray(nullptr, 8, bytes, &len), nullptr);
  // Only the given length of the text counts.
  EXPECT_EQ(DBase642ByteArray("Zm9vYmFy!!!", 8, bytes, &len), bytes);
  EXPECT_EQ(len, 6u);
}

TEST(Base64Test, MalformedTextGivesNull) {
  const char *bad[] = {
      "Zg",          // two characters or fewer
      "Zm9",         // not a multiple of four
      "Zm9vY",       //
      "Zm9v!A==",    // a character outside the alphabet
      "Zm9v-_==",    // the URL alphabet
      "Zg==Zg==",    // padding in the middle
      "Zm9vY===",    // three '='
      "====",        //
      "Zm9v\nYg==",  // a line feed: one line only
      "Zm9vYg==\n",  //
      "Zh==",        // unused bits set: not what the encoder writes for "f"
      "Zm9=",        //
  };
  for (const char *text : bad) EXPECT_EQ(Decode(text), "<null>") << text;
  EXPECT_EQ(Decode(std::string("Zm9v\0AAA", 8)), "<null>");
}

TEST(Base64Test, RandomDataAgreesWithPythonAndOpenssl) {
  std::mt19937 rng(20261217);
  std::vector<std::string> samples;
  for (size_t n : {1, 2, 3, 31, 32, 40, 47, 48, 49, 95, 96, 97, 1000, 4099}) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    samples.push_back(s);
  }
  // Python: one hex line in, one base64 line out (b64encode, then b64decode of it checked in Python).
  std::string hex_lines;
  for (const auto &s : samples) hex_lines += qelvo_test::Hex(s.data(), s.size()) + "\n";
  const std::string py = RunWithInput(
      "python3 -c 'import base64,binascii,sys\n"
      "for l in sys.stdin:\n"
      "  b=binascii.unhexlify(l.strip()); t=base64.b64encode(b)\n"
      "  assert base64.b64decode(t, validate=True)==b\n"
      "  print(t.decode())'",
      hex_lines);
  size_t pos = 0;
  for (const auto &s : samples) {
    const size_t end = py.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string want = py.substr(pos, end - pos);
    pos = end + 1;
    EXPECT_EQ(Encode(s, false), want) << s.size();
    EXPECT_EQ(Decode(want), s) << s.size();
  }
  // OpenSSL writes 64-character lines, each ended by a line feed, as the export does by default.
  for (const auto &s : samples) EXPECT_EQ(Encode(s, true), RunWithInput("openssl base64", s)) << s.size();
}

}  // namespace
