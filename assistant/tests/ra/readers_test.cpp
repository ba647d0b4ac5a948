// The RA's reply readers over a table of JSON replies: the issuance data (with the "nome"/"validade"
// rule and its failures), the retrieval, the error member and the status code.
#include <gtest/gtest.h>

#include "core/ra/records.h"
#include "support/settings_env.h"

namespace fennik {
namespace {

using nlohmann::json;

RaReply Reply(const std::string &text) {
  RaReply reply;
  reply.status = 200;
  reply.value = json::parse(text);
  return reply;
}

TEST(RaRecords, StatusCodeAndFieldSetters) {
  const std::pair<const char *, int> statuses[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"8", 8}, {"9", 9},
                                                   {"02", 0xABCDEF}, {" 2", 0xABCDEF}, {"3", 0xABCDEF},
                                                   {"", 0xABCDEF}};
  for (const auto &[text, code] : statuses) {
    SDadosEmissao dados;
    dados.status = text;
    EXPECT_EQ(dados.codigoStatus(), code) << "[" << text << "]";
  }
  SDadosEmissao dados;
  for (const char *text : {"True", "1", "false"}) {
    dados.setCampo("kaspersky", "direito", text);
    EXPECT_FALSE(dados.direito) << text;
  }
  dados.setCampo("kaspersky", "direito", "true");
  EXPECT_TRUE(dados.direito);
  dados.setCampo("hmac", "whatever", "H");
  dados.setCampo("datetime", "", "D");
  dados.setCampo("emissao", "nome", "ignored");  // a field of another group
  dados.setCampo("certificado", "obs", "ignored");
  EXPECT_EQ(dados.hmac, "H");
  EXPECT_EQ(dados.datetime, "D");
  EXPECT_EQ(dados.nome, "");
  EXPECT_EQ(dados.obs, "");

  SRecuperacaoAR recuperacao;
  recuperacao.setCampo("status", "");
  recuperacao.setCampo("", "x");
  recuperacao.setCampo("outro", "x");
  recuperacao.setCampo("data", "P");
  EXPECT_EQ(recuperacao.status, "");
  EXPECT_EQ(recuperacao.data, "P");
}

TEST(RaRecords, ErrorMember) {
  struct Row {
    const char *mensagem;
    bool error;
    int codigo;
    const char *texto;
  } rows[] = {
      {R"({"x":1,"codigo":3})", false, -9999, ""},
      {R"({"erro":{"codigo":7,"mensagem":"falhou"}})", true, 7, "falhou"},
      {R"({"erro":"texto"})", true, -9999, ""},
      {R"({"erro":{}})", true, -9999, ""},
  };
  for (const auto &row : rows) {
    SErroAR erro{1, "old"};
    EXPECT_EQ(JsonErrorMessage(erro, json::parse(row.mensagem)), row.error) << row.mensagem;
    EXPECT_EQ(erro.codigo, row.codigo) << row.mensagem;
    EXPECT_EQ(erro.mensagem, row.texto);
  }
  SErroAR erro;
  for (const char *bad : {R"("texto")", "[1]", R"({"erro":{"codigo":"7"}})", R"({"erro":{"codigo":1.5}})"}) {
    EXPECT_THROW(JsonErrorMessage(erro, json::parse(bad)), std::exception) << bad;
  }

  // The nonce-window text with code 4 waits 1500 ms; code 5, or another text, does not.
  std::vector<std::chrono::milliseconds> waits;
  const RaPause record = [&](std::chrono::milliseconds ms) { waits.push_back(ms); };
  const std::string window = "Falha de sincronismo da resposta (NONCE fora do intervalo esperado)";
  JsonErrorMessage(erro, json{{"erro", {{"codigo", 5}, {"mensagem", window}}}}, record);
  JsonErrorMessage(erro, json{{"erro", {{"codigo", 4}, {"mensagem", window + "."}}}}, record);
  EXPECT_TRUE(waits.empty());
  JsonErrorMessage(erro, json{{"erro", {{"codigo", 4}, {"mensagem", window}}}}, record);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1500)});
}

