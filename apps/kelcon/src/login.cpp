// Console start and login.
#include "login.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "console_io.h"
#include "options.h"
#include "qelvo_common/version.h"

namespace kelcon {

namespace {

// Turns the command line and the prompts into login records, opens the HSM session with them and
// keeps a salted digest of the password. OpenConsoleSession drives the rest: parse, ask or decode
// the token, initialise the library, then either fetch the certificate or open the session. The
// records live in the shared ConsoleState, but some of their pointers lead into the attempt's
// LoginSecrets, whose destructor clears them. Once DInitialize has succeeded, failing paths call
// DFinalize before they return, so a later attempt can initialise again.
constexpr const char* kHostPrompt = "HSM Zubera IP : ";
constexpr const char* kUserPrompt = "HSM User ID : ";
constexpr int32_t kCertFetchPort = 4433;

// The decoded access token. Kept from the first decode (after which the text on the command line is
// overwritten) until the start is complete, because a failed start step logs in again.
struct AccessToken {
  // The first 16 bytes go into the login record's user field, the last 16 into its password field.
  uint8_t bytes[32] = {};
  bool ready = false;
};
AccessToken& Token() {
  static AccessToken token;
  return token;
}

// Secrets of one login attempt, wiped when it ends whatever the outcome.
struct LoginSecrets {
  char password[17] = {};
  char otp[17] = {};
  char passphrase[129] = {};
  uint8_t* key_file = nullptr;
  uint32_t key_file_len = 0;
  uint8_t* client_cert = nullptr;
  uint32_t client_cert_len = 0;
  uint8_t* hsm_cert = nullptr;
  uint32_t hsm_cert_len = 0;

