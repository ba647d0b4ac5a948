// "Users - Access Tokens": issue, revoke, details, list, count and garbage collection of the HSM's access
// tokens. A token is a bearer credential: its text is shown to the user who asked for it and wiped from
// the console's memory afterwards, never logged.
#include "users/access_tokens.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "console_io.h"
#include "handlers.h"
#include "hsm/admin_family.h"
#include "menu.h"
#include "qelvo_common/hex.h"
#include "shared/screen.h"

namespace kelcon {

namespace {

// Turns menu choices into access-token requests to the HSM and prints the outcome. An ATOKEN_FULL
// record carries the data both ways: a screen fills in the expiry or the decoded text,
// DManageAToken works on it, and the helpers turn the result back into base64 or a date. Listing
// and details go through callbacks that DManageAToken calls for the entries, with the caller's
// count or record passed as context. Records that hold a user's token sit in Wiped, and text
// copies are cleared once printed.
constexpr int64_t kNoExpiration = -1;
// Room for a token as text, typed or encoded. The 32 bytes take 44 base64 characters, so this
// leaves ample space for the terminator.
constexpr size_t kTokenText = 270;

// Reads the expiry bytes with the most significant first: 00 00 00 00 00 00 01 00 gives 256. The
// shifting is done unsigned, and eight FF bytes come out as -1, which is kNoExpiration.
int64_t Expiration(const ATOKEN_FULL& token) {
  uint64_t v = 0;
  for (uint8_t b : token.expiration) v = v << 8 | b;
  return static_cast<int64_t>(v);
}

// Inverse of Expiration: fills from index 7 down, taking the low byte each round, so kNoExpiration
// is stored as eight FF bytes.
void SetExpiration(ATOKEN_FULL* token, int64_t when) {
  auto v = static_cast<uint64_t>(when);
  for (int i = 7; i >= 0; --i, v >>= 8) token->expiration[i] = static_cast<uint8_t>(v);
}

// The base64 text of a token's 32 bytes (owner and key).
std::string TokenText(const ATOKEN_FULL& token) {
  char text[kTokenText] = {};
  uint32_t len = sizeof text;
  std::string out;
  // Encodes the first 32 bytes of the record, so owner and key must stay at its start. A failed
  // encoding gives an empty string. Only the local buffer is wiped here; the returned string is
  // the caller's to wipe.
  if (DByteArray2Base64(reinterpret_cast<const uint8_t*>(&token), 32, text, &len, 1) != nullptr) out = text;
  WipeMemory(text, sizeof text);
  return out;
}

void PrintExpiration(int64_t when) {
  char text[32];
  std::printf("%s\n", FormatTokenTime(when, text, sizeof text, "none"));
}

// Reads and decodes a token typed by the user into the record. 0, or 1 when cancelled or not a token.
int ReadToken(ATOKEN_FULL* record) {
  char text[kTokenText] = {};
  if (ReadInputLine("Access Token: ", text, sizeof text) != 0) return PrintCancelled();
  uint8_t bytes[64] = {};
  uint32_t len = sizeof bytes;
  size_t text_len = std::strlen(text);
  // The text may have up to 64 characters, but it must decode to exactly 32 bytes; a shorter or
  // longer result is refused even when it is valid base64.
  bool ok = text_len <= 64 && DBase642ByteArray(text, static_cast<uint32_t>(text_len), bytes, &len) != nullptr &&
            len == 32;
  // Overwrites owner and key only; the expiry in the record keeps its former value.
  if (ok) std::memcpy(record, bytes, 32);
  // Both buffers are cleared before `ok` is looked at, so the refusal path drops them too.
  WipeMemory(text, sizeof text);
  WipeMemory(bytes, sizeof bytes);
  if (!ok) {
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s\n", "Invalid access token.");
    return 1;
  }
  return 0;
}

// Holds a token for the length of a screen. The destructor wipes it on each return, so the early
// exits need no cleanup of their own.
struct Wiped {
  ATOKEN_FULL token{};
  ~Wiped() { WipeMemory(&token, sizeof token); }
};

int32_t IssueATokenItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  const char* box[] = {"\n", "Please note: the HSM operator may revoke Access Tokens at any time!", ""};
  PrintTitleBox('*', box);
  std::printf("\n");
  // Fifteen characters and the terminator, the longest form IsDateTimeText accepts.
  char date[16] = {};
  int64_t expiration = kNoExpiration;
  // A nonzero result skips the parsing and leaves kNoExpiration in force.
  if (ReadInputLine("Expiration date (GMT): (YYYYMMDD [hhmmss] or ENTER for no expiration) : ", date, sizeof date) ==
      0) {
    if (!IsDateTimeText(date)) {
      std::fflush(stdout);
      std::fprintf(stderr, "\n%s\n", "Invalid date time format.");
      return 1;
    }
    expiration = DateTextToTime(date);
  }
  std::printf("\n");
  Wiped record;
  SetExpiration(&record.token, expiration);
  // The record goes in with just the expiry set and is read back afterwards for the token text and
  // the expiry to show.
  int32_t rv = DManageAToken(session, D_ATOKEN_ISSUE, &record.token, nullptr, nullptr, 0);
  if (rv != 0) {
    PrintLibError("Error issuing Access Token.", rv);
    return rv;
  }
  std::string text = TokenText(record.token);
  std::printf("\n%s\n", text.c_str());
  WipeMemory(text.data(), text.size());
  std::printf("\n%s\n", "Access Token issued successfully.");
  std::printf("\n%s", "Expiration date: ");
  PrintExpiration(Expiration(record.token));
  std::printf("\n");
  return 0;
}

int32_t RevokeATokenItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  Wiped record;
  if (ReadToken(&record.token) != 0) return 1;
  std::printf("\n");
  int32_t rv = DManageAToken(session, D_ATOKEN_REVOKE, &record.token, nullptr, nullptr, 0);
  return ReportOutcome(rv, "Error revoking Access Token.", "Access Token revoked successfully.");
}

