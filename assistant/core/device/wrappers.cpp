/*
 * Carries out user, object and key operations on a network HSM through the client library.
 * Functions that take a session handle make their call on it, while many others open a session
 * first, mostly from the stored settings, and let its destructor close it on return. Texts bound
 * for fixed-size library fields are converted and measured before they are copied, so an unfit one
 * yields 5000 or false instead of being cut. Object contents pass through a bounded record or a
 * whole string in memory, and a local file is written only after a complete read.
 */
#include "core/device/wrappers.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/app_log.h"
#include "core/device/mi_client.h"
#include "core/scrambler.h"
#include "core/settings/csp_settings.h"
#include "core/util/files.h"
#include "core/util/text.h"
#include "qelvo_common/installation_settings.h"
#include "qelvo_common/ossl_ptr.h"
#include "qelvo_common/new_file.h"

namespace fennik {
namespace {

constexpr size_t kMaxHost = 127;
constexpr size_t kMaxLoginField = 15;  // AUTH_DATA keeps 16 bytes with the NUL
// This limit also bounds the password of a user being created, while a password used to log in or
// set by a change is held to kMaxLoginField.
constexpr size_t kMaxUserId = MAX_USR_LEN;

// The device's bytes of a text for a field of `max` bytes; nullopt when it cannot travel whole.
std::optional<std::string> Field(std::string_view text, size_t max) {
  // The limit is checked on the converted text, since those are the bytes that get copied. A zero
  // byte is refused because a C string ends there and the rest would be lost silently.
  auto narrow = ToDeviceText(text);
  if (!narrow || narrow->size() > max || narrow->find('\0') != std::string::npos) return std::nullopt;
  return narrow;
}

// explicit_bzero is used because a compiler may drop a plain memset on a buffer that is not read
// again. The string keeps its length, now all zeros.
void Wipe(std::string &s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

}  // namespace

std::optional<std::string> CertUserPassword() {
  auto password = qelvo::InstallationSetting("cert_user_password");
  if (!password || password->empty()) {
    WriteAppLog(kErro, "Configuração da instalação ausente [%s]", "cert_user_password");
    return std::nullopt;
  }
  return password;
}

// ---- sessions

int32_t OpenSession(DeviceSession &session, std::string_view host, std::string_view user, std::string_view password) {
  // The handle is about to be overwritten as an output, so a session still open in it has to be
  // closed first or it would be lost.
  session.Close();
  auto h = Field(host, kMaxHost);
  auto u = Field(user, kMaxLoginField);
  auto p = Field(password, kMaxLoginField);
  if (!h || !u || !p || h->empty() || u->empty()) return kMissing;
  // Zero-initialising supplies the terminating NULs: 15 bytes of user copied into a 16-byte field
  // leave the last byte at zero.
  AUTH_DATA auth{};
  std::memcpy(auth.host, h->data(), h->size());
  auth.port = kHsmPort;
  std::memcpy(auth.user, u->data(), u->size());
  std::memcpy(auth.password, p->data(), p->size());
  auth.sub_mode = AUTH_SUBMODE_PASSWORD;
  Wipe(*p);
  const int32_t code = DOpenSession(session.out(), AUTH_USER_PWD_EX, &auth, sizeof auth, ENCRYPTED_CONN | LB_BYPASS);
  explicit_bzero(auth.password, sizeof auth.password);
  if (code == D_ERR_PWD_EXPIRED) session.Close();  // logged in only to change the password: not usable here
  return code;
}

int32_t OpenSessionFromIni(DeviceSession &session) {
  const std::string host = GetCSPIniValue("host");
  const std::string user = GetCSPIniValue("usr");
  std::string password = GetCSPIniPassword();
  if (host.empty() || user.empty() || password.empty()) return kMissing;
  InitNetworkClient();
  const int32_t code = OpenSession(session, host, user, password);
  Wipe(password);
  return code;
}

// The password is looked up before the host, so a missing password setting is logged even when no
// host is configured.
int32_t OpenCertUserSession(DeviceSession &session) {
  auto password = CertUserPassword();
  if (!password) return kMissing;
  const std::string host = GetCSPIniValue("host");
  if (host.empty()) return kMissing;
  InitNetworkClient();
  const int32_t code = OpenSession(session, host, kCertUser, *password);
  Wipe(*password);
  return code;
}

// Only the login counts: the session is closed again on return, and an expired password gives
// false because its code is not 0.
bool TestLogin(std::string_view host, std::string_view user, std::string_view password) {
  InitNetworkClient();
  DeviceSession session;
  return OpenSession(session, host, user, password) == 0;
}

// ---- users and rights

uint32_t NewUserMask(uint32_t extra) { return extra == 0x80 ? 0x80 : (extra | 0x5F); }

int32_t CreateUserWithAcl(HSESSIONCTX session, uint32_t extra, std::string_view user, std::string_view password) {
  auto u = Field(user, kMaxUserId);
  auto p = Field(password, kMaxUserId);
  if (session == nullptr || !u || !p || u->empty()) return kMissing;
  USER_INFO info{};
  std::memcpy(info.user_id, u->data(), u->size());
  std::memcpy(info.password, p->data(), p->size());
  // For example, extra 0 gives 0x5F and extra 0x20 gives 0x7F. Only exactly 0x80 passes unchanged;
  // 0x81 would become 0xDF.
  info.auth_mask = NewUserMask(extra);
  Wipe(*p);
  if (extra != 0)
    WriteAppLog(kInfo, "ACLs extras na criacao do usuario [%s] ACLs extras [%ld]", std::string(user).c_str(),
                static_cast<long>(extra));
  const int32_t code = DCreateUser(session, info);
  // The structure holds its own copy of the password, so it needs clearing separately from the
  // string wiped above, and only after the library has used it.
  explicit_bzero(info.password, sizeof info.password);
  return code;
}

// The first name and password log in; the second pair describes the account to create. A failed
// login returns its code before CreateUserWithAcl is reached.
int32_t CreateUserOnDevice(std::string_view host, std::string_view user, std::string_view password,
                           std::string_view new_user, std::string_view new_password, uint32_t extra) {
  InitNetworkClient();
  DeviceSession session;
  const int32_t code = OpenSession(session, host, user, password);
  if (code != 0) return code;
  return CreateUserWithAcl(session.get(), extra, new_user, new_password);
}

int32_t CreateUserFromIni(std::string_view new_user, std::string_view new_password, uint32_t extra) {
  std::string password = GetCSPIniPassword();
  const std::string host = GetCSPIniValue("host"), user = GetCSPIniValue("usr");
  if (host.empty() || user.empty() || password.empty()) return kMissing;
  const int32_t code = CreateUserOnDevice(host, user, password, new_user, new_password, extra);
  Wipe(password);
  return code;
}

bool GetUserAcl(HSESSIONCTX session, std::string_view user, uint32_t *mask) {
  auto u = Field(user, kMaxUserId);
  if (session == nullptr || !u || u->empty()) return false;
  return DGetUserAcl(session, u->c_str(), mask) == 0;
}

// The order around && matters: the session must be open before its handle is queried. The user
// asked about is the configured one, who has just logged in.
bool GetCurrentUserAcl(uint32_t *mask) {
  DeviceSession session;
  return OpenSessionFromIni(session) == 0 && GetUserAcl(session.get(), GetCSPIniValue("usr"), mask);
}

// The structure carries the user id and the new mask, and everything else stays zero. The mask
// goes out as given, without the bits that NewUserMask adds for a new account.
int32_t SetUserTrust(HSESSIONCTX session, std::string_view user, uint32_t mask) {
  auto u = Field(user, kMaxUserId);
  if (session == nullptr || !u || u->empty()) return kMissing;
  USER_INFO info{};
  std::memcpy(info.user_id, u->data(), u->size());
  info.auth_mask = mask;
  return DSetUserParam(session, UP_AUTH_MASK, &info, sizeof info, 0);
}

// The new password is held to the login limit because OpenSession would refuse a longer one at the
// next login. It is checked before connecting, so an unusable one costs no login.
int32_t ChangeUserPassword(std::string_view host, std::string_view user, std::string_view old_password,
                           std::string_view new_password) {
  auto p = Field(new_password, kMaxLoginField);
  if (!p || p->empty()) return kMissing;
  const std::string csp_host = host.empty() ? GetCSPIniValue("host") : std::string(host);
  InitNetworkClient();
  DeviceSession session;
  int32_t code = OpenSession(session, csp_host, user, old_password);
  if (code == 0) code = DSetUserParam(session.get(), UP_PASSWORD, p->data(), static_cast<uint32_t>(p->size()), 0);
  Wipe(*p);
  return code;
}

// Keeps the settings in step after a password change; without it, OpenSessionFromIni would go on
// presenting the old password. Another user's name, a missing key or an unfit password leaves the
// stored value alone.
void StorePasswordIfCurrentUser(std::string_view user, std::string_view new_password) {
  if (user.empty() || user != GetCSPIniValue("usr")) return;
  auto key = KeyA();
  auto p = Field(new_password, kMaxLoginField);
  if (!key || !p) return;
  auto stored = Scramble(*p, *key);
  Wipe(*p);
  if (stored) SetCSPIniValue("general", "pwd", stored->empty() ? std::string(kEmptyValueMarker) : *stored);
}

// Names reach the list through OnListUser while DListUsers runs, so `users` must stay valid until
// it returns. After a failed login the list is left as it was.
int32_t ListDeviceUsers(std::string_view host, std::string_view user, std::string_view password, NameList *users) {
  if (host.empty() || user.empty() || password.empty()) return kMissing;
  InitNetworkClient();
  DeviceSession session;
  const int32_t code = OpenSession(session, host, user, password);
  if (code != 0) return code;
  return DListUsers(session.get(), OnListUser, users);
}

// ---- device information

std::string InfoTextTail(std::string_view text) {
  // Walks back from the end: "HSM v5 AB12" gives "AB12", while "AB12." gives "" because its last
  // character is neither letter nor digit. A text of only letters and digits is returned whole.
  size_t start = text.size();
  while (start > 0 && isalnum(static_cast<unsigned char>(text[start - 1]))) --start;
  return std::string(text.substr(start));
}

std::string GetHsmInfoTail(HSESSIONCTX session) {
  if (session == nullptr) return {};
  // The buffer has one byte more than the library is told about, so the text stays terminated even
  // when the answer fills the whole length.
  char text[HI_HSM_INFO_LEN + 1] = {};
  uint32_t length = HI_HSM_INFO_LEN;
  int32_t final = 1;
  if (DGetHsmInfo(session, &final, HI_HSM_INFO, reinterpret_cast<uint8_t *>(text), &length, 0) != 0) return {};
  return InfoTextTail(std::string_view(text, strnlen(text, HI_HSM_INFO_LEN)));
}

std::string QueryHsmInfoTail() {
  DeviceSession session;
  if (OpenSessionFromIni(session) != 0) return {};
  return GetHsmInfoTail(session.get());
}

// The six bytes in `out` count only when the result is true.
bool GetDeviceRandom(uint8_t out[6]) {
  DeviceSession session;
  return OpenSessionFromIni(session) == 0 && DGetRandom(session.get(), out, 6) == 0;
}

// ---- objects

int32_t ReadDeviceFile(HSESSIONCTX session, std::string_view name, DFileWriteCallback sink, void *context) {
  if (session == nullptr || name.empty()) return kMissing;
  return DReadFile(session, std::string(name).c_str(), sink, context);
}

int32_t ReadDeviceObject(HSESSIONCTX session, std::string_view name, StagingRecord *record) {
  *record = StagingRecord{};
  const int32_t code = ReadDeviceFile(session, name, OnReadFileToStaging, record);
  // A read can answer 0 although the record ran out of room, so the overflow mark has to be
  // checked as well as the code.
  if (code == 0 && record->overflowed) {
    *record = StagingRecord{};
    return D_MORE_DATA;  // the object does not fit: no cut copy is ever used
  }
  return code;
}

namespace {

int32_t ReadObjectIntoFile(HSESSIONCTX session, std::string_view name, const std::string &path, bool cache) {
  if (session == nullptr || name.empty() || path.empty()) return kMissing;
  mode_t mode = 0600;
  if (!cache) {
    struct stat st {};
    // An existing regular file with mode 0640 is rewritten with 0640; a path that is absent or is
    // not a regular file gets 0644.
    mode = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 0777) : 0644;
  }
  // The whole object first: the file is replaced only by a complete copy.
  std::string bytes;
  int32_t code = DReadFile(session, std::string(name).c_str(), OnReadFileToStream, &bytes);
  if (code == 0 && !qelvo::WriteWholeFile(path, bytes, mode)) code = D_FILE_ACCESS_ERROR;
  if (cache) {
    if (code != 0) unlink(path.c_str());
    RememberTempFile(path);
  }
  return code;
}

}  // namespace

int32_t ReadDeviceObjectToFile(HSESSIONCTX session, std::string_view name, std::string_view cache_name) {
  return ReadObjectIntoFile(session, name, GetCertificateFilePath(cache_name.empty() ? name : cache_name), true);
}

int32_t ReadDeviceObjectToUserFile(HSESSIONCTX session, std::string_view name, const std::string &path) {
  return ReadObjectIntoFile(session, name, path, false);
}

namespace {

// The whole local file into `record` (at most its capacity); false when it does not fit or cannot be read.
bool ReadLocalFile(const std::string &path, StagingRecord *record) {
  // The buffer is grown to full capacity before the read. ReadFileToBuffer is given that capacity
  // in `length` and leaves the byte count there, to which the record is then cut.
  record->bytes.resize(StagingRecord::kCapacity);
  size_t length = record->bytes.size();
  if (ReadFileToBuffer(path, record->bytes.data(), length) != 0) return false;
  record->bytes.resize(length);
  return true;
}

int32_t WriteRecord(HSESSIONCTX session, std::string_view name, const StagingRecord &record) {
  // The source only points into the record, without a copy, and the library draws the bytes
  // through the callback. Both must therefore stay alive and unchanged until DWriteFile returns.
  SourceRecord source{record.bytes.data(), record.bytes.size(), 0};
  return DWriteFile(session, std::string(name).c_str(), static_cast<uint32_t>(record.bytes.size()),
                    OnWriteFileFromBuffer, &source);
}

}  // namespace

bool UploadFileToDevice(const std::string &path, std::string_view name) {
  DeviceSession session;
  StagingRecord record;
  if (OpenSessionFromIni(session) != 0 || name.empty() || !ReadLocalFile(path, &record)) return false;
  int32_t code = WriteRecord(session.get(), name, record);
  // An object of the same name is removed and the write is tried once more, so an upload replaces
  // it. The record is still in memory, so the file is not read again.
  if (code == D_ERR_OBJ_ALREADY_EXISTS && DRemoveObj(session.get(), std::string(name).c_str()) == 0)
    code = WriteRecord(session.get(), name, record);
  return code == 0 || code == D_ERR_OBJ_ALREADY_EXISTS;
}

bool WriteDeviceFile(const std::string &path, std::string_view name, std::string_view user, std::string_view password) {
  InitNetworkClient();
  DeviceSession session;
  StagingRecord record;
  // An empty name stops before any login, and a failed login stops before the file is read. The
  // given user logs in at the configured host.
  if (name.empty() || OpenSession(session, GetCSPIniValue("host"), user, password) != 0 ||
      !ReadLocalFile(path, &record))
    return false;
  const int32_t code = WriteRecord(session.get(), name, record);
  return code == 0 || code == D_ERR_OBJ_ALREADY_EXISTS;
}

int32_t ListDeviceObjects(NameList *objects) {
  DeviceSession session;
  if (OpenSessionFromIni(session) != 0) return 0;
  return DListObjs(session.get(), OnListObject, objects);
}

void FilterCertificateObjects(const NameList &names, NameList *certificates) {
  DeviceSession session;
  if (OpenSessionFromIni(session) != 0) return;
  for (const std::string &name : names) {
    HKEYCTX key = nullptr;
    // A name that cannot be opened as a key is passed over, so it does not end the scan of the
    // remaining names.
    if (DGetUserKey(session.get(), name.c_str(), 0, &key) != 0) continue;
    uint32_t alg = 0, length = sizeof alg;
    if (DGetKeyParam(key, DKP_ALGID, &alg, &length, 0) == 0 && alg == ALG_OBJ_X509) certificates->push_back(name);
    // Each opened handle is released before the next name is tried, whether or not the object was
    // a certificate.
    DDestroyKey(&key, 0);
  }
}

int32_t CopyObjectToCertUser(std::string_view name) {
  StagingRecord record;
  {
    // The inner block closes the configured user's session before the certificate user's opens, so
    // the two are never open together and only the record in memory passes between them.
    DeviceSession session;
    int32_t code = OpenSessionFromIni(session);
    if (code == 0) code = ReadDeviceObject(session.get(), name, &record);
    if (code != 0) return code;
  }
  DeviceSession cert_user;
  const int32_t code = OpenCertUserSession(cert_user);
  if (code != 0) return code;
  return WriteRecord(cert_user.get(), name, record);
}

int32_t ImportPkcs12(const std::string &path, std::string_view password, std::string_view key_name,
                     std::string_view certificate_name) {
  DeviceSession session;
  int32_t code = OpenSessionFromIni(session);
  if (code != 0) return code;
  code = DImportPKCS12(session.get(), path.c_str(), std::string(password).c_str(), std::string(key_name).c_str(), 0,
                       std::string(certificate_name).c_str());
  // The imported certificate is cached under the key's name rather than its own. The result is
  // ignored on purpose of the return code: the import has succeeded, so the answer stays 0 even if
  // caching fails.
  if (code == 0) ReadDeviceObjectToFile(session.get(), certificate_name, key_name);
  return code;
}

// ---- keys and certificates

int32_t ExportKeyPublicOnSession(HSESSIONCTX session, std::string_view key_name, std::vector<uint8_t> *public_key) {
  public_key->clear();
  if (session == nullptr || key_name.empty()) return kMissing;
  HKEYCTX key = nullptr;
  int32_t code = DGetUserKey(session, std::string(key_name).c_str(), 0, &key);
  if (code != 0) return code;
  uint32_t length = 0;
  code = DExportKey(key, nullptr, PUBLICKEY_BLOB, 0, nullptr, &length);
  // The first call passes no buffer and only asks for the size, so both 0 and D_MORE_DATA mean
  // that `length` is usable. The second call may shorten it, and a failure empties the vector, so
  // callers get a whole blob or nothing.
  if (code == 0 || code == D_MORE_DATA) {
    public_key->resize(length);
    code = DExportKey(key, nullptr, PUBLICKEY_BLOB, 0, public_key->data(), &length);
    public_key->resize(code == 0 ? length : 0);
  }
  DDestroyKey(&key, 0);
  return code;
}

int32_t ExportDeviceKeyPublic(std::string_view key_name, std::vector<uint8_t> *public_key) {
  DeviceSession session;
  const int32_t code = OpenSessionFromIni(session);
  return code != 0 ? code : ExportKeyPublicOnSession(session.get(), key_name, public_key);
}

bool CertificateMatchesDeviceKey(HSESSIONCTX session, std::string_view key_name, const std::string &certificate_path) {
  std::vector<uint8_t> public_key;
  if (ExportKeyPublicOnSession(session, key_name, &public_key) != 0) return false;
  qelvo::ossl::BioPtr file(BIO_new_file(certificate_path.c_str(), "rb"));
  if (!file) return false;
  qelvo::ossl::X509Ptr cert(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    // The PEM attempt has consumed the file, so it must be rewound before the same bytes are tried
    // as DER.
    BIO_reset(file.get());
    cert.reset(d2i_X509_bio(file.get(), nullptr));
  }
  if (!cert) return false;
  const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(cert.get());
  // The certificate's key bits must equal the exported blob in length and content. Comparing
  // lengths first keeps memcmp from reading past the shorter buffer.
  return bits != nullptr && static_cast<size_t>(bits->length) == public_key.size() &&
         std::memcmp(bits->data, public_key.data(), public_key.size()) == 0;
}

// Tries each listed object name as a key name and returns the first whose public key matches the
// certificate. Objects without an exportable key simply do not match. The listing uses a session
// of its own, closed before the one for the comparisons opens.
std::string FindCertificateObject(const std::string &certificate_path) {
  NameList objects;
  ListDeviceObjects(&objects);
  DeviceSession session;
  if (OpenSessionFromIni(session) != 0) return {};
  for (const std::string &name : objects) {
    if (CertificateMatchesDeviceKey(session.get(), name, certificate_path)) return name;
  }
  return {};
}

int32_t AssociateKeyOnSession(HSESSIONCTX session, std::string_view private_key, std::string_view public_key,
                              std::string_view certificate) {
  if (session == nullptr) return kMissing;
  const std::string pub(public_key);
  // An empty public key name is passed as null rather than as an empty string. The named copy
  // keeps that pointer valid for the call.
  return DAssociatePKCS11Key(session, std::string(private_key).c_str(), pub.empty() ? nullptr : pub.c_str(),
                             std::string(certificate).c_str(), nullptr, 0);
}

int32_t AssociateKeyWithPkcs11(std::string_view private_key, std::string_view public_key, std::string_view certificate) {
  DeviceSession session;
  int32_t code = OpenSessionFromIni(session);
  if (code == 0) code = AssociateKeyOnSession(session.get(), private_key, public_key, certificate);
  // A failed login and a failed association both end here with the same log line; the returned
  // code tells them apart.
  if (code != 0)
    WriteAppLog(kErro, "Erro ao associar chave com PKCS#11 usuario [%s] chave [%s] cert [%s]",
                GetCSPIniValue("usr").c_str(), std::string(private_key).c_str(), std::string(certificate).c_str());
  return code;
}

}  // namespace fennik
