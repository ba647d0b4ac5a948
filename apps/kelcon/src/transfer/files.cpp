// Files and certificates into the HSM, objects out of it, and PSKC token files made into token blobs.
#include <cstdio>
#include <cstring>
#include <string>

#include "console_io.h"
#include "handlers.h"
#include "qelvolib.h"
#include "shared/key_info.h"
#include "shared/key_readers.h"
#include "shared/screen.h"
#include "transfer/transfer_common.h"

namespace kelcon {

namespace {

// Source of DWriteFile over bytes already in memory.
struct MemorySource {
  const uint8_t* data;
  uint32_t length;
  uint32_t sent = 0;
};

int32_t ReadMemoryChunk(uint8_t* buffer, uint32_t* count, void* context, int32_t* is_final) {
  auto* source = static_cast<MemorySource*>(context);
  uint32_t n = std::min(*count, source->length - source->sent);
  if (n > 0) std::memcpy(buffer, source->data + source->sent, n);
  source->sent += n;
  *count = n;
  if (source->sent == source->length) *is_final = 1;
  return 0;
}

// "File", "PKCS#7" and "Certificate" of the import menu. The file is read whole before anything is
// sent, so a file that changes meanwhile can never leave a half object (or a half request) behind.
int32_t ImportFile(HSESSIONCTX session, MenuItem* item, bool certificate) {
  PrintScreenHead(item);
  char path[kLocalPathSize] = {};
  if (int typed = ReadLocalPath("File (local) : ", path); typed != 0) return typed == 1 ? PrintCancelled() : 1;
  char name[33] = {};  // the HSM keeps file names of at most 32 characters
  if (ReadObjectName("File name (HSM) : ", name, sizeof name) != 0) return 1;
  LocalFile file;
  if (ReadLocalFile(path, &file.data, &file.length) != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s %s\n", kFileOpenErrorText, path);
    return 1;
  }
  MemorySource source{file.data, file.length};
  if (int32_t rv = DWriteFile(session, name, file.length, ReadMemoryChunk, &source); rv != 0) {
    PrintLibError("Error importing file.", rv);
    return rv;
  }
  if (certificate) {
    if (int32_t rv = AssociatePkcs11Objects(session, nullptr, name); rv != 0) return rv;
  }
  std::printf("\n%s\n", "File loaded successfully.");
  return 0;
}

int32_t ImportFileHandler(HSESSIONCTX session, MenuItem* item) { return ImportFile(session, item, false); }
int32_t ImportCertificateHandler(HSESSIONCTX session, MenuItem* item) { return ImportFile(session, item, true); }

// "File" of the export menu and "Clear Text Key": the object's bytes on the screen in hexadecimal, or
// into a local file that appears only once the whole object has arrived (mode 0600: it may be a key).
int32_t ExportFileHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char name[50] = {};
  if (ReadObjectName("Name (HSM) : ", name, sizeof name) != 0) return 1;
  char path[kLocalPathSize] = {};
  int typed = ReadLocalPath("Output File (local) (ENTER to dump on screen) : ", path);
  if (typed == 2) return 1;
  bool to_screen = typed == 1;
  StagedFile staged;
  FileTransfer transfer;
  if (to_screen) {
    std::printf("\n");
  } else {
    if (!staged.Open(path, LocalFileMode(true)) || staged.file() == nullptr) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", kFileOpenErrorText);
      return 1;
    }
    transfer.file = staged.file();
  }
  int32_t rv = DReadFile(session, name, to_screen ? PrintFileChunkHex : WriteLocalFileChunk, &transfer);
  if (!to_screen) {
    // The sink closes the file after the last piece; what is left open closes here.
    bool written = CloseTransferFile(&transfer) == 0;
    staged.Released();
    if (rv == 0 && (!written || !staged.Commit())) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", kFileOpenErrorText);
      return 1;
    }
  }
  if (rv != 0) {
    PrintLibError("Error exporting key.", rv);
    return rv;
  }
  PrintExported();
  return 0;
}

