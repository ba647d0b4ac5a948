// Slot and token information, read from the HSM.
#include "token.h"

#include "entry.h"
#include "provider.h"

#include <cstring>
#include <string>


using namespace qelvop11;

namespace {

// Both default texts are also copied with a plain memcpy over 32-byte fields in ReadTokenFields,
// so neither may grow beyond 32 bytes.
constexpr const char *kDefaultLabel = "Zubera HSM";
constexpr const char *kDefaultManufacturer = "Zubera networks";
constexpr CK_FLAGS kTokenFlags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
constexpr CK_FLAGS kSlotFlags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
constexpr uint32_t kMaxTextAttribute = 2048;

// One text attribute of the token information (up to its first NUL).
int32_t ReadText(HOBJMETACTX meta, uint32_t option, std::string &out) {
  std::string buffer(kMaxTextAttribute, '\0');
  // The length goes in as the capacity of the buffer and comes back as the length of the value.
  uint32_t len = kMaxTextAttribute;
  int32_t code = DGetHSMP11InfoAttr(meta, option, buffer.data(), &len, 0);
  if (code != 0) return code;
  // The clamp keeps a reported length above the capacity from growing the string. The cut at the
  // first NUL then drops a terminator counted in the length: "1.2" reported as 4 bytes becomes a
  // text of 3. `out` is assigned only on success.
  buffer.resize(std::min<uint32_t>(len, kMaxTextAttribute));
  out = buffer.substr(0, strnlen(buffer.data(), buffer.size()));
  return 0;
}

// A text that fits its field is copied over blanks; a longer one leaves the field blank (a cut label
// would name something else).
int32_t ReadTextField(HOBJMETACTX meta, uint32_t option, CK_UTF8CHAR *field, size_t width) {
  std::string text;
  int32_t code = ReadText(meta, option, text);
  if (code != 0) return code;
  PadText(field, width, text.size() <= width ? text : std::string_view{});
  return 0;
}

// Fills what is not asked of the HSM. P11HSM2TokenInfo calls it whether or not the read worked, so
// these values are the same in both cases.
void SetFixedFields(CK_TOKEN_INFO &info) {
  PadText(info.model, sizeof info.model, "");  // text fields are blank-padded, never NUL-filled
  info.flags = kTokenFlags;
  // For the maximum counts, 0 is Cryptoki's CK_EFFECTIVELY_INFINITE: no practical limit.
  info.ulMaxSessionCount = 0;
  info.ulSessionCount = 0;
  info.ulMaxRwSessionCount = 0;
  info.ulRwSessionCount = 0;
  // Matches the 16-byte password limit that SetPinAsPassword applies to a plain PIN.
  info.ulMaxPinLen = 16;
  info.ulMinPinLen = 0;
  info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
}

// Reads the attributes one by one and stops at the first failure, so `info` may be partly filled
// when the code is not 0; P11HSM2TokenInfo then puts defaults over the label, manufacturer and
// versions. The comma in each failure return logs first and then yields the code.
int32_t ReadTokenFields(HOBJMETACTX meta, CK_TOKEN_INFO &info) {
  constexpr const char *kTag = "P11HSM2TokenInfo";
  int32_t code = ReadTextField(meta, HSM_P11_LABEL, info.label, sizeof info.label);
  if (code != 0) return LogLibError(kTag, code, "Failed to retrieve HSM P11 Info(LABEL)."), code;
  // A leading blank stands for an empty label, or for one too long for the field, which
  // ReadTextField leaves blank. The default is copied without its NUL, so the rest of the field
  // keeps its blanks.
  if (info.label[0] == ' ') std::memcpy(info.label, kDefaultLabel, std::strlen(kDefaultLabel));
  code = ReadTextField(meta, HSM_P11_MANUFACTURER_ID, info.manufacturerID, sizeof info.manufacturerID);
  if (code != 0) return LogLibError(kTag, code, "Failed to retrieve HSM P11 Info(MANUFACTURER ID)."), code;
  if (info.manufacturerID[0] == ' ') {
    std::memcpy(info.manufacturerID, kDefaultManufacturer, std::strlen(kDefaultManufacturer));
  }
  code = ReadTextField(meta, HSM_P11_SERIAL_NUMBER, info.serialNumber, sizeof info.serialNumber);
  if (code != 0) return LogLibError(kTag, code, "Failed to retrieve HSM P11 Info(SERIAL NUMBER)."), code;
  code = ReadTextField(meta, HSM_P11_UTC_TIME, info.utcTime, sizeof info.utcTime);
  if (code != 0) return LogLibError(kTag, code, "Failed to retrieve HSM P11 Info(UTC TIME)."), code;
  std::string text;
  code = ReadText(meta, HSM_P11_FIRMWARE_VERSION, text);
  if (code != 0) return LogLibError(kTag, code, "Failed to retrieve HSM P11 Info(FIRMWARE VERSION)."), code;
  info.firmwareVersion = ParseVersionText(text);
  code = ReadText(meta, HSM_P11_HARDWARE_VERSION, text);
  if (code != 0) return LogLibError(kTag, code, "Failed to retrieve HSM P11 Info(HARDWARE VERSION)."), code;
  info.hardwareVersion = ParseVersionText(text);
  return 0;
}

// The order of the checks decides the answer when several things are wrong: not initialized comes
// before a wrong slot, and that before a null pointer.
CK_RV CheckSlotArgs(const char *tag, CK_SLOT_ID slotID, const void *pInfo, const char *null_message) {
  if (CK_RV rv = Provider::Get().CheckInit(); rv != CKR_OK) {
    Log(kLogError, tag, "CryptoKi not initialized.");
    return rv;
  }
  if (slotID != kSlotId) {
    Log(kLogError, tag, "Invalid slot ID.");
    return CKR_SLOT_ID_INVALID;
  }
  if (pInfo == nullptr) {
    Log(kLogError, tag, "%s", null_message);
    return CKR_ARGUMENTS_BAD;
  }
  return CKR_OK;
}

}  // namespace

