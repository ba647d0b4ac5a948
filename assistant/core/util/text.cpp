/*
 * Converts text between UTF-8 and one byte per character, and splits, encodes, hashes and formats
 * it. Most functions depend only on their arguments; the exception is the installation date, kept
 * in one mutex-guarded variable that one function sets and another formats.
 */
#include "core/util/text.h"

#include <openssl/evp.h>

#include <cstdio>
#include <mutex>

#include "qelvo_common/hex.h"
#include "qelvo_common/utf8.h"

namespace fennik {
namespace {

std::mutex g_date_lock;
struct tm g_installation_date {};

}  // namespace

// Latin-1 byte values equal their code points, so two UTF-8 bytes are enough: 0xE3 gives 0xC0 | 3
// = 0xC3, then 0x80 | 0x23 = 0xA3.
std::string MultiByteToWide(std::string_view narrow) {
  std::string out;
  out.reserve(narrow.size());
  for (char ch : narrow) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string WideToNarrow(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto cp = qelvo::NextUtf8CodePoint(text, i);
    if (cp) {
      out.push_back(static_cast<char>(*cp & 0xFF));
    } else {
      // Copying one byte and stepping past it keeps the loop moving through text that does not
      // decode.
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::optional<std::string> ToDeviceText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto cp = qelvo::NextUtf8CodePoint(text, i);
    // One unfit character rejects the whole text. Empty text is no failure: it gives an empty
    // string, which callers must tell apart from nullopt.
    if (!cp || *cp > 0xFF) return std::nullopt;
    out.push_back(static_cast<char>(*cp));
  }
  return out;
}

size_t CharacterCount(std::string_view text) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so the pair C3 A3 counts as one
  // character. The text is not validated.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) {
      words.emplace_back(text.substr(start));
      break;
    }
    words.emplace_back(text.substr(start, blank - start));
    // For "a", two blanks, "b" and a blank, start goes 0, 2, 3, 5 and the pieces are "a", "" and
    // "b"; at 5 the text is used up, so no empty last piece follows.
    start = blank + 1;
  }
  return words;
}

std::string UrlEncode(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest gives an empty string, never a partial hash.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  qelvo::BytesToLowerHex(digest, len, hex);
  return hex;
}

std::string FormatDate(const struct tm &date) {
  char text[64];
  // tm_mon counts from 0 and tm_year from 1900, so 5, 0, 124 becomes "05/01/2024".
  snprintf(text, sizeof text, "%02d/%02d/%d", date.tm_mday, date.tm_mon + 1, date.tm_year + 1900);
  return text;
}

void SetInstallationDate(const struct tm &date) {
  std::lock_guard<std::mutex> guard(g_date_lock);
  g_installation_date = date;
}

// The lock is held while the other overload formats the shared date; that overload must not take
// it too, as std::mutex is not recursive. Before any date is set, the zeroed fields give
// "00/01/1900".
std::string FormatDate() {
  std::lock_guard<std::mutex> guard(g_date_lock);
  return FormatDate(g_installation_date);
}

}  // namespace fennik
