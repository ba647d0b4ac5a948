/*
 * Moves the client library's settings between the user's environment values, the server-list file
 * and the dialog's form. Loading reads the values through a callback, fills in defaults and then
 * parses the list file that the values name. Saving checks the servers, replaces the file and only
 * then stores the values, so a list path is not stored before its file is written. Copying the
 * stored values into the running process is a separate step that saving does not perform.
 */
#include "core/client_form.h"

#include "places/places.h"
#include "qelvo_common/new_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelagent {

namespace {

// An empty value counts as absent and gives the fallback.
std::string ValueOr(const ValueReader &read, std::string_view name, std::string fallback = "") {
  std::optional<std::string> v = read(name);
  return v && !v->empty() ? *v : fallback;
}

// Text that does not start with a number gives 0, so a missing flag reads as off.
long Number(const std::string &text) { return std::strtol(text.c_str(), nullptr, 10); }

}  // namespace

std::string DefaultServerListPath() {
  return qelvo::places::ZuberaFile(qelvo::places::Folder::kAppData, "zubera_hsm_lbalance.ini");
}

std::string DefaultLibraryLogPath() {
  return qelvo::places::ZuberaFile(qelvo::places::Folder::kLocalAppData, "log/qelvolib.log");
}

std::vector<std::string> ParseServerList(std::string_view text) {
  std::vector<std::string> rows;
  std::istringstream in{std::string(text)};
  std::string line;
  while (rows.size() < kMaxServers && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string address;
    long port = 0;
    // The port has to parse for the line to count, but it is dropped: "hsm1 4433" gives "hsm1",
    // while "hsm1" alone gives no row. An address that is too long is passed over, not cut.
    if (fields >> address >> port && address.size() <= kMaxServerText) rows.push_back(address);
  }
  return rows;
}

std::string FormatServerList(const std::vector<std::string> &rows) {
  std::string text;
  for (const std::string &row : rows) {
    if (!text.empty()) text += "\n";
    text += row + " 4433";
  }
  return text;
}

bool IsUsableServer(const std::string &row) {
  // The cast keeps bytes above 0x7F from being negative and so falling under the blank test.
  return !row.empty() && row.size() <= kMaxServerText &&
         std::none_of(row.begin(), row.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; });
}

ClientForm LoadClientForm(const ValueReader &read) {
  ClientForm f;
  std::string list = ValueOr(read, "KORVAL_LOAD_BALANCE_LIST");
  f.balancing = !list.empty();
  // The path is stored under one of two names, and which one is set tells whether balancing is on.
  // The second name keeps the path while it is off.
  f.list_path = !list.empty() ? list : ValueOr(read, "KORVAL_LOAD_BALANCE_LIST_DISABLED", DefaultServerListPath());
  std::string level = ValueOr(read, "KORVAL_LOG_LEVEL");
  // Any other level, or none, becomes entry 2: a stored "5" is shown as entry 2 and saved as
  // "1000".
  f.log_level = level == "0" ? 0 : level == "3" ? 1 : 2;
  f.log_path = ValueOr(read, "KORVAL_LOG_PATH", DefaultLibraryLogPath());
  f.log_flush = Number(ValueOr(read, "KORVAL_LOG_FLUSH")) != 0;
  f.suspend_time = ValueOr(read, "KORVAL_BALANCE_SUSPEND_TIME", "120");
  f.session_cache = Number(ValueOr(read, "KORVAL_DISABLE_SESSION_CACHE")) == 0;
  // The library takes 3 for anything outside 0..16, and so does the dialog.
  long retries = Number(ValueOr(read, "KORVAL_MAX_SOCKET_RETRIES", "3"));
  // A stored 2 or 17 therefore shows as 3, while 16 stays 16.
  f.retries = retries >= kMinRetries && retries <= kMaxRetries ? static_cast<int>(retries) : kMinRetries;
  f.send_timeout = ValueOr(read, "KORVAL_SEND_TIMEOUT");
  f.recv_timeout = ValueOr(read, "KORVAL_RECV_TIMEOUT");
  std::ifstream in(f.list_path, std::ios::binary);
  std::stringstream text;
  // A list file that cannot be opened leaves the text empty, and the form opens without servers.
  text << in.rdbuf();
  f.servers = ParseServerList(text.str());
  return f;
}

bool SaveClientForm(const ClientForm &form, const ValueWriter &write) {
  // Checked before anything is touched, so a bad row leaves the file and the values as they were.
  if (form.servers.size() > kMaxServers || !std::all_of(form.servers.begin(), form.servers.end(), IsUsableServer)) {
    return false;
  }
  // Every program of the user reads the list: a new file is 0644, an existing one keeps its mode.
  if (form.list_path.empty()) return false;
  size_t slash = form.list_path.rfind('/');
  if (slash != std::string::npos && slash > 0) qelvo::places::MakeFolders(form.list_path.substr(0, slash));
  mode_t mode = 0644;
  // The mask drops the file-type bits of st_mode and keeps the permission bits.
  if (struct stat st {}; stat(form.list_path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (!qelvo::WriteWholeFile(form.list_path, FormatServerList(form.servers), mode)) return false;
  const std::string retries = std::to_string(std::clamp(form.retries, kMinRetries, kMaxRetries));
  const std::pair<const char *, std::string> values[] = {
      {"KORVAL_LOAD_BALANCE_LIST", form.balancing ? form.list_path : ""},
      {"KORVAL_LOAD_BALANCE_LIST_DISABLED", form.balancing ? "" : form.list_path},
      {"KORVAL_LOG_LEVEL", form.log_level == 0 ? "0" : form.log_level == 1 ? "3" : "1000"},
      {"KORVAL_LOG_PATH", form.log_path},
      {"KORVAL_LOG_FLUSH", form.log_flush ? "1" : "0"},
      {"KORVAL_DISABLE_SESSION_CACHE", form.session_cache ? "0" : "1"},
      {"KORVAL_BALANCE_SUSPEND_TIME", form.suspend_time},
      {"KORVAL_MAX_SOCKET_RETRIES", retries},
      {"KORVAL_MAX_CONNECT_RETRIES", retries},
      {"KORVAL_MAX_SSL_CONNECT_RETRIES", retries},
      {"KORVAL_SEND_TIMEOUT", form.send_timeout},
      {"KORVAL_RECV_TIMEOUT", form.recv_timeout},
  };
  for (const auto &[name, value] : values) {
    // Nothing is rolled back: after a failure here the new list file and the values already
    // written stay.
    if (!write(name, value)) return false;
  }
  return true;
}

void ApplyClientEnvironment(const ValueReader &read) {
  for (const char *name : kClientValueNames) {
    std::optional<std::string> value = read(name);
    if (value && !value->empty()) {
      // Changes the environment of the whole process, so no other thread should be reading or
      // changing it meanwhile.
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
}

}  // namespace kelagent
