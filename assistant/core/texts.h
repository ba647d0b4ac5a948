// The assistant's own texts (Portuguese, UTF-8), in one table so that every window and every test
// reads the same words.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace fennik::text {

// Program identity.
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 5;
inline constexpr int kVersionRevision = 2;
// The version is written out here as "v1.5.2" and not built from kVersionMajor, kVersionMinor and
// kVersionRevision, so a new number has to be entered in both places. OptionsTitle starts with
// this string and goes on with the same separator of two spaces, a dash and two spaces.
inline constexpr std::string_view kProgramTitle = "Assistente do HSM/Fennik v1.5.2  -  Zubera Networks";

// Message boxes.
inline constexpr std::string_view kBoxTitle = "Assistente do HSM/Fennik";
// The two leading line feeds leave an empty line under the message, and the closing one puts the
// contact on a line of its own. WithReason already appends this block through SupportBlock, so a
// text given to it must not end with the block as well.
inline constexpr std::string_view kSupportBlock = "\n\nServiço de Atendimento ao Consumidor:\n";
inline constexpr std::string_view kNotAvailable = "Não disponível nesta versão (not available in this build).";

// The sheet and its pages.
inline constexpr std::string_view kSheetCaption = "Fennik Wizard";
inline constexpr std::string_view kWelcomeHeader = "Seja bem vindo ao assistente de configuração do HSM/Fennik !";
inline constexpr std::string_view kSearchHeader = "Comunicação com o HSM/Fennik.";
inline constexpr std::string_view kSearchSubtitle = "Busca automática de HSMs e Fenniks ligados na sua rede.";
inline constexpr std::string_view kOptionsHeader = "Configuração e gestão de certificados digitais e usuários.";
inline constexpr std::string_view kOptionsSubtitle = "Opções disponíveis para você.";
// WelcomeText inserts this label and kBackButton between quotes, so a new label reaches the
// welcome page by itself. kOptionsChoose spells the word out and has to be edited by hand.
inline constexpr std::string_view kNextButton = "Avançar";
inline constexpr std::string_view kBackButton = "Voltar";

// The device search page (CCspSlpPage) and its worker.
inline constexpr std::string_view kSearchStart = "Pesquisando HSMs e Fenniks. Aguarde, isso pode demorar um pouco.";
inline constexpr std::string_view kStationReady = "A sua estação está pronta. Terminando...";
inline constexpr std::string_view kStillSearching = "Ainda estamos pesquisando HSMs e Fenniks. Por favor aguarde.";
inline constexpr std::string_view kAdIntegration = "Integração com AD (Active Directory";  // the stored text ends so
// Speaks only of possible devices, so it fits the stage before a candidate has been confirmed.
inline constexpr std::string_view kValidating =
    "Estamos validando possíveis HSMs ou Fenniks encontrados. Obrigado pela paciência.";
// Tells the user that the application ends, so it belongs only on a path that really closes the
// assistant. The sentence is part of the text; adding kApplicationEnds would say it twice.
inline constexpr std::string_view kNothingFound =
    "Nenhum HSM ou Fennik foi encontrado ou selecionado na sua rede.\n\nVerifique se existem HSMs ou Fenniks "
    "ligados na rede e tente novamente.\n\nEssa aplicação será encerrada.";
// Leaves the kind of device open. kFennikConfirmed and kHsmConfirmed name the kind and are true
// only once it has been established.
inline constexpr std::string_view kDeviceFound = "Um HSM ou Fennik foi encontrado na sua rede. Por favor aguarde.";
inline constexpr std::string_view kFennikConfirmed = "Está confirmado que um Fennik foi encontrado. Por favor aguarde.";
inline constexpr std::string_view kHsmConfirmed =
    "Está confirmado que um HSM (KQX ou VMR) foi encontrado. Por favor aguarde.";
// Tells the user that the cryptography service of an HSM is taken to be running, whereas
// kStartText reports a stopped service on a Fennik and asks for the password to start it. The
// closing line feeds leave an empty line before whatever is appended.
inline constexpr std::string_view kHsmFound =
    "Um HSM (KQX ou VMR) foi encontrado na sua rede.\n\nPor questões de segurança será assumido daqui pra frente que "
    "o Serviço de Criptografia do HSM está funcionando normalmente.\n\nProcure o Atendimento de Suporte caso você "
    "tenha dificuldade em estabelecer uma sessão com o HSM.\n\n";
// Stops after a colon and a line feed because a reason has to follow. WithReason with
// kCspNotConnected gives the last line as "CSP não conectou" in double quotes with a full stop
// behind them, then the support block.
inline constexpr std::string_view kSearchFailed =
    "Não foi possível concluir a busca de HSMs e Fenniks na rede. Mesmo após algumas tentativas de solução.\n\n"
    "Avise para o time de suporte o seguinte motivo:\n";
// A bare reason: it has no quotes and no full stop because WithReason adds both. The kReason texts
// further down that are meant for quoting keep the same form.
inline constexpr std::string_view kCspNotConnected = "CSP não conectou";
inline constexpr std::string_view kErrorBoxTitle = "Assistente do HSM/Fennik - Erro";

// Device choice dialogs.
inline constexpr std::string_view kListTitle = "Fenniks encontrados";
// True only for two or more devices; a single device needs no choice and would make the sentence
// wrong.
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
// The button word "Confirma" is written into the sentence, so the dialog's button has to carry the
// same word. The last paragraph also fixes what leaving without an address means: the application
// ends.
inline constexpr std::string_view kAddressText2 =
    "Se você souber você pode nos informar o endereço IP do HSM/Fennik. Clique no botão Confirma após a digitação "
    "do endereço.\n\nCaso não deseje ou não saiba informar, essa aplicação será encerrada.";
inline constexpr std::string_view kAddressEmpty = "Nenhum endereço IP foi digitado!";
// The two TCP port numbers, 4433 and 3344, are part of the sentence and do not follow a change of
// the ports in code. The quotes are in the text already, so it needs no WithReason. It closes by
// inviting another address, so it fits only while the field can still be edited.
inline constexpr std::string_view kAddressNoDevice =
    "O endereço que você digitou não corresponde a um HSM/Fennik.\n\nCaso você tenha certeza que é um HSM/Fennik, "
    "você deve procurar o Atendimento de Suporte da sua rede.\n\nDurante o Atendimento de Suporte acrescente a "
    "seguinte informação importante para eles:\n\n\"O HSM/Fennik utiliza 2 portas TCP, números 4433 e 3344.\"\n\n"
    "Você também pode digitar o endereço IP novamente.";