  LoginSecrets() = default;
  LoginSecrets(const LoginSecrets&) = delete;
  LoginSecrets& operator=(const LoginSecrets&) = delete;
  ~LoginSecrets() {
    WipeMemory(password, sizeof password);
    WipeMemory(otp, sizeof otp);
    WipeMemory(passphrase, sizeof passphrase);
    // DFree overwrites each block before releasing it.
    DFree(key_file);
    DFree(client_cert);
    DFree(hsm_cert);
    // The shared records hold copies of the password and pointers into this object or the blocks
    // just freed. Both are cleared here, or the state would keep the secret and dangling addresses
    // after the attempt.
    ConsoleState& state = State();
    WipeMemory(state.password_record.password, sizeof state.password_record.password);
    WipeMemory(state.token_record.password, sizeof state.token_record.password);
    state.password_record.secret = nullptr;
    state.password_record.secret_len = 0;
    state.cert_data = AUTH_CERT_DATA{};
  }
};

// Zero-fills the field, then copies at most `size` bytes. Text of `size` characters or more fills
// the field without a terminator, so a caller that needs one passes one byte less than the field
// holds.
void CopyField(char* dest, size_t size, const char* text) {
  std::memset(dest, 0, size);
  std::strncpy(dest, text, size);
}

int Cancelled() {
  std::fprintf(stderr, "\n%s\n", kCancelledText);
  return 1;
}

int ReadMutualTlsFile(const char* path, uint8_t** data, uint32_t* length) {
  if (ReadLocalFile(path, data, length) == 0) return 0;
  std::fprintf(stderr, "%s %s\n", kFileOpenErrorText, path);
  return 1;
}

// Closes what a failed login attempt opened.
int FailLogin(HSESSIONCTX* session, const char* text, int32_t code) {
  // OpenConsoleSession nulls the handle before DOpenSession, so null here means no session was
  // made. An existing one is closed while the library is still initialised.
  if (*session != nullptr) DCloseSession(session, 0);
  DFinalize();
  PrintLibError(text, code);
  return code;
}

// Needs the initialised library but no session, and finalises the library on each path. The start
// ends with this result, and the caller's session handle is left untouched.
int FetchHsmCertificate(const char* address, const char* path) {
  uint8_t* pem = nullptr;
  uint32_t pem_len = 0;
  int32_t rv = DGetHSMTLSCert(address, kCertFetchPort, CERT_OUT_PEM, &pem, &pem_len, 0);
  if (rv != 0) {
    PrintLibError("Error exporting certificate.", rv);
    DFinalize();
    return rv;
  }
  int result = WriteLocalFile(path, pem, pem_len, "wb");
  DFree(pem);
  DFinalize();
  if (result != 0) {
    std::fprintf(stderr, "%s %s\n", kFileOpenErrorText, path);
    return result;
  }
  std::printf("\n%s\n\n", "Certificate exported successfully.");
  return 0;
}

// An expired password: offered a change on password logins only. An access token that has expired is
// a failed login: it must never be a way to set its owner's password.
int ChangeExpiredPassword(HSESSIONCTX* session, LoginSecrets* secrets) {
  int answer = AskYesNoDefault("Your password is expired. Do you want to change your password now ([y]/n)?", 1);
  // Declining reports the expiry code itself, so callers see an ordinary failed login.
  if (answer != 1) return FailLogin(session, "Error opening session.", D_ERR_PWD_EXPIRED);
  std::printf("\n");
  char new_password[17] = {};
  int result = ReadNewPassword(new_password, sizeof new_password);
  if (result != 0) {
    DCloseSession(session, 0);
    DFinalize();
    return result;
  }
  // Works on the session that DOpenSession delivered together with the expiry code. After a
  // successful change that same session stays open and becomes the login session.
  int32_t rv = DSetUserParam(*session, UP_PASSWORD, new_password, static_cast<uint32_t>(std::strlen(new_password)), 0);
  if (rv != 0) {
    WipeMemory(new_password, sizeof new_password);
    std::printf("\n\n");
    return FailLogin(session, "Error changing user password.", rv);
  }
  std::printf("\n\n%s\n\n", "Password changed successfully.");
  // The new password replaces the old one so that RememberLoginPassword later digests the one now
  // in force. Both buffers are 17 bytes.
  std::memcpy(secrets->password, new_password, sizeof new_password);
  WipeMemory(new_password, sizeof new_password);
  return 0;
}

int AskHostAndUser(ConsoleState& state) {
  ConsoleOptions& options = state.options;
  AUTH_DATA& record = state.password_record;
  std::printf("\n");
  bool discover = options.discovery_wanted;
  if (!discover) {
    // A nonzero result from the host prompt leads to discovery instead of cancelling; the user
    // prompt further down has no such fallback.
    discover = ReadInputLine(kHostPrompt, record.host, sizeof record.host) != 0;
  } else {
    std::printf("%s\n", kHostPrompt);
  }
  if (discover) {
    std::memset(record.host, 0, sizeof record.host);
    char host[16] = {};
    if (DiscoverHsm(host) != 0 || host[0] == '\0') return Cancelled();
    // The field was just zeroed and the copy stops one byte short of it, so the host keeps a
    // terminating zero.
    CopyField(record.host, sizeof record.host - 1, host);
  }
  char user[17] = {};
  if (ReadInputLine(kUserPrompt, user, sizeof user) != 0) return Cancelled();
  CopyField(record.user, sizeof record.user, user);
  // Typing host and user turns on the one-time password prompt that follows; with both on the
  // command line, the parsed options decide.
  options.otp_wanted = true;
  return 0;
}

int PrepareAccessToken(char** argv, int index) {
  AccessToken& token = Token();
  // Must come before the decoding: on a second attempt the argument text is already overwritten
  // and could not be decoded again.
  if (token.ready) return 0;
  if (DecodeAccessToken(argv[index], token.bytes) != 0) {
    std::fprintf(stderr, "\n%s\n", "Invalid access token.");
    return -1;
  }
  token.ready = true;
  // The token is a bearer secret: keep it out of the process's argument text.
  WipeMemory(argv[index], std::strlen(argv[index]));
  return 0;
}

}  // namespace

int DecodeAccessToken(const char* text, uint8_t token[32]) {
  uint8_t decoded[64] = {};
  uint32_t length = sizeof decoded;
  size_t text_len = std::strlen(text);
  int result = -1;
  // 32 bytes take 44 base64 characters with padding. The cap of 64 characters limits the result to
  // 48 bytes, which fits `decoded`, and `token` is written only when exactly 32 came out.
  if (text_len <= 64 && DBase642ByteArray(text, static_cast<uint32_t>(text_len), decoded, &length) != nullptr &&
      length == 32) {
    std::memcpy(token, decoded, 32);
    result = 0;
  }
  WipeMemory(decoded, sizeof decoded);
  return result;
}

int DiscoverHsm(char* host) {
  HSM_SERVER_INFO* list = nullptr;
  uint32_t count = 0;
  int32_t rv = DFindHSM(2, QX_FIND_FILTER_TYPE_ALL, &list, &count, 0);
  if (rv != 0) {
    DFree(list);
    return rv;
  }
  if (count == 0 || list == nullptr) {
    std::printf("\n%s\n", "No HSMs were found.");
    DFree(list);
    return 1;
  }
  std::printf("\n");
  for (uint32_t i = 0; i < count; ++i) std::printf(" %u - %s\n", i + 1, list[i].address);
  std::printf("\n%s : ", "Select a HSM to connect");
  int choice = 0;
  int result = ReadOptionNumber(1, static_cast<int>(count), &choice);
  if (result == 0) {
    // Choices count from 1, so option 1 is list[0]. The whole address field is copied, so `host`
    // must be at least that large; its last byte is then forced to zero.
    std::memcpy(host, list[choice - 1].address, sizeof list[choice - 1].address);
    host[sizeof list[choice - 1].address - 1] = '\0';
  }
  DFree(list);
  return result;
}

// Asks for the hash size first, allocates that much, then reads the value into it. The outputs are
// set only on success, when the block passes to the caller; a failed read frees it here. A result
// of 1 means the allocation failed. Once created, the hash context is destroyed whatever the
// outcome.
int32_t HashLoginPassword(HSESSIONCTX session, uint32_t alg_id, const uint8_t* input, uint32_t input_len,
                          uint8_t** digest, uint32_t* digest_len, uint32_t flags) {
  HHASHCTX hash = nullptr;
  int32_t rv = DCreateHash(session, alg_id, nullptr, flags, &hash);
  if (rv != 0) return rv;
  uint32_t size = 0;
  uint32_t size_len = sizeof size;
  rv = DHashData(hash, input, input_len, 0);
  if (rv == 0) rv = DGetHashParam(hash, DHP_HASH_SIZE, reinterpret_cast<uint8_t*>(&size), &size_len, 0);
  if (rv == 0) {
    auto* value = static_cast<uint8_t*>(DAlloc(size));
    if (value == nullptr) {
      rv = 1;
    } else {
      uint32_t value_len = size;
      rv = DGetHashParam(hash, DHP_HASH_VALUE, value, &value_len, 0);
      if (rv == 0) {
        *digest = value;
        *digest_len = value_len;
      } else {
        DFree(value);
      }
    }
  }
  DDestroyHash(&hash);
  return rv;
}

bool IsHsmFirmwareAtLeast(HSESSIONCTX session, const char* minimum, int32_t* code) {
  char text[HI_HSM_INFO_LEN] = {};
  uint32_t length = sizeof text;
  int32_t final_flag = 0;
  int32_t rv = DGetHsmInfo(session, &final_flag, HI_HSM_INFO, reinterpret_cast<uint8_t*>(text), &length, 0);
  if (code != nullptr) *code = rv;
  if (rv != 0) return false;
  // The length comes back from the library, so it is capped at the buffer before the text is
  // parsed.
  uint64_t version = FirmwareVersionOfInfoText(text, std::min<size_t>(length, sizeof text));
  return qelvo::CompareVersionNumbers(qelvo::ParseVersionNumber(minimum), version) >= 0;
}

// Needs an open session, since each gate makes its own inquiry. A failed inquiry leaves its gate
// false, so a feature stays off when the firmware is unknown.
void ApplyFirmwareGates(HSESSIONCTX session) {
  ConsoleOptions& options = Options();
  int32_t code = 0;
  options.fw_key_info_extras = IsHsmFirmwareAtLeast(session, "3.10.0.0", &code) && code == 0;
  options.fw_ecx_keys = IsHsmFirmwareAtLeast(session, "4.0.0.0", &code) && code == 0;
  options.fw_object_metadata = IsHsmFirmwareAtLeast(session, "3.9.0.0", &code) && code == 0;
  options.fw_object_backup = IsHsmFirmwareAtLeast(session, "3.9.0.2", &code) && code == 0;
}

// Call this only when no further login attempt can follow: PrepareAccessToken has overwritten the
// argument text, so the token cannot be recovered afterwards.
void ForgetAccessToken() {
  WipeMemory(Token().bytes, sizeof Token().bytes);
  Token().ready = false;
}

// Each call resets the login records, so it can be repeated after a failed start. Host, user,
// passphrase and password are asked for before DInitialize, so cancelling one of them needs no
// library cleanup.
int OpenConsoleSession(HSESSIONCTX* session, int argc, char** argv) {
  ConsoleState& state = State();
  ConsoleOptions& options = state.options;
  CommandLine line;
  state.password_record = AUTH_DATA{};
  state.token_record = AUTH_DATA{};
  state.cert_data = AUTH_CERT_DATA{};
  if (ParseCommandLine(argc, argv, &options, &line) != 0) {
    PrintUsage();
    return -1;
  }
  AUTH_DATA& record = state.password_record;
  record.port = options.port;
  record.sub_mode = AUTH_SUBMODE_PASSWORD;
  state.token_record.port = options.port;
  if (options.token_login && PrepareAccessToken(argv, line.token_index) != 0) return -1;

  // Must stay alive until DOpenSession has returned, because the record's secret and cert_data
  // point into it. Its destructor covers the many early returns below.
  LoginSecrets secrets;
  if (!options.token_login && !options.cert_fetch) {
    if (line.interactive) {
      if (int rv = AskHostAndUser(state); rv != 0) return rv;
    } else {
      std::printf("\n%s%s", kHostPrompt, line.address);
      std::printf("\n%s%s", kUserPrompt, line.user);
      std::snprintf(record.host, sizeof record.host, "%s", line.address);
      CopyField(record.user, sizeof record.user, line.user);
      std::printf("\n");
    }
    if (options.mutual_tls) {
      if (ReadMutualTlsFile(options.key_path, &secrets.key_file, &secrets.key_file_len) != 0 ||
          ReadMutualTlsFile(options.client_cert_path, &secrets.client_cert, &secrets.client_cert_len) != 0 ||
          ReadMutualTlsFile(options.hsm_cert_path, &secrets.hsm_cert, &secrets.hsm_cert_len) != 0) {
        return 1;
      }
      std::printf("%s :", "Private key password");
      if (ReadPassword(secrets.passphrase, sizeof secrets.passphrase) == kPasswordCancelled) return Cancelled();
      std::printf("\n");
      state.cert_data.key_pem = secrets.key_file;
      state.cert_data.key_pem_len = secrets.key_file_len;
      state.cert_data.key_passphrase = secrets.passphrase;
      state.cert_data.client_cert = secrets.client_cert;
      state.cert_data.client_cert_len = secrets.client_cert_len;
      state.cert_data.hsm_cert = secrets.hsm_cert;
      state.cert_data.hsm_cert_len = secrets.hsm_cert_len;
      record.secret = &state.cert_data;
      record.secret_len = sizeof state.cert_data;
      record.sub_mode = AUTH_SUBMODE_CERT;
      options.tls_mode = ENCRYPTED_CONN;
    }
    std::printf("%s :", "HSM User Password");
    if (ReadPassword(secrets.password, sizeof secrets.password) == kPasswordCancelled) return Cancelled();
    if (options.otp_wanted) {
      std::printf("\n");
      // Only a zero result makes this a one-time password login; otherwise the sub-mode and secret
      // set earlier stay.
      if (ReadInputLine("OTP [optional, ENTER for none] : ", secrets.otp, sizeof secrets.otp) == 0) {
        record.sub_mode = AUTH_SUBMODE_OTP;
        record.secret = secrets.otp;
        record.secret_len = static_cast<uint32_t>(std::strlen(secrets.otp));
      }
    }
  }

  if (int32_t rv = DInitialize(0); rv != 0) {
    PrintLibError("Error initializing library.", rv);
    return rv;
  }
  if (options.cert_fetch) return FetchHsmCertificate(line.address, options.cert_fetch_path);

  AUTH_DATA& token_record = state.token_record;
  if (options.token_login) {
    std::snprintf(token_record.host, sizeof token_record.host, "%s", line.address);
    // The halves are binary and may contain zero bytes, which would stop a string copy.
    std::memcpy(token_record.user, Token().bytes, 16);
    std::memcpy(token_record.password, Token().bytes + 16, 16);
    std::memcpy(record.user, Token().bytes, 16);
    std::printf("\n%s%s", kHostPrompt, line.address);
    std::printf("\n%s%s", kUserPrompt, kTokenUserMark);
    std::printf("\n\n%s", "Using access token authentication.");
  } else {
    // Copies the full size of the record's field, which therefore must not exceed the 17-byte
    // source. The LoginSecrets destructor wipes this copy too.
    std::memcpy(record.password, secrets.password, sizeof record.password);
  }

  std::printf("\n\n%s\n\n", "Connecting...");
  // The open can block while connecting, so the buffered text is pushed out first.
  std::fflush(stdout);
  *session = nullptr;
  // One-time password and mutual TLS do not change the authentication type: they travel as
  // sub_mode and secret inside the AUTH_USER_PWD_EX record.
  int32_t rv = options.token_login ? DOpenSession(session, AUTH_ACCESS_TOKEN, &token_record, AUTH_DATA_BASE_LEN,
                                                  static_cast<uint32_t>(options.tls_mode) | LB_BYPASS)
                                   : DOpenSession(session, AUTH_USER_PWD_EX, &record, sizeof record,
                                                  static_cast<uint32_t>(options.tls_mode) | LB_BYPASS);
  // A successful change falls through with the session still open. For a token login the same code
  // goes to the failure branch.
  if (rv == D_ERR_PWD_EXPIRED && !options.token_login) {
    if (int result = ChangeExpiredPassword(session, &secrets); result != 0) return result;
  } else if (rv != 0) {
    return FailLogin(session, "Error opening session.", rv);
  }

  if (!options.token_login) {
    // If the digest cannot be made, the session is closed and the login fails, so a password login
    // that returns 0 has login_salt and login_digest set.
    rv = RememberLoginPassword(*session, secrets.password);
    if (rv != 0) return FailLogin(session, "Error opening session.", rv);
  }
  return 0;
}

// A later comparison must rebuild the same 37 bytes with the stored salt, or the digests will not
// match.
int32_t LoginPasswordDigest(HSESSIONCTX session, const char* password, const uint8_t salt[20], uint8_t digest[20]) {
  // The password's first 16 bytes (zero-padded), the salt, and one zero byte.
  uint8_t input[37] = {};
  // A 5-character password fills bytes 0 to 4 and leaves 5 to 15 zero; a longer one is cut at 16,
  // where the salt begins. The salt ends at byte 35, and byte 36 stays zero.
  std::memcpy(input, password, std::min<size_t>(std::strlen(password), 16));
  std::memcpy(input + 16, salt, 20);
  uint8_t* value = nullptr;
  uint32_t value_len = 0;
  // Computed here: the password never travels to the HSM as hash input.
  int32_t rv = HashLoginPassword(session, ALG_SHA1, input, sizeof input, &value, &value_len, D_OFFLINE_HASH);
  WipeMemory(input, sizeof input);
  if (rv != 0) return rv;
  std::memset(digest, 0, 20);
  // SHA-1 gives exactly 20 bytes; the minimum keeps any other length from overrunning either
  // buffer.
  std::memcpy(digest, value, std::min<uint32_t>(value_len, 20));
  DFree(value);
  return 0;
}

// Works in local buffers and stores salt and digest together at the end, so a failure on the way
// leaves the previous pair intact and matching. A fresh salt gives the same password a different
// digest at the next login.
int32_t RememberLoginPassword(HSESSIONCTX session, const char* password) {
  ConsoleOptions& options = Options();
  uint8_t salt[20];
  int32_t rv = DGetRandom(session, salt, sizeof salt);
  if (rv != 0) return rv;
  uint8_t digest[20];
  rv = LoginPasswordDigest(session, password, salt, digest);
  if (rv != 0) return rv;
  std::memcpy(options.login_salt, salt, sizeof salt);
  std::memcpy(options.login_digest, digest, sizeof digest);
  return 0;
}

}  // namespace kelcon
