// The PDF signature reader: how many signatures a PDF holds and, for each, the certificates its CMS
// carries (the signer's first) and whether the signature still holds over the bytes it signed.
//
//   pdfsign::SignedPdfPtr doc;
//   const int count = pdfsign::OpenSignedPdf(path, &doc);   // < 0: a code of result_codes.h
//   for (int i = 0; i < count; ++i) {
//     pdfsign::PdfSignatureInfo info;
//     if (pdfsign::ReadPdfSignature(doc.get(), i, &info) == i) ...;
//   }
//   pdfsign::CloseSignedPdf(&doc);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fennik::pdfsign {

enum class Integrity {
  kNotChecked,  // not a CMS signature: nothing to check it with
  kIntact,      // the CMS verifies over its byte ranges, which cover the file up to its revision but the CMS itself
  kBroken,      // the bytes signed were changed, the ranges are not sound, or the CMS is damaged
};

// `PdfSignatureInfo`.
struct PdfSignatureInfo {
  std::vector<std::vector<uint8_t>> certificates;  // DER; the signer's first, then the CMS's others in order
  Integrity integrity = Integrity::kNotChecked;
};

// Certificate summary: the end of its validity ("dd/mm/yyyy", local time) and its subject.
struct CertificateSummary {
  std::string valid_until;
  std::string subject;
};

class SignedPdf;
struct SignedPdfDeleter {
  void operator()(SignedPdf *document) const;
};
using SignedPdfPtr = std::unique_ptr<SignedPdf, SignedPdfDeleter>;

// `OpenSignedPdf`: the number of signatures (0 for an unsigned document), or kCannotOpen (empty path, or a
// file that cannot be opened for reading and appending), kNotPdf, kNoReaderDocument. On failure
// `document` is left empty.
int OpenSignedPdf(const std::string &path, SignedPdfPtr *document);

// `ReadPdfSignature`: fills `info` and returns `index`, or kNoSuchSignature.
int ReadPdfSignature(const SignedPdf *document, int index, PdfSignatureInfo *info);

// `CloseSignedPdf`: releases the document and empties the pointer; nothing for an empty one.
void CloseSignedPdf(SignedPdfPtr *document);

// `CertificateValidityText`: empty texts when the bytes are not a certificate.
CertificateSummary CertificateValidityText(const uint8_t *der, size_t length);

}  // namespace fennik::pdfsign
