// The rules of the client-library settings dialog (122): the user's environment values that the library
// reads (legacy names, prefix KORVAL_) and the server-list file of load balancing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelagent {

// The twelve values the dialog edits, in the order "Salvar" writes them.
inline constexpr const char *kClientValueNames[] = {
    "KORVAL_LOAD_BALANCE_LIST",   "KORVAL_LOAD_BALANCE_LIST_DISABLED", "KORVAL_LOG_LEVEL",
    "KORVAL_LOG_PATH",            "KORVAL_LOG_FLUSH",                  "KORVAL_DISABLE_SESSION_CACHE",
    "KORVAL_BALANCE_SUSPEND_TIME", "KORVAL_MAX_SOCKET_RETRIES",        "KORVAL_MAX_CONNECT_RETRIES",
    "KORVAL_MAX_SSL_CONNECT_RETRIES", "KORVAL_SEND_TIMEOUT",           "KORVAL_RECV_TIMEOUT",
};

// The server list: at most 16 rows of an address (or host name) of at most 63 characters without blanks.
inline constexpr size_t kMaxServers = 16;
inline constexpr size_t kMaxServerText = 63;
// The retry counts the library keeps (it takes 3 in place of anything above 16).
inline constexpr int kMinRetries = 3;
inline constexpr int kMaxRetries = 16;

struct ClientForm {
  bool balancing = false;
  std::string list_path;
  int log_level = 2;  // LogLevelEntry: 0 "0", 1 "3", 2 "1000"
  std::string log_path;
  bool log_flush = false;
  std::string suspend_time;
  bool session_cache = true;
  int retries = kMinRetries;
  std::string send_timeout;
  std::string recv_timeout;
  std::vector<std::string> servers;
};

// A value of the user's environment (nullopt when absent).
using ValueReader = std::function<std::optional<std::string>(std::string_view name)>;
// Sets a value (an empty one removes it); false when it could not be stored.
using ValueWriter = std::function<bool(std::string_view name, std::string_view value)>;

// The form as the dialog opens it: the values (or their defaults), and the rows of the list file.
ClientForm LoadClientForm(const ValueReader &read);

// The rows of a list file: each line an address token and a decimal port (the port is not shown); lines that
// do not read so are passed over; at most 16 rows.
std::vector<std::string> ParseServerList(std::string_view text);
// Every row as the address, a blank and 4433, rows separated by "\n", no line feed after the last.
std::string FormatServerList(const std::vector<std::string> &rows);
// A row the list file can hold (not empty, no blank or control character, at most 63 characters).
bool IsUsableServer(const std::string &row);

// "Salvar": writes the list file (whole, by rename), then the values in their order, stopping at the first
// failure. True when everything was written.
bool SaveClientForm(const ClientForm &form, const ValueWriter &write);

// The defaults the dialog shows: the list file <AppData>/ZuberaNetworks/zubera_hsm_lbalance.ini and the
// library's log <LocalAppData>/ZuberaNetworks/log/qelvolib.log.
std::string DefaultServerListPath();
std::string DefaultLibraryLogPath();

// The twelve values of the user's environment store set into this process's environment (absent ones are
// removed from it), so that what the agent starts from now on sees them.
void ApplyClientEnvironment(const ValueReader &read);

}  // namespace kelagent
