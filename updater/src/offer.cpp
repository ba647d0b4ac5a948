/*
 * Turns the manifest's first line into an offer and decides whether that offer may replace what is
 * installed. ReadFirstLine gives the text, ParseManifestLine fills an Offer member by member,
 * IsUsableOffer filters it and IsOfferNewer compares it with the recorded triple, which
 * DecimalValue reads from text. The functions keep no state, and malformed input is answered with
 * default values, nullopt or false.
 */
#include "offer.h"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

namespace ridadize {
namespace {

// An integer member that fits 32 bits; other numbers count as another type.
bool ReadInt32(const nlohmann::json &object, const char *name, int32_t *out) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    // The parser stores non-negative integers as unsigned, so the upper bound is checked here
    // before the cast: 2147483648 is refused.
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    *out = static_cast<int32_t>(v);
    return true;
  }
  int64_t v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

Offer ParseManifestLine(std::string_view line) {
  Offer offer;
  if (line.empty()) return offer;
  nlohmann::json doc = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return offer;
  // With {"versao":2,"revisao":"x"} the offer stays at 2, -1, -1 with an empty name, which
  // IsUsableOffer refuses.
  if (!ReadInt32(doc, "versao", &offer.versao) || !ReadInt32(doc, "revisao", &offer.revisao) ||
      !ReadInt32(doc, "build", &offer.build)) {
    return offer;
  }
  auto it = doc.find("arquivo");
  if (it != doc.end() && it->is_string()) offer.arquivo = it->get<std::string>();
  return offer;
}

std::optional<std::string> ReadFirstLine(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  char c;
  while (in.get(c) && c != '\n') {
    // Checked before the append, so exactly kMaxManifestLine characters pass and one more before
    // the line feed fails; a carriage return counts.
    if (line.size() == kMaxManifestLine) return std::nullopt;
    line += c;
  }
  if (in.bad()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool IsBareFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

bool IsUsableOffer(const Offer &offer) { return offer.versao > 0 && IsBareFileName(offer.arquivo); }

bool IsOfferNewer(const Offer &offer, const VersionTriple &recorded) {
  if (offer.versao != recorded.versao) return offer.versao > recorded.versao;
  if (offer.revisao != recorded.revisao) return offer.revisao > recorded.revisao;
  return offer.build > recorded.build;
}

int32_t DecimalValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The cap at 2^32 keeps value * 10 within 64 bits however many digits follow, and still lies
    // outside the 32-bit range, so "99999999999" ends as 2147483647.
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{1} << 32);
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace ridadize