// Looks for the wanted token by key alone and copies the expiry into the caller's record. That
// write is how ATokenDetailsItem learns of a match, since the return value is 0 either way.
int32_t MatchATokenEntry(const ATOKEN_FULL* entry, void* context, int32_t is_final) {
  auto* wanted = static_cast<ATOKEN_FULL*>(context);
  if (!is_final && entry != nullptr && std::memcmp(entry->key, wanted->key, sizeof wanted->key) == 0) {
    std::memcpy(wanted->expiration, entry->expiration, sizeof wanted->expiration);
  }
  return 0;
}

int32_t ATokenDetailsItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  Wiped record;
  if (ReadToken(&record.token) != 0) return 1;
  // Zero stands for "not found yet". A token without expiration has -1, so a match on one still
  // differs from this marker.
  SetExpiration(&record.token, 0);
  int32_t rv = DManageAToken(session, D_ATOKEN_LIST, &record.token, MatchATokenEntry, &record.token, 0);
  if (rv != 0) {
    PrintLibError("Error retrieving details of Access Token.", rv);
    return rv;
  }
  if (Expiration(record.token) == 0) {
    std::printf("\n\n%s\n\n", "Error retrieving details of Access Token. Not Found!");
    return 1;
  }
  char when[32];
  // One byte more than the 16 copied, and zeroed, so an owner that fills its field still ends in a
  // terminator.
  char owner[17] = {};
  std::memcpy(owner, record.token.owner, 16);
  char key[33] = {};
  qelvo::BytesToHex(record.token.key, sizeof record.token.key, key);
  std::printf("\n");
  std::printf("%21s%s\n", "Expiration date: ", FormatTokenTime(Expiration(record.token), when, sizeof when, "none"));
  std::printf("%21s%s\n", "Owner: ", owner);
  std::printf("%21s%s\n", "Key: ", key);
  std::printf("\n\n");
  WipeMemory(key, sizeof key);
  return 0;
}

