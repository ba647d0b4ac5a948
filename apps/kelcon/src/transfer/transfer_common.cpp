// What the import and export screens share.
#include "transfer/transfer_common.h"

#include <cstdio>

#include "console_io.h"
#include "options.h"
#include "shared/key_info.h"
#include "shared/screen.h"

namespace kelcon {

int AskForLocalFile(const char* prompt, LocalFile* file) {
  char path[kLocalPathSize] = {};
  // A result of 1 is ENTER alone and prints the cancellation; other nonzero results return 1 with
  // nothing printed here.
  if (int typed = ReadLocalPath(prompt, path); typed != 0) return typed == 1 ? PrintCancelled() : 1;
  if (ReadLocalFile(path, &file->data, &file->length) != 0) {
    // Standard output is flushed first so that the prompts already printed appear before the error
    // text.
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s\n", kReadFileError);
    return 1;
  }
  return 0;
}

int32_t AssociatePkcs11Objects(HSESSIONCTX session, const char* private_key, const char* certificate) {
  char associated[50] = {};
  if (private_key == nullptr) {
    if (int32_t rv = GetObjAssociation(session, certificate, associated, sizeof associated); rv != 0) return rv;
    // A certificate with no associated key has nothing to be tied to: this counts as success, and
    // no public key is asked for.
    if (associated[0] == '\0') return 0;
    private_key = associated;
  }
  char public_key[50] = {};
  int typed = ReadInputLineLimited("Public key name (ENTER for none) : ", public_key, sizeof public_key - 1);
  if (typed == 2) {
    PrintNameTooLong(sizeof public_key - 1);
    return 1;
  }
  if (!Options().fw_object_metadata) return typed == 0 ? 0 : 1;
  if (int32_t rv = DAssociatePKCS11Key(session, private_key, public_key, certificate, nullptr, 0); rv != 0) {
    PrintLibError("Error defining object's metadata.", rv);
    return rv;
  }
  return 0;
}

void PrintExported() { std::printf("\n%s\n", kExportedText); }

void PrintInvalidKey(bool blank_line_first) {
  std::fflush(stdout);
  std::fprintf(stderr, blank_line_first ? "\n%s\n" : "%s\n", kInvalidKeyText);
}

int32_t OpenKeyWithAlg(HSESSIONCTX session, const char* name, KeyHandle* key, uint32_t* alg_id) {
  // The handle goes straight into the caller's KeyHandle, so if reading the algorithm fails below,
  // the caller's destructor still releases the key.
  if (int32_t rv = DGetUserKey(session, name, 0, &key->key); rv != 0) {
    PrintLibError("Error accessing key.", rv);
    return rv;
  }
  // The library takes the size of the buffer through `len`, so it must be set before the call.
  uint32_t len = sizeof *alg_id;
  if (int32_t rv = DGetKeyParam(key->key, DKP_ALGID, alg_id, &len, 0); rv != 0) {
    PrintLibError("Error recovering key param.", rv);
    return rv;
  }
  return 0;
}

}  // namespace kelcon

