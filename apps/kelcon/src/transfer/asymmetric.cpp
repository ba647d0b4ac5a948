// Key pairs and public keys in and out: PKCS #1, PKCS #8 and PKCS #12 files and the HSM's public-key form.
#include <cstdio>
#include <cstring>

#include "console_io.h"
#include "handlers.h"
#include "qelvo_common/alg.h"
#include "qelvolib.h"
#include "shared/alg_names.h"
#include "shared/key_info.h"
#include "shared/key_readers.h"
#include "shared/output.h"
#include "shared/pickers.h"
#include "shared/screen.h"
#include "transfer/transfer_common.h"

namespace kelcon {

namespace {

constexpr size_t kNameField = 50;

// A password typed at the console, wiped when the screen is left.
template <size_t N>
struct Password {
  // Zero-filled, so the text is a valid empty string before anything is typed.
  char text[N] = {};
  ~Password() { WipeMemory(text, sizeof text); }
};

// A block the library allocated, wiped (it may hold a private key) and released.
struct LibraryBlock {
  // The two fields belong together: the destructor wipes length bytes at data, so length must be 0
  // whenever data is null.
  uint8_t* data = nullptr;
  uint32_t length = 0;
  ~LibraryBlock() {
    WipeMemory(data, length);
    DFree(data);
  }
};

// Shared by the PKCS #1 and the public-key import. Only a private key asks for its RSA size and
// whether it is exportable; a public key goes in as ALG_OBJ_PUBKEY with no flags.
int32_t ImportKeyBlob(HSESSIONCTX session, MenuItem* item, bool private_key) {
  PrintScreenHead(item);
  LocalFile file;
  if (AskForLocalFile("File (local) : ", &file) != 0) return 1;
  uint32_t alg_id = ALG_OBJ_PUBKEY;
  uint32_t flags = 0;
  if (private_key) {
    if (!ChooseRsaKeySize(&alg_id)) return 1;
    AskExportable(&flags);
  }
  char name[kNameField] = {};
  if (ReadObjectName(private_key ? "Private key name : " : "Public key name : ", name, sizeof name) != 0) return 1;
  KeyHandle key;
  int32_t rv = DImportKey(session, name, nullptr, private_key ? PRIVATEKEY_BLOB : PUBLICKEY_BLOB_HSM, alg_id, flags,
                          file.data, file.length, &key.key);
  // Wiped before the outcome is reported, so the file's bytes, possibly a clear private key, are
  // overwritten whether the import worked or failed.
  WipeMemory(file.data, file.length);
  return ReportOutcome(rv, "Error importing file.", "File loaded successfully.");
}

int32_t ImportPkcs1Handler(HSESSIONCTX session, MenuItem* item) { return ImportKeyBlob(session, item, true); }
int32_t ImportPublicKeyHandler(HSESSIONCTX session, MenuItem* item) { return ImportKeyBlob(session, item, false); }

int32_t ImportPkcs8Handler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  LocalFile file;
  if (AskForLocalFile("File (local) : ", &file) != 0) return 1;
  std::printf("\n%s : \n", "Key Type");
  std::printf(" 1 - RSA\n 2 - ECC\n");
  std::printf("%s : ", "Option");
  int type = 0;
  if (int rv = ReadOptionNumber(1, 2, &type); rv != 0) {
    PrintCancelled();
    return rv;
  }
  uint32_t alg_id = 0;
  if (type == 1) {
    if (!ChooseRsaKeySize(&alg_id)) return 1;
  } else {
    // The curve picker has three outcomes: chosen, cancelled, and anything else, which is reported
    // here as an invalid option.
    int rv = ChooseEccCurve(&alg_id);
    if (rv == kCurveCancelled) return PrintCancelled();
    if (rv != kCurveChosen) {
      std::fprintf(stderr, "%s\n", "Invalid option.");
      return 1;
    }
  }
  // One byte more than the longest secret, for the terminating zero.
  Password<PKCS8_MAX_SECRET_LEN + 1> password;
  std::printf("%s", "Password (ENTER for clear text import): ");
  int typed = ReadPassword(password.text, sizeof password.text);
  std::printf("\n");
  if (typed == kPasswordCancelled) return PrintCancelled();
  uint32_t flags = 0;
  AskExportable(&flags);
  char name[kNameField] = {};
  if (ReadObjectName("Key Name (HSM) : ", name, sizeof name) != 0) return 1;
  std::printf("\n");
  // ENTER gives typed 0, and the null password then asks the library for a clear text import; an
  // empty string is not passed in its place.
  int32_t rv = DPKCS8ImportKey(session, name, typed > 0 ? password.text : nullptr, alg_id, flags, file.data, file.length);
  WipeMemory(file.data, file.length);
  return ReportOutcome(rv, "Error importing key.", "File imported successfully.");
}

int32_t ImportPkcs12Handler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char path[kLocalPathSize] = {};
  // A result of 1 means the user cancelled, which still needs its message here; other non-zero
  // results just end the screen with 1.
  if (int typed = ReadLocalPath("File (local) : ", path); typed != 0) return typed == 1 ? PrintCancelled() : 1;
  Password<128> password;
  std::printf("%s", "Private key password : ");
  int typed = ReadPassword(password.text, sizeof password.text);
  std::printf("\n");
  if (typed == kPasswordCancelled) return PrintCancelled();
  uint32_t flags = 0;
  AskExportable(&flags);
  char key[kNameField] = {};
  char certificate[kNameField] = {};
  if (ReadObjectName("Private key name : ", key, sizeof key) != 0 ||
      ReadObjectName("X.509 certificate name (HSM) : ", certificate, sizeof certificate) != 0) {
    return 1;
  }
  // The library gets the path and not the contents, so unlike the other imports there is no file
  // buffer here to wipe.
  if (int32_t rv = DImportPKCS12(session, path, password.text, key, flags, certificate); rv != 0) {
    PrintLibError("Error importing file.", rv);
    return rv;
  }
  // Runs after the import, since it works on the two objects by the names just given. If it fails,
  // its code is returned and the success line is left out, although the import call itself has
  // succeeded.
  if (int32_t rv = AssociatePkcs11Objects(session, key, certificate); rv != 0) return rv;
  std::printf("\n%s\n", "File loaded successfully.");
  return 0;
}

