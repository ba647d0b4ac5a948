#include "core/pdfsign/failure.h"

#include <openssl/err.h>

#include <cstring>

namespace fennik::pdfsign {

Failure OpenSslFailure(long status, const char *name, const char *what) {
  Failure f{status, 0, what, name};
  // The last error is the most specific one; libp11 puts the PKCS #11 return value in its reason.
  const unsigned long last = ERR_peek_last_error();
  if (last != 0) {
    char text[256];
    ERR_error_string_n(last, text, sizeof text);
    f.code = ERR_GET_REASON(last);
    f.message += ": ";
    f.message += text;
  }
  ERR_clear_error();
  return f;
}

Failure FileFailure(const char *what, int error) {
  return Failure{kStatusFile, error, std::string(what) + ": " + std::strerror(error), "File"};
}

Failure CancelledFailure() { return Failure{kStatusCancelled, 0, "cancelled by the user", "Cancel"}; }

}  // namespace fennik::pdfsign
