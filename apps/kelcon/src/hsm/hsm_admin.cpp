// The HSM column's whole-HSM items: backup into a local file, restore from one, and the upload of a
// firmware package.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "console_io.h"
#include "handlers.h"
#include "hsm/admin_family.h"
#include "menu.h"
#include "options.h"
#include "shared/screen.h"

namespace kelcon {

namespace {

// Holds 32 characters and a terminator. The destructor wipes them, so the early returns in the
// items below need no clean-up of their own.
struct Secret {
  char text[33] = {};
  ~Secret() { WipeMemory(text, sizeof text); }
};

// Whether a file can be created in the folder of `path` (the backup is written beside it and renamed).
bool FolderTakesFiles(const std::string& path) {
  // Nothing is committed, so an existing file at path keeps its contents.
  qelvo::StagedFile probe;  // removed again when it goes
  return probe.Open(path, 0600);
}

// Everything that can fail locally comes first: password, confirmation, path and a trial file.
// Only then does DBackupData make the HSM send its data.
int32_t HsmBackupItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  size_t minimum;
  // This option lowers the minimum from 16 to 8 characters; the maximum stays 32, set by the
  // buffer in Secret.
  if (Options().fw_object_backup) {
    std::printf("%s\n", "Inform password to protect backup file (8 to 32 characters): ");
    minimum = 8;
  } else {
    std::printf("%s\n", "Inform password to protect backup file (16 to 32 characters): ");
    minimum = 16;
  }
  Secret password, confirmation;
  for (;;) {
    std::printf("%s", "Password: ");
    int n = ReadPassword(password.text, sizeof password.text);
    std::printf("\n");
    if (n == 0 || n == kPasswordCancelled) return PrintCancelled();
    // Too short a password brings the prompt back without a message: with a minimum of 16, 15
    // characters are asked again.
    if (static_cast<size_t>(n) >= minimum) break;
  }
  std::printf("%s", "Confirm password: ");
  if (ReadPassword(confirmation.text, sizeof confirmation.text) == kPasswordCancelled) return PrintCancelled();
  // The whole buffers are compared, which works because ReadPassword fills the rest with zeros. An
  // empty confirmation differs too, as the password has at least 8 characters.
  if (std::memcmp(password.text, confirmation.text, sizeof password.text) != 0) {
    std::printf("\n%s\n", "Password differs from confirmation!");
    return 1;
  }
  std::printf("\n");
  char path[256] = {};
  if (ReadInputLine("Local file to save backup: ", path, sizeof path) != 0) return PrintCancelled();
  // access only tests that the name exists. ENTER takes the default 0, so only an explicit yes
  // goes on to replace a file.
  if (access(path, F_OK) == 0 && AskYesNoDefault("File already exists, overwrite (y/[n]): ", 0) != 1) {
    return PrintCancelled();
  }
  // A file that cannot be written is found out before the HSM starts sending the backup.
  if (!FolderTakesFiles(path)) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s %s\n", kFileOpenErrorText, path);
    return 1;
  }
  int32_t rv = DBackupData(session, path, password.text, D_BACKUP_TO_FILE);
  if (rv == D_OPEN_FILE_FAILED) {
    // The folder took files a moment ago: the backup stopped while it arrived, and what was left of it
    // on the connection puts the session out of step. The session is given up, as a failed probe does.
    PrintLibError("Error creating backup.", rv);
    // The call gets the address of this function's own parameter, so the caller's handle is not
    // changed here; the -1 is what the caller sees.
    DCloseSession(&session, CLOSE_PHYSICALLY);
    return -1;
  }
  if (rv != 0) {
    PrintLibError("Error creating backup.", rv);
    return rv;
  }
  // The success text goes to standard error, hence the flush to keep it after the prompts.
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s\n", "Backup created successfully.");
  return 0;
}

