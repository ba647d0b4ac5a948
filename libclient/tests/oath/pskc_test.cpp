// PSKC key containers written by Python's pskc package, plain and under a pre-shared key, made into token
// blobs by the HSM and then checked with oathtool's values; containers the HSM must refuse.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "oath_support.h"

namespace {

using oath_test::kNow;
using oath_test::kRfcSeedHex;
using oath_test::OathHotp;
using oath_test::OathTotp;

std::string ScriptPath() {
  // QELVO_SOURCE_DIR (set by ctest): __FILE__ is relative in builds through ccache with a base folder.
  if (const char *src = std::getenv("QELVO_SOURCE_DIR")) return std::string(src) + "/libclient/tests/oath/make_pskc.py";
  std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/')) + "/make_pskc.py";
}

class PskcTest : public oath_test::OathHsm {
 protected:
  // A container from the Python package; empty when the package is missing or fails.
  std::string Container(const std::string &psk_hex = "", const std::string &algorithm = "") {
    const std::string path = dir_.path() + "/keys.pskcxml";
    if (oath_test::Run("/usr/bin/python3 '" + ScriptPath() + "' '" + path + "' " + psk_hex + " " + algorithm + " && echo ok") !=
        "ok") {
      return "";
    }
    std::ifstream f(path, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
  }
  int32_t Translate(const std::string &doc, const std::vector<uint8_t> &psk, std::vector<std::vector<uint8_t>> *records) {
    uint8_t *list = nullptr;
    uint32_t count = 0;
    const int32_t rv = DOATHPskcTranslate(master_, "mk", psk.data(), static_cast<uint32_t>(psk.size()),
                                          reinterpret_cast<const uint8_t *>(doc.data()),
                                          static_cast<uint32_t>(doc.size()), &list, &count, 0);
    if (records) records->clear();
    for (uint32_t i = 0; i < count && records; ++i) {
      records->emplace_back(list + i * OATH_PSKC_RECORD_LEN, list + (i + 1) * OATH_PSKC_RECORD_LEN);
    }
    if (rv != 0) {
      EXPECT_EQ(list, nullptr);
    }
    DFree(list);
    return rv;
  }
  // The tokens of a good container: their ids, seeds, and oathtool's values accepted by their blobs.
  void ExpectTokens(const std::vector<std::vector<uint8_t>> &records) {
    ASSERT_EQ(records.size(), 2u);
    EXPECT_STREQ(reinterpret_cast<const char *>(records[0].data() + OATH_BLOB_LEN), "event-1");
    EXPECT_STREQ(reinterpret_cast<const char *>(records[1].data() + OATH_BLOB_LEN), "time-1");
    std::vector<uint8_t> event(records[0].begin(), records[0].begin() + OATH_BLOB_LEN);
    std::vector<uint8_t> time(records[1].begin(), records[1].begin() + OATH_BLOB_LEN);
    const OATH_BLOB e = Info(event), t = Info(time);
    EXPECT_EQ(qelvo_test::Hex(e.seed, e.seed_len), kRfcSeedHex);
    EXPECT_EQ(+e.moving_factor, 5u);
    EXPECT_EQ(+t.time_step, 30);
    EXPECT_EQ(+t.digits, 8);
    EXPECT_EQ(Check(event, OathHotp(kRfcSeedHex, 5)), 0);
    EXPECT_EQ(Check(time, OathTotp(kRfcSeedHex, kNow, 8)), 0);
  }
  qelvo_test::TempDir dir_;
};

const std::vector<uint8_t> kPsk = qelvo_test::FromHex("12345678901234567890123456789012");

TEST_F(PskcTest, PlainContainer) {
  const std::string doc = Container();
  ASSERT_FALSE(doc.empty()) << "python3-pskc is needed";
  std::vector<std::vector<uint8_t>> records;
  ASSERT_EQ(Translate(doc, {}, &records), 0);
  ExpectTokens(records);
}

TEST_F(PskcTest, ContainerUnderPreSharedKey) {
  for (const char *algorithm : {"aes128-cbc", "kw-aes128"}) {
    const std::string doc = Container(qelvo_test::Hex(kPsk.data(), kPsk.size()), algorithm);
    ASSERT_FALSE(doc.empty()) << algorithm;
    std::vector<std::vector<uint8_t>> records;
    ASSERT_EQ(Translate(doc, kPsk, &records), 0) << algorithm;
    ExpectTokens(records);
  }
  // The wrong key fails the MAC; no key cannot open it; a key of another length does not fit the method.
  const std::string doc = Container(qelvo_test::Hex(kPsk.data(), kPsk.size()));
  // Every cut of the container is refused with a code (and the HSM lives on: the fixture sees it die).
  for (size_t n = 0; n < doc.size(); n += 53) EXPECT_NE(Translate(doc.substr(0, n), kPsk, nullptr), 0) << n;
  std::vector<uint8_t> wrong = kPsk;
  wrong[0] ^= 1;
  EXPECT_EQ(Translate(doc, wrong, nullptr), D_ERR_INVALID_SIGNATURE);
  EXPECT_EQ(Translate(doc, {}, nullptr), D_ERR_INVALID_PSKC_KEY_METHOD);
  EXPECT_EQ(Translate(doc, std::vector<uint8_t>(32, 1), nullptr), D_ERR_INVALID_PSKC_KEY_METHOD);
  // A changed secret fails the MAC too.
  std::string changed = doc;
  const size_t at = changed.find("<xenc:CipherValue>", changed.find("<pskc:Secret>")) + 20;
  changed[at] = changed[at] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Translate(changed, kPsk, nullptr), D_ERR_INVALID_SIGNATURE);
}

TEST_F(PskcTest, RefusedContainers) {
  const std::string head = R"(<?xml version="1.0"?>)";
  const std::string open = R"(<KeyContainer Version="1.0" xmlns="urn:ietf:params:xml:ns:keyprov:pskc">)";
  auto key = [](const std::string &alg, const std::string &secret_b64, const std::string &extra = "") {
    return "<KeyPackage><Key Id=\"k\" Algorithm=\"urn:ietf:params:xml:ns:keyprov:pskc:" + alg +
           "\"><Data><Secret><PlainValue>" + secret_b64 + "</PlainValue></Secret>" + extra + "</Data></Key></KeyPackage>";
  };
  const std::string seed = "MTIzNDU2Nzg5MDEyMzQ1Njc4OTA=";
  const std::string long_seed(172, 'A');  // 129 bytes of base64
  struct Case {
    std::string doc;
    int32_t rv;
  } cases[] = {
      {"not xml at all", D_ERR_INVALID_PSKC_XML},
      // An entity declared in a DTD is never expanded: the document is refused whole.
      {head + R"(<!DOCTYPE KeyContainer [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>)" + open +
           key("hotp", "&b;") + "</KeyContainer>",
       D_ERR_INVALID_PSKC_XML},
      {head + R"(<!DOCTYPE KeyContainer SYSTEM "file:///etc/passwd">)" + open + key("hotp", seed) + "</KeyContainer>",
       D_ERR_INVALID_PSKC_XML},
      {head + "<Other/>", D_ERR_INVALID_PSKC_XML},
      {head + open + "</KeyContainer>", D_ERR_CANNOT_FIND_PSKC_XML_NODE},
      {head + open + key("ocra", seed) + "</KeyContainer>", D_ERR_INVALID_PSKC_KEY_ALG},
      {head + open + key("hotp", "") + "</KeyContainer>", D_ERR_INVALID_PSKC_SECRET_LEN},
      {head + open + key("hotp", long_seed) + "</KeyContainer>", D_ERR_INVALID_PSKC_SECRET_LEN},
      {head + open + key("hotp", "@@@@") + "</KeyContainer>", D_ERR_INVALID_PSKC_XML},
      {head + open + key("hotp", seed, "<Counter><PlainValue>99999999999999999999</PlainValue></Counter>") +
           "</KeyContainer>",
       D_ERR_INVALID_PSKC_XML},
      {head + open + key("totp", seed, "<TimeInterval><PlainValue>0</PlainValue></TimeInterval>") + "</KeyContainer>",
       D_ERR_INVALID_OATH_TIMESTEP},
      {head + open + key("totp", seed, "<TimeDrift><PlainValue>-9223372036854775808</PlainValue></TimeDrift>") +
           "</KeyContainer>",
       D_ERR_INVALID_PSKC_XML},
      {head + open + key("totp", seed, "<Time><PlainValue>99999999999</PlainValue></Time>") + "</KeyContainer>",
       D_ERR_INVALID_OATH_EPOCH},
      {head + open + R"(<KeyPackage><Key Algorithm="urn:ietf:params:xml:ns:keyprov:pskc:hotp"/></KeyPackage>)" +
           "</KeyContainer>",
       D_ERR_CANNOT_FIND_PSKC_XML_ATTR},
      // A good key followed by a bad one: no records at all.
      {head + open + key("hotp", seed) + key("hotp", "") + "</KeyContainer>", D_ERR_INVALID_PSKC_SECRET_LEN},
  };
  for (const Case &c : cases) EXPECT_EQ(Translate(c.doc, {}, nullptr), c.rv) << c.doc;
  // Checked before anything is sent.
  const std::string doc = head + open + key("hotp", seed) + "</KeyContainer>";
  uint8_t *list = nullptr;
  uint32_t count = 0;
  const std::vector<uint8_t> psk(256, 1);
  EXPECT_EQ(DOATHPskcTranslate(master_, "mk", psk.data(), 256, reinterpret_cast<const uint8_t *>(doc.data()),
                               static_cast<uint32_t>(doc.size()), &list, &count, 0),
            D_INVALID_DATA_LENGTH);
  EXPECT_EQ(DOATHPskcTranslate(nullptr, "mk", nullptr, 0, reinterpret_cast<const uint8_t *>(doc.data()),
                               static_cast<uint32_t>(doc.size()), &list, &count, 0),
            D_INVALID_CONTEXT);
  std::vector<std::vector<uint8_t>> records;
  EXPECT_EQ(Translate(doc, {}, &records), 0);
  EXPECT_EQ(records.size(), 1u);
}

}  // namespace
