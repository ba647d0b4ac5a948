// Key permissions granted to other users, and the trust relations of one user or of all users.
#include "objects/permissions.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console_io.h"
#include "handlers.h"
#include "options.h"
#include "qelvolib.h"
#include "shared/object_lists.h"
#include "shared/screen.h"

namespace kelcon {

namespace {

// The key permissions are the trustee's low four bits. Everything above them (the system permissions,
// the M-of-N bit 0x400) belongs to the trustee's account and is sent back as it was read.
constexpr uint32_t kTrustBits = ACL_OBJ_DELETE | ACL_OBJ_READ | ACL_OBJ_CREATE | ACL_OBJ_UPDATE;
constexpr const char* kListError = "Error listing users.";

// Reads the trustee's name and its mask as the HSM reports it to the logged-in user. 0 with both; 1
// cancelled; otherwise the library's code, already printed with `error_text` (nothing is sent then:
// a mask that could not be read must not be written back as zero).
int32_t ReadTrustee(HSESSIONCTX session, char user[MAX_USR_LEN + 1], uint32_t* mask, const char* error_text) {
  if (ReadObjectName("User name: ", user, MAX_USR_LEN + 1) != 0) return 1;
  *mask = 0;
  if (int32_t rv = DGetUserAcl(session, user, mask); rv != 0) {
    PrintLibError(error_text, rv);
    return rv;
  }
  return 0;
}

int32_t SendTrusteeMask(HSESSIONCTX session, const char* user, uint32_t mask) {
  USER_INFO info;
  std::memset(&info, 0, sizeof info);
  std::snprintf(info.user_id, sizeof info.user_id, "%s", user);
  info.auth_mask = mask;
  return DSetUserParam(session, UP_AUTH_MASK, &info, sizeof info, 0);
}

int32_t AddKeyPermissionItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char user[MAX_USR_LEN + 1] = {};
  uint32_t mask = 0;
  int32_t rv = ReadTrustee(session, user, &mask, "Error adding permission.");
  if (rv == 1) return 1;
  if (rv != 0) return 0;
  uint32_t chosen = ChooseObjectPermissions();
  if ((rv = SendTrusteeMask(session, user, (mask & ~kTrustBits) | chosen)) != 0) {
    PrintLibError("Error adding permission.", rv);
    return 0;
  }
  std::vector<std::string> names;
  if (chosen & ACL_OBJ_CREATE) names.emplace_back("Create");
  if (chosen & ACL_OBJ_DELETE) names.emplace_back("Delete");
  if (chosen & ACL_OBJ_READ) names.emplace_back("Read");
  if (chosen & ACL_OBJ_UPDATE) names.emplace_back("Update");
  std::printf("\n%s", "Permissions");
  if (names.empty()) {
    std::printf(" %s", "None");
  } else {
    std::printf(" %s", JoinAsEnglishList(names).c_str());
  }
  std::printf(" %s'%s' %s'%s'.\n", "on keys/objets of user ", ShownUser(), "successfully granted to user ", user);
  return 0;
}

int32_t RemoveKeyPermissionItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char user[MAX_USR_LEN + 1] = {};
  uint32_t mask = 0;
  int32_t rv = ReadTrustee(session, user, &mask, "Error removing permission.");
  if (rv == 1) return 1;
  if (rv != 0) return 0;
  if ((rv = SendTrusteeMask(session, user, mask & ~kTrustBits)) != 0) {
    PrintLibError("Error removing permission.", rv);
    return 0;
  }
  std::printf("\n%s'%s' %s'%s' %s\n", "Permissions to user ", user, "keys/objets of user ", ShownUser(),
              "successfully removed.");
  return 0;
}

// Both trust tables of one user, as the list of every user shows them.
void PrintUserTrustBlock(HSESSIONCTX session, const std::string& user) {
  std::printf("%s\n", std::string(79, '.').c_str());
  std::printf("%s '%s':\n\n", "User", user.c_str());
  std::printf("\n");
  if (PrintTrusteesTable(session, user.c_str()) != 0) std::fprintf(stderr, "%s\n", kListError);
  std::printf("\n");
  if (PrintTrustersTable(session, user.c_str()) != 0) std::fprintf(stderr, "%s\n", kListError);
  std::printf("\n");
}

struct UserTrustList {
  HSESSIONCTX session;
  std::vector<std::string> users;
};

void PrintUserTrusts(const char* name, void* context, int32_t is_final) {
  auto* list = static_cast<UserTrustList*>(context);
  if (!is_final) {
    list->users.emplace_back(name != nullptr ? name : "");
    return;
  }
  int block = 0;
  for (const std::string& user : list->users) {
    PrintUserTrustBlock(list->session, user);
    ++block;
    // A page of blocks at a time: after the 11th, then after every 21 more.
    if (block == 11 || (block > 11 && (block - 11) % 21 == 0)) {
      WaitForEnter();
    }
  }
  std::printf("\n%s%d\n ", "Total of users: ", block);
  list->users.clear();
}

int32_t TrustRelationsItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char user[MAX_USR_LEN + 1] = {};
  int typed = ReadInputLineLimited("User ID (Enter to list all): ", user, MAX_USR_LEN);
  std::printf("\n");
  if (typed == 2) {
    PrintNameTooLong(MAX_USR_LEN);
    return 1;
  }
  if (typed == 0) {
    uint32_t mask = 0;
    if (int32_t rv = DGetUserAcl(session, user, &mask); rv != 0) {
      PrintLibError(kListError, rv);
      return rv;
    }
    if (int32_t rv = PrintTrusteesTable(session, user); rv != 0) PrintLibError(kListError, rv);
    std::printf("\n");
    if (int32_t rv = PrintTrustersTable(session, user); rv != 0) PrintLibError(kListError, rv);
    return 0;
  }
  UserTrustList list{session, {}};
  if (int32_t rv = DListUsers(session, PrintUserTrusts, &list); rv != 0) {
    PrintLibError(kListError, rv);
    return rv;
  }
  return 0;
}

}  // namespace

uint32_t ChooseObjectPermissions() {
  uint32_t bits = 0;
  std::printf("\n\n%s : \n\n", "Permissions");
  if (AskYesNoWithHint("Create/Read", 0) == 1) bits |= ACL_OBJ_CREATE;
  if (AskYesNoWithHint("Delete/Read", 0) == 1) bits |= ACL_OBJ_DELETE;
  // Create and Delete include reading.
  if ((bits & (ACL_OBJ_CREATE | ACL_OBJ_DELETE)) == 0 && AskYesNoWithHint("Read", 0) == 1) bits |= ACL_OBJ_READ;
  if (AskYesNoWithHint("Update", 0) == 1) bits |= ACL_OBJ_UPDATE;
  return bits;
}

std::string JoinAsEnglishList(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

REGISTER_CONSOLE_HANDLER("permissions.add", AddKeyPermissionItem);
REGISTER_CONSOLE_HANDLER("permissions.remove", RemoveKeyPermissionItem);
REGISTER_CONSOLE_HANDLER("users.trust_relations", TrustRelationsItem);

}  // namespace kelcon
