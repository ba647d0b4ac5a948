/*
 * Keeps two encrypted records for a user as device objects: `<user>_pwd` holds the password under
 * the PUK and `<user>_puk` holds the PUK under the password, so each secret opens the record of
 * the other. The records are read and written in sessions that OpenPukSession opens as the
 * internal user, which CreatePukUser must have made beforehand. Re-keying reads the PUK with the
 * old password and writes both records again with the new one. The same store keeps the
 * installation date and the device's start token, while protected token copies go to the assistant
 * ini and a PDF sheet hands the PUK to the user.
 */
#include "core/admin/puk_store.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "core/app_log.h"
#include "core/device/mi_client.h"
#include "core/device/start_token.h"
#include "core/device/wrappers.h"
#include "core/pdf/sheets.h"
#include "core/scrambler.h"
#include "core/util/text.h"
#include "places/places.h"
#include "qelvo_common/stored_password.h"
#include "core/settings/assistant_ini.h"
#include "core/settings/csp_settings.h"
#include "protect/protect.h"
#include "qelvo_common/installation_settings.h"
#include "qelvo_common/new_file.h"

namespace fennik {

namespace places = qelvo::places;

namespace {

// An absent and an empty setting both give "", with just the setting's name logged; the session
// and user code below turns that into kMissing.
std::string Setting(const char *name) {
  auto value = qelvo::InstallationSetting(name);
  if (!value || value->empty()) {
    WriteAppLog(kErro, "Configuração da instalação ausente [%s]", name);
    return {};
  }
  return *value;
}

constexpr std::string_view kSeparator = "==+==+==";
// 511 bytes become 1022 hex digits, which still fit with a closing zero in ReadPukRecord's
// 1024-byte buffer.
constexpr size_t kMaxRecordText = 511;
// A marker passed as `payload_length` to accept a record of whatever length; RecoverPassword
// passes the same number as a literal, so the two must change together.
constexpr size_t kAnyLength = 1357;

// RC4 under (secret + user) twice, over `bytes` in place.
void RecordCipher(std::string &bytes, std::string_view user, std::string_view secret) {
  // Secret "ab" and user "c" give the key "abcabc". RC4 XORs a keystream over the data, so this
  // one function both encrypts and decrypts.
  std::string key = std::string(secret) + std::string(user);
  key += key;
  if (key.empty() || bytes.empty()) return;
  qelvo::Rc4Crypt(reinterpret_cast<const uint8_t *>(key.data()), key.size(),
                  reinterpret_cast<const uint8_t *>(bytes.data()), reinterpret_cast<uint8_t *>(bytes.data()),
                  bytes.size());
  explicit_bzero(key.data(), key.size());
}

// Removes the object (it may not be there) and writes the text as it.
int32_t ReplaceObject(HSESSIONCTX session, const std::string &name, const std::string &text) {
  DRemoveObj(session, name.c_str());
  // `source` points into `text` without copying it, so the text must stay alive until DWriteFile
  // returns.
  SourceRecord source{reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0};
  return DWriteFile(session, name.c_str(), static_cast<uint32_t>(text.size()), OnWriteFileFromText, &source);
}

// The string keeps its length and is left full of zero bytes, so it must not be read as a value
// afterwards.
void Wipe(std::string &s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

}  // namespace

// Returns kMissing before contacting the device when the password setting is absent, otherwise
// OpenSession's code.
int32_t OpenPukSession(DeviceSession &session, std::string_view host) {
  std::string password = Setting("puk_store_password");
  if (password.empty()) return kMissing;
  InitNetworkClient();
  const int32_t code = OpenSession(session, host.empty() ? GetCSPIniValue("host") : std::string(host), kPukUser, password);
  Wipe(password);
  return code;
}

std::string NewPuk() {
  // 32 divides 256: one random byte per character draws every character alike.
  std::string puk;
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return {};
  // 19 characters are 16 drawn ones and hyphens at positions 4, 9 and 14. `r` advances just for
  // drawn characters, so the 16 random bytes are used exactly once each.
  for (size_t i = 0, r = 0; puk.size() < 19; ++i) {
    if (puk.size() == 4 || puk.size() == 9 || puk.size() == 14) {
      puk.push_back('-');
      continue;
    }
    puk.push_back(kPukAlphabet[random[r++] % kPukAlphabet.size()]);
  }
  explicit_bzero(random, sizeof random);
  return puk;
}

// User "ana" with a 19-character PUK gives 3 + 8 + 19 = 30 bytes, hence 60 hex digits.
// ReadPukRecord and CreatePukRecords rely on this length formula.
std::string EncodePukRecord(std::string_view user, std::string_view payload, std::string_view secret) {
  std::string text = std::string(user) + std::string(kSeparator) + std::string(payload);
  // Too long a text is refused rather than cut, since a cut payload would still decode and pass
  // for the real one.
  if (text.size() > kMaxRecordText) {
    Wipe(text);
    return {};
  }
  RecordCipher(text, user, secret);
  std::string hex = BytesToHexUpper(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  Wipe(text);
  return hex;
}

std::string DecodePukRecord(std::string_view hex, std::string_view user, std::string_view secret) {
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * kMaxRecordText) return {};
  auto bytes = HexToBytes(hex);
  if (!bytes) return {};
  std::string text(bytes->begin(), bytes->end());
  explicit_bzero(bytes->data(), bytes->size());
  RecordCipher(text, user, secret);
  const std::string prefix = std::string(user) + std::string(kSeparator);
  std::string payload;
  // The leading user name and separator are the test of the key: under a wrong secret the
  // decrypted bytes do not start with them, and the payload stays empty.
  if (text.compare(0, prefix.size(), prefix) == 0) {
    payload = text.substr(prefix.size());
    // The payload ends at its first zero byte, if it holds one.
    payload.resize(strnlen(payload.c_str(), payload.size()));
  }
  Wipe(text);
  return payload;
}

std::string CreatePukRecords(std::string_view user, std::string_view password, std::string_view puk,
                             std::string_view host) {
  if (user.empty() || password.empty()) return {};
  DeviceSession session;
  if (OpenPukSession(session, host) != 0) return {};
  // An empty `puk` asks for a new one. If the random generator fails, NewPuk gives "" and the
  // length test below stops before anything is written.
  std::string code = puk.empty() ? NewPuk() : std::string(puk);
  if (code.size() != 19) return {};
  std::string password_record = EncodePukRecord(user, password, code);
  std::string puk_record = EncodePukRecord(user, code, password);
  // Both records are built and measured before the first write. An encoding refused as too long is
  // "" and fails here, because the expected length is above zero.
  if (password_record.size() != 2 * (kSeparator.size() + user.size() + password.size()) ||
      puk_record.size() != 2 * (kSeparator.size() + user.size() + code.size()))
    return {};
  if (ReplaceObject(session.get(), std::string(user) + "_pwd", password_record) != 0 ||
      ReplaceObject(session.get(), std::string(user) + "_puk", puk_record) != 0)
    return {};
  // A non-empty result means that both writes succeeded; callers compare it with the PUK they
  // passed in.
  return code;
}

std::string ReadPukRecord(HSESSIONCTX session, std::string_view user, std::string_view secret, size_t payload_length,
                          std::string_view object) {
  char text[1024] = {};
  TextSink sink{text, sizeof text, 0};
  if (ReadDeviceFile(session, object, OnReadFileAppendText, &sink) != 0) return {};
  const size_t h = strnlen(text, sizeof text);
  const size_t base = user.size() + kSeparator.size();
  std::string payload;
  // For user "ana" and a `payload_length` of 8, `base` is 11, so 60 digits (a PUK) or 38 digits
  // (the password) are decoded. Other lengths give "" without a decryption, unless the marker
  // kAnyLength is passed.
  if (h == 2 * (base + 19) || h == 2 * (base + payload_length) || (payload_length == kAnyLength && h != 0))
    payload = DecodePukRecord(std::string_view(text, h), user, secret);
  explicit_bzero(text, sizeof text);
  return payload;
}

bool ReadPukRecords(std::string_view user, std::string_view password) {
  if (user.empty()) return false;
  DeviceSession session;
  if (OpenPukSession(session) != 0) return false;
  // The payload wanted here is the PUK; its 19 characters are accepted whatever length is passed,
  // and the next test drops a payload of another length.
  std::string puk = ReadPukRecord(session.get(), user, password, password.size(), std::string(user) + "_puk");
  bool agree = false;
  if (puk.size() == 19) {
    // The PUK just read must in turn open the password record, and the password found there must
    // equal the one given; this proves the pair consistent.
    std::string stored = ReadPukRecord(session.get(), user, puk, password.size(), std::string(user) + "_pwd");
    agree = stored == password;
    Wipe(stored);
  }
  Wipe(puk);
  return agree;
}

bool RekeyPukRecords(std::string_view user, std::string_view new_password, std::string_view old_password) {
  // A user whose records are absent or do not match the old password is left as is: no new PUK is
  // created on this path.
  if (!ReadPukRecords(user, old_password)) return false;
  DeviceSession session;
  if (OpenPukSession(session) != 0) return false;
  std::string puk = ReadPukRecord(session.get(), user, old_password, old_password.size(), std::string(user) + "_puk");
  // CreatePukRecords opens a session of its own, so this one is closed first.
  session.Close();
  // The length test must come first: an empty PUK passed to CreatePukRecords would make it draw a
  // new one and overwrite the records with it.
  bool rekeyed = puk.size() == 19 && CreatePukRecords(user, new_password, puk, {}) == puk;
  Wipe(puk);
  return rekeyed;
}

void StoreInstallationDate() {
  static std::mutex once_mutex;
  static std::string held_for;  // the device whose date is held; read again when the run moves to another
  // The lock is held through the device calls too, so a second caller waits and then finds the
  // date already held.
  std::lock_guard<std::mutex> lock(once_mutex);
  const std::string host = GetCSPIniValue("host");
  if (!held_for.empty() && held_for == host) return;
  DeviceSession session;
  if (OpenPukSession(session, host) != 0) return;
  char text[32] = {};
  TextSink sink{text, sizeof text, 0};
  int32_t code = ReadDeviceFile(session.get(), "datainstalacao", OnReadFileAppendText, &sink);
  // A date is written just when the object cannot be opened; another read error leaves the device
  // untouched. After writing, the object is read back, so the date used is the one the device
  // holds.
  if (code == D_ERR_CANNOT_OPEN_OBJ) {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    const std::string date = FormatDate(local);
    SourceRecord source{reinterpret_cast<const uint8_t *>(date.data()), date.size(), 0};
    const int32_t written =
        DWriteFile(session.get(), "datainstalacao", static_cast<uint32_t>(date.size()), OnWriteFileFromText, &source);
    if (written == 0) {
      WriteAppLog(kInfo, "A data de instalação foi salva dentro do Fennik [%s]", date.c_str());
    } else {
      WriteAppLog(kErro, "Não foi possivel salvar a data de instalação dentro do Fennik [%s] [%d]", date.c_str(), written);
    }
    // The sink starts over at the beginning of the buffer for the second read.
    sink = TextSink{text, sizeof text, 0};
    code = ReadDeviceFile(session.get(), "datainstalacao", OnReadFileAppendText, &sink);
  }
  // Leaving here or at the parse below keeps `held_for` unchanged, so a later call tries again.
  if (code != 0) return;
  struct tm date {};
  int day = 0, month = 0, year = 0;
  if (sscanf(text, "%4d/%4d/%4d", &day, &month, &year) != 3) return;
  date.tm_mday = day;
  // struct tm counts months from 0 and years from 1900: "05/03/2024" gives tm_mday 5, tm_mon 2 and
  // tm_year 124.
  date.tm_mon = month - 1;
  date.tm_year = year - 1900;
  SetInstallationDate(date);
  held_for = host;
  WriteAppLog(kInfo, "Data de instalação do Fennik [%s]", FormatDate().c_str());
}

bool CreatePukUser(HSESSIONCTX session, std::string_view host, std::string_view user, std::string_view password) {
  DeviceSession own;
  int32_t code = 0;
  // With no session given, one is opened with the caller's credentials if both are present,
  // otherwise as "master". `own` lives to the end of the function because `session` then borrows
  // its handle.
  if (session == nullptr) {
    InitNetworkClient();
    if (!user.empty() && !password.empty()) {
      code = OpenSession(own, host, user, password);
    } else {
      std::string factory = Setting("factory_admin_password");
      code = factory.empty() ? kMissing : OpenSession(own, host, "master", factory);
      if (!factory.empty()) explicit_bzero(factory.data(), factory.size());
    }
    session = own.get();
  }
  if (code == 0) {
    std::string store_password = Setting("puk_store_password");
    code = store_password.empty() ? kMissing : CreateUserWithAcl(session, 0, kPukUser, store_password);
    if (!store_password.empty()) explicit_bzero(store_password.data(), store_password.size());
  }
  // An existing user counts as success, so the call can be repeated on a device that is already
  // set up.
  if (code == 0 || code == D_ERR_USR_ALREADY_EXISTS) return true;
  WriteAppLog(kErro, "Não foi possível criar __INTERNAL_USER_PUK_database__ [%d]", code);
  return false;
}

int32_t SaveDeviceOwnPuk(std::string_view token, std::string *held, std::string *word) {
  held->clear();
  word->clear();
  DeviceSession session;
  int32_t code = OpenPukSession(session);
  if (code != 0) return code;
  // Room for the longest token and one byte more, so that a longer object is seen as too long and never
  // kept cut (a cut token no longer starts the device).
  char text[kMaxStartTokenLength + 2] = {};
  TextSink sink{text, sizeof text, 0};
  // This code is returned when the read succeeds or there is no token to write; otherwise the
  // write's code replaces it. `word` is filled in either case.
  code = ReadDeviceFile(session.get(), kPukUser, OnReadFileAppendText, &sink);
  if (code == 0) {
    const size_t length = strnlen(text, sizeof text);
    // For a longer object `held` stays empty although the code is 0, so callers must test `held`
    // as well.
    if (length <= kMaxStartTokenLength) held->assign(text, length);
    std::memset(text, 0x0C, sizeof text);
  } else if (!token.empty()) {
    SourceRecord source{reinterpret_cast<const uint8_t *>(token.data()), token.size(), 0};
    code = DWriteFile(session.get(), kPukUser, static_cast<uint32_t>(token.size()), OnWriteFileFromText, &source);
    if (code == 0) {
      *held = token;
      WriteAppLog(kInfo, "A PUK do proprio Fennik foi salva dentro dele");
    } else {
      WriteAppLog(kErro, "Nao foi possivel salvar o arquivo PUK do proprio Fennik [%d]", code);
    }
  }
  *word = GetHsmInfoTail(session.get());
  return code;
}

void StorePukInIni(std::string_view value, std::string_view word) {
  if (!IsValidDeviceWord(word)) return;
  SetAssistantIniValue("puks", word, qelvo::ProtectToHex(value));
}

std::string ReadPukFromIni(std::string_view word) {
  if (!IsValidDeviceWord(word)) return {};
  return qelvo::UnprotectFromHex(GetAssistantIniValue("puks", word).value_or(""));
}

std::string PukSheetName(std::string_view user, std::string_view word) {
  return "puk_" + std::string(user) + "__fennik_" + std::string(word) + ".pdf";
}

bool DeliverPukSheet(std::string_view puk, MessageBoxes &boxes) {
  const std::string word = QueryHsmInfoTail();
  const std::string user = GetCSPIniValue("usr");
  // Both parts name a file: a user holding "/" or a word that is not one names none.
  if (!IsValidDeviceWord(word) || user.empty() || user.find('/') != std::string::npos) return false;
  const std::string name = PukSheetName(user, word);
  const std::string desktop = places::FolderPath(places::Folder::kDesktop);
  if (desktop.empty() || !places::MakeFolders(desktop, 0700)) return false;
  const std::string path = desktop + "/" + name;
  EnsureSheetFont();
  // Success depends on the desktop sheet alone; the copies below are made from it and their
  // results are not checked.
  if (WritePukPdf(puk, path) != 0) return false;
  const std::string home = GetHomeFolder();
  for (const std::string &copy : {places::ZuberaFile(places::Folder::kAppData, name),
                                  home.empty() ? std::string() : home + "/" + name}) {
    // A copy is skipped when its folder is unknown or when it would be the desktop sheet itself.
    if (copy.empty() || copy == path) continue;
    qelvo::CopyWholeFile(path, copy, 0600);
  }
  boxes.Show(MessageKind::kPlain, "Um arquivo PDF com o seu PUK de recuperação de senha do Fennik foi salvo na sua "
                                  "área de trabalho (desktop).\n\nNome do arquivo: " + name);
  return true;
}

void PreparePukStore() {
  DeviceSession session;
  if (OpenSessionFromIni(session) != 0) return;
  // The host and credentials are read just when no session is given, hence the empty strings. This
  // step must come before SaveDeviceOwnPuk, which logs in as the user made here.
  CreatePukUser(session.get(), "", "", "");
  session.Close();
  std::string held, word;
  // `held` may differ from the token passed in: if the device already keeps one, that one is
  // returned and goes into the ini.
  SaveDeviceOwnPuk(HeldStartToken(), &held, &word);
  // The workstation keeps its own protected copy, so that it can start the device's service again.
  if (!held.empty() && !word.empty()) StorePukInIni(held, word);
}

}  // namespace fennik
