/*
 * sign_demo: the main road through the client library, for a first run against an HSM (or the
 * emulator). Opens a TLS session with a password login, generates a temporary RSA-2048 key, signs the
 * SHA-256 hash of a message in the HSM and verifies the signature.
 *
 * Settings come from the environment: HSM_HOST (default 127.0.0.1), HSM_PORT (default 4433), HSM_USER,
 * HSM_PASSWORD, plus the library's own settings (HSM_TLS_TRUST_FILE, HSM_LOG_PATH, HSM_LOG_LEVEL ...).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qelvolib.h"

/* Returns 1 on failure so that a call can sit directly in an if that jumps to the cleanup.
   Successes go to stdout, failures to stderr with the library's name and text for the code. */
static int report(const char *what, int32_t rv) {
  char name[D_ERROR_NAME_MAX];
  char message[D_ERROR_MESSAGE_MAX];
  if (rv == 0) {
    printf("%-28s ok\n", what);
    return 0;
  }
  DGetErrorString(rv, name, message);
  fprintf(stderr, "%-28s failed: %s %s (%d)\n", what, name, message, rv);
  return 1;
}

/* A variable that is set but empty counts as unset. The result points into the environment or at
   the fallback, so the caller must not free it. */
static const char *env_or(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return (v && *v) ? v : fallback;
}

int main(void) {
  const char *host = env_or("HSM_HOST", "127.0.0.1");
  const char *user = env_or("HSM_USER", "");
  const char *password = env_or("HSM_PASSWORD", "");
  int port = atoi(env_or("HSM_PORT", "4433"));
  static const char message[] = "The quick brown fox jumps over the lazy dog";

  /* The host is copied with strcpy and needs room for its terminator, so 127 characters is the
     limit. User and password are copied without one, so a full 16 is accepted. */
  if (strlen(host) >= 128 || strlen(user) > 16 || strlen(password) > 16) {
    fprintf(stderr, "host, user or password too long\n");
    return 2;
  }
  if (report("DInitialize", DInitialize(0))) return 1;

  AUTH_DATA auth;
  /* Zeroing first pads the user and password fields, since the memcpy calls below add no
     terminator. */
  memset(&auth, 0, sizeof(auth));
  strcpy(auth.host, host);
  auth.port = port;
  memcpy(auth.user, user, strlen(user));
  memcpy(auth.password, password, strlen(password));

  /* Set to NULL before the first goto, so the cleanup at out never passes an indeterminate handle. */
  HSESSIONCTX session = NULL;
  HKEYCTX key = NULL;
  HHASHCTX hash = NULL;
  uint8_t signature[512];
  /* Capacity on the way in, actual length on the way out: an RSA-2048 signature takes 256 of the
     512 bytes. */
  uint32_t signature_len = sizeof(signature);
  /* Stays 1 until the last check has passed, so each early jump to out reports failure. */
  int failed = 1;

  printf("HSM %s:%d, user \"%s\"\n", host, port, user);
  if (report("DOpenSession (TLS, password)", DOpenSession(&session, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN,
                                                           ENCRYPTED_CONN)))
    goto out;
  memset(auth.password, 0, sizeof(auth.password));
  {
    char cipher[128];
    uint32_t len = sizeof(cipher);
    /* Informational only: a failure here is ignored and the demo goes on. */
    if (DGetSessionParam(session, SP_SESSION_CIPHER, cipher, &len, 0) == 0) printf("  TLS cipher: %s\n", cipher);
  }
  if (report("DGenerateKey (RSA-2048)", DGenerateKey(session, NULL, ALG_RSA_2048, TEMPORARY_KEY, &key))) goto out;
  if (report("DCreateHash (SHA-256)", DCreateHash(session, ALG_SHA2_256, NULL, 0, &hash))) goto out;
  /* sizeof counts the string's terminator, so 1 is taken off and 43 bytes are hashed. */
  if (report("DHashData", DHashData(hash, (const uint8_t *)message, sizeof(message) - 1, 0))) goto out;
  if (report("DSignHash", DSignHash(hash, key, 0, signature, &signature_len))) goto out;
  printf("  signature: %u bytes\n", signature_len);
  /* Verification starts from a fresh hash context fed with the same message, not from the one
     already used for signing. */
  DDestroyHash(&hash);
  if (report("DCreateHash (SHA-256)", DCreateHash(session, ALG_SHA2_256, NULL, 0, &hash))) goto out;
  if (report("DHashData", DHashData(hash, (const uint8_t *)message, sizeof(message) - 1, 0))) goto out;
  if (report("DVerifySignature", DVerifySignature(hash, signature, signature_len, key, 0))) goto out;
  /* Flips the lowest bit of one byte, well inside the 256 written, while the length stays valid. */
  signature[10] ^= 1;
  DDestroyHash(&hash);
  DCreateHash(session, ALG_SHA2_256, NULL, 0, &hash);
  DHashData(hash, (const uint8_t *)message, sizeof(message) - 1, 0);
  if (DVerifySignature(hash, signature, signature_len, key, 0) == 0) {
    fprintf(stderr, "a damaged signature verified\n");
    goto out;
  }
  printf("%-28s refused, as it must be\n", "damaged signature");
  failed = 0;

out:
  /* Success and failure both pass through here. Release runs in reverse order of creation: hash
     and key go while their session is still open, and the library is shut down last. */
  DDestroyHash(&hash);
  DDestroyKey(&key, 0);
  DCloseSession(&session, 0);
  DFinalize();
  printf(failed ? "main road: FAILED\n" : "main road: done\n");
  return failed;
}
