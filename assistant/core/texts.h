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

// Certificates on the workstation: the device certificate list and dialog 157.
inline constexpr std::string_view kUserIdSuffix = "  -  ID do seu usuário: ";
inline constexpr std::string_view kWorkstationCertsTitle = "Configurar Certificados Digitais na estação de trabalho";
inline constexpr std::string_view kWorkstationCertsText =
    "Nesta opção você poderá configurar a sua estação de trabalho para usar os Certificados Digitais que estão "
    "dentro do HSM/Fennik.\n\nNa lista abaixo você poderá escolher qual Certificado deseja habilitar na estação.";
inline constexpr std::string_view kWorkstationCertsPermission =
    "Caso o Certificado desejado não apareça na lista, confirme com o proprietário ou gestor do Certificado se você "
    "tem a permissão para usa-lo. Se não tiver peça para acrescenta-lo na lista de usuários de confiança dos "
    "Certificados. Em seguida retorne para essa opção que você irá ve-lo na lista abaixo.";
inline constexpr std::string_view kWorkstationCertsColumns =
    "São 5 colunas. A 1a coluna tem a identificação do Certificado, a 2a o status de habilitação, a 3a o período de "
    "validade, a 4a o usuário do proprietário e a 5a o identificador interno. Para visualizar o Certificado clique 2 "
    "vezes na linha desejada.";
inline constexpr std::string_view kWorkstationCertsAll =
    "Você pode escolher cada Certificado individualmente ou pressionar o botão Quero Todos para habilitar todos os "
    "Certificados da lista na sua estação automaticamente.";
inline constexpr std::string_view kEnable = "Habilitar";
inline constexpr std::string_view kDisable = "Desabilitar";
inline constexpr std::string_view kEnableAll = "Habilitar Todos";
inline constexpr std::string_view kDisableAll = "Desabilitar Todos";
inline constexpr std::string_view kSearchLabel = "Pesquisar:";
inline constexpr std::string_view kSearchButton = "Pesquisar";
inline constexpr std::string_view kNoDeviceCertificates =
    "Não aparecem Certificados Digitais dentro do HSM/Fennik para você.\n\nCaso você tenha certeza que deveriam "
    "aparecer, confirme com o proprietário ou gestor do Certificado se você tem a permissão para usa-lo. Se não "
    "tiver peça para acrescenta-lo na lista de usuários de confiança para uso do Certificado.\n\nEm seguida "
    "retorne para essa opção que você irá ve-lo na lista de Certificados Digitais.";
inline constexpr std::string_view kCannotShowCertificate =
    "Infelizmente não foi possível mostrar o Certificado selecionado.";

// The certificate viewer.
inline constexpr std::string_view kViewerTitle = "Certificado";
inline constexpr std::string_view kViewerGeneral = "Geral";
inline constexpr std::string_view kViewerDetails = "Detalhes";
inline constexpr std::string_view kViewerIssuedTo = "Emitido para:";
inline constexpr std::string_view kViewerIssuedBy = "Emitido por:";
inline constexpr std::string_view kViewerSubject = "Requerente:";
inline constexpr std::string_view kViewerIssuer = "Emissor:";
inline constexpr std::string_view kViewerSerial = "Número de série:";
inline constexpr std::string_view kViewerValidFrom = "Válido a partir de:";
inline constexpr std::string_view kViewerValidTo = "Válido até:";
inline constexpr std::string_view kViewerNotYetValid = "Este certificado ainda não é válido.";
inline constexpr std::string_view kViewerExpired = "Este certificado expirou.";
inline constexpr std::string_view kViewerValid = "Este certificado está dentro do período de validade.";

// Dialog 194: export.
inline constexpr std::string_view kExportTitle = "Exportar Certificados Digitais";
inline constexpr std::string_view kExportText1 =
    "Indique na lista abaixo qual Certificado Digital você deseja exportar para arquivo.\n\nA exportação não irá "
    "incluir a chave de segurança privada do Certificado. Somente o conteúdo público será exportado.";
inline constexpr std::string_view kExportText2 =
    "Pressione o botão Exportar para indicar a pasta e o nome do arquivo que irá conter o Certificado Digital.";
inline constexpr std::string_view kExportButton = "Exportar";
inline constexpr std::string_view kCancel = "Cancelar";
inline constexpr std::string_view kExportChooserTitle =
    "Indique a pasta e o nome do arquivo para exportação do Certificado Digital";
inline constexpr std::string_view kExportFilter = "Certificados Digitais (*.CER)";
inline constexpr std::string_view kAllFilesFilter = "Todos (*.*)";
inline constexpr std::string_view kExportReplace =
    "O arquivo que você indicou já existe.\n\nEle será substituído pelo Certificado Digital indicado por você.\n\n"
    "Você confirma a substituição do arquivo?";
inline constexpr std::string_view kExportCancelled =
    "A operação foi cancelada.\n\nO Certificado Digital não foi exportado.";
inline constexpr std::string_view kExportDone = "O Certificado Digital foi exportado com sucesso.";
inline constexpr std::string_view kExportFailed = "Não foi possível exportar o Certificado Digital.";

// Dialog 147: PKCS #12 import.
inline constexpr std::string_view kImportTitle = "Importar Certificados Digitais";
inline constexpr std::string_view kImportText1 =
    "Para importar Certificados Digitais para dentro do HSM/Fennik é necessário que você tenha acesso ao arquivo com "
    "o certificado digital e a chave de segurança equivalente.";
inline constexpr std::string_view kImportText2 =
    "O arquivo tem a extensão .PFX. Você precisa indicar a localização deste arquivo.\n\nO arquivo também contém "
    "uma senha de segurança. Você deve informa-la abaixo junto com a localização do arquivo.";
inline constexpr std::string_view kImportText3 = "Clique no botão Continuar após informar a localização e a senha.";
inline constexpr std::string_view kImportGroup = "Arquivo com o Certificado Digital";
inline constexpr std::string_view kImportFileLabel = "Arquivo:";
inline constexpr std::string_view kImportPasswordLabel = "Senha:";
inline constexpr std::string_view kImportChooseButton = "Informar local do arquivo .PFX";
inline constexpr std::string_view kContinue = "Continuar";
inline constexpr std::string_view kImportChooserTitle = "Indique a pasta e o nome do arquivo para importação";
inline constexpr std::string_view kImportFilter = "Certificados e Chaves (.PFX)";
inline constexpr std::string_view kImportMissing =
    "Você deve informar a localização do arquivo e a senha de segurança.";
inline constexpr std::string_view kImportDone = "O Certificado Digital foi importado com sucesso!";
inline constexpr std::string_view kImportWrongPassword =
    "A senha de segurança do arquivo com o certificado (.PFX) está errada.\n\nVocê deve digita-la novamente.";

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
