// The outcome of signing a PDF (`SignPdfWithDevice`) and of reading its signatures (`OpenSignedPdf`,
// `ReadPdfSignature`): 0 or one of these negative codes, and the short text the signing dialog shows
// for each.
#pragma once

#include <cstdint>

namespace fennik::pdfsign {

enum ResultCode : int32_t {
  kSuccess = 0,
  kBadArguments = -4780,      // a required text is empty (checked by the dialog)
  kFileNotFound = -4781,      // the PDF does not exist (checked by the dialog)
  kNoSession = -4782,         // the PKCS #11 module did not load or gave no session
  kNoDocument = -4783,        // the document object could not be made
  kNoToken = -4784,           // the module's first slot holds no token
  kNoSignatureEntry = -4785,  // the document gave no new signature field
  kNoHandler = -4786,         // the CMS signer could not be made
  kSigningFailed = -4787,     // configuring, signing or saving failed
  kNoModulePath = -4788,      // the module path is empty
  kLoginFailed = -4789,       // user, password or address empty, or the login refused
  kCannotOpen = -4790,        // the file cannot be opened for writing (reader: empty path, or not writable)
  kNotPdf = -4791,            // not a PDF that can be read
  kNoReaderDocument = -4792,  // the reader's document object could not be made
  kNoSuchSignature = -4793,   // no signature at that index
  kTimestampFailed = -4794,   // the timestamp service failed
};

// Room the caller gives `GetSigningResultText`, NUL included.
inline constexpr int kResultTextBufferSize = 256;

// `GetSigningResultText`: writes the code's text (UTF-8, at most 255 bytes and a NUL) into `buffer`,
// which has room for kResultTextBufferSize bytes, and returns 0; returns -1 without writing when
// `buffer` is null. A code outside the table gets the general text.
int GetSigningResultText(int32_t code, char *buffer);

}  // namespace fennik::pdfsign
