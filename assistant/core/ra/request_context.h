// The pieces of a registration-authority request that do not touch the network: the request context of
// one certificate request, the nonce, the keyed digest that authenticates every request, and the
// application token of the certificate request.
//
// H(x) below is SHA-256 of the bytes of x as 64 lower-case hex digits; "+" joins texts without a
// separator. Texts are UTF-8 as the program keeps them (the RA user, password and CSR are ASCII in
// practice).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/ra/ra_settings.h"

namespace fennik {

// `SRequisicaoAR`: the fixed and per-request values of one certificate request. The CSR's line feeds
// are written as the two characters backslash and "n" by the JSON writer that builds the request, so
// the context keeps the CSR only as it came.
struct SRequisicaoAR {
  std::string tipo = "PEM";
  std::string token = "Zubera Fennik";
  std::string computador;  // the device's identifier word, set by the issuance before the request is built
  std::string sistema_operacional = "Windows";
  std::string versao = "Assistente do HSM/Fennik";
  std::string interface_nome = "eth0";
  std::string interface_ip = "127.0.0.1";
  std::string interface_mac = "AA:BB:CC:DD:EE:FF";
  std::string appid;       // "Fennik" (staging) or "Fennik Prod" (production)
  std::string chave_hmac;  // the environment's application key; never sent ("" when not configured)
  std::string nonce;       // taken at construction
  std::string csr;         // the CSR text (PEM) as the device produced it

  SRequisicaoAR() = default;
  // Selects the environment and takes a fresh nonce.
  explicit SRequisicaoAR(std::string_view csr_text);
};

// `geraNonce`: a random r in [1, 10000] followed by the seconds of the current UTC time with 3 hours
// taken from its hour, read back as local standard time (so the Unix time itself on a UTC-3 machine).
std::string geraNonce();
// The same for a given r and time.
std::string NonceFrom(int r, time_t now);

// `calculaHmacAR`: H(H(s1 + s2 [+ n when extended and n >= 1] [+ s3 when extended]) + message), the
// message ending at its first NUL byte.
std::string calculaHmacAR(std::string_view message, std::string_view s1, std::string_view s2, std::string_view s3,
                          int n, bool extended);

// The application token of a context: H(appid + H(chave_hmac) + H(csr) + nonce).
std::string ApplicationToken(const SRequisicaoAR &context);

}  // namespace fennik
