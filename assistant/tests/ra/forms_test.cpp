// The rules of the issuance entry dialogs: dialog 180's login cache under an injected clock, its
// enabling rule and its capitals, and the texts of dialogs 175 and 184.
#include <gtest/gtest.h>

#include "core/ra/issuance_forms.h"
#include "core/ra/issuance_texts.h"

namespace fennik {
namespace {

TEST(RaLoginCache, KeptFor120SecondsFromTheLastStoreOrOpening) {
  RaLoginCache cache;  // a process's cache: first use pending
  cache.user = "LEFT";  // whatever memory holds, the first opening is empty
  cache.password = "over";
  cache.time = 1000;
  int64_t now = 1000;
  TermoEmissaoForm form(cache, [&] { return now; });
  form.Open();
  EXPECT_EQ(form.user, "");
  EXPECT_EQ(form.password, "");
  EXPECT_FALSE(cache.first_use);

  form.Continue("ana&b", "sênha", true);
  EXPECT_EQ(form.user, "ANA&B");
  EXPECT_EQ(cache.user, "ANA&B") << "cached in capitals";

  struct Step {
    int64_t after;  // seconds after the previous opening or store
    bool filled;
  } steps[] = {{60, true}, {120, true}, {121, false}, {1, false}};
  for (const auto &step : steps) {
    now += step.after;
    TermoEmissaoForm again(cache, [&] { return now; });
    again.Open();
    EXPECT_EQ(again.user, step.filled ? "ANA&B" : "") << step.after;
    EXPECT_EQ(again.password, step.filled ? "sênha" : "");
    EXPECT_EQ(again.termo_digital, step.filled);
  }
  EXPECT_EQ(cache.password, "") << "wiped when it lapsed";
  EXPECT_EQ(cache.time, 0);
}

TEST(RaLoginCache, EnablingAndCapitals) {
  EXPECT_FALSE(TermoEmissaoForm::ContinueEnabled("", "x"));
  EXPECT_FALSE(TermoEmissaoForm::ContinueEnabled("x", ""));
  EXPECT_TRUE(TermoEmissaoForm::ContinueEnabled("x", "y"));
  EXPECT_EQ(UpperCaseName("joão da silva-1 ÿ ß"), "JOÃO DA SILVA-1 ÿ ß");
  EXPECT_EQ(UpperCaseName(std::string("a\xFF" "b", 3)), std::string("A\xFF" "B", 3)) << "bytes that are not UTF-8 stay";
}

TEST(RaForms, DialogTexts) {
  SDadosEmissao dados;
  dados.CN = "ANA";
  dados.validade = std::string(2, '6');
  dados.validade[0] = '3';
  dados.nome = "Certificado A3 3 anos";
  const ValidacaoTexts texts = MakeValidacaoTexts(dados, "alice");
  EXPECT_EQ(texts.validade, "36 meses");
  EXPECT_EQ(texts.cn, "ANA");
  EXPECT_EQ(texts.usuario, "alice");
  dados.validade.clear();
  EXPECT_EQ(MakeValidacaoTexts(dados, "alice").validade, "") << "no \" meses\" alone";
  EXPECT_EQ(text::issuance::WelcomeContact("0800 000 0001; 11 4000-0002", "https://ac.example"),
            "Caso você ainda não possua o Termo de Emissão entre em contato com a AC Varemma através dos telefones "
            "0800 000 0001 | 11 4000-0002 ou pelo site https://ac.example");
}

}  // namespace
}  // namespace fennik
