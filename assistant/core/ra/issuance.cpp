/*
 * Drives a certificate issuance from the RA user's login to the installed certificate. After the
 * user is validated, a loop asks the RA for the issuance data and acts on their status: 0
 * confirms, opens a session, makes the key and sends the request, 2 fetches and installs the
 * certificate. The steps hand each other nonces, cookie, key name and signature through members
 * that the worker thread uses without a lock. The end flag and the progress are shared with other
 * threads under the mutex, and a set end flag is what stops the loop.
 */
#include "core/ra/issuance.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/app_log.h"
#include "core/device/wrappers.h"
#include "core/ra/issuance_texts.h"
#include "core/util/files.h"
#include "qelvo_common/hex.h"

namespace fennik {
namespace {

namespace t = text::issuance;

// Tries for each exchange that is repeated: finding the RA, validating the data, sending the
// request and fetching the certificate. Opening the session is tried once.
constexpr int kAttempts = 3;

// A block the client library allocated, released with DFree.
struct LibraryBlock {
  // The destructor frees this on every way out, so a LibraryBlock must not be copied: two copies
  // would free the same block.
  uint8_t *bytes = nullptr;
  uint32_t length = 0;
  ~LibraryBlock() { DFree(bytes); }
};

}  // namespace

// ---- device steps

int32_t GenerateKeyAndCsr(std::string *key_name, std::string *csr) {
  // Both outputs start empty, but a failure after the naming step leaves key_name filled. The
  // return code, not the name, tells whether a key exists.
  key_name->clear();
  csr->clear();
  {
    DeviceSession session;
    uint8_t random[6] = {};
    if (OpenSessionFromIni(session) != 0 || DGetRandom(session.get(), random, sizeof random) != 0) {
      return kMissing;  // never a key without a name
    }
    // Two digits for each of the 6 bytes and the closing zero: 13 characters.
    char hex[2 * sizeof random + 1];
    qelvo::BytesToHex(random, sizeof random, hex);
    *key_name = hex;
  }
  DeviceSession session;
  if (OpenSessionFromIni(session) != 0) return kMissing;
  HKEYCTX key = nullptr;
  int32_t code = DGenerateKey(session.get(), key_name->c_str(), ALG_RSA_2048, 0, &key);
  if (code != 0) return code;
  LibraryBlock request;
  code = DGeneratePKCS10CSR(session.get(), key_name->c_str(), 0, "", CERT_OUT_PEM, &request.length, &request.bytes, 0);
  if (code != 0) {
    // Without its request the new key is of no use, so it is taken out of the device again.
    DRemoveObj(session.get(), key_name->c_str());
  } else {
    csr->assign(reinterpret_cast<const char *>(request.bytes), request.length);
    if (!csr->empty() && csr->back() == '\n') csr->pop_back();
  }
  // Gives up the handle only; the key object stays in the device under its name, where
  // SignDigitalTerm finds it again.
  DDestroyKey(&key, 0);
  return code;
}

std::optional<std::string> SignDigitalTerm(const std::string &key_name, const std::string &hash_hex) {
  // Two hex digits make one byte, so an odd count is refused before the buffer is sized at half
  // the text's length.
  if (hash_hex.empty() || hash_hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> hash(hash_hex.size() / 2);
  if (!qelvo::HexStringToBytes(hash_hex.c_str(), hash.data())) return std::nullopt;
  DeviceSession session;
  if (OpenSessionFromIni(session) != 0) return std::nullopt;
  HKEYCTX key = nullptr;
  if (DGetUserKey(session.get(), key_name.c_str(), 0, &key) != 0) return std::nullopt;
  uint32_t length = 0;
  // Called with no output buffer first to learn the signature's length, then again with a buffer
  // of that size.
  int32_t code = DSignHashedData(key, hash.data(), static_cast<uint32_t>(hash.size()), ALG_SHA2_256,
                                 D_SIGN_NO_HASH_OID, nullptr, &length);
  std::vector<uint8_t> signature(length);
  if (code == 0 && length > 0) {
    code = DSignHashedData(key, hash.data(), static_cast<uint32_t>(hash.size()), ALG_SHA2_256, D_SIGN_NO_HASH_OID,
                           signature.data(), &length);
  }
  DDestroyKey(&key, 0);
  if (code != 0 || length == 0) return std::nullopt;
  // The second call may report a shorter length than the first, so the buffer is cut to what was
  // written.
  signature.resize(length);
  uint32_t text_length = 0;
  DByteArray2Base64(signature.data(), length, nullptr, &text_length, 1);
  if (text_length < 2) return std::nullopt;
  std::string base64(text_length, '\0');
  if (DByteArray2Base64(signature.data(), length, base64.data(), &text_length, 1) == nullptr) return std::nullopt;
  // The buffer was sized by the library's count; cutting at the first zero byte keeps terminators
  // out of the text. A 256-byte signature of an RSA 2048 key gives 344 Base64 characters.
  base64.resize(strnlen(base64.c_str(), base64.size()));
  // The request's JSON writer turns each line feed into the two characters backslash and "n".
  return "-----BEGIN PKCS1-----\n" + base64 + "\n-----END PKCS1-----\n";
}

// ---- the processing

ProcessamentoACVaremma::ProcessamentoACVaremma(IssuanceUi &ui, ConfirmIssuanceDataFn confirm,
                                               IssuanceServices services)
    : ui_(ui),
      confirm_(std::move(confirm)),
      services_(std::move(services)),
      ra_(RaClientOptions{
          .timeout = services_.ra_timeout, .cancel = &cancel_, .pause = services_.pause, .transport = {}}) {}

// Call it before IniciaProcessoDeEmissao, which reads these members without a lock. The old
// password is overwritten in place first, because assigning a new one does not erase the old
// bytes.
void ProcessamentoACVaremma::SetLogin(std::string ra_user, std::string ra_password, bool termo_digital) {
  ra_user_ = std::move(ra_user);
  if (!ra_password_.empty()) explicit_bzero(ra_password_.data(), ra_password_.size());
  ra_password_ = std::move(ra_password);
  termo_digital_ = termo_digital;
}

// The flag only goes from false to true, so a late set does no harm and no step can undo a cancel.
// The value returned is the one after the set.
bool ProcessamentoACVaremma::FimDoProcessamento(bool set) {
  std::lock_guard lock(mutex_);
  if (set) fim_ = true;
  return fim_;
}

// The flag is set first, so that when the broken-off exchange returns as failed, the worker
// already sees a cancel and shows no error box. The constructor gave ra_ the address of cancel_,
// which ties this object to its place in memory.
void ProcessamentoACVaremma::Cancelar() {
  FimDoProcessamento(true);
  cancel_.Cancel();
}

int ProcessamentoACVaremma::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

// The lock is released before the window is called: that call waits for the window's thread, which
// would deadlock if it were itself waiting in progress() or Cancelar().
void ProcessamentoACVaremma::SetProgress(int value) {
  {
    std::lock_guard lock(mutex_);
    progress_ = std::clamp(value, 0, 100);
    value = progress_;
  }
  ui_.SetProgress(value);
}

// Reading and storing take the lock separately, which is enough because only the worker moves the
// bar. Steps past the end are clamped: 95 plus 20 gives 100.
void ProcessamentoACVaremma::AvancaProgresso(int n) { SetProgress(progress() + n); }

// With n at 0 only the text changes and the bar stays where it is.
void ProcessamentoACVaremma::MostraStatus(std::string_view text, int n) {
  ui_.SetStatus(std::string(text));
  if (n > 0) AvancaProgresso(n);
}

void ProcessamentoACVaremma::Box(MessageKind kind, std::string_view text) { ui_.Show(kind, std::string(text)); }

std::string ProcessamentoACVaremma::BaseUrl() const {
  std::string url = m_ar.url;
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

void ProcessamentoACVaremma::IniciaProcessoDeEmissao() {
  if (!ValidaUsuario()) {
    FimDoProcessamento(true);
    return;
  }
  // Each turn validates the data afresh, so the status acted on is the RA's latest. After a
  // request is sent, the next turn sees the new status and can go on to the retrieval.
  while (!FimDoProcessamento()) {
    WriteAppLog(kInfo, "dentro de while (!FimDoProcessamento())");
    if (!ValidacaoDadosEmissao()) {
      FimDoProcessamento(true);
      break;
    }
    if (FimDoProcessamento()) break;
    const int status = m_ve.codigoStatus();
    WriteAppLog(kInfo, "CProcessamentoACVaremmaDlg::IniciaProcessoDeEmissao() status %d", status);
    switch (status) {
      case 0:
        // The steps run strictly in this order, each one only if the one before succeeded.
        // AbreSessaoSegura returns the issuance status on success, which is 0 in this branch. A
        // step that fails sets the end flag itself.
        if (UsuarioValidouOsDadosDaEmissao() && AbreSessaoSegura() == 0 && GeraChavesERequisicao() == 0) {
          EnviaRequisicao();
        }
        break;
      case 1:
        MostraStatus(t::kRequestSent, 0);
        break;
      case 2:
        // Ends the loop either way, since both success and failure set the end flag.
        RecuperaEInstalaCertificado();
        break;
      case 8:
        Box(MessageKind::kPlain, t::kNotSent);
        break;
      case 9:
        Box(MessageKind::kError, t::kStatus9);
        FimDoProcessamento(true);
        break;
      default:
        break;
    }
  }
  WriteAppLog(kInfo, "fora de while (!FimDoProcessamento())");
  FimDoProcessamento(true);
}

bool ProcessamentoACVaremma::ValidaUsuario() {
  MostraStatus(t::kValidatingUser, 1);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (ra_.descobertaDeAR(ra_user_, m_ar)) {
      WriteAppLog(kInfo, "Varemma::descobertaDeAR() OK [%s]", m_ar.url.c_str());
      // An RA found without an address is final: the loop is left at once, as only failed calls
      // are repeated.
      if (!m_ar.url.empty()) return true;
      break;
    }
    WriteAppLog(kInfo, "Varemma::descobertaDeAR() falhou. Tentativa %d de %d...", attempt, kAttempts);
    AvancaProgresso(1);
    if (FimDoProcessamento()) break;
  }
  // A user who pressed "Cancelar" gets no error box for it.
  if (!FimDoProcessamento()) Box(MessageKind::kError, t::kUserNotValidated);
  FimDoProcessamento(true);
  return false;
}

bool ProcessamentoACVaremma::ValidacaoDadosEmissao() {
  if (FimDoProcessamento()) return false;
  MostraStatus(t::kValidatingTerm, 10);
  WriteAppLog(kInfo, "ValidacaoDadosEmissao() ar.get_url_endpoint() = [%s]", BaseUrl().c_str());
  // One nonce serves all tries of this call; the next turn of the main loop makes a new one.
  nonce_ = geraNonce();
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (ra_.validaEmissao(BaseUrl(), ra_user_, ra_password_, nonce_, m_ve, erro_)) {
      WriteAppLog(kInfo, "Varemma::validaEmissao() realizado com sucesso.");
      AvancaProgresso(20);
      return true;
    }
    WriteAppLog(kInfo, "ValidacaoDadosEmissao() Varemma::validaEmissao() falhou. Tentativa %d de %d...", attempt,
                kAttempts);
    AvancaProgresso(1);
    if (FimDoProcessamento()) break;
  }
  if (!FimDoProcessamento()) Box(MessageKind::kError, t::kTermNotValidated);
  // The end flag is not set here; IniciaProcessoDeEmissao does that when it gets false.
  return false;
}

bool ProcessamentoACVaremma::UsuarioValidouOsDadosDaEmissao() {
  WriteAppLog(kInfo, "inicio de CProcessamentoACVaremmaDlg::UsuarioValidouOsDadosDaEmissao()");
  if (FimDoProcessamento()) return false;
  WriteAppLog(kInfo, "antes de pValidaDlg->Set_AR_CERT_data(m_ar, m_ve)");
  WriteAppLog(kInfo, "antes de nvalidado = pValidaDlg->DoModal()");
  // Blocks until the user has answered. With no callback given, the data count as not confirmed.
  const bool confirmed = confirm_ && confirm_(m_ar, m_ve);
  WriteAppLog(kInfo, "antes de delete pValidaDlg");
  if (confirmed) return true;
  if (!FimDoProcessamento()) Box(MessageKind::kInfo, t::kNotConfirmed);
  FimDoProcessamento(true);
  return false;
}

int ProcessamentoACVaremma::AbreSessaoSegura() {
  // The old server nonce and cookie are dropped with the old nonce, so a failed opening cannot
  // leave an earlier session's values for EnviaRequisicao.
  nonce_ = geraNonce();
  nonce2_.clear();
  cookie_.clear();
  MostraStatus(t::kOpeningSession, 5);
  if (FimDoProcessamento()) return SDadosEmissao::kUnknownStatus;
  if (ra_.iniciarSessao(BaseUrl(), ra_user_, ra_password_, nonce_, nonce2_, cookie_, erro_)) {
    MostraStatus(t::kSessionOpen, 5);
    return m_ve.codigoStatus();
  }
  if (!FimDoProcessamento()) Box(MessageKind::kError, t::kNoSession);
  FimDoProcessamento(true);
  return kSessionFailed;
}

int32_t ProcessamentoACVaremma::GeraChavesERequisicao() {
  MostraStatus(t::kMakingKeys, 1);
  // Without the application key the request could not be sent: no key is made for it.
  int32_t code = RaApplicationKey(SelectRaEnvironment()) ? 0 : kMissing;
  std::string csr;
  if (code == 0) code = GenerateKeyAndCsr(&key_name_, &csr);
  // Making the key can take a while, so a cancel during it is noticed before anything is signed.
  if (FimDoProcessamento()) return SDadosEmissao::kUnknownStatus;
  if (code == 0) {
    AvancaProgresso(3);
    // Replaces the whole context, so computador must be filled in after it.
    context_ = SRequisicaoAR(csr);
    context_.computador = QueryHsmInfoTail();
    // Stays empty when no digital term was asked for, rather than carrying over a signature made
    // for an earlier key.
    signature_.clear();
    if (termo_digital_) {
      // With the digital term asked for, a term that cannot be signed ends the issuance: nothing is sent.
      auto signature = SignDigitalTerm(key_name_, m_ve.digitalterm_hash);
      if (signature) {
        signature_ = std::move(*signature);
      } else {
        WriteAppLog(kErro, "Termo Digital nao assinado com a chave [%s]", key_name_.c_str());
        code = kMissing;
      }
    }
  }
  if (code != 0) {
    if (!FimDoProcessamento()) Box(MessageKind::kError, t::kNoKeys);
    FimDoProcessamento(true);
    return code;
  }
  AvancaProgresso(3);
  return 0;
}

bool ProcessamentoACVaremma::EnviaRequisicao() {
  MostraStatus(t::kSending, 10);
  // Built once before the loop, so each try sends the same body with the same nonces and
  // certificate request.
  const std::string body = montaRequisicaoCertificado(ra_user_, ra_password_, nonce_, nonce2_, context_, signature_);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (FimDoProcessamento()) return false;
    if (ra_.enviaCSR(BaseUrl(), body, cookie_, erro_)) {
      AvancaProgresso(8);
      return !FimDoProcessamento();
    }
    AvancaProgresso(1);
  }
  if (!FimDoProcessamento()) {
    Box(MessageKind::kError, t::kNotSentToCa);
    FimDoProcessamento(true);
  }
  return false;
}

