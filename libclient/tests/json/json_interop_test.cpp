// Cross-checks with an independent implementation (Python's json module, json_oracle.py): texts we
// write are read by Python, texts Python writes are read by us, and both sides describe the values
// they see in one canonical line that must agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/json_internal.h"
#include "test_env.h"

using namespace qelvo;

namespace {

// QELVO_SOURCE_DIR wins when set. Otherwise the root is this source's own path cut before its last
// "/libclient/", so /src/libclient/tests/json/json_interop_test.cpp gives /src.
std::string OracleScript() {
  const char *src = std::getenv("QELVO_SOURCE_DIR");
  std::string root = src ? src : std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/libclient/"));
  return root + "/libclient/tests/json/json_oracle.py";
}

// The arguments reach the shell unquoted, which lets a caller pass a redirection such as "canon <
// 'path'"; a caller must quote its own paths.
std::vector<std::string> RunOracle(const std::string &args) {
  std::string cmd = "python3 '" + OracleScript() + "' " + args;
  FILE *p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  std::vector<std::string> lines;
  if (p == nullptr) return lines;
  std::string line;
  char chunk[4096];
  while (std::fgets(chunk, sizeof(chunk), p) != nullptr) {
    // fgets hands over at most 4095 characters at a time, so a longer line arrives in pieces,
    // joined here until the newline comes.
    line += chunk;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(line);
      line.clear();
    }
  }
  // Keeps a last line that ended without a newline.
  if (!line.empty()) lines.push_back(line);
  // pclose waits for Python and returns its exit status, so a script that fails after printing
  // some lines still fails the test.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return lines;
}

using qelvo_test::Hex;

std::string Unhex(const std::string &hex) {
  const std::vector<uint8_t> bytes = qelvo_test::FromHex(hex);
  return std::string(bytes.begin(), bytes.end());
}

// The canonical line of json_oracle.py for one of our values.
std::string Canon(JsonValue *v) {
  switch (JsonValueType(v)) {
    case kJsonNull:
      return "n";
    case kJsonBool:
      return JsonValueGetBool(v) ? "t" : "f";
    case kJsonInteger:
      // The prefixes keep number types apart: integer 1 gives "i1" and double 1.0 gives
      // "d1.000000", so a value that changes type in transit is caught.
      return "i" + std::to_string(JsonValueGetInteger(v));
    case kJsonDouble: {
      // %f writes out the whole integer part, up to 309 digits for the largest double; with
      // prefix, sign, point, decimals and terminator that still fits.
      char text[512];
      std::snprintf(text, sizeof(text), "d%.6f", JsonValueGetDouble(v));
      return text;
    }
    case kJsonString: {
      JsonString *s = JsonValueGetString(v);
      // Hex keeps line breaks, commas and brackets inside a string from being taken for the
      // canonical line's own punctuation.
      return "s" + Hex(JsonStringCStr(s), JsonStringLength(s));
    }
    case kJsonArray: {
      std::string out = "[";
      JsonArray *a = JsonValueGetArray(v);
      for (uint32_t i = 0; i < JsonArrayLength(a); ++i) out += (i ? "," : "") + Canon(JsonArrayGet(a, i));
      return out + "]";
    }
    case kJsonObject: {
      std::string out = "{";
      JsonObject *o = JsonValueGetObject(v);
      // Members are written in stored order and by index, not looked up by key, so order and
      // repeated keys count in the comparison.
      for (uint32_t i = 0; i < JsonObjectLength(o); ++i) {
        JsonString *k = JsonObjectKeyAt(o, i);
        out += (i ? ",k" : "k") + Hex(JsonStringCStr(k), JsonStringLength(k)) + ":" + Canon(JsonObjectValueAt(o, i));
      }
      return out + "}";
    }
    default:
      return "?";
  }
}

// A small deterministic generator of value trees.
class Gen {
 public:
  // The seed must not be 0: the shifts and XORs of Next would then return 0 for ever.
  explicit Gen(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // A number from 0 to n - 1; n must not be 0.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }

  // Valid UTF-8 of the Basic Multilingual Plane (no NUL, no surrogates, no U+FFFE/U+FFFF).
  std::string Text() {
    std::string s;
    uint32_t n = Below(10);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t cp;
      // Five equally likely classes: control characters 1 to 0x1F, the characters with escapes of
      // their own, two-byte characters 0x80 to 0x7FF, three-byte ones on either side of the
      // surrogates, and printable ASCII 0x20 to 0x7E.
      switch (Below(5)) {
        case 0: cp = 1 + Below(0x1F); break;
        case 1: cp = "\"\\/"[Below(3)]; break;
        case 2: cp = 0x80 + Below(0x780); break;
        case 3: cp = Below(2) ? 0x800 + Below(0xD800 - 0x800) : 0xE000 + Below(0xFFFE - 0xE000); break;
        default: cp = 0x20 + Below(0x5F); break;
      }
      if (cp < 0x80) {
        s += static_cast<char>(cp);
      } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        // U+20AC, for example, splits into 2, 2 and 0x2C and becomes E2 82 AC.
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }
    return s;
  }

