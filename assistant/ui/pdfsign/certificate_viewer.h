// Shows one certificate in a window of its own: a stand-in, until the workstation certificates work
// brings the certificate viewer, that shows the text OpenSSL prints for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class QWidget;

namespace fennik::ui {

// The certificate in `der`, or in the file `path` (PEM or DER), modal over `owner`; false when the bytes
// are not a certificate (nothing is shown then).
bool ShowCertificateBytes(const std::vector<uint8_t> &der, QWidget *owner);
bool ShowCertificateFile(const std::string &path, QWidget *owner);

}  // namespace fennik::ui
