// The "Users" column: list, create, remove, attributes (permissions, type, block state, second factor),
// one's own password and the HSM's password policy.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console_io.h"
#include "handlers.h"
#include "hsm/admin_family.h"
#include "login.h"
#include "menu.h"
#include "options.h"
#include "qelvo_common/hex.h"
#include "shared/key_readers.h"
#include "shared/output.h"
#include "shared/screen.h"

namespace kelcon {

namespace {

// Runs the user screens as dialogues: each gathers answers, sends library requests and turns a
// nonzero result into a printed error and its return value. A user's rights travel as one 32-bit
// mask, which GetAcl fetches, the permission questions change bit by bit, and CreateUserItem or
// SetUserMask sends back whole. Second factors take another path, as an OATH record or a
// certificate attached to a user who already exists. UserAttributesItem reads mask and block state
// first, then hands them to the screen for the chosen change.
constexpr uint32_t kMofN = ACL_PARTITION_MOFN;
constexpr uint32_t kSecondFactorX509 = ACL_SECOND_FACTOR_X509;
constexpr uint32_t kSecondFactorOath = ACL_SECOND_FACTOR_OATH;
constexpr uint32_t kChangeAtNextLogon = 0x40000000;
// Passed as `allowed` to ask a permission question without regard to the rights of the person
// answering.
constexpr uint32_t kAskAll = 0xFFFFFFFF;
// Two hexadecimal digits per byte, so the seed itself is 20 bytes.
constexpr int kSeedHexCharacters = 40;
// Buffers have the time-token size for both kinds; an event token is sent with OATH_TOKEN_DATA_LEN
// instead.
constexpr size_t kOathDataSize = OATH_TOKEN_DATA_TOTP_LEN;

constexpr const char* kAclError = "Error retrieving user acl.";
constexpr const char* kResetError = "Error reseting user Two Factor Authentication.";

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// The logged-in user's name, as the permission-mask requests take it.
const char* OwnName() { return State().user; }

// A user's permission mask; "Error retrieving user acl." when it cannot be read.
int32_t GetAcl(HSESSIONCTX session, const char* name, uint32_t* mask) {
  int32_t rv = DGetUserAcl(session, name, mask);
  // The error is printed here, so callers just return the code and do not report it a second time.
  if (rv != 0) PrintLibError(kAclError, rv);
  return rv;
}

// Clears the whole field, then copies at most size - 1 characters, so the result is terminated and
// a longer name is cut. `size` must be at least 1, because 0 - 1 would wrap to a huge count.
void CopyName(char* dest, size_t size, const char* name) {
  std::memset(dest, 0, size);
  std::strncpy(dest, name, size - 1);
}

// ---- Permission questions ---------------------------------------------------------------------------

void AskPermissionBit(const char* text, uint32_t* mask, uint32_t bit, uint32_t allowed) {
  // Without this bit or ACL_ALL in `allowed`, the question is replaced by a printed "no" and the
  // mask is left as it was. That matches what is printed as long as the bit was clear beforehand,
  // as in a new user's mask.
  if ((allowed & bit) == 0 && (allowed & ACL_ALL) == 0) {
    std::printf("%s: %s\n", text, "no");
    return;
  }
  // The current bit is offered as the suggested answer. Yes sets it and anything else clears it;
  // the other bits of the mask are not touched.
  if (AskYesNoWithHint(text, (*mask & bit) != 0 ? 1 : 0) == 1) {
    *mask |= bit;
  } else {
    *mask &= ~bit;
  }
}

// Decides just these five bits. Others, such as kMofN or the second-factor bits, pass through
// unchanged, so a mask read from the HSM can be edited here and sent back.
void ChooseUserAcl(uint32_t* mask, uint32_t allowed) {
  AskPermissionBit("Create/Remove Users", mask, ACL_USER_ADMIN, allowed);
  AskPermissionBit("List Users", mask, ACL_LIST_USERS, allowed);
  AskPermissionBit("Monitor Remote Log", mask, ACL_REMOTE_LOG, allowed);
  AskPermissionBit("Backup/Restore", mask, ACL_BACKUP, allowed);
  AskPermissionBit("Firmware Update", mask, ACL_FIRMWARE_UPDATE, allowed);
}

void PrintSystemPermissions(uint32_t mask) {
  std::printf("\n%s\n", "System permissions: ");
  std::printf("%-20s - %s\n", "Create/Remove Users", YesNo(mask & ACL_USER_ADMIN));
  std::printf("%-20s - %s\n", "List Users", YesNo(mask & ACL_LIST_USERS));
  std::printf("%-20s - %s\n", "Monitor Remote Log", YesNo(mask & ACL_REMOTE_LOG));
  std::printf("%-20s - %s\n", "Backup/Restore", YesNo(mask & ACL_BACKUP));
  std::printf("%-20s - %s\n", "Firmware Update", YesNo(mask & ACL_FIRMWARE_UPDATE));
}

// The state number indexes the table: 4 gives "Associated, Authorized". Numbers past the end, such
// as 6, fall back to "Invalid state" instead of reading beyond the array.
const char* MofNStateText(uint32_t state) {
  static const char* const kStates[] = {"State unknown - Error", "No MxN enabled", "Not Associated, Not Authorized",
                                        "Associated, Not Authorized", "Associated, Authorized", "Invalid state"};
  return state < std::size(kStates) ? kStates[state] : "Invalid state";
}

void ShowUserAttributes(HSESSIONCTX session, const char* name, bool blocked, uint32_t mask) {
  std::printf("\n%-20s - %s\n", "Type", (mask & ACL_ALL) != 0 ? "Operator" : "User");
  std::printf("%-20s - %s\n", "Blocked", YesNo(blocked));
  std::printf("%-20s - %s\n", "Partition MxN auth", YesNo(mask & kMofN));
  if ((mask & kMofN) != 0) {
    USER_STATUS_INFO status{};
    // The record is both question and answer: the name in it selects the user, and state and
    // permissions are read from it after the call.
    CopyName(status.user_id, sizeof status.user_id, name);
    uint32_t len = sizeof status;
    int32_t rv = DGetUserParam(session, UP_USR_PA_STATE, &status, &len, 0);
    if (rv == 0) {
      std::printf("   %-17s - %s\n", "State", MofNStateText(status.state));
      std::printf("   %-17s - %s\n", "Permissions", PartitionPermissionsText(status.value));
    } else {
      // A failed state query prints its error, and the remaining attribute line still follows.
      PrintLibError(kAclError, rv);
    }
  }
  // If both bits are set, OATH is the one shown.
  const char* factor = (mask & kSecondFactorOath) != 0 ? "OATH" : (mask & kSecondFactorX509) != 0 ? "X.509" : "no";
  std::printf("%-20s - %s\n", "Two Factor Auth", factor);
}

// ---- Second factor ----------------------------------------------------------------------------------

// The OATH seed: 40 hexadecimal characters, read like a password (no echo, one '*' each).
int ReadOathSeed(HSESSIONCTX session, std::vector<uint8_t>* seed, const char* heading) {
  ProbeSession(session);  // the session must outlive the typing
  std::printf("%s\n", heading);
  int32_t length = kSeedHexCharacters;
  ReadDecimal("Seed Length (characters) [40]:", &length);
  // The limits come before the size is computed. A negative length converted to size_t would ask
  // for an enormous buffer; the upper limit of 1024 caps it at 2050 bytes.
  if (length < 0) length = 0;
  if (length > 1024) length = 1024;
  // The typed length only sizes this buffer: 40 gives 82 bytes. Typing more characters than the 40
  // expected can therefore be noticed and refused below.
  std::vector<char> text(2 * static_cast<size_t>(length) + 2, '\0');
  std::printf("%s", "Seed Data : ");
  int n = ReadPassword(text.data(), text.size());
  std::printf("\n");
  if (n == kPasswordCancelled) return 1;  // the caller says the question was cancelled
  bool hex = IsHexText(text.data()) == 1;
  int result = 0;
  // The seed must have exactly 40 characters whatever length was entered above, and they must be
  // hexadecimal. Both failures share one message.
  if (n != kSeedHexCharacters || !hex) {
    std::printf("\nError! the Seed Data informed has %u characters, %d are expected.\n", static_cast<unsigned>(n),
                kSeedHexCharacters);
    result = 1;
  } else {
    // The vector gets its 20 bytes before the conversion, which writes through the raw pointer and
    // cannot grow it.
    seed->assign(kSeedHexCharacters / 2, 0);
    qelvo::HexStringToBytes(text.data(), seed->data());
  }
  // Clears the typed digits after either outcome; the decoded seed is now the caller's to wipe.
  WipeMemory(text.data(), text.size());
  return result;
}

// Writes the low `bytes` bytes of the value, least significant first: 30 in two bytes becomes 1E
// 00. `bytes` may be at most 8, since a larger shift would exceed the width of the value.
void PutLe(uint8_t* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The record of DAssignToken for an event (type 2) or time (type 3) token. 0, or 1 when cancelled.
int FillOathTokenData(HSESSIONCTX session, uint32_t type, uint8_t* data) {
  // Starts from zeros, so the bytes after the seed and the time fields of an event token have a
  // defined value.
  std::memset(data, 0, kOathDataSize);
  std::vector<uint8_t> seed;
  int result = ReadOathSeed(session, &seed, type == AT_OATH_TOKEN ? "Enter OATH HOTP Seed (hexadecimal characters) "
                                                                   : "Enter OATH TOTP Seed (hexadecimal characters) ");
  data[0] = 1;
  // The seed's length comes just before the seed: 20 here, with the seed in bytes 2 to 21. After a
  // refused seed the vector is empty and the length is 0.
  data[1] = static_cast<uint8_t>(seed.size());
  if (!seed.empty()) std::memcpy(data + 2, seed.data(), seed.size());
  data[130] = 16;
  WipeMemory(seed.data(), seed.size());
  if (type == AT_OATH_TOKEN_TOTP) {
    // The defaults are set before each question because the result of ReadDecimal is not looked
    // at.
    int32_t initial = 0;
    ReadDecimal("Initial Time (seconds) [0]: ", &initial);
    int32_t step = 30;
    ReadDecimal("Time Step (seconds) [30]: ", &step);
    // The step takes bytes 131 and 132, and the initial time the eight from 133 on, both least
    // significant first.
    PutLe(data + 131, static_cast<uint16_t>(step), 2);
    // Widening to 64 signed bits first keeps the sign, so -1 is stored as eight FF bytes.
    PutLe(data + 133, static_cast<uint64_t>(static_cast<int64_t>(initial)), 8);
  }
  return result;
}

// The three second factors of create and of "Two Factor Authentication". 0 chosen, else the cancel result.
int ChooseSecondFactor(int* choice) {
  std::printf("%s:\n", "Type");
  std::printf(" 1 - %s\n 2 - %s\n 3 - %s\n", "OATH OTP Event", "OATH OTP Time", "X.509");
  std::printf("%s : ", "Option");
  // Reports the cancellation itself, so callers return the result without another message.
  if (int r = ReadOptionNumber(1, 3, choice); r != 0) {
    PrintCancelled();
    return r;
  }
  std::printf("\n");
  return 0;
}

// Owns the buffer filled by AskAndReadLocalFile and releases it with DFree on each way out. Pass
// it by reference: a copy would hold the same pointer, and both destructors would release it.
struct Certificate {
  uint8_t* data = nullptr;
  uint32_t length = 0;
  ~Certificate() { DFree(data); }
};

// Used for both binding and removal, told apart by `operation`. The record points at the
// certificate's buffer without copying it, so `cert` must live until the call returns.
int32_t BindCertificate(HSESSIONCTX session, const char* name, const Certificate& cert, uint8_t operation) {
  USER_INFO_CERT record{};
  CopyName(record.user_id, sizeof record.user_id, name);
  record.operation = operation;
  record.certificate = cert.data;
  record.certificate_len = cert.length;
  return DSetUserParam(session, UP_CERTIFICATE, &record, sizeof record, 0);
}

// ---- List -------------------------------------------------------------------------------------------

struct UserList {
  // What the listing callback needs besides the name: the session for its own requests, and a
  // place for an error it cannot return.
  HSESSIONCTX session = nullptr;
  int32_t first_error = 0;
  std::vector<std::string> names;
};

// Shared by heading and rows so the columns line up. The widths add up to 79, the length of the
// rule printed under the heading.
constexpr const char* kListRow = "%-32s%-11s%-9s%-7s%-6s%-10s%-4s\n";

// Just collects names until the final call, then fetches each user's mask and prints the rows. No
// mask request is made while names are still arriving.
void PrintUserEntry(const char* name, void* context, int32_t is_final) {
  auto* list = static_cast<UserList*>(context);
  if (!is_final) {
    // strnlen limits the read to MAX_USR_LEN, so a name that fills its field without a terminator
    // is still taken correctly.
    list->names.emplace_back(name, strnlen(name, MAX_USR_LEN));
    return;
  }
  for (const std::string& user : list->names) {
    if (list->first_error != 0) break;
    uint32_t mask = 0;
    int32_t rv = DGetUserAcl(list->session, user.c_str(), &mask);
    if (rv != 0) {
      // The callback returns nothing, so the error is kept in the context. The first one ends the
      // rows.
      list->first_error = rv;
      break;
    }
    if ((mask & ACL_ALL) != 0) {
      // An operator's permission columns stay blank, as the type already implies the rights.
      std::printf(kListRow, user.c_str(), "Operator", "", "", "", "", "");
    } else {
      std::printf(kListRow, user.c_str(), "User", YesNo(mask & ACL_USER_ADMIN), YesNo(mask & ACL_LIST_USERS),
                  YesNo(mask & ACL_REMOTE_LOG), YesNo(mask & ACL_BACKUP), YesNo(mask & ACL_FIRMWARE_UPDATE));
    }
  }
}

int32_t ListUsersItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::printf(kListRow, "User", "Type", "Create", "List", "Log", "Backup", "Firm");
  std::printf("%s\n\n", std::string(79, '=').c_str());
  UserList list;
  list.session = session;
  int32_t rv = DListUsers(session, PrintUserEntry, &list);
  // An error met inside the callback counts only when the listing itself succeeded; both then
  // share one report, and no total is printed.
  if (rv == 0) rv = list.first_error;
  if (rv != 0) {
    PrintLibError("Error listing users.", rv);
    return rv;
  }
  std::printf("\n%s%d\n ", "Total of users: ", static_cast<int>(list.names.size()));
  return 0;
}

// ---- Create -----------------------------------------------------------------------------------------

struct Password {
  // Sixteen characters and the terminator. The destructor wipes the text, which covers the many
  // early returns of the screens that use it.
  char text[17] = {};
  ~Password() { WipeMemory(text, sizeof text); }
};

int32_t CreateUserItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  uint32_t creator = 0;
  int32_t rv = GetAcl(session, OwnName(), &creator);
  if (rv != 0) return rv;
  bool operator_type = false;
  // Only a creator with ACL_ALL is offered the operator type; for others the type is fixed as
  // "User" without a question.
  if ((creator & ACL_ALL) != 0) {
    std::printf("%s\n", "Type: ");
    std::printf(" 1 - %s\n 2 - %s\n", "User", "Operator (all permissions enabled)");
    std::printf("%s : ", "Option");
    int type = 0;
    if (int r = ReadOptionNumber(1, 2, &type); r != 0) {
      PrintCancelled();
      return r;
    }
    operator_type = type == 2;
  } else {
    std::printf("%s%s\n", "Type: ", "User");
  }
  std::printf("\n");
  char name[MAX_USR_LEN + 2] = {};
  if (ReadInputLineLimited("User ID: ", name, MAX_USR_LEN) == 2) {
    std::printf("\n%s\n", "Invalid string length.");
    return 1;
  }
  Password password, confirmation;
  for (;;) {
    std::printf("%s", "Password: ");
    int n = ReadPassword(password.text, sizeof password.text);
    // Empty input cancels the whole creation, while one to five characters just repeat the
    // question.
    if (n == 0 || n == kPasswordCancelled) return PrintCancelledAs("%s\n");
    if (n >= 6) break;
    std::printf("\n%s\n", "Password must be at least 6 characters long.");
  }
  std::printf("\n%s", "Confirm password: ");
  if (ReadPassword(confirmation.text, sizeof confirmation.text) == kPasswordCancelled) return PrintCancelled();
  if (std::memcmp(password.text, confirmation.text, sizeof password.text) != 0) {
    std::printf("\n%s\n", "Password differs from confirmation!");
    return 1;
  }
  std::printf("\n\n");

