// The registration authority's replies as the assistant keeps them: the last error it reported, who
// the RA is, the certificate about to be issued and the issued certificate, with the readers of the
// validation and retrieval replies. Texts from the replies stay UTF-8. Members of every JSON object are
// visited in ascending order of their keys (the JSON library keeps objects sorted).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fennik {

// A reply as the status step leaves it for the operation's reply step.
struct RaReply {
  bool failed = false;   // transport, TLS, time-out, cancel, wrong content type or a body that is not JSON
  std::string failure;   // what went wrong, for the log
  long status = 0;
  nlohmann::json value;  // null for an empty body and for any status but 200
  std::string set_cookie;  // the Set-Cookie values of a 200 reply, joined with ", "
};

// Waits before a reply step returns (the RA's nonce window); tests record it instead.
using RaPause = std::function<void(std::chrono::milliseconds)>;

// `SErroAR`: the last error the RA reported.
struct SErroAR {
  int codigo = -9999;
  std::string mensagem;
};

// `SDadosAR`: the registration authority's data.
struct SDadosAR {
  std::string url;  // the RA URL asked for the data: the base URL of the issuance operations
  std::string nomeAR, siteAR, foneAR, logo, logoPDF, prefixo;

  // Stores a value by its key; an unknown key is logged and stored nowhere.
  void setCampo(std::string_view key, std::string_view value);
};

// `SDadosEmissao`: the data of the certificate to be issued.
struct SDadosEmissao {
  std::string categoria, nome, idpolitica, politica, perfiliti, midia, CN, validade, cnpj, email;  // "certificado"
  std::string obs, status, digitalterm_hash;                                                        // "emissao"
  bool direito = false;                                                                             // "kaspersky"
  std::string codresgate;
  std::string datetime, hmac;

  static constexpr int kUnknownStatus = 0xABCDEF;
  // Stores by group and field key; any other combination is ignored.
  void setCampo(std::string_view group, std::string_view field, std::string_view value);
  // "0", "1", "2", "8" or "9" as a number; anything else kUnknownStatus.
  int codigoStatus() const;
};

// `SRecuperacaoAR`: the retrieval result; `data` is the certificate (PEM) when `status` is "sucesso".
struct SRecuperacaoAR {
  std::string status, mensagem, data, datetime, hmac;

  // Stores a non-empty value under a known non-empty key.
  void setCampo(std::string_view key, std::string_view value);
};

// The text of a member value: a string's text, "true" or "false" for a boolean, otherwise empty.
std::string ValueText(const nlohmann::json &value);

// The object a reply must be; throws (a JSON failure of the reply step) for any other type.
const nlohmann::json &AsObject(const nlohmann::json &value);

// `JsonErrorMessage`: true when the reply's "mensagem" object holds "erro", whose "codigo" and
// "mensagem" go to `erro` (reset first). Throws when `mensagem` is not an object or a member has the
// wrong type. Waits 1500 ms for code 4 with the RA's nonce-window text.
bool JsonErrorMessage(SErroAR &erro, const nlohmann::json &mensagem, const RaPause &pause = {});

// The reply step of `validaEmissao` (issuance data) and of `recuperaCertificado` (retrieval): the
// result flag. A failure while reading keeps what was stored so far.
bool ReadIssuanceDataReply(const RaReply &reply, SErroAR &erro, SDadosEmissao &dados, const RaPause &pause = {});
bool ReadRetrievalReply(const RaReply &reply, SRecuperacaoAR &recuperacao);

}  // namespace fennik