// Dialog 142 "Cadastro de Usuário e Senha".
inline constexpr std::string_view kCredentialsTitle = "Cadastro de Usuário e Senha";
// Repeats kCredentialsTitle and adds the request to wait. The two are separate literals, so a
// change to the title has to be made in both or the caption will change its words during the wait.
inline constexpr std::string_view kCredentialsWaiting = "Cadastro de Usuário e Senha (aguarde...)";
// Presumes that the workstation already has a user and password stored and that the device refused
// them. For a workstation without a stored user that would be false; kAdminCredentialsText covers
// that case.
inline constexpr std::string_view kCredentialsText =
    "Um HSM/Fennik foi encontrado na sua rede. Porém não foi possível conecta-lo utilizando o usuário e senha "
    "cadastrados na sua estação.\n\nVocê deve indicar o endereço, usuário e senha corretos.";
inline constexpr std::string_view kCredentialsGroup = "HSM/Fennik e Usuário";
inline constexpr std::string_view kAddressField = "Endereço:";
inline constexpr std::string_view kUserField = "Usuário:";
inline constexpr std::string_view kPasswordField = "Senha:";
// kAdminCredentialsText tells the user to click this label by name, so both have to change
// together.
inline constexpr std::string_view kTestConnection = "Testar Conexão";
inline constexpr std::string_view kCreateUser = "Criar novo usuário ...";
inline constexpr std::string_view kShowPassword = "Mostrar a senha";
// kFillUserForRecovery quotes this label within its sentence; a new label has to be copied there.
inline constexpr std::string_view kForgotPassword = "Esqueci a minha Senha";
inline constexpr std::string_view kClose = "Fechar";
// For fields left empty, before a connection is tried. kNotConnected is its counterpart for a
// connection that was tried and failed, and it asks for correct values instead of just filled
// ones.
inline constexpr std::string_view kFillUserAndPassword = "Você deve preencher os campos Usuário e Senha.";
inline constexpr std::string_view kUserAndPasswordTitle = "Usuário e Senha";
inline constexpr std::string_view kConnected = "Conexão com o HSM/Fennik realizada com sucesso!";
inline constexpr std::string_view kNotConnected =
    "Não foi possível conectar com o Fennik.\n\nVocê deve preencher os campos Usuário e Senha corretamente.";
// Recovery needs the user name but not the password, which is what the user has forgotten. That is
// why kFillUserAndPassword, which asks for both, does not fit here.
inline constexpr std::string_view kFillUserForRecovery =
    "Você deve preencher o campo Usuário e em seguida pressionar o botão Esqueci a minha Senha.";

// First-time set-up of a portable device (dialogs 136, 149, 138 and the set-up's messages).
inline constexpr std::string_view kFactoryTitle = "Fennik no modo de fábrica";
// The initialisation password registered at this point is the one that kStartText asks for later,
// when the security service is found stopped.
inline constexpr std::string_view kFactoryText1 =
    "Um Fennik foi encontrado na sua rede porém ele está no modo original de fábrica.\n\nÉ necessário cadastrar a "
    "senha de inicialização do equipamento. Ela garante a segurança dos certificados digitais que serão armazenados.";
// Promises two entries of the password, so the dialog needs two fields and a check that they
// agree.
inline constexpr std::string_view kFactoryText2 = "Digite a senha 2 vezes nos campos abaixo:";
inline constexpr std::string_view kFirstUserTitle = "Criação do primeiro usuário no Fennik";
// Five paragraphs made of seven literals: neighbouring literals without a comma between them are
// joined into one element. A comma added or lost at a line end would change the number of
// paragraphs. The fourth paragraph states the minimum of 8 characters and names the button
// "Criar", the word held by kCreate.
inline constexpr std::string_view kFirstUserTexts[] = {
    "O Fennik está no modo de fábrica portanto ainda sem usuários cadastrados.",
    "Nesse momento você deve criar pelo menos um usuário inicial. Com ele você já poderá utilizar Certificados "
    "Digitais, criar novos usuários e gerar Backup do Fennik.",
    "A sua estação de trabalho será automaticamente configurada para o usuário inicial.",
    "Nos campos abaixo você irá definir o ID e senha do usuário inicial. A senha deve ter pelo menos 8 caracteres. "
    "Em seguida clique no botão Criar.",
    "Lembre-se, após essa etapa você poderá criar outros usuários e fazer a gestão dos Certificados Digitais.",
};
inline constexpr std::string_view kStartTitle = "Iniciar Fennik";
inline constexpr std::string_view kStartText =
    "Um Fennik foi encontrado na sua rede porém o Serviço de Segurança está parado.\n\nDigite a senha de "
    "inicialização no campo abaixo.";
// Asks the user to check the password, so it suits an attempt that can be repeated.
// kFatalNoStartPassword is the final form, after which the application ends.
inline constexpr std::string_view kStartWrongPassword = "Senha inválida. Verifique a senha digitada.";
inline constexpr std::string_view kShowPasswords = "Mostrar as Senhas";

// First of the progress lines for a device in factory mode. Their wording follows the order of the
// work: factory device found, device initialised, service started as well, user created.
inline constexpr std::string_view kFactoryFound = "Encontrado Fennik no modo de fábrica. Por favor aguarde.";
inline constexpr std::string_view kFennikInitialised = "O Fennik foi inicializado. Por favor aguarde.";
// The word "também" makes sense only after kFennikInitialised. When the service alone was started,
// on a device that had been set up before, kServiceStarted says the same without that word.
inline constexpr std::string_view kServiceAlsoStarted = "O Serviço de Segurança também foi inicializado. Por favor aguarde.";
inline constexpr std::string_view kUserCreated = "Usuário criado. Finalizado a configuração...";
inline constexpr std::string_view kFirstUserCreated =
    "O usuário inicial foi criado com sucesso!\n\nO seu Fennik está pronto para uso.";
inline constexpr std::string_view kWaitALittle = "Aguarde mais um pouco por favor.";
inline constexpr std::string_view kCheckingFennik = "Verificando a configuração do Fennik. Por favor aguarde.";
inline constexpr std::string_view kServiceStarted = "O Serviço de Segurança foi inicializado. Por favor aguarde.";
// Complete as it stands: it gives its own cause and the closing of the application, so neither a
// reason nor kApplicationEnds belongs behind it.
inline constexpr std::string_view kFatalNoInitPassword =
    "O Fennik está no modo original de fábrica.\n\nNão é possível continuar sem uma senha de inicialização.\n\n"
    "O usuário inicial não foi criado.\n\nEssa aplicação será encerrada";
// States that the device is still in factory mode, which holds only if the user cancels before the
// initialisation password has been registered. The text ends ready for a quoted reason, and
// kReasonFirstUserCancelled is the one that matches it.
inline constexpr std::string_view kFatalFirstUserCancelled =
    "Você cancelou a criação do usuário inicial.\n\nO seu Fennik não foi inicializado. Ele ainda permanece no modo "
    "de fábrica.\n\nNão é possível continuar. Essa aplicação será encerrada.\n\nSe necessário avise para o time de "
    "suporte o seguinte motivo:\n";
