// "HSM - Replication" (node list, node messages, refresh, the cross check of every node's list) and
// "HSM - IP Filter" (state, entries). Success lines of these screens go to standard error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console_io.h"
#include "handlers.h"
#include "hsm/admin_family.h"
#include "menu.h"
#include "options.h"
#include "shared/screen.h"

namespace kelcon {

namespace {

// Carries out the replication and IP filter screens of the console, each a handler registered by
// name at the end. The add, delete and node-down screens differ only in kind and texts and share
// one question-and-send path; the node test sends the same message for an address picked from the
// list. The cross check logs in to the console's own HSM again, takes that HSM's node list as the
// reference, then opens a session to each listed node in turn and has it test its own list. The
// filter screens go through one library call whose operation code selects query, add, remove,
// enable or disable.
constexpr uint8_t kNodeTest = 1, kNodeDown = 2;
constexpr int32_t kNodePort = 4433;
// Used for both kinds of session the cross check opens: the first one and the one to each node.
constexpr uint32_t kNodeSessionFlags = ENCRYPTED_CONN | LB_BYPASS | CACHE_BYPASS;
// Capacity of the arrays handed to ReplicationNodes. The vectors that receive addresses are sized
// with it, so the two must change together.
constexpr size_t kMaxNodes = 255;

// The message goes to the HSM of `session`, which acts on `address`; the console itself makes no
// connection to that address.
int32_t SendNodeMessage(HSESSIONCTX session, uint8_t kind, uint32_t address) {
  // Value-initialised, so a field not set below is sent as zero.
  REPL_NODE_MSG message{};
  message.kind = kind;
  message.address = address;
  return DAdmOperation(session, AO_REPL_NODE_MESSAGE, &message, sizeof message, 0);
}

// Because the session's HSM is the one asked, the same address tested from two sessions gives two
// nodes' views of it. The cross check relies on this.
int32_t TestReplNode(HSESSIONCTX session, uint32_t address) { return SendNodeMessage(session, kNodeTest, address); }

// Asks for an address and sends one node message about it.
int32_t NodeMessageItem(HSESSIONCTX session, MenuItem* item, const char* prompt, uint8_t kind, const char* error,
                        const char* lead, const char* done) {
  PrintScreenHead(item);
  char text[16] = {};
  if (ReadInputLine(prompt, text, sizeof text) != 0) return PrintCancelled();
  uint32_t address = 0;
  // Text that does not parse ends the screen with 1 before anything is sent.
  if (!ParseIpv4(text, &address)) return 1;
  int32_t rv = SendNodeMessage(session, kind, address);
  if (rv != 0) {
    PrintLibError(error, rv);
    return rv;
  }
  // Standard output is buffered and standard error is not; without the flush the success line
  // could appear ahead of text printed earlier.
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s %s %s\n\n", lead, text, done);
  return 0;
}

int32_t ReplicationNodeAddItem(HSESSIONCTX session, MenuItem* item) {
  return NodeMessageItem(session, item, "Node IP Address to Add : ", REPL_NODE_ADD,
                         "Error adding IP to replication list.", "Replication Node IP", "successfully added.");
}

int32_t ReplicationNodeDeleteItem(HSESSIONCTX session, MenuItem* item) {
  return NodeMessageItem(session, item, "Node IP Address to Delete : ", REPL_NODE_REMOVE,
                         "Error removing IP to replication list.", "Replication Node IP", "successfully removed.");
}

int32_t ReplicationNodeDownItem(HSESSIONCTX session, MenuItem* item) {
  return NodeMessageItem(session, item, "Node Down IP Address : ", kNodeDown, "Error notifying node down IP.",
                         "Node Down notification of", "successfully sent.");
}

// The node list of a session's HSM ("Error recovering HSM info." when it cannot be read).
int32_t ReadNodeList(HSESSIONCTX session, std::vector<uint32_t>* list) {
  std::vector<uint8_t> block(HI_REPL_INFO_LEN);
  if (int32_t rv = GetReplInfo(session, block.data()); rv != 0) return rv;
  // Filled to full capacity first because ReplicationNodes writes into existing elements; the
  // resize then cuts the list to the number found. If the read fails, `list` keeps what it held.
  list->assign(kMaxNodes, 0);
  list->resize(ReplicationNodes(block.data(), list->data(), kMaxNodes));
  return 0;
}

int32_t ReplicationNodesListItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::vector<uint32_t> nodes;
  if (int32_t rv = ReadNodeList(session, &nodes); rv != 0) return rv;
  size_t count = nodes.size();
  std::printf("%s", "Node IP");
  std::printf("\n====================\n\n");
  for (size_t i = 0; i < count; ++i) std::printf("%s\n", DottedAddress(nodes[i]).c_str());
  if (count == 0) std::printf(" %s\n", "-");
  return 0;
}

int32_t ReplicationNodeTestItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::vector<uint32_t> nodes;
  if (int32_t rv = ReadNodeList(session, &nodes); rv != 0) return rv;
  size_t count = nodes.size();
  // Leaves before the question, since an empty list would give the impossible choice range 1 to 0.
  if (count == 0) {
    std::printf("\n%s\n\n", "There is no entry in the replication node list.");
    return 1;
  }
  std::printf("%s : \n", "Nodes");
  for (size_t i = 0; i < count; ++i) std::printf(" %d - %s\n", static_cast<int>(i + 1), DottedAddress(nodes[i]).c_str());
  std::printf("\n%s : ", "Node to test [choose number]");
  int choice = 0;
  if (int r = ReadOptionNumber(1, static_cast<int>(count), &choice); r != 0) {
    PrintCancelled();
    return r;
  }
  std::printf("\n");
  // The list is shown numbered from 1, so answer 3 means nodes[2]. ReadOptionNumber was given 1 to
  // count as its range, which keeps the index inside the list.
  uint32_t address = nodes[choice - 1];
  int32_t rv = TestReplNode(session, address);
  if (rv != 0) {
    PrintLibError("Error testing HSM IP.", rv);
    return rv;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s %s %s\n\n", "Connection to Replication Node IP", DottedAddress(address).c_str(),
               "successfully tested.");
  return 0;
}

