// The rules of dialog 210 "Assinatura Digital de arquivos PDF": the certificate list, the signing request
// gathered from the CSP settings, the assistant ini and the chosen row, the messages for each outcome, and
// the search for signatures in a file. What waits on the device (the list, a certificate, the signing)
// is slow and never runs on the GUI thread; the rest is quick.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/certs/device_certificate_list.h"
#include "core/pdfsign/reader.h"
#include "core/pdfsign/signer.h"
#include "core/ports/message_boxes.h"

namespace fennik::pdfsign {

struct FormMessage {
  MessageKind kind;
  std::string text;
  bool operator==(const FormMessage &) const = default;
};

// The PKCS #11 module that signs: the installation setting `pkcs11_module`, or the provider's installed path.
std::string Pkcs11ModulePath();

class SigningForm {
 public:
  // The device certificate list's records, as the dialog names them.
  using CertificateList = DeviceCertificateList;
  using Row = DeviceCertificateRow;
  using ListSource = std::function<DeviceCertificateList()>;
  using Signer = std::function<int32_t(const SigningRequest &, qelvo::http::CancelSource *)>;
  explicit SigningForm(ListSource list = BuildDeviceCertificateList, Signer sign = SignPdfWithDevice);

  // The dialog's caption: its title, "  -  ID do seu usuário: " and the CSP settings' user.
  static std::string Caption();

  // Slow: the configured user's certificates.
  DeviceCertificateList List() const { return list_(); }
  // The message for a list with nothing to show.
  static std::optional<FormMessage> ListMessage(const DeviceCertificateList &list);

  // "Assinar Agora", first part: the refusal when no row is chosen or the file field is empty, or else the
  // request (the stored password decoded, the timestamp URL when its use is on).
  struct SignStart {
    std::optional<FormMessage> refusal;
    SigningRequest request;
  };
  SignStart PrepareSigning(const DeviceCertificateRow *row, const std::string &pdf_path) const;
  // Slow: -4780 when a required text is empty, -4781 when the file is missing, else the engine's result
  // (`cancel` stops the engine). The request's password is wiped afterwards.
  int32_t Sign(SigningRequest request, qelvo::http::CancelSource *cancel = nullptr) const;
  // The message for a signing result.
  static FormMessage SigningOutcome(int32_t code);

  // "Verificar Assinatura": a message to show, or the signatures read (dialog 212 shows them).
  struct VerifyResult {
    std::optional<FormMessage> message;
    std::vector<PdfSignatureInfo> records;
  };
  static VerifyResult Verify(const std::string &pdf_path);

  // Slow: reads the row's certificate object into its cache file (a session from the CSP settings);
  // its path, or "" when any step failed.
  static std::string ReadRowCertificate(const DeviceCertificateRow &row);

 private:
  ListSource list_;
  Signer sign_;
};

}  // namespace fennik::pdfsign
