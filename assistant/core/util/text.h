// Text helpers of the assistant. Inside the program text is UTF-8 ("wide" in the assistant's older
// vocabulary); "narrow" text is one byte per character, Latin-1, as the log file and the device's
// names and secrets carry it.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {

// `MultiByteToWide`: narrow (Latin-1) text to UTF-8.
std::string MultiByteToWide(std::string_view narrow);

// `WideToNarrow`: UTF-8 to one byte per character, each character's low byte (U+00E3 stays 0xE3,
// U+20AC becomes 0xAC). Bytes that are not UTF-8 are kept as they are. For the log.
std::string WideToNarrow(std::string_view text);

// UTF-8 to Latin-1 for what goes to a device (names, passwords, tokens): nullopt when the text holds a
// character above U+00FF or is not UTF-8, so nothing is ever sent cut or changed.
std::optional<std::string> ToDeviceText(std::string_view text);

// The number of characters of a UTF-8 text (bytes that do not continue a character).
size_t CharacterCount(std::string_view text);

// `ToLower`: ASCII letters to lower case, byte by byte.
std::string ToLower(std::string_view text);

// `SplitWords`: the pieces between single blanks, in order; two blanks in a row give an empty piece, a
// trailing blank no empty last piece; only the blank separates.
std::vector<std::string> SplitWords(std::string_view text);

// `UrlEncode`: letters, digits and "-_.~" kept, a blank becomes "+", any other byte "%" and two
// lower-case hex digits.
std::string UrlEncode(std::string_view text);

// `Sha256Hex`: SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view text);

// `FormatDate`: "dd/mm/yyyy" of a calendar date (tm_mday, tm_mon 0-11, tm_year since 1900).
std::string FormatDate(const struct tm &date);

// The installation date that the options page's last start-up step records, and its text.
void SetInstallationDate(const struct tm &date);
std::string FormatDate();

}  // namespace fennik