// The order guards the HSM database: the warning needs an explicit yes, then the file must open,
// and only after the network choice and the password does DBackupData start to overwrite.
int32_t HsmRestoreItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  const char* box[] = {"Warning", "\n", "The HSM database will be fully overwritten.",
                       "After the restore operation the HSM MUST be restarted.", ""};
  PrintTitleBox('*', box);
  std::printf("\n");
  if (AskYesNoDefault("Continue backup restoring (y/[n]): ", 0) != 1) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", kCancelledText);
    return 1;
  }
  char path[256] = {};
  if (ReadInputLine("Local file to read backup: ", path, sizeof path) != 0) return PrintCancelled();
  // The file is opened only to prove that it can be read, before further questions are asked;
  // DBackupData gets the path, not this handle.
  if (FILE* f = std::fopen(path, "rb"); f != nullptr) {
    std::fclose(f);
  } else {
    std::printf("%s\n", kFileOpenErrorText);
    return 1;
  }
  // ENTER or no keeps the HSM's present network settings; restoring those in the backup takes an
  // explicit yes.
  uint32_t direction =
      AskYesNoDefault("Restore network information (y/[n]): ", 0) == 1 ? D_RESTORE_FROM_FILE : D_RESTORE_KEEP_NETWORK;
  std::printf("%s", "Password: ");
  Secret password;
  // Only Ctrl+C cancels here. ENTER alone passes an empty password on, and the library decides on
  // it.
  if (ReadPassword(password.text, sizeof password.text) == kPasswordCancelled) return PrintCancelled();
  int32_t rv = DBackupData(session, path, password.text, direction);
  if (rv != 0) {
    PrintLibError("Error restoring backup.", rv);
    return rv;
  }
  std::printf("\n\n%s%s\n", "Backup restored successfully.",
              "The HSM may be in an inconsistent status, you need to restart the HSM before use.");
  return 0;
}

// The package is loaded whole, described to the user and sent only after a second confirmation.
// From the successful read on, the paths meet at the end, where the block is released.
int32_t FirmwareUpdateItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  const char* box[] = {"Warning",
                       "\n",
                       "Firmware is a critical operation for the correct and safe",
                       "operation of the HSM. In case of doubt consult the technical support of",
                       "of your vendor.",
                       ""};
  PrintTitleBox('*', box);
  std::printf("\n");
  if (AskYesNoDefault("Continue updating firmware (y/[n]): ", 0) != 1) return PrintCancelled();
  char path[256] = {};
  if (ReadInputLine("Local file to read upack: ", path, sizeof path) != 0) return PrintCancelled();
  uint8_t* package = nullptr;
  uint32_t length = 0;
  if (ReadLocalFile(path, &package, &length) != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s [%s]\n", kFileOpenErrorText, path);
    return 1;
  }
  uint32_t header = 0;
  // Both pointers start null so that the releases below have a defined value when DUPackInfo fails
  // without setting them.
  uint8_t* description = nullptr;
  uint8_t* extra = nullptr;
  int32_t rv = DUPackInfo(length, package, &header, &description, &extra);
  if (rv == 0) {
    std::printf("\n%s %u %s\n", "Upack size: ", length, "bytes");
    // At most 256 bytes are taken, stopping at the first zero, so a description that fills its
    // field needs no terminator.
    std::string text(reinterpret_cast<char*>(description), strnlen(reinterpret_cast<char*>(description), 256));
    std::printf("%s '%s'.\n", "Upack description: ", text.c_str());
  } else {
    // This error does not end the item: the user sees it and still decides whether to send the
    // package.
    PrintLibError("Error retrieving upack info.", rv);
  }
  DFree(description);
  DFree(extra);
  int32_t result;
  if (AskYesNoDefault("Confirm sending upack to HSM (y/[n]): ", 0) == 1) {
    result = DUPackPush(session, length, package);
    if (result != 0) {
      PrintLibError("Error sending upack.", result);
    } else {
      std::printf("\n%s %s\n\n", "Upack successfully sent.", "This upack will be processed by the HSM in the next restart.");
    }
  } else {
    // A refusal leaves the HSM untouched and gives 1, as PrintCancelled does elsewhere, but still
    // passes through the release of the package.
    result = PrintCancelled();
  }
  DFree(package);
  return result;
}

}  // namespace

// These run during static initialisation, before main. The names must match those in the menu
// tree, or the item falls back to the "not available" handler.
REGISTER_CONSOLE_HANDLER("hsm.backup", HsmBackupItem);
REGISTER_CONSOLE_HANDLER("hsm.restore", HsmRestoreItem);
REGISTER_CONSOLE_HANDLER("hsm.firmware_update", FirmwareUpdateItem);

}  // namespace kelcon
