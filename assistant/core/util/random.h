// Random values of the assistant.
#pragma once

#include <string>
#include <string_view>

namespace fennik {

// The 81 characters random passwords are drawn from: letters, digits and 19 punctuation marks.
inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&()*+,-./:;<=>?";
static_assert(kPasswordAlphabet.size() == 81);

// `RandomPassword`: n characters of the alphabet, each drawn uniformly from the system's
// cryptographic generator.
std::string RandomPassword(size_t n);

// `RandomInRange`: a uniform integer in [lower, 10000] (lower itself when it is 10000 or more).
int RandomInRange(int lower);

}  // namespace fennik