TEST(RaRecords, IssuanceDataReader) {
  fennik::testing::SettingsHome home;  // the reader logs
  struct Row {
    const char *reply;
    bool result;
    SDadosEmissao expect;  // the fields compared below
    int codigo = -9999;
  };
  auto Data = [](auto fill) {
    SDadosEmissao d;
    fill(d);
    return d;
  };
  const Row rows[] = {
      {R"({"hmac":"h","datetime":"t","mensagem":{"certificado":{"CN":"ANA","nome":"Certificado A3 3 anos",
          "validade":"24","categoria":"PF"},"emissao":{"status":"1","digitalterm_hash":"ab"},
          "kaspersky":{"direito":true,"codresgate":7},"datetime":"2024","hmac":"inner"}})",
       true, Data([](SDadosEmissao &d) {
         d.CN = "ANA", d.nome = "Certificado A3 3 anos", d.validade = "36", d.categoria = "PF", d.status = "1",
         d.digitalterm_hash = "ab", d.direito = true, d.datetime = "2024", d.hmac = "inner";
       })},
      // "nome" without "ano": what sorts before it stays, nothing after it is read.
      {R"({"hmac":"h","mensagem":{"certificado":{"CN":"ANA","categoria":"PF","nome":"Certificado A1","validade":"12"},
          "emissao":{"status":"0"}}})",
       true, Data([](SDadosEmissao &d) { d.CN = "ANA", d.categoria = "PF", d.hmac = "h"; })},
      // "Plano 1 ano": the year character is P, so "validade" fails.
      {R"({"hmac":"h","mensagem":{"certificado":{"nome":"Plano 1 ano","validade":"12"},"emissao":{"status":"0"}}})",
       true, Data([](SDadosEmissao &d) { d.nome = "Plano 1 ano", d.hmac = "h"; })},
      // "ano" in the first two places is a failure too.
      {R"({"hmac":"h","mensagem":{"certificado":{"nome":"anos"},"emissao":{"status":"0"}}})", true,
       Data([](SDadosEmissao &d) { d.hmac = "h"; })},
      // A "validade" that is not a number stays as it is.
      {R"({"hmac":"h","mensagem":{"certificado":{"nome":"A3 2 anos","validade":"Indeterminada"}}})", true,
       Data([](SDadosEmissao &d) { d.nome = "A3 2 anos", d.validade = "Indeterminada", d.hmac = "h"; })},
      // A boolean false is the text "false"; null groups and other types are skipped.
      {R"({"hmac":1,"mensagem":{"kaspersky":{"direito":false},"certificado":null,"emissao":[1],"obs":"x"}})", true,
       Data([](SDadosEmissao &) {})},
      {R"({"hmac":"h","mensagem":{"erro":{"codigo":12,"mensagem":"Usuario sem emissao"}}})", false,
       Data([](SDadosEmissao &) {}), 12},
      {R"({"mensagem":{"certificado":{"CN":"ANA"}}})", false, Data([](SDadosEmissao &) {})},
      {R"({"hmac":"h"})", false, Data([](SDadosEmissao &) {})},
      {R"({"hmac":"h","mensagem":"texto"})", false, Data([](SDadosEmissao &) {})},
      {R"([1,2])", false, Data([](SDadosEmissao &) {})},
      {"null", false, Data([](SDadosEmissao &) {})},
  };
  for (const auto &row : rows) {
    SErroAR erro;
    SDadosEmissao dados;
    EXPECT_EQ(ReadIssuanceDataReply(Reply(row.reply), erro, dados), row.result) << row.reply;
    const auto fields = [](const SDadosEmissao &d) {
      return std::vector<std::string>{d.CN,     d.nome, d.validade,         d.categoria,         d.status,
                                      d.digitalterm_hash, d.datetime, d.hmac, d.direito ? "1" : "0"};
    };
    EXPECT_EQ(fields(dados), fields(row.expect)) << row.reply;
    EXPECT_EQ(erro.codigo, row.codigo) << row.reply;
  }
  // A failure handed on by the status step reads nothing.
  RaReply failed;
  failed.failed = true;
  failed.failure = "timed out";
  SErroAR erro;
  SDadosEmissao dados;
  EXPECT_FALSE(ReadIssuanceDataReply(failed, erro, dados));
}

TEST(RaRecords, RetrievalReader) {
  fennik::testing::SettingsHome home;
  struct Row {
    const char *reply;
    bool result;
    std::vector<std::string> fields;  // status, mensagem, data, datetime, hmac
  } rows[] = {
      {R"({"hmac":"h","mensagem":{"status":"sucesso","data":"P"}})", true, {"sucesso", "", "P", "", "h"}},
      {R"({"hmac":"h","mensagem":{"x":{"status":"sucesso","data":"P"}}})", true, {"sucesso", "", "P", "", "h"}},
      {R"({"hmac":"h","mensagem":{"erro":{"codigo":3,"mensagem":"t"}}})", true, {"", "t", "", "", "h"}},
      {R"({"hmac":"h","mensagem":{"status":"","data":null,"datetime":true,"outro":"o"}})", true,
       {"", "", "", "", "h"}},
      {R"({"hmac":"h"})", false, {"", "", "", "", ""}},
      {R"({"hmac":"h","mensagem":[1]})", false, {"", "", "", "", ""}},
      {"null", false, {"", "", "", "", ""}},
  };
  for (const auto &row : rows) {
    SRecuperacaoAR r;
    EXPECT_EQ(ReadRetrievalReply(Reply(row.reply), r), row.result) << row.reply;
    EXPECT_EQ((std::vector<std::string>{r.status, r.mensagem, r.data, r.datetime, r.hmac}), row.fields) << row.reply;
  }
}

TEST(RaRecords, RaDataSetterLogsUnknownKeys) {
  fennik::testing::SettingsHome home;
  SDadosAR dados;
  dados.setCampo("nomeAR", "N");
  dados.setCampo("cor", "x");
  EXPECT_EQ(dados.nomeAR, "N");
  EXPECT_NE(fennik::testing::Slurp(home.Zubera("assistentefennik.log"))
                .find("[Info] ****** Campo inexistente [cor] na estrutura SDadosAR\n"),
            std::string::npos);
}

}  // namespace
}  // namespace fennik
