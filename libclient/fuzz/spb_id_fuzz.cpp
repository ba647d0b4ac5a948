// Fuzzes the SPB identifier parser with arbitrary text: it must never read past the text's terminator,
// and what it accepts must be well formed: a map name of at most 49 characters, the fields of its kind
// filled and terminated, and the same result when parsed again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "spb/spb_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);  // terminated where the input ends
  qelvo::SPB_ID_PARSE parsed;
  if (qelvo::ParseSPBId(text.c_str(), &parsed) != 0) return 0;
  if (strnlen(parsed.map_name, sizeof parsed.map_name) > 49 || strnlen(parsed.user, sizeof parsed.user) > 16) {
    __builtin_trap();
  }
  if (parsed.kind == qelvo::kSpbKindIspb) {
    if (strlen(parsed.ispb) != 8 || !qelvo::IsDigitString(parsed.ispb) || !qelvo::IsAlnumString(parsed.domain)) {
      __builtin_trap();
    }
  } else if (parsed.kind == qelvo::kSpbKindCaSn) {
    if (strlen(parsed.ca) != 2 || strlen(parsed.sn) != 32 || !qelvo::IsHexString(parsed.sn)) __builtin_trap();
  } else {
    __builtin_trap();
  }
  qelvo::SPB_ID_PARSE again;
  if (qelvo::ParseSPBId(text.c_str(), &again) != 0 || memcmp(&again, &parsed, sizeof parsed) != 0) __builtin_trap();
  char lookup[50];
  qelvo::SpbLookupName(parsed, lookup);
  return 0;
}