inline constexpr std::string_view kReasonFirstUserCancelled = "Cancelamento da criação do usuário inicial";
// For a failure one step earlier than kFatalFirstStart: here the password itself was not
// registered, so the text neither says that it was nor sends the user to the manual for the
// administrator's password.
inline constexpr std::string_view kFatalRegister =
    "Não foi possível cadastrar a senha de inicialização no Fennik.\n\nO usuário inicial não foi criado.\n\nNão é "
    "possível continuar. Essa aplicação será encerrada.\n\nSe necessário avise para o time de suporte o seguinte "
    "motivo:\n";
inline constexpr std::string_view kReasonRegister = "Erro no cadastro da senha de inicialização do Fennik";
// Says that the password was registered although the start failed, so it must not be used when
// registering failed. It points to the administrator's default password in the manual because no
// first user exists to sign in with.
inline constexpr std::string_view kFatalFirstStart =
    "A senha foi cadastrada porém não foi posssível inicializar o Fennik.\n\nO usuário inicial não foi criado.\n\n"
    "Consulte o manual de instruções para saber a senha padrão do Administrador do Fennik.\n\nNão é possível "
    "continuar. Essa aplicação será encerrada.\n\nSe necessário avise para o time de suporte o seguinte motivo:\n";
inline constexpr std::string_view kReasonFirstStart = "Erro na 1a inicialização do Fennik";
// Needs no quoted reason, as the missing password is the whole cause. A start that fails for
// another cause is the matter of kFatalNotStarted, which stops at a colon and waits for a reason
// such as kReasonNotStarted.
inline constexpr std::string_view kFatalNoStartPassword =
    "Não é possível iniciar o Serviço de Segurança do Fennik sem a senha correta.\n\nEssa aplicação será encerrada.";
inline constexpr std::string_view kFatalNotStarted =
    "Não é possível iniciar o Serviço de Segurança do Fennik.\n\nAvise para o time de suporte o seguinte motivo:\n";
inline constexpr std::string_view kReasonNotStarted = "Serviço não iniciado";
// A suffix for messages that do not say so themselves, such as kFatalNotStarted with its reason
// filled in. Its leading line feeds set it apart as a paragraph. kNothingFound, kFatalRegister and
// kFatalFirstStart already contain the sentence.
inline constexpr std::string_view kApplicationEnds = "\n\nEssa aplicação será encerrada.";
// The first user could not be made: the service runs, no administrator credential is stored unasked;
// dialog 142 follows with the administrator proposed and its own text in place of the usual one.
inline constexpr std::string_view kFirstUserFailed =
    "Não foi possível criar o usuário inicial.\n\nO seu Fennik iniciou o Serviço de Segurança, ele não está mais no "
    "modo de fábrica.\n\nA seguir configure a sua estação de trabalho com o usuário Administrador do Fennik: "
    "digite a senha padrão que o manual de instruções informa. Depois crie os seus usuários pelas opções do "
    "Assistente.\n\nSe necessário avise para o time de suporte o seguinte motivo:\n";
// Names the button "Testar Conexão" literally, the same words as kTestConnection. It sends the
// user to the options page to create users later, so the administrator is meant only as a first
// sign-in.
inline constexpr std::string_view kAdminCredentialsText =
    "O usuário inicial não foi criado, por isso a sua estação de trabalho ainda não tem um usuário do Fennik.\n\n"
    "Digite abaixo a senha do usuário Administrador do Fennik (a senha padrão está no manual de instruções) e "
    "clique em Testar Conexão. Depois crie os seus usuários pelas opções do Assistente.";
inline constexpr std::string_view kReasonFirstUserFailed = "Erro na criação do usuário inicial";
// Ends with a space after the colon so that the file name can be appended directly. It names the
// desktop as the place, so it is true only if the sheet was saved there.
inline constexpr std::string_view kInitSheetSaved =
    "Um arquivo PDF com a Senha de Inicialização do Fennik foi salvo na sua área de trabalho (desktop).\n\n"
    "Nome do arquivo: ";

// Password recovery with the PUK (dialogs 198 and 200).
inline constexpr std::string_view kAskHasPuk =
    "Bem vindo ao Módulo de Recuperação de Senhas.\n\nPara recuperar uma senha esquecida ou perdida é necessário "
    "possuir o código para recuperação da senha PUK.\n\nSem o código PUK não será possível recuperar uma senha "
    "esquecida ou perdida.\n\nVocé possui o código de recuperação de senha PUK?";
inline constexpr std::string_view kRecoveryTitle = "Módulo de Recuperação de Senhas";
// The first three paragraphs repeat sentences of kAskHasPuk, and the last one names the button
// held by kRecoverNow. A change of wording in any of these has to be carried over by hand.
inline constexpr std::string_view kRecoveryTexts[] = {
    "Bem vindo ao Módulo de Recuperação de Senhas.",
    "Para recuperar uma senha esquecida ou perdida é necessário possuir o código para recuperação da senha PUK.",
    "Sem o código PUK não será possível recuperar uma senha esquecida ou perdida.",
    "Digite o Código PUK no campo abaixo e pressione o botão Recuperar Agora.",
};
inline constexpr std::string_view kRecoveryGroup = "Recuperar";
inline constexpr std::string_view kFennikField = "Fennik:";
inline constexpr std::string_view kPukField = "Código PUK:";
inline constexpr std::string_view kRecoverNow = "Recuperar Agora";
// One message for empty and for malformed fields. The pattern shown is four groups of four
// characters with three hyphens between them, 4 x 4 + 3 = 19 characters in all, and the check of
// the field has to agree with it.
inline constexpr std::string_view kRecoveryFormat =
    "Você deve preencher todos os campos corretamente.\n\nO campo Código PUK deverá possuir o seguinte formato:"
    "\n\nXXXX-XXXX-XXXX-XXXX";
// For a PUK that could not be compared at all, because the data to compare it with was out of
// reach. It says nothing about whether the code is right, which is what separates it from
// kPukMismatch. The closing colon waits for a reason such as kReasonNoStore.
inline constexpr std::string_view kRecoveryNoStore =
    "Não foi possível verificar a base de segurança para o seu código PUK.\n\nSe necessário avise para o time de "
    "suporte o seguinte motivo:\n";
