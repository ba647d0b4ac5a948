// The version manifest and the offer it makes: reading the manifest's first line, the rules an offer must
// meet, and the comparison with the version recorded at the last update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ridadize {

// The manifest's first line is read up to this length; a longer one offers nothing.
inline constexpr size_t kMaxManifestLine = 64 * 1024;

struct VersionTriple {
  int32_t versao = 0;
  int32_t revisao = 0;
  int32_t build = 0;
};

// What the manifest offers; -1 and "" for what it did not give.
struct Offer {
  int32_t versao = -1;
  int32_t revisao = -1;
  int32_t build = -1;
  std::string arquivo;
};

// Reads "versao", "revisao" and "build" (integers) and "arquivo" (a string) of the JSON object on the line,
// in that order; a member that is missing or of another type ends the reading there. A line that is not
// JSON gives the starting offer.
Offer ParseManifestLine(std::string_view line);

// The first line of a file (without its line end), or nullopt when the file cannot be read or its first
// line is longer than kMaxManifestLine.
std::optional<std::string> ReadFirstLine(const std::string &path);

// A name that can only name a file inside the per-user folder: not empty, not "." or "..", no "/", "\" or
// ":", no control character or NUL.
bool IsBareFileName(std::string_view name);

// An offer worth comparing: versao above 0 and a bare file name.
bool IsUsableOffer(const Offer &offer);

// True when the offered triple is greater than the recorded one (versao, then revisao, then build).
bool IsOfferNewer(const Offer &offer, const VersionTriple &recorded);

// A recorded value as a decimal text-to-integer conversion reads it: leading blanks, a sign, the digits
// up to the first other character; 0 when there are none, clamped to the 32-bit range.
int32_t DecimalValue(std::string_view text);

}  // namespace ridadize
