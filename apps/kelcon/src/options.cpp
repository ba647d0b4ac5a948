// Command line, usage text and the version texts of the console.
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qelvo_common/version.h"

namespace kelcon {

// Turns the command line into options and connection details, and formats or compares version
// texts. The parser resets both outputs, settles the short forms, takes the address and the user
// or mode by position, and then walks the remaining options through one table of texts and ids.
// State() hands out the console's single shared state, built on the first call. The parser does
// not touch that state and writes only to the structures it is given.
ConsoleState& State() {
  static ConsoleState state;
  return state;
}

// The row with id -1 ends the search and has to stay last.
const ConsoleOption kOptionTable[kOptionCount] = {
    {0, "-p"},     {1, "-o"},        {2, "-c"},        {3, "-e"},      {4, "-h"},   {5, "-3"},
    {6, "-l"},     {7, "-sip"},      {8, "-ea"},       {9, "-a"},      {10, "-g"},  {11, "-pri"},
    {12, "-pri_cer"}, {13, "-hsm_cer"}, {14, "-hwlog"}, {-1, "No option."},
};

namespace {

// These values must equal the ids in the table above, because the parser switches on what the
// search returns.
enum OptionId {
  kPort = 0, kOtp, kClear, kEncrypted, kHelp, kExponent3, kLegacy, kDiscovery, kTokenMenu, kToken,
  kCertFetch, kKeyPath, kClientCert, kHsmCert, kHardwareLogs,
};

int FindOption(const char* argument) {
  for (const ConsoleOption& row : kOptionTable) {
    if (row.id < 0) break;
    // Comparing lengths first keeps "-p" from matching "-pri". Eight characters cover the longest
    // options, "-pri_cer" and "-hsm_cer"; a longer one would be compared only in its first eight.
    if (std::strlen(argument) == std::strlen(row.text) && std::strncmp(argument, row.text, 8) == 0) return row.id;
  }
  return -1;
}

// An option that needs a value has to be listed here, otherwise the parser hands its case a null
// value and reads the next word as an option.
bool TakesValue(int id) {
  return id == kPort || id == kToken || id == kCertFetch || id == kKeyPath || id == kClientCert || id == kHsmCert;
}

}  // namespace

// Returns 0 for a usable line and -1 for one that is not, with "-h" among the latter. An empty
// line is valid and means interactive use.
int ParseCommandLine(int argc, char** argv, ConsoleOptions* options, CommandLine* line) {
  *options = ConsoleOptions{};
  *line = CommandLine{};
  int count = argc - 1;  // arguments after the program name
  if (count <= 0) {
    line->interactive = true;
    return 0;
  }
  if (count == 1) {
    // A lone argument is accepted only when it asks for discovery, since an address needs a user
    // or a mode after it.
    if (std::strcmp(argv[1], "-sip") != 0) return -1;
    options->discovery_wanted = true;
    line->interactive = true;
    return 0;
  }
  line->address = argv[1];
  // argv[1] is the address and argv[2] the user, so options start at 3. When "-a" or "-g" stands
  // in the user's place, its value is argv[3] and options start at 4.
  int first_option = 3;
  if (count >= 3 && std::strcmp(argv[2], "-a") == 0) {
    options->token_login = true;
    line->token_index = 3;
    first_option = 4;
  } else if (count >= 3 && std::strcmp(argv[2], "-g") == 0) {
    options->cert_fetch = true;
    options->cert_fetch_path = argv[3];
    first_option = 4;
  } else {
    line->user = argv[2];
  }
  for (int i = first_option; i <= count; ++i) {
    int id = FindOption(argv[i]);
    if (id == kHelp) return -1;
    if (id < 0) {
      // Unknown words are passed over once token login or certificate fetching is in force. In an
      // ordinary login they make the line invalid.
      if (options->token_login || options->cert_fetch) continue;
      return -1;
    }
    const char* value = nullptr;
    if (TakesValue(id)) {
      if (i + 1 > count) return -1;
      value = argv[++i];
    }
    switch (id) {
      case kPort: options->port = std::atoi(value); break;
      case kOtp: options->otp_wanted = true; break;
      case kClear: options->tls_mode = CLEAR_CONN; break;
      case kEncrypted: options->tls_mode = ENCRYPTED_CONN; break;
      case kExponent3: options->rsa_exp3_enabled = true; break;
      case kLegacy: options->legacy_enabled = true; break;
      case kDiscovery: options->discovery_wanted = true; break;
      case kTokenMenu: options->token_menu_enabled = true; break;
      case kToken:
        options->token_login = true;
        // i was already moved to the value, so this is the token's index and not that of "-a".
        line->token_index = i;
        break;
      case kCertFetch:
        options->cert_fetch = true;
        options->cert_fetch_path = value;
        break;
      case kKeyPath: options->key_path = value; options->mutual_tls = true; break;
      case kClientCert: options->client_cert_path = value; options->mutual_tls = true; break;
      case kHsmCert: options->hsm_cert_path = value; options->mutual_tls = true; break;
      case kHardwareLogs: options->hardware_logs_enabled = true; break;
      default: break;
    }
  }
  // Any one of the three paths turns on mutual authentication, which then requires all of them, in
  // whatever order they were given.
  if (options->mutual_tls &&
      (options->key_path == nullptr || options->client_cert_path == nullptr || options->hsm_cert_path == nullptr)) {
    return -1;
  }
  line->interactive = options->discovery_wanted;
  return 0;
}

void PrintUsage() {
  static const char* const kLines[] = {
      "<hsm_ip_address>       ip address of the HSM",
      "<id_user>              name of the user to open a session to the HSM",
      "-e                     open session encrypted (use TLS) - default option",
      "-c                     open session in clear text (do not use TLS)",
      "-p <port>              service port of the HSM to open a session - default 4433",
      "-o                     authentication with an OTP value (2nd factor)",
      "-3                     enable option to use exponent 3 for RSA keys",
      "-l                     enable legacy options",
      "-sip                   search for the nearby HSMs to connect",
      "-g <cert path>         get the HSM's TLS cert and write it to <cert_path>\n"
      "                         in PEM format",
      "-pri <key path>        private key used in mutual authentication, MUST be in\n"
      "                         PEM format. -pri_cert and -hsm_cert MUST be provided",
      "-pri_cer <cert path>   private key's certificate used in mutual\n"
      "                         authentication, in PEM/DER format. -pri and -hsm_cert\n"
      "                         MUST be provided",
      "-hsm_cer <hsm path>    HSM's certificate used in mutual authentication, in\n"
      "                         PEM/DER format. -pri and -pri_cert MUST be provided",
  };
  std::printf("%s\n", "Usage: kelcon <hsm_ip_address> <id_user> [-e/-c] [-p <port>] [-o]");
  for (const char* line : kLines) std::printf("  %s\n", line);
  std::printf("  %s\n\n", "-h                     display this help and exit");
  std::printf("%s\n", "Example:");
  std::printf("       %s\n", "kelcon 10.10.1.1 master -c");
  std::printf("       %s\n", "kelcon 10.10.1.1 master -e 4433");
  std::printf("       %s\n\n", "kelcon 10.10.1.1 master -o");
  std::fflush(stdout);
}

int CompareLibraryVersion(const int32_t a[4], const int32_t b[4]) {
  for (int i = 0; i < 4; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// Rewrites the text in its own buffer. If "Engine" occurs, only that word and up to three after it
// are kept, joined by single spaces. The work is done on a copy because the result may grow.
void FormatFirmwareText(char* text, size_t size) {
  if (size == 0) return;
  // The buffer is terminated before it is read as a string, which costs its last character if it
  // was completely full.
  text[size - 1] = '\0';
  std::string result = text;
  if (const char* engine = std::strstr(text, "Engine"); engine != nullptr) {
    char words[4][33] = {};
    int n = std::sscanf(engine, "%32s %32s %32s %32s", words[0], words[1], words[2], words[3]);
    result.clear();
    for (int i = 0; i < n; ++i) {
      if (i > 0) result += ' ';
      result += words[i];
    }
  }
  // Only the first bar is replaced, adding two characters: "AB|CD" becomes "AB - CD". A result
  // longer than size - 1 is cut to leave room for the terminator.
  if (size_t bar = result.find('|'); bar != std::string::npos) result.replace(bar, 1, " - ");
  size_t n = std::min(result.size(), size - 1);
  std::memcpy(text, result.data(), n);
  text[n] = '\0';
}

uint64_t FirmwareVersionOfInfoText(const char* text, size_t length) {
  return qelvo::ParseHsmInfoFirmwareVersion(text, length);
}

}  // namespace kelcon
