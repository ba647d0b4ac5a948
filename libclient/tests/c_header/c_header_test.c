/* The public header compiled as C: a C program includes it alone, links the shared library,
 * initialises it, reads every error code's name and message, writes the log and finalises.
 * Returns non-zero on a mismatch. */
#define _POSIX_C_SOURCE 200809L
#include "qelvolib.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

  /* Every code of the table has a name and a message. */
  int known = 0;
  for (int32_t code = -20; code <= 40000; ++code) {
    char name[D_ERROR_NAME_MAX];
    char message[D_ERROR_MESSAGE_MAX];
    if (DGetErrorString(code, name, message) != code) continue;
    if (strncmp(name, "D_", 2) != 0 && strcmp(name, "SUCCESS") != 0) failures++;
    if (message[0] == '\0') failures++;
    ++known;
  }
  if (known != 378) {
    fprintf(stderr, "%d codes known, 378 expected\n", known);
    failures++;
  }

  /* A metadata handle from C: a number and a text in, the JSON text out. */
  {
    HOBJMETACTX meta = NULL;
    uint32_t cls = 4;
    char text[64];
    uint32_t text_len = sizeof(text);
    int32_t rows = 0;
    if (DCreateObjMetadata(&meta, 0) != D_SUCCESS ||
        DSetObjMetadata(meta, OBJ_META_CKA_CLASS, &cls, sizeof(cls), 0) != D_SUCCESS ||
        DSetObjMetadata(meta, OBJ_META_CKA_LABEL, "c", 1, 0) != D_SUCCESS ||
        DGetObjMetadataJson(meta, text, &text_len, 0) != D_SUCCESS ||
        text_len != 31 || memcmp(text, "{\"CKA_CLASS\":4,\"CKA_LABEL\":\"c\"}", 31) != 0 ||
        DDestroyObjMetadata(&meta, 0) != D_SUCCESS || meta != NULL) {
      fprintf(stderr, "metadata handle\n");
      failures++;
    }
    if (DGetObjMetadataTypeInfoList(&rows)[0].option != OBJ_META_CKA_KEY_TYPE || rows != OBJ_META_ATTRIBUTE_COUNT) {
      fprintf(stderr, "metadata attribute list\n");
      failures++;
    }
  }

  /* Initialise with a log file, write a line through an export, finalise, find the line. */
  char dir[] = "/tmp/qelvo-c-header-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  char path[128], file[160];
  snprintf(path, sizeof(path), "%s/c.log", dir);
  snprintf(file, sizeof(file), "%s/c_%d.log", dir, (int)getpid());
  setenv("HSM_LOG_PATH", path, 1);
  setenv("HSM_LOG_LEVEL", "0", 1);
  if (DInitialize(0) != D_SUCCESS) failures++;
  if (DGenerateHIP(0, 0, 0) != D_DEPRECATED) failures++;
  if (DFinalize() != D_SUCCESS) failures++;
  FILE *f = fopen(file, "r");
  char line[512] = "";
  if (!f || !fgets(line, sizeof(line), f) || !strstr(line, "error DGenerateHIP fpos=\"m\" rv=1056 msg=\"DEPRECATED!\"")) {
    fprintf(stderr, "log line missing: %s\n", line);
    failures++;
  }
  if (f) fclose(f);
  remove(file);
  rmdir(dir);
  return failures != 0;
}
