// What went wrong inside one guarded step of the signing engine or the signature reader, for its log
// line: the stage's status, the library's error code, its message and the library that failed.
#pragma once

#include <string>

namespace fennik::pdfsign {

struct Failure {
  long status = 0;       // 1 a PKCS #11 call, 2 the timestamp service, 3 the PDF library, 4 OpenSSL, 5 a file,
                         // 6 the user cancelled
  int code = 0;          // the library's own code (a CKR value, an OpenSSL reason, a PDF error, errno)
  std::string message;   // the library's text, never a secret
  std::string name;      // "PKCS11", "TSP", "PDF", "OpenSSL", "File", "Cancel"
};

inline constexpr long kStatusPkcs11 = 1;
inline constexpr long kStatusTimestamp = 2;
inline constexpr long kStatusPdf = 3;
inline constexpr long kStatusOpenSsl = 4;
inline constexpr long kStatusFile = 5;
inline constexpr long kStatusCancelled = 6;

// A failure from OpenSSL's error queue (which libp11 also fills), emptied on the way.
Failure OpenSslFailure(long status, const char *name, const char *what);
// A failure from errno.
Failure FileFailure(const char *what, int error);
// The user asked for the signing to stop.
Failure CancelledFailure();

}  // namespace fennik::pdfsign
