// XML signature requests at the byte level: length words inside the body that lie about the bytes that
// follow, the CRL flag without its name, names without their NUL; each is refused and the connection
// goes on serving.
#include <gtest/gtest.h>

#include <memory>

#include "hsm_emulator.h"
#include "wire_client.h"

using hsmemu::EmulatorProcess;
using wiretest::Ask;
using wiretest::Bytes;
using wiretest::Field;

namespace {

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Request 5002's body: certs name, the document under the length word `doc_word`, the filter word and
// filter, and an optional trailing part (the CRL name).
Bytes VerifyBody(const std::string& certs, uint32_t doc_word, const std::string& doc, uint32_t filter_word,
                 const std::string& filter, const Bytes& trailing = {}) {
  Bytes b = Field(certs, 33);
  wiretest::Le32(b, doc_word);
  Append(b, wiretest::B(doc));
  wiretest::Le32(b, filter_word);
  Append(b, wiretest::B(filter));
  Append(b, trailing);
  return b;
}

// Request 5001's body with the given hash code and length words.
Bytes SignBody(const std::string& key, uint8_t hash, uint32_t doc_word, const std::string& doc, uint32_t filter_word,
               const std::string& filter) {
  Bytes b = Field(key, 33);
  Append(b, Field("cert", 33));
  b.push_back(hash);
  wiretest::Le32(b, doc_word);
  Append(b, wiretest::B(doc));
  wiretest::Le32(b, filter_word);
  Append(b, wiretest::B(filter));
  return b;
}

TEST(XmlWire, LyingLengthsAndBrokenFieldsAreRefusedAndTheConnectionServesOn) {
  auto emu = std::make_unique<EmulatorProcess>(EmulatorProcess::Start({.users = {{"alice", "pw", 0xFFFFFFFF}}}));
  auto c = wiretest::LoggedIn(*emu, "alice", "pw");
  ASSERT_NE(c, nullptr);
  const std::string doc = "<a/>";
  struct Row {
    const char* what;
    int32_t op;
    Bytes body;
    int32_t want;
  } rows[] = {
      {"document longer than the body", 5002, VerifyBody("t", 1000, doc, 0, ""), 5021},
      {"filter longer than the body", 5002, VerifyBody("t", 4, doc, 9, "ab"), 5021},
      {"CRL flag without a name", 5002, VerifyBody("t", 4, doc, 0x80000000u, ""), 5021},
      {"bytes after the filter", 5002, VerifyBody("t", 4, doc, 0, "", Bytes(3, 1)), 5021},
      {"certs name without its NUL", 5002, VerifyBody(std::string(33, 'n'), 4, doc, 0, ""), 5023},
      {"CRL name without its NUL", 5002, VerifyBody("t", 4, doc, 0x80000000u, "", Field(std::string(33, 'c'), 33)),
       5023},
      {"filter with a NUL", 5002, VerifyBody("t", 4, doc, 2, std::string("a\0", 2)), 5021},
      {"sign: document longer than the body", 5001, SignBody("k", 3, 0x7FFFFFFF, doc, 0, ""), 5021},
      {"sign: filter longer than the body", 5001, SignBody("k", 3, 4, doc, 1, ""), 5021},
      {"sign: unknown hash code", 5001, SignBody("k", 9, 4, doc, 0, ""), 5537},
      {"sign: key name without its NUL", 5001, SignBody(std::string(33, 'k'), 3, 4, doc, 0, ""), 5023},
      {"short body", 5001, Bytes(10, 0), 5021},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_TRUE(Ask(*c, r.op, r.body).is_error(r.want));
  }
  // Well-formed requests about objects that do not exist reach the store.
  EXPECT_TRUE(Ask(*c, 5002, VerifyBody("t", 4, doc, 0, "")).is_error(5004));
  EXPECT_TRUE(Ask(*c, 5001, SignBody("k", 3, 4, doc, 0, "")).is_error(5004));
}

}  // namespace
