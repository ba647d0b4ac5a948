// The agent's user-interface texts (Portuguese), each written once.
#pragma once

namespace kelagent::text {

// Shared by every dialog.
inline constexpr const char *kBoxTitle = "Aviso";
// Says that the settings were updated; kSaveFailed is its counterpart for a failed update.
inline constexpr const char *kSaved = "Configuração atualizada com sucesso.";
inline constexpr const char *kSaveFailed = "Falha na atualização das configurações.";
inline constexpr const char *kCannotShowTool = "Não foi possível exibir a ferramenta de config.";
inline constexpr const char *kCannotOpenFolder = "Não foi possível abrir o Windows Explorer.";
// The "(F7)" is only text here, so a change of the shortcut has to be made in this string as well.
inline constexpr const char *kOpenLogFolderEntry = "Abrir diretório de log (F7)";
inline constexpr const char *kWaitTitle = "Por favor, aguarde...";
inline constexpr const char *kSave = "Salvar";
inline constexpr const char *kQuit = "Sair";
inline constexpr const char *kHsmUser = "Usuário do HSM:";
// This label and the next two match kLogErrorsOnly, kLogDebugEntry and kLogOffEntry, which
// ApplyCspForm stores as 0, 2 and 1000.
inline constexpr const char *kLevelErrors = "Apenas erros";
inline constexpr const char *kLevelDebug = "Depuração";
inline constexpr const char *kLevelOff = "Desabilitado";

// Program, icon and menu.
inline constexpr const char *kTooltip = "Zubera Networks - Ostrivane";
inline constexpr const char *kMenuCsp = "CSP";
inline constexpr const char *kMenuClient = "Cliente";
inline constexpr const char *kMenuCertificates = "Certificados";
inline constexpr const char *kMenuAbout = "Sobre...";
// Says that the IPC handler could not be created and, on a second line, asks the user to check
// whether the agent already runs in the system tray.
inline constexpr const char *kSecondAgent =
    "Falha ao criar manipulador de IPC.\nVerifique se o Agente do HSM já está em execução na bandeja do sistema.";
inline constexpr const char *kAboutTitle = "Sobre o Agente do HSM";
inline constexpr const char *kAboutText = "Agente do HSM";

// Login dialog 117.
inline constexpr const char *kLoginHeading = "Preencha os dados abaixo para ter acesso ao HSM.";
inline constexpr const char *kLoginUser = "Usuário";
inline constexpr const char *kLoginPassword = "Senha";
inline constexpr const char *kLoginOtp = "OTP";
inline constexpr const char *kOk = "OK";
inline constexpr const char *kCancel = "Cancelar";
// CheckLogin hands out this pointer and the next two directly; they are literals that live as long
// as the program, so nobody frees them.
inline constexpr const char *kNeedUser = "Por favor, informe o usuário.";
inline constexpr const char *kNeedPassword = "Por favor, informe a senha.";
// Asks for a valid one-time password, not merely for one, since CheckLogin accepts an empty field.
inline constexpr const char *kNeedOtp = "Por favor, informe um otp válido.";

// CSP dialog 121.
inline constexpr const char *kCspTitle = "Cryptographic Service Provider";
// Says that balancing is enabled, the state that LoadBalancingOn reports.
inline constexpr const char *kBalancingOn = "Balanceamento habilitado";
inline constexpr const char *kInteractiveOn = "Autenticação interativa";
// Same words as kInteractiveOn, but the ampersand marks the next letter as the keyboard mnemonic.
// Keep the two apart, or a plain text could show the sign.
inline constexpr const char *kInteractiveBox = "&Autenticação interativa";
inline constexpr const char *kSpbBox = "&Modo SPB";
inline constexpr const char *kTimeout = "Timeout:";
inline constexpr const char *kTest = "Teste";
inline constexpr const char *kContainersButton = "Containers";
inline constexpr const char *kTestPassed = "Conexão realizada com sucesso!";
// CspCallTestFailure puts a blank line and the reason after this text, so it must not end in a
// line break of its own. Without a readable error code it is the whole message.
inline constexpr const char *kTestFailed = "Erro! Conexão não estabelecida.\nVerifique a configuração!";
// Says that the test program could not be run at all, whereas kTestFailed says that it found no
// connection.
inline constexpr const char *kTestNotRun = "Não foi possível executar a aplicação de teste.";
// ApplyCspForm returns this for a host with a blank or control character, such as "my host"; an
// empty host does not bring it up.
inline constexpr const char *kBadHost = "Por favor, informe um endereço ou nome de host válido.";

// Client dialog 122.
inline constexpr const char *kClientTitle = "Cliente";
inline constexpr const char *kBalancingBox = "&Balanceamento de carga:";
// Has no ampersand, unlike the two other check box texts around it, so it offers no mnemonic.
inline constexpr const char *kLogFlushBox = "Log síncrono";
inline constexpr const char *kSessionCacheBox = "&Cache de sessões";
inline constexpr const char *kAddressColumn = "Endereço IP";
// Says that the limit of HSM servers has been reached.
inline constexpr const char *kServerLimit = "Limite de servidores HSM atingido.";
// Complains of spaces only, so it is narrower than kBadHost.
inline constexpr const char *kBadServer = "O endereço do servidor não pode ter espaços.";
// The four labels from here name suspension, attempts, sending and receiving; none of them states
// a unit.
inline constexpr const char *kSuspendTime = "Suspensão:";
inline constexpr const char *kRetries = "Tentativas:";
inline constexpr const char *kSendTimeout = "Envio:";
inline constexpr const char *kRecvTimeout = "Recepção:";

// Containers dialog 123.
inline constexpr const char *kContainersTitle = "Containers";
inline constexpr const char *kContainerColumn = "Container";
inline constexpr const char *kSignatureKeyColumn = "Chave para Assinatura";
// "Sigilo" means secrecy: this heads the column of the exchange key, beside the signature key.
inline constexpr const char *kExchangeKeyColumn = "Chave para Sigilo";
// Says that a container of that name already exists.
inline constexpr const char *kContainerTaken = "Já existe um container com esse nome.";

// Certificates dialog 124.
inline constexpr const char *kCertificatesTitle = "Certificados";
inline constexpr const char *kFetchingTitle = "Recuperando informações da rede. Por favor, aguarde...";
inline constexpr const char *kIssuedToColumn = "Emitido Para";
inline constexpr const char *kThumbprintColumn = "Impressão Digital";
inline constexpr const char *kMetaColumn = "Meta";
inline constexpr const char *kView = "Visualizar";
inline constexpr const char *kAssociate = "Associar";
inline constexpr const char *kViewerTitle = "Certificado";
// Says that the system's certificate store did not open; kCertificateMissing is for a certificate
// not found in that store.
inline constexpr const char *kStoreNotOpened = "Não foi possível abrir o store de certificados do sistema.";
// Says that the selected certificate has no container, which differs from kSelectCertificate,
// where nothing has been selected yet.
inline constexpr const char *kNoContainer = "O certificado selecionado não possui um container.";
inline constexpr const char *kReadFailed = "Falha na leitura das configurações.";
inline constexpr const char *kCertificateMissing = "O certificado não foi localizado no store do sistema.";
inline constexpr const char *kSelectCertificate = "Selecione um certificado na lista.";
inline constexpr const char *kCannotShowCertificate = "Não foi possível exibir o certificado.";

}  // namespace kelagent::text