  JsonValue *Value(int depth) {
    // At depth 0 only the scalar cases 0 to 5 can be drawn, which ends the recursion. Above that,
    // arrays and objects take two draws in ten each.
    switch (Below(depth > 0 ? 10 : 6)) {
      case 0: {
        JsonValue *c[] = {JsonValueNull(), JsonValueNewBool(true), JsonValueNewBool(false)};
        return c[Below(3)];
      }
      case 1: {
        // Half the integers come from these edges, so both ends of the 64-bit range turn up often.
        int64_t edges[] = {0, 1, -1, INT64_MAX, INT64_MIN};
        return JsonValueNewInteger(Below(2) ? edges[Below(5)] : static_cast<int64_t>(Next()));
      }
      case 2: {
        // Three in four are eighths from -125000 to 124999.875: exact in binary and at most three
        // decimals long, so Canon's six decimals lose nothing. 1e20 lies beyond the int64_t range.
        double d = Below(4) ? (static_cast<double>(static_cast<int32_t>(Below(2000000))) - 1e6) / 8.0 : 1e20;
        return JsonValueNewDouble(d);
      }
      case 3:
      case 4:
      case 5: {
        std::string t = Text();
        return JsonValueNewString(t.data(), t.size());
      }
      case 6:
      case 7: {
        JsonArray *a = JsonNewArray();
        for (uint32_t n = Below(5); n > 0; --n) EXPECT_EQ(JsonArrayAppend(a, Value(depth - 1)), kJsonOk);
        return JsonArrayValue(a);
      }
      default: {
        JsonObject *o = JsonNewObject();
        for (uint32_t n = Below(5); n > 0; --n) {
          std::string key = Text();
          JsonValue *v = Value(depth - 1);
          if (key.empty() || Below(4) == 0) {
            // Duplicate and empty keys only come from parsed text: add the member as the parser does.
            JsonValue *k = JsonValueNewString(key.data(), key.size());
            EXPECT_EQ(JsonObjectAppendMember(o, k, v), kJsonOk);
            // The length already includes the member just added, so an object's first member gets
            // no duplicate.
            if (JsonObjectLength(o) > 1 && Below(2)) {
              JsonValue *dup = JsonValueNewString(key.data(), key.size());
              EXPECT_EQ(JsonObjectAppendMember(o, dup, JsonValueNewInteger(7)), kJsonOk);
            }
          } else {
            // This call takes the key as a C string, which works because Text never produces a
            // NUL.
            EXPECT_EQ(JsonObjectSet(o, key.c_str(), v), kJsonOk);
          }
        }
        return JsonObjectValue(o);
      }
    }
  }

 private:
  uint64_t s_;
};

// Nests `depth` arrays around the integer 1, so Deep(3) is [[[1]]]. Each child is attached to its
// parent first and filled afterwards through its own pointer.
JsonValue *Deep(int depth) {
  JsonArray *top = JsonNewArray();
  JsonArray *a = top;
  for (int i = 1; i < depth; ++i) {
    JsonArray *child = JsonNewArray();
    EXPECT_EQ(JsonArrayAppend(a, JsonArrayValue(child)), kJsonOk);
    a = child;
  }
  EXPECT_EQ(JsonArrayAppend(a, JsonValueNewInteger(1)), kJsonOk);
  return JsonArrayValue(top);
}

// The fixed seed makes each run produce the same documents. Results are matched by position, so
// the oracle must answer one line per input line, in order.
TEST(JsonInterop, TextsWeWriteAreReadAlikeByPython) {
  Gen gen(0x9E3779B97F4A7C15ull);
  std::vector<std::string> expected;
  std::string path = ::testing::TempDir() + "json_interop_ours.hex";
  std::ofstream out(path);
  for (int i = 0; i < 400; ++i) {
    JsonValue *v = i == 0 ? Deep(26) : nullptr;  // the writer's deepest nesting
    if (v == nullptr) {
      JsonArray *top = JsonNewArray();
      for (uint32_t n = 1 + gen.Below(4); n > 0; --n) EXPECT_EQ(JsonArrayAppend(top, gen.Value(5)), kJsonOk);
      v = JsonArrayValue(top);
    }
    JsonOutputOptions opts;
    opts.indent = i == 0 ? 0 : std::vector<uint32_t>{0, 0, 1, 2, 4}[gen.Below(5)];
    opts.blank_after_colon = gen.Below(2);
    opts.escape_slash = gen.Below(2);
    opts.indent_single_member = gen.Below(2);
    opts.newline_after_top = gen.Below(2);
    JsonBuffer buf;
    ASSERT_EQ(JsonOutputToBuffer(v, &buf, &opts), kJsonOk) << i;
    // Indented output contains line breaks; as hex, each document stays on one line of the file.
    out << Hex(buf.bytes, buf.used) << "\n";
    expected.push_back(Canon(v));
    JsonBufferReserve(&buf, 0);
    JsonValueFree(v);
  }
  // Closing flushes the stream. Without it Python could read a file that lacks the last documents.
  out.close();

  std::vector<std::string> seen = RunOracle("canon < '" + path + "'");
  // Stops on a differing count, since the loop below indexes both lists with the same i.
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << "document " << i;
}

// Each line from the oracle holds a document's text in hex, a tab, and the canonical line Python
// expects for it.
TEST(JsonInterop, TextsPythonWritesAreReadAlikeByUs) {
  std::vector<std::string> lines = RunOracle("gen 400 20240501");
  ASSERT_EQ(lines.size(), 400u);
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t tab = lines[i].find('\t');
    // Without this stop, a missing tab would make tab + 1 wrap to 0 and the whole line pass for
    // the canonical form.
    ASSERT_NE(tab, std::string::npos);
    std::string text = Unhex(lines[i].substr(0, tab));
    JsonValue *v = nullptr;
    JsonParsePosition pos;
    JsonRc rc = JsonParseString(&v, text.data(), text.size(), nullptr, &pos);
    ASSERT_EQ(rc, kJsonOk) << "document " << i << ": " << JsonRcName(rc) << " at line " << pos.line << " column "
                           << pos.column << "\n" << text;
    EXPECT_EQ(Canon(v), lines[i].substr(tab + 1)) << "document " << i << "\n" << text;
    JsonValueFree(v);
  }
}

}  // namespace
