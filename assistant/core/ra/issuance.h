// Certificate issuance through the registration authority (the work of dialog 182): find the RA that
// serves the RA user, validate the issuance data and let the user confirm them, open a session, make a
// 2048-bit RSA key and its certificate request in the device (signing the digital term when asked),
// send the request, wait for the CA, fetch the certificate and install it in the device and in the
// certificate store bound to the CSP.
//
// `IniciaProcessoDeEmissao` runs on a worker thread: it blocks in the RA exchanges and the device
// calls and reaches the window only through its port (status text, progress, message boxes) and the
// confirmation callback (dialog 184), each carried to the window's thread. "Cancelar" sets the
// end flag from the window's thread and stops a running exchange at once; the work notices the flag at
// its next step and returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/certs/binding.h"
#include "core/ports/message_boxes.h"
#include "core/ra/records.h"
#include "core/ra/request_context.h"
#include "core/ra/varemma.h"
#include "qelvo_common/http_client.h"

namespace fennik {

// What the issuance work may ask of its window: the status line, the progress bar (0 to 100) and
// message boxes. Each call returns once the window's thread has done it.
class IssuanceUi : public MessageBoxes {
 public:
  virtual void SetStatus(const std::string &text) = 0;
  virtual void SetProgress(int value) = 0;
};

// Adds a certificate file to a certificate store bound to the CSP for a device key path: a store
// result code (kStoreDone when stored and bound).
using AddCertificateToStoreFn =
    std::function<int32_t(const std::string &file, const std::string &store, const std::string &key_path)>;

// Shows dialog 184 with the RA's and the issuance's data; true when the user confirmed them.
using ConfirmIssuanceDataFn = std::function<bool(const SDadosAR &, const SDadosEmissao &)>;

// What the issuance uses besides the RA and the device; the defaults are the real ones.
struct IssuanceServices {
  AddCertificateToStoreFn add_certificate_to_store = [](const std::string &file, const std::string &store,
                                                        const std::string &key_path) {
    return AddCertificateToStore(file, store, key_path);
  };
  std::chrono::milliseconds ra_timeout = qelvo::http::kDefaultTimeout;
  RaPause pause;  // the RA's nonce-window wait (empty: a real one)
};

// `GenerateKeyAndCsr`: a new RSA 2048 key in the device, named by 12 upper-case hex digits of 6 random
// bytes of the device, and its PKCS #10 request (PEM, empty subject, the final line feed dropped). 0, or
// 5000 when no session opens or no random bytes come (no key is made then), or the library's code (a key
// whose request failed is removed again).
int32_t GenerateKeyAndCsr(std::string *key_name, std::string *csr);

// The digital term's signature text for the JSON request: the device key's PKCS #1 signature of the
// hash bytes (hex, either case), Base64 without line breaks, between "-----BEGIN PKCS1-----" and
// "-----END PKCS1-----" lines. nullopt when the hash is not hex or any device step fails.
std::optional<std::string> SignDigitalTerm(const std::string &key_name, const std::string &hash_hex);

class ProcessamentoACVaremma {
 public:
  static constexpr int kSessionFailed = -9001;

  ProcessamentoACVaremma(IssuanceUi &ui, ConfirmIssuanceDataFn confirm, IssuanceServices services);

  // The RA user and password and the digital-term flag, from dialog 180.
  void SetLogin(std::string ra_user, std::string ra_password, bool termo_digital);

  // The whole issuance; the end flag is set when it returns.
  void IniciaProcessoDeEmissao();

  // `FimDoProcessamento`: reads the end flag, or sets it (for good) with `set`.
  bool FimDoProcessamento(bool set = false);
  // "Cancelar": sets the end flag and stops the exchange that runs.
  void Cancelar();

  int progress() const;

 private:
  void MostraStatus(std::string_view text, int n);
  void AvancaProgresso(int n);
  void SetProgress(int value);
  void Box(MessageKind kind, std::string_view text);

  bool ValidaUsuario();
  bool ValidacaoDadosEmissao();
  bool UsuarioValidouOsDadosDaEmissao();
  int AbreSessaoSegura();
  int32_t GeraChavesERequisicao();
  bool EnviaRequisicao();
  bool RecuperaEInstalaCertificado();
  // The retrieved certificate into the device and the store; true when installed.
  bool InstallCertificate(const std::string &pem);
  std::string BaseUrl() const;

  IssuanceUi &ui_;
  ConfirmIssuanceDataFn confirm_;
  IssuanceServices services_;
  qelvo::http::CancelSource cancel_;
  Varemma ra_;

  mutable std::mutex mutex_;
  bool fim_ = false;
  int progress_ = 0;

  std::string ra_user_, ra_password_;
  bool termo_digital_ = false;
  SDadosAR m_ar;
  SDadosEmissao m_ve;
  SErroAR erro_;
  SRequisicaoAR context_;
  SRecuperacaoAR recuperacao_;
  std::string nonce_, nonce2_, cookie_;
  std::string key_name_;
  std::string signature_;
};

}  // namespace fennik
