// What the import and export screens share: local files read whole, the binding of a certificate to
// its keys for PKCS #11 applications, and a few fixed texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvolib.h"

namespace kelcon {

inline constexpr const char* kReadFileError = "Error reading the file.";
inline constexpr const char* kInvalidKeyText = "Error invalid key.";
inline constexpr const char* kExportedText = "File exported successfully.";

// A local file read whole (released with DFree).
struct LocalFile {
  uint8_t* data = nullptr;
  uint32_t length = 0;
  LocalFile() = default;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile() { DFree(data); }
};

// Asks for a local path with `prompt` and reads the file whole. 0; 1 after "Operation cancelled!" (ENTER)
// or "Error reading the file." (a file that cannot be read).
int AskForLocalFile(const char* prompt, LocalFile* file);

// Ties a certificate to its private key (the certificate's association when no key is named) and,
// when a name is typed, a public key, through their metadata, so that PKCS #11 applications find them
// together. 0, 1 when no public key was named and the metadata cannot be set (firmware before
// 3.9.0.0), or the library's code (printed).
int32_t AssociatePkcs11Objects(HSESSIONCTX session, const char* private_key, const char* certificate);

// "File exported successfully." after a result of 0 (the output routine reports nothing itself).
void PrintExported();

// "Error invalid key." on standard error (after a blank line where the screen asks for it).
void PrintInvalidKey(bool blank_line_first = false);

// A key handle released when the screen is left.
struct KeyHandle {
  HKEYCTX key = nullptr;
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() { DDestroyKey(&key, 0); }
};

// Opens `name` and reads its alg_id: 0, or the library's code after "Error accessing key." (open) or
// "Error recovering key param." (alg_id).
int32_t OpenKeyWithAlg(HSESSIONCTX session, const char* name, KeyHandle* key, uint32_t* alg_id);

}  // namespace kelcon

