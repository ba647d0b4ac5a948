/*
 * Interleaves two short byte strings with random filler, scrambles the result into a hex token,
 * and takes such a token apart again. Building and parsing fetch the same key and share one
 * layout, so the padding byte, the part limit and the order within each triple must change
 * together. One token is also held behind a mutex while the process runs; neither building nor
 * parsing touches it, so a caller has to store it.
 */
#include "core/device/start_token.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "core/app_log.h"
#include "core/scrambler.h"
#include "core/util/random.h"

namespace fennik {
namespace {

constexpr size_t kMaxPart = 42;
static_assert(kMaxStartTokenLength == 2 * 3 * kMaxPart);
constexpr char kPad = static_cast<char>(0x95);

std::mutex g_token_mutex;
std::string g_held_token;

std::optional<ScrambleKey> TokenKey() {
  auto key = KeyB();
  if (!key) WriteAppLog(kErro, "Configuração da instalação ausente [%s]", "start_token_key");
  return key;
}

// A pad byte inside a part would vanish when the token is parsed, and a zero byte would cut the
// text there, so either makes the part unusable.
bool UsablePart(std::string_view part) {
  return part.size() <= kMaxPart && part.find(kPad) == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

}  // namespace

std::string BuildStartToken(std::string_view password, std::string_view word) {
  if ((password.empty() && word.empty()) || !UsablePart(password) || !UsablePart(word)) return {};
  auto key = TokenKey();
  if (!key) return {};
  const size_t length = std::max(password.size(), word.size());
  std::string p(password), w(word);
  p.resize(length, kPad);
  w.resize(length, kPad);
  const std::string filler = RandomPassword(length);
  std::string plain;
  plain.reserve(3 * length);
  // With password "abc" and word "x", nine bytes are laid out: a, filler, x, b, filler, pad, c,
  // filler, pad.
  for (size_t i = 0; i < length; ++i) {
    plain.push_back(p[i]);
    plain.push_back(filler[i]);
    plain.push_back(w[i]);
  }
  std::string token = Scramble(plain, *key).value_or("");
  explicit_bzero(plain.data(), plain.size());
  explicit_bzero(p.data(), p.size());
  return token;
}

StartTokenParts ParseStartToken(std::string_view token) {
  StartTokenParts parts;
  if (token.size() % 2 != 0 || token.size() > 2 * kMaxScrambledBytes) return parts;
  auto key = TokenKey();
  if (!key) return parts;
  auto plain = Unscramble(token, *key);  // cut at its first zero byte
  if (!plain) return parts;
  for (size_t i = 0; i < plain->size(); ++i) {
    const char c = (*plain)[i];
    if (c == kPad) continue;
    if (i % 3 == 0) parts.password.push_back(c);
    if (i % 3 == 2) parts.word.push_back(c);
  }
  explicit_bzero(plain->data(), plain->size());
  return parts;
}

std::string HeldStartToken() {
  std::lock_guard<std::mutex> lock(g_token_mutex);
  return g_held_token;
}

void SetHeldStartToken(const std::string &token) {
  std::lock_guard<std::mutex> lock(g_token_mutex);
  g_held_token = token;
}

}  // namespace fennik
