// Symmetric keys under an RSA key-encryption key (both ways) and under the HSM's own LMK.
#include <cstdio>
#include <cstring>
#include <utility>

#include "console_io.h"
#include "handlers.h"
#include "qelvo_common/alg.h"
#include "qelvolib.h"
#include "shared/key_readers.h"
#include "shared/output.h"
#include "shared/screen.h"
#include "transfer/transfer_common.h"

namespace kelcon {

namespace {

constexpr size_t kNameField = 50;

// "<heading> : " with the numbered lines, read as an option: 0 with the number, or the reader's result
// after "Operation cancelled!".
int ChooseLine(const char* heading, const char* lines, int count, int* choice) {
  std::printf("\n%s : \n", heading);
  std::printf("%s", lines);
  std::printf("%s : ", "Option");
  if (int rv = ReadOptionNumber(1, count, choice); rv != 0) {
    PrintCancelled();
    return rv;
  }
  return 0;
}

int32_t ImportUnderRsaKekHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  LocalFile file;
  if (AskForLocalFile("File (local) : ", &file) != 0) return 1;
  int type = 0;
  if (int rv = ChooseLine("Key Type:", " 1 - DES\n 2 - 3DES\n 3 - AES\n", 3, &type); rv != 0) return rv;
  uint32_t alg_id = ALG_DES;
  int size = 0;
  if (type == 2) {
    if (int rv = ChooseLine("Key Size:", " 1 - 112\n 2 - 168\n", 2, &size); rv != 0) return rv;
    alg_id = size == 1 ? ALG_3DES_112 : ALG_3DES_168;
  } else if (type == 3) {
    if (int rv = ChooseLine("Key Size:", " 1 - 128\n 2 - 192\n 3 - 256\n", 3, &size); rv != 0) return rv;
    alg_id = ALG_AES_128 + static_cast<uint32_t>(size - 1);
  }
  char kek_name[kNameField] = {};
  char name[kNameField] = {};
  if (ReadObjectName("Key Encryption Key (RSA) (HSM) : ", kek_name, sizeof kek_name) != 0 ||
      ReadObjectName("Key name (HSM) : ", name, sizeof name) != 0) {
    return 1;
  }
  uint32_t flags = 0;
  AskExportable(&flags);
  std::printf("\n");
  KeyHandle kek;
  if (int32_t rv = DGetUserKey(session, kek_name, 0, &kek.key); rv != 0) {
    PrintLibError("Error accessing key.", rv);
    return rv;
  }
  KeyHandle key;
  if (int32_t rv = DImportKey(session, name, kek.key, SIMPLE_BLOB_OAEP, alg_id, flags, file.data, file.length, &key.key);
      rv != 0) {
    PrintLibError("Error importing key.", rv);
    return rv;
  }
  std::printf("\n%s\n", "File imported successfully.");
  return 0;
}

// "With KEK RSA" of the export menu. A KEK given as a DER file, or as the public half of an HSM key
// pair, enters the HSM as a temporary public-key object under a name the library makes up, and only
// that object is removed afterwards, whatever happens: no object of the user's is ever touched.
int32_t ExportUnderRsaKekHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char name[kNameField] = {};
  if (ReadObjectName("Key Name (HSM) : ", name, sizeof name) != 0) return 1;
  KeyHandle key;
  uint32_t alg_id = 0;
  if (int32_t rv = OpenKeyWithAlg(session, name, &key, &alg_id); rv != 0) return rv;
  if (!qelvo::IsSymmetricAlg(alg_id)) {
    PrintInvalidKey();
    return 1;
  }
  std::printf("\n%s\n", "Key Encryption Key (RSA) : ");
  std::printf(" 1 - Public Key DER File\n 2 - RSA Key (HSM)\n");
  std::printf("%s : ", "Option");
  int source = 0;
  if (int rv = ReadOptionNumber(1, 2, &source); rv != 0) {
    PrintCancelled();
    return rv;
  }
  std::printf("\n");

  KeyHandle kek;
  uint8_t public_key[4096];
  uint32_t public_len = 0;
  if (source == 2) {
    char kek_name[kNameField] = {};
    if (ReadObjectName("Key Encryption Key (RSA) : ", kek_name, sizeof kek_name) != 0) return 1;
    KeyHandle pair;
    uint32_t kek_alg = 0;
    if (int32_t rv = OpenKeyWithAlg(session, kek_name, &pair, &kek_alg); rv != 0) return rv;
    if (qelvo::IsRsaPubKeyObject(kek_alg) || qelvo::IsRsaPublicAlg(kek_alg)) {
      std::swap(kek.key, pair.key);  // a public-key object is the KEK itself
    } else if (qelvo::IsRsaAlg(kek_alg)) {
      public_len = sizeof public_key;
      if (int32_t rv = DExportKey(pair.key, nullptr, PUBLICKEY_BLOB, 0, public_key, &public_len); rv != 0) {
        PrintLibError("Error exporting key.", rv);
        return rv;
      }
    } else {
      PrintInvalidKey();
      return 1;
    }
  } else {
    LocalFile file;
    if (AskForLocalFile("File (local) : ", &file) != 0) return 1;
    if (file.length > sizeof public_key) {
      PrintInvalidKey();
      return 1;
    }
    std::memcpy(public_key, file.data, file.length);
    public_len = file.length;
  }
  if (kek.key == nullptr) {
    // No name: a temporary object, which the release of its handle removes from the HSM.
    if (int32_t rv = DImportKey(session, nullptr, nullptr, PUBLICKEY_BLOB_HSM, ALG_OBJ_PUBKEY, 0, public_key,
                                public_len, &kek.key);
        rv != 0) {
      PrintLibError("Error importing key.", rv);
      return rv;
    }
  }
  uint8_t wrapped[4096];
  uint32_t wrapped_len = sizeof wrapped;
  if (int32_t rv = DExportKey(key.key, kek.key, SIMPLE_BLOB_OAEP, 0, wrapped, &wrapped_len); rv != 0) {
    PrintLibError("Error exporting key.", rv);
    return rv;
  }
  int rv = OutputBufferDefault(wrapped, wrapped_len, kPrintHex);
  if (rv == 0) PrintExported();
  return rv;
}

int32_t ExportUnderLmkHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char name[33] = {};
  if (ReadObjectName("Key Name (HSM) : ", name, sizeof name) != 0) return 1;
  {
    KeyHandle key;
    uint32_t alg_id = 0;
    if (int32_t rv = OpenKeyWithAlg(session, name, &key, &alg_id); rv != 0) return rv;
    if (alg_id != ALG_DES && !qelvo::Is3DesAlg(alg_id)) {
      PrintInvalidKey();
      return 1;
    }
  }
  uint8_t block[32] = {};
  uint32_t block_len = sizeof block;
  if (int32_t rv = DEFTExportKey(session, EFT_EXPORT_LMK, nullptr, name, block, &block_len, nullptr, 0); rv != 0) {
    PrintLibError("Error exporting key.", rv);
    return rv;
  }
  if (int rv = OutputBufferDefault(block, block_len, kPrintHex, true); rv != 0) return rv;
  PrintExported();
  return 0;
}

}  // namespace

REGISTER_CONSOLE_HANDLER("import.kek_rsa", ImportUnderRsaKekHandler);
REGISTER_CONSOLE_HANDLER("export.kek_rsa", ExportUnderRsaKekHandler);
REGISTER_CONSOLE_HANDLER("export.kek_lmk", ExportUnderLmkHandler);

}  // namespace kelcon