int32_t ReplicationRefreshItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  // The default answer is no, and declining counts as a normal end: 0, with nothing sent.
  if (AskYesNoDefault("Update Replication Service (y/[n]):", 0) != 1) return 0;
  int32_t rv = DAdmOperation(session, AO_REPL_UPDATE, nullptr, 0, 0);
  if (rv != 0) {
    PrintLibError("Error updating replication HSM service.", rv);
    return rv;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", "Replication service updated successfully.");
  return 0;
}

// The credentials of a node login. The password and the one-time password live here only for the cross
// check and are wiped when it ends.
struct NodeLogin {
  // Reused for every node: the cross check changes only the host between logins, so user and
  // password are asked once.
  AUTH_DATA record{};
  // Up to 16 characters and a terminator. record.secret may point into this array, so the two must
  // live equally long; a copied NodeLogin would point into the other object's buffer.
  char otp[17] = {};
  NodeLogin() = default;
  NodeLogin(const NodeLogin&) = delete;
  NodeLogin& operator=(const NodeLogin&) = delete;
  // Being a destructor, it also covers the early returns of the cross check.
  ~NodeLogin() {
    WipeMemory(record.password, sizeof record.password);
    WipeMemory(otp, sizeof otp);
  }
};

// Opens a session to the record's node, asking for what the flags say: the library's result, or 1 with
// *cancelled set when a question was left empty.
int32_t OpenNodeSession(HSESSIONCTX* session, NodeLogin* login, bool ask_address, bool ask_user, bool ask_password,
                        bool ask_otp, bool* otp_used, uint32_t flags, bool* cancelled) {
  AUTH_DATA& record = login->record;
  *session = nullptr;
  *cancelled = false;
  // The cross check passes false here both times, having filled in the host itself.
  if (ask_address && ReadInputLine("HSM Zubera IP : ", record.host, sizeof record.host) != 0) {
    *cancelled = true;
    return PrintCancelled();
  }
  if (ask_user) {
    char user[17] = {};
    if (ReadInputLine("HSM User ID : ", user, sizeof user) != 0) {
      *cancelled = true;
      return PrintCancelled();
    }
    // Cleared first so that a shorter name leaves no tail of an earlier one.
    std::memset(record.user, 0, sizeof record.user);
    std::memcpy(record.user, user, std::strlen(user));
  }
  if (ask_password) {
    std::printf("%s :", "HSM User Password");
    char password[17] = {};
    int n = ReadPassword(password, sizeof password);
    std::printf("\n");
    // Must be tested before `n` is used as a length in the copy below.
    if (n == kPasswordCancelled) {
      *cancelled = true;
      return PrintCancelled();
    }
    std::memset(record.password, 0, sizeof record.password);
    std::memcpy(record.password, password, static_cast<size_t>(n));
    // The record now holds the password; the local copy is wiped at once and not left on the
    // stack.
    WipeMemory(password, sizeof password);
  }
  if (ask_otp) {
    // A previous node's code is removed before the next is read.
    WipeMemory(login->otp, sizeof login->otp);
    // An empty answer is no cancellation here: the login goes on with the password alone, and the
    // secret is reset so that no earlier code is sent.
    if (ReadInputLine("OTP [optional, ENTER for none] : ", login->otp, sizeof login->otp) == 0) {
      *otp_used = true;
      record.sub_mode = AUTH_SUBMODE_OTP;
      record.secret = login->otp;
      record.secret_len = static_cast<uint32_t>(std::strlen(login->otp));
    } else {
      *otp_used = false;
      record.sub_mode = AUTH_SUBMODE_PASSWORD;
      record.secret = nullptr;
      record.secret_len = 0;
    }
  }
  return DOpenSession(session, AUTH_USER_PWD_EX, &record, sizeof record, flags);
}