  uint32_t mask = 0;
  AskPermissionBit("Require Authorization on Local Console with M of N Scheme", &mask, kMofN, kAskAll);
  int factor = 0;
  uint8_t oath[kOathDataSize] = {};
  // Clears the OATH record on every return below, including a cancelled question or a failed
  // request. It is declared after the buffer, so it is destroyed while the buffer still exists.
  struct WipeOath {
    uint8_t* data;
    ~WipeOath() { WipeMemory(data, kOathDataSize); }
  } wipe_oath{oath};
  Certificate cert;
  // With any other answer `factor` stays 0, and neither assignment after the creation runs.
  if (AskYesNoWithHint("Require Two Factor Authentication", 0) == 1) {
    std::printf("\n");
    if (int r = ChooseSecondFactor(&factor); r != 0) return r;
    if (factor == 1 || factor == 2) {
      if (FillOathTokenData(session, factor == 1 ? AT_OATH_TOKEN : AT_OATH_TOKEN_TOTP, oath) != 0) return PrintCancelled();
    } else if (AskAndReadLocalFile("X.509 input file (local) : ", &cert.data, &cert.length) != 0) {
      return 1;
    }
  }
  std::printf("\n");
  AskPermissionBit("Require User to Change Password at Next LogOn", &mask, kChangeAtNextLogon, kAskAll);
  if (operator_type) {
    mask = ACL_ALL;
  } else {
    std::printf("\n%s\n", "System permissions: ");
    // The creator's own mask is the limit: a right the creator lacks is shown as "no" and stays
    // clear, because the new mask began at 0.
    ChooseUserAcl(&mask, creator);
  }

