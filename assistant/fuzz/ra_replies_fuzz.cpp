// The registration authority's replies as the assistant reads them: each operation (issuance data, session,
// certificate request, retrieval, the pools' RA list and an RA's own data) given a response from the input
// in place of the web service's. Input: the operation, then the status and content type of the response
// (one byte: 200 with a JSON type most of the time), then its body.
// fuzz-smoke runs: 5000
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/ra/varemma.h"
#include "scratch_folder.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The assistant's log goes to a folder that is not there: every line is dropped at once.
  fuzz::MakeScratchFolder("ra_fuzz");
  setenv("XDG_CONFIG_HOME", (fuzz::ScratchFolder() + "/absent").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t operation = data[0], form = data[1];
  qelvo::http::Response response;
  response.status = (form & 0x0F) < 12 ? 200 : (form & 0x0F) == 12 ? 500 : 302;
  static const char *const kTypes[] = {"application/json; charset=utf-8", "text/javascript", "text/html", nullptr};
  if (const char *type = kTypes[(form >> 4) % 4]) response.headers.push_back({"Content-Type", type});
  response.headers.push_back({"Set-Cookie", "JSESSIONID=abc; Path=/"});
  response.body.assign(reinterpret_cast<const char *>(data) + 2, size - 2);
  response.body_bytes = response.body.size();

  fennik::RaClientOptions options;
  options.pause = [](std::chrono::milliseconds) {};
  options.transport = [&](const qelvo::http::Request &) { return response; };
  fennik::Varemma ra(options);
  const std::string base = "https://ra.invalid";
  fennik::SErroAR erro;
  switch (operation % 6) {
    case 0: {
      fennik::SDadosEmissao dados;
      ra.validaEmissao(base, "user", "password", "nonce", dados, erro);
      dados.codigoStatus();
      break;
    }
    case 1: {
      std::string nonce2, cookie;
      ra.iniciarSessao(base, "user", "password", "nonce", nonce2, cookie, erro);
      break;
    }
    case 2:
      ra.enviaCSR(base, "body", "cookie", erro);
      break;
    case 3: {
      fennik::SRecuperacaoAR recuperacao;
      ra.recuperaCertificado(base, "user", "password", "nonce", recuperacao);
      break;
    }
    case 4:
      ra.obtemURLsDaAR(base, "user");
      break;
    default: {
      fennik::SDadosAR dados;
      ra.obtemDadosAR(base, dados);
      break;
    }
  }
  return 0;
}