void PrintFail(int32_t code) { std::printf("%s. %s (%d)\n", "FAIL", GetLibErrorText(code), code); }

// Tests each node of `nodes` from `session`; true when all answered.
bool TestNodes(HSESSIONCTX session, const uint32_t* nodes, size_t count, int32_t* last) {
  // `*last` holds only the latest node's code, so the return value is what reveals an earlier
  // failure: codes 5 then 0 leave *last at 0 and return false. An empty list returns true and
  // leaves *last untouched.
  bool all_ok = true;
  for (size_t i = 0; i < count; ++i) {
    std::printf("  %s %s ", DottedAddress(nodes[i]).c_str(), "...");
    // The line has no line feed yet; flushing shows which node is being waited for.
    std::fflush(stdout);
    *last = TestReplNode(session, nodes[i]);
    if (*last == 0) {
      std::printf("%s\n", "OK");
    } else {
      PrintFail(*last);
      all_ok = false;
    }
  }
  return all_ok;
}

int32_t ReplicationCrossCheckItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  std::vector<uint32_t> nodes;
  if (int32_t rv = ReadNodeList(session, &nodes); rv != 0) return rv;
  size_t count = nodes.size();
  std::printf("%s", "Node List");
  if (count == 0) {
    std::printf(" %s\n", "-");
    return 0;
  }
  for (size_t i = 0; i < count; ++i) {
    if (i == 0) {
      std::printf(" %s\n", DottedAddress(nodes[i]).c_str());
    } else {
      std::printf("%12s%s\n", "", DottedAddress(nodes[i]).c_str());
    }
  }

  // The record the console itself logged in with; only its host is taken, while user and password
  // are asked anew.
  const AUTH_DATA& own = Options().token_login ? State().token_record : State().password_record;
  NodeLogin login;
  std::snprintf(login.record.host, sizeof login.record.host, "%s", own.host);
  login.record.port = kNodePort;
  login.record.sub_mode = AUTH_SUBMODE_PASSWORD;
  std::printf("\n%s\n", "Inform credential to contact the nodes :");
  bool otp_used = false;
  bool cancelled = false;
  HSESSIONCTX first = nullptr;
  int32_t rv = OpenNodeSession(&first, &login, false, true, true, true, &otp_used, kNodeSessionFlags, &cancelled);
  if (rv != 0) {
    // A cancelled question has already been reported by PrintCancelled, so no library error is
    // printed over it.
    if (!cancelled) PrintLibError("Error opening session.", rv);
    return rv;
  }
  bool error = false;
  // Replaces the list read through the console's session with the one seen under the new
  // credentials. From here on, this list and its count are the reference.
  rv = ReadNodeList(first, &nodes);
  if (rv != 0) {
    DCloseSession(&first, 0);
    return rv;
  }
  count = nodes.size();
  std::printf("\n%s %s (%s):\n\n", "Node", own.host, "this");
  // `|=` evaluates its right side even when `error` is already true. A short-circuiting `||` would
  // skip the remaining tests after the first failure.
  error |= !TestNodes(first, nodes.data(), count, &rv);
  DCloseSession(&first, 0);

  std::vector<uint8_t> node_block(HI_REPL_INFO_LEN);
  std::vector<uint32_t> node_list(kMaxNodes);
  for (size_t i = 0; i < count; ++i) {
    std::string address = DottedAddress(nodes[i]);
    std::snprintf(login.record.host, sizeof login.record.host, "%s", address.c_str());
    std::printf("\n%s %s :\n\n", "Node", address.c_str());
    HSESSIONCTX node = nullptr;
    // Kept apart from `otp_used`: leaving the code empty for one node must not stop the question
    // for the next.
    bool used = false;
    rv = OpenNodeSession(&node, &login, false, false, false, otp_used, &used, kNodeSessionFlags, &cancelled);
    if (rv != 0) {
      // An unreachable node is noted and the check moves on; no session was opened, so there is
      // none to close.
      PrintFail(rv);
      error = true;
      continue;
    }
    if (otp_used) std::printf("\n");
    uint32_t len = HI_REPL_INFO_LEN;
    int32_t final_flag = 0;
    // Read directly and not through ReadNodeList, so that a failure is printed under this node's
    // address and the loop continues.
    rv = DGetHsmInfo(node, &final_flag, HI_REPL_INFO, node_block.data(), &len, 0);
    if (rv != 0) {
      std::printf("%s : %s %s(%d)\n", address.c_str(), "Unable to recover replication node list.", "FAIL", rv);
      error = true;
    } else {
      size_t node_count = ReplicationNodes(node_block.data(), node_list.data(), kMaxNodes);
      error |= !TestNodes(node, node_list.data(), node_count, &rv);
      // Symmetry is judged by length: 3 nodes in the first list and 2 here print the warning.
      if (node_count != count) {
        std::printf("\n%s\n", "!! This HSM node list lacks symmetry with the first HSM !!");
        error = true;
      }
    }
    // Reached whether or not the node's list could be read, so each session that opened is closed
    // before the next node.
    DCloseSession(&node, 0);
  }
  std::printf("\n%s ", "Replication Cross Check finished.");
  if (error) std::printf("%s", "Error found, please verify node lists.");
  std::printf("\n");
  return rv;
}