  USER_INFO user{};
  CopyName(user.user_id, sizeof user.user_id, name);
  // Copies by the size of the destination, so that field must not be larger than the 17 bytes of
  // the source.
  std::memcpy(user.password, password.text, sizeof user.password);
  user.auth_mask = mask;
  rv = DCreateUser(session, user);
  // Wiped before the result is checked, so success and failure both drop this second copy of the
  // password.
  WipeMemory(user.password, sizeof user.password);
  if (rv != 0) {
    PrintLibError("Error creating user.", rv);
    return rv;
  }
  // The factor is attached by name, which needs the user to exist, hence the order. An error from
  // here on is returned with the user already created.
  if (factor == 1 || factor == 2) {
    uint32_t type = factor == 1 ? AT_OATH_TOKEN : AT_OATH_TOKEN_TOTP;
    rv = DAssignToken(session, name, type, oath, factor == 1 ? OATH_TOKEN_DATA_LEN : OATH_TOKEN_DATA_TOTP_LEN);
    if (rv != 0) {
      PrintLibError("Error assigning token to user.", rv);
      return rv;
    }
  } else if (factor == 3) {
    rv = BindCertificate(session, name, cert, USER_CERT_BIND);
    if (rv != 0) {
      PrintLibError("Error assigning X.509 certificate to user.", rv);
      return rv;
    }
  }
  std::printf("\n\n%s '%s' %s\n", "User", name, "successfully created.");
  return 0;
}

// ---- Remove -----------------------------------------------------------------------------------------

int32_t RemoveUserItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char name[MAX_USR_LEN + 1] = {};
  if (ReadInputLine("User ID: ", name, sizeof name) != 0) return PrintCancelled();
  char question[128];
  std::snprintf(question, sizeof question, "%s '%s'. %s", "Confirm removing permanently user", name, "(y/[n]): ");
  // Removal is permanent, so only an explicit yes goes on. Declining counts as a normal end and
  // returns 0.
  if (AskYesNoDefault(question, 0) != 1) {
    PrintCancelledAs("%s\n");
    return 0;
  }
  int32_t rv = DRemoveUser(session, name);
  if (rv != 0) {
    PrintLibError("Error removing user.", rv);
    return rv;
  }
  std::printf("\n\n%s '%s' %s\n", "User", name, "successfully removed.");
  return 0;
}