// Returns 0 on every path, errors and cancellation included; the printed message is the only sign
// of how it went.
int32_t ExportPkcs1Handler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char name[kNameField] = {};
  if (ReadObjectName("Key name (HSM) : ", name, sizeof name) != 0) return 0;
  KeyHandle key;
  uint32_t alg_id = 0;
  uint32_t len = sizeof alg_id;
  int32_t rv = DGetUserKey(session, name, 0, &key.key);
  // Asked only when the key could be opened, so the one message below covers a failure of either
  // call.
  if (rv == 0) rv = DGetKeyParam(key.key, DKP_ALGID, &alg_id, &len, 0);
  if (rv != 0) {
    PrintLibError("Error accessing key.", rv);
    return 0;
  }
  // Even the two public forms are exported from a private key object; other object types stop
  // here.
  if (!qelvo::IsAsymPrivateAlg(alg_id)) {
    PrintInvalidKey(true);
    return 0;
  }
  std::printf("\n%s : \n", "Blob type");
  std::printf(" 1 - Private key\n 2 - Public key\n 3 - Public key (X.509)\n");
  std::printf("%s : ", "Option");
  int choice = 0;
  if (ReadOptionNumber(1, 3, &choice) != 0) {
    PrintCancelled();
    return 0;
  }
  uint32_t blob = PUBLICKEY_BLOB;
  // RSA keys other than ALG_RSA_8192 use the strict private form; ALG_RSA_8192 and non-RSA keys
  // use PRIVATEKEY_BLOB. Choice 2 keeps the PUBLICKEY_BLOB set above.
  if (choice == 1) blob = qelvo::IsRsaAlg(alg_id) && alg_id != ALG_RSA_8192 ? PRIVATEKEY_BLOB_STRICT : PRIVATEKEY_BLOB;
  if (choice == 3) blob = PUBLICKEY_BLOB_X509;
  std::printf("\n");
  LibraryBlock out;
  // Exports in two steps: the call without a buffer only yields the length, and the second one
  // fills a block of that size and updates the length.
  if ((rv = DExportKey(key.key, nullptr, blob, 0, nullptr, &out.length)) == 0) {
    // At least one byte is requested, so a null result can only mean that the allocation failed.
    out.data = static_cast<uint8_t*>(DAlloc(out.length == 0 ? 1 : out.length));
    if (out.data == nullptr) {
      std::fprintf(stderr, "%s\n", "Error allocating memory.");
      // Without this the destructor would wipe out.length bytes starting at a null pointer.
      out.length = 0;
      return 0;
    }
    rv = DExportKey(key.key, nullptr, blob, 0, out.data, &out.length);
  }
  if (rv != 0) {
    PrintLibError("Error exporting key.", rv);
    return 0;
  }
  if (OutputBufferDefault(out.data, out.length, kPrintHexDump, choice == 1) == 0) PrintExported();
  return 0;
}

// Asks where the exported file goes and writes it whole, for its owner only. 0, or 1 (cancelled or
// not written, with its message).
int SaveExportedFile(const LibraryBlock& out) {
  char path[kLocalPathSize] = {};
  if (int typed = ReadLocalPath("Output File (local): ", path); typed != 0) return typed == 1 ? PrintCancelled() : 1;
  if (WriteLocalFile(path, out.data, out.length, "wb", true) != 0) {
    // Standard output is flushed first so that the prompt and the error appear in the order they
    // were written.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", kFileOpenErrorText);
    return 1;
  }
  PrintExported();
  return 0;
}

