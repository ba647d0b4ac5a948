// The known answers of the console's "Hashing" test: each hash of the text "Vorrandis Consulting." with
// its terminating zero byte.
#pragma once

#include <cstdint>

namespace kelcon {

struct HashKnownAnswer {
  const char* name;
  uint32_t alg_id;
  const char* digest_hex;  // lower-case hexadecimal
};
inline constexpr int kHashKnownAnswerCount = 11;
extern const HashKnownAnswer kHashKnownAnswers[kHashKnownAnswerCount];
inline constexpr char kHashTestText[] = "Vorrandis Consulting.";

}  // namespace kelcon
