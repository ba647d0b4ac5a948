// Metadata handles in memory: typed attributes, the JSON text of a set, the attribute lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qelvolib.h"

namespace {

class MetaHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DCreateObjMetadata(&meta_, 0), 0); }
  void TearDown() override { DDestroyObjMetadata(&meta_, 0); }

  std::string Json() {
    uint32_t len = 0;
    EXPECT_EQ(DGetObjMetadataJson(meta_, nullptr, &len, 0), 0);
    std::string text(len, '\0');
    EXPECT_EQ(DGetObjMetadataJson(meta_, text.data(), &len, 0), 0);
    text.resize(len);
    return text;
  }

  HOBJMETACTX meta_ = nullptr;
};

// Numbers in, numbers out, by value type: what is stored (as JSON) and what a read hands back.
struct NumberCase {
  uint32_t option;
  std::vector<uint8_t> in;
  const char *json;
  std::vector<uint8_t> out;  // read with the type's own length
};

TEST_F(MetaHandleTest, NumbersAndFlagsByValueType) {
  const NumberCase cases[] = {
      {OBJ_META_CKA_CLASS, {0xFF, 0xFF, 0xFF, 0xFF}, R"({"CKA_CLASS":4294967295})", {0xFF, 0xFF, 0xFF, 0xFF}},
      {OBJ_META_CKA_CLASS, {7}, R"({"CKA_CLASS":7})", {7, 0, 0, 0}},
      // 8 bytes are a signed number; a read gives its low 32 bits.
      {OBJ_META_CKA_KEY_TYPE, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, R"({"CKA_KEY_TYPE":-2})",
       {0xFE, 0xFF, 0xFF, 0xFF}},
      {OBJ_META_CKA_TOKEN, {1}, R"({"CKA_TOKEN":1})", {1}},
      {OBJ_META_CKA_SIGN, {0x10, 0, 0, 0}, R"({"CKA_SIGN":16})", {1}},
      {OBJ_META_CKA_DECRYPT, {0}, R"({"CKA_DECRYPT":0})", {0}},
  };
  for (const NumberCase &c : cases) {
    SCOPED_TRACE(c.json);
    HOBJMETACTX m = nullptr;
    ASSERT_EQ(DCreateObjMetadata(&m, 0), 0);
    ASSERT_EQ(DSetObjMetadata(m, c.option, c.in.data(), static_cast<uint32_t>(c.in.size()), 0), 0);
    char text[128];
    uint32_t text_len = sizeof(text);
    ASSERT_EQ(DGetObjMetadataJson(m, text, &text_len, 0), 0);
    EXPECT_EQ(std::string(text, text_len), c.json);
    std::vector<uint8_t> out(c.out.size(), 0xAA);
    uint32_t len = static_cast<uint32_t>(out.size());
    EXPECT_EQ(DGetObjMetadata(m, c.option, out.data(), &len, 0), 0);
    EXPECT_EQ(out, c.out);
    DDestroyObjMetadata(&m, 0);
    EXPECT_EQ(m, nullptr);
  }
}

