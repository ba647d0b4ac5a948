// The printable sheets that hand the user a secret on paper: the PUK sheet and the portable device's
// initialisation-password sheet. One A4 page each, drawn with libharu in a Type 1 font kept in the
// per-user folder ("Zubera Fennik/font1.ahf", its metrics, and "font2.ahf", its program), texts in
// Windows-1252. The file is written whole (temporary file and rename), mode 0600: it holds the secret.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace fennik {

// `WritePukPdf`: 0, or -1 (the PUK is not 19 characters, or libharu or the file failed).
int WritePukPdf(std::string_view puk, const std::string &path);
// `WriteInitPasswordPdf`: 0, or -1 (empty password, or libharu or the file failed).
int WriteInitPasswordPdf(std::string_view password, const std::string &path);

// The libharu code of the last failed writer in this process; 0 when the text was refused.
uint32_t LastPdfError();

// The text of the message for a failed sheet (`ShowPdfError` shows it as an error box).
std::string PdfErrorText(uint32_t code);

// The date line of a sheet for a local time: "Este arquivo foi gerado em 5 de março de 2026 às 09h05min07s."
std::string SheetDateLine(const struct tm &when);

// Puts the sheets' font in the per-user folder when it is not there, from the system's NimbusSans files
// (fonts-urw-base35). False when the folder or the system's files are missing.
bool EnsureSheetFont();

}  // namespace fennik
