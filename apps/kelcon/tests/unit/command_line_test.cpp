// The command-line parser, the usage text and the version and firmware text helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace kelcon {
namespace {

// Each test writes a command line as a list of words, and Parse turns it into the argument array
// that ParseCommandLine expects, with the program name in front. ParsedLine brings back the return
// value, the options and the positional arguments together. It also holds the argument strings, so
// that pointers into them stay good as long as the result does. The remaining tests call the
// option table and the version text helpers directly, with fixed inputs and expected outputs.
struct ParsedLine {
  int result;
  ConsoleOptions options;
  CommandLine line;
  std::vector<std::string> storage;
};

ParsedLine Parse(std::vector<std::string> args) {
  ParsedLine parsed;
  parsed.storage = std::move(args);
  // The name goes in before any pointer is taken, because inserting shifts the strings and can
  // reallocate the vector.
  parsed.storage.insert(parsed.storage.begin(), "kelcon");
  std::vector<char*> argv;
  for (auto& a : parsed.storage) argv.push_back(a.data());
  // As for main, a null pointer follows the last argument and is left out of the count.
  argv.push_back(nullptr);
  parsed.result = ParseCommandLine(static_cast<int>(parsed.storage.size()), argv.data(), &parsed.options, &parsed.line);
  // Returning or moving the result hands over the vector's buffer, so the strings keep their
  // addresses. A copy would have new strings, while pointers in its options and line would still
  // lead to the old ones.
  return parsed;
}

struct UsageCase {
  const char* what;
  std::vector<std::string> args;
};

// Behind an address and a user, a stray word such as "4000" is an error, whereas the token and
// fetch forms ignore one. Names must match in full: neither "-hsm" nor "-pri_cert" passes for the
// option it resembles.
TEST(ConsoleCommandLine, UsageErrors) {
  const UsageCase cases[] = {
      {"-o takes no value, so the next argument must be an option", {"10.0.0.5", "admin", "-o", "4000"}},
      {"-p at the end has no port", {"10.0.0.5", "admin", "-p"}},
      {"mutual TLS without the HSM certificate", {"10.0.0.5", "admin", "-pri", "k.pem", "-pri_cer", "c.pem"}},
      {"mutual TLS with the key alone", {"10.0.0.5", "admin", "-pri", "k.pem"}},
      {"a single argument other than -sip", {"10.0.0.5"}},
      {"-h alone", {"-h"}},
      {"-h among the options", {"10.0.0.5", "admin", "-c", "-h"}},
      {"-h behind a token", {"10.0.0.5", "-a", "dG9rZW4=", "-h"}},
      {"options are case-sensitive", {"10.0.0.5", "admin", "-C"}},
      {"a prefix of an option is not the option", {"10.0.0.5", "admin", "-hsm"}},
      {"an option longer than a row", {"10.0.0.5", "admin", "-pri_cert", "x"}},
      {"-g at the end has no path", {"10.0.0.5", "admin", "-g"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.args).result, -1) << c.what;
}

TEST(ConsoleCommandLine, OptionsSetTheirFields) {
  auto p = Parse({"10.0.0.5", "admin", "-o", "-c", "-p", "5000", "-3", "-l", "-ea", "-hwlog"});
  ASSERT_EQ(p.result, 0);
  EXPECT_STREQ(p.line.address, "10.0.0.5");
  EXPECT_STREQ(p.line.user, "admin");
  EXPECT_FALSE(p.line.interactive);
  EXPECT_TRUE(p.options.otp_wanted);
  EXPECT_EQ(p.options.tls_mode, CLEAR_CONN);
  EXPECT_EQ(p.options.port, 5000);
  EXPECT_TRUE(p.options.rsa_exp3_enabled);
  EXPECT_TRUE(p.options.legacy_enabled);
  EXPECT_TRUE(p.options.token_menu_enabled);
  EXPECT_TRUE(p.options.hardware_logs_enabled);
  EXPECT_FALSE(p.options.token_login || p.options.cert_fetch || p.options.mutual_tls);

  // The last of -e and -c wins; the port reads like atoi.
  p = Parse({"h", "u", "-c", "-e", "-p", "12ab"});
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.options.tls_mode, ENCRYPTED_CONN);
  EXPECT_EQ(p.options.port, 12);
  // Text without a leading digit gives port 0, not the default.
  p = Parse({"h", "u", "-p", "x"});
  EXPECT_EQ(p.options.port, 0);

  // Every Parse starts from a new ConsoleOptions, so these are the defaults and nothing is left
  // from the calls above.
  p = Parse({"h", "u"});
  EXPECT_EQ(p.options.tls_mode, ENCRYPTED_CONN);
  EXPECT_EQ(p.options.port, 4433);
}

TEST(ConsoleCommandLine, MutualTlsNeedsAllThreeFiles) {
  // The certificate options come in a different order from the checks below, which shows that each
  // path is stored by its option and not by its position.
  auto p = Parse({"h", "u", "-pri", "k.pem", "-hsm_cer", "s.pem", "-pri_cer", "c.pem"});
  ASSERT_EQ(p.result, 0);
  EXPECT_TRUE(p.options.mutual_tls);
  EXPECT_STREQ(p.options.key_path, "k.pem");
  EXPECT_STREQ(p.options.client_cert_path, "c.pem");
  EXPECT_STREQ(p.options.hsm_cert_path, "s.pem");
}

TEST(ConsoleCommandLine, TokenAndCertificateFetchForms) {
  // A token in place of the user: arguments behind it that name no option are ignored.
  auto p = Parse({"10.0.0.5", "-a", "QUJD", "-c", "whatever", "-p", "4000"});
  ASSERT_EQ(p.result, 0);
  EXPECT_TRUE(p.options.token_login);
  // The index counts the program name as 0: the address is 1, "-a" is 2 and the token is 3. With a
  // user in between, as in the last case here, it becomes 4.
  EXPECT_EQ(p.line.token_index, 3);
  EXPECT_EQ(p.line.user, nullptr);
  EXPECT_EQ(p.options.tls_mode, CLEAR_CONN);
  EXPECT_EQ(p.options.port, 4000);

  // The certificate fetch: the port option is read but the fetch uses 4433 (checked end to end).
  p = Parse({"10.0.0.5", "-g", "cert.pem", "-p", "5000", "junk"});
  ASSERT_EQ(p.result, 0);
  EXPECT_TRUE(p.options.cert_fetch);
  EXPECT_STREQ(p.options.cert_fetch_path, "cert.pem");

  // "-a" as an option behind a user.
  p = Parse({"10.0.0.5", "admin", "-a", "QUJD"});
  ASSERT_EQ(p.result, 0);
  EXPECT_TRUE(p.options.token_login);
  EXPECT_EQ(p.line.token_index, 4);
}

TEST(ConsoleCommandLine, InteractiveForms) {
  auto p = Parse({});
  ASSERT_EQ(p.result, 0);
  EXPECT_TRUE(p.line.interactive);
  EXPECT_FALSE(p.options.discovery_wanted);

  p = Parse({"-sip"});
  ASSERT_EQ(p.result, 0);
  EXPECT_TRUE(p.line.interactive);
  EXPECT_TRUE(p.options.discovery_wanted);

  // Discovery asked for beside an address and a user still asks.
  p = Parse({"10.0.0.5", "admin", "-sip"});
  ASSERT_EQ(p.result, 0);
  EXPECT_TRUE(p.line.interactive);
}

// The table's order is fixed here: 15 options at positions 0 to 14, then an end entry with id -1.
// Inserting or removing an option moves "-hwlog" and the end entry, so these positions must change
// with it.
TEST(ConsoleCommandLine, OptionTableOrder) {
  ASSERT_EQ(kOptionTable[0].id, 0);
  EXPECT_STREQ(kOptionTable[0].text, "-p");
  EXPECT_STREQ(kOptionTable[14].text, "-hwlog");
  EXPECT_EQ(kOptionTable[15].id, -1);
  EXPECT_STREQ(kOptionTable[15].text, "No option.");
}

TEST(ConsoleVersionTexts, CompareLibraryVersion) {
  const struct {
    int32_t a[4];
    int32_t b[4];
    int expected;
  } cases[] = {
      {{1, 0, 65, 100}, {1, 0, 65, 101}, -1},
      {{1, 0, 65, 101}, {1, 0, 65, 101}, 0},
      {{1, 1, 0, 0}, {1, 0, 65, 101}, 1},
      {{4, 0, 6, 0}, {1, 0, 65, 101}, 1},
      {{0, 99, 99, 99}, {1, 0, 0, 0}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareLibraryVersion(c.a, c.b), c.expected);
}

// The expected texts start at "Engine" when that word occurs, with a capital, and keep at most
// four words of up to 32 characters. The 40-digit word therefore splits into 32 and 8 digits,
// which count as two. A bar becomes " - " and does not separate words for that limit: "12|rev" is
// the fourth word, so the 3 is dropped.
TEST(ConsoleVersionTexts, FormatFirmwareText) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Core Crypto Engine 4.0.6 build 12|rev 3", "Engine 4.0.6 build 12 - rev"},
      {"Core Crypto Engine 4.2.0.0 SN EMU0001 (HSM Emulator) x", "Engine 4.2.0.0 SN EMU0001"},
      {"Engine 3.9", "Engine 3.9"},
      {"no engine word|here", "no engine word - here"},
      {"plain text", "plain text"},
      {"", ""},
      {"Core Crypto Engine 0123456789012345678901234567890123456789 a b c",
       "Engine 01234567890123456789012345678901 23456789 a"},
  };
  for (const auto& c : cases) {
    char text[1024];
    // The text is edited in place, so each literal is first copied to a writable buffer.
    std::snprintf(text, sizeof text, "%s", c.text);
    FormatFirmwareText(text, sizeof text);
    EXPECT_STREQ(text, c.expected) << c.text;
  }
  // The bar's replacement never writes past the buffer.
  char small[6] = "ab|cd";
  FormatFirmwareText(small, sizeof small);
  // "ab - cd" would need 8 bytes with its terminator; the 6 available hold "ab - " and the
  // terminator.
  EXPECT_STREQ(small, "ab - ");
}

TEST(ConsoleVersionTexts, FirmwareVersionOfInfoText) {
  const char text[] = "Core Crypto Engine 3.9.0.2-rc1 SN X";
  EXPECT_EQ(FirmwareVersionOfInfoText(text, sizeof text), 3009000002u);
  // The length 22 leaves out the terminator, which sizeof above includes. Text without a version
  // gives 0.
  EXPECT_EQ(FirmwareVersionOfInfoText("Version not available.", 22), 0u);
}

}  // namespace
}  // namespace kelcon
