// Discovery of the RA that serves an RA user: the environment's pool servers, then each RA's own data.
#include <nlohmann/json.hpp>

#include "core/app_log.h"
#include "core/ra/ra_settings.h"
#include "core/ra/varemma.h"
#include "core/util/text.h"

namespace fennik {
namespace {

using nlohmann::json;

void LogStatusStep(const char *operation, const RaReply &reply) {
  if (reply.status == 0) return;  // nothing answered
  if (reply.status == 200) {
    WriteAppLog(kInfo, "%s() response.status_code() == web::http::status_codes::OK", operation);
  } else {
    WriteAppLog(kInfo, "%s() response.status_code() != web::http::status_codes::OK", operation);
  }
}

// "status" exactly "success" (a status that is not a string is a failure of the reply) and the "data"
// member, visited in key order.
bool PoolStatusAndData(const json &top, const json **data) {
  // A "status" that is not a string makes get throw, which the callers' try blocks turn into a
  // failed reply. The members are all visited, so data can be set although the result is false;
  // callers must test both. It is a pointer and not a copy, so the reply has to outlive its use.
  bool success = false;
  *data = nullptr;
  for (const auto &[key, value] : AsObject(top).items()) {
    if (key == "status") success = value.get<std::string>() == "success";
    if (key == "data") *data = &value;
  }
  return success;
}

}  // namespace

// Asks one pool server for the addresses of the RAs that serve the user. The list is empty after a
// failure as well as when the server knows none; only the log tells the two apart.
std::vector<std::string> Varemma::obtemURLsDaAR(const std::string &pool_url, const std::string &ra_user) {
  WriteAppLog(kInfo, "inicio de obtemURLsDaAR()");
  const std::string body = "solicitacao=" + UrlEncode(ra_user);
  WriteAppLog(kInfo, "obtemURLsDaAR() url [%s] prefixo [%s] query [%s]", pool_url.c_str(), ra_user.c_str(),
              body.c_str());
  const auto request = MakeRaRequest(pool_url, "/pool/busca-urls", body, options_);
  const RaReply reply = SendRaRequest(request, options_);
  LogStatusStep("obtemURLsDaAR", reply);

  std::vector<std::string> urls;
  try {
    WriteAppLog(kInfo, "obtemURLsDaAR() passo 1");
    // A failed exchange is thrown so that it shares the catch below with JSON errors, and the
    // closing log lines are still written.
    if (reply.failed) throw std::runtime_error(reply.failure);
    WriteAppLog(kInfo, "obtemURLsDaAR() passo 2");
    if (reply.value.is_null()) {
      WriteAppLog(kErro, "obtemURLsDaAR() if (!value.is_null()) .. else");
    } else {
      const json *data = nullptr;
      const bool success = PoolStatusAndData(reply.value, &data);
      WriteAppLog(kInfo, "obtemURLsDaAR() passo 3");
      // The test for an empty object guards the begin() below, which could not be dereferenced
      // otherwise.
      if (success && data != nullptr && data->is_object() && !data->empty()) {
        // The list is taken from the first member in key order, whatever its name: of "b" and "a",
        // "a" is read. A member that is not an array throws.
        for (const json &element : data->begin()->get_ref<const json::array_t &>()) {
          // An element that is not a string throws and ends the loop, but the URLs accepted before
          // it stay in the list and are returned.
          const std::string url = element.get<std::string>();
          if (url.empty()) {
            WriteAppLog(kErro, "AR url vazia");
          } else if (!IsHttpsUrl(url)) {
            // A refused URL is only skipped; the elements after it are still considered.
            WriteAppLog(kErro, "AR url recusada, nao e https [%s]", url.c_str());
          } else {
            urls.push_back(url);
          }
        }
        WriteAppLog(kInfo, "obtemURLsDaAR() vret size [%d]", static_cast<int>(urls.size()));
      }
      WriteAppLog(kInfo, "obtemURLsDaAR() passo 4");
    }
  } catch (const std::exception &e) {
    WriteAppLog(kErro, "obtemURLsDaAR() web::http::http_exception [%s]", e.what());
  }
  WriteAppLog(kInfo, "apos HTTP_CLIENT_WAIT_CANCEL()");
  WriteAppLog(kInfo, "fim de obtemURLsDaAR()");
  return urls;
}

// Asks one RA for its own data. True needs a "success" status and a "data" member; if that member
// is not an object, url is the one field set.
bool Varemma::obtemDadosAR(const std::string &ra_url, SDadosAR &dados) {
  WriteAppLog(kInfo, "inicio de obtemDadosAR() [%s]", ra_url.c_str());
  const auto request = MakeRaRequest(ra_url, "/pool/dados-ar", "", options_);
  const RaReply reply = SendRaRequest(request, options_);
  LogStatusStep("obtemDadosAR", reply);

  bool result = false;
  try {
    WriteAppLog(kInfo, "obtemDadosAR() passo 1");
    if (reply.failed) throw std::runtime_error(reply.failure);
    WriteAppLog(kInfo, "obtemDadosAR() passo 2");
    if (reply.value.is_null()) {
      WriteAppLog(kErro, "obtemDadosAR() if (!value.is_null()) .. else");
    } else {
      const json *data = nullptr;
      const bool success = PoolStatusAndData(reply.value, &data);
      WriteAppLog(kInfo, "obtemDadosAR() passo 3");
      if (success && data != nullptr) {
        result = true;
        dados.url = ra_url;
        if (data->is_object()) {
          for (const auto &[key, value] : data->items()) {
            // Values that are not strings are passed over without failing the reply.
            if (value.is_string()) dados.setCampo(key, value.get<std::string>());
          }
        }
      }
      WriteAppLog(kInfo, "obtemDadosAR() passo 4");
    }
  } catch (const std::exception &e) {
    WriteAppLog(kErro, "obtemDadosAR() web::http::http_exception [%s]", e.what());
    // Undoes a true set before the exception; dados may by then be partly filled, so callers
    // should use it only on true.
    result = false;
  }
  WriteAppLog(kInfo, "apos HTTP_CLIENT_WAIT_CANCEL()");
  WriteAppLog(kInfo, "fim de obtemDadosAR() [%s]", ra_url.c_str());
  return result;
}

// Works in two stages: find a pool server that returns URLs, then find the first of those RAs that
// gives its data. If the first pool returns nothing and the second returns two URLs, a third is
// not asked, even when neither URL works out.
bool Varemma::descobertaDeAR(const std::string &ra_user, SDadosAR &dados) {
  WriteAppLog(kInfo, "inicio de descobertaDeAR()");
  std::vector<std::string> urls;
  for (const std::string &pool : listaServidoresAR(static_cast<int>(SelectRaEnvironment()))) {
    urls = obtemURLsDaAR(pool, ra_user);
    WriteAppLog(kInfo, "retorno de obtemURLsDaAR() url_endpoint [%s] vURLs size [%d]", pool.c_str(),
                static_cast<int>(urls.size()));
    if (!urls.empty()) break;
  }
  bool result = false;
  for (const std::string &url : urls) {
    WriteAppLog(kInfo, "descobertaDeAR() url [%s]", url.c_str());
    // A new record for each URL, so that fields left by a failed attempt do not mix with the next
    // RA's data.
    SDadosAR found;
    if (obtemDadosAR(url, found)) {
      WriteAppLog(kInfo, "descobertaDeAR() url [%s] dados obtidos nome [%s]", url.c_str(), found.nomeAR.c_str());
      // The only write to dados, so the caller's record is unchanged when the result is false.
      dados = found;
      result = true;
      break;
    }
  }
  WriteAppLog(kInfo, "fim de descobertaDeAR()");
  return result;
}

}  // namespace fennik
