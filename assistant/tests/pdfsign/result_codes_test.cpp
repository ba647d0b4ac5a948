// The result texts: every code of the table, the codes that share the general text, and no buffer.
#include "core/pdfsign/result_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace fennik::pdfsign {
namespace {

// The fallback text, expected for three codes inside the run from -4794 to -4780 (-4785, -4792 and
// -4793) and for codes outside the table altogether.
constexpr const char *kGeneral = "Consulte os manuais da Zubera Networks para obtenção da descrição";

TEST(SigningResultText, EachCodeHasItsText) {
  // The rows go one past each end of the run (-4779 and -4795) and add a positive code and
  // INT32_MIN, so a lookup that indexes by offset without checking its range would show up here.
  const std::pair<int32_t, const char *> table[] = {
      {0, "Sucesso"},
      {-4780, "Erro na passagem de parâmetros. Alguns campos devem ser obrigatoriamente vazios mas não podem ser "
              "NULOS (null)"},
      {-4781, "Arquivo não encontrado"},
      {-4782, "Erro ao carregar DLL 'libqelvop11.so'"},
      {-4783, "Falha em alocação de memória para manipulação do PDF original"},
      {-4784, "Erro interno na manipulação do Slot PKCS11 do HSM/Fennik"},
      {-4785, kGeneral},
      {-4786, "Erro ao obter novo campo PAdES no PDF assinado"},
      {-4787, "Erro ao efetivar a assinatura digital"},
      {-4788, "O caminho da biblioteca PKCS11 'libqelvop11.so' não foi indicado"},
      {-4789, "Os campos Usuário, Senha e Endereço IP devem ser preenchidos corretamente"},
      {-4790, "Erro ao abrir o arquivo PDF. Possivelmente já se encontra aberto por outro aplicativo"},
      {-4791, "O formato do arquivo não foi reconhecido como PDF"},
      {-4792, kGeneral},
      {-4793, kGeneral},
      {-4794, "Não foi possível usar o serviço de Carimbo de Tempo."},
      {-4779, kGeneral},
      {-4795, kGeneral},
      {1, kGeneral},
      {INT32_MIN, kGeneral},
  };
  for (const auto &[code, text] : table) {
    // Filled with 'x' and left without a terminator, so the comparison below holds only if the
    // function writes its own NUL after the text. A code without a text of its own still returns
    // 0.
    char buffer[kResultTextBufferSize];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetSigningResultText(code, buffer), 0) << code;
    EXPECT_STREQ(buffer, text) << code;
  }
}

// Code 0 has a text, so the -1 can come only from the null buffer.
TEST(SigningResultText, NoBufferGivesMinusOne) { EXPECT_EQ(GetSigningResultText(0, nullptr), -1); }

}  // namespace
}  // namespace fennik::pdfsign