TEST_F(MetaHandleTest, LengthsThatDoNotFitTheType) {
  uint8_t one = 1;
  uint8_t two[2] = {1, 2};
  EXPECT_EQ(DSetObjMetadata(meta_, OBJ_META_CKA_CLASS, two, 2, 0), D_BAD_DATA);
  EXPECT_EQ(DSetObjMetadata(meta_, OBJ_META_CKA_CLASS, nullptr, 4, 0), D_BAD_DATA);
  ASSERT_EQ(DSetObjMetadata(meta_, OBJ_META_CKA_TOKEN, &one, 1, 0), 0);
  EXPECT_EQ(Json(), R"({"CKA_TOKEN":1})");  // failed sets left nothing behind

  // A flag read with room for a number answers with the size it needs; the second call succeeds.
  uint32_t value = 0;
  uint32_t len = 4;
  EXPECT_EQ(DGetObjMetadata(meta_, OBJ_META_CKA_TOKEN, &value, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 1u);
  uint8_t flag = 0;
  EXPECT_EQ(DGetObjMetadata(meta_, OBJ_META_CKA_TOKEN, &flag, &len, 0), 0);
  EXPECT_EQ(flag, 1);
  // And a number read with a flag's length.
  len = 1;
  EXPECT_EQ(DGetObjMetadata(meta_, OBJ_META_CKA_CLASS, &flag, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 4u);
  // Reading a member of the wrong JSON type.
  const char *mixed = R"({"CKA_LABEL":5,"CKA_CLASS":"x"})";
  ASSERT_EQ(DSetObjMetadataJson(meta_, mixed, static_cast<uint32_t>(strlen(mixed)), 0), 0);
  char text[8];
  len = sizeof(text);
  EXPECT_EQ(DGetObjMetadata(meta_, OBJ_META_CKA_LABEL, text, &len, 0), D_JSON_PARSE_WRONG_TYPE_ERROR);
  len = 4;
  EXPECT_EQ(DGetObjMetadata(meta_, OBJ_META_CKA_CLASS, &value, &len, 0), D_JSON_PARSE_WRONG_TYPE_ERROR);
}

TEST_F(MetaHandleTest, StringsKeepTheirPlaceAndLength) {
  ASSERT_EQ(DSetObjMetadata(meta_, OBJ_META_CKA_LABEL, "abcde", 5, 0), 0);
  ASSERT_EQ(DSetObjMetadata(meta_, OBJ_META_CKA_ID, "0A0B", 4, 0), 0);
  ASSERT_EQ(DSetObjMetadata(meta_, OBJ_META_CKA_LABEL, "xyz", 3, 0), 0);
  EXPECT_EQ(Json(), R"({"CKA_LABEL":"xyz","CKA_ID":"0A0B"})");

  // Hex text set with its terminator (as the PKCS #11 provider does): the handle keeps the bytes as
  // given, and the text that travels ends at the NUL.
  ASSERT_EQ(DSetObjMetadata(meta_, OBJ_META_CKA_ID, "0A0B", 5, 0), 0);
  uint32_t len = 0;
  ASSERT_EQ(DGetObjMetadata(meta_, OBJ_META_CKA_ID, nullptr, &len, 0), 0);
  EXPECT_EQ(len, 5u);
  const std::string text = Json();
  EXPECT_EQ(text, R"({"CKA_LABEL":"xyz","CKA_ID":"0A0B"})");
  ASSERT_EQ(DSetObjMetadataJson(meta_, text.data(), static_cast<uint32_t>(text.size()), 0), 0);
  char out[4];
  len = 3;
  EXPECT_EQ(DGetObjMetadata(meta_, OBJ_META_CKA_ID, out, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 4u);
  ASSERT_EQ(DGetObjMetadata(meta_, OBJ_META_CKA_ID, out, &len, 0), 0);
  EXPECT_EQ(std::string(out, len), "0A0B");

  // A member never set: not found, with or without a buffer.
  len = 0;
  EXPECT_EQ(DGetObjMetadata(meta_, OBJ_META_CKA_APPLICATION, nullptr, &len, 0), D_JSON_VALUE_NOT_FOUND);
  len = sizeof(out);
  EXPECT_EQ(DGetObjMetadata(meta_, OBJ_META_CKA_APPLICATION, out, &len, 0), D_JSON_VALUE_NOT_FOUND);

  EXPECT_EQ(DUnsetObjMetadata(meta_, OBJ_META_CKA_LABEL, 0), 0);
  EXPECT_EQ(DUnsetObjMetadata(meta_, OBJ_META_CKA_LABEL, 0), 0);  // absent is fine
  EXPECT_EQ(Json(), R"({"CKA_ID":"0A0B"})");
}

TEST_F(MetaHandleTest, JsonTextInAndOut) {
  const std::string text = R"({"CKA_LABEL":"k\u00e9y \"1\"","CKA_CLASS":3,"app":[1,{"x":null}]})";
  ASSERT_EQ(DSetObjMetadataJson(meta_, text.data(), static_cast<uint32_t>(text.size()), 0), 0);
  EXPECT_EQ(Json(), text);
  uint32_t len = 5;
  char small[5];
  EXPECT_EQ(DGetObjMetadataJson(meta_, small, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, text.size());

  // Text that is not an object leaves the handle without a set until a good text arrives.
  for (const char *bad : {"[1,2]", "{\"a\":", "not json", "{\"a\":1}}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DSetObjMetadataJson(meta_, bad, static_cast<uint32_t>(strlen(bad)), 0), D_JSON_PARSE_ERROR);
    uint8_t one = 1;
    uint32_t n = 1;
    EXPECT_EQ(DGetObjMetadata(meta_, OBJ_META_CKA_TOKEN, &one, &n, 0), D_INVALID_CONTEXT);
    EXPECT_EQ(DSetObjMetadata(meta_, OBJ_META_CKA_TOKEN, &one, 1, 0), D_JSON_SET_VALUE_ERROR);
    EXPECT_EQ(DUnsetObjMetadata(meta_, OBJ_META_CKA_TOKEN, 0), D_JSON_UNSET_VALUE_ERROR);
    n = 0;
    EXPECT_EQ(DGetObjMetadataJson(meta_, nullptr, &n, 0), D_JSON_PARSE_ERROR);
  }
  ASSERT_EQ(DSetObjMetadataJson(meta_, "{}", 2, 0), 0);
  EXPECT_EQ(Json(), "{}");
}

TEST_F(MetaHandleTest, NullHandlesAndUnknownOptions) {
  uint8_t one = 1;
  uint32_t len = 1;
  EXPECT_EQ(DCreateObjMetadata(nullptr, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DSetObjMetadata(nullptr, OBJ_META_CKA_TOKEN, &one, 1, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DGetObjMetadata(nullptr, OBJ_META_CKA_TOKEN, &one, &len, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DUnsetObjMetadata(nullptr, OBJ_META_CKA_TOKEN, 0), D_INVALID_CONTEXT);
  // A null handle is an error here too, never a success that leaves the caller's length as it was.
  EXPECT_EQ(DGetObjMetadataJson(nullptr, nullptr, &len, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DSetObjMetadataJson(nullptr, "{}", 2, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DDestroyObjMetadata(nullptr, 0), 0);
  for (uint32_t option : {0u, 38u, 501u, 508u}) {
    EXPECT_EQ(DSetObjMetadata(meta_, option, &one, 1, 0), D_INVALID_PARAM) << option;
    EXPECT_EQ(DGetObjMetadata(meta_, option, &one, &len, 0), D_INVALID_PARAM) << option;
  }
  // Options of one list are unknown to the other.
  EXPECT_EQ(DGetHSMP11InfoAttr(meta_, OBJ_META_HSM_OBJ_ID, &one, &len, 0), D_INVALID_PARAM);
}

TEST(MetaAttributeLists, RowsAndTypes) {
  int32_t count = 0;
  const OBJ_META_ATTRIBUTE *list = DGetObjMetadataTypeInfoList(&count);
  ASSERT_EQ(count, OBJ_META_ATTRIBUTE_COUNT);
  EXPECT_STREQ(list[0].key_name, "CKA_KEY_TYPE");
  EXPECT_EQ(list[16].option, OBJ_META_CKA_MODULUS_BITS);  // the list keeps its own order
  EXPECT_STREQ(list[count - 1].key_name, "HSM_ASSOCIATE");

  OBJ_META_ATTRIBUTE row{};
  uint32_t len = 0;
  EXPECT_EQ(DGetObjMetadataTypeInfo(OBJ_META_HSM_OBJ_ID, nullptr, &len), 0);
  EXPECT_EQ(len, 24u);
  ASSERT_EQ(DGetObjMetadataTypeInfo(OBJ_META_HSM_OBJ_ID, &row, &len), 0);
  EXPECT_STREQ(row.key_name, "HSM_OBJ_ID");
  EXPECT_EQ(row.type, MNG_OBJ_META_TYPE_STRING);
  EXPECT_EQ(DGetObjMetadataTypeInfo(99, &row, &len), D_INVALID_PARAM);

  const HSM_P11_ATTRIBUTE *token = DGetHSMP11TypeInfoList(&count);
  ASSERT_EQ(count, HSM_P11_ATTRIBUTE_COUNT);
  EXPECT_STREQ(token[HSM_P11_SVMK_FINGERPRINT - 1].key_name, "SVMK_fingerprint");
  EXPECT_EQ(token[HSM_P11_MAX_PIN_LEN - 1].type, MNG_OBJ_META_TYPE_ULONG);
}

}  // namespace