int32_t ExportPkcs8Handler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char name[kNameField] = {};
  if (ReadObjectName("Asymmetric Key name (HSM) : ", name, sizeof name) != 0) return 1;
  // Checked before the password questions, so a mistyped key name is reported before the user has
  // chosen and confirmed a password.
  if (int32_t rv = KeyExists(session, name); rv != 0) {
    PrintLibError("Error accessing key.", rv);
    return rv;
  }
  Password<PKCS8_MAX_SECRET_LEN + 1> password, confirmation;
  int typed = 0;
  // Asks again until the password is empty or exactly PKCS8_MAX_SECRET_LEN long; a shorter one is
  // not accepted or padded. Cancelling is the other way out.
  for (;;) {
    std::printf("%s", "Password (16 characters or ENTER for clear text export): ");
    typed = ReadPassword(password.text, sizeof password.text);
    std::printf("\n");
    if (typed == kPasswordCancelled) return PrintCancelled();
    if (typed == 0 || typed == PKCS8_MAX_SECRET_LEN) break;
  }
  // ENTER asks for a clear export: there is nothing to confirm.
  if (typed > 0) {
    std::printf("%s", "Confirm password: ");
    int confirmed = ReadPassword(confirmation.text, sizeof confirmation.text);
    if (confirmed == kPasswordCancelled) return PrintCancelled();
    // An empty confirmation counts as a mismatch. There is no second try: the screen ends with 3,
    // and both buffers are wiped by their destructors.
    if (confirmed == 0 || std::strcmp(password.text, confirmation.text) != 0) {
      std::fprintf(stderr, "\n\n%s\n\n", "Password differs from confirmation!");
      return 3;
    }
    std::printf("\n");
  }
  LibraryBlock out;
  // The library allocates the block, and LibraryBlock wipes and frees it on every return,
  // including when the user cancels at the file name.
  if (int32_t rv = DPKCS8ExportKey(session, name, typed > 0 ? password.text : nullptr, &out.data, &out.length);
      rv != 0) {
    PrintLibError("Error exporting key.", rv);
    return rv;
  }
  return SaveExportedFile(out);
}

int32_t ExportPkcs12Handler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char key[kNameField] = {};
  char certificate[kNameField] = {};
  uint32_t alg_id = 0;
  if (ReadObjectName("Private key name : ", key, sizeof key) != 0) return 0;
  // alg_id is used twice: first for the key's type, then for the certificate's. Each is checked
  // before the next question is asked.
  if (int32_t rv = GetObjectAlgId(session, key, &alg_id); rv != 0) {
    PrintLibError("Error accessing key.", rv);
    return rv;
  }
  if (!qelvo::IsRsaFamilyAlg(alg_id)) {
    PrintInvalidKey(true);
    return 0;
  }
  if (ReadObjectName("X.509 certificate name (HSM) : ", certificate, sizeof certificate) != 0) return 0;
  if (int32_t rv = GetObjectAlgId(session, certificate, &alg_id); rv != 0) {
    PrintLibError("Error accessing key.", rv);
    return rv;
  }
  if (!IsCertificateType(alg_id)) {
    PrintInvalidKey(true);
    return 0;
  }
  Password<129> password;
  int read = ReadPasswordConfirmed(password.text, "Password (ENTER for clear text export): ", sizeof password.text, 1);
  // Interrupted prints the cancel message, while a mismatch or a password that is too long is
  // returned as its own code. Of the remaining results only kPasswordDone passes the password on;
  // any other, such as plain ENTER, exports in clear text with a null password.
  if (read == kPasswordInterrupted) return PrintCancelled();
  if (read == kPasswordDiffers || read == kPasswordTooLong) return read;
  std::printf("\n");
  LibraryBlock out;
  if (int32_t rv = DExportPKCS12(session, read == kPasswordDone ? password.text : nullptr, key, certificate, nullptr,
                                 &out.data, &out.length, 0);
      rv != 0) {
    PrintLibError("Error exporting key.", rv);
    return rv;
  }
  return SaveExportedFile(out);
}

}  // namespace

// The handlers have internal linkage, so these registrations are what makes them reachable from
// outside; a new handler needs its own line here.
REGISTER_CONSOLE_HANDLER("import.pkcs1", ImportPkcs1Handler);
REGISTER_CONSOLE_HANDLER("import.hsm_public_key", ImportPublicKeyHandler);
REGISTER_CONSOLE_HANDLER("import.pkcs8", ImportPkcs8Handler);
REGISTER_CONSOLE_HANDLER("import.pkcs12", ImportPkcs12Handler);
REGISTER_CONSOLE_HANDLER("export.pkcs1", ExportPkcs1Handler);
REGISTER_CONSOLE_HANDLER("export.pkcs8", ExportPkcs8Handler);
REGISTER_CONSOLE_HANDLER("export.pkcs12", ExportPkcs12Handler);

}  // namespace kelcon