inline constexpr std::string_view kReasonNoStore = "Conexão com o Fennik não estabelecida";
// True only after a comparison has taken place and failed. It invites the user to type the PUK
// again, so the recovery dialog should still be available afterwards.
inline constexpr std::string_view kPukMismatch =
    "O código PUK que você digitou não confere com o PUK dentro do Fennik.\n\nSe possível verifique e digite "
    "novamente o PUK.\n\nAtenção: Não será possível resetar a senha sem o PUK correto.\n\nEm caso de dúvidas entre "
    "em contato com o Atendimento de Suporte da sua empresa.";
inline constexpr std::string_view kPasswordNotUpdated = "A senha NÃO foi atualizada!";
// States an obligation and asks nothing, so it must not come with a way to decline.
// kPukRenewalAdvised is the milder form for the same renewal.
inline constexpr std::string_view kPukMustBeRenewed =
    "Atenção !\n\nO seu código PUK deve ser obrigatoriamente atualizado nesse momento.\n\nEle é a sua garantia para "
    "restauração da senha em caso de perda.\n\n";
// Contains a question and allows the renewal to be left for later, so it needs a box with a yes
// and a no, and the answer no must be accepted as a normal outcome.
inline constexpr std::string_view kPukRenewalAdvised =
    "Atenção !\n\nPara a sua maior segurança é recomendado atualizar o seu código PUK nesse momento.\n\nEle é a sua "
    "garantia para restauração da senha em caso de perda.\n\nVocê deseja gera-lo agora? Também é possível gera-lo "
    "posteriormente.\n\n";
inline constexpr std::string_view kCloseOldPukSheet =
    "Atenção !\n\nFeche agora o arquivo PDF que contém o seu PUK caso ainda esteja aberto.\n\n";
inline constexpr std::string_view kNewPasswordUpdated = "A sua nova senha foi atualizada!";
inline constexpr std::string_view kNewPasswordTitle = "Cadastrar nova Senha no HSM/Fennik";
// The first paragraph asks for two entries, matching kNewPasswordField and
// kRepeatNewPasswordField, and the second sets the minimum of 8 characters. The figure appears in
// several texts of this table as plain words, so a different minimum means editing each of them.
inline constexpr std::string_view kNewPasswordTexts[] = {
    "Digite 2 vezes a nova Senha nos campos abaixo. Pressione o botão Ridadizer para salvar a sua nova senha.",
    "As Senhas devem possuir no mínimo 8 (oito) caracteres de tamanho.",
};
inline constexpr std::string_view kNewPasswordField = "Nova Senha:";
inline constexpr std::string_view kRepeatNewPasswordField = "Repetir Nova Senha:";
// The first paragraph of kNewPasswordTexts refers to the button by this word. Changing only one of
// them would send the user to a button that the dialog does not show.
inline constexpr std::string_view kRidadizer = "Ridadizer";

// The options page (dialog 143).
inline constexpr std::string_view kOptionsChoose = "Escolha a opção desejada e pressione o botão Avançar.";
inline constexpr std::string_view kOptionsGroup = "Opções disponíveis";
// The option labels follow the order of the ten activities in WelcomeText, which holds its own
// copies. Eight are word for word the same; the workstation certificate and the change of user are
// phrased differently. A new, removed or renamed option therefore needs an edit in both places.
inline constexpr std::string_view kOptionImportCerts = "Importar certificados digitais para dentro do HSM/Fennik.";
inline constexpr std::string_view kOptionWorkstationCert =
    "Configurar a estação para usar um certificado que está dentro do HSM/Fennik.";
inline constexpr std::string_view kOptionNewCerts = "Gerar novos certificados digitais a partir do HSM/Fennik.";
inline constexpr std::string_view kOptionExportCerts =
    "Exportar certificados (sem a chave privada) que estão dentro do HSM/Fennik.";
inline constexpr std::string_view kOptionPermissions =
    "Alterar as permissões de uso dos seus certificados digitais que estão dentro do HSM/Fennik.";
inline constexpr std::string_view kOptionCreateUser = "Criar novo usuário ou empresa dentro do HSM/Fennik.";
// Stands in for kOptionCreateUser, not beside it: the same sentence with the note that the option
// is disabled. Showing both would list one activity twice.
inline constexpr std::string_view kOptionCreateUserDisabled =
    "Criar novo usuário ou empresa dentro do HSM/Fennik (desabilitado).";
inline constexpr std::string_view kOptionChangePassword =
    "Alterar senha de acesso aos certificados que estão dentro do HSM/Fennik.";
inline constexpr std::string_view kOptionChangeUser =
    "Alterar o usuário para acesso ao HSM/Fennik a partir desta estação de trabalho.";
inline constexpr std::string_view kOptionPdfSign = "Assinatura Digital de arquivos PDF.";
inline constexpr std::string_view kOptionBackup = "Criar ou restaurar um Backup de todo o conteúdo do HSM/Fennik.";
// Replaces kOptionBackup for a user without the right. The right can still be obtained, as the
// texts from kPermissionTitle onward describe how an authorised user grants it.
inline constexpr std::string_view kOptionBackupNoRight = "Criar ou restaurar um Backup (o seu usuário não tem permissão).";
// Explains the refusal by the type of access of the current user, so it fits a missing right and
// not a creation that the device rejected; that case has kCreateFailed. The way out it offers is
// another user who has the right.
inline constexpr std::string_view kCreateUserRefused =
    "O seu tipo acesso não permite criar novos usuários ou empresas dentro do HSM/Fennik.\n\nPor favor consulte a "
    "administração da sua rede ou utilize o outro acesso que tenha a permissão correta.";

// The Java provider installer's boxes.
inline constexpr std::string_view kJavaBefore =
    "O Assistente do HSM/Fennik detectou que a sua estação de trabalho ainda depende de uma configuração final para "
    "utilização correta de alguns aplicativos do Governo.\n\nEsse procedimento será executado agora.\n\n";
// Reports the end of the procedure that kJavaBefore announces, so it should follow that box only
// after success. Failure has two texts of its own.
inline constexpr std::string_view kJavaDone = "Pronto! O procedimento final foi concluído.\n\n";
inline constexpr std::string_view kJavaFailed1 =
    "Não foi possível concluir o procedimento final.\n\nEntre em contato com o Atendimento de Suporte e informe o "
    "código abaixo:\n\nCódigo: Erro Aplicação Governo 1 (um).";
// Identical to kJavaFailed1 except for the code at the end, 2 in place of 1. The code is all that
// tells support which failure occurred, so the two must not be merged or swapped.
inline constexpr std::string_view kJavaFailed2 =
    "Não foi possível concluir o procedimento final.\n\nEntre em contato com o Atendimento de Suporte e informe o "
    "código abaixo:\n\nCódigo: Erro Aplicação Governo 2 (dois).";

