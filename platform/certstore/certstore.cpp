// The user's certificate store: a folder of DER certificates with their properties beside them.
#include "certstore/certstore.h"

#include "places/places.h"
#include "qelvo_common/hex.h"
#include "qelvo_common/ini_file.h"
#include "qelvo_common/ossl_ptr.h"
#include "qelvo_common/new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qelvo::certstore {
namespace ini = qelvo::ini;

namespace {

// Keeps certificates as files named by the SHA-1 of their bytes, and reads their names, keys and
// text through OpenSSL. A lookup turns the thumbprint into its one accepted spelling, reads the
// file within a size limit, and checks that the bytes hash back to the name before it parses the
// properties. Changes run under StoreLock and rewrite whole files; a property change reads, edits
// and writes inside a single hold of the lock. Properties pass through Escape and PropertiesText
// on the way out and through ParseProperties and Unescape on the way in, so each pair must change
// together.
constexpr const char *kDerExt = ".der";
constexpr const char *kPropertiesExt = ".properties";
constexpr const char *kSection = "properties";
constexpr size_t kThumbprintDigits = 2 * SHA_DIGEST_LENGTH;
// Certificates larger than this are not read from the store (nobody adds one).
constexpr off_t kMaxCertificateFile = 1024 * 1024;

// A folder of the store must be the user's own and closed to others.
bool PrivateFolder(const std::string &path) {
  struct stat st {};
  // lstat does not follow a link, so a link to a good folder fails S_ISDIR. The mask 077 covers
  // group and others: 0700 passes, 0750 does not.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// A thumbprint in upper case, or "" when the text is not 40 hex digits (so it can never name another file).
std::string NormalThumbprint(std::string_view text) {
  if (text.size() != kThumbprintDigits) return {};
  std::string out(text);
  for (char &c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    // Only digits and A to F get through, so no "/" or "." can reach a path built from the result.
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return {};
  }
  return out;
}

bool ReadWhole(const std::string &path, std::string *out) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  // Asking the open descriptor rather than the path ensures that the file checked is the file
  // read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxCertificateFile) {
    close(fd);
    return false;
  }
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    // The limit is tested again here because the file may grow after fstat. A negative n is caught
    // first, before the cast could turn it into a huge size.
    if (n < 0 || text.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxCertificateFile)) {
      close(fd);
      return false;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  *out = std::move(text);
  return true;
}

// The store's lock: every change holds it, so two programs changing one certificate do not interleave.
class StoreLock {
 public:
  explicit StoreLock(const std::string &folder) {
    fd_ = qelvo::OpenLockFile(folder + "/.lock");
    // flock waits for the other holder. A signal only repeats the wait; any other error gives the
    // descriptor up, and held() then reports false, which callers must check before they change
    // anything.
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
      }
    }
  }
  ~StoreLock() {
    // Closing the descriptor releases the lock; the ".lock" file itself stays in the folder.
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice.
  StoreLock(const StoreLock &) = delete;
  StoreLock &operator=(const StoreLock &) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Property texts may hold line feeds (the description does); the file keeps one entry a line, so "\" and the
// characters the format cannot hold are written as escapes.
std::string Escape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only a blank at either end is escaped, so it does not depend on how the ini format treats
    // blanks around a value: " a b " becomes "\sa b\s".
    bool outer_blank = (c == ' ' || c == '\t') && (i == 0 || i + 1 == text.size());
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (outer_blank) out += c == ' ' ? "\\s" : "\\t";
    else out += c;
  }
  return out;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    // An escape not listed here yields the character itself, which is also how "\\" turns back
    // into one backslash.
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 's' ? ' ' : c == 't' ? '\t' : c;
  }
  return out;
}

uint32_t Number(const std::optional<std::string> &text) {
  // A missing entry counts as 0, and so does text without a leading number, because strtoul then
  // converts nothing.
  if (!text) return 0;
  return static_cast<uint32_t>(std::strtoul(text->c_str(), nullptr, 10));
}

