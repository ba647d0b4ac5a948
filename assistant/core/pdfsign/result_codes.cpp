/*
 * Turns a result code into the Portuguese text for the user. TextOf picks a constant string, and
 * GetSigningResultText copies it, cut to fit, into the caller's fixed-size buffer.
 */
#include "core/pdfsign/result_codes.h"

#include <algorithm>
#include <cstring>

namespace fennik::pdfsign {
namespace {

// Shared by the codes without a text of their own and by unknown values.
constexpr const char *kGeneralText = "Consulte os manuais da Zubera Networks para obtenção da descrição";

// Takes a plain integer rather than the enum, since callers may pass any value. The result is
// never null and points to static text, so it needs no release.
const char *TextOf(int32_t code) {
  switch (code) {
    case kSuccess:
      return "Sucesso";
    case kBadArguments:
      return "Erro na passagem de parâmetros. Alguns campos devem ser obrigatoriamente vazios mas não podem ser "
             "NULOS (null)";
    case kFileNotFound:
      return "Arquivo não encontrado";
    case kNoSession:
      return "Erro ao carregar DLL 'libqelvop11.so'";
    case kNoDocument:
      return "Falha em alocação de memória para manipulação do PDF original";
    case kNoToken:
      return "Erro interno na manipulação do Slot PKCS11 do HSM/Fennik";
    case kNoHandler:
      return "Erro ao obter novo campo PAdES no PDF assinado";
    case kSigningFailed:
      return "Erro ao efetivar a assinatura digital";
    case kNoModulePath:
      return "O caminho da biblioteca PKCS11 'libqelvop11.so' não foi indicado";
    case kLoginFailed:
      return "Os campos Usuário, Senha e Endereço IP devem ser preenchidos corretamente";
    case kCannotOpen:
      return "Erro ao abrir o arquivo PDF. Possivelmente já se encontra aberto por outro aplicativo";
    case kNotPdf:
      return "O formato do arquivo não foi reconhecido como PDF";
    case kTimestampFailed:
      return "Não foi possível usar o serviço de Carimbo de Tempo.";
    default:  // -4785, -4792, -4793 and every code outside the table
      return kGeneralText;
  }
}

}  // namespace

int GetSigningResultText(int32_t code, char *buffer) {
  if (buffer == nullptr) return -1;
  const char *text = TextOf(code);
  // Capped at 255 so that the NUL below lands at index 255 at the latest, inside the 256 bytes the
  // caller must provide.
  const size_t n = std::min(std::strlen(text), static_cast<size_t>(kResultTextBufferSize - 1));
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return 0;
}

}  // namespace fennik::pdfsign
