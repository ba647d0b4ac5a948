/*
 * Builds the texts of the signature list from the records ReadPdfSignature filled: a heading
 * chosen by count, then one row per record in the same order.
 */
#include "core/pdfsign/signatures_view.h"

#include "core/pdfsign/dialog_texts.h"

namespace fennik::pdfsign {

SignaturesView DescribeSignatures(const std::vector<PdfSignatureInfo> &records) {
  SignaturesView view;
  // Only exactly one record gets the singular wording; an empty list takes the plural branch and
  // shows the number 0.
  if (records.size() == 1) {
    view.count_text = text::kOneSignature;
    view.below_text = text::kOneCertificateBelow;
  } else {
    view.count_text = std::string(text::kManySignaturesBefore) + std::to_string(records.size()) +
                      std::string(text::kManySignaturesAfter);
    view.below_text = text::kManyCertificatesBelow;
  }
  for (const PdfSignatureInfo &record : records) {
    SignatureRow row;
    if (!record.certificates.empty()) {
      // The reader puts the signer's certificate first whenever it can match one, so the front
      // entry names the row.
      const std::vector<uint8_t> &signer = record.certificates.front();
      const CertificateSummary summary = CertificateValidityText(signer.data(), signer.size());
      row.subject = summary.subject;
      row.valid_until = summary.valid_until;
    }
    switch (record.integrity) {
      case Integrity::kIntact: row.integrity = text::kIntact; break;
      case Integrity::kBroken: row.integrity = text::kBroken; break;
      case Integrity::kNotChecked: row.integrity = text::kNotChecked; break;
    }
    view.rows.push_back(std::move(row));
  }
  return view;
}

}  // namespace fennik::pdfsign