// ---- Attributes -------------------------------------------------------------------------------------

int32_t BlockUserItem(HSESSIONCTX session, MenuItem* item, const USER_STATUS_INFO& status) {
  // Toggles the block: the state read by the caller decides the wording, the request and the
  // messages. A nonzero state means blocked, so the action offered is then to unblock.
  PrintScreenHead(item);
  const char* name = status.user_id;
  bool blocked = status.state != 0;
  std::printf("%s '%s' %s %s.\n\n", "User", name, "is currently ", blocked ? "blocked" : "unblocked");
  char question[128];
  std::snprintf(question, sizeof question, "%s '%s' %s", blocked ? "Confirm unblocking user" : "Confirm blocking user",
                name, "(y/[n]): ");
  if (AskYesNo(question) != 1) {
    PrintCancelledAs("%s\n");
    return 0;
  }
  // These requests take the bare name with its length, without the terminator, not a
  // USER_STATUS_INFO record.
  int32_t rv = DSetUserParam(session, blocked ? UP_UNBLOCK_USR : UP_BLOCK_USR, name,
                             static_cast<uint32_t>(std::strlen(name)), 0);
  if (rv != 0) {
    PrintLibError(blocked ? "Error unblocking user." : "Error blocking user.", rv);
    return rv;
  }
  std::printf("\n\n%s '%s' %s\n", "User", name, blocked ? "successfully unblocked." : "successfully blocked.");
  return 0;
}