// Prints one row per entry and counts it in the context; the final call prints the total. The
// heading waits for the first entry, so an empty list shows just a total of 0.
int32_t PrintATokenEntry(const ATOKEN_FULL* entry, void* context, int32_t is_final) {
  auto* count = static_cast<uint32_t*>(context);
  if (is_final || entry == nullptr) {
    std::printf("\n%s%u\n\n", "Total of Access Tokens: ", *count);
    return 0;
  }
  if (*count == 0) {
    std::printf("%-21s %-20s\n", "Expiration Date", "Access Token");
    std::printf("%s\n", std::string(79, '=').c_str());
  }
  char when[32];
  std::string text = TokenText(*entry);
  std::printf("%-21s %-20s\n", FormatTokenTime(Expiration(*entry), when, sizeof when, "none"), text.c_str());
  WipeMemory(text.data(), text.size());
  ++*count;
  return 0;
}

int32_t ListATokensItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::printf("\n\n");
  uint32_t count = 0;
  // Fills the record argument of the call; the rows come from the entries handed to
  // PrintATokenEntry.
  ATOKEN_FULL unused{};
  int32_t rv = DManageAToken(session, D_ATOKEN_LIST, &unused, PrintATokenEntry, &count, 0);
  if (rv != 0) PrintLibError("Error listing Access Token.", rv);
  return rv;
}

int32_t ATokenInfoItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::printf("\n");
  uint32_t count = 0;
  int32_t rv = DManageATokenCache(session, QX_ATOKEN_CACHE_GET_COUNT, &count, 0);
  if (rv != 0) {
    PrintLibError("Error retrieving Access Token information.", rv);
    return rv;
  }
  std::printf("%21s%u\n", "HSM Total of Access Tokens: ", count);
  std::printf("\n\n");
  return 0;
}

int32_t ATokenGcItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::printf("\n");
  // Any answer other than yes ends the item with 0 and sends nothing.
  if (AskYesNoDefault("Run Access Tokens GC(y/[n]): ", 0) != 1) return 0;
  int32_t rv = DManageATokenCache(session, QX_ATOKEN_CACHE_GC, nullptr, 0);
  return ReportOutcome(rv, "Error running Access Token garbage collector.", "Access Token GC executed successfully.");
}

}  // namespace

int IsDateTimeText(const char* text) {
  if (text == nullptr) return 1;
  size_t n = std::strlen(text);
  for (size_t i = 0; i < n; ++i) {
    // The cast matters because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    if (!std::isdigit(static_cast<unsigned char>(text[i])) && text[i] != ' ') return 0;
  }
  return n == 6 || n == 8 || n == 15 ? 1 : 0;
}

int64_t DateTextToTime(const char* text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Fields absent from the text keep their 0, so "20000101" means midnight and gives 946684800.
  // The widths split the digits, since nothing separates year, month and day.
  std::sscanf(text, "%4d%2d%2d %2d%2d%2d", &year, &month, &day, &hour, &minute, &second);
  struct tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  return static_cast<int64_t>(timegm(&when));
}

char* FormatTokenTime(int64_t time, char* dest, size_t size, const char* none_text) {
  if (size == 0) return dest;
  if (time == kNoExpiration) {
    std::snprintf(dest, size, "%s", none_text);
    return dest;
  }
  time_t t = static_cast<time_t>(time);
  struct tm when{};
  // The date takes 19 characters and a terminator. With less than 20 bytes strftime returns 0 and
  // the text becomes empty instead of being left undefined.
  if (gmtime_r(&t, &when) == nullptr || std::strftime(dest, size, "%Y/%m/%d %H:%M:%S", &when) == 0) dest[0] = '\0';
  return dest;
}

// The item functions have internal linkage, so these registrations are what makes them reachable
// by name from outside.
REGISTER_CONSOLE_HANDLER("tokens.issue", IssueATokenItem);
REGISTER_CONSOLE_HANDLER("tokens.revoke", RevokeATokenItem);
REGISTER_CONSOLE_HANDLER("tokens.details", ATokenDetailsItem);
REGISTER_CONSOLE_HANDLER("tokens.list", ListATokensItem);
REGISTER_CONSOLE_HANDLER("tokens.info", ATokenInfoItem);
REGISTER_CONSOLE_HANDLER("tokens.run_gc", ATokenGcItem);

}  // namespace kelcon