// A token name from the PSKC file becomes a file name in the chosen folder: it must name a file in
// that folder and nothing else.
bool IsSafeTokenName(const char* field, size_t size) {
  size_t n = strnlen(field, size);
  if (n == 0 || n == size) return false;
  std::string name(field, n);
  if (name == "." || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

int32_t PskcTranslateHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char key[50] = {};
  if (ReadObjectName("AES Key Id (HSM) : ", key, sizeof key) != 0) return 1;
  uint32_t alg_id = 0;
  if (int32_t rv = GetObjectAlgId(session, key, &alg_id); rv != 0) {
    PrintLibError("Error accessing key.", rv);
    return rv;
  }
  if (alg_id < ALG_AES_128 || alg_id > ALG_AES_256) {
    PrintInvalidKey();
    return 1;
  }
  constexpr const char* kBadLength = "Error invalid shared key len.";
  int32_t length = 0;
  if (ReadDecimal("Transport Key length (1-255): ", &length) != 0) return PrintCancelled();
  if (length < 1 || length > 255) {
    std::fprintf(stderr, "\n%s\n", kBadLength);
    return 1;
  }
  // The transport key is a secret: read without echo, and wiped once sent.
  struct Secret {
    char text[258] = {};
    ~Secret() { WipeMemory(text, sizeof text); }
  } transport;
  std::printf("%s", "Transport Key Value: ");
  int typed = ReadPassword(transport.text, static_cast<size_t>(length) + 2);
  std::printf("\n");
  if (typed == kPasswordCancelled || typed == 0) return PrintCancelled();
  if (typed != length) {
    std::fprintf(stderr, "\n%s\n", kBadLength);
    return 1;
  }
  char path[kLocalPathSize] = {};
  if (int typed = ReadLocalPath("PSKC file (local) : ", path); typed != 0) return typed == 1 ? PrintCancelled() : 1;
  LocalFile container;
  if (ReadLocalFile(path, &container.data, &container.length) != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s %s\n", kFileOpenErrorText, path);
    return 1;
  }
  char folder[kLocalPathSize] = {};
  if (int typed = ReadLocalPath("Output OATH Blobs directory (local) : ", folder); typed != 0) return typed == 1 ? PrintCancelled() : 1;

  uint8_t* records = nullptr;
  uint32_t count = 0;
  int32_t rv = DOATHPskcTranslate(session, key, reinterpret_cast<const uint8_t*>(transport.text),
                                  static_cast<uint32_t>(length), container.data, container.length, &records, &count, 0);
  struct Release {
    uint8_t* records;
    ~Release() { DFree(records); }
  } release{records};
  if (rv != 0) {
    PrintLibError("Error translating file.", rv);
    return rv;
  }
  // Each record: the token's blob, then its name.
  constexpr size_t kBlob = OATH_BLOB_LEN;
  constexpr size_t kName = OATH_PSKC_RECORD_LEN - OATH_BLOB_LEN;
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = reinterpret_cast<const char*>(records + i * OATH_PSKC_RECORD_LEN + kBlob);
    if (!IsSafeTokenName(name, kName)) {
      std::fflush(stdout);
      std::fprintf(stderr, "\n%s\n", "Error invalid token name in the PSKC file: nothing was written.");
      return 1;
    }
  }
  std::string base = folder;
  if (base.back() != '/') base += '/';
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = records + i * OATH_PSKC_RECORD_LEN;
    std::string target = base + std::string(reinterpret_cast<const char*>(record + kBlob), strnlen(reinterpret_cast<const char*>(record + kBlob), kName));
    if (WriteLocalFile(target.c_str(), record, kBlob, "wb", true) != 0) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s %s\n", kFileOpenErrorText, target.c_str());
      return 1;
    }
  }
  std::printf("\n%s\n", "File translated successfully.");
  return 0;
}

}  // namespace

REGISTER_CONSOLE_HANDLER("import.file", ImportFileHandler);
REGISTER_CONSOLE_HANDLER("import.certificate", ImportCertificateHandler);
REGISTER_CONSOLE_HANDLER("export.file", ExportFileHandler);
REGISTER_CONSOLE_HANDLER("import.pskc_translate", PskcTranslateHandler);

}  // namespace kelcon
