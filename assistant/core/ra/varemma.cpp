// The issuance operations of the RA client (validation, session, certificate request, retrieval).
#include "core/ra/varemma.h"

#include <nlohmann/json.hpp>

#include "core/app_log.h"
#include "core/util/text.h"

namespace fennik {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char *kValidationPath = "/webservice/valida-dados-emissao";
// Used twice in one issuance: iniciarSessao opens the session on it and enviaCSR then posts the
// certificate request to it.
constexpr const char *kIssuePath = "/webservice/emitir-certificado";
constexpr const char *kRetrievalPath = "/webservice/recuperar-certificado";

// "solicitacao", "hmac", "mensagem", "nonce1": the body of the validation, session and retrieval requests.
std::string IdentifiedBody(const std::string &ra_user, const std::string &digest, const std::string &message,
                           const std::string &nonce) {
  // The digest is lower-case hex and needs no encoding; the other values may hold characters that
  // would split the form body. The digest covers the message as it was before URL encoding.
  return "solicitacao=" + UrlEncode(ra_user) + "&hmac=" + digest + "&mensagem=" + UrlEncode(message) +
         "&nonce1=" + UrlEncode(nonce);
}

}  // namespace

// For the user "ana" this gives {"mensagem":"ana"}. Validation and retrieval digest this exact
// text and send it, so both uses must take the same string.
std::string IdentificationMessage(const std::string &ra_user) {
  ordered_json message = ordered_json::object();
  message["mensagem"] = ra_user;
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string CertificateRequestJson(const SRequisicaoAR &context, const std::string &signature) {
  // An ordered object keeps the members in the order they are assigned below; the plain json type
  // would sort them by key.
  ordered_json request = ordered_json::object();
  request["tipo"] = context.tipo;
  request["csr"] = context.csr;
  request["token"] = context.token;
  request["computador"] = context.computador;
  request["sistema_operacional"] = context.sistema_operacional;
  request["versao"] = context.versao;
  ordered_json app = ordered_json::object();
  app["appid"] = context.appid;
  // The token is hashed over the same appid, nonce and CSR that are sent beside it, so the context
  // must not change between these assignments.
  app["token"] = ApplicationToken(context);
  app["nonce"] = context.nonce;
  request["app"] = app;
  ordered_json interface = ordered_json::object();
  interface["nome"] = context.interface_nome;
  interface["ip"] = context.interface_ip;
  interface["mac"] = context.interface_mac;
  request["interfaces"] = ordered_json::array({interface});
  request["digitalterm_signature"] = signature;
  // Bytes that are not UTF-8 (none in practice) become U+FFFD rather than stopping the request.
  return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string montaRequisicaoCertificado(const std::string &ra_user, const std::string &ra_password,
                                       const std::string &nonce, const std::string &nonce2,
                                       const SRequisicaoAR &context, const std::string &signature) {
  // The message is built once and used for both the digest and the body, since a second build from
  // a changed context would no longer match its digest.
  const std::string message = CertificateRequestJson(context, signature);
  // With n = 1 and extended on, the inner text is nonce, password, "1" and nonce2: "7", "p" and
  // "9" give "7p19". nonce2 is the value iniciarSessao returned, so the session has to be open
  // before this is called.
  const std::string digest = calculaHmacAR(message, nonce, ra_password, nonce2, 1, true);
  return "hmac=" + digest + "&mensagem=" + UrlEncode(message) + "&solicitacao=" + UrlEncode(ra_user);
}

bool Varemma::validaEmissao(const std::string &base_url, const std::string &ra_user, const std::string &ra_password,
                            const std::string &nonce, SDadosEmissao &dados, SErroAR &erro) {
  // The third slot is filled with an empty text, which keeps the password out of this line.
  WriteAppLog(kInfo, "validaEmissao() [%s] [%s] [%s]", base_url.c_str(), ra_user.c_str(), "");
  const std::string message = IdentificationMessage(ra_user);
  // Without the extended form the inner text is just nonce plus password, and the "" and 0 go
  // unused. The nonce digested here is the one sent as "nonce1", so both must come from the same
  // variable.
  const std::string body =
      IdentifiedBody(ra_user, calculaHmacAR(message, nonce, ra_password, "", 0, false), message, nonce);
  WriteAppLog(kInfo, "validaEmissao() - query para envio: [%s]", MaskHmac(body).c_str());
  WriteAppLog(kInfo, "validaEmissao() - a 'query' de envio estah pronta. Vamos enviar");
  const auto request = MakeRaRequest(base_url, kValidationPath, body, options_);
  const RaReply reply = SendRaRequest(request, options_);
  const bool result = ReadIssuanceDataReply(reply, erro, dados, options_.pause);
  WriteAppLog(kInfo, "apos HTTP_CLIENT_WAIT_CANCEL()");
  return result;
}

bool Varemma::iniciarSessao(const std::string &base_url, const std::string &ra_user, const std::string &ra_password,
                            const std::string &nonce, std::string &nonce2, std::string &cookie, SErroAR &erro) {
  // The agreed constant takes the place of the identification message, both in the digest and in
  // the body. When it is not configured the function returns before any request is sent, with
  // erro, nonce2 and cookie unchanged.
  const auto constant = RaSessionConstant();
  if (!constant) return false;
  const std::string digest = calculaHmacAR(*constant, nonce, ra_password, "", 0, false);
  const auto request =
      MakeRaRequest(base_url, kIssuePath, IdentifiedBody(ra_user, digest, *constant, nonce), options_);
  WriteAppLog(kInfo, "iniciarSessao() requestEmitirCertificado para abrir a sessao: [%s]",
              RequestText(request).c_str());
  RaReply reply = SendRaRequest(request, options_);
  // The cookie is taken from any 200 reply before its JSON is examined, so it can change even when
  // the function returns false. On a failed reply or another status the caller's value stays.
  if (!reply.failed && reply.status == 200) cookie = reply.set_cookie;

  bool result = false;
  try {
    // A transport failure is thrown so that it shares the handler below with JSON errors.
    if (reply.failed) throw std::runtime_error(reply.failure);
    if (!reply.value.is_null()) {
      const json &top = AsObject(reply.value);
      // A member that is present but null counts as missing, so the pointers tested below are
      // either null or point to a real value inside reply.value.
      auto member = [&](const char *key) {
        auto found = top.find(key);
        return found != top.end() && !found->is_null() ? &*found : nullptr;
      };
      const json *hmac = member("hmac"), *mensagem = member("mensagem"), *nonce2_value = member("nonce2");
      if (hmac == nullptr || mensagem == nullptr || nonce2_value == nullptr) {
        WriteAppLog(kErro, "iniciarSessao() nao temos mensagem, hmac e nonce2 no json");
      } else if (JsonErrorMessage(erro, *mensagem, options_.pause)) {
        WriteAppLog(kErro, "iniciarSessao() Erro ao abrir sessao - codigo: %d - mensagem: [%s]", erro.codigo,
                    erro.mensagem.c_str());
      } else {
        result = true;
        nonce2 = nonce2_value->is_string() ? nonce2_value->get<std::string>() : std::string();
        // The cookie's slot is passed empty, so its value is not written here.
        WriteAppLog(kInfo, "iniciarSessao() Sessao aberta - nonce2 [%s] cookie [%s] hmac [%s]", nonce2.c_str(), "",
                    ValueText(*hmac).c_str());
      }
      WriteAppLog(kInfo, "apos HTTP_CLIENT_WAIT_CANCEL()");
      return result;
    }
  } catch (const std::exception &e) {
    WriteAppLog(kErro, "iniciarSessao() web::http::http_exception [%s]", e.what());
    WriteAppLog(kAtencao, "iniciarSessao() a funcao continua a partir da exception");
  }
  // Reached in two cases, a null value (an empty body or a status other than 200) and a caught
  // exception; every other path has returned above.
  WriteAppLog(kErro, "iniciarSessao() o json não está preenchido");
  WriteAppLog(kInfo, "apos HTTP_CLIENT_WAIT_CANCEL()");
  return false;
}

bool Varemma::enviaCSR(const std::string &base_url, const std::string &body, const std::string &cookie,
                       SErroAR &erro) {
  // The body is expected from montaRequisicaoCertificado, built with the nonce2 of the session
  // whose cookie is passed here.
  auto request = MakeRaRequest(base_url, kIssuePath, body, options_);
  if (!cookie.empty()) request.SetHeader("Cookie", cookie);
  const RaReply reply = SendRaRequest(request, options_);
  bool result = false;
  try {
    if (reply.failed) throw std::runtime_error(reply.failure);
    if (!reply.value.is_null()) {
      const json &top = AsObject(reply.value);
      const auto hmac = top.find("hmac"), mensagem = top.find("mensagem");
      // The order of the conditions matters: both members must be found before mensagem is
      // dereferenced, and only then may JsonErrorMessage fill erro and perhaps wait. True means
      // the RA reported no error; the certificate itself is fetched by recuperaCertificado.
      result = hmac != top.end() && mensagem != top.end() && !JsonErrorMessage(erro, *mensagem, options_.pause);
    }
  } catch (const std::exception &e) {
    WriteAppLog(kErro, "enviaCSR() web::http::http_exception [%s]", e.what());
    result = false;
  }
  WriteAppLog(kInfo, "apos HTTP_CLIENT_WAIT_CANCEL()");
  return result;
}

bool Varemma::recuperaCertificado(const std::string &base_url, const std::string &ra_user,
                                  const std::string &ra_password, const std::string &nonce,
                                  SRecuperacaoAR &recuperacao) {
  const std::string message = IdentificationMessage(ra_user);
  const std::string body =
      IdentifiedBody(ra_user, calculaHmacAR(message, nonce, ra_password, "", 0, false), message, nonce);
  // Cleared before the request goes out, so a failed retrieval cannot leave an earlier certificate
  // in place. setCampo skips empty values and would not clear old fields by itself.
  recuperacao = SRecuperacaoAR{};
  const auto request = MakeRaRequest(base_url, kRetrievalPath, body, options_);
  const RaReply reply = SendRaRequest(request, options_);
  // No SErroAR is involved in this operation: the texts "status" and "mensagem" that the RA sends
  // end up in recuperacao, where the caller reads the outcome.
  const bool result = ReadRetrievalReply(reply, recuperacao);
  WriteAppLog(kInfo, "apos HTTP_CLIENT_WAIT_CANCEL()");
  return result;
}

}  // namespace fennik
