/*
 * Moves the parsed replies of the registration authority into the assistant's records. Both
 * readers work in the same order: a failed reply is thrown, a null value or a missing "hmac" or
 * "mensagem" gives false, and only then are members stored through setCampo. ReplyError and the
 * JSON library's own exceptions are caught in the readers and logged, while JsonErrorMessage and
 * AsObject let them through to whoever calls them. For issuance data, JsonErrorMessage runs before
 * anything is stored, so an RA error leaves the record as it was.
 */
#include "core/ra/records.h"

#include <cstdint>
#include <stdexcept>
#include <thread>

#include "core/app_log.h"

namespace fennik {
namespace {

using nlohmann::json;

// JsonErrorMessage compares this byte for byte with the RA's message, so changing a single letter
// here would switch the wait off.
constexpr std::string_view kNonceWindowText = "Falha de sincronismo da resposta (NONCE fora do intervalo esperado)";

// A reply member of the wrong type, or a failure the status step handed on.
struct ReplyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The "nome"/"validade" rule: the year count is the character two places before the first "ano" of
// "nome"; a "validade" that begins with a digit becomes that count times 12 (months).
std::string YearsOf(const std::string &nome) {
  // In "A3 3 anos" the first "ano" is at 5, so the character at 3, "3", is returned. The test for
  // at < 2 keeps the unsigned subtraction from wrapping round.
  const size_t at = nome.find("ano");
  if (at == std::string::npos || at < 2) throw ReplyError("nome sem quantidade de anos");
  return nome.substr(at - 2, 1);
}

std::string MonthsFor(const std::string &years, const std::string &validade) {
  // years is empty when no "nome" came earlier in the group. This check comes first, so such a
  // "validade" throws even if its text would have been returned unchanged.
  if (years.size() != 1 || years[0] < '0' || years[0] > '9') throw ReplyError("quantidade de anos invalida");
  if (validade.empty() || validade[0] < '0' || validade[0] > '9') return validade;
  // Years "3" with a validade of "3 anos" gives "36"; the digit in validade only triggers the rule
  // and is not used in the sum.
  return std::to_string((years[0] - '0') * 12);
}

}  // namespace

void SDadosAR::setCampo(std::string_view key, std::string_view value) {
  // The field is chosen first and written in one place, so an unknown key changes nothing. url has
  // no key here and must be assigned directly.
  std::string *field = key == "nomeAR"    ? &nomeAR
                       : key == "siteAR"  ? &siteAR
                       : key == "foneAR"  ? &foneAR
                       : key == "logo"    ? &logo
                       : key == "logoPDF" ? &logoPDF
                       : key == "prefixo" ? &prefixo
                                          : nullptr;
  if (field == nullptr) {
    WriteAppLog(kInfo, "****** Campo inexistente [%s] na estrutura SDadosAR\n", std::string(key).c_str());
    return;
  }
  *field = value;
}

void SDadosEmissao::setCampo(std::string_view group, std::string_view field, std::string_view value) {
  std::string *target = nullptr;
  if (group == "certificado") {
    target = field == "categoria"    ? &categoria
             : field == "nome"       ? &nome
             : field == "idpolitica" ? &idpolitica
             : field == "politica"   ? &politica
             : field == "perfiliti"  ? &perfiliti
             : field == "midia"      ? &midia
             : field == "CN"         ? &CN
             : field == "validade"   ? &validade
             : field == "cnpj"       ? &cnpj
             : field == "email"      ? &email
                                     : nullptr;
  } else if (group == "emissao") {
    target = field == "obs" ? &obs : field == "status" ? &status : field == "digitalterm_hash" ? &digitalterm_hash : nullptr;
  } else if (group == "kaspersky") {
    // direito is a bool, so it is set on the spot and target stays null. The text "true" is what
    // ValueText makes of a JSON true; any other text stores false.
    if (field == "direito") direito = value == "true";
    if (field == "codresgate") target = &codresgate;
  } else if (group == "datetime") {
    // This group and "hmac" are plain strings in the reply, not objects, so the field key plays no
    // part and the reader passes it empty.
    target = &datetime;
  } else if (group == "hmac") {
    target = &hmac;
  }
  if (target != nullptr) *target = value;
}

int SDadosEmissao::codigoStatus() const {
  // The length test comes first so that status[0] exists and longer texts are refused: "8" gives
  // 8, while "3", "08" and "" give kUnknownStatus.
  if (status.size() == 1 && std::string_view("01289").find(status[0]) != std::string_view::npos) return status[0] - '0';
  return kUnknownStatus;
}

void SRecuperacaoAR::setCampo(std::string_view key, std::string_view value) {
  // An empty value never wipes one already stored. This matters because ValueText returns empty
  // text for nulls and numbers.
  if (key.empty() || value.empty()) return;
  std::string *field = key == "status"     ? &status
                       : key == "mensagem" ? &mensagem
                       : key == "data"     ? &data
                       : key == "datetime" ? &datetime
                       : key == "hmac"     ? &hmac
                                           : nullptr;
  if (field != nullptr) *field = value;
}

std::string ValueText(const json &value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return {};
}

// Returns the argument itself, not a copy, so the result lives only as long as the JSON value
// passed in.
const json &AsObject(const json &value) {
  if (!value.is_object()) throw ReplyError(std::string("JSON: objeto esperado, encontrado ") + value.type_name());
  return value;
}

bool JsonErrorMessage(SErroAR &erro, const json &mensagem, const RaPause &pause) {
  // The reset comes before AsObject can throw, so an earlier error never survives a call. A reply
  // whose "erro" is not an object still returns true, with codigo at -9999 and an empty text.
  erro = SErroAR{};
  const json &object = AsObject(mensagem);
  const auto found = object.find("erro");
  if (found == object.end()) return false;
  if (found->is_object()) {
    if (auto codigo = found->find("codigo"); codigo != found->end()) {
      // The range is tested on the JSON number before it is narrowed to int; 3000000000, for
      // example, is refused here instead of becoming some other code.
      if (!codigo->is_number_integer() || *codigo < INT32_MIN || *codigo > INT32_MAX) {
        throw ReplyError("JSON: codigo do erro nao e um inteiro");
      }
      erro.codigo = codigo->get<int>();
    }
    if (auto texto = found->find("mensagem"); texto != found->end()) erro.mensagem = texto->get<std::string>();
  }
  WriteAppLog(kErro, "JsonErrorMessage codigo: %d mensagem: [%s]", erro.codigo, erro.mensagem.c_str());
  if (erro.codigo == 4 && erro.mensagem == kNonceWindowText) {
    constexpr std::chrono::milliseconds kWait{1500};
    // A hook given by the caller takes the place of the sleep. Without one the calling thread
    // itself blocks, so the reply step returns that much later.
    if (pause) {
      pause(kWait);
    } else {
      std::this_thread::sleep_for(kWait);
    }
  }
  return true;
}

bool ReadIssuanceDataReply(const RaReply &reply, SErroAR &erro, SDadosEmissao &dados, const RaPause &pause) {
  bool result = false;
  try {
    WriteAppLog(kInfo, "validaEmissao() passo 1");
    // Throwing sends a transport failure down the same logging path as a malformed reply.
    if (reply.failed) throw ReplyError(reply.failure);
    WriteAppLog(kInfo, "validaEmissao() passo 2");
    if (reply.value.is_null()) {
      WriteAppLog(kErro, "validaEmissao() if (!value.is_null()) .. else");
      return false;
    }
    const json &top = AsObject(reply.value);
    const auto hmac = top.find("hmac"), mensagem = top.find("mensagem");
    WriteAppLog(kInfo, "validaEmissao() passo 3");
    if (hmac == top.end() || mensagem == top.end()) return false;
    WriteAppLog(kInfo, "validaEmissao() passo 4");
    // erro is first touched here; the returns above leave it with whatever the caller had in it.
    if (JsonErrorMessage(erro, *mensagem, pause)) {
      WriteAppLog(kErro, "validaEmissao() passo 4.1 erro");
      return false;
    }
    WriteAppLog(kInfo, "validaEmissao() passo 4.2 mensagem de sucesso");
    // The result is settled before the members are read. An exception further down is logged and
    // the function still returns true, with dados holding the fields stored up to that point.
    result = true;
    if (hmac->is_string()) dados.setCampo("hmac", "", hmac->get<std::string>());
    WriteAppLog(kInfo, "validaEmissao() passo 5");
    for (const auto &[group, members] : mensagem->items()) {
      WriteAppLog(kInfo, "validaEmissao() wcField1 [%s]", group.c_str());
      if (members.is_null()) {
        WriteAppLog(kErro, "validaEmissao() if (!iter->second.is_null()) .. else");
        continue;
      }
      if (members.is_object()) {
        std::string years;
        // The order of the visit matters: "nome" sorts before "validade", so years is filled by
        // the time MonthsFor needs it. A JSON type that keeps insertion order would break this.
        // years starts empty for each group.
        for (const auto &[field, value] : members.items()) {
          std::string text = ValueText(value);
          WriteAppLog(kInfo, "validaEmissao() wcField1 [%s], wcField2 [%s] wcValue [%s]", group.c_str(),
                      field.c_str(), text.c_str());
          if (field == "nome") years = YearsOf(text);
          if (field == "validade") text = MonthsFor(years, text);
          dados.setCampo(group, field, text);
        }
        WriteAppLog(kInfo, "validaEmissao() passo 6");
        continue;
      }
      WriteAppLog(kInfo, "validaEmissao() apos for (auto iterFields = iter->second.as_object().cbegin() ..");
      // Groups such as "datetime" arrive as bare strings; numbers, booleans and arrays at this
      // level are skipped.
      if (members.is_string()) dados.setCampo(group, "", members.get<std::string>());
    }
    WriteAppLog(kInfo, "validaEmissao() passo 6");
  } catch (const std::exception &e) {
    WriteAppLog(kErro, "validaEmissao() std::exception [%s]", e.what());
  }
  return result;
}

bool ReadRetrievalReply(const RaReply &reply, SRecuperacaoAR &recuperacao) {
  try {
    if (reply.failed) throw ReplyError(reply.failure);
    if (reply.value.is_null()) return false;
    const json &top = AsObject(reply.value);
    const auto hmac = top.find("hmac"), mensagem = top.find("mensagem");
    if (hmac == top.end() || mensagem == top.end()) return false;
    // Checked before anything is stored, so a "mensagem" that is not an object leaves recuperacao
    // untouched.
    const json &members = AsObject(*mensagem);
    if (hmac->is_string()) recuperacao.setCampo("hmac", hmac->get<std::string>());
    for (const auto &[key, value] : members.items()) {
      if (value.is_object()) {
        // The outer key is dropped, so the members of nested objects land in the same flat record,
        // and a later non-empty value replaces an earlier one of the same name.
        for (const auto &[field, inner] : value.items()) recuperacao.setCampo(field, ValueText(inner));
      } else if (value.is_string()) {
        recuperacao.setCampo(key, value.get<std::string>());
      }
    }
    // True means the reply could be read, not that a certificate came; the caller has to look at
    // status for that. Unlike the issuance reader, an exception here gives false even after some
    // fields were stored.
    return true;
  } catch (const std::exception &e) {
    WriteAppLog(kErro, "recuperaCertificado() web::http::http_exception [%s]", e.what());
    return false;
  }
}

}  // namespace fennik
