/*
 * Signs content that is read in blocks and returns a detached CMS as DER. The order of the steps
 * is fixed: the signer has to be in the CMS before DigestContent hashes and signs, the timestamp
 * needs the resulting signature value, and the encoding has to come after both. A step that fails
 * ends the work with its outcome, and `der` is not touched before the encoding.
 */
#include "core/pdfsign/cms_signature.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cerrno>

#include "core/pdfsign/timestamp.h"
#include "qelvo_common/http_client.h"
#include "qelvo_common/ossl_ptr.h"

namespace fennik::pdfsign {
namespace {

using CmsPtr = qelvo::ossl::Ptr<CMS_ContentInfo, CMS_ContentInfo_free>;

// Feeds the content to the signer's digest in large blocks. (CMS_final would pull it through a BIO in
// pieces of 1 KiB, one read of the file each.)
CmsOutcome DigestContent(CMS_ContentInfo *cms, const ContentReader &read, qelvo::http::CancelSource *cancel,
                         Failure *failure) {
  qelvo::ossl::BioPtr digests(CMS_dataInit(cms, nullptr));  // the signer's digest, over a null sink (detached)
  if (!digests) {
    *failure = OpenSslFailure(kStatusOpenSsl, "OpenSSL", "the CMS content could not be started");
    return CmsOutcome::kSigningFailed;
  }
  std::vector<char> block(kContentBlock);
  for (;;) {
    if (cancel != nullptr && cancel->cancelled()) {
      *failure = CancelledFailure();
      return CmsOutcome::kCancelled;
    }
    const long n = read(block.data(), block.size());
    // Empty content is no error: 0 on the first call signs the digest of no bytes. With a reader
    // that fills its blocks, 2.5 MiB takes reads of 1, 1 and 0.5 MiB and a fourth that returns 0.
    if (n == 0) break;
    if (n < 0 || BIO_write(digests.get(), block.data(), static_cast<int>(n)) != n) {
      *failure = n < 0 ? FileFailure("read the signed bytes", errno == 0 ? EIO : errno)
                       : OpenSslFailure(kStatusOpenSsl, "OpenSSL", "the content could not be hashed");
      return CmsOutcome::kSigningFailed;
    }
  }
  // Completes the signed attributes with the digest and signs them, so this is where the private
  // key is used.
  if (CMS_dataFinal(cms, digests.get()) != 1) {
    *failure = OpenSslFailure(kStatusOpenSsl, "OpenSSL", "the signature could not be made");
    return CmsOutcome::kSigningFailed;
  }
  return CmsOutcome::kOk;
}

}  // namespace

CmsOutcome BuildCadesSignature(const SignerCredentials &signer, const ContentReader &read,
                               const std::string &tsa_url, qelvo::http::CancelSource *cancel,
                               std::vector<uint8_t> *der, Failure *failure) {
  // CMS_PARTIAL keeps the structure open for the signer and certificates added below. CMS_DETACHED
  // leaves the content out, and CMS_BINARY prevents a translation of line ends, which would change
  // the digest.
  constexpr unsigned int kFlags = CMS_PARTIAL | CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP;
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, kFlags));
  if (!cms) {
    *failure = OpenSslFailure(kStatusOpenSsl, "OpenSSL", "the CMS object could not be made");
    return CmsOutcome::kNoSigner;
  }
  CMS_SignerInfo *si = CMS_add1_signer(cms.get(), signer.certificate.get(), signer.private_key.get(), EVP_sha256(),
                                CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES);
  bool ok = si != nullptr;
  // After a failure && skips the remaining certificates. The CMS takes its own reference to each,
  // so the signer keeps its chain.
  for (const auto &issuer : signer.chain) ok = ok && CMS_add1_cert(cms.get(), issuer.get()) == 1;
  if (!ok) {
    *failure = OpenSslFailure(kStatusOpenSsl, "OpenSSL", "the CMS signer could not be made");
    return CmsOutcome::kSigningFailed;
  }

  if (const CmsOutcome digested = DigestContent(cms.get(), read, cancel, failure); digested != CmsOutcome::kOk) {
    return digested;
  }

  if (!tsa_url.empty()) {
    // The timestamp covers the signature value, which exists only after DigestContent. As an
    // unsigned attribute it can be added afterwards without invalidating the signature.
    const ASN1_OCTET_STRING *value = CMS_SignerInfo_get0_signature(si);
    std::vector<uint8_t> signature(value->data, value->data + value->length);
    std::vector<uint8_t> token;
    if (!RequestTimestamp(tsa_url, signature, cancel, &token, failure)) {
      return cancel != nullptr && cancel->cancelled() ? CmsOutcome::kCancelled : CmsOutcome::kTimestampFailed;
    }
    if (CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                      static_cast<int>(token.size())) != 1) {
      *failure = OpenSslFailure(kStatusOpenSsl, "OpenSSL", "the timestamp could not be added");
      return CmsOutcome::kSigningFailed;
    }
  }

  const int len = i2d_CMS_ContentInfo(cms.get(), nullptr);
  if (len <= 0) {
    *failure = OpenSslFailure(kStatusOpenSsl, "OpenSSL", "the CMS could not be encoded");
    return CmsOutcome::kSigningFailed;
  }
  der->resize(static_cast<size_t>(len));
  // The first call only measured the length. This one writes and moves the pointer it is given
  // past the end, hence the separate variable.
  unsigned char *out = der->data();
  i2d_CMS_ContentInfo(cms.get(), &out);
  return CmsOutcome::kOk;
}

}  // namespace fennik::pdfsign
