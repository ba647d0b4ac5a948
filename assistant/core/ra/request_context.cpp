/*
 * Computes the values that authenticate a request: a nonce made from a random number and the
 * clock, and SHA-256 digests nested as hex text. Constructing an SRequisicaoAR takes the nonce and
 * draws appid and key from one reading of the environment, and ApplicationToken later hashes these
 * together with the CSR.
 */
#include "core/ra/request_context.h"

#include <string.h>

#include "core/util/random.h"
#include "core/util/text.h"

namespace fennik {

SRequisicaoAR::SRequisicaoAR(std::string_view csr_text) : nonce(geraNonce()), csr(csr_text) {
  const RaEnvironment environment = SelectRaEnvironment();
  appid = RaAppId(environment);
  chave_hmac = RaApplicationKey(environment).value_or("");
}

std::string NonceFrom(int r, time_t now) {
  struct tm fields {};
  gmtime_r(&now, &fields);
  fields.tm_hour -= 3;
  fields.tm_isdst = 0;  // standard time, whatever the date
  // mktime normalises the fields, so a negative hour is fine: 01:00 UTC becomes hour -2, which is
  // read as 22:00 of the day before.
  const time_t t = mktime(&fields);
  return std::to_string(r) + std::to_string(static_cast<long long>(t));
}

std::string geraNonce() { return NonceFrom(RandomInRange(1), time(nullptr)); }

std::string calculaHmacAR(std::string_view message, std::string_view s1, std::string_view s2, std::string_view s3,
                          int n, bool extended) {
  std::string inner;
  inner.append(s1).append(s2);
  if (extended) {
    if (n >= 1) inner += std::to_string(n);
    inner.append(s3);
  }
  const size_t nul = message.find('\0');
  if (nul != std::string_view::npos) message = message.substr(0, nul);
  std::string outer = Sha256Hex(inner);
  explicit_bzero(inner.data(), inner.size());  // it holds the RA password
  outer.append(message);
  return Sha256Hex(outer);
}

std::string ApplicationToken(const SRequisicaoAR &context) {
  return Sha256Hex(context.appid + Sha256Hex(context.chave_hmac) + Sha256Hex(context.csr) + context.nonce);
}

}  // namespace fennik
