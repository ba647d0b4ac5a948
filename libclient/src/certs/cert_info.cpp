// Certificate information: DCert2CertInfo, the CERT_X509_INFO record of certificate objects and
// DCleanCERT_X509_INFO.
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>

#include "certs/certs_internal.h"
#include "conn/connection.h"
#include "export_helpers.h"
#include "key_mng/key_ctx.h"
#include "log.h"
#include "spb/spb_id.h"

namespace qelvo {
namespace {

// Parses an encoded X.509 certificate and fills one of three caller records. X509ToCERT_X509_INFO
// gives names as DER, the serial as bytes and the dates as digits, while DCert2CertInfo picks a
// text-style record by out_type and goes through FillCommon for the fields both of those share.
// Blocks attached to a record come from DAlloc and pass to the caller on success; on failure they
// go back through DFree. Buffers that OpenSSL allocates are copied and then released with
// OpenSSL's own calls. Each filler zeroes its record before the first step that can fail, because
// the cleanup frees whatever pointers it finds there.
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
using X509Owner = std::unique_ptr<X509, X509Free>;

// Copies a text into a fixed field, cut so that the field keeps its terminating NUL.
void CopyText(char *field, size_t width, const char *text) {
  // A null text leaves the field as it was, which is empty for the callers here because they zero
  // the record first.
  if (text == nullptr || width == 0) return;
  // Bounding the scan by width - 1 leaves room for the NUL: with width 4, "ABCDE" is stored as
  // "ABC".
  const size_t n = strnlen(text, width - 1);
  memcpy(field, text, n);
  field[n] = '\0';
}

// A block from the library allocator holding `n` bytes of `src`.
uint8_t *CopyBlock(const void *src, size_t n) {
  // An empty source still asks for one byte, so a null result is left to mean a failed allocation.
  auto *block = static_cast<uint8_t *>(DAlloc(static_cast<uint32_t>(n ? n : 1)));
  if (block != nullptr && n) memcpy(block, src, n);
  return block;
}

// DER of a name in a new block. 0, D_INTERNAL_ERROR or D_MEMORY_ALLOC.
int32_t NameDer(const X509_NAME *name, uint8_t **out, uint32_t *out_len) {
  unsigned char *der = nullptr;
  const int n = i2d_X509_NAME(name, &der);
  if (n <= 0) return D_INTERNAL_ERROR;
  *out = CopyBlock(der, static_cast<size_t>(n));
  // Released before the copy is checked, so both the success and the out-of-memory return leave
  // nothing behind.
  OPENSSL_free(der);
  if (*out == nullptr) return D_MEMORY_ALLOC;
  *out_len = static_cast<uint32_t>(n);
  return 0;
}

// Serial as upper-case hex with two digits per byte and a leading '-' when negative; empty when a
// conversion fails.
std::string SerialHex(const X509 *cert) {
  BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (bn == nullptr) return "";
  char *hex = BN_bn2hex(bn);
  BN_free(bn);
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  return out;
}

std::string OneLine(const X509_NAME *name) {
  // X509_NAME_oneline cuts a longer name to the buffer and terminates it.
  char buf[P2C_NAME_LEN] = {};
  X509_NAME_oneline(name, buf, sizeof(buf));
  return buf;
}

// The text of the first entry of `nid` in `name`, or empty.
std::string EntryText(const X509_NAME *name, int nid, int after = -1) {
  // The search starts at the entry following index `after`, so the default -1 covers the name from
  // its first entry.
  const int at = X509_NAME_get_index_by_NID(name, nid, after);
  if (at < 0) return "";
  const ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char *utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return "";
  // The converted value is taken by its length, not up to a terminator.
  std::string out(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Fields both output types share: version, signature algorithm, subject, issuer and the dates.
int32_t FillCommon(const X509 *cert, int32_t *version, char *sig_alg, char *subject, char *issuer,
                   P2C_TIME *not_before, P2C_TIME *not_after) {
  *version = static_cast<int32_t>(X509_get_version(cert));
  CopyText(sig_alg, P2C_ALG_NAME_LEN, OBJ_nid2ln(X509_get_signature_nid(cert)));
  CopyText(subject, P2C_NAME_LEN, OneLine(X509_get_subject_name(cert)).c_str());
  CopyText(issuer, P2C_NAME_LEN, OneLine(X509_get_issuer_name(cert)).c_str());
  // The dates come last, so a failure here returns with the text fields already written.
  if (!Asn1TimeToP2CTime(X509_get0_notBefore(cert), not_before)) {
    QLOG_ERROR(nullptr, "Failed to parse 'Not Before' date from certificate.", D_CERTIFICATE_PARSE_FAILED, nullptr);
    return D_CERTIFICATE_PARSE_FAILED;
  }
  if (!Asn1TimeToP2CTime(X509_get0_notAfter(cert), not_after)) {
    QLOG_ERROR(nullptr, "Failed to parse 'Not After' date from certificate.", D_CERTIFICATE_PARSE_FAILED, nullptr);
    return D_CERTIFICATE_PARSE_FAILED;
  }
  return 0;
}

int32_t FillBasicInfo(const X509 *cert, P2C_CERT_BASIC_INFO *info) {
  // Must come before any return: on failure DCert2CertInfo frees public_key, which would otherwise
  // be whatever the caller's memory held. A reused record loses its old pointer here, so its block
  // has to be freed beforehand.
  memset(info, 0, sizeof(*info));
  // The version is stored as X.509 encodes it, counted from zero: a v3 certificate gives 2.
  int32_t rv = FillCommon(cert, &info->version, info->signature_algorithm, info->subject, info->issuer,
                          &info->not_before, &info->not_after);
  if (rv) return rv;
  CopyText(info->serial, P2C_NAME_LEN, SerialHex(cert).c_str());
  // Borrowed from the certificate, so it is not freed here.
  EVP_PKEY *key = X509_get0_pubkey(cert);
  if (key == nullptr) {
    QLOG_ERROR(nullptr, "Error decoding public key.", D_BAD_DATA, nullptr);
    return D_BAD_DATA;
  }
  unsigned char *der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) {
    QLOG_ERROR(nullptr, "Error encoding public key.", D_BAD_DATA, nullptr);
    return D_BAD_DATA;
  }
  info->public_key = CopyBlock(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  if (info->public_key == nullptr) {
    QLOG_ERROR(nullptr, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%d", n);
    return D_MEMORY_ALLOC;
  }
  info->public_key_len = static_cast<uint32_t>(n);
  // Reads the copy and length stored just above, so it has to follow both assignments.
  info->public_key_alg = static_cast<int32_t>(PubKeyDerAlgId(info->public_key, info->public_key_len));
  // Only the subject name is searched; without an e-mail entry there the field is empty.
  CopyText(info->email, P2C_NAME_LEN, EntryText(X509_get_subject_name(cert), NID_pkcs9_emailAddress).c_str());
  return 0;
}

int32_t FillSpbInfo(const X509 *cert, P2C_SPB_CERT_INFO *info) {
  memset(info, 0, sizeof(*info));
  int32_t rv = FillCommon(cert, &info->version, info->signature_algorithm, info->subject, info->issuer,
                          &info->not_before, &info->not_after);
  if (rv) return rv;
  std::string serial = SerialHex(cert);
  // More than 32 digits is refused rather than cut, since a shortened serial would name another
  // certificate. The '-' test rejects negative serials.
  if (serial.empty() || serial.size() > 32 || serial[0] == '-') {
    QLOG_ERROR(nullptr, "Certificate Serial Number(SN) is invalid.", D_INVALID_SPB_ID, "serial_len=%zu", serial.size());
    return D_INVALID_SPB_ID;
  }
  // Left-padded with zeros to 32 digits: "0A3F" becomes 28 zeros followed by "0A3F".
  CopyText(info->serial, sizeof(info->serial), (std::string(32 - serial.size(), '0') + serial).c_str());
  int32_t kind = 0;
  // Also sets `kind`, which GetCertSPBCaCode needs below.
  std::string ispb = GetCertSPBId(cert, &kind);
  if (ispb.empty()) {
    QLOG_ERROR(nullptr, "Error certificate ISPB.", D_CERTIFICATE_PARSE_FAILED, nullptr);
    return D_CERTIFICATE_PARSE_FAILED;
  }
  // Copies at most 8 bytes and adds no terminator; a shorter id leaves the zeros from the memset
  // behind it.
  memcpy(info->ispb, ispb.data(), ispb.size() < 8 ? ispb.size() : 8);
  snprintf(info->cert_type, sizeof(info->cert_type), "%02X", GetCertSPBCaCode(kind, cert));

  EVP_PKEY *key = X509_get0_pubkey(cert);
  if (key == nullptr) {
    QLOG_ERROR(nullptr, "Error decoding public key.", D_BAD_DATA, nullptr);
    return D_BAD_DATA;
  }
  // This record carries the public key as PEM text, unlike the DER in the basic record.
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_PUBKEY(bio, key) != 1) {
    BIO_free(bio);
    QLOG_ERROR(nullptr, "Error encoding public key.", D_BAD_DATA, nullptr);
    return D_BAD_DATA;
  }
  char *text = nullptr;
  const long n = BIO_get_mem_data(bio, &text);
  // `text` points into the BIO's own memory, so the copy must be made before BIO_free. The copied
  // length includes no terminating NUL.
  info->public_key = n > 0 ? CopyBlock(text, static_cast<size_t>(n)) : nullptr;
  BIO_free(bio);
  if (info->public_key == nullptr) {
    QLOG_ERROR(nullptr, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%ld", n);
    return D_MEMORY_ALLOC;
  }
  info->public_key_len = static_cast<uint32_t>(n);
  return 0;
}

}  // namespace

// On success the caller owns the subject, issuer and serial blocks and releases them with
// DCleanCERT_X509_INFO. When parsing fails, the record is not touched.
int32_t X509ToCERT_X509_INFO(const uint8_t *cert, uint32_t cert_len, CERT_X509_INFO *info) {
  X509 *parsed = nullptr;
  if (Bin2X509(cert, cert_len, &parsed) != 0) {
    QLOG_ERROR(nullptr, "Failed parse the certificate.", D_CERTIFICATE_PARSE_FAILED, nullptr);
    return D_CERTIFICATE_PARSE_FAILED;
  }
  X509Owner x(parsed);
  memset(info, 0, sizeof(*info));
  int32_t rv = NameDer(X509_get_subject_name(x.get()), &info->subject, &info->subject_len);
  if (rv) {
    QLOG_ERROR(nullptr, rv == D_MEMORY_ALLOC ? "Can't allocate memory." : "Failed to recover SUBJECT DER from X.509.",
               rv, nullptr);
  } else if ((rv = NameDer(X509_get_issuer_name(x.get()), &info->issuer, &info->issuer_len)) != 0) {
    QLOG_ERROR(nullptr, rv == D_MEMORY_ALLOC ? "Can't allocate memory." : "Failed to recover ISSUER DER from X.509.",
               rv, nullptr);
  } else {
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
    // BN_num_bytes gives 0 for a zero serial, so -1 is what marks a failed conversion.
    const int n = bn ? BN_num_bytes(bn) : -1;
    // A serial of 0 is one zero byte.
    info->serial = n >= 0 ? static_cast<uint8_t *>(DAlloc(static_cast<uint32_t>(n ? n : 1))) : nullptr;
    if (info->serial == nullptr) {
      rv = bn ? D_MEMORY_ALLOC : D_INTERNAL_ERROR;
      QLOG_ERROR(nullptr, "Can't allocate memory.", rv, nullptr);
    } else {
      // BN_bn2bin writes nothing for zero, so this byte is then the whole serial. A serial of 256
      // is written over it as 01 00, with length 2.
      info->serial[0] = 0;
      BN_bn2bin(bn, info->serial);
      info->serial_len = static_cast<uint32_t>(n ? n : 1);
      // Stored as eight digits without a terminator: 5 January 2030 is 20300105.
      if (!Asn1TimeToP11Date(X509_get0_notBefore(x.get()), info->start_date)) {
        rv = D_CERTIFICATE_PARSE_FAILED;
        QLOG_ERROR(nullptr, "Failed to parse 'Not Before' date from certificate.", rv, nullptr);
      } else if (!Asn1TimeToP11Date(X509_get0_notAfter(x.get()), info->end_date)) {
        rv = D_CERTIFICATE_PARSE_FAILED;
        QLOG_ERROR(nullptr, "Failed to parse 'Not After' date from certificate.", rv, nullptr);
      }
    }
    BN_free(bn);
  }
  // Frees the blocks filled so far and zeroes the record, so a failed call hands over no partial
  // data.
  if (rv) DCleanCERT_X509_INFO(info);
  return rv;
}

extern "C" DAPI void DCleanCERT_X509_INFO(CERT_X509_INFO *info) {
  if (info == nullptr) return;
  DFree(info->subject);
  DFree(info->issuer);
  DFree(info->serial);
  // Clears the pointers along with the lengths, so the record keeps no reference to freed blocks.
  memset(info, 0, sizeof(*info));
}

extern "C" DAPI int32_t DCert2CertInfo(const uint8_t *cert, uint32_t cert_len, uint32_t out_type, void *info,
                                       uint32_t flags) {
  ExportScope scope(QLOG_SITE, nullptr, "cert_ptr=%p cert_len=%u out_type=%u info_ptr=%p flags=%u",
                    static_cast<const void *>(cert), cert_len, out_type, info, flags);
  int32_t rv = 0;
  X509 *parsed = nullptr;
  if (info == nullptr) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(nullptr, "Parameter cannot be NULL.", rv, nullptr);
  } else if (Bin2X509(cert, cert_len, &parsed) != 0) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(nullptr, "Error converting certificate.", rv, nullptr);
  } else if (out_type == P2C_CERT_BASIC_INFO_TYPE) {
    auto *basic = static_cast<P2C_CERT_BASIC_INFO *>(info);
    rv = FillBasicInfo(parsed, basic);
    if (rv) {
      // Only the key block is released; other fields filled before the failure stay in the
      // caller's record.
      DFree(basic->public_key);
      basic->public_key = nullptr;
      basic->public_key_len = 0;
    }
  } else if (out_type == P2C_SPB_CERT_INFO_TYPE) {
    auto *spb = static_cast<P2C_SPB_CERT_INFO *>(info);
    rv = FillSpbInfo(parsed, spb);
    if (rv) {
      DFree(spb->public_key);
      spb->public_key = nullptr;
      spb->public_key_len = 0;
    }
  } else {
    // Reached only once the certificate has parsed, so a bad certificate is reported ahead of a
    // bad out_type.
    rv = D_INVALID_PARAM;
    QLOG_ERROR(nullptr, "Invalid OutType.", rv, "out_type=%u", out_type);
  }
  // Still null when `info` was null, which X509_free ignores.
  X509_free(parsed);
  return scope.Exit(rv);
}

}  // namespace qelvo