// Offers what fits the current setting: reset for either factor, resynchronization for OATH if the
// reset is declined, and set-up when there is none. `x509` counts only when `has_factor` is true.
int32_t TwoFactorItem(HSESSIONCTX session, MenuItem* item, bool has_factor, bool x509, const char* name) {
  PrintScreenHead(item);
  std::printf("%s%s\n\n", "User ID: ", name);
  if (has_factor) {
    std::printf("%-20s - %s\n\n", "Two Factor Auth", x509 ? "X.509" : "OATH");
    if (AskYesNo("Reset Two Factor Authentication (y/[n]): ") == 1) {
      int32_t rv;
      if (x509) {
        // Removal needs no certificate, so an empty one is passed; the temporary lives until the
        // call has returned.
        rv = BindCertificate(session, name, Certificate{}, USER_CERT_REMOVE);
      } else {
        rv = DUnassignToken(session, AT_OATH_TOKEN, name);
      }
      if (rv != 0) {
        PrintLibError(kResetError, rv);
        return rv;
      }
      std::printf("\n\n%s '%s' %s\n", "User", name, "successfully reset.");
      return 0;
    }
    // A certificate has no counter or clock to bring back in step, so a declined reset ends the
    // screen here.
    if (x509) return 0;
    if (AskYesNo("Synchronize OTP authentication (y/[n]): ") != 1) return 0;
    char otp[17] = {}, next[17] = {};
    if (ReadInputLine("Enter OTP: ", otp, sizeof otp) != 0) return PrintCancelled();
    if (ReadInputLine("Enter Next OTP: ", next, sizeof next) != 0) return PrintCancelled();
    int32_t rv = DOATHResync(session, name, otp, next, 0);
    // Both codes are cleared right after the request, ahead of the error check.
    WipeMemory(otp, sizeof otp);
    WipeMemory(next, sizeof next);
    if (rv != 0) {
      PrintLibError(kResetError, rv);
      return rv;
    }
    std::printf("\n\n%s '%s' %s\n", "User", name, "successfully synchronized.");
    return 0;
  }
  if (AskYesNo("Set Two Factor Authentication (y/[n]): ") != 1) {
    PrintCancelledAs("%s\n");
    return 0;
  }
  std::printf("\n");
  int factor = 0;
  if (int r = ChooseSecondFactor(&factor); r != 0) return r;
  int32_t rv;
  if (factor == 3) {
    Certificate cert;
    if (AskAndReadLocalFile("X.509 input file (local) : ", &cert.data, &cert.length) != 0) return 1;
    rv = BindCertificate(session, name, cert, USER_CERT_BIND);
    if (rv != 0) {
      PrintLibError("Error assigning X.509 certificate to user.", rv);
      return rv;
    }
  } else {
    uint32_t type = factor == 1 ? AT_OATH_TOKEN : AT_OATH_TOKEN_TOTP;
    uint8_t oath[kOathDataSize] = {};
    int filled = FillOathTokenData(session, type, oath);
    // A seed that was not accepted skips the request. The 0 is a placeholder, since `filled` is
    // tested before `rv` below.
    rv = filled != 0 ? 0
                     : DAssignToken(session, name, type, oath,
                                    factor == 1 ? OATH_TOKEN_DATA_LEN : OATH_TOKEN_DATA_TOTP_LEN);
    // Comes before both checks, so the seed is gone from the record whether the step was
    // cancelled, failed or succeeded.
    WipeMemory(oath, sizeof oath);
    if (filled != 0) return PrintCancelled();
    if (rv != 0) {
      PrintLibError("Error seting user Two Factor Authentication.", rv);
      return rv;
    }
  }
  std::printf("\n\n%s '%s' %s\n", "Two Factor Authentication for user ", name, "successfully set.");
  return 0;
}

