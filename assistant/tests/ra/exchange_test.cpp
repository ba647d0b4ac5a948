// One RA exchange against the loopback stand-in: what is sent (headers once each, the body's length),
// how a reply is accepted (status, content type, JSON), the error member with its nonce-window pause,
// and the transport failures (untrusted CA, wrong host name, silence).
#include <gtest/gtest.h>

#include <chrono>

#include "core/ra/exchange.h"
#include "core/ra/varemma.h"
#include "support/ra_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;
using nlohmann::json;

// Replies for "/x" on any listener, the path that Exchange below posts to.
json Scripted(std::initializer_list<json> replies) { return json{{"scripted", {{"*:/x", replies}}}}; }

// The same options go to the building of the request and to its sending, so a test's short timeout
// holds for both. A failure is read from the reply's failed and failure members.
RaReply Exchange(const RaStandIn &ra, std::string body = "a=1", RaClientOptions options = {}) {
  return SendRaRequest(MakeRaRequest(ra.Origin(), "/x", std::move(body), options), options);
}

TEST(RaExchange, HeadersOnceAndTheBodysLength) {
  RaHome home;
  RaStandIn ra(home.pki, 1);
  ra.Configure(Scripted({{{"json", {{"ok", true}}}}}));
  // Counted by hand: "nome=" is 5, "João" 5 because ã takes two bytes, "&x=" 3 and the tick 3.
  // That makes 16 bytes but only 13 characters, so a length counted in characters would be caught.
  const std::string body = "nome=Jo\xC3\xA3o&x=\xE2\x9C\x93";  // 16 bytes of UTF-8
  const RaReply reply = Exchange(ra, body);
  ASSERT_FALSE(reply.failed) << reply.failure;
  EXPECT_EQ(reply.value, (json{{"ok", true}}));
  const auto sent = ra.Exchanges().at(0);
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["path"], "/x");
  EXPECT_EQ(sent["body"], "nome=João&x=✓");
  // Values are gathered in a list per name, so a header sent twice gives two entries and fails the
  // comparisons with a single one.
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto &h : sent["headers"]) headers[h[0]].push_back(h[1]);
  EXPECT_EQ(headers["Content-Length"], std::vector<std::string>{"16"});
  EXPECT_EQ(headers["User-Agent"], std::vector<std::string>{"Assistente Zubera Networks HSM Fennik/1.0"});
  EXPECT_EQ(headers["Accept"], std::vector<std::string>{"application/json, text/javascript, text/html, */*; q=0.01"});
  EXPECT_EQ(headers["Connection"], std::vector<std::string>{"keep-alive"});
  ASSERT_EQ(headers["Content-Type"].size(), 1u);
  EXPECT_NE(headers["Content-Type"][0].find("application/x-www-form-urlencoded; charset=UTF-8"), std::string::npos);
  for (const char *line : {"inicio de http_client_config()", "HTTP passo 1 de 6.", "HTTP passo 6 de 6.",
                           "fim de http_client_config()"}) {
    EXPECT_NE(home.Log().find(line), std::string::npos) << line;
  }
}

