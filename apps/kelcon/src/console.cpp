// The console's program run.
#include "console.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "console_io.h"
#include "login.h"
#include "menu.h"
#include "menu_tree.h"
#include "options.h"
#include "qelvolib.h"

namespace kelcon {

namespace {

constexpr const char* kProductTitle = "Zubera - Remote Management Console";
constexpr const char* kNotice = "- text-mode administration of the HSM";

void PrintLibraryVersion() {
  int32_t version[4] = {};
  DVersion(0, &version[0], &version[1], &version[2], &version[3]);
  std::printf("%s  %d.%d.%d.%d.", "Library qelvolib version", version[0], version[1], version[2], version[3]);
  // The recommendation is printed only when the loaded library is older than the recommended
  // version; an equal one passes silently.
  if (CompareLibraryVersion(version, kRecommendedLibraryVersion) < 0) {
    std::printf(" %s %d.%d.%d.%d %s", "Version", kRecommendedLibraryVersion[0], kRecommendedLibraryVersion[1],
                kRecommendedLibraryVersion[2], kRecommendedLibraryVersion[3], "or above is recommended.");
  }
  std::printf("\n");
}

// Closes the session and logs in again from the start (every prompt again): used when a start step
// failed on a session that may no longer be sound.
int LogInAgain(HSESSIONCTX* session, int argc, char** argv) {
  // The new session is stored through the same pointer, so the caller's handle is replaced; a
  // nonzero result means there is no login to go on with.
  DCloseSession(session, CLOSE_PHYSICALLY);
  return OpenConsoleSession(session, argc, argv);
}

}  // namespace

int RunConsole(int argc, char** argv) {
  std::string header;
  {
    char banner[512];
    std::snprintf(banner, sizeof banner, "%s v. %d.%d.%d.%d %s\n\n", kProductTitle, kConsoleVersion[0],
                  kConsoleVersion[1], kConsoleVersion[2], kConsoleVersion[3], kNotice);
    header = banner;
  }
  std::printf("%s", header.c_str());
  PrintLibraryVersion();

  // The decoded access token serves every login of the start, then goes.
  struct TokenScope {
    // Covers the early returns as well; on the full path the token has already been dropped before
    // the menu starts.
    ~TokenScope() { ForgetAccessToken(); }
  } token_scope;

  HSESSIONCTX session = nullptr;
  int result = OpenConsoleSession(&session, argc, argv);
  // A certificate fetch ends the run here with result 0, before any user or firmware query.
  if (result != 0 || Options().cert_fetch) return result;

  ConsoleState& state = State();
  auto take_user = [&state] {
    // The record's user field is copied as 16 raw bytes, so a name that fills it has no terminator
    // of its own; the byte at index 16 supplies one.
    std::memcpy(state.user, state.password_record.user, 16);
    state.user[16] = '\0';
  };
  take_user();
  uint32_t mask = 0;
  if (int32_t rv = DGetUserAcl(session, state.user, &mask); rv != 0) {
    PrintLibError("Error retrieving user acl.", rv);
    if ((result = LogInAgain(&session, argc, argv)) != 0) return result;
    // The second login prompts again and may have been made as another user, so the name is taken
    // anew.
    take_user();
    // The rights are not queried a second time: after a failed query the run goes on with the
    // operator mask alone.
    mask = acl::kOperator;
  }
  state.acl = mask;

  // One byte more than the length offered to the library, and zeroed, so the text stays terminated
  // even when the reply fills the whole length.
  char firmware[HI_HSM_INFO_LEN + 1] = {};
  uint32_t firmware_len = HI_HSM_INFO_LEN;
  int32_t final_flag = 0;
  if (int32_t rv = DGetHsmInfo(session, &final_flag, HI_HSM_INFO, reinterpret_cast<uint8_t*>(firmware),
                               &firmware_len, 0);
      rv != 0) {
    PrintLibError("Error recovering HSM info.", rv);
    if ((result = LogInAgain(&session, argc, argv)) != 0) return result;
    take_user();
    std::snprintf(firmware, sizeof firmware, "%s", "Version not available.");
  } else {
    FormatFirmwareText(firmware, sizeof firmware);
  }
  // Must stay below both LogInAgain calls, which may still need the token.
  ForgetAccessToken();  // the start is complete

  const AUTH_DATA& login_record = state.options.token_login ? state.token_record : state.password_record;
  char line[2048];
  // Builds the status line under the banner, for example "HSM <host> e - <firmware> - ID <user>":
  // e stands for an encrypted connection and c for any other mode, AT for a token login and ID for
  // a password one.
  std::snprintf(line, sizeof line, "%s %s %s - %s - %s %s", "HSM", login_record.host,
                state.options.tls_mode == ENCRYPTED_CONN ? "e" : "c", firmware,
                state.options.token_login ? "AT" : "ID", ShownUser());
  header += line;

  ApplyFirmwareGates(session);

  Menu menu;
  // The header is complete by now; its character pointer is handed to the menu, so the string must
  // not change while the menu runs.
  BuildMainMenu(&menu, mask, header.c_str());
  RunMenu(session, &menu, kMainMenuTitle, header.c_str(), 1);

  DCloseSession(&session, 0);
  DFinalize();
  return 0;
}

}  // namespace kelcon