// ---- IP filter --------------------------------------------------------------------------------------

int32_t ShowIpFilterState(HSESSIONCTX session) {
  uint32_t status = 0;
  // Listing with a null callback serves as a plain query: only `status` is used.
  int32_t rv = DIPFilterOperation(session, IP_FILTER_LIST, nullptr, nullptr, nullptr, nullptr, &status, 0);
  if (rv != 0) {
    PrintLibError("Error querying IP Filter status.", rv);
    return rv;
  }
  std::printf("\n%s\n\n", status != 0 ? "IP Filter is Enabled." : "IP Filter is Disabled.");
  return 0;
}

int32_t IpFilterEntryItem(HSESSIONCTX session, MenuItem* item, uint8_t operation) {
  PrintScreenHead(item);
  if (int32_t rv = ShowIpFilterState(session); rv != 0) return rv;
  char user[17] = {};
  // The result is ignored because an empty answer is allowed; user[0] decides below whether a user
  // or null is passed.
  ReadInputLine("User Id (optional, ENTER for none): ", user, sizeof user);
  char host[16] = {};
  if (ReadInputLine("Host IP: ", host, sizeof host) != 0) return PrintCancelled();
  // Parsed only to check the form; the library is given the text in `host`.
  uint32_t wire = 0;
  if (!ParseIpv4(host, &wire)) return 1;
  bool add = operation == IP_FILTER_ADD;
  uint32_t status = 0;
  int32_t rv = DIPFilterOperation(session, operation, user[0] != '\0' ? user : nullptr, host, nullptr, nullptr,
                                  &status, 0);
  if (rv != 0) {
    PrintLibError(add ? "Error adding host to IP Filter." : "Error removing host from IP Filter.", rv);
    return rv;
  }
  const char* done = add ? "successfuly added." : "successfuly removed.";
  std::fflush(stdout);
  if (user[0] != '\0') {
    std::fprintf(stderr, "\n%s%s, %s%s %s\n\n", "Entry IP: ", host, "user: ", user, done);
  } else {
    std::fprintf(stderr, "\n%s%s %s\n\n", "Entry IP: ", host, done);
  }
  return 0;
}

