// The rules of dialog 212 "Certificados Digitais encontrados no arquivo PDF": its two texts, and one row per
// signature with the signer's certificate (subject and end of validity) and whether the signature is intact.
#pragma once

#include <string>
#include <vector>

#include "core/pdfsign/reader.h"

namespace fennik::pdfsign {

struct SignatureRow {
  std::string subject;      // "" when the signature carries no certificate
  std::string valid_until;
  std::string integrity;
};

struct SignaturesView {
  std::string count_text;  // field 1095
  std::string below_text;  // field 1096
  std::vector<SignatureRow> rows;  // in the records' order
};

// Every signature gets a row, also one without certificates: a damaged signature must not vanish from
// the list.
SignaturesView DescribeSignatures(const std::vector<PdfSignatureInfo> &records);

}  // namespace fennik::pdfsign
