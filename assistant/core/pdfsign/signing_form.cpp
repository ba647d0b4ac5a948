/*
 * Gathers what a PDF signing needs from the stored settings and the chosen row, runs it through an
 * injected signer and turns the result codes into messages for the user. PrepareSigning comes
 * first and either refuses or fills a request; Sign checks that request and hands it to the
 * signer; SigningOutcome words the code that comes back. Verify and ReadRowCertificate are static
 * and independent of that path. The object holds just its two callables, so nothing is remembered
 * from one call to the next.
 */
#include "core/pdfsign/signing_form.h"

#include <sys/stat.h>

#include <cstring>

#include "core/device/wrappers.h"
#include "core/pdfsign/dialog_texts.h"
#include "core/settings/assistant_ini.h"
#include "core/settings/csp_settings.h"
#include "core/texts.h"
#include "core/util/files.h"
#include "qelvo_common/installation_settings.h"

namespace fennik::pdfsign {
namespace {

constexpr const char *kFilterName = "Assistente do HSM/Fennik";

// The number keeps its sign: -4780 ends the quoted text as "código E-4780".
std::string CodeForSupport(int32_t code) {
  char text[kResultTextBufferSize];
  GetSigningResultText(code, text);
  return std::string(text::kAskSupport) + "\"" + text + " - código E" + std::to_string(code) + "\"." +
         fennik::text::SupportBlock();
}

// stat follows symbolic links and also succeeds on a directory; a path whose parent folder cannot
// be searched counts as missing.
bool Exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string Pkcs11ModulePath() {
  return qelvo::InstallationSetting("pkcs11_module").value_or(FENNIK_DEFAULT_PKCS11_MODULE);
}

SigningForm::SigningForm(ListSource list, Signer sign) : list_(std::move(list)), sign_(std::move(sign)) {}

std::string SigningForm::Caption() {
  return fennik::text::YourUserCaption(text::kSignTitle, GetCSPIniValue("usr"));
}

std::optional<FormMessage> SigningForm::ListMessage(const DeviceCertificateList &list) {
  if (list.found) return std::nullopt;
  return FormMessage{MessageKind::kInfo, std::string(fennik::text::kNoDeviceCertificates)};
}

SigningForm::SignStart SigningForm::PrepareSigning(const DeviceCertificateRow *row, const std::string &pdf_path) const {
  SignStart start;
  if (row == nullptr || pdf_path.empty()) {
    start.refusal = FormMessage{MessageKind::kError, std::string(text::kChooseCertificateAndFile)};
    return start;
  }
  SigningRequest &r = start.request;
  r.pdf_path = pdf_path;
  r.user = GetCSPIniValue("usr");
  r.password = GetCSPIniPassword();
  r.key_name = RowKeyName(*row);
  // A key "ana/K1" gives "ana/K1_cer"; the owner before the slash is dropped later, by the engine.
  // ReadRowCertificate builds the object name with the same suffix, so the two must change
  // together.
  r.cert_object_name = r.key_name + "_cer";
  r.host = GetCSPIniValue("host");
  r.filter_name = kFilterName;
  r.cert_text = row->certificate;
  std::string url;
  bool use = false;
  GetTsaSettings(&url, &use);
  // With the use switched off the stored URL is left out, and an empty tsa_url is what tells the
  // engine to sign without a timestamp.
  if (use) r.tsa_url = url;
  r.provider_path = Pkcs11ModulePath();
  return start;
}

int32_t SigningForm::Sign(SigningRequest request, qelvo::http::CancelSource *cancel) const {
  int32_t code;
  // Empty texts are ruled out before the file is looked up, so a request lacking both a user and
  // an existing file gives kBadArguments.
  if (request.pdf_path.empty() || request.user.empty() || request.password.empty() || request.host.empty() ||
      request.provider_path.empty()) {
    code = kBadArguments;
  } else if (!Exists(request.pdf_path)) {
    code = kFileNotFound;
  } else {
    code = sign_(request, cancel);
  }
  // Reached on all three branches above. explicit_bzero is used because a plain memset on a string
  // about to be destroyed may be optimised away.
  if (!request.password.empty()) explicit_bzero(request.password.data(), request.password.size());
  return code;
}

FormMessage SigningForm::SigningOutcome(int32_t code) {
  const std::string failed(text::kSignFailed);
  switch (code) {
    case kSuccess:
      return {MessageKind::kInfo, std::string(text::kSigned)};
    case kTimestampFailed:
      return {MessageKind::kError, failed + std::string(text::kSignTimestampDown) + fennik::text::SupportBlock()};
    case kNotPdf:
      return {MessageKind::kError, failed + std::string(text::kSignNotPdf)};
    case kCannotOpen:
      return {MessageKind::kError, failed + std::string(text::kSignInUse)};
    case kSigningFailed:
      return {MessageKind::kError, failed + std::string(text::kSignVarious) + fennik::text::SupportBlock()};
    default:
      // kBadArguments and kFileNotFound from Sign end here too, shown with their text and number.
      return {MessageKind::kError, failed + CodeForSupport(code)};
  }
}

SigningForm::VerifyResult SigningForm::Verify(const std::string &pdf_path) {
  VerifyResult result;
  if (pdf_path.empty()) {
    result.message = FormMessage{MessageKind::kError, std::string(text::kVerifyNoFile)};
    return result;
  }
  if (!Exists(pdf_path)) {
    result.message = FormMessage{MessageKind::kError, std::string(text::kVerifyMissingFile)};
    return result;
  }
  SignedPdfPtr document;
  // One int carries both the number of signatures and the error codes. The named codes are tested
  // before the general negative case, so that they keep their own texts.
  const int count = OpenSignedPdf(pdf_path, &document);
  const std::string failed(text::kVerifyFailed);
  if (count == 0) {
    result.message = FormMessage{MessageKind::kInfo, std::string(text::kVerifyUnsigned)};
  } else if (count == kNotPdf) {
    result.message = FormMessage{MessageKind::kError, failed + std::string(text::kVerifyNotPdf)};
  } else if (count == kCannotOpen) {
    result.message = FormMessage{MessageKind::kError, failed + std::string(text::kVerifyInUse)};
  } else if (count < 0) {
    result.message = FormMessage{MessageKind::kError, failed + CodeForSupport(count)};
  }
  for (int i = 0; i < count; ++i) {
    PdfSignatureInfo info;
    // A successful read returns the index asked for; a signature that gives another value is left
    // out, so records can be shorter than count. With a count of zero or below the loop does not
    // run.
    if (ReadPdfSignature(document.get(), i, &info) == i) result.records.push_back(std::move(info));
  }
  CloseSignedPdf(&document);
  return result;
}

std::string SigningForm::ReadRowCertificate(const DeviceCertificateRow &row) {
  // The same cache file as the list's for that key, replaced whole by the read.
  const std::string key = RowKeyName(row);
  const std::string path = GetCertificateFilePath(key);
  // Checked before the session is opened, so the device is not contacted when there is nowhere to
  // write.
  if (path.empty()) return {};
  DeviceSession session;
  if (OpenSessionFromIni(session) != 0) return {};
  return ReadDeviceObjectToFile(session.get(), key + "_cer", key) == 0 ? path : std::string();
}

}  // namespace fennik::pdfsign