// Replaces the mask as a whole instead of adding to it, so callers start from the current mask
// when other bits must survive. The password field of the record stays zero.
int32_t SetUserMask(HSESSIONCTX session, const char* name, uint32_t mask) {
  USER_INFO user{};
  CopyName(user.user_id, sizeof user.user_id, name);
  user.auth_mask = mask;
  return DSetUserParam(session, UP_AUTH_MASK, &user, sizeof user, 0);
}

int32_t UserAttributesItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  uint32_t own = 0;
  int32_t rv = GetAcl(session, OwnName(), &own);
  if (rv != 0) return rv;
  // Without ACL_ALL a user sees just their own attributes, read-only. The block state is passed as
  // false without a query.
  if ((own & ACL_ALL) == 0) {
    ShowUserAttributes(session, OwnName(), false, own);
    PrintSystemPermissions(own);
    return 0;
  }
  char name[MAX_USR_LEN + 1] = {};
  if (ReadInputLine("User ID: ", name, sizeof name) != 0) return PrintCancelled();
  uint32_t mask = 0;
  rv = GetAcl(session, name, &mask);
  if (rv != 0) return rv;
  USER_STATUS_INFO status{};
  CopyName(status.user_id, sizeof status.user_id, name);
  uint32_t len = sizeof status;
  // A failed query is not reported; the state becomes 0 and the user is shown as unblocked.
  if (DGetUserParam(session, UP_BLOCK_USR, &status, &len, 0) != 0) status.state = 0;
  // The query may have written to the record, so the name is put back. BlockUserItem takes its
  // user from this field.
  CopyName(status.user_id, sizeof status.user_id, name);
  bool blocked = status.state != 0;
  bool is_operator = (mask & ACL_ALL) != 0;
  ShowUserAttributes(session, name, blocked, mask);
  int choice = 0;
  if (is_operator) {
    std::printf("\n%s\n", "Change: ");
    std::printf(" 1 - %s\n 2 - %s\n 3 - %s\n 0 - %s\n", "Type", blocked ? "Unblock" : "Block",
                "Two Factor Authentication", "Main Menu");
    std::printf("%s : ", "Option");
    if (int r = ReadOptionNumber(0, 3, &choice); r != 0) {
      PrintCancelled();
      return r;
    }
    // Operator choices 1, 2 and 3 become cases 2, 3 and 4; 0 stays the way out.
    if (choice != 0) ++choice;  // the same actions as a user's, without "System permissions"
  } else {
    PrintSystemPermissions(mask);
    std::printf("\n%s\n", "Change: ");
    std::printf(" 1 - %s\n 2 - %s\n 3 - %s\n 4 - %s\n 0 - %s\n", "System permissions", "Type",
                blocked ? "Unblock" : "Block", "Two Factor Authentication", "Main Menu");
    std::printf("%s : ", "Option");
    if (int r = ReadOptionNumber(0, 4, &choice); r != 0) {
      PrintCancelled();
      return r;
    }
  }
  switch (choice) {
    case 1: {  // system permissions of a user
      PrintScreenHead(item);
      std::printf("%s%s\n\n", "User ID: ", name);
      // Editing begins with the present mask, so bits not asked about are sent back as they were.
      uint32_t changed = mask;
      ChooseUserAcl(&changed, kAskAll);
      rv = SetUserMask(session, name, changed);
      if (rv != 0) {
        PrintLibError("Error adding permission.", rv);
        return rv;
      }
      std::printf("\n%s '%s' %s\n\n", "System permissions of user ", name, "successfully changed.");
      // Shows the mask as the HSM now reports it, not the one just sent. If it cannot be read, the
      // change still counts as done.
      if (DGetUserAcl(session, name, &mask) == 0) PrintSystemPermissions(mask);
      return 0;
    }
    case 2: {  // type
      PrintScreenHead(item);
      std::printf("%s", is_operator ? "Changing user type to 'user'." : "Changing user type to 'operator'.");
      if (AskYesNoDefault("Continue (y/[n]):", 0) != 1) return 0;
      std::printf("\n");
      // Becoming an operator sends ACL_ALL alone, with no permission questions.
      uint32_t changed = ACL_ALL;
      if (is_operator) {
        std::printf("%s\n", "System permissions: ");
        changed = mask;
        ChooseUserAcl(&changed, kAskAll);
        // The questions leave ACL_ALL as it was, so it must be cleared here; otherwise the user
        // would remain an operator.
        changed &= ~ACL_ALL;
      }
      rv = SetUserMask(session, name, changed);
      if (rv != 0) {
        PrintLibError("Error adding permission.", rv);
        return rv;
      }
      std::printf(is_operator ? "\n%s '%s' %s '%s' %s\n\n" : "%s '%s' %s '%s' %s\n\n", "User", name, "changed type to ",
                  is_operator ? "User" : "Operator", "successfully.");
      return 0;
    }
    case 3:
      return BlockUserItem(session, item, status);
    case 4:
      // Either bit counts as having a factor; the X.509 bit alone decides which kind of reset is
      // used.
      return TwoFactorItem(session, item, (mask & (kSecondFactorOath | kSecondFactorX509)) != 0,
                           (mask & kSecondFactorX509) != 0, name);
    default:
      return 0;
  }
}

