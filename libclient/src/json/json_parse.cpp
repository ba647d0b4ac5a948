// JSON text to values: a byte-at-a-time state machine that builds the value tree as it goes.
//
// The top value must be an object or an array. Strings take the escapes \" \\ \/ \b \f \n \r \t and
// \uXXXX (decoded to UTF-8, surrogate pairs joined); bytes of 128 and above pass inside strings as
// they are; control characters are refused everywhere except as white space between tokens. A
// number without fraction or exponent is a signed 64-bit integer, any other number a double; both are
// converted without regard to the process's locale.
#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "json/json_internal.h"

namespace qelvo {
namespace {

// Must not be 0: AppendToken grows the buffer by doubling, which would never get away from 0.
constexpr size_t kInitialTokenSize = 3500;
constexpr uint16_t kInlineStackDepth = 128;

// The states from kStart to kDone stand between tokens, the others inside a token or a comment.
// AllowsWhite lists the first group by name and refuses the rest, so a new state between tokens
// has to be added there too.
enum class St : uint8_t {
  kStart,        // before the top value
  kValue,        // a value must come (after ":" or ",")
  kArrayFirst,   // after "[": a value or "]"
  kObjectFirst,  // after "{": a key or "}"
  kKey,          // after "," in an object: a key
  kColon,        // after a key
  kAfterValue,   // after a member: "," or the closing bracket
  kDone,         // after the top value: white space only
  kString,
  kEscape,
  kUnicode,             // inside the four hex digits of \u
  kSurrogateBackslash,  // after a high surrogate: "\" must follow
  kSurrogateU,          // ... then "u"
  kMinus,
  kZero,
  kInt,
  kFracStart,
  kFrac,
  kExpStart,
  kExpSign,
  kExp,
  kKeyword,
  kCommentStart,  // after "/": "*" must follow
  kComment,
  kCommentStar,
};

bool IsWhite(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The locale is created once, on first use, and kept for the life of the process. If creation
// fails the null is kept as well, and EndNumber then answers AllocError for each double.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// One open container. The container pointer is borrowed, since the parent or root_ already leads
// to it; for arrays the key stays null.
struct Frame {
  JsonValue *container;
  JsonValue *key;  // objects: the key waiting for its value (owned here until the member is added)
};

// Builds the tree from bytes pushed in one at a time. Init must succeed before the first Feed, and
// Finish hands over the root once the text is complete. Feed passes each byte to Dispatch, which
// collects tokens in token_; the End methods turn a finished token into a value, and AddValue puts
// it into the container on top of stack_. After an error the parser is only fit to be destroyed,
// which frees whatever was built.
class Parser {
 public:
  explicit Parser(const JsonParseOptions &options) : options_(options) {}
  ~Parser();

  JsonRc Init();
  JsonRc Feed(unsigned char c);
  JsonRc Finish(JsonValue **out);

 private:
  JsonRc Dispatch(unsigned char c, bool *again);
  JsonRc StartValue(unsigned char c);
  JsonRc OpenContainer(JsonType type);
  JsonRc CloseContainer(unsigned char c);
  JsonRc AfterComma();
  JsonRc AddValue(JsonValue *value);
  JsonRc EndString();
  JsonRc EndNumber();
  JsonRc EndUnicode();
  bool AppendToken(const char *bytes, size_t n);
  bool AppendUtf8(uint32_t cp);
  bool AllowsWhite(St st) const;

  JsonParseOptions options_;
  St state_ = St::kStart;
  // One slot is enough because comments do not nest.
  St comment_return_ = St::kStart;

  Frame inline_stack_[kInlineStackDepth] = {};
  Frame *stack_ = inline_stack_;
  // Open containers; the innermost is stack_[depth_ - 1].
  uint16_t depth_ = 0;
  JsonValue *root_ = nullptr;

  char *token_ = nullptr;
  size_t token_len_ = 0;
  size_t token_cap_ = 0;
  // Tells EndString whether the string is a key or a value.
  bool in_key_ = false;
  bool is_double_ = false;

  uint32_t code_ = 0;       // \u digits so far
  int hex_count_ = 0;
  uint32_t high_surrogate_ = 0;  // waiting for its low half

  const char *keyword_ = nullptr;
  size_t keyword_pos_ = 0;
};

// Nested containers are already members of their parents, so freeing the root frees them too. Keys
// still waiting for a value belong to no object and are dropped one by one. After a successful
// Finish depth_ is 0 and root_ is null, so only the buffers are left to free.
Parser::~Parser() {
  for (uint16_t i = 0; i < depth_; ++i) JsonValueFree(stack_[i].key);
  JsonValueFree(root_);
  if (stack_ != inline_stack_) std::free(stack_);
  std::free(token_);
}

JsonRc Parser::Init() {
  // Depth never passes max_depth, so the inline frames do up to 128 levels and a larger limit gets
  // its own block.
  if (options_.max_depth > kInlineStackDepth) {
    stack_ = static_cast<Frame *>(std::calloc(options_.max_depth, sizeof(Frame)));
    if (stack_ == nullptr) {
      // Back to the inline frames, so that the destructor does not walk or free a null stack.
      stack_ = inline_stack_;
      return kJsonAllocError;
    }
  }
  token_ = static_cast<char *>(std::malloc(kInitialTokenSize));
  if (token_ == nullptr) return kJsonAllocError;
  token_cap_ = kInitialTokenSize;
  return kJsonOk;
}

bool Parser::AppendToken(const char *bytes, size_t n) {
  // Room for the bytes and a NUL; the buffer doubles until the token fits.
  if (token_len_ + n + 1 > token_cap_) {
    // With 3499 bytes held, one more needs 3499 + 1 + 1 = 3501, so a 3500-byte buffer grows to
    // 7000. The buffer is kept for later tokens and does not shrink.
    size_t cap = token_cap_;
    while (token_len_ + n + 1 > cap) {
      if (cap > std::numeric_limits<size_t>::max() / 2) return false;
      cap *= 2;
    }
    char *grown = static_cast<char *>(std::realloc(token_, cap));
    if (grown == nullptr) return false;
    token_ = grown;
    token_cap_ = cap;
  }
  std::memcpy(token_ + token_len_, bytes, n);
  token_len_ += n;
  token_[token_len_] = '\0';
  return true;
}

// Encodes one code point in 1 to 4 bytes; EndUnicode has already refused lone surrogates. U+20AC,
// for example, takes the three-byte branch: 0xE0 | 0x2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC.
bool Parser::AppendUtf8(uint32_t cp) {
  char b[4];
  size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  return AppendToken(b, n);
}

bool Parser::AllowsWhite(St st) const {
  switch (st) {
    case St::kStart:
    case St::kValue:
    case St::kArrayFirst:
    case St::kObjectFirst:
    case St::kKey:
    case St::kColon:
    case St::kAfterValue:
    case St::kDone:
      return true;
    default:
      return false;
  }
}

// Puts a finished value into the open container (the top value is always a container and is set by
// OpenContainer). The value is freed here when it cannot be added.
JsonRc Parser::AddValue(JsonValue *value) {
  if (value == nullptr) return kJsonAllocError;
  // Needs an open container. That holds because the states that lead here are entered only after
  // OpenContainer has pushed a frame.
  Frame &top = stack_[depth_ - 1];
  JsonRc rc;
  if (top.container->type == kJsonArray) {
    rc = JsonArrayAppend(&top.container->u.array, value);
  } else {
    // Appending without a search is what keeps duplicate keys. If it fails, the key stays in the
    // frame and the destructor frees it.
    rc = JsonObjectAppendMember(&top.container->u.object, top.key, value);
    if (rc == kJsonOk) top.key = nullptr;  // the object holds it now
  }
  if (rc != kJsonOk) JsonValueFree(value);
  return rc;
}

JsonRc Parser::OpenContainer(JsonType type) {
  // With the default limit of 25, the 26th nested bracket is refused.
  if (depth_ >= options_.max_depth) return kJsonParseNestingDepthReached;
  JsonValue *container =
      type == kJsonObject ? JsonObjectValue(JsonNewObject()) : JsonArrayValue(JsonNewArray());
  if (container == nullptr) return kJsonAllocError;
  if (depth_ == 0) {
    root_ = container;
  } else {
    // The new container is linked to its parent while still empty and before its own frame is
    // pushed, since AddValue works on the top frame. From here on root_ leads to it, so an error
    // further in cannot leak it.
    JsonRc rc = AddValue(container);
    if (rc != kJsonOk) return rc;
  }
  stack_[depth_++] = Frame{container, nullptr};
  state_ = type == kJsonObject ? St::kObjectFirst : St::kArrayFirst;
  return kJsonOk;
}

JsonRc Parser::CloseContainer(unsigned char c) {
  JsonType want = c == '}' ? kJsonObject : kJsonArray;
  // Catches a bracket of the wrong kind, as in "[1}".
  if (depth_ == 0 || stack_[depth_ - 1].container->type != want) return kJsonParseUnbalancedCollection;
  --depth_;
  state_ = depth_ == 0 ? St::kDone : St::kAfterValue;
  return kJsonOk;
}

JsonRc Parser::AfterComma() {
  // The state after a comma is not one of the "first" states, so a trailing comma is refused:
  // "[1,]" ends in InvalidChar and {"a":1,} in ExpectedKey.
  state_ = stack_[depth_ - 1].container->type == kJsonObject ? St::kKey : St::kValue;
  return kJsonOk;
}

JsonRc Parser::StartValue(unsigned char c) {
  token_len_ = 0;
  switch (c) {
    case '{':
      return OpenContainer(kJsonObject);
    case '[':
      return OpenContainer(kJsonArray);
    case '"':
      in_key_ = false;
      state_ = St::kString;
      return kJsonOk;
    case '-':
      is_double_ = false;
      AppendToken("-", 1);  // fits: the buffer holds thousands of bytes
      state_ = St::kMinus;
      return kJsonOk;
    case 't':
      keyword_ = "true";
      break;
    case 'f':
      keyword_ = "false";
      break;
    case 'n':
      keyword_ = "null";
      break;
    default:
      if (IsDigit(c)) {
        is_double_ = false;
        char ch = static_cast<char>(c);
        AppendToken(&ch, 1);
        state_ = c == '0' ? St::kZero : St::kInt;
        return kJsonOk;
      }
      return kJsonParseInvalidChar;
  }
  // The first letter has matched already; kKeyword compares from the second on.
  keyword_pos_ = 1;
  state_ = St::kKeyword;
  return kJsonOk;
}

JsonRc Parser::EndString() {
  JsonValue *str = JsonNewStringValue(token_, token_len_);
  if (str == nullptr) return kJsonAllocError;
  if (in_key_) {
    stack_[depth_ - 1].key = str;
    state_ = St::kColon;
    return kJsonOk;
  }
  state_ = St::kAfterValue;
  return AddValue(str);
}

JsonRc Parser::EndNumber() {
  JsonValue *value;
  if (!is_double_) {
    int64_t n = 0;
    // from_chars ignores the locale and reports overflow: 9223372036854775807 is accepted,
    // 9223372036854775808 is InvalidNumber and does not fall back to a double.
    auto res = std::from_chars(token_, token_ + token_len_, n);
    if (res.ec != std::errc() || res.ptr != token_ + token_len_) return kJsonParseInvalidNumber;
    value = JsonValueNewInteger(n);
  } else {
    locale_t loc = CLocale();
    if (loc == static_cast<locale_t>(nullptr)) return kJsonAllocError;
    char *end = nullptr;
    // Reads up to the NUL that AppendToken keeps behind the token. Overflow such as 1e400 comes
    // back as infinity and is refused below; a number too small for a double is not an error.
    double d = strtod_l(token_, &end, loc);
    if (end != token_ + token_len_ || std::isinf(d)) return kJsonParseInvalidNumber;
    value = JsonValueNewDouble(d);
  }
  state_ = St::kAfterValue;
  return AddValue(value);
}

JsonRc Parser::EndUnicode() {
  uint32_t cp = code_;
  if (high_surrogate_ != 0) {
    if (cp < 0xDC00 || cp > 0xDFFF) return kJsonParseInvalidUnicodeSequence;
    cp = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (cp - 0xDC00);
    high_surrogate_ = 0;
  } else if (cp >= 0xD800 && cp <= 0xDBFF) {
    high_surrogate_ = cp;
    state_ = St::kSurrogateBackslash;
    return kJsonOk;
  } else if ((cp >= 0xDC00 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) {
    return kJsonParseInvalidUnicodeSequence;
  }
  if (!AppendUtf8(cp)) return kJsonAllocError;
  state_ = St::kString;
  return kJsonOk;
}

// The loop runs at most twice per byte. In "[12]" the "]" first ends the number, then closes the
// array in kAfterValue, a state that never asks for another round.
JsonRc Parser::Feed(unsigned char c) {
  bool again;
  do {
    again = false;
    JsonRc rc = Dispatch(c, &again);
    if (rc != kJsonOk) return rc;
  } while (again);
  return kJsonOk;
}

// Handles one byte in the current state. A byte that ends a number is handled again (*again) in the
// state that follows the number.
JsonRc Parser::Dispatch(unsigned char c, bool *again) {
  if (AllowsWhite(state_)) {
    if (IsWhite(c)) return kJsonOk;
    // With comments off, the slash goes on to the current state, which refuses it with its own
    // error code.
    if (c == '/' && options_.allow_comments) {
      comment_return_ = state_;
      state_ = St::kCommentStart;
      return kJsonOk;
    }
  }

  switch (state_) {
    case St::kStart:
      if (c == '{') return OpenContainer(kJsonObject);
      if (c == '[') return OpenContainer(kJsonArray);
      return kJsonParseInvalidChar;

    case St::kValue:
      return StartValue(c);

    case St::kArrayFirst:
      if (c == ']' || c == '}') return CloseContainer(c);
      return StartValue(c);

    case St::kObjectFirst:
      // Both brackets go to CloseContainer, so "{]" is reported as an unbalanced collection and
      // not as a missing key.
      if (c == '}' || c == ']') return CloseContainer(c);
      [[fallthrough]];
    case St::kKey:
      if (c != '"') return kJsonParseExpectedKey;
      token_len_ = 0;
      in_key_ = true;
      state_ = St::kString;
      return kJsonOk;

    case St::kColon:
      if (c != ':') return kJsonParseExpectedColon;
      state_ = St::kValue;
      return kJsonOk;

    case St::kAfterValue:
      if (c == ',') return AfterComma();
      if (c == ']' || c == '}') return CloseContainer(c);
      return kJsonParseInvalidChar;

    case St::kDone:
      if (c == ']' || c == '}') return kJsonParseUnbalancedCollection;
      return kJsonParseInvalidChar;

    case St::kString:
      if (c == '"') return EndString();
      if (c == '\\') {
        state_ = St::kEscape;
        return kJsonOk;
      }
      // A raw line break or tab inside a string is refused here; it has to be written as an
      // escape.
      if (c < 0x20) return kJsonParseInvalidChar;
      {
        char ch = static_cast<char>(c);
        return AppendToken(&ch, 1) ? kJsonOk : kJsonAllocError;
      }

    case St::kEscape: {
      char out;
      switch (c) {
        case '"': out = '"'; break;
        case '\\': out = '\\'; break;
        case '/': out = '/'; break;
        case 'b': out = '\b'; break;
        case 'f': out = '\f'; break;
        case 'n': out = '\n'; break;
        case 'r': out = '\r'; break;
        case 't': out = '\t'; break;
        case 'u':
          code_ = 0;
          hex_count_ = 0;
          state_ = St::kUnicode;
          return kJsonOk;
        default:
          return kJsonParseInvalidEscapeSequence;
      }
      state_ = St::kString;
      return AppendToken(&out, 1) ? kJsonOk : kJsonAllocError;
    }

    case St::kUnicode: {
      int h = HexValue(c);
      if (h < 0) return kJsonParseInvalidUnicodeSequence;
      code_ = (code_ << 4) | static_cast<uint32_t>(h);
      // Four digits exactly; a fifth hex digit is ordinary text of the string.
      if (++hex_count_ < 4) return kJsonOk;
      return EndUnicode();
    }

    case St::kSurrogateBackslash:
      if (c != '\\') return kJsonParseInvalidUnicodeSequence;
      state_ = St::kSurrogateU;
      return kJsonOk;

    case St::kSurrogateU:
      if (c != 'u') return kJsonParseInvalidUnicodeSequence;
      code_ = 0;
      hex_count_ = 0;
      state_ = St::kUnicode;
      return kJsonOk;

    case St::kMinus:
      if (!IsDigit(c)) return kJsonParseInvalidNumber;
      state_ = c == '0' ? St::kZero : St::kInt;
      // In the number states, break leads to the append at the end of the method, while return
      // leaves the byte out of the token.
      break;

    case St::kZero:
      if (IsDigit(c)) return kJsonParseInvalidNumber;  // no leading zeros
      [[fallthrough]];
    case St::kInt:
      if (IsDigit(c)) break;
      if (c == '.') {
        // The spelling decides the type, not the value: 1.0 and 1e5 become doubles although both
        // are whole.
        is_double_ = true;
        state_ = St::kFracStart;
        break;
      }
      if (c == 'e' || c == 'E') {
        is_double_ = true;
        state_ = St::kExpStart;
        break;
      }
      *again = true;
      return EndNumber();

    case St::kFracStart:
      if (!IsDigit(c)) return kJsonParseInvalidNumber;
      state_ = St::kFrac;
      break;

    case St::kFrac:
      // A second point ends the number, so "1.2.3" fails in kAfterValue with InvalidChar.
      if (IsDigit(c)) break;
      if (c == 'e' || c == 'E') {
        state_ = St::kExpStart;
        break;
      }
      *again = true;
      return EndNumber();

    case St::kExpStart:
      if (c == '+' || c == '-') {
        state_ = St::kExpSign;
        break;
      }
      if (!IsDigit(c)) return kJsonParseInvalidNumber;
      state_ = St::kExp;
      break;

    case St::kExpSign:
      if (!IsDigit(c)) return kJsonParseInvalidNumber;
      state_ = St::kExp;
      break;

    case St::kExp:
      if (IsDigit(c)) break;
      *again = true;
      return EndNumber();

    case St::kKeyword:
      // "trux" fails here. "truex" completes true at the "e", and the "x" is then refused in
      // kAfterValue.
      if (c != static_cast<unsigned char>(keyword_[keyword_pos_])) return kJsonParseInvalidKeyword;
      if (keyword_[++keyword_pos_] != '\0') return kJsonOk;
      state_ = St::kAfterValue;
      switch (keyword_[0]) {
        case 't':
          return AddValue(JsonValueNewBool(true));
        case 'f':
          return AddValue(JsonValueNewBool(false));
        default:
          return AddValue(JsonValueNull());
      }

    case St::kCommentStart:
      if (c != '*') return kJsonParseInvalidChar;
      state_ = St::kComment;
      return kJsonOk;

    case St::kComment:
      if (c == '*') state_ = St::kCommentStar;
      return kJsonOk;

    case St::kCommentStar:
      if (c == '/') {
        state_ = comment_return_;
      } else if (c != '*') {
        state_ = St::kComment;
      }
      return kJsonOk;
  }

  // A byte that belongs to the number being read.
  char ch = static_cast<char>(c);
  return AppendToken(&ch, 1) ? kJsonOk : kJsonAllocError;
}

JsonRc Parser::Finish(JsonValue **out) {
  // Text that stops early gets this one code, whether it ends in an open container, a string or a
  // comment.
  if (state_ != St::kDone) return kJsonParseUnbalancedCollection;
  *out = root_;
  // Ownership passes to the caller; without this the destructor would free the tree just handed
  // out.
  root_ = nullptr;
  return kJsonOk;
}

}  // namespace

JsonRc JsonParseString(JsonValue **out, const char *text, size_t length, const JsonParseOptions *options,
                       JsonParsePosition *position) {
  JsonParsePosition pos;
  pos.line = 1;
  pos.column = 1;
  JsonRc rc = kJsonOk;

  if (out == nullptr || text == nullptr) {
    rc = kJsonArgError;
  } else if (length < 2) {
    rc = kJsonRangeError;
  } else {
    Parser parser(options ? *options : JsonParseOptions{});
    rc = parser.Init();
    for (size_t i = 0; rc == kJsonOk && i < length; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      rc = parser.Feed(c);
      if (rc != kJsonOk) break;
      // Counted only after the byte was accepted, so the position names the byte that failed:
      // "[1x]" stops at char_count 2, column 3. A number out of range is noticed at the byte
      // behind it. Columns count bytes, not characters.
      ++pos.char_count;
      if (c == '\n') {
        ++pos.line;
        pos.column = 1;
      } else {
        ++pos.column;
      }
    }
    if (rc == kJsonOk) rc = parser.Finish(out);
  }

  pos.code = rc;
  if (position != nullptr) *position = pos;
  return rc;
}

}  // namespace qelvo
