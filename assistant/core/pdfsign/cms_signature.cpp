#include "core/pdfsign/cms_signature.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "core/pdfsign/timestamp.h"
#include "qelvo_common/ossl_ptr.h"

namespace fennik::pdfsign {
namespace {

using CmsPtr = qelvo::ossl::Ptr<CMS_ContentInfo, CMS_ContentInfo_free>;

// A source BIO over a ContentReader, so that CMS_final hashes the content as it streams by.
struct ReaderBio {
  static int Read(BIO *bio, char *out, int room) {
    auto *reader = static_cast<const ContentReader *>(BIO_get_data(bio));
    if (room <= 0) return 0;
    const long n = (*reader)(out, static_cast<size_t>(room));
    return n < 0 ? -1 : static_cast<int>(n);
  }
  static long Ctrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int Create(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD *Method() {
    static BIO_METHOD *method = [] {
      BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pdf content");
      BIO_meth_set_read(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, Create);
      return m;
    }();
    return method;
  }
};

}  // namespace

CmsOutcome BuildCadesSignature(const SignerCredentials &signer, const ContentReader &read,
                               const std::string &tsa_url, std::vector<uint8_t> *der, Failure *failure) {
  constexpr unsigned int kFlags = CMS_PARTIAL | CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP;
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, kFlags));
  if (!cms) {
    *failure = OpenSslFailure(kStatusOpenSsl, "OpenSSL", "the CMS object could not be made");
    return CmsOutcome::kNoSigner;
  }
  CMS_SignerInfo *si = CMS_add1_signer(cms.get(), signer.certificate.get(), signer.private_key.get(), EVP_sha256(),
                                CMS_BINARY | CMS_NOSMIMECAP | CMS_CADES);
  bool ok = si != nullptr;
  for (const auto &issuer : signer.chain) ok = ok && CMS_add1_cert(cms.get(), issuer.get()) == 1;
  if (!ok) {
    *failure = OpenSslFailure(kStatusOpenSsl, "OpenSSL", "the CMS signer could not be made");
    return CmsOutcome::kSigningFailed;
  }

  qelvo::ossl::BioPtr content(BIO_new(ReaderBio::Method()));
  if (!content) {
    *failure = OpenSslFailure(kStatusOpenSsl, "OpenSSL", "no memory");
    return CmsOutcome::kSigningFailed;
  }
  BIO_set_data(content.get(), const_cast<ContentReader *>(&read));
  if (CMS_final(cms.get(), content.get(), nullptr, CMS_BINARY) != 1) {
    *failure = OpenSslFailure(kStatusOpenSsl, "OpenSSL", "the signature could not be made");
    return CmsOutcome::kSigningFailed;
  }

  if (!tsa_url.empty()) {
    const ASN1_OCTET_STRING *value = CMS_SignerInfo_get0_signature(si);
    std::vector<uint8_t> signature(value->data, value->data + value->length);
    std::vector<uint8_t> token;
    if (!RequestTimestamp(tsa_url, signature, &token, failure)) return CmsOutcome::kTimestampFailed;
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
  unsigned char *out = der->data();
  i2d_CMS_ContentInfo(cms.get(), &out);
  return CmsOutcome::kOk;
}

}  // namespace fennik::pdfsign