TEST(RaExchange, WhatAReplyMustBe) {
  RaHome home;
  RaStandIn ra(home.pki, 1);
  // Three outcomes are told apart: a value, a failure, and a null value without failure. The last
  // covers other statuses and empty replies, so a caller that checks only failed would take a 404
  // for an answer.
  struct Row {
    json reply;
    bool failed;
    json value;
  } rows[] = {
      {{{"json", {{"a", 1}}}}, false, {{"a", 1}}},
      {{{"json", {{"a", 1}}}, {"content_type", "text/javascript"}}, false, {{"a", 1}}},
      {{{"json", {{"a", 1}}}, {"content_type", "Application/JSON; charset=utf-8"}}, false, {{"a", 1}}},
      {{{"status", 404}, {"json", {{"a", 1}}}}, false, nullptr},  // any other status: the body is not read
      {{{"status", 500}, {"body", "not json"}}, false, nullptr},
      {{{"json", {{"a", 1}}}, {"content_type", "text/html"}}, true, nullptr},
      {{{"body", "{\"a\":1}"}, {"content_type", ""}}, false, nullptr},  // no content type: empty
      {{{"body", ""}}, false, nullptr},
      {{{"body", "{\"a\":"}}, true, nullptr},
  };
  for (const auto &row : rows) {
    ra.Configure(Scripted({row.reply}));
    const RaReply reply = Exchange(ra);
    EXPECT_EQ(reply.failed, row.failed) << row.reply.dump() << " " << reply.failure;
    EXPECT_EQ(reply.value, row.value) << row.reply.dump();
  }
  // Index 5 is the text/html row. It is asked again to compare the exact failure text; a row added
  // above it would shift the index.
  ra.Configure(Scripted({rows[5].reply}));
  EXPECT_EQ(Exchange(ra).failure, "Incorrect Content-Type: must be textual to extract_string, JSON to extract_json.");
}

TEST(RaExchange, AnEmptyObjectFailsEveryOperation) {
  RaHome home;
  home.SetPools({"https://unused.invalid"});
  RaStandIn ra(home.pki, 1);
  // An empty object is valid JSON with status 200, so the exchange itself succeeds and each
  // operation has to notice the missing members for itself.
  ra.Configure(json{{"scripted", {{"*:/webservice/valida-dados-emissao", {{{"json", json::object()}}}},
                                  {"*:/webservice/emitir-certificado", {{{"json", json::object()}}}},
                                  {"*:/webservice/recuperar-certificado", {{{"json", json::object()}}}},
                                  {"*:/pool/busca-urls", {{{"json", json::object()}}}},
                                  {"*:/pool/dados-ar", {{{"json", json::object()}}}}}}});
  Varemma client;
  SErroAR erro;
  SDadosEmissao dados;
  std::string nonce2, cookie;
  SRecuperacaoAR recuperacao;
  SDadosAR ar;
  EXPECT_FALSE(client.validaEmissao(ra.Origin(), "ANA", "pw", "1", dados, erro));
  EXPECT_FALSE(client.iniciarSessao(ra.Origin(), "ANA", "pw", "1", nonce2, cookie, erro));
  EXPECT_FALSE(client.enviaCSR(ra.Origin(), "hmac=x", "", erro));
  EXPECT_FALSE(client.recuperaCertificado(ra.Origin(), "ANA", "pw", "1", recuperacao));
  EXPECT_TRUE(client.obtemURLsDaAR(ra.Origin(), "ANA").empty());
  EXPECT_FALSE(client.obtemDadosAR(ra.Origin(), ar));
  // Six calls and six exchanges: the failures come from the replies, not from requests that were
  // never sent.
  EXPECT_EQ(ra.Exchanges().size(), 6u);
  EXPECT_NE(home.Log().find("iniciarSessao() nao temos mensagem, hmac e nonce2 no json"), std::string::npos);
}

