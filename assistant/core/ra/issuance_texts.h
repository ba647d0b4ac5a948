// The texts of certificate issuance (dialogs 175 to 188 and the processing's messages), as the
// assistant shows them.
#pragma once

#include <string>
#include <string_view>

namespace fennik::text::issuance {

// Dialog 175.
inline constexpr std::string_view kWelcomeCaption = "Geração de novos Certificados Digitais";
// Adjacent literals are joined with nothing between them, so each piece must bring its own space
// at the cut. "\n\n" starts a new paragraph.
inline constexpr std::string_view kWelcomeIntro =
    "Bem vindo ao módulo de geração de novos Certificados Digitais a partir do HSM/Fennik.\n\nA geração de "
    "Certificados Digitais a partir do HSM/Fennik está integrada com AC Varemma.";
inline constexpr std::string_view kWelcomeDocument =
    "Para geração do novo Certificado é necessário possuir o Documento Reservado que contém o Nome do Usuário e a "
    "Senha para emissão.";
inline constexpr std::string_view kWelcomeQuestion = "Você possui o Documento Reservado?";
// The contact text: the CA's telephones joined by " | " and its site.
std::string WelcomeContact(std::string_view phones, std::string_view site);

// Dialog 180.
inline constexpr std::string_view kTermCaption = "Emissão de Certificado Digital AC Varemma";
inline constexpr std::string_view kTermIntro =
    "Para emitir novo Certificado Digital é necessário ter em mãos o Doc. Reservado da AR (Autoridade de Registro) "
    "na qual você fez o processo de validação.";
// The button named here is the one ContinueEnabled governs: it stays disabled until both fields
// hold text.
inline constexpr std::string_view kTermInstructions =
    "Digite nos campos abaixo o Nome do Usuário e a Senha. Você pode encontra-los no Documento Reservado.\n\n"
    "Pressione o botão Continuar após o preenchimento.";

// Dialog 182.
inline constexpr std::string_view kProcessingCaption = " Emissão de Certificado Digital AC Varemma";
// First status line of the processing. The lookup it announces is given only the user name; the
// password is first used when the issuance data are validated.
inline constexpr std::string_view kValidatingUser = "Validando Nome do Usuário e Senha. Aguarde.";
// Comes back on every turn of the main loop, because each turn validates again, and moves the bar
// by 10 each time.
inline constexpr std::string_view kValidatingTerm = "Validando Termo de Emissão. Aguarde.";
// Status text for issuance status 1, shown without moving the bar.
inline constexpr std::string_view kRequestSent =
    "A requisição para o Certificado foi enviada.Por favor aguarde 30s ou tente novamente daqui alguns minutos.";
inline constexpr std::string_view kOpeningSession = "Iniciando sessão de segurança com a AC Varemma. Aguarde.";
inline constexpr std::string_view kSessionOpen = "Sessão segura iniciada. Aguarde.";
// Stays up while the digital term is signed too, as that step sets no text of its own.
inline constexpr std::string_view kMakingKeys = "Gerando chaves de segurança no HSM/Fennik. Aguarde.";
inline constexpr std::string_view kSending = "Enviando requisição de novo Certificado para a AC Varemma. Aguarde.";
inline constexpr std::string_view kRetrieving = "Recuperando Certificado Digital. Aguarde.";

inline constexpr std::string_view kNotSent = "__ERRO_AO_ENVIAR_SOLICITACAO_DE_EMISSAO__";
// The number in the text is the status that selects this message, so the two have to change
// together. The processing ends after it.
inline constexpr std::string_view kStatus9 =
    "A AC Varemma informa que houve um erro na geração do seu Certificado Digital.\n\nNeste caso é necessário que "
    "você entre em contato com a Autoridade de Registro (AR) onde foi realizada a validação presencial.\n\nInforme "
    "que o Status da Emissão é o Erro 9 (número nove). Essa informação poderá reduzir o tempo de atendimento para "
    "solucionar o problema.";
// Shown after three failed lookups, or at once when the RA was found without an address. The
// cancelling it announces is real: ValidaUsuario sets the end flag right after the box.
inline constexpr std::string_view kUserNotValidated =
    "Não foi possível validar o seu usuário com os servidores da AC Varemma.\n\nVerifique se você digitou o Nome do "
    "Usuário e a Senha corretamente.\n\nEm caso de dúvidas procure a Autoridade de Registro (AR) onde foi realizada "
    "a validação presencial.\n\nEssa operação será cancelada.";
// Follows three failed validations, on the first turn or on a later one, even after the request
// has been sent.
inline constexpr std::string_view kTermNotValidated =
    "Não foi possível validar o Termo de Emissão do Certificado.\n\nSe possível tente novamente daqui alguns "
    "minutos.\n\nSe o problema persistir entre em contato com a Autoridade de Registro (AR) onde foi realizada a "
    "validação presencial.";
// Appears as information rather than as an error, since declining is the user's own choice.
inline constexpr std::string_view kNotConfirmed =
    "Os dados do Certificado Digital não foram confirmados.\n\nA emissão do Certificado Digital foi cancelada.\n\n"
    "Você ainda poderá emiti-lo posteriormente. Fique atento para o prazo máximo para emissão.\n\nEm caso de "
    "dúvidas procure a Autoridade de Registro (AR) onde foi realizada a validação presencial.";
// Follows a single failed try, unlike the messages for exchanges that are repeated.
inline constexpr std::string_view kNoSession =
    "Não foi possível abrir uma sessão segura com o servidor da AC Varemma.\n\nSe possível tente novamente daqui "
    "alguns minutos.\n\nSe o problema persistir entre em contato com a Autoridade de Registro (AR) onde foi "
    "realizada a validação presencial.";
// Covers more than key making: a missing application key, no device session, a failed certificate
// request and a digital term that could not be signed all end here. For the unsigned term a log
// line names the key.
inline constexpr std::string_view kNoKeys =
    "Não foi possível gerar as chaves de segurança no HSM/Fennik.\n\nSe possível tente novamente daqui alguns "
    "minutos.\n\nSe o problema persistir entre em contato com a Autoridade de Registro (AR) onde foi realizada a "
    "validação presencial.";
// Shown once all three tries have failed; a user who cancelled in between does not see it.
inline constexpr std::string_view kNotSentToCa =
    "Não foi possível enviar a requisição do Certificado para a AC Varemma.\n\nSe possível tente novamente daqui "
    "alguns minutos.\n\nSe o problema persistir entre em contato com a Autoridade de Registro (AR) onde foi "
    "realizada a validação presencial.";
// One text for every failure from the retrieval to the store: no answer in three tries, a reply
// status other than "sucesso", a failed conversion, no matching device key, a failed upload or a
// store error. The conversion and store errors leave their code in the log.
inline constexpr std::string_view kNotInstalled =
    "Não foi possível recuperar e instalar o Certificado Digital.\n\nSe possível tente novamente daqui alguns "
    "minutos.\n\nSe o problema persistir entre em contato com a Autoridade de Registro (AR) onde foi realizada a "
    "validação presencial.";
// Shown only after the store has accepted the certificate and the bar stands at 100, just before
// the end flag is set.
inline constexpr std::string_view kInstalled = "O Certificado Digital foi gerado e instalado com sucesso no seu HSM/Fennik !";

// Dialog 184.
inline constexpr std::string_view kValidationCaption = "Validação do Certificado Digital AC Varemma";
inline constexpr std::string_view kValidationIntro =
    "Antes de prosseguir com a emissão do Certificado Digital, você deve validar as informações abaixo.";
// The warning matters because a confirmation leads straight on to the session, the key and the
// sending, with no further question from the processing.
inline constexpr std::string_view kValidationWarning =
    "Esse passo é muito importante porque uma vez confirmado os dados para emissão, não será possível altera-los "
    "sem nova solicitação e validação presencial na Autoridade de Registro (AR).";
// Quotes two button captions word for word, so a changed caption has to be changed here as well.
inline constexpr std::string_view kValidationButtons =
    "Se os dados estiverem corretos pressione o botão \"Sim, eu confirmo os dados acima\". Para ver os dados da "
    "Autoridade de Registro (AR) pressione o botão \"Visualizar os dados da AR\".";
inline constexpr std::string_view kValidationQuestion = "Você confirma os dados abaixo?";

// Dialog 186.
inline constexpr std::string_view kRaDataCaption = "Visualização dos dados da Autoridade de Registro (AR)";

// Dialog 188.
inline constexpr std::string_view kConfirmQuestion = "Você confirma os dados para emissão do Certificado Digital?";

}  // namespace fennik::text::issuance
