// The issuance operations against the stand-in acting as the RA: it recomputes every digest and the
// application token from the form it received, checks the session cookie and the request JSON, and
// issues a certificate for the request's key.
#include <gtest/gtest.h>

#include "core/ra/varemma.h"
#include "core/util/text.h"
#include "support/ra_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;
using nlohmann::json;

constexpr const char *kUser = "ANA&B=C";  // a user holding "&" and "=" still travels as one field
constexpr const char *kPassword = "pw+1 %";

json RaConfig() {
  return json{{"users", {{kUser, kPassword}}},
              {"session_constant", kRaSessionConstant},
              {"app_keys", {{"Fennik", kRaKeyStaging}, {"Fennik Prod", kRaKeyProduction}}},
              {"certificado", {{"CN", "ANA"}, {"nome", "Certificado A3 2 anos"}, {"validade", "24"}}},
              {"initial_status", "0"},
              {"after_csr", {"1", "2"}}};
}

TEST(RaOperations, ValidateOpenSendAndRetrieve) {
  RaHome home;
  RaStandIn ra(home.pki, 1);
  ra.Configure(RaConfig());
  const std::string base = ra.Origin() + "/";
  Varemma client;
  SErroAR erro;

  SDadosEmissao dados;
  ASSERT_TRUE(client.validaEmissao(base, kUser, kPassword, "71700000000", dados, erro));
  EXPECT_EQ(dados.status, "0");
  EXPECT_EQ(dados.CN, "ANA");
  EXPECT_EQ(dados.validade, "24");
  auto validation = ra.ExchangesTo("/webservice/valida-dados-emissao").at(0);
  EXPECT_EQ(validation["checks"]["hmac"], true);
  EXPECT_EQ(validation["fields"][0], json::array({"solicitacao", kUser}));
  EXPECT_EQ(validation["fields"][2], json::array({"mensagem", std::string(R"({"mensagem":")") + kUser + "\"}"}));

  std::string nonce2, cookie;
  ASSERT_TRUE(client.iniciarSessao(base, kUser, kPassword, "81700000001", nonce2, cookie, erro));
  EXPECT_FALSE(nonce2.empty());
  EXPECT_EQ(cookie.rfind("RASESSION=", 0), 0u);
  EXPECT_NE(cookie.find("; Path=/; Secure; HttpOnly"), std::string::npos) << "the whole Set-Cookie value";

  // The request for a key made here with OpenSSL.
  const std::string csr_file = home.root() + "/req.csr";
  RunCommand("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + home.root() +
             "/req.key -out " + csr_file + " -subj /CN=x 2>&1");
  SRequisicaoAR context(Slurp(csr_file));
  context.computador = "FNK01";
  const std::string body = montaRequisicaoCertificado(kUser, kPassword, "81700000001", nonce2, context, "");
  EXPECT_FALSE(client.enviaCSR(base, body, "", erro)) << "no session without its cookie";
  EXPECT_EQ(erro.codigo, 2);
  ASSERT_TRUE(client.enviaCSR(base, body, cookie, erro));
  const auto sent = ra.ExchangesTo("/webservice/emitir-certificado").back();
  EXPECT_EQ(sent["checks"], (json{{"cookie", true}, {"fields", true}, {"hmac", true}, {"order", true},
                                  {"token", true}, {"csr_signature", true}}));
  EXPECT_EQ(sent["request"]["csr"], Slurp(csr_file));
  EXPECT_EQ(sent["request"]["computador"], "FNK01");
  EXPECT_EQ(sent["request"]["app"]["appid"], "Fennik Prod");

  // Status 1, then 2, then the certificate for the request's key.
  ASSERT_TRUE(client.validaEmissao(base, kUser, kPassword, "71700000002", dados, erro));
  EXPECT_EQ(dados.status, "1");
  ASSERT_TRUE(client.validaEmissao(base, kUser, kPassword, "71700000003", dados, erro));
  EXPECT_EQ(dados.status, "2");
  SRecuperacaoAR recuperacao;
  recuperacao.mensagem = "old";
  ASSERT_TRUE(client.recuperaCertificado(base, kUser, kPassword, "91700000004", recuperacao));
  EXPECT_EQ(recuperacao.status, "sucesso");
  EXPECT_EQ(recuperacao.mensagem, "") << "cleared before the request";
  WriteText(home.root() + "/issued.pem", recuperacao.data);
  EXPECT_EQ(RunCommand("openssl x509 -in " + home.root() + "/issued.pem -noout -pubkey"),
            RunCommand("openssl req -in " + csr_file + " -noout -pubkey"));

  // What the log holds: the steps, never the password, a digest or the cookie.
  const std::string log = home.Log();
  EXPECT_NE(log.find("validaEmissao() - query para envio: [solicitacao=ANA%26B%3dC&hmac=***&mensagem="),
            std::string::npos);
  EXPECT_NE(log.find("iniciarSessao() Sessao aberta - nonce2 [" + nonce2 + "] cookie [] hmac ["), std::string::npos);
  EXPECT_EQ(log.find(cookie.substr(0, cookie.find(';'))), std::string::npos);
  EXPECT_EQ(log.find(UrlEncode(kPassword)), std::string::npos);
  EXPECT_EQ(log.find(validation["fields"][1][1].get<std::string>()), std::string::npos);
}

TEST(RaOperations, RefusedAndOddReplies) {
  RaHome home;
  RaStandIn ra(home.pki, 1);
  ra.Configure(RaConfig());
  const std::string base = ra.Origin();
  Varemma client;
  SErroAR erro;
  SDadosEmissao dados;
  EXPECT_FALSE(client.validaEmissao(base, kUser, "wrong", "1", dados, erro));
  EXPECT_EQ(erro.codigo, 1);
  EXPECT_EQ(ra.Exchanges().back()["checks"]["hmac"], false);

  // A session reply whose nonce2 is a number still opens the session, with an empty nonce2; one
  // without nonce2 does not.
  json config = RaConfig();
  config["scripted"]["*:/webservice/emitir-certificado"] = {
      {{"json", {{"hmac", "h"}, {"mensagem", {{"ok", 1}}}, {"nonce2", 12345}}}},
      {{"json", {{"hmac", "h"}, {"mensagem", {{"ok", 1}}}, {"nonce2", nullptr}}}}};
  ra.Configure(config);
  std::string nonce2 = "old", cookie;
  EXPECT_TRUE(client.iniciarSessao(base, kUser, kPassword, "1", nonce2, cookie, erro));
  EXPECT_EQ(nonce2, "");
  EXPECT_FALSE(client.iniciarSessao(base, kUser, kPassword, "1", nonce2, cookie, erro));

  // Without the session constant nothing is sent.
  SettingsHome bare;
  const size_t before = ra.Exchanges().size();
  EXPECT_FALSE(client.iniciarSessao(base, kUser, kPassword, "1", nonce2, cookie, erro));
  EXPECT_EQ(ra.Exchanges().size(), before);
}

}  // namespace
}  // namespace fennik