TEST(RaExchange, ErrorRepliesAndTheNonceWindowPause) {
  RaHome home;
  RaStandIn ra(home.pki, 1);
  const std::string window = "Falha de sincronismo da resposta (NONCE fora do intervalo esperado)";
  // The error sits inside "mensagem", beside an "hmac" and a "nonce2", so the reply does not fail
  // for lack of those members. The digest is only "x", and the error is reported all the same.
  auto session_reply = [&](const json &erro) {
    ra.Configure(json{{"scripted",
                       {{"*:/webservice/emitir-certificado",
                         {{{"json", {{"mensagem", {{"erro", erro}}}, {"hmac", "x"}, {"nonce2", "y"}}}}}}}}});
  };
  std::vector<std::chrono::milliseconds> waits;
  // The hook takes the place of the real sleep and records the length asked for. It holds waits by
  // reference, so waits must be declared first and outlive the client.
  Varemma recorded({.pause = [&](std::chrono::milliseconds ms) { waits.push_back(ms); }});
  std::string nonce2, cookie;
  SErroAR erro;

  session_reply({{"codigo", 4}, {"mensagem", window}});
  EXPECT_FALSE(recorded.iniciarSessao(ra.Origin(), "ANA", "pw", "1", nonce2, cookie, erro));
  EXPECT_EQ(erro.codigo, 4);
  EXPECT_EQ(waits.size(), 1u);
  // The same message with another code: the text alone does not bring on the pause. The list is
  // not cleared between calls, so a count still at 1 means that nothing was added.
  session_reply({{"codigo", 5}, {"mensagem", window}});
  EXPECT_FALSE(recorded.iniciarSessao(ra.Origin(), "ANA", "pw", "1", nonce2, cookie, erro));
  EXPECT_EQ(erro.codigo, 5);
  EXPECT_EQ(waits.size(), 1u) << "code 5 makes no pause";
  // An error member that is not an object still fails the call. The same erro is passed each time,
  // so -9999 and the empty message also show that the 5 and its text from the call before were
  // overwritten.
  session_reply("not an object");
  EXPECT_FALSE(recorded.iniciarSessao(ra.Origin(), "ANA", "pw", "1", nonce2, cookie, erro));
  EXPECT_EQ(erro.codigo, -9999);
  EXPECT_EQ(erro.mensagem, "");

  // Without a recorder the pause is real.
  session_reply({{"codigo", 4}, {"mensagem", window}});
  // Taken after the script is set, so that only the call is timed. Only a lower bound is checked,
  // since a slow machine can lengthen the call but not shorten the pause.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Varemma().iniciarSessao(ra.Origin(), "ANA", "pw", "1", nonce2, cookie, erro));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1450));
  EXPECT_NE(home.Log().find("JsonErrorMessage codigo: 4 mensagem: [" + window + "]"), std::string::npos);
}

TEST(RaExchange, TransportFailures) {
  RaHome home;
  {
    // Another CA, then a certificate for another host name: nothing reaches the service.
    RaStandIn ra(home.pki, 1);
    ScopedEnv other_ca("SSL_CERT_FILE", home.pki.other_ca_cert_file);
    const RaReply reply = Exchange(ra);
    EXPECT_TRUE(reply.failed);
    EXPECT_TRUE(ra.Exchanges().empty());
  }
  {
    // The usual CA is back in force here, so the host name is what makes this one fail.
    RaStandIn misnamed(home.pki, 1, /*misnamed=*/true);
    EXPECT_TRUE(Exchange(misnamed).failed);
    EXPECT_TRUE(misnamed.Exchanges().empty());
  }
  // A service that never answers ends at the limit (short here), and the operation fails.
  RaStandIn ra(home.pki, 1);
  // Both paths hang: "/x" for the bare exchange and "/pool/dados-ar" for the same limit seen
  // through Varemma.
  ra.Configure(json{{"scripted", {{"*:/x", {{{"hang", true}}}}, {"*:/pool/dados-ar", {{{"hang", true}}}}}}});
  const RaReply reply = Exchange(ra, "a=1", {.timeout = std::chrono::milliseconds(300)});
  EXPECT_TRUE(reply.failed);
  EXPECT_EQ(reply.failure.rfind("timed out", 0), 0u) << reply.failure;
  SDadosAR ar;
  // The client turns the timeout into a plain false, and the cause is left in the log.
  EXPECT_FALSE(Varemma({.timeout = std::chrono::milliseconds(300)}).obtemDadosAR(ra.Origin(), ar));
  EXPECT_NE(home.Log().find("obtemDadosAR() web::http::http_exception [timed out"), std::string::npos);
  // Plain http is never used, whatever the URL says.
  EXPECT_FALSE(Varemma().obtemDadosAR("http://127.0.0.1:" + std::to_string(1), ar));
}

}  // namespace
}  // namespace fennik