bool ProcessamentoACVaremma::RecuperaEInstalaCertificado() {
  if (FimDoProcessamento()) return false;
  MostraStatus(t::kRetrieving, 10);
  nonce_ = geraNonce();
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (FimDoProcessamento()) return false;
    // Only a failed exchange is tried again. Once a reply has come, a status other than "sucesso"
    // or a failed installation leaves the loop through the break.
    if (!ra_.recuperaCertificado(BaseUrl(), ra_user_, ra_password_, nonce_, recuperacao_)) {
      AvancaProgresso(1);
      continue;
    }
    AvancaProgresso(20);
    if (FimDoProcessamento()) return false;
    if (recuperacao_.status == "sucesso" && InstallCertificate(recuperacao_.data)) return true;
    break;
  }
  if (!FimDoProcessamento()) {
    Box(MessageKind::kError, t::kNotInstalled);
    FimDoProcessamento(true);
  }
  return false;
}

// Converts the PEM text, finds the device key it belongs to, uploads the file to the device and
// last adds it to the store. Any false makes the caller show the error box, unless the user
// cancelled.
bool ProcessamentoACVaremma::InstallCertificate(const std::string &pem) {
  LibraryBlock der;
  const int32_t code = DCertEncodingConvert(reinterpret_cast<const uint8_t *>(pem.data()),
                                            static_cast<uint32_t>(pem.size()), CERT_OUT_DER, &der.bytes, &der.length, 0);
  if (code != 0 || der.bytes == nullptr || der.length == 0) {
    WriteAppLog(kErro, "Processamento AC Varemma - nao foi possivel converter o certificado de PEM para DER [%d]", code);
    return false;
  }
  // A file of its own (made exclusively), never added to one left by an earlier run.
  const std::string file = WriteTempFile(der.bytes, der.length, ".cer");
  if (file.empty()) return false;
  const std::string key = FindCertificateObject(file);
  AvancaProgresso(4);
  // An empty key means no device object was found for the certificate, so there is nothing to bind
  // it to.
  if (FimDoProcessamento() || key.empty()) return false;
  if (!UploadFileToDevice(file, key + "_cer")) return false;
  AvancaProgresso(4);
  if (FimDoProcessamento()) return false;
  // Calling an empty std::function would throw, so a missing service is reported as a store that
  // could not be opened.
  const int32_t stored = services_.add_certificate_to_store ? services_.add_certificate_to_store(file, "MY", key)
                                                            : kStoreNotOpened;
  if (stored != kStoreDone) {
    WriteAppLog(kErro, "Processamento AC Varemma - certificado nao instalado no repositorio [%d]", stored);
    return false;
  }
  SetProgress(100);
  // The upload and the store both work from this file, so it goes only after them.
  unlink(file.c_str());
  Box(MessageKind::kInfo, t::kInstalled);
  FimDoProcessamento(true);
  return true;
}

}  // namespace fennik
