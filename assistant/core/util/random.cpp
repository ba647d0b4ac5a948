#include "core/util/random.h"

#include <openssl/rand.h>

#include <random>
#include <stdexcept>

namespace fennik {

std::string RandomPassword(size_t n) {
  // Bytes at or above the largest multiple of 81 are drawn again, so every character is as likely.
  constexpr unsigned kLimit = 256 - 256 % kPasswordAlphabet.size();
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random bytes");
    for (unsigned char b : buf) {
      if (b < kLimit && out.size() < n) out.push_back(kPasswordAlphabet[b % kPasswordAlphabet.size()]);
    }
  }
  return out;
}

int RandomInRange(int lower) {
  constexpr int kUpper = 10000;
  if (lower >= kUpper) return kUpper;
  std::random_device seed;
  std::mt19937 generator(seed());
  return std::uniform_int_distribution<int>(lower, kUpper)(generator);
}

}  // namespace fennik
