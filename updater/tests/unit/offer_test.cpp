// The manifest's reading and the offer rules, on lines the update server might send.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "offer.h"
#include "updater.h"

namespace ridadize {
namespace {

// Members are taken as versao, revisao, build, arquivo, whatever their order in the line. The
// first bad one ends the reading: earlier fields keep their values, while it and the later ones
// stay at -1 or empty. So a missing revisao gives 1, -1, -1 although build is 3.
TEST(ManifestLine, MembersAreReadInOrderUntilOneIsMissingOrOfAnotherType) {
  struct Case {
    std::string line;
    int32_t versao, revisao, build;
    std::string arquivo;
  };
  // Text that does not parse as a whole leaves even versao at -1, though a trailing space is
  // accepted. 4294967297 is 2^32 + 1 and would wrap to 1 if cut to 32 bits, so -1 shows that the
  // range is checked.
  const std::vector<Case> cases = {
      {R"({"versao":1,"revisao":5,"build":3,"arquivo":"qelvop11.so"})", 1, 5, 3, "qelvop11.so"},
      {R"({"arquivo":"a.jar","build":9,"extra":[1],"revisao":0,"versao":2} )", 2, 0, 9, "a.jar"},
      {R"({"versao":1,"build":3,"arquivo":"x"})", 1, -1, -1, ""},               // revisao missing
      {R"({"versao":1,"revisao":"5","build":3,"arquivo":"x"})", 1, -1, -1, ""},  // revisao a string
      {R"({"versao":1.5,"revisao":5,"build":3,"arquivo":"x"})", -1, -1, -1, ""},
      {R"({"versao":4294967297,"revisao":5,"build":3,"arquivo":"x"})", -1, -1, -1, ""},
      {R"({"versao":1,"revisao":2,"build":3,"arquivo":7})", 1, 2, 3, ""},
      {R"({"versao":1,"revisao":2,"build":3,"arquivo":"a\u0000b"})", 1, 2, 3, std::string("a\0b", 3)},
      {R"([1,2,3])", -1, -1, -1, ""},
      {R"({"versao":1,"revisao":2,"build":3,"arquivo":"x"} trailing)", -1, -1, -1, ""},
      {"", -1, -1, -1, ""},
      {"{\"versao\":1,\"revisao\":2,\"build\":3,\"arquivo\":\"\xff\"}", -1, -1, -1, ""},  // not UTF-8
  };
  for (const Case &c : cases) {
    Offer o = ParseManifestLine(c.line);
    EXPECT_EQ(o.versao, c.versao) << c.line;
    EXPECT_EQ(o.revisao, c.revisao) << c.line;
    EXPECT_EQ(o.build, c.build) << c.line;
    EXPECT_EQ(o.arquivo, c.arquivo) << c.line;
  }
}

// Only the exact names "." and ".." are refused for their dots, so "..x" passes, as do spaces and
// non-ASCII letters.
TEST(OfferRules, OnlyABareFileNameWithAPositiveVersionIsOffered) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"qelvop11.so", true}, {"Fonte Nova.afm", true}, {"ação.jar", true}, {"..x", true},
      {"", false},           {".", false},             {"..", false},      {"../x", false},
      {"a/b", false},        {"a\\b", false},          {"c:x", false},     {std::string("a\0b", 3), false},
      {"a\nb", false},       {"a\tb", false},          {"a\x7f", false},
  };
  for (const auto &[name, ok] : names) {
    EXPECT_EQ(IsUsableOffer({1, 0, 0, name}), ok) << name;
  }
  // The name is usable here, so versao alone decides; a high revisao or build cannot make up for
  // it.
  EXPECT_FALSE(IsUsableOffer({0, 9, 9, "x.so"}));
  EXPECT_FALSE(IsUsableOffer({-1, 9, 9, "x.so"}));
}

TEST(OfferRules, NewerComparesVersaoThenRevisaoThenBuild) {
  const Offer offer{1, 5, 3, "qelvop11.so"};
  EXPECT_TRUE(IsOfferNewer(offer, {1, 5, 2}));
  // An equal version is not newer.
  EXPECT_FALSE(IsOfferNewer(offer, {1, 5, 3}));
  // revisao 5 against 6 settles it before build 3 against 0 is looked at.
  EXPECT_FALSE(IsOfferNewer(offer, {1, 6, 0}));
  EXPECT_TRUE(IsOfferNewer(offer, {0, 9, 9}));
  EXPECT_FALSE(IsOfferNewer(offer, {2, 0, 0}));
  EXPECT_TRUE(IsOfferNewer(offer, {}));
}

// Leading spaces and a sign are accepted, reading stops at the first non-digit, no digits give 0,
// and values out of range clamp to the int32_t limits.
TEST(OfferRules, RecordedValuesReadAsDecimalText) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"", 0},   {"7", 7},          {"  12x", 12},         {"-3", -3},
      {"x1", 0}, {"+4", 4},         {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
  };
  for (const auto &[text, value] : cases) EXPECT_EQ(DecimalValue(text), value) << text;
}

TEST(InstallationGuid, IsAnUpperCaseVersion4Uuid) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string guid = NewInstallationGuid();
    EXPECT_TRUE(std::regex_match(guid, form)) << guid;
    seen.insert(guid);
  }
  // The set drops duplicates, so 64 entries mean that no two calls returned the same GUID.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace ridadize