Properties ParseProperties(const std::string &text) {
  ini::Document doc = ini::Document::Parse(text);
  Properties p;
  auto get = [&](const char *key) { return doc.Get(kSection, key); };
  p.description = Unescape(get("description").value_or(""));
  KeyProvInfo info;
  info.container = Unescape(get("container").value_or(""));
  info.provider = Unescape(get("provider").value_or(""));
  info.provider_type = Number(get("provider_type"));
  info.key_spec = Number(get("key_spec"));
  info.flags = Number(get("flags"));
  // The numbers alone do not make key-provider information: an entry with provider_type 1 but no
  // names reads back as nullopt.
  if (!info.container.empty() || !info.provider.empty()) p.key_prov_info = info;
  return p;
}

bool PropertiesText(const Properties &p, std::string *out) {
  ini::Document doc;
  KeyProvInfo none;
  // Without key-provider information the entries are still written, with empty names and zeros,
  // which ParseProperties reads back as nullopt.
  const KeyProvInfo &info = p.key_prov_info ? *p.key_prov_info : none;
  const std::pair<const char *, std::string> entries[] = {
      {"description", Escape(p.description)},
      {"provider", Escape(info.provider)},
      {"provider_type", std::to_string(info.provider_type)},
      {"container", Escape(info.container)},
      {"key_spec", std::to_string(info.key_spec)},
      {"flags", std::to_string(info.flags)},
  };
  for (const auto &[key, value] : entries) {
    // One refused value fails the whole text and leaves *out untouched; callers build the text
    // before they write, so the file on disk keeps its old content.
    if (doc.Set(kSection, key, value) != ini::Status::kOk) return false;
  }
  *out = doc.Text();
  return true;
}

ossl::X509Ptr ParseDer(const std::vector<uint8_t> &der) {
  // The same limit as in ReadWhole, so whatever is accepted for adding can also be read back. It
  // also keeps the size within a long.
  if (der.empty() || der.size() > static_cast<size_t>(kMaxCertificateFile)) return nullptr;
  const unsigned char *p = der.data();
  // d2i_X509 moves p past the bytes it used, which is what the check below compares with the end
  // of the input.
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes would make two files of one certificate.
  if (cert && p != der.data() + der.size()) return nullptr;
  return cert;
}