int32_t IpFilterAddItem(HSESSIONCTX session, MenuItem* item) { return IpFilterEntryItem(session, item, IP_FILTER_ADD); }

int32_t IpFilterRemoveItem(HSESSIONCTX session, MenuItem* item) {
  return IpFilterEntryItem(session, item, IP_FILTER_REMOVE);
}

int32_t PrintIpFilterEntry(const IP_FILTER_ENTRY* entry, uint32_t, void*, int32_t is_final) {
  // The closing call may carry no entry, so this test must come before `entry` is read.
  if (is_final || entry == nullptr) {
    std::printf("\n\n");
    return 0;
  }
  // strnlen bounds the copy to the array, so a field filled to its last byte without a terminator
  // is still read correctly.
  std::string host(entry->address, strnlen(entry->address, sizeof entry->address));
  std::string user(entry->user_id, strnlen(entry->user_id, sizeof entry->user_id));
  std::printf("%17s    %-17s\n", host.c_str(), user.c_str());
  return 0;
}

int32_t IpFilterListItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  if (int32_t rv = ShowIpFilterState(session); rv != 0) return rv;
  std::printf("%17s    %-17s\n", "Host IP", "User");
  std::printf("%s\n", std::string(41, '-').c_str());
  uint32_t status = 0;
  int32_t rv = DIPFilterOperation(session, IP_FILTER_LIST, nullptr, nullptr, PrintIpFilterEntry, nullptr, &status, 0);
  if (rv != 0) PrintLibError("Error listing IP Filter.", rv);
  return rv;
}

int32_t IpFilterStatusItem(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  uint32_t status = 0;
  int32_t rv = DIPFilterOperation(session, IP_FILTER_LIST, nullptr, nullptr, nullptr, nullptr, &status, 0);
  if (rv != 0) {
    PrintLibError("Error querying IP Filter status.", rv);
    return rv;
  }
  // Keeps the state from before the change, as `status` is passed to the library again. It selects
  // the opposite operation, and the last message is worded accordingly: enabled at first gives
  // "now disabled".
  bool enabled = status != 0;
  const char* question = enabled ? "IP Filter is currently Enabled, do you want disable it (y/[n])?"
                                 : "IP Filter is currently Disabled, do you want enable it (y/[n])?";
  if (AskYesNoDefault(question, 0) != 1) {
    std::printf("\n%s\n\n", enabled ? "IP Filter remains enabled." : "IP Filter remains disabled.");
    return 0;
  }
  rv = DIPFilterOperation(session, enabled ? IP_FILTER_DISABLE : IP_FILTER_ENABLE, nullptr, nullptr, nullptr, nullptr,
                          &status, 0);
  if (rv != 0) {
    PrintLibError("Error querying IP Filter status.", rv);
    return rv;
  }
  std::printf("\n%s\n\n", enabled ? "IP Filter is now disabled." : "IP Filter is now enabled.");
  return 0;
}

}  // namespace

// The handlers have internal linkage, so other source files reach them only through these
// registrations.
REGISTER_CONSOLE_HANDLER("replication.nodes_list", ReplicationNodesListItem);
REGISTER_CONSOLE_HANDLER("replication.nodes_add", ReplicationNodeAddItem);
REGISTER_CONSOLE_HANDLER("replication.nodes_delete", ReplicationNodeDeleteItem);
REGISTER_CONSOLE_HANDLER("replication.nodes_test", ReplicationNodeTestItem);
REGISTER_CONSOLE_HANDLER("replication.notify_node_down", ReplicationNodeDownItem);
REGISTER_CONSOLE_HANDLER("replication.refresh", ReplicationRefreshItem);
REGISTER_CONSOLE_HANDLER("replication.cross_check", ReplicationCrossCheckItem);
REGISTER_CONSOLE_HANDLER("ipfilter.add", IpFilterAddItem);
REGISTER_CONSOLE_HANDLER("ipfilter.remove", IpFilterRemoveItem);
REGISTER_CONSOLE_HANDLER("ipfilter.list", IpFilterListItem);
REGISTER_CONSOLE_HANDLER("ipfilter.status", IpFilterStatusItem);

}  // namespace kelcon
