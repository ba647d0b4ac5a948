/* The public header compiled as C: a C program includes it alone, links the shared library and
 * reads a few codes through DGetErrorString. Returns non-zero on the first mismatch. */
#include "qelvolib.h"

#include <stdio.h>
#include <string.h>

static int check(int32_t code, int32_t want_rv, const char *want_name, const char *want_message) {
  char name[D_ERROR_NAME_MAX];
  char message[D_ERROR_MESSAGE_MAX];
  int32_t rv = DGetErrorString(code, name, message);
  if (rv != want_rv || strcmp(name, want_name) != 0 || strcmp(message, want_message) != 0) {
    fprintf(stderr, "code %d: got %d \"%s\" \"%s\"\n", (int)code, (int)rv, name, message);
    return 1;
  }
  return 0;
}

int main(void) {
  int failures = 0;
  failures += check(SUCCESS, 0, "SUCCESS", "Operation is successful.");
  failures += check(D_SSL_GERNERAL_ERROR, 3, "D_SSL_CONNECT_FAILED", "Failed to initiate TLS handshake with HSM.");
  failures += check(D_INVALID_PACKAGE_SIZE, -15, "D_INVALID_PACKAGE_SIZE", "Invalid package size.");
  failures += check(D_KEY_DEL_ERROR, 1009, "D_KEY_DEL_ERROR", "Falha ao remover chave.");
  failures += check(D_ERR_PWD_EXPIRED, 5178, "D_ERR_PWD_EXPIRED", "Password change requested, or a-token is expired.");
  failures += check(1024, D_ERROR_NOT_LISTED, "NOT_LISTED_ERROR", "Not listed error. Please, check the informed value.");
  if (DGetErrorString(D_MORE_DATA, NULL, NULL) != D_MORE_DATA) {
    fprintf(stderr, "null outputs\n");
    failures++;
  }
  return failures != 0;
}