std::string EntryText(X509_NAME *name, int nid) {
  // Starting at -1 finds the first entry of this kind; later ones of the same kind are not looked
  // at.
  int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return {};
  ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char *utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
  // ASN1_STRING_to_UTF8 allocates the buffer and the caller owns it, so it is freed once copied.
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

const char *StatusText(Status status) {
  switch (status) {
    case Status::kOk: return "done";
    case Status::kNotCertificate: return "not a certificate";
    case Status::kNotFound: return "no such certificate";
    case Status::kBadText: return "a property the store cannot hold";
    case Status::kIoError: return "the store cannot be read or written";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

// ---- Store ---------------------------------------------------------------------------------------------

std::optional<Store> Store::OpenMy() {
  std::string data = places::ZuberaFolder(places::Folder::kData);
  if (data.empty()) return std::nullopt;
  return Open(data + "/certstore/MY");
}

std::optional<Store> Store::Open(const std::string &folder) {
  // Making the folder comes before the check, so that a missing one exists by the time
  // PrivateFolder looks at it.
  if (folder.empty() || !places::MakeFolders(folder, 0700)) return std::nullopt;
  if (!PrivateFolder(folder)) return std::nullopt;
  // The folder that holds the user's stores is checked too: whoever may write it could swap a store.
  size_t slash = folder.rfind('/');
  // For "/home/u/certstore/MY" this checks "/home/u/certstore". With "slash > 0", "/MY" is left
  // out, as its parent would come out as an empty path.
  if (slash != std::string::npos && slash > 0 && folder.substr(slash + 1) == "MY" &&
      !PrivateFolder(folder.substr(0, slash))) {
    return std::nullopt;
  }
  return Store(folder);
}

std::optional<StoredCertificate> Store::Find(std::string_view thumbprint) const {
  std::string t = NormalThumbprint(thumbprint);
  if (t.empty()) return std::nullopt;
  std::string bytes;
  if (!ReadWhole(folder_ + "/" + t + kDerExt, &bytes)) return std::nullopt;
  StoredCertificate c;
  c.der.assign(bytes.begin(), bytes.end());
  // A file whose bytes are not the certificate of its name is not that certificate.
  if (!IsCertificate(c.der) || Thumbprint(c.der) != t) return std::nullopt;
  c.thumbprint = t;
  std::string text;
  const std::string properties = folder_ + "/" + t + kPropertiesExt;
  if (ReadWhole(properties, &text)) {
    c.properties = ParseProperties(text);
  } else {
    struct stat st {};
    // Tells a missing properties file from one that is there but could not be read. lstat counts a
    // link as present, although ReadWhole refuses to follow it.
    c.properties_unreadable = lstat(properties.c_str(), &st) == 0;
  }
  return c;
}

std::vector<StoredCertificate> Store::List() const {
  std::vector<std::string> names;
  if (DIR *dir = opendir(folder_.c_str())) {
    while (dirent *e = readdir(dir)) {
      std::string_view name = e->d_name;
      // The 4 is the length of ".der", so a matching name has 44 characters.
      if (name.size() == kThumbprintDigits + 4 && name.substr(kThumbprintDigits) == kDerExt) {
        names.emplace_back(name.substr(0, kThumbprintDigits));
      }
    }
    closedir(dir);
  }
  // readdir gives no particular order; sorting the names gives thumbprint order, since digits come
  // before upper-case letters.
  std::sort(names.begin(), names.end());
  std::vector<StoredCertificate> out;
  for (const std::string &name : names) {
    // Find would turn a lower-case name into the upper-case one and could list that certificate
    // twice. Names that are not hex normalise to "" and are skipped here too.
    if (name != NormalThumbprint(name)) continue;  // lower-case names were not written here
    if (auto c = Find(name)) out.push_back(std::move(*c));
  }
  return out;
}

Status Store::Add(const std::vector<uint8_t> &der, const Properties &properties) {
  if (!IsCertificate(der)) return Status::kNotCertificate;
  std::string text;
  // Certificate and properties are both validated before the lock is taken, so bad input changes
  // nothing.
  if (!PropertiesText(properties, &text)) return Status::kBadText;
  StoreLock lock(folder_);
  if (!lock.held()) return Status::kIoError;
  const std::string t = Thumbprint(der);
  const std::string der_path = folder_ + "/" + t + kDerExt;
  std::string on_disk;
  // The file is left alone only when its bytes are identical; a damaged or foreign file under this
  // name is written anew.
  bool present = ReadWhole(der_path, &on_disk) && on_disk.size() == der.size() &&
                 std::memcmp(on_disk.data(), der.data(), der.size()) == 0;
  if (!present &&
      !WriteWholeFile(der_path, std::string_view(reinterpret_cast<const char *>(der.data()), der.size()), 0600)) {
    return Status::kIoError;
  }
  // The properties go last, so none are written for a certificate that could not be stored.
  return WriteWholeFile(folder_ + "/" + t + kPropertiesExt, text, 0600) ? Status::kOk : Status::kIoError;
}

Status Store::ChangeProperties(std::string_view thumbprint, const std::function<void(Properties &)> &change) {
  // The lock is taken before the read. Otherwise two programs could start from the same old
  // properties, and the later write would undo the earlier one.
  StoreLock lock(folder_);
  if (!lock.held()) return Status::kIoError;
  std::optional<StoredCertificate> c = Find(thumbprint);
  if (!c) return Status::kNotFound;
  if (c->properties_unreadable) return Status::kIoError;
  Properties p = c->properties;
  // Runs with the lock held, so the callback must not call a method that changes this store: that
  // would wait on the lock held here.
  change(p);
  std::string text;
  if (!PropertiesText(p, &text)) return Status::kBadText;
  return WriteWholeFile(folder_ + "/" + c->thumbprint + kPropertiesExt, text, 0600) ? Status::kOk
                                                                                   : Status::kIoError;
}

Status Store::SetKeyProvInfo(std::string_view thumbprint, const std::optional<KeyProvInfo> &info) {
  // Passing nullopt removes the key-provider information and keeps the description.
  return ChangeProperties(thumbprint, [&](Properties &p) { p.key_prov_info = info; });
}

Status Store::SetDescription(std::string_view thumbprint, std::string_view description) {
  return ChangeProperties(thumbprint, [&](Properties &p) { p.description = description; });
}

Status Store::Remove(std::string_view thumbprint) {
  std::string t = NormalThumbprint(thumbprint);
  if (t.empty()) return Status::kNotFound;
  StoreLock lock(folder_);
  if (!lock.held()) return Status::kIoError;
  const std::string der_path = folder_ + "/" + t + kDerExt;
  // The certificate is unlinked first: once it is gone, Find and List ignore any properties file
  // left behind.
  if (unlink(der_path.c_str()) != 0) return errno == ENOENT ? Status::kNotFound : Status::kIoError;
  // A certificate may have no properties file, so its absence is not an error.
  if (unlink((folder_ + "/" + t + kPropertiesExt).c_str()) != 0 && errno != ENOENT) return Status::kIoError;
  return Status::kOk;
}

// ---- Certificates -----------------------------------------------------------------------------------------

std::optional<std::vector<uint8_t>> LoadCertificateFile(const std::string &path) {
  std::string bytes;
  if (!ReadWhole(path, &bytes) || bytes.empty()) return std::nullopt;
  std::vector<uint8_t> der(bytes.begin(), bytes.end());
  // Input that is already DER is returned byte for byte; only other input is tried as PEM.
  if (IsCertificate(der)) return der;
  // The BIO reads from bytes without copying them, so bytes must outlive it. ReadWhole's limit
  // keeps the size within an int.
  ossl::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return std::nullopt;
  ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::nullopt;
  // With a null output i2d_X509 only reports the length. The second call writes and advances its
  // pointer, hence the separate p.
  int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) return std::nullopt;
  der.assign(static_cast<size_t>(n), 0);
  unsigned char *p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

bool IsCertificate(const std::vector<uint8_t> &der) { return ParseDer(der) != nullptr; }

std::string ThumbprintHex(const uint8_t *bytes, size_t length) {
  // One character more than the digits leaves room for a terminator and is dropped afterwards: 20
  // bytes need 41 characters and give 40.
  std::string out(2 * length + 1, '\0');
  BytesToHex(bytes, length, out.data());
  out.pop_back();
  return out;
}

std::string Thumbprint(const std::vector<uint8_t> &der) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), digest);
  return ThumbprintHex(digest, sizeof digest);
}

