// The PDF signing engine: one PAdES signature (CMS, CAdES detached, SHA-256) made with a certificate and
// private key kept in the device, reached through a PKCS #11 module, optionally with an RFC 3161
// timestamp, appended to a PDF as an incremental update.
//
//   pdfsign::SigningRequest request;
//   request.pdf_path = "/home/ana/contrato.pdf";
//   request.user = "ana"; request.password = pw; request.host = "10.0.0.5";
//   request.cert_object_name = "A1B2C3D4E5F6_cer";
//   request.provider_path = "/usr/lib/libqelvop11.so";
//   int32_t rc = pdfsign::SignPdfWithDevice(request, &cancel);   // blocks (device, timestamp): run it on a worker
//   if (rc != 0) { char text[pdfsign::kResultTextBufferSize]; pdfsign::GetSigningResultText(rc, text); }
//
// The document is signed in a copy beside it, which replaces it only when everything succeeded: after
// any failure, and after a cancel, the file is byte for byte what it was.
#pragma once

#include <cstdint>
#include <string>

#include "core/pdfsign/result_codes.h"

namespace qelvo::http {
class CancelSource;
}

namespace fennik::pdfsign {

struct SigningRequest {
  std::string pdf_path;          // the PDF to sign in place
  std::string reserved;          // not used
  std::string user;              // device user
  std::string password;          // the user's password (never logged; wiped from the PIN after the login)
  std::string key_name;          // the device key's name, owner-qualified; not used by the engine
  std::string cert_object_name;  // the certificate object: key name + "_cer"; an owner before "/" is ignored
  std::string host;              // device address
  std::string extra_text;        // written as the signature's /Location when not empty
  std::string filter_name;       // /Filter; "Adobe.PPKLite" when empty
  std::string cert_text;         // the certificate's display text, written as /Reason when not empty
  std::string tsa_url;           // timestamp service; empty: no timestamp, no request
  std::string provider_path;     // the PKCS #11 module
};

// `SignPdfWithDevice`: loads the module, opens a session on its first slot (read-write, or read-only
// when that fails or the token is write-protected), signs (`SignPdfOnSession`) and unloads the module.
// 0 or a code of result_codes.h. When `cancel` fires (from another thread) the signing stops at its next
// step, block of the document or wait on the timestamp service, and ends as kSigningFailed unless it
// was already complete; a wait on the device itself is not cut short.
int32_t SignPdfWithDevice(const SigningRequest &request, qelvo::http::CancelSource *cancel = nullptr);

// The certificate object's name as the token labels it: what follows the first "/" (an owner-qualified
// name "owner/name" becomes "name"), or the whole name.
std::string CertificateLabel(const std::string &cert_object_name);

}  // namespace fennik::pdfsign
