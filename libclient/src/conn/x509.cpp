// Certificate and key decoding and encoding shared by the TLS set-up and the certificate operations.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "conn/connection.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

// Turns certificate and private-key bytes into OpenSSL objects, and certificates back into bytes.
// Both readers clear the caller's output pointer first, decode, and on success hand over a new
// object that the caller must free. PEM input is read through a memory BIO with a shared
// pass-phrase callback, while DER is parsed straight from the buffer. The writer builds its result
// in a DAlloc block and sets the outputs last, so a failed conversion leaves them untouched.
constexpr char kPemCertBegin[] = "-----BEGIN CERTIFICATE-----";

// Pass-phrase callback: hands over the caller's pass phrase, never prompts.
int PassphraseCallback(char *buf, int size, int, void *u) {
  const char *pass = static_cast<const char *>(u);
  if (!pass || size <= 0) return 0;
  size_t n = strnlen(pass, static_cast<size_t>(size));
  // strnlen stops at size, so n == size means that no terminator was found within the buffer's
  // length. Such a pass phrase yields 0 instead of being cut short: with size 1024, 1023
  // characters fit and 1024 do not.
  if (n >= static_cast<size_t>(size)) return 0;
  memcpy(buf, pass, n);
  return static_cast<int>(n);
}

}  // namespace

int32_t ReadPEMKey(const uint8_t *pem, uint32_t len, EVP_PKEY **key, const char *passphrase) {
  if (key) *key = nullptr;
  // BIO_new_mem_buf takes an int and treats a negative length as a request to measure a string, so
  // anything above INT_MAX has to stop here.
  if (!pem || !len || !key || len > INT_MAX) return D_INVALID_PARAM;
  BIO *bio = BIO_new_mem_buf(pem, static_cast<int>(len));
  if (!bio) return D_INVALID_PARAM;
  EVP_PKEY *k = PEM_read_bio_PrivateKey(bio, nullptr, PassphraseCallback, const_cast<char *>(passphrase));
  BIO_free(bio);
  if (!k) return D_INVALID_PARAM;
  *key = k;
  return 0;
}

int32_t Bin2X509(const uint8_t *data, uint32_t len, X509 **cert) {
  if (cert) *cert = nullptr;
  if (!data || !len || !cert || len > INT_MAX) return D_INVALID_PARAM;
  X509 *x = nullptr;
  const size_t tag = sizeof(kPemCertBegin) - 1;
  // PEM is recognised only when its 27-character header starts at the first byte. Anything else,
  // even PEM with a leading blank line, is parsed as DER.
  if (len >= tag && memcmp(data, kPemCertBegin, tag) == 0) {
    BIO *bio = BIO_new_mem_buf(data, static_cast<int>(len));
    if (!bio) return D_INVALID_PARAM;
    x = PEM_read_bio_X509(bio, nullptr, PassphraseCallback, nullptr);
    BIO_free(bio);
  } else {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it works on a copy.
    const unsigned char *p = data;
    x = d2i_X509(nullptr, &p, static_cast<long>(len));
  }
  if (!x) return D_INVALID_PARAM;
  *cert = x;
  return 0;
}

int32_t ConvertX509(X509 *cert, uint32_t format, uint8_t **out, uint32_t *out_len) {
  if (!cert || !out || !out_len) {
    QLOG_ERROR(nullptr, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return D_INVALID_PARAM;
  }
  if (format == kCertDer) {
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) {
      QLOG_ERROR(nullptr, "Error converting certificate to DER.", D_INVALID_PARAM, nullptr);
      return D_INVALID_PARAM;
    }
    auto *block = static_cast<uint8_t *>(DAlloc(static_cast<uint32_t>(n)));
    if (!block) {
      QLOG_ERROR(nullptr, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%d", n);
      return D_MEMORY_ALLOC;
    }
    // The first i2d_X509 call only measured. This one writes and advances p, so block keeps the
    // start for DFree and for the caller.
    unsigned char *p = block;
    if (i2d_X509(cert, &p) != n) {
      DFree(block);
      QLOG_ERROR(nullptr, "Error converting certificate to DER.", D_INVALID_PARAM, nullptr);
      return D_INVALID_PARAM;
    }
    *out = block;
    *out_len = static_cast<uint32_t>(n);
    return 0;
  }
  if (format == kCertPem) {
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio) {
      QLOG_ERROR(nullptr, "Can't allocate PEM memory.", D_MEMORY_ALLOC, nullptr);
      return D_MEMORY_ALLOC;
    }
    if (PEM_write_bio_X509(bio, cert) != 1) {
      BIO_free(bio);
      QLOG_ERROR(nullptr, "Error converting certificate to PEM.", D_INTERNAL_ERROR, nullptr);
      return D_INTERNAL_ERROR;
    }
    char *text = nullptr;
    long n = BIO_get_mem_data(bio, &text);
    if (n <= 0 || !text) {
      BIO_free(bio);
      QLOG_ERROR(nullptr, "Error converting certificate to PEM.", D_INTERNAL_ERROR, nullptr);
      return D_INTERNAL_ERROR;
    }
    auto *block = static_cast<uint8_t *>(DAlloc(static_cast<uint32_t>(n)));
    if (!block) {
      BIO_free(bio);
      QLOG_ERROR(nullptr, "Can't allocate memory.", D_MEMORY_ALLOC, "requested_size=%ld", n);
      return D_MEMORY_ALLOC;
    }
    // text points into memory owned by the BIO, so the copy must come before BIO_free. The copied
    // PEM has no terminating NUL; the caller has to rely on out_len.
    memcpy(block, text, static_cast<size_t>(n));
    BIO_free(bio);
    *out = block;
    *out_len = static_cast<uint32_t>(n);
    return 0;
  }
  QLOG_ERROR(nullptr, "Invalid output format.", D_INVALID_PARAM, "format=%u", format);
  return D_INVALID_PARAM;
}

}  // namespace qelvo