std::string SimpleDisplayName(const std::vector<uint8_t> &der) {
  ossl::X509Ptr cert = ParseDer(der);
  if (!cert) return {};
  X509_NAME *subject = X509_get_subject_name(cert.get());
  // A field that is present but empty, or that cannot be converted to UTF-8, also falls through to
  // the next one.
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::string text = EntryText(subject, nid);
    if (!text.empty()) return text;
  }
  auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  std::string out;
  // The loop ends at the first non-empty e-mail address; names is null when there is no such
  // extension.
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && out.empty(); ++i) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
    // The type must be tested before d is read, because d is a union.
    if (name->type == GEN_EMAIL) {
      const ASN1_IA5STRING *email = name->d.rfc822Name;
      out.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(email)), static_cast<size_t>(ASN1_STRING_length(email)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::vector<uint8_t> SubjectPublicKeyBits(const std::vector<uint8_t> &der) {
  ossl::X509Ptr cert = ParseDer(der);
  if (!cert) return {};
  // The bit string belongs to cert, so its bytes are copied out before cert is freed on return.
  const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(cert.get());
  if (bits == nullptr) return {};
  const uint8_t *data = ASN1_STRING_get0_data(bits);
  return std::vector<uint8_t>(data, data + ASN1_STRING_length(bits));
}

std::string CertificateText(const std::vector<uint8_t> &der) {
  ossl::X509Ptr cert = ParseDer(der);
  if (!cert) return {};
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  // As "openssl x509 -text -nameopt oneline,-esc_msb,utf8" prints it: names on one line, readable UTF-8.
  constexpr unsigned long kNames = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
  if (!bio || X509_print_ex(bio.get(), cert.get(), kNames, X509_FLAG_COMPAT) != 1) return {};
  char *data = nullptr;
  // data points into the BIO's own memory, so the string has to be built before bio goes.
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace qelvo::certstore