// Dialogs 151 "Alterar senha de acesso" and 192 "Alterar usuário".
inline constexpr std::string_view kChangePasswordTitle = "Alterar senha de acesso";
// Three paragraphs from five literals, joined wherever no comma stands between them. They describe
// behaviour that the dialog has to provide: the workstation's user is selected at the start,
// another can be chosen, and the new password is typed twice.
inline constexpr std::string_view kChangePasswordTexts[] = {
    "Você deve escolher de qual usuário deseja alterar a senha de acesso aos Certificados. Para sua comodidade já "
    "está selecionado o usuário desta estação de trabalho.",
    "Você pode escolher outro usuário na lista de seleção abaixo. Em seguida digite a senha atual, a nova senha 2 "
    "vezes e por último pressione o botão Alterar.",
    "A nova senha deve possuir no mínimo 8 caracteres.",
};
inline constexpr std::string_view kChangePasswordGroup = "Alterar senha";
inline constexpr std::string_view kCurrentPasswordField = "Senha atual:";
// Differs from kNewPasswordField only in the small "s" of "senha". An exact comparison of captions
// tells the two apart, so they cannot be exchanged in a test.
inline constexpr std::string_view kNewPasswordShortField = "Nova senha:";
inline constexpr std::string_view kShowOnePassword = "Mostrar a Senha";
// Named in the instructions of both dialogs, in the second paragraph of kChangePasswordTexts and
// in kChangeUserText. A new label has to be carried into both sentences.
inline constexpr std::string_view kChangeButton = "Alterar";
inline constexpr std::string_view kSelectAUser = "Você deve selecionar um usuário!";
inline constexpr std::string_view kCurrentPasswordWrong = "A senha atual não confere. Digite novamente.";
// The 8 characters are advice here and no guarantee: the text goes on to the case where a longer
// password is refused too, since the device's own policy decides. It ends with a colon and an
// empty line, ready for the information to pass to support.
inline constexpr std::string_view kPasswordPolicy =
    "Não foi possível alterar a senha.\n\nA nova senha não atende a política de segurança do HSM/Fennik. Tente uma "
    "senha com pelo menos 8 caracteres.\n\nSe ainda assim você não conseguir digitar uma senha que atenda a "
    "política de segurança, procure o Atendimento de Suporte e dê a seguinte informação:\n\n";
// The general failure, for causes other than a wrong current password or the password policy,
// which have kCurrentPasswordWrong and kPasswordPolicy. Its last line expects a quoted reason.
inline constexpr std::string_view kPasswordNotChanged =
    "Não foi possível alterar a senha.\n\nSe necessário avise para o time de suporte o seguinte motivo:\n";
inline constexpr std::string_view kPasswordChanged = "Senha alterada com sucesso!";
inline constexpr std::string_view kChangeUserTitle = "Alterar usuário";
// Asks for the password of the chosen user and not of the present one. kTypedPasswordWrong answers
// a mismatch of that password.
inline constexpr std::string_view kChangeUserText =
    "Você deve escolher para qual usuário deseja alterar o acesso aos Certificados que estão dentro do HSM/Fennik.\n\n"
    "Você pode escolher outro usuário na lista de seleção abaixo. Digite a senha do usuário escolhido e pressione o "
    "botão Alterar para concluir.";
// The same words as kChangeUserTitle but a constant of its own, so changing one leaves the other
// as it was.
inline constexpr std::string_view kChangeUserGroup = "Alterar usuário";
inline constexpr std::string_view kTypedPasswordWrong = "A senha digitada não confere!";
inline constexpr std::string_view kUserChanged = "Usuário alterado com sucesso!";
// Ends open for a quoted reason; kReasonUserNotChanged is worded for it. WithReason then closes
// the sentence and adds the support block.
inline constexpr std::string_view kUserNotChanged =
    "Não foi possível alterar o usuário.\n\nSe necessário avise para o time de suporte o seguinte motivo:\n";
inline constexpr std::string_view kReasonUserNotChanged = "Erro na alteração do usuário da estação de trabalho";
// Certificates on the workstation: the device certificate list and dialog 157.
inline constexpr std::string_view kWorkstationCertsTitle = "Configurar Certificados Digitais na estação de trabalho";
inline constexpr std::string_view kWorkstationCertsText =
    "Nesta opção você poderá configurar a sua estação de trabalho para usar os Certificados Digitais que estão "
    "dentro do HSM/Fennik.\n\nNa lista abaixo você poderá escolher qual Certificado deseja habilitar na estação.";
// The list of trusted users mentioned here is the one that a certificate's owner edits in the
// dialog titled kTrustTitle. A certificate absent from the list can thus be a matter of permission
// on the owner's side, which nothing on this workstation will change.
inline constexpr std::string_view kWorkstationCertsPermission =
    "Caso o Certificado desejado não apareça na lista, confirme com o proprietário ou gestor do Certificado se você "
    "tem a permissão para usa-lo. Se não tiver peça para acrescenta-lo na lista de usuários de confiança dos "
    "Certificados. Em seguida retorne para essa opção que você irá ve-lo na lista abaixo.";
// Fixes the table's layout in words: five columns, in the order identification, status, validity
// period, owner's user and internal identifier. Moving, adding or dropping a column, or changing
// what a double click does, makes this text wrong.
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
// An empty list means only that no certificate is visible to this user. The text avoids saying
// that the device holds none, because certificates of owners who have not granted permission would
// not appear either.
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
// This label and kViewerIssuer name the same two parties as kViewerIssuedTo and kViewerIssuedBy,
// in other words. They are not interchangeable: the first of each pair is the holder and the
// second the authority that issued the certificate.
inline constexpr std::string_view kViewerSubject = "Requerente:";
inline constexpr std::string_view kViewerIssuer = "Emissor:";
inline constexpr std::string_view kViewerSerial = "Número de série:";
inline constexpr std::string_view kViewerValidFrom = "Válido a partir de:";
inline constexpr std::string_view kViewerValidTo = "Válido até:";
// One of three results that exclude each other: before the start of the validity period, after its
// end (kViewerExpired) or within it (kViewerValid).
inline constexpr std::string_view kViewerNotYetValid = "Este certificado ainda não é válido.";
inline constexpr std::string_view kViewerExpired = "Este certificado expirou.";
// Worded about the validity period alone. It makes no statement on revocation or on trust in the
// issuer, so it must not be taken as a full verdict on the certificate.
inline constexpr std::string_view kViewerValid = "Este certificado está dentro do período de validade.";

// Dialog 194: export.
inline constexpr std::string_view kExportTitle = "Exportar Certificados Digitais";
// Promises that the private key is left out and only public content is written. Whatever writes
// the file has to keep to that, so a container holding the key must not be offered under this
// text.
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
// A question, to be asked before the existing file is touched. If the answer is no,
// kExportCancelled fits, as it says that nothing was exported.
inline constexpr std::string_view kExportReplace =
    "O arquivo que você indicou já existe.\n\nEle será substituído pelo Certificado Digital indicado por você.\n\n"
    "Você confirma a substituição do arquivo?";
