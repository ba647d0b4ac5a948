// Request 27: checks a certificate object against a CRL object, whose signature is checked with a
// third (verification) certificate object.
#include <openssl/x509.h>

#include <string>

#include "certs/cert_objects.h"
#include "core/bytes.h"
#include "core/registry.h"
#include "core/reply.h"
#include "core/session.h"
#include "objects/store.h"
#include "objects/wire.h"

namespace hsmemu::certs {
namespace {

// {27, 99}: crl[33], certificate[33], verification certificate[33]. The checks run in this order:
// the CRL's signature with the verification certificate's key (5045), the certificate's issuer against
// the CRL's issuer (5046), the CRL's next update against the clock (5044), the certificate's serial
// among the revoked ones (5040).
void HandleCrlCheck(Session& session, const Request& request, ReplyWriter& reply) {
  using objects::kShortIdField;
  if (request.body.size() != 3 * kShortIdField) throw Refusal(err::kInvalidPayload);
  ByteReader in(request.body);
  const std::string crl_name = objects::ReadIdField(in, kShortIdField);
  const std::string cert_name = objects::ReadIdField(in, kShortIdField);
  const std::string verify_name = objects::ReadIdField(in, kShortIdField);

  objects::Object crl_object = objects::Store(session).Use(session.user(), crl_name);
  CrlPtr crl = crl_object.material && !crl_object.material->pkey() ? ParseCrl(crl_object.material->bytes()) : nullptr;
  if (!crl) throw Refusal(err::kInvalidCrlSign);
  X509Ptr cert = UseCertificate(session, cert_name);
  X509Ptr verifier = UseCertificate(session, verify_name);

  EVP_PKEY* verify_key = X509_get0_pubkey(verifier.get());
  if (!verify_key || X509_CRL_verify(crl.get(), verify_key) != 1) throw Refusal(err::kInvalidCrlSign);
  if (X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_CRL_get_issuer(crl.get())) != 0) {
    throw Refusal(err::kCrlCertMismatch);
  }
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
  if (next && X509_cmp_current_time(next) <= 0) throw Refusal(err::kCrlExpired);
  X509_REVOKED* revoked = nullptr;
  if (X509_CRL_get0_by_cert(crl.get(), &revoked, cert.get()) == 1) throw Refusal(err::kCertRevoked);
  reply.Ok();
}

}  // namespace
}  // namespace hsmemu::certs

REGISTER_HSM_HANDLER_SPEC({.opcode = 27, .fn = hsmemu::certs::HandleCrlCheck, .name = "CRL check"});
