// `Varemma`: the client of the registration authority (RA) of the certificate authority AC Varemma.
// Discovery finds the RA that serves an RA user (the pools of the environment, then each RA's own
// data); the issuance operations validate the issuance data, open a session, send the certificate
// request and fetch the issued certificate. Each operation is one exchange (exchange.h) and blocks
// until it is over; none retries (the issuance flow does).
//
// Form bodies keep the fields in the service's order, every value URL-encoded (a "&" or "=" in a value
// cannot add or change a field); the digests are computed over the values themselves. The RA password,
// the digests and the session cookie never reach the log.
#pragma once

#include <string>
#include <vector>

#include "core/ra/exchange.h"
#include "core/ra/records.h"
#include "core/ra/request_context.h"

namespace fennik {

// The identification message of the validation and retrieval requests: {"mensagem":"U"}.
std::string IdentificationMessage(const std::string &ra_user);

// `montaRequisicaoCertificado`: the form body of the certificate request: hmac, the request JSON
// (members in the service's order, written with JSON escaping) URL-encoded as mensagem, solicitacao.
// The signature is the digital-term text ("" when the term is not signed).
std::string montaRequisicaoCertificado(const std::string &ra_user, const std::string &ra_password,
                                       const std::string &nonce, const std::string &nonce2,
                                       const SRequisicaoAR &context, const std::string &signature);

// The JSON text of the certificate request (the message of its digest).
std::string CertificateRequestJson(const SRequisicaoAR &context, const std::string &signature);

class Varemma {
 public:
  explicit Varemma(RaClientOptions options = {}) : options_(std::move(options)) {}

  // Issuance operations on the RA's base URL.
  bool validaEmissao(const std::string &base_url, const std::string &ra_user, const std::string &ra_password,
                     const std::string &nonce, SDadosEmissao &dados, SErroAR &erro);
  bool iniciarSessao(const std::string &base_url, const std::string &ra_user, const std::string &ra_password,
                     const std::string &nonce, std::string &nonce2, std::string &cookie, SErroAR &erro);
  bool enviaCSR(const std::string &base_url, const std::string &body, const std::string &cookie, SErroAR &erro);
  bool recuperaCertificado(const std::string &base_url, const std::string &ra_user, const std::string &ra_password,
                           const std::string &nonce, SRecuperacaoAR &recuperacao);

  // Discovery. Only https RA URLs are kept (others are logged and skipped).
  std::vector<std::string> obtemURLsDaAR(const std::string &pool_url, const std::string &ra_user);
  bool obtemDadosAR(const std::string &ra_url, SDadosAR &dados);
  // The first RA of the environment's pools that answers; `dados` is written only on success.
  bool descobertaDeAR(const std::string &ra_user, SDadosAR &dados);

 private:
  RaClientOptions options_;
};

}  // namespace fennik