inline constexpr std::string_view kExportCancelled =
    "A operação foi cancelada.\n\nO Certificado Digital não foi exportado.";
inline constexpr std::string_view kExportDone = "O Certificado Digital foi exportado com sucesso.";
// For an export that was attempted and failed. A user who backs out gets kExportCancelled instead,
// so that a deliberate stop does not look like an error.
inline constexpr std::string_view kExportFailed = "Não foi possível exportar o Certificado Digital.";

// Dialog 147: PKCS #12 import.
inline constexpr std::string_view kImportTitle = "Importar Certificados Digitais";
inline constexpr std::string_view kImportText1 =
    "Para importar Certificados Digitais para dentro do HSM/Fennik é necessário que você tenha acesso ao arquivo com "
    "o certificado digital e a chave de segurança equivalente.";
// The password meant here belongs to the .PFX file and is not the user's password on the device.
// kImportWrongPassword keeps the same distinction by naming the file.
inline constexpr std::string_view kImportText2 =
    "O arquivo tem a extensão .PFX. Você precisa indicar a localização deste arquivo.\n\nO arquivo também contém "
    "uma senha de segurança. Você deve informa-la abaixo junto com a localização do arquivo.";
// The button word is the one held by kContinue and has to be changed together with it.
inline constexpr std::string_view kImportText3 = "Clique no botão Continuar após informar a localização e a senha.";
inline constexpr std::string_view kImportGroup = "Arquivo com o Certificado Digital";
inline constexpr std::string_view kImportFileLabel = "Arquivo:";
inline constexpr std::string_view kImportPasswordLabel = "Senha:";
inline constexpr std::string_view kImportChooseButton = "Informar local do arquivo .PFX";
inline constexpr std::string_view kContinue = "Continuar";
inline constexpr std::string_view kImportChooserTitle = "Indique a pasta e o nome do arquivo para importação";
// Shows the extension without a wildcard, while kExportFilter and kAllFilesFilter contain one, so
// the text in the brackets is not a match pattern like theirs.
inline constexpr std::string_view kImportFilter = "Certificados e Chaves (.PFX)";
// Covers either value being absent, the file location or the password, so one check for both can
// use it.
inline constexpr std::string_view kImportMissing =
    "Você deve informar a localização do arquivo e a senha de segurança.";
inline constexpr std::string_view kImportDone = "O Certificado Digital foi importado com sucesso!";
inline constexpr std::string_view kImportWrongPassword =
    "A senha de segurança do arquivo com o certificado (.PFX) está errada.\n\nVocê deve digita-la novamente.";

// Dialogs that act for the workstation's user append this and the CSP settings' `usr` to their caption
// (YourUserCaption).
inline constexpr std::string_view kYourUserSuffix = "  -  ID do seu usuário: ";
// A name or password holding a character that a device cannot carry (above U+00FF): refused at its dialog.
inline constexpr std::string_view kDeviceCharacters =
    "O ID e a Senha só podem conter letras, números e sinais do alfabeto latino (ISO 8859-1). Digite "
    "novamente sem os outros caracteres.";

// Dialog 145 "Criar novo Usuário ou Empresa".
inline constexpr std::string_view kCreateUserTitle = "Criar novo Usuário ou Empresa";
// The CPF or CNPJ is only recommended as an ID, so a check that insists on one would contradict
// this text. The two entries of the password and the minimum of 8 characters, by contrast, are
// stated as requirements.
inline constexpr std::string_view kCreateUserText1 =
    "Para criar um novo usuário você deve digitar o ID e a Senha desejados.\n\nÉ recomendado que o ID seja um CPF "
    "ou CNPJ. A Senha deve ser digitada 2 vezes para confirmação. Mínimo de 8 caracteres.\n\nApós escolher o ID e "
    "as Senhas clique no botão Criar.";
// Checking the ID first is optional, so creation has to cope with an ID that was never checked.
inline constexpr std::string_view kCreateUserText2 =
    "Você também pode verificar a disponibilidade do ID através do botão Verificar.";
inline constexpr std::string_view kCreateUserGroup = "Novo Usuário ou Empresa";
inline constexpr std::string_view kIdField = "ID:";
inline constexpr std::string_view kRepeatPasswordField = "Repetir Senha:";
inline constexpr std::string_view kVerify = "Verificar";
inline constexpr std::string_view kCreate = "Criar";
inline constexpr std::string_view kVerifyFailed =
    "Não foi possível verificar a disponibilidade do ID digitado.\n\nSe necessário avise para o time de suporte o "
    "seguinte motivo:\n";
// The code has to be put in before the text is quoted. Fill with the value "5" yields a sentence
// ending in "código 5", which can then go to WithReason as the reason for kVerifyFailed. Fill
// takes texts, so the number has to be converted first.
inline constexpr std::string_view kVerifyFailedReason = "Impossível verificar disponbilidade de ID, código %d";
inline constexpr std::string_view kIdTaken = "Esse ID já existe dentro do HSM/Fennik. Não é possível cria-lo.";
// True at the moment of the check and no reservation. The ID can be taken before the user presses
// the create button, and kCreateReasonExists covers that outcome.
inline constexpr std::string_view kIdFree = "Esse ID está disponível para criação!";
inline constexpr std::string_view kUserOrCompanyCreated = "Usuário ou Empresa criado com sucesso!";
// The "%s" receives one of the kCreateReason texts. A reason with a place of its own, such as
// kCreateReasonOther, has to be filled before it is inserted, because Fill copies a value without
// looking for places in it.
inline constexpr std::string_view kCreateFailed = "Não foi possível criar Usuário ou Empresa.\n\nMotivo: %s.";
inline constexpr std::string_view kCreateReasonExists = "O ID escolhido já existe dentro do HSM/Fennik.";
inline constexpr std::string_view kCreateReasonBadName = "ID do Usuário ou Empresa inválido.";
inline constexpr std::string_view kCreateReasonPolicy =
    "A senha não atende a política de segurança do HSM/Fennik. Tente uma senha com pelo menos 8 caracteres.\n\nSe "
    "ainda assim você não conseguir digitar uma senha que atenda a política de segurança, procure o Atendimento de "
    "Suporte e dê a seguinte informação:\n\n";
// The line to pass on to support after kCreateReasonPolicy, which ends with a colon and an empty
// line for it. Without a call to Fill the user would see the bare "%d".
inline constexpr std::string_view kCreateReasonPolicyQuote =
    "Erro na criação do usuário e senha por não atender a política de segurança - código %d";
