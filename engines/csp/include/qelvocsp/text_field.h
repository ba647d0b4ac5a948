// Text into a fixed-size field, cut to fit and always NUL-terminated, as every field of the provider's
// records holds it.
//
//   char host[130];
//   qelvocsp::CopyText(host, settings_host);  // at most 129 characters and the NUL
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace qelvocsp {

template <size_t N>
void CopyText(char (&field)[N], std::string_view text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  if (n > 0) std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

}  // namespace qelvocsp