// ---- My Password ------------------------------------------------------------------------------------

int32_t MyPasswordItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  // A token login leaves this screen before any password is asked for.
  if (Options().token_login) {
    const char* box[] = {"Warning", "\n", "This option is disabled when using access token authentication.",
                         "Please, connect using a non access token authentication to change", "your own password.", ""};
    PrintTitleBox('*', box);
    return 1;
  }
  Password old;
  for (;;) {
    std::printf("%s", "Old Password: ");
    int n = ReadPassword(old.text, sizeof old.text);
    std::printf("\n");
    if (n == 0 || n == kPasswordCancelled) return PrintCancelled();
    // Shorter input cannot match a password of the minimum length, so it is asked again without a
    // message.
    if (n >= 6) break;
  }
  uint8_t digest[20];
  // The typed password goes through the same digest, with the salt kept from the login, so it can
  // be compared without the console holding the login password as text.
  int32_t rv = LoginPasswordDigest(session, old.text, Options().login_salt, digest);
  if (rv != 0) {
    PrintLibError("Error changing user password.", rv);
    return rv;
  }
  // Only the comparison result is kept; the digest is wiped before either outcome is handled.
  bool same = std::memcmp(digest, Options().login_digest, sizeof digest) == 0;
  WipeMemory(digest, sizeof digest);
  if (!same) {
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s\n", "Invalid password!");
    return 1;
  }
  std::printf("\n");
  Password fresh;
  // ReadNewPassword's nonzero result is passed on as it is, and the password in force does not
  // change.
  if (int r = ReadNewPassword(fresh.text, sizeof fresh.text); r != 0) return r;
  rv = DSetUserParam(session, UP_PASSWORD, fresh.text, static_cast<uint32_t>(std::strlen(fresh.text)), 0);
  if (rv != 0) {
    PrintLibError("Error changing user password.", rv);
    return rv;
  }
  // The next "My Password" checks the password in force now.
  RememberLoginPassword(session, fresh.text);
  std::printf("\n\n%s\n\n", "Password changed successfully.");
  return 0;
}

