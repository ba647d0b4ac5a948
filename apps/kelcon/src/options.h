// The console's run-wide state: the options of its command line, the login records and what the login
// learnt (permission mask, firmware gates, the digest of the login password).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qelvolib.h"

namespace kelcon {

inline constexpr int32_t kDefaultPort = 4433;

struct ConsoleOptions {
  int32_t tls_mode = ENCRYPTED_CONN;  // ENCRYPTED_CONN or CLEAR_CONN; the session flags before LB_BYPASS
  int32_t port = kDefaultPort;
  bool otp_wanted = false;
  bool rsa_exp3_enabled = false;
  bool legacy_enabled = false;
  bool discovery_wanted = false;
  bool token_menu_enabled = false;
  bool token_login = false;
  bool cert_fetch = false;
  const char* cert_fetch_path = nullptr;
  bool mutual_tls = false;
  const char* key_path = nullptr;
  const char* client_cert_path = nullptr;
  const char* hsm_cert_path = nullptr;
  bool hardware_logs_enabled = false;
  bool fw_key_info_extras = false;  // firmware 3.10.0.0 or later
  bool fw_ecx_keys = false;         // firmware 4.0.0.0 or later
  bool fw_object_metadata = false;  // firmware 3.9.0.0 or later
  bool fw_object_backup = false;    // firmware 3.9.0.2 or later
  uint8_t login_salt[20] = {};
  uint8_t login_digest[20] = {};
};

// What the command line named besides the options.
struct CommandLine {
  const char* address = nullptr;  // first argument (two or more arguments)
  const char* user = nullptr;     // second argument, unless it is "-a" or "-g"
  int token_index = 0;            // index in argv of the base64 access token ("-a"), 0 when none
  bool interactive = false;       // the address and the user are asked for
};

// The login records and the run-wide options: one of each for the process.
struct ConsoleState {
  ConsoleOptions options;
  AUTH_DATA password_record{};
  AUTH_DATA token_record{};
  AUTH_CERT_DATA cert_data{};
  uint32_t acl = 0;  // the logged-in user's permission mask
  char user[17] = {};
};
ConsoleState& State();
inline ConsoleOptions& Options() { return State().options; }

// How the logged-in user is shown on screen: an access token's user field is half of the token, so a token
// login shows this mark instead of any of its bytes.
inline constexpr const char* kTokenUserMark = "(access token)";
inline const char* ShownUser() { return Options().token_login ? kTokenUserMark : State().user; }

// One row of the option table.
struct ConsoleOption {
  int32_t id;
  const char* text;
};
inline constexpr int kOptionCount = 16;
extern const ConsoleOption kOptionTable[kOptionCount];

// Reads the command line into `options` (reset first) and `line`: 0, or -1 for a usage error. Prints
// nothing; the caller prints the usage text.
int ParseCommandLine(int argc, char** argv, ConsoleOptions* options, CommandLine* line);

// The usage text on standard output.
void PrintUsage();

// Compares two four-part versions, first part first: -1, 0 or 1 at the first part that differs.
int CompareLibraryVersion(const int32_t a[4], const int32_t b[4]);

// Shortens the HSM's information text in place for the header line: from "Engine" the next four words
// (at most 32 characters each) joined by single blanks, and the first "|" becomes " - ".
void FormatFirmwareText(char* text, size_t size);

// Firmware version number of an HSM information text (0 when it names none).
uint64_t FirmwareVersionOfInfoText(const char* text, size_t length);

}  // namespace kelcon