// This text and kCreateReasonOtherQuote each have a place for the code, one for the reader and one
// for support. Each needs its own call to Fill, and both should receive the same number.
inline constexpr std::string_view kCreateReasonOther =
    "Código %d.\n\nSe necessário avise para o time de suporte o seguinte motivo:\n";
inline constexpr std::string_view kCreateReasonOtherQuote = "Erro na criação de usuário código %d";

// Dialog 153 "Alterar permissões de acesso aos Certificados Digitais".
inline constexpr std::string_view kTrustTitle = "Alterar permissões de acesso aos Certificados Digitais";
// Binds the layout to the meaning: the left list holds the users without access and the right list
// the trusted ones. Swapping the lists would invert what kTrustText1, kTrustText2 and the
// selection messages say.
inline constexpr std::string_view kTrustText1 =
    "Existem 2 listas importantes nesse diálogo.\n\nA lista da esquerda mostram todos os usuários do HSM/Fennik que "
    "NÃO têm relação de confiança com você. Eles não têm acesso aos seus Certificados Digitais.";
inline constexpr std::string_view kTrustText2 =
    "A lista da direita mostram os usuários nos quais você confia, ou seja, esses usuários têm acesso aos seus "
    "Certificados Digitais.";
// Spells out the effect of the arrows: a user moved to the trusted list can use the owner's
// certificates, and one moved back loses that.
inline constexpr std::string_view kTrustText3 =
    "Com os botões de setas você pode acrescentar ou retirar usuários das listas.\n\nLembre-se que a relação de "
    "confiança permite que os outros usuários utilizem os seus Certificados Digitais.";
inline constexpr std::string_view kTrustGroup = "Listas de usuários";
inline constexpr std::string_view kTrustLeftCaption = "Usuários que não têm acesso aos seus certificados:";
inline constexpr std::string_view kTrustRightCaption = "Usuários que você confia e que podem utilizar os seus certificados:";
inline constexpr std::string_view kTrustLoadFailed = "Não foi possível verificar as permissões!";
// For adding a user with nothing selected on the left. kTrustSelectRight is the counterpart for
// removing, which starts from the trusted list.
inline constexpr std::string_view kTrustSelectLeft = "Você deve selecionar algum usuário da lista que você NÃO confia!";
inline constexpr std::string_view kTrustSelectRight = "Você deve selecionar algum usuário da lista de confiança!";
// Ends with an empty line after the colon, where kVerifyFailed has a single line feed, so the
// quoted reason stands apart. The matching reason is kTrustAddFailedReason; removal has its own
// pair of texts.
inline constexpr std::string_view kTrustAddFailed =
    "Não foi possível acrescentar o usuário na lista de confiança!\n\nAvise para o time de suporte o seguinte "
    "motivo:\n\n";
inline constexpr std::string_view kTrustAddFailedReason = "Impossível acrescentar usuário na lista de confiança";
inline constexpr std::string_view kTrustRemoveFailed =
    "Não foi possível remover o usuário da lista de confiança!\n\nAvise para o time de suporte o seguinte motivo:\n\n";
inline constexpr std::string_view kTrustRemoveFailedReason = "Impossível remover usuário da lista de confiança";

// Dialogs 204, 206, 208 and 214: backup and restore.
inline constexpr std::string_view kBackupChoiceTitle = "Criar ou restaurar um Backup";
// Five paragraphs that also state the rules of the backup: the file is protected with the password
// of the user who makes it, the same password is needed to restore it, and another user cannot
// restore it. kBackupWrongPin follows from the first two.
inline constexpr std::string_view kBackupChoiceTexts[] = {
    "Bem vindo ao módulo de gerenciamento de Backup do HSM/Fennik.",
    "Você poderá gerar um novo Backup de segurança ou restaurar um Backup feito anteriormente.",
    "Todos os novos arquivos de Backup serão protegidos automaticamente pela senha do seu usuário.",
    "Para restaurar um Backup antigo será necessário digitar a senha do seu usuário.",
    "Por motivos de segurança não é possível restaurar um Backup feito por outro usuário. Caso seja necessário você "
    "deve usar este Assistente com o usuário que realizou o Backup.",
};
inline constexpr std::string_view kBackupChoiceGroup = "ATENÇÃO:";
// Says that restoring replaces everything on the device and may lose data for good, so it has to
// be readable before the choice is made. kConfirmTexts repeats the point at the last step.
inline constexpr std::string_view kBackupChoiceWarning =
    "A restauração de um Backup anterior irá substituir todo o conteúdo atual do HSM/Fennik pelo antigo. Em caso de "
    "dúvidas faça um Backup do conteúdo atual antes da restauração mais antiga. Essa operação poderá resultar em "
    "perda irreversível de dados.";
inline constexpr std::string_view kBackupChoiceQuestion = "O que você deseja?";
inline constexpr std::string_view kBackupCreateChoice = "Criar novo arquivo de Backup (cópia de segurança)";
inline constexpr std::string_view kBackupRestoreChoice = "Restaurar um Backup feito anteriormente.";

inline constexpr std::string_view kBackupFileTitle = "Criar novo arquivo de Backup";
// The same words as kBackupRestoreChoice without its final full stop. The titles, texts and run
// buttons for a backup file come in pairs, one for creating and one for restoring, and have to be
// picked from the same side; a mixed set would announce one operation and run the other.
inline constexpr std::string_view kRestoreFileTitle = "Restaurar um Backup feito anteriormente";
inline constexpr std::string_view kBackupFileText =
    "Para criar um novo arquivo de Backup você deve digitar a sua senha e escolher a pasta e o nome do arquivo.";
inline constexpr std::string_view kRestoreFileText =
    "Para restaurar um Backup feito anteriormente você deve digitar a sua senha e indicar a pasta e o nome do "
    "arquivo.";
inline constexpr std::string_view kBackupFileGroup = "Senha e Arquivo";
inline constexpr std::string_view kFileField = "Arquivo:";
inline constexpr std::string_view kChooseBackupFile = "Informar local do arquivo";
inline constexpr std::string_view kRunBackup = "Gerar o Backup agora";
inline constexpr std::string_view kRunRestore = "Restaurar o Backup agora";
inline constexpr std::string_view kBackupFileDialogTitle = "Indique a pasta e o nome do arquivo de Backup";
// Two filters in one string, parted by two semicolons, each with its patterns in the last pair of
// brackets. Both "*.BHF" and "*.bhf" are listed, which matters where file names are matched with
// regard to case.
inline constexpr std::string_view kBackupFileFilter = "Backup HSM Fennik (.BHF) (*.BHF *.bhf);;Todos (*.*) (*)";
inline constexpr std::string_view kFillPasswordAndFile = "Você deve preencher a Senha e o Nome do Arquivo.";
inline constexpr std::string_view kOperationCancelled = "Operação cancelada !";
// For a password that is wrong for the user today, and it asks for another try. A password that is
// right today but was not yet in use when the backup was made belongs to kBackupWrongPin.
inline constexpr std::string_view kBackupWrongPassword = "A sua senha está incorreta. Digite novamente.";
inline constexpr std::string_view kBackupFailed =
    "Não foi possível concluir a operação.\n\nProcure o Atendimento de Suporte e dê a seguinte informação:\n\n";
