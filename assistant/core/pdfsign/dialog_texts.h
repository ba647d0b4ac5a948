// The texts of the PDF signing dialogs (Portuguese, UTF-8): dialog 210 "Assinatura Digital de arquivos
// PDF", 212 "Certificados Digitais encontrados no arquivo PDF" and 216 "Carimbo de Tempo".
#pragma once

#include <string_view>

namespace fennik::pdfsign::text {

// Dialog 210.
inline constexpr std::string_view kSignTitle = "Assinatura Digital de arquivos PDF";
inline constexpr std::string_view kSignWelcome = "Bem vindo ao módulo de Assinatura Digital de arquivos PDF !";
inline constexpr std::string_view kSignIntro =
    "Você poderá assinar e verificar assinaturas digitais em arquivos no formato PDF.";
// Adjacent literals are joined with nothing between them, so a piece that breaks off inside a
// sentence has to end with a space.
inline constexpr std::string_view kSignMultiple =
    "É possível assinar e verificar múltiplas assinaturas em um mesmo arquivo PDF. Outros usuários do HSM/Fennik "
    "também podem assinar o mesmo arquivo que você assinou, isso garante que todos reconhecem a validade e o "
    "conteúdo do documento em PDF.";
inline constexpr std::string_view kSignPades =
    "As assinaturas digitais seguem o padrão PAdES definido pela ICP-Brasil. A legislação brasileira reconhece e "
    "aceita o valor legal das assinaturas digitais ICP-Brasil.";
// Names a button by its label: "Assinar Agora" has to stay the same as kSignButton.
inline constexpr std::string_view kSignChoose =
    "No quadro abaixo estão os Certificados Digitais que você tem permissão para uso. Escolha o Certificado que será "
    "usado para a assinatura e indique a pasta e o arquivo PDF que será assinado. Em seguida pressione o botão "
    "Assinar Agora.";
// "Verificar Assinatura" is the label in kVerifyButton; a change to one needs the other.
inline constexpr std::string_view kSignVerifyHint =
    "Pressione Verificar Assinatura caso deseje verificar se o arquivo já contém alguma assinatura digital.";
// Quotes kTimestampButton in full, including the space before the three dots.
inline constexpr std::string_view kSignTimestampHint =
    "Opcionalmente você poderá indicar um serviço de Carimbo de Tempo clicando no botão \"Carimbo de Tempo ...\".";
inline constexpr std::string_view kPdfFileLabel = "Arquivo PDF:";
inline constexpr std::string_view kFileButton = "Arquivo";
inline constexpr std::string_view kSignButton = "Assinar Agora";
inline constexpr std::string_view kVerifyButton = "Verificar Assinatura";
inline constexpr std::string_view kTimestampButton = "Carimbo de Tempo ...";
inline constexpr std::string_view kCloseButton = "Fechar";
inline constexpr std::string_view kWaitButton = "Aguarde...";
inline constexpr std::string_view kColumnCertificate = "Certificado";
inline constexpr std::string_view kColumnExpiry = "Vencimento";
inline constexpr std::string_view kChooseFileTitle = "Indique a pasta e o nome do arquivo PDF";
// The patterns cover names in all capitals and all small letters. Where matching is
// case-sensitive, a file such as a.Pdf appears only under kAllFilter.
inline constexpr std::string_view kPdfFilter = "Arquivos PDF (.PDF) (*.PDF *.pdf)";
inline constexpr std::string_view kAllFilter = "Todos (*.*) (*)";
// Serves for either missing choice, as it does not say whether the certificate or the file is
// lacking.
inline constexpr std::string_view kChooseCertificateAndFile =
    "Você deve selecionar o Certificado para assinatura e o arquivo PDF que deseja assinar.";
inline constexpr std::string_view kSigned = "O arquivo foi assinado com sucesso!";
// Complete on its own. The texts from kSignTimestampDown to kSignVarious start with a blank line,
// so they read as its continuation and give the reason.
inline constexpr std::string_view kSignFailed = "Não foi possível concluir a Assinatura Digital.";
// Mentions the address as well as a later attempt, so it fits a wrong URL and a service that is
// down.
inline constexpr std::string_view kSignTimestampDown =
    "\n\nO serviço de Carimbo de Tempo não está disponível.\n\nVerifique o endereço do serviço de Carimbo de Tempo "
    "ou tente novamente daqui alguns instantes.";
inline constexpr std::string_view kSignNotPdf =
    "\n\nO arquivo indicado não foi reconhecido como um formato PDF.\n\nVerifique o arquivo indicado e tente assinar "
    "novamente.";
// Worded as a possibility, not as an established cause. kVerifyInUse differs only in its last
// verb, so a change here belongs there too.
inline constexpr std::string_view kSignInUse =
    "\n\nPossivelmente o arquivo PDF já se encontra aberto ou em uso por outro aplicativo.\n\nFeche o arquivo PDF ou "
    "encerre o aplicativo que o está utilizando e tente assinar novamente.";
// Names no cause, which makes it the text for failures that the three above do not describe.
inline constexpr std::string_view kSignVarious =
    "\n\nSituações diversas podem resultar na impossibilidade da Assinatura.\n\nÉ recomendado que você tente assinar "
    "novamente e caso não consiga entre em contato com o Atendimento de Suporte.";
// Speaks of no file having been indicated, while kVerifyMissingFile speaks of one that was
// indicated but cannot be opened.
inline constexpr std::string_view kVerifyNoFile =
    "Você deve indicar o arquivo PDF que deseja verificar a(s) assinatura(s).";
inline constexpr std::string_view kVerifyMissingFile =
    "O arquivo PDF que você indicou não está disponível para abertura e verificação da(s) assinatura(s).";
// A result rather than a failure, so it is a full message and needs no reason after it.
inline constexpr std::string_view kVerifyUnsigned = "O arquivo PDF que você indicou não contém Assinatura Digital !";
// The counterpart of kSignFailed: complete alone, and continued by the kVerify texts that start
// with a blank line.
inline constexpr std::string_view kVerifyFailed = "Não foi possível verificar a existência de Assinatura Digital.";
// The same as kSignNotPdf except for "verificar" in place of "assinar"; the two should be kept
// alike.
inline constexpr std::string_view kVerifyNotPdf =
    "\n\nO arquivo indicado não foi reconhecido como um formato PDF.\n\nVerifique o arquivo indicado e tente "
    "verificar novamente.";
inline constexpr std::string_view kVerifyInUse =
    "\n\nPossivelmente o arquivo PDF já se encontra aberto ou em uso por outro aplicativo.\n\nFeche o arquivo PDF ou "
    "encerre o aplicativo que o está utilizando e tente verificar novamente.";
// Followed by the code's text and the code, as "\"<text> - código E<code>\"."
inline constexpr std::string_view kAskSupport =
    "\n\nProcure o Atendimento de Suporte e dê a seguinte informação:\n\n";

// Dialog 212.
inline constexpr std::string_view kSignaturesTitle = "Certificados Digitais encontrados no arquivo PDF";
// The singular has its own sentence because noun and adjective change with the number.
inline constexpr std::string_view kOneSignature = "O arquivo PDF indicado contém 1 assinatura digital.";
// The number goes between this and kManySignaturesAfter, which bring the spaces on both sides: 3
// gives "O arquivo PDF indicado contém 3 assinaturas digitais."
inline constexpr std::string_view kManySignaturesBefore = "O arquivo PDF indicado contém ";
inline constexpr std::string_view kManySignaturesAfter = " assinaturas digitais.";
// Goes with kOneSignature, and kManyCertificatesBelow with the plural, so both sentences have to
// be chosen by the same count.
inline constexpr std::string_view kOneCertificateBelow =
    "No quadro abaixo está o Certificado Digital que foi utilizado na assinatura digital.";
inline constexpr std::string_view kManyCertificatesBelow =
    "No quadro abaixo estão os Certificados Digitais que foram utilizados nas assinaturas digitais.";
inline constexpr std::string_view kColumnIntegrity = "Integridade";
inline constexpr std::string_view kIntact = "Íntegra";
// Covers two causes in one text: a changed document and a damaged signature are not told apart.
inline constexpr std::string_view kBroken = "Inválida: documento alterado ou assinatura danificada";
// Gives no verdict, so it must not stand in for kBroken, which declares the signature invalid.
inline constexpr std::string_view kNotChecked = "Não verificada";

// Dialog 216.
inline constexpr std::string_view kTimestampTitle = "Carimbo de Tempo";
inline constexpr std::string_view kTimestampIntro =
    "Aqui você poderá indicar o endereço para a Autoridade de Carimbo de Tempo (ACT) que irá garantir o momento "
    "exato da sua assinatura digital no PDF.";
inline constexpr std::string_view kTimestampOptional =
    "O Carimbo de Tempo na assinatura é opcional e não interfere nem o uso e nem a verificação posterior dos "
    "certificados que foram utilizados na assinatura.";
// Quotes the option in kUseTimestamp without its final full stop; the wording inside the quotes
// has to match.
inline constexpr std::string_view kTimestampHow =
    "Caso deseje informe o endereço Internet da Autoridade de Carimbo de Tempo (ACT) e marque a opção \"Utilizar o "
    "serviço de Carimbo de Tempo\".";
// The same words as kTimestampTitle in a constant of its own, so the group's label can change
// without the title.
inline constexpr std::string_view kTimestampGroup = "Carimbo de Tempo";
inline constexpr std::string_view kUrlLabel = "Endereço Internet (URL):";
inline constexpr std::string_view kUseTimestamp = "Utilizar o serviço de Carimbo de Tempo.";
// Announces that the option will be cleared, so the code that shows this text has to clear it. It
// also quotes kUseTimestamp.
inline constexpr std::string_view kTimestampNoUrl =
    "A opção \"Utilizar o serviço de Carimbo de Tempo\" está marcada porém nenhum Endereço Internet foi "
    "fornecido.\n\nPortanto a opção será automaticamente desmarcada.";

}  // namespace fennik::pdfsign::text
