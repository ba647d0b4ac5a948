// Backup of one key object into a password-protected local file, and its restore under a new name.
#include <cstdio>
#include <cstring>

#include "console_io.h"
#include "handlers.h"
#include "qelvolib.h"
#include "shared/alg_names.h"
#include "shared/key_info.h"
#include "shared/screen.h"

namespace kelcon {

namespace {

constexpr size_t kPasswordField = 33;  // 8 to 32 characters
constexpr size_t kMinPassword = 8;
constexpr uint32_t kMaxBackup = 4096;

struct Secret {
  char text[kPasswordField] = {};
  ~Secret() { WipeMemory(text, sizeof text); }
};

// ReadPassword after "Password: " or "Confirm password: ", then a new line.
int ReadBackupPassword(const char* prompt, Secret* secret) {
  std::printf("%s", prompt);
  int n = ReadPassword(secret->text, sizeof secret->text);
  std::printf("\n");
  return n;
}

int32_t BackupObjectHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  static const char* const kBox[] = {"Warning", "\n", "The generated key backup can only be restored in HSMs that were",
                                     "activated with the same Server Master Key (SVMK) as this one.", ""};
  PrintTitleBox('*', kBox);
  std::printf("\n");
  char name[50] = {};
  if (ReadObjectName("Name (HSM) : ", name, sizeof name) != 0) return 1;
  uint32_t alg_id = 0;
  if (int32_t rv = GetKeyInfo(session, name, &alg_id); rv != 0) {
    PrintCancelled();
    return rv;
  }
  std::printf("%s%s.\n", "Key type is ", AlgIdToName(alg_id));
  std::printf("%s\n", "Inform password to protect backup file (8 to 32 characters): ");
  Secret password, confirmation;
  for (;;) {
    int n = ReadBackupPassword("Password: ", &password);
    if (n <= 0) return PrintCancelled();
    if (static_cast<size_t>(n) >= kMinPassword) break;
  }
  if (ReadBackupPassword("Confirm password: ", &confirmation) == kPasswordCancelled) return PrintCancelled();
  if (std::memcmp(password.text, confirmation.text, kPasswordField) != 0) {
    std::fprintf(stderr, "\n%s\n", "Password differs from confirmation!");
    return 1;
  }
  uint8_t blob[kMaxBackup];
  uint32_t blob_len = sizeof blob;
  if (int32_t rv = DBackupObject(session, D_BACKUP_OBJECT, name, password.text, blob, &blob_len, 0); rv != 0) {
    PrintLibError("Error creating backup.", rv);
    return rv;
  }
  std::printf("\n");
  char path[kLocalPathSize] = {};
  if (int typed = ReadLocalPath("Local file to save backup: ", path); typed != 0) return typed == 1 ? PrintCancelled() : 1;
  if (FILE* existing = std::fopen(path, "rb"); existing != nullptr) {
    std::fclose(existing);
    if (AskYesNoDefault("File already exists, overwrite (y/[n]): ", 0) != 1) return PrintCancelled();
  }
  // The backup is sealed by its password, but it is still key material: only its owner reads it.
  if (WriteLocalFile(path, blob, blob_len, "wb", true) != 0) {
    std::fprintf(stderr, "%s %s\n", kFileOpenErrorText, path);
    return 1;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s\n", "Backup created successfully.");
  return 0;
}

int32_t RestoreObjectHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  static const char* const kBox[] = {"Warning", "\n", "The key backup to be restored must come from a HSM that was",
                                     "activated with the same Server Master Key (SVMK) as this one.", ""};
  PrintTitleBox('*', kBox);
  std::printf("\n");
  if (AskYesNoDefault("Continue backup restoring (y/[n]): ", 0) != 1) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", kCancelledText);
    return 1;
  }
  std::printf("\n");
  char path[kLocalPathSize] = {};
  if (int typed = ReadLocalPath("Local file to read key backup: ", path); typed != 0) return typed == 1 ? PrintCancelled() : 1;
  uint8_t* data = nullptr;
  uint32_t data_len = 0;
  if (ReadLocalFile(path, &data, &data_len) != 0) {
    std::fprintf(stderr, "%s\n", kFileOpenErrorText);
    return 1;
  }
  struct Release {
    uint8_t* data;
    ~Release() { DFree(data); }
  } release{data};
  Secret password;
  if (ReadBackupPassword("Password: ", &password) == kPasswordCancelled) return PrintCancelled();
  char name[50] = {};
  if (ReadObjectName("Restored key id (HSM): ", name, sizeof name) != 0) return 1;

  int32_t rv = DBackupObject(session, D_RESTORE_OBJECT, name, password.text, data, &data_len, 0);
  if (rv != 0) {
    PrintLibError("Error restoring backup.", rv);
    return rv;
  }
  std::printf("\n");
  HKEYCTX key = nullptr;
  if (int32_t open = DGetUserKey(session, name, 0, &key); open != 0) {
    PrintLibError("Error accessing key.", open);
  } else {
    PrintKeySummary(key, name);
    DDestroyKey(&key, 0);
  }
  std::printf("%s\n", "Backup restored successfully.");
  return 0;
}

}  // namespace

REGISTER_CONSOLE_HANDLER("objects.backup", BackupObjectHandler);
REGISTER_CONSOLE_HANDLER("objects.restore", RestoreObjectHandler);

}  // namespace kelcon