// ---- Password policy --------------------------------------------------------------------------------

int32_t EditPasswordPolicy(HSESSIONCTX session, PWD_SEC_POLICY* policy) {
  // Ties each question to the byte it changes inside the caller's policy, so a single loop can ask
  // them in order.
  struct Field {
    const char* prompt;
    uint8_t* byte;
  } fields[] = {
      {"Minimal length (8-16): ", &policy->min_length},
      {"Number of special characters : ", &policy->min_special},
      {"Number of uppercase characters : ", &policy->min_upper},
      {"Number of lowercase characters : ", &policy->min_lower},
      {"Number of invalid logins before block (0 for disabled): ", &policy->max_invalid_logins},
      {"Number of days for expiration (0 for disabled) : ", &policy->expiry_days},
  };
  for (const Field& f : fields) {
    // The present value is the starting point, and it stays when ReadDecimal returns nonzero. The
    // caller must therefore pass a policy that was already read from the HSM.
    int32_t value = *f.byte;
    if (ReadDecimal(f.prompt, &value) == 0) *f.byte = static_cast<uint8_t>(value);
  }
  policy->reserved = 0;
  int32_t rv = DAdmOperation(session, AO_SET_PWD_SEC_POLICY, policy, sizeof *policy, 0);
  if (rv != 0) PrintLibError("Error defining Password Policy.", rv);
  return rv;
}

int32_t PasswordPolicyItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  PWD_SEC_POLICY policy{};
  // Besides printing, this fills `policy` with the current values that the editing starts from. If
  // it fails, there is nothing to edit and the screen ends.
  int32_t rv = ShowPasswordPolicy(session, &policy, 0);
  if (rv != 0) return rv;
  std::printf("\n");
  if (AskYesNoDefault("Do you want to edit it (y/[n]): ", 0) != 1) return 0;
  std::printf("\n");
  rv = EditPasswordPolicy(session, &policy);
  if (rv != 0) return rv;
  std::printf("\n%s\n", "Policy changed successfully.");
  return 0;
}

}  // namespace

// Reads the policy into the caller's record and prints it, with long labels for style 0 and short
// right-aligned ones for any other value. On failure the error is already printed and no values
// are shown.
int32_t ShowPasswordPolicy(HSESSIONCTX session, PWD_SEC_POLICY* policy, int style) {
  int32_t rv = DAdmOperation(session, AO_GET_PWD_SEC_POLICY, policy, sizeof *policy, 0);
  if (rv != 0) {
    PrintLibError("Error recovering Password Policy.", rv);
    return rv;
  }
  // The order must match both label tables, since one index picks value and label. A new field
  // needs an entry in all three.
  const uint8_t values[] = {policy->min_length, policy->min_special, policy->min_upper,
                            policy->min_lower,  policy->max_invalid_logins, policy->expiry_days};
  static const char* const kLong[] = {"Minimal length : ",
                                      "Number of special characters : ",
                                      "Number of uppercase characters : ",
                                      "Number of lowercase characters : ",
                                      "Number of invalid logins before block (0 for disabled): ",
                                      "Number of days for expiration (0 for disabled) : "};
  static const char* const kShort[] = {"Minimal Lenght",  "Special Chars",  "Uppercase Chars",
                                       "Lowercase Chars", "Invalid Logins", "Days to expire"};
  for (size_t i = 0; i < std::size(values); ++i) {
    if (style == 0) {
      std::printf("%s%u\n", kLong[i], values[i]);
    } else {
      std::printf("%17s : %u\n", kShort[i], values[i]);
    }
  }
  return 0;
}

// Connects the handler names to the item functions, which are invisible outside this translation
// unit.
REGISTER_CONSOLE_HANDLER("users.list", ListUsersItem);
REGISTER_CONSOLE_HANDLER("users.create", CreateUserItem);
REGISTER_CONSOLE_HANDLER("users.remove", RemoveUserItem);
REGISTER_CONSOLE_HANDLER("users.attributes", UserAttributesItem);
REGISTER_CONSOLE_HANDLER("users.my_password", MyPasswordItem);
REGISTER_CONSOLE_HANDLER("users.password_policy", PasswordPolicyItem);

}  // namespace kelcon
