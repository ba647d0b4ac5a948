// Certificate requests: PKCS #10 with a typed or default subject, and the card schemes' EMV requests.
#include <cstdio>
#include <cstring>
#include <string>

#include "console_io.h"
#include "handlers.h"
#include "objects/key_details.h"
#include "options.h"
#include "qelvolib.h"
#include "shared/key_readers.h"
#include "shared/output.h"
#include "shared/screen.h"
#include "transfer/transfer_common.h"

namespace kelcon {

namespace {

// "/CN=<user>_<key>", or for another user's key "owner/key" "/CN=owner_key".
std::string DefaultSubject(const std::string& key) {
  // A name with a slash already carries its owner, so the logged-in user is left out. The slash
  // becomes an underscore because in this form of DN a slash starts a new field: "ana/k1" gives
  // "/CN=ana_k1". Only the first slash is replaced.
  size_t slash = key.find('/');
  if (slash != std::string::npos) {
    std::string name = key;
    name[slash] = '_';
    return "/CN=" + name;
  }
  // After an access-token login the user field is half of the token: a request, which others read, names the
  // key alone.
  if (Options().token_login) return "/CN=" + key;
  return "/CN=" + std::string(State().user) + "_" + key;
}

int32_t Pkcs10RequestHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char key[50] = {};
  if (ReadObjectName("Private Key name (HSM): ", key, sizeof key) != 0) return 1;
  char dn[2049] = {};
  std::string subject;
  // The limit is one less than the buffer, which keeps room for the terminator. A result of 2
  // means the text was too long, 1 means ENTER alone, and `typed` is still in scope in the else
  // branch, where it picks the subject.
  if (int typed = ReadInputLineLimited("DN (ENTER for default, /CN=<user_id>_<key_id>): ", dn, sizeof dn - 1); typed == 2) {
    std::fprintf(stderr, "\n%s\n", "Invalid DN length.");
    return 1;
  } else {
    subject = typed == 1 ? DefaultSubject(key) : std::string(dn);
  }
  std::printf("%s :\n", "Hash");
  std::printf(" 1 - %s\n 2 - %s\n 3 - %s\n 4 - %s\n 5 - %s\n 6 - %s\n", "Default", "SHA-1", "SHA-224", "SHA-256",
              "SHA-384", "SHA-512");
  std::printf("%s : ", "Option");
  int hash = 0;
  if (int rv = ReadOptionNumber(1, 6, &hash); rv != 0) {
    PrintCancelled();
    return rv;
  }
  uint8_t* request = nullptr;
  uint32_t request_len = 0;
  // The menu counts from 1 and the library's hash argument from 0, so option 4, SHA-256, is sent
  // as 3. The menu lines must therefore stay in the order of the library's values.
  int32_t rv = DGeneratePKCS10CSR(session, key, 0, subject.c_str(), CERT_OUT_PEM, &request_len, &request,
                                  static_cast<uint32_t>(hash - 1));
  if (rv != 0) {
    PrintLibError("Error exporting key.", rv);
    return rv;
  }
  int out = OutputBufferDefault(request, request_len, kPrintChars);
  // The library allocated the request, so it is released here, before the output result is looked
  // at, and both outcomes free it.
  DFree(request);
  if (out == 0) PrintExported();
  return out;
}

// What differs between the schemes, so that one handler serves them all. The lengths are in bytes,
// while the prompts give the count of hex digits: a `second_len` of 4 is asked for as 8 digits.
struct EmvScheme {
  const char* name;
  const char* first_prompt;
  const char* second_prompt;  // null: no second field
  size_t second_len;
  size_t hash_len;            // 0: none
  const char* request_ext;
  const char* hash_ext;
};

// The order must match the menu in EmvRequestHandler, which takes row `type - 1` and also sends
// `type` itself to the library.
constexpr EmvScheme kSchemes[] = {
    {"Visa", "Tracking Number(6) : ", "Service ID(8) : ", 4, 20, ".INP", ".hash"},
    {"MasterCard", "Cert. Serial Number(6) : ", "Issuer Public Key File Index(6) : ", 3, 28, ".SIP", ".HIP"},
    {"ELO", "Key ID(6) : ", nullptr, 0, 0, ".CSR", nullptr},
    {"JCB", "Cert. Serial Number(6) : ", "Issuer Public Key File Index(6) : ", 3, 0, "", nullptr},
};

// The length is checked first, so the loop reads exactly four characters. The year may be any two
// digits: "1226" gives month 12 and passes, "1326" gives 13 and fails.
bool IsMonthAndYear(const char* text) {
  if (std::strlen(text) != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  int month = (text[0] - '0') * 10 + (text[1] - '0');
  return month >= 1 && month <= 12;
}

int32_t EmvRequestHandler(HSESSIONCTX session, MenuItem* item) {
  constexpr int kWidth = 25;
  PrintScreenHead(item);
  char key[33] = {};
  if (ReadObjectName("Key Name (HSM) : ", key, sizeof key) != 0) return 1;
  std::printf("\n");
  PrintKeyFlags(session, key, kWidth);
  PrintKeyTypeInfo(session, key, kWidth);
  std::printf("\n%s \n", "CSR type : ");
  std::printf(" 1 - %s\n 2 - %s\n 3 - %s\n 4 - %s\n", "Visa", "MasterCard", "ELO", "JCB");
  std::printf("%s : ", "Option");
  int type = 0;
  if (int rv = ReadOptionNumber(1, 4, &type); rv != 0) {
    PrintCancelled();
    return rv;
  }
  const EmvScheme& scheme = kSchemes[type - 1];
  uint8_t first[3] = {};
  // Sized for the longest `second_len` in the table, 4. A scheme without a second field leaves it
  // zeroed, and it is still passed to the library.
  uint8_t second[4] = {};
  uint8_t issuer[4] = {};
  if (ReadHexBytes(scheme.first_prompt, first, sizeof first) != 0) return PrintCancelled();
  if (scheme.second_prompt != nullptr && ReadHexBytes(scheme.second_prompt, second, scheme.second_len) != 0) {
    return PrintCancelled();
  }
  if (ReadHexBytes("Issuer ID(BIN)(8) : ", issuer, sizeof issuer) != 0) return PrintCancelled();
  char expiry[8] = {};
  // A badly formed date is asked for again, while a nonzero result from the reader leaves the
  // screen.
  for (;;) {
    if (ReadInputLine("Cert. Exp. Date(MMYY) : ", expiry, sizeof expiry) != 0) return PrintCancelled();
    if (IsMonthAndYear(expiry)) break;
    std::fprintf(stderr, "\n%s\n\n", "Invalid input. Must be the month and the year as MMYY.");
  }
  EMV_CSR_DATA request{};
  // Must hold the longest `hash_len` in the table, 28.
  uint8_t hash[28] = {};
  if (int32_t rv = DGenerateEMV_CSREx(session, static_cast<uint32_t>(type), key, first, second, issuer,
                                      reinterpret_cast<const uint8_t*>(expiry), &request, hash, 0);
      rv != 0) {
    PrintLibError("Error exporting key.", rv);
    return rv;
  }
  // Declared only once the library has succeeded, so each return below, including a cancelled file
  // prompt, frees the request data.
  struct Release {
    EMV_CSR_DATA* request;
    ~Release() { DFree(request->data); }
  } release{&request};
  char name[kLocalPathSize] = {};
  if (int typed = ReadLocalPath("File (local) : ", name); typed != 0) return typed == 1 ? PrintCancelled() : 1;
  // The extensions are added to the typed name, which must leave room for them.
  if (std::strlen(name) + 5 >= sizeof name) {
    std::fprintf(stderr, "%s\n", "Invalid file name length.");
    return 1;
  }
  std::string request_path = std::string(name) + scheme.request_ext;
  if (WriteLocalFile(request_path.c_str(), request.data, request.len, "wb") != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", kFileOpenErrorText);
    return 1;
  }
  // This hash is written as text, five characters a byte with a trailing space: 0x0A becomes "0x0A
  // ", and 20 bytes make 100 characters.
  if (scheme.hash_len == 20) {
    std::string text;
    char byte[8];
    for (size_t i = 0; i < scheme.hash_len; ++i) {
      std::snprintf(byte, sizeof byte, "0x%02X ", hash[i]);
      text += byte;
    }
    if (WriteLocalFile((std::string(name) + scheme.hash_ext).c_str(), text.data(), text.size(), "wb") != 0) {
      std::fprintf(stderr, "%s\n", kFileOpenErrorText);
      return 1;
    }
  } else if (scheme.hash_len == 28) {
    // The 28-byte hash is written as raw bytes. A `hash_len` of 0 matches neither branch, so a
    // null `hash_ext` is never added to a string.
    if (WriteLocalFile((std::string(name) + scheme.hash_ext).c_str(), hash, scheme.hash_len, "wb") != 0) {
      std::fprintf(stderr, "%s\n", kFileOpenErrorText);
      return 1;
    }
  }
  PrintExported();
  return 0;
}

}  // namespace

REGISTER_CONSOLE_HANDLER("export.pkcs10_csr", Pkcs10RequestHandler);
REGISTER_CONSOLE_HANDLER("export.emv_csr", EmvRequestHandler);

}  // namespace kelcon
