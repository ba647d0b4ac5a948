// The device-operation wrappers: each device action opens its own session (TLS, port 4433, no load
// balancing, never cached), makes its one to three library calls, and closes the session before it
// returns. Codes: 0 success, 5000 when a session or an argument is missing (or too long for its field:
// host 127, user and password 15, user ids 16 characters, never cut), otherwise the library's code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device/callbacks.h"
#include "qelvolib.h"

namespace fennik {

inline constexpr int32_t kMissing = 5000;  // D_ERR_UNKNOWN: no session, or an argument missing or refused
inline constexpr const char *kCertUser = "fennikCeruser";

// A session a wrapper opened; closed (flag 8) when it goes.
class DeviceSession {
 public:
  DeviceSession() = default;
  ~DeviceSession() { Close(); }
  DeviceSession(const DeviceSession &) = delete;
  DeviceSession &operator=(const DeviceSession &) = delete;
  HSESSIONCTX get() const { return handle_; }
  HSESSIONCTX *out() { return &handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Close() {
    if (handle_ != nullptr) DCloseSession(&handle_, CLOSE_PHYSICALLY);
  }

 private:
  HSESSIONCTX handle_ = nullptr;
};

// ---- sessions

// `OpenSession`: kind 16, the whole AUTH_DATA, flags ENCRYPTED_CONN | LB_BYPASS.
int32_t OpenSession(DeviceSession &session, std::string_view host, std::string_view user, std::string_view password);
// `OpenSessionFromIni`: with the CSP settings' host, user and password (5000 when one is empty).
int32_t OpenSessionFromIni(DeviceSession &session);
// As the internal certificate user, at the CSP settings' host, with the installation's password.
int32_t OpenCertUserSession(DeviceSession &session);
// `TestLogin`.
bool TestLogin(std::string_view host, std::string_view user, std::string_view password);

// ---- users and rights

// The access mask a new user gets for `extra` rights: 0x80 stays 0x80, anything else gains 0x5F.
uint32_t NewUserMask(uint32_t extra);
int32_t CreateUserWithAcl(HSESSIONCTX session, uint32_t extra, std::string_view user, std::string_view password);
int32_t CreateUserOnDevice(std::string_view host, std::string_view user, std::string_view password,
                           std::string_view new_user, std::string_view new_password, uint32_t extra);
int32_t CreateUserFromIni(std::string_view new_user, std::string_view new_password, uint32_t extra);
bool GetUserAcl(HSESSIONCTX session, std::string_view user, uint32_t *mask);
bool GetCurrentUserAcl(uint32_t *mask);
int32_t SetUserTrust(HSESSIONCTX session, std::string_view user, uint32_t mask);
// An empty host means the CSP settings' host.
int32_t ChangeUserPassword(std::string_view host, std::string_view user, std::string_view old_password,
                           std::string_view new_password);
void StorePasswordIfCurrentUser(std::string_view user, std::string_view new_password);
int32_t ListDeviceUsers(std::string_view host, std::string_view user, std::string_view password, NameList *users);

// ---- device information

// The last run of letters and digits at the end of a text (the device's identifier word).
std::string InfoTextTail(std::string_view text);
std::string GetHsmInfoTail(HSESSIONCTX session);
std::string QueryHsmInfoTail();
bool GetDeviceRandom(uint8_t out[6]);

// ---- objects

int32_t ReadDeviceFile(HSESSIONCTX session, std::string_view name, DFileWriteCallback sink, void *context);
// Reads a whole object (at most 32768 bytes: a larger one gives 1005 and no bytes).
int32_t ReadDeviceObject(HSESSIONCTX session, std::string_view name, StagingRecord *record);
// Reads an object into its cache file (`GetCertificateFilePath` of `cache_name`, by default of the
// object's own name; a certificate object K_cer is cached as its key path K), which the read replaces
// whole (temporary file and rename) and which joins the temporary-file list. A failed read removes the
// cache file, so that no older copy is ever taken for the object. D_FILE_ACCESS_ERROR when the file
// cannot be written.
int32_t ReadDeviceObjectToFile(HSESSIONCTX session, std::string_view name, std::string_view cache_name = {});
// Reads an object into a file of the user's choice, replaced whole (keeping its mode; a new file gets
// 0644); it keeps its old content when the read fails.
int32_t ReadDeviceObjectToUserFile(HSESSIONCTX session, std::string_view name, const std::string &path);
bool UploadFileToDevice(const std::string &path, std::string_view name);
// True when the write answered 0 or 5022 (an object of that name exists: it is left as it was).
bool WriteDeviceFile(const std::string &path, std::string_view name, std::string_view user, std::string_view password);
int32_t ListDeviceObjects(NameList *objects);
void FilterCertificateObjects(const NameList &names, NameList *certificates);
int32_t CopyObjectToCertUser(std::string_view name);
int32_t ImportPkcs12(const std::string &path, std::string_view password, std::string_view key_name,
                     std::string_view certificate_name);

// ---- keys and certificates

// The internal certificate user's password (installation setting `cert_user_password`); nullopt, and
// one error line in the log, when it is not set.
std::optional<std::string> CertUserPassword();

int32_t ExportKeyPublicOnSession(HSESSIONCTX session, std::string_view key_name, std::vector<uint8_t> *public_key);
int32_t ExportDeviceKeyPublic(std::string_view key_name, std::vector<uint8_t> *public_key);
// True when the certificate in the file (PEM or DER) holds the device key's public key.
bool CertificateMatchesDeviceKey(HSESSIONCTX session, std::string_view key_name, const std::string &certificate_path);
std::string FindCertificateObject(const std::string &certificate_path);
int32_t AssociateKeyOnSession(HSESSIONCTX session, std::string_view private_key, std::string_view public_key,
                              std::string_view certificate);
int32_t AssociateKeyWithPkcs11(std::string_view private_key, std::string_view public_key, std::string_view certificate);

}  // namespace fennik
