// The assistant's own texts (Portuguese, UTF-8), in one table so that every window and every test
// reads the same words.
#pragma once

#include <string>
#include <string_view>

namespace fennik::text {

// Program identity.
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 5;
inline constexpr int kVersionRevision = 2;
inline constexpr std::string_view kProgramTitle = "Assistente do HSM/Fennik v1.5.2  -  Zubera Networks";

// Message boxes.
inline constexpr std::string_view kBoxTitle = "Assistente do HSM/Fennik";
inline constexpr std::string_view kSupportBlock = "\n\nServiço de Atendimento ao Consumidor:\n";
inline constexpr std::string_view kNotAvailable = "Não disponível nesta versão (not available in this build).";

// The sheet and its pages.
inline constexpr std::string_view kSheetCaption = "Fennik Wizard";
inline constexpr std::string_view kWelcomeHeader = "Seja bem vindo ao assistente de configuração do HSM/Fennik !";
inline constexpr std::string_view kSearchHeader = "Comunicação com o HSM/Fennik.";
inline constexpr std::string_view kSearchSubtitle = "Busca automática de HSMs e Fenniks ligados na sua rede.";
inline constexpr std::string_view kOptionsHeader = "Configuração e gestão de certificados digitais e usuários.";
inline constexpr std::string_view kOptionsSubtitle = "Opções disponíveis para você.";
inline constexpr std::string_view kNextButton = "Avançar";
inline constexpr std::string_view kBackButton = "Voltar";

// The device search page (CCspSlpPage) and its worker.
inline constexpr std::string_view kSearchStart = "Pesquisando HSMs e Fenniks. Aguarde, isso pode demorar um pouco.";
inline constexpr std::string_view kStationReady = "A sua estação está pronta. Terminando...";
inline constexpr std::string_view kStillSearching = "Ainda estamos pesquisando HSMs e Fenniks. Por favor aguarde.";
inline constexpr std::string_view kAdIntegration = "Integração com AD (Active Directory";  // the stored text ends so
inline constexpr std::string_view kValidating =
    "Estamos validando possíveis HSMs ou Fenniks encontrados. Obrigado pela paciência.";
inline constexpr std::string_view kNothingFound =
    "Nenhum HSM ou Fennik foi encontrado ou selecionado na sua rede.\n\nVerifique se existem HSMs ou Fenniks "
    "ligados na rede e tente novamente.\n\nEssa aplicação será encerrada.";
inline constexpr std::string_view kDeviceFound = "Um HSM ou Fennik foi encontrado na sua rede. Por favor aguarde.";
inline constexpr std::string_view kFennikConfirmed = "Está confirmado que um Fennik foi encontrado. Por favor aguarde.";
inline constexpr std::string_view kHsmConfirmed =
    "Está confirmado que um HSM (KQX ou VMR) foi encontrado. Por favor aguarde.";
inline constexpr std::string_view kHsmFound =
    "Um HSM (KQX ou VMR) foi encontrado na sua rede.\n\nPor questões de segurança será assumido daqui pra frente que "
    "o Serviço de Criptografia do HSM está funcionando normalmente.\n\nProcure o Atendimento de Suporte caso você "
    "tenha dificuldade em estabelecer uma sessão com o HSM.\n\n";
inline constexpr std::string_view kSearchFailed =
    "Não foi possível concluir a busca de HSMs e Fenniks na rede. Mesmo após algumas tentativas de solução.\n\n"
    "Avise para o time de suporte o seguinte motivo:\n";
inline constexpr std::string_view kCspNotConnected = "CSP não conectou";
inline constexpr std::string_view kErrorBoxTitle = "Assistente do HSM/Fennik - Erro";
inline constexpr std::string_view kPortableSetUpMissing =
    "A configuração de um Fennik não está disponível nesta versão (not available in this build).\n\n"
    "Essa aplicação será encerrada.";

// Device choice dialogs.
inline constexpr std::string_view kListTitle = "Fenniks encontrados";
inline constexpr std::string_view kListText =
    "Foram encontrados mais de 1 HSM/Fennik na sua rede.\n\nQual deles você deseja configurar?";
inline constexpr std::string_view kListColumnAddress = "Endereço IP";
inline constexpr std::string_view kListColumnSerial = "Número de Série";
inline constexpr std::string_view kListNoChoice = "Nenhum HSM/Fennik foi selecionado.";
inline constexpr std::string_view kAddressTitle = "Qual o endereço do HSM/Fennik?";
inline constexpr std::string_view kAddressText1 =
    "Infelizmente nenhum HSM ou Fennik foi encontrado ou selecionado na sua rede.\n\nEventualmente a sua rede não "
    "permite a pesquisa de ativos como o Fennik.";
inline constexpr std::string_view kAddressLabel = "Endereço IP:";
inline constexpr std::string_view kAddressText2 =
    "Se você souber você pode nos informar o endereço IP do HSM/Fennik. Clique no botão Confirma após a digitação "
    "do endereço.\n\nCaso não deseje ou não saiba informar, essa aplicação será encerrada.";
inline constexpr std::string_view kAddressEmpty = "Nenhum endereço IP foi digitado!";
inline constexpr std::string_view kAddressNoDevice =
    "O endereço que você digitou não corresponde a um HSM/Fennik.\n\nCaso você tenha certeza que é um HSM/Fennik, "
    "você deve procurar o Atendimento de Suporte da sua rede.\n\nDurante o Atendimento de Suporte acrescente a "
    "seguinte informação importante para eles:\n\n\"O HSM/Fennik utiliza 2 portas TCP, números 4433 e 3344.\"\n\n"
    "Você também pode digitar o endereço IP novamente.";

// Dialog 142 "Cadastro de Usuário e Senha".
inline constexpr std::string_view kCredentialsTitle = "Cadastro de Usuário e Senha";
inline constexpr std::string_view kCredentialsWaiting = "Cadastro de Usuário e Senha (aguarde...)";
inline constexpr std::string_view kCredentialsText =
    "Um HSM/Fennik foi encontrado na sua rede. Porém não foi possível conecta-lo utilizando o usuário e senha "
    "cadastrados na sua estação.\n\nVocê deve indicar o endereço, usuário e senha corretos.";
inline constexpr std::string_view kCredentialsGroup = "HSM/Fennik e Usuário";
inline constexpr std::string_view kAddressField = "Endereço:";
inline constexpr std::string_view kUserField = "Usuário:";
inline constexpr std::string_view kPasswordField = "Senha:";
inline constexpr std::string_view kTestConnection = "Testar Conexão";
inline constexpr std::string_view kCreateUser = "Criar novo usuário ...";
inline constexpr std::string_view kShowPassword = "Mostrar a senha";
inline constexpr std::string_view kForgotPassword = "Esqueci a minha Senha";
inline constexpr std::string_view kClose = "Fechar";
inline constexpr std::string_view kFillUserAndPassword = "Você deve preencher os campos Usuário e Senha.";
inline constexpr std::string_view kUserAndPasswordTitle = "Usuário e Senha";
inline constexpr std::string_view kConnected = "Conexão com o HSM/Fennik realizada com sucesso!";
inline constexpr std::string_view kNotConnected =
    "Não foi possível conectar com o Fennik.\n\nVocê deve preencher os campos Usuário e Senha corretamente.";
inline constexpr std::string_view kFillUserForRecovery =
    "Você deve preencher o campo Usuário e em seguida pressionar o botão Esqueci a minha Senha.";
inline constexpr std::string_view kRecoveryMissing =
    "A recuperação de senha com o PUK não está disponível nesta versão (not available in this build).";

// "\n\nServiço de Atendimento ao Consumidor:\n" and the support contact (installation setting
// `support_contact`).
std::string SupportBlock();
// A message that quotes a reason: the text, the reason between double quotes, a full stop and the
// support block.
std::string WithReason(std::string_view text, std::string_view reason);

// The welcome page's text, lines joined by line feeds.
std::string WelcomeText();

// The options page's title: the program title, the device's host, and the workstation's user (or the
// logon name and "  -  Active Directory" in directory mode).
std::string OptionsTitle(std::string_view host, std::string_view user, bool directory_mode);

}  // namespace fennik::text
