/*
 * Reads certificate files in three encodings and derives from them the names, dates, fingerprints
 * and texts the assistant shows. ReadCertificateFile brings every accepted form to DER, and the
 * other functions work from those bytes, parsing them again with ParseDer when they need the
 * certificate's fields. Hashes are taken over the DER, so the same certificate gets the same
 * thumbprint whether its file was DER, PEM or Base64. No state is kept between calls.
 */
#include "core/certs/cert_file.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cctype>
#include <ctime>

#include "core/util/files.h"
#include "core/util/text.h"
#include "qelvo_common/hex.h"
#include "qelvo_common/ossl_ptr.h"

namespace fennik {
namespace {

using qelvo::ossl::X509Ptr;

// 1 << 20 is 1,048,576 bytes; the size is checked before the buffer is allocated.
constexpr int64_t kMaxCertificateFile = 1 << 20;

X509Ptr ParseDer(const std::vector<uint8_t> &der) {
  const unsigned char *p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed, so p short of the end means trailing bytes, and the
  // input is refused.
  if (cert && p != der.data() + der.size()) cert.reset();  // one certificate, nothing after it
  return cert;
}

std::vector<uint8_t> ToDer(X509 *cert) {
  unsigned char *out = nullptr;
  // With a null out pointer OpenSSL allocates the buffer itself, which is why it is copied and
  // then released with OPENSSL_free.
  const int length = i2d_X509(cert, &out);
  if (length <= 0) return {};
  std::vector<uint8_t> der(out, out + length);
  OPENSSL_free(out);
  return der;
}

// The bytes of a text that holds nothing but Base64 and white space.
std::optional<std::vector<uint8_t>> DecodeBareBase64(const std::vector<uint8_t> &text) {
  std::string packed;
  for (uint8_t c : text) {
    if (isspace(c)) continue;
    if (!isalnum(c) && c != '+' && c != '/' && c != '=') return std::nullopt;
    packed += static_cast<char>(c);
  }
  // Base64 comes in groups of four characters; without this test an incomplete last group would
  // reach the decoder.
  if (packed.empty() || packed.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out(packed.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(packed.data()),
                                static_cast<int>(packed.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. "TWE=" decodes to n = 3 with pad = 1, so 2 bytes
  // remain; left in place, the extra zero would make ParseDer refuse the result as trailing data.
  size_t pad = 0;
  while (pad < 2 && packed[packed.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Utf8Name(const X509_NAME *name, unsigned long flags) {
  qelvo::ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return {};
  char *data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The BIO owns the memory behind data, so the text is copied before the BIO is released on
  // return.
  return std::string(data, static_cast<size_t>(length));
}

std::string EntryText(const X509_NAME_ENTRY *entry) {
  unsigned char *utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (length < 0) return {};
  // Built from the length, not as a C string, so an embedded zero byte does not cut the text.
  std::string text(reinterpret_cast<char *>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

std::string DisplayName(const X509_NAME *name) {
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    // The first attribute present decides, even if its text turns out empty; the later ones are
    // then not tried.
    if (at >= 0) return EntryText(X509_NAME_get_entry(name, at));
  }
  return X509_NAME_entry_count(name) > 0 ? EntryText(X509_NAME_get_entry(name, 0)) : std::string();
}

// A certificate time as local time; false when it does not convert.
bool LocalTime(const ASN1_TIME *when, struct tm *local) {
  struct tm utc {};
  if (ASN1_TIME_to_tm(when, &utc) != 1) return false;
  // Certificate times are UTC, so timegm is needed; mktime would read the fields as local time. At
  // UTC-3, an expiry of 01:00 on the 10th is shown as 22:00 on the 9th, which also changes the
  // date in the lists.
  const time_t t = timegm(&utc);
  return localtime_r(&t, local) != nullptr;
}

int Validity(X509 *cert) {
  // A positive comparison means the certificate's time is later than now, a negative one that it
  // has been reached.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) return kNotYetValid;
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) return kExpired;
  return kValidNow;
}

std::string Fingerprint(X509 *cert, const EVP_MD *md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, md, digest, &length) != 1) return {};
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // Two digits and the terminator. The bytes AB and 01 become "AB:01", with the colon placed
    // before each pair but the first.
    char pair[3];
    qelvo::BytesToHex(&digest[i], 1, pair);
    if (i > 0) text += ':';
    text += pair;
  }
  return text;
}

std::string DateTimeText(const ASN1_TIME *when) {
  struct tm local {};
  // A time that does not convert gives an empty text instead of a made-up date.
  if (!LocalTime(when, &local)) return {};
  char clock[16];
  strftime(clock, sizeof clock, " %H:%M:%S", &local);
  return FormatDate(local) + clock;
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadCertificateFile(const std::string &path) {
  const int64_t size = QueryFileSize(path);
  if (size <= 0 || size > kMaxCertificateFile) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  size_t length = bytes.size();
  if (ReadFileToBuffer(path, bytes.data(), length) != 0) return std::nullopt;
  bytes.resize(length);

  // DER is tried first and its bytes are returned unchanged. PEM comes next, skipping any text
  // before the certificate block. Bare Base64 has no such block, so it falls through to the last
  // attempt, where the decoded bytes must still parse as a certificate.
  if (X509Ptr cert = ParseDer(bytes)) return bytes;
  qelvo::ossl::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) return ToDer(cert.get());
  if (auto decoded = DecodeBareBase64(bytes); decoded && ParseDer(*decoded)) return decoded;
  return std::nullopt;
}

bool GetCertificateFileInfo(const std::string &path, CertificateFileInfo *info) {
  *info = CertificateFileInfo{};
  if (path.empty()) return false;
  auto der = ReadCertificateFile(path);
  if (!der) return false;
  X509Ptr cert = ParseDer(*der);
  info->subject = DisplayName(X509_get_subject_name(cert.get()));
  info->validity = Validity(cert.get());
  struct tm local {};
  if (LocalTime(X509_get0_notAfter(cert.get()), &local)) info->expiry = FormatDate(local);
  // A certificate whose subject yields no name returns false with validity and expiry already
  // filled in, so false alone does not mean that the file was unreadable.
  return !info->subject.empty();
}

std::string SimpleDisplayName(const std::vector<uint8_t> &der) {
  X509Ptr cert = ParseDer(der);
  return cert ? DisplayName(X509_get_subject_name(cert.get())) : std::string();
}

std::string ContainerNameFromHash(const uint8_t *bytes, size_t length) {
  // One extra place takes the terminator and is trimmed afterwards: 20 bytes need 41 characters,
  // become 40 digits and are cut to 10. Fewer than 5 bytes simply give a shorter name.
  std::string hex(2 * length + 1, '\0');
  qelvo::BytesToHex(bytes, length, hex.data());
  hex.resize(2 * length);
  if (hex.size() > 10) hex.resize(10);
  return hex;
}

std::vector<uint8_t> CertificateSha1(const std::vector<uint8_t> &der) {
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1) return {};
  // The buffer starts at OpenSSL's largest digest size and shrinks to the 20 bytes of SHA-1.
  digest.resize(length);
  return digest;
}

DeviceObjectNames BuildDeviceObjectNames(std::string_view name, std::string_view owner) {
  DeviceObjectNames names;
  // Name "K" with owner "joao" gives "joao/K" and "joao/K_cer"; with the owner text kOwnerIsYou it
  // gives "K" and "K_cer".
  names.key_path = owner == kOwnerIsYou ? std::string(name) : std::string(owner) + "/" + std::string(name);
  names.certificate = names.key_path + "_cer";
  return names;
}

std::optional<CertificateDetails> DescribeCertificate(const std::vector<uint8_t> &der) {
  X509Ptr cert = ParseDer(der);
  if (!cert) return std::nullopt;
  // The name form of `openssl x509 -text` ("oneline"), with the characters beyond ASCII as UTF-8.
  constexpr unsigned long kNameFlags = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
  CertificateDetails d;
  d.subject_name = DisplayName(X509_get_subject_name(cert.get()));
  d.subject = Utf8Name(X509_get_subject_name(cert.get()), kNameFlags);
  d.issuer_name = DisplayName(X509_get_issuer_name(cert.get()));
  d.issuer = Utf8Name(X509_get_issuer_name(cert.get()), kNameFlags);
  // The serial goes through a big number because it can be longer than any built-in integer; if
  // the conversion fails, the field stays empty and the other details are still returned.
  if (qelvo::ossl::BnPtr serial{ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr)}) {
    char *hex = BN_bn2hex(serial.get());
    d.serial = hex != nullptr ? hex : "";
    OPENSSL_free(hex);
  }
  d.not_before = DateTimeText(X509_get0_notBefore(cert.get()));
  d.not_after = DateTimeText(X509_get0_notAfter(cert.get()));
  d.validity = Validity(cert.get());
  d.sha1 = Fingerprint(cert.get(), EVP_sha1());
  d.sha256 = Fingerprint(cert.get(), EVP_sha256());
  qelvo::ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  // The full text is optional in the same way: a failed print leaves it empty. The name flags
  // match those used for subject and issuer above, so names read alike in both places.
  if (bio && X509_print_ex(bio.get(), cert.get(), kNameFlags, X509_FLAG_COMPAT) == 1) {
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    d.text.assign(data, static_cast<size_t>(length));
  }
  return d;
}

}  // namespace fennik
