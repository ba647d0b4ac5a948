/*
 * Signs a PDF with a key held by a PKCS #11 token. SignPdfWithDevice opens the module and a
 * session, and SignPdfOnSession logs in, picks the certificate, appends a signature field to a
 * copy of the document, signs the bytes outside the reserved room and puts the CMS into it. The
 * copy is committed last, so an earlier failure or cancel ends the run without a commit. Failures
 * are logged where they occur and reduced to one result code.
 */
#include "core/pdfsign/signer.h"

#include <ctime>

#include "core/app_log.h"
#include "core/pdfsign/cms_signature.h"
#include "core/pdfsign/failure.h"
#include "core/pdfsign/file_swap.h"
#include "core/pdfsign/p11_token.h"
#include "core/pdfsign/pdf_update.h"
#include "qelvo_common/http_client.h"

namespace fennik::pdfsign {
namespace {

// Used as /Filter when the request names none.
constexpr const char *kDefaultFilter = "Adobe.PPKLite";
constexpr const char *kContactInfo = "Informacao de Contato";
constexpr const char *kAuthor = "Autor da Assinatura";

void LogFailure(const char *where, const Failure &f) {
  WriteAppLog(kErro, "[pdfsign] [%s] error [%ld] code [%d] msg [%s] name [%s]", where, f.status, f.code,
              f.message.c_str(), f.name.c_str());
}

// `step` is a rough progress mark for the log: ChooseSigner reports its own, then 5 stands for
// writing the update and 7 for signing and saving.
void LogStepFailure(const char *where, int step, const Failure &f) {
  WriteAppLog(kErro, "[pdfsign] [%s] [step %d] error [%ld] code [%d] msg [%s] name [%s]", where, step, f.status,
              f.code, f.message.c_str(), f.name.c_str());
}

// A null `cancel` means the signing cannot be cancelled.
bool Cancelled(const qelvo::http::CancelSource *cancel) { return cancel != nullptr && cancel->cancelled(); }

// `SignPdfOnSession`: the token's slot, the login, the certificate, the document, the signature.
int32_t SignPdfOnSession(Pkcs11Token &token, const SigningRequest &r, qelvo::http::CancelSource *cancel) {
  // Tested before the credentials, so a missing token is reported even when the login fields are
  // empty too.
  if (!token.TokenPresent()) return kNoToken;
  if (r.user.empty() || r.password.empty() || r.host.empty()) return kLoginFailed;

  Failure failure;
  // Built in one buffer, so that no partial copy of the password is left behind when it is wiped.
  std::string pin;
  // The 2 covers ':' and '@': a user of 3, a password of 4 and a host of 5 characters need 14. A
  // smaller reserve could make an append reallocate and leave the password in freed memory.
  pin.reserve(r.user.size() + r.password.size() + r.host.size() + 2);
  pin.append(r.user).append(1, ':').append(r.password).append(1, '@').append(r.host);
  if (!token.Login(&pin, &failure)) {
    LogFailure("session login", failure);
    return kLoginFailed;
  }

  int32_t result = kSigningFailed;
  {
    // A missing certificate is not an error yet: signing then fails below, as a signature without a
    // certificate would.
    SignerCredentials signer;
    int step = 0;
    const bool have_signer = token.ChooseSigner(CertificateLabel(r.cert_object_name), &signer, &step, &failure);
    // An empty message means that no error was reported; the missing certificate is then logged at
    // step 7.
    if (!have_signer && !failure.message.empty()) LogStepFailure("pkcs11 get certificates", step, failure);

    // A cancel ends the signing at the next step that sees it, as a failure to sign.
    const auto stopped = [&]() -> int32_t {
      LogStepFailure("sign close file", step, CancelledFailure());
      return kSigningFailed;
    };
    // Run in place as a lambda so that its returns leave only this block: `signer` is then
    // destroyed and the logout below still happens, whatever the outcome.
    result = [&]() -> int32_t {
      if (Cancelled(cancel)) return stopped();
      // Checked before loading, so an inaccessible file gives kCannotOpen rather than kNotPdf.
      if (!CanOpenForWriting(r.pdf_path, false, &failure)) {
        LogFailure("open file", failure);
        return kCannotOpen;
      }
      PdfSignatureUpdate update;
      if (!update.Load(r.pdf_path, cancel, &failure)) {
        // Load also returns false on a cancel, which must not be reported as a bad PDF.
        if (Cancelled(cancel)) return stopped();
        LogFailure("open file", failure);
        return kNotPdf;
      }
      DocumentCopy copy;
      if (!copy.Prepare(r.pdf_path, &failure)) {
        LogFailure("open file", failure);
        return kCannotOpen;
      }

      // The signing block; its step number tells the log how far it came.
      const SignatureEntries entries{
          .filter = r.filter_name.empty() ? kDefaultFilter : r.filter_name,
          .contact_info = kContactInfo,
          .author = kAuthor,
          .reason = r.cert_text,
          .location = r.extra_text,
          .signing_time = time(nullptr),
      };
      step = 5;
      switch (update.WriteUpdate(copy, entries, cancel, &failure)) {
        case UpdateOutcome::kOk:
          break;
        case UpdateOutcome::kNoSignatureEntry:
          LogFailure("new signature", failure);
          return kNoSignatureEntry;
        case UpdateOutcome::kFailed:
          if (Cancelled(cancel)) return stopped();
          LogStepFailure("sign close file", step, failure);
          return kSigningFailed;
      }
      // The disk writes the copy while its bytes are hashed and signed.
      copy.StartWriteback();
      step = 7;
      // Left until here so that trouble with the document is reported first: a file that is not a
      // PDF gives kNotPdf even when the certificate is missing too.
      if (!have_signer) {
        failure = Failure{kStatusPkcs11, 0, "no certificate labelled " + CertificateLabel(r.cert_object_name), "PKCS11"};
        LogStepFailure("sign close file", step, failure);
        return kSigningFailed;
      }
      std::vector<uint8_t> cms;
      // Refers to `update`, which outlives the call. It supplies the signed bytes piece by piece,
      // so the update must already be written.
      const ContentReader read = [&update](char *out, size_t room) { return update.ReadSigned(out, room); };
      switch (BuildCadesSignature(signer, read, r.tsa_url, cancel, &cms, &failure)) {
        case CmsOutcome::kOk:
          break;
        case CmsOutcome::kCancelled:
          return stopped();
        case CmsOutcome::kNoSigner:
          LogStepFailure("sign close file", step, failure);
          return kNoHandler;
        case CmsOutcome::kTimestampFailed:
          LogStepFailure("sign close file", step, failure);
          return kTimestampFailed;
        case CmsOutcome::kSigningFailed:
          LogStepFailure("sign close file", step, failure);
          return kSigningFailed;
      }
      // Last look at `cancel`; from here the signature is stored and committed without another
      // check.
      if (Cancelled(cancel)) return stopped();
      // The order is essential: a CMS larger than the reserved room makes PutSignature fail, and
      // Commit is then not called.
      if (!update.PutSignature(cms, &failure) || !copy.Commit(&failure)) {
        LogStepFailure("sign close file", step, failure);
        return kSigningFailed;
      }
      return kSuccess;
    }();
  }  // the key handle goes before the logout

  // A failed logout is only logged and does not change the signing result.
  if (!token.Logout(&failure)) LogStepFailure("Session Close", 1, failure);
  return result;
}

}  // namespace

// Cuts at the first slash only: "slot/a/b" gives "a/b", and a name without a slash is returned
// whole.
std::string CertificateLabel(const std::string &cert_object_name) {
  const size_t slash = cert_object_name.find('/');
  return slash == std::string::npos ? cert_object_name : cert_object_name.substr(slash + 1);
}

int32_t SignPdfWithDevice(const SigningRequest &r, qelvo::http::CancelSource *cancel) {
  if (r.provider_path.empty()) return kNoModulePath;

  Pkcs11Token token;
  Failure failure;
  int step = 0;
  // Not a return: the attempt to open a session below decides the result code.
  if (!token.Open(r.provider_path, &step, &failure)) LogStepFailure("pkcs11 get module slot", step, failure);

  const bool read_only = token.read_only();
  if (!token.OpenSession(read_only, &failure)) {
    LogFailure("pkcs11 open session", failure);
    // A session refused in read-write mode is tried once more as read-only. When the first attempt
    // was already read-only there is nothing else to try.
    if (read_only || !token.OpenSession(true, &failure)) {
      if (!read_only) LogFailure("pkcs11 open session", failure);
      return kNoSession;
    }
  }
  const int32_t result = SignPdfOnSession(token, r, cancel);
  token.Close();
  return result;
}

}  // namespace fennik::pdfsign