namespace qelvop11 {

// Reads the first two numbers of a dotted version and ignores the rest: "2.13.5" gives {2, 13} and
// "7" gives {7, 0}. Each part is judged alone, and one that is empty, not purely digits or above
// 255 becomes 0, so "300.1" gives {0, 1}.
CK_VERSION ParseVersionText(std::string_view text) {
  auto number = [](std::string_view part) -> CK_BYTE {
    unsigned value = 0;
    if (part.empty()) return 0;
    for (char c : part) {
      if (c < '0' || c > '9') return 0;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Testing after every digit keeps `value` from overflowing on long input: it never exceeds
      // 2559 before the test.
      if (value > 255) return 0;
    }
    return static_cast<CK_BYTE>(value);
  };
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return {number(text), 0};
  std::string_view rest = text.substr(dot + 1);
  return {number(text.substr(0, dot)), number(rest.substr(0, rest.find('.')))};
}

// Fills `info` in every case, with defaults when the HSM cannot be read, and returns the library's
// code so that the caller can tell the two apart.
int32_t P11HSM2TokenInfo(CK_TOKEN_INFO &info) {
  constexpr const char *kTag = "P11HSM2TokenInfo";
  LogEntry(kTag, "TokenInfo: %p", static_cast<void *>(&info));
  std::memset(&info, 0, sizeof info);
  Provider &p = Provider::Get();
  Credentials credentials = p.CopyCredentials();
  HSESSIONCTX session = nullptr;
  HOBJMETACTX meta = nullptr;
  // The anonymous login lets token information be read before C_Login. The stored credentials are
  // still passed, since the open takes its connection data and flags from them.
  int32_t code = DOpenSession(&session, AUTH_ANONYMOUS, &credentials.auth, AUTH_DATA_BASE_LEN,
                              p.SessionFlags(credentials) | CACHE_BYPASS);
  // Wiped right after the open, before its result is looked at, so the copied password does not
  // linger on the failure path either.
  credentials.Wipe();
  if (code != 0) {
    LogLibError(kTag, code, "Failed to anonymously connect to HSM.");
  } else if ((code = DGetHSMP11Info(session, &meta, 0)) != 0) {
    LogLibError(kTag, code, "Failed to retrieve HSM P11 Info.");
  } else {
    code = ReadTokenFields(meta, info);
  }
  SetFixedFields(info);
  // Any nonzero code brings in the defaults, so no half-read label or version is reported. Both
  // callers treat only a negative code as a lost device; with a positive one they answer CKR_OK
  // and show these defaults.
  if (code != 0) {
    PadText(info.label, sizeof info.label, kDefaultLabel);
    PadText(info.manufacturerID, sizeof info.manufacturerID, kDefaultManufacturer);
    info.firmwareVersion = {0, 0};
    info.hardwareVersion = {0, 0};
  }
  // Released before the session it was obtained from is closed.
  if (meta != nullptr) DDestroyHSMP11Info(&meta, 0);
  if (session != nullptr) DCloseSession(&session, 0);
  LogResult(kTag, "%d", code);
  return code;
}

}  // namespace qelvop11

extern "C" CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  constexpr const char *kTag = "C_GetSlotInfo";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "slotID: %lu pInfo: %p", slotID, static_cast<void *>(pInfo));
    if (CK_RV rv = CheckSlotArgs(kTag, slotID, pInfo, "Invalid arguments. pInfo cannot be NULL."); rv != CKR_OK) {
      return LogReturn(kTag, rv);
    }
    // Left uninitialized because P11HSM2TokenInfo clears it first. Working on a local copy means
    // `pInfo` stays untouched when the device is reported as removed.
    CK_TOKEN_INFO token;
    int32_t code = P11HSM2TokenInfo(token);
    if (code < 0) return LogReturn(kTag, CKR_DEVICE_REMOVED);
    PadText(pInfo->slotDescription, sizeof pInfo->slotDescription, kDefaultLabel);
    // Already padded with blanks, and as wide as the slot's field in Cryptoki, so the bytes can be
    // copied as they are.
    std::memcpy(pInfo->manufacturerID, token.manufacturerID, sizeof pInfo->manufacturerID);
    pInfo->flags = kSlotFlags;
    pInfo->hardwareVersion = token.hardwareVersion;
    pInfo->firmwareVersion = token.firmwareVersion;
    return LogReturn(kTag, CKR_OK);
  });
}

extern "C" CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  constexpr const char *kTag = "C_GetTokenInfo";
  return Guarded(kTag, [&] {
    LogEntry(kTag, "slotID: %lu pInfo: %p", slotID, static_cast<void *>(pInfo));
    if (CK_RV rv = CheckSlotArgs(kTag, slotID, pInfo, "Invalid arguments. pInfo cannot be NULL;"); rv != CKR_OK) {
      return LogReturn(kTag, rv);
    }
    // Reads straight into the caller's structure, so even a failed call leaves the default texts
    // there. Its flags are then replaced, which drops the initialized flags that SetFixedFields
    // had set.
    if (P11HSM2TokenInfo(*pInfo) < 0) {
      pInfo->flags = CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED;
      return LogReturn(kTag, CKR_DEVICE_REMOVED);
    }
    return LogReturn(kTag, CKR_OK);
  });
}