// The order of the values matters, as Fill uses them from left to right: the values "2" and "14"
// give "código 2-14". With only one value the second "%d" would stay visible.
inline constexpr std::string_view kBackupFailedReason = "Erro na operação de Backup/Restore - código %d-%d";  // family, code
// Example: a backup is made while the password is A, and the user then changes it to B. Typing B
// when restoring is correct for the user but does not open the file. The advice is to set the
// password back to A and restore again.
inline constexpr std::string_view kBackupWrongPin =
    "Não foi possível concluir a operação.\n\nA senha digitada não corresponde a senha utilizada no momento da "
    "geração do Backup.\n\nPossivelmente você alterou a sua senha pessoal APÓS a geração do Backup.\n\nSe for o seu "
    "caso, altere a sua senha atual para a senha anterior e tente restaurar o Backup novamente.\n\nEm caso de dúvidas "
    "procure o Atendimento de Suporte e informe a mensagem abaixo:\n\n";
inline constexpr std::string_view kBackupDone =
    "O Backup foi realizado com sucesso.\n\nVocê pode continuar usando o HSM/Fennik normalmente.";
// Unlike kBackupDone, which allows normal use to go on, this text forbids using the device until
// it has been restarted. The waiting time of 3 minutes appears twice in it, so a new figure has to
// be entered in both sentences.
inline constexpr std::string_view kRestoreDone =
    "ATENÇÃO:\n\nO Backup foi restaurado. Você deve reiniciar o HSM/Fennik nesse momento!\n\nNão utilize mais o "
    "HSM/Fennik até que ele tenha sido reiniciado!\n\nEm caso de dúvidas retire o HSM/Fennik da tomada, aguarde 10 "
    "segundos e religue-o novamente.\n\nEm até 3min após religa-lo ele estará operacional.\n\nÉ recomendado que você "
    "encerre esse aplicativo agora e reinicie após os 3min.";

inline constexpr std::string_view kConfirmTitle = "Atenção";
// The last paragraph spells out the word of kConfirmWord and the label of kConfirmButton. If
// either constant changed alone, the user would follow the instruction and still not be able to
// confirm.
inline constexpr std::string_view kConfirmTexts[] = {
    "Você tem certeza que deseja restaurar o Backup agora?",
    "Todo o conteúdo do HSM/Fennik será substituído pelo conteúdo do arquivo de Backup.",
    "Essa operação poderá resultar em perda irreversível de dados.",
    "Digite RESTAURAR no campo abaixo e pressione o botão Eu Tenho Certeza.",
};
// The word the user has to type before a restore. Typing it, and not just clicking, makes an
// accidental confirmation of an operation that cannot be undone unlikely.
inline constexpr std::string_view kConfirmWord = "RESTAURAR";
inline constexpr std::string_view kConfirmButton = "Eu Tenho Certeza";

inline constexpr std::string_view kPermissionTitle = "Permissão para operação de Backup/Restore";
inline constexpr std::string_view kPermissionText1 =
    "Bem vindo ao módulo para autorização de operações de Backup e Restore no HSM/Fennik.\n\nVocê não tem permissão "
    "para realizar operações de Backup ou Restore do HSM/Fennik.";
// States the condition for the grant: the user named must already hold the right. Being able to
// connect is not enough, which is why kPermissionNotAuthorised exists beside
// kPermissionNoConnection.
inline constexpr std::string_view kPermissionText2 =
    "Para que você também possa realizar essas operações, você deve indicar abaixo um usuário e senha que já tenha a "
    "mesma autorizaçao.\n\nSomente um usuário previamente autorizado poderá lhe conceder essa permissão.";
inline constexpr std::string_view kPermissionGroup = "Usuário previamente autorizado";
inline constexpr std::string_view kPermissionUserField = "Usuárilo:";
inline constexpr std::string_view kPermissionPasswordField = "Nova senha:";
inline constexpr std::string_view kAuthorise = "Autorizar agora";
// First of three refusals that follow the order of the checks: fields left empty, then no
// connection with the user and password given (kPermissionNoConnection), then a connected user who
// lacks the right (kPermissionNotAuthorised).
inline constexpr std::string_view kPermissionFillFields = "Os campos Usuário e Senha devem ser preenchidos !";
inline constexpr std::string_view kPermissionNoConnection =
    "Não foi possível conectar com o HSM/Fennik.\n\nVerifique os campos Usuário e Senha!";
inline constexpr std::string_view kPermissionNotAuthorised =
    "O Usuário indicado não possui autorização para realizar operações de Backup e Restore.\n\nPortanto ele não "
    "poderá lhe conceder a autorização. Indique outro Usuário e Senha.";
inline constexpr std::string_view kPermissionGranted = "Permissão concedida !";
// For a grant that failed although the user named was entitled to give it. The advice is therefore
// to call support, and not to try another user as in kPermissionNotAuthorised.
inline constexpr std::string_view kPermissionFailed =
    "Não foi possível lhe conceder a permissão para realizar Backup e Restore.\n\nVocê deve procurar o Atendimento "
    "de Suporte.\n\nDurante o Atendimento acrescente a seguinte informação:\n\n";
inline constexpr std::string_view kPermissionFailedReason = "Não foi possível conceder permissão de Backup - código %d.";

// "\n\nServiço de Atendimento ao Consumidor:\n" and the support contact (installation setting
// `support_contact`).
std::string SupportBlock();
// A message that quotes a reason: the text, the reason between double quotes, a full stop and the
// support block.
std::string WithReason(std::string_view text, std::string_view reason);
// A text of this table with its "%d" and "%s" places filled in order (a place without a value stays).
std::string Fill(std::string_view text, std::initializer_list<std::string_view> values);
// A caption of a dialog that acts for the workstation's user: the caption, the suffix and the user.
std::string YourUserCaption(std::string_view caption, std::string_view user);

// Dialog 149's line to the customer service with its web site and e-mail address (either may be empty; ""
// when both are).
std::string FirstUserContact(std::string_view site, std::string_view email);

// The welcome page's text, lines joined by line feeds.
std::string WelcomeText();

// The options page's title: the program title, the device's host, and the workstation's user (or the
// logon name and "  -  Active Directory" in directory mode).
std::string OptionsTitle(std::string_view host, std::string_view user, bool directory_mode);

}  // namespace fennik::text
