// The CSP settings object: reading the file, writing it, and the container table.
#include "qelvocsp/config_bag.h"

#include "places/places.h"
#include "qelvo_common/ini_file.h"
#include "qelvo_common/stored_password.h"
#include "qelvocsp/csp_log.h"
#include "qelvocsp/text_field.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qelvocsp {
namespace ini = qelvo::ini;

namespace {

// Holds the provider's connection, logging and container settings in memory, backed by an INI
// file. read_config_bag loads the general section into plain fields, decodes the stored password
// in place and fills the container table; write and write_general save them again. Container
// changes run the other way round: change_containers edits the table found in the file and copies
// it to memory only once the file is saved. table_mutex_ guards the container table, not the plain
// fields. The path is chosen once per process, and config_bag_instance builds the shared object
// from it on first use.
constexpr uint32_t kExchange = 1;   // AT_KEYEXCHANGE
constexpr uint32_t kSignature = 2;  // AT_SIGNATURE
// The private-profile reader's buffer of 32 768 bytes: a section of this many characters or more did not fit.
constexpr size_t kSectionBufferLimit = 32766;

template <size_t N>
void ClearField(char (&field)[N]) {
  // explicit_bzero is used since the compiler may drop a plain memset of a buffer that is not read
  // again, and one of these fields holds the password.
  explicit_bzero(field, N);
}

// A decimal number as the private-profile reader gives it: its leading number, 0 when there is none, held
// to 32 bits.
int32_t ParseNumber(const std::string &text) {
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  // strtoll stops at the first non-digit, so "12abc" gives 12, and it saturates at the 64-bit
  // limits; the clamp then narrows that, so "99999999999" becomes 2147483647 instead of wrapping.
  return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// A key_spec other than the two constants yields an empty name rather than an error, so callers
// can look up a container without asking for a key.
const char *KeyOf(const ContainerEntry &e, uint32_t key_spec) {
  return key_spec == kExchange ? e.exchange_key : key_spec == kSignature ? e.signature_key : "";
}

ContainerEntry EmptyEntry() {
  ContainerEntry e;
  // An all-zero entry is what marks a slot as free: the rest of the code tests name[0] for NUL.
  std::memset(&e, 0, sizeof e);
  return e;
}

std::string Parent(const std::string &path) {
  size_t slash = path.rfind('/');
  // A path without a slash lies in the current folder, and a file directly under the root keeps
  // its slash: "/a.ini" gives "/", "/x/a.ini" gives "/x".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

// The container table as the file holds it: the first 128 lines fill the slots in order; further lines are
// kept only so that a change does not drop them from the file.
struct CConfigBag::Table {
  ContainerEntry slots[kContainerSlots];
  ini::Section beyond;

  Table() {
    for (ContainerEntry &e : slots) e = EmptyEntry();
  }

  // Expects a newly built Table: it fills from slot 0 and appends to beyond, without clearing what
  // an earlier call left.
  void Fill(const ini::Section &lines) {
    size_t i = 0;
    for (const ini::Entry &line : lines) {
      if (i == kContainerSlots) {
        beyond.push_back(line);
        continue;
      }
      ContainerEntry &e = slots[i++];
      CopyText(e.name, line.key);
      // A value is the signature key, a semicolon, then the exchange key: "s1;x1" gives "s1" and
      // "x1". Without a semicolon the whole value is the signature key and the exchange key is
      // empty. Only the first semicolon splits, so "a;b;c" gives "a" and "b;c".
      size_t semicolon = line.value.find(';');
      std::string_view value = line.value;
      CopyText(e.signature_key, value.substr(0, semicolon));
      CopyText(e.exchange_key, semicolon == std::string::npos ? std::string_view() : value.substr(semicolon + 1));
    }
  }

  // Free slots are skipped, so gaps vanish in the file. With slots 0 and 2 in use two lines are
  // written, and the next Fill puts them in slots 0 and 1; a slot number therefore need not
  // survive a reload.
  ini::Section Lines() const {
    ini::Section lines;
    for (const ContainerEntry &e : slots) {
      if (e.name[0] != '\0') lines.push_back({e.name, std::string(e.signature_key) + ";" + e.exchange_key});
    }
    lines.insert(lines.end(), beyond.begin(), beyond.end());
    return lines;
  }

  // The comparison is exact and case-sensitive. As free slots have an empty name, searching for
  // the empty name finds the first free slot.
  int Find(const char *name) const {
    for (int i = 0; i < kContainerSlots; ++i) {
      if (std::strcmp(slots[i].name, name) == 0) return i;
    }
    return -1;
  }
};

// Sets defaults only; the file is not touched until read_config_bag is called.
CConfigBag::CConfigBag(std::string path, Options options) : path_(std::move(path)), options_(options) {
  reset_to_defaults();
}

void CConfigBag::reset_to_defaults() {
  ClearField(usr);
  ClearField(pwd);
  ClearField(host);
  ClearField(log_path);
  port = 4433;
  timeout = 0;
  debug = 1000;
  retpd = 300;
  show_dlg = 0;
  enc_section = 1;
  spb_mode = 0;
  keep_alive = 0;
  sess_timeout = 240;
  auto_reconnect = 1;
  efs_check = 0;
  thread_safe = 0;
  // The lock covers only the container table; the fields above are set without it.
  std::lock_guard<std::mutex> lock(table_mutex_);
  for (ContainerEntry &e : containers_) e = EmptyEntry();
}

void CConfigBag::apply_overrides() {
  // The default path only fills a gap, so a log_path from the file wins over it. The environment
  // variable below replaces both log_path and debug, whatever the file said.
  if (log_path[0] == '\0') CopyText(log_path, default_csp_log_path());
  if (!options_.log_debug_override) return;
  const char *dir = std::getenv("HSM_LOG_DEBUG");
  if (dir == nullptr) return;
  debug = kLogDebug;
  CopyText(log_path, std::string(dir) + "/qelvocsp.log");
}

bool CConfigBag::read_config_bag() {
  static const char *const kReader = "read_config_bag";
  // Cleared first so that a failed reload does not leave the object marked as loaded. On failure
  // the fields and the container table keep their earlier values, apart from the overrides.
  loaded_ = false;
  ini::Document doc;
  ini::Status status = ini::ReadFile(path_, &doc);
  std::optional<ini::Section> general;
  if (status == ini::Status::kOk) general = doc.GetSection("general");
  size_t section_size = 0;
  if (general) {
    // Counts each line as key, equals sign, value and terminator: port=4433 takes 4 + 1 + 4 + 1 =
    // 10. A missing, empty or too long section ends the load.
    for (const ini::Entry &e : *general) section_size += e.key.size() + 1 + e.value.size() + 1;
  }
  if (section_size == 0 || section_size >= kSectionBufferLimit) {
    log_write(kLogError, "[%s] cannot load config-bag file (Unable to continue)", "read_ini_section");
    apply_overrides();
    return false;
  }

  for (const ini::Entry &e : *general) {
    const std::string &k = e.key, &v = e.value;
    // A key that is absent leaves its field as it was, which is the default on a first load.
    // Unknown keys are ignored, and if a key comes up twice the later one wins.
    if (k == "usr") CopyText(usr, v);
    else if (k == "pwd") CopyText(pwd, v);
    else if (k == "host") CopyText(host, v);
    else if (k == "port") port = ParseNumber(v);
    else if (k == "timeout") timeout = ParseNumber(v);
    else if (k == "debug") debug = ParseNumber(v);
    else if (k == "retpd") retpd = ParseNumber(v);
    else if (k == "log_path") CopyText(log_path, v);
    else if (k == "show_dlg") show_dlg = ParseNumber(v);
    else if (k == "enc_section") enc_section = ParseNumber(v);
    else if (k == "spb_mode") spb_mode = ParseNumber(v);
    else if (k == "keep_alive") keep_alive = ParseNumber(v);
    else if (k == "sess_timeout") sess_timeout = ParseNumber(v);
    else if (k == "auto_reconnect") auto_reconnect = ParseNumber(v);
    else if (k == "efs_check") efs_check = ParseNumber(v);
    else if (k == "thread_safe") thread_safe = ParseNumber(v);
  }
  // Must follow the loop, since it looks at the log_path just read and may replace debug as well.
  apply_overrides();
  log_write(kLogInfo, "[%s] CSP Params - Timeout: %d, Debug: %d, Dlg: %d, Enc: %d, Log: '%s', SPB mode: %d", kReader,
            timeout, debug, show_dlg, enc_section, log_path, spb_mode);

  static const char *const kDecode = "decode_hsm_info";
  // Missing user, host or password is reported but does not fail the load; the caller still gets
  // true.
  if (usr[0] == '\0') log_write(kLogError, "[%s] Missing %s UserID", kDecode, "Master");
  if (host[0] == '\0') log_write(kLogError, "[%s] Missing %s Host Name", kDecode, "Master");
  // Up to here pwd holds the stored form from the file; after this block it holds the plain
  // password or nothing.
  if (pwd[0] != '\0') {
    std::optional<std::string> plain;
    if (auto key = qelvo::InstallationStoredPasswordKey()) {
      plain = qelvo::DecodeStoredPassword(pwd, *key);
      explicit_bzero(key->data(), key->size());
    } else {
      log_write(kLogError, "[%s] %s User Pwd cannot be read: the installation has no stored-password key", kDecode,
                "Master");
    }
    // Cleared before the result is known, so that when there is no key or decoding fails the
    // encoded text is not left behind to be used as a password.
    ClearField(pwd);
    if (plain) {
      CopyText(pwd, *plain);
      explicit_bzero(plain->data(), plain->size());
    }
  }
  if (pwd[0] == '\0') log_write(kLogError, "[%s] Missing %s User Pwd", kDecode, "Master");
  log_write(kLogInfo, "[%s] %s Params - Addr: '%s', Port: %d, User: '%s', Pwd: '%s'", "log_hsm_params", "Master", host,
            port, usr, "");

  // The table is built apart and copied in one step under the lock, so other threads do not see it
  // half filled. A file without a containers section empties the table in memory.
  Table table;
  if (auto lines = doc.GetSection("containers")) table.Fill(*lines);
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    std::memcpy(containers_, table.slots, sizeof containers_);
  }
  loaded_ = true;
  return true;
}

// Replaces the file's first 128 container lines with the table in memory.
bool CConfigBag::write() { return write_file(true); }

// Leaves the containers section alone, so container changes that other processes have saved stay
// in the file.
bool CConfigBag::write_general() { return write_file(false); }

bool CConfigBag::write_file(bool with_containers) {
  std::string stored;
  // An empty password needs no key and is written as an empty value. Otherwise, without a key or
  // an encoded form, the write stops here, before the file is touched.
  if (pwd[0] != '\0') {
    auto key = qelvo::InstallationStoredPasswordKey();
    std::optional<std::string> encoded;
    if (key) {
      encoded = qelvo::EncodeStoredPassword(pwd, *key);
      explicit_bzero(key->data(), key->size());
    }
    if (!encoded) {
      log_write(kLogError, "[%s] cannot write config-bag file (Unable to continue)", "write_ini_section");
      log_write(kLogError, "[%s] Failed while saving configuration!", "CConfigBag::write");
      return false;
    }
    stored = std::move(*encoded);
  }
  const std::pair<const char *, std::string> general[] = {
      {"usr", usr},
      {"pwd", stored},
      {"host", host},
      {"port", std::to_string(port)},
      {"timeout", std::to_string(timeout)},
      {"debug", std::to_string(debug)},
      {"retpd", std::to_string(retpd)},
      {"log_path", log_path},
      {"show_dlg", std::to_string(show_dlg)},
      {"enc_section", std::to_string(enc_section)},
      {"efs_check", std::to_string(efs_check)},
      {"spb_mode", std::to_string(spb_mode)},
      {"keep_alive", std::to_string(keep_alive)},
      {"sess_timeout", std::to_string(sess_timeout)},
      {"auto_reconnect", std::to_string(auto_reconnect)},
      {"thread_safe", std::to_string(thread_safe)},
  };
  Table table;
  {
    // Takes a snapshot so that the lock is not held during the file work below.
    std::lock_guard<std::mutex> lock(table_mutex_);
    std::memcpy(table.slots, containers_, sizeof containers_);
  }
  qelvo::places::MakeFolders(Parent(path_));
  ini::Status result = ini::Status::kOk;
  // The callback can only return true or false, so the reason for a failed Set or SetSection
  // leaves through result; that is why both result and status are checked afterwards.
  ini::Status status = ini::Update(path_, ini::Privacy::kSecret, [&](ini::Document &doc) {
    for (const auto &[key, value] : general) {
      if ((result = doc.Set("general", key, value)) != ini::Status::kOk) return false;
    }
    if (!with_containers) return true;
    // Lines beyond the 128th are kept: this process never saw them.
    Table on_file;
    if (auto lines = doc.GetSection("containers")) on_file.Fill(*lines);
    table.beyond = on_file.beyond;
    result = doc.SetSection("containers", table.Lines());
    return result == ini::Status::kOk;
  });
  explicit_bzero(stored.data(), stored.size());
  if (status != ini::Status::kOk || result != ini::Status::kOk) {
    log_write(kLogError, "[%s] cannot write config-bag file (Unable to continue)", "write_ini_section");
    log_write(kLogError, "[%s] Failed while saving configuration!", "CConfigBag::write");
    return false;
  }
  return true;
}

// Writes the settings and the occupied slots to the log; the password is left out of the line.
void CConfigBag::Log() const {
  log_caller();
  if (!ignored_local_file.empty()) {
    log_write(kLogInfo, "[%s] %s in the current folder ignored: %s", "CConfigBag::Log", kCspIniName,
              ignored_local_file.c_str());
  }
  log_write(kLogInfo,
            "[%s] file: '%s', usr: '%s', host: '%s', port: %d, timeout: %d, debug: %d, retpd: %d, log_path: '%s', "
            "show_dlg: %d, enc_section: %d, spb_mode: %d, keep_alive: %d, sess_timeout: %d, auto_reconnect: %d, "
            "efs_check: %d, thread_safe: %d",
            "CConfigBag::Log", path_.c_str(), usr, host, port, timeout, debug, retpd, log_path, show_dlg, enc_section,
            spb_mode, keep_alive, sess_timeout, auto_reconnect, efs_check, thread_safe);
  // Held while log_write takes the log's own mutex, so the order is table first, then log. Logging
  // code that called back into the table would deadlock.
  std::lock_guard<std::mutex> lock(table_mutex_);
  for (const ContainerEntry &e : containers_) {
    if (e.name[0] != '\0') {
      log_write(kLogInfo, "[%s] container: '%s', ksig: '%s', kexc: '%s'", "CConfigBag::Log", e.name, e.signature_key,
                e.exchange_key);
    }
  }
}

// On a miss slot and key_name stay untouched, unlike nth_container, which clears its outputs. A
// null name is treated as empty and so matches the first free slot.
bool CConfigBag::find_container(const char *name, uint32_t key_spec, int *slot, std::string *key_name) const {
  std::lock_guard<std::mutex> lock(table_mutex_);
  for (int i = 0; i < kContainerSlots; ++i) {
    if (std::strcmp(containers_[i].name, name != nullptr ? name : "") != 0) continue;
    if (slot != nullptr) *slot = i;
    if (key_name != nullptr) *key_name = KeyOf(containers_[i], key_spec);
    return true;
  }
  return false;
}

bool CConfigBag::nth_container(int n, uint32_t key_spec, std::string *name, std::string *key_name) const {
  std::lock_guard<std::mutex> lock(table_mutex_);
  for (const ContainerEntry &e : containers_) {
    // n counts occupied slots from zero, and the decrement runs only for those. With slots 0 and 2
    // in use and n = 1, slot 0 lowers n to 0, slot 1 is skipped without counting, and slot 2 is
    // returned.
    if (e.name[0] == '\0' || n-- > 0) continue;
    if (name != nullptr) *name = e.name;
    if (key_name != nullptr) *key_name = KeyOf(e, key_spec);
    return true;
  }
  if (name != nullptr) name->clear();
  if (key_name != nullptr) key_name->clear();
  return false;
}

// Returns a copy, so the caller can use it after the lock is released; a slot out of range gives
// an empty entry.
ContainerEntry CConfigBag::container(int slot) const {
  std::lock_guard<std::mutex> lock(table_mutex_);
  return slot >= 0 && slot < kContainerSlots ? containers_[slot] : EmptyEntry();
}

// Changes memory only: the file follows at the next write(), and a successful change_containers or
// reload before that overwrites the slot. A slot out of range is ignored.
void CConfigBag::set_container_slot(int slot, const ContainerEntry &entry) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  if (slot >= 0 && slot < kContainerSlots) containers_[slot] = entry;
}

// Shared path of the four container edits. apply is a plain function pointer, so the lambdas
// passed in cannot capture and get their values through the arguments; it returns false to leave
// the file as it is.
bool CConfigBag::change_containers(const char *what,
                                   bool (*apply)(Table &, const char *, const char *, uint32_t), const char *name,
                                   const char *key_name, uint32_t key_spec) {
  if (name == nullptr || name[0] == '\0') return false;
  qelvo::places::MakeFolders(Parent(path_));
  Table table;
  ini::Status result = ini::Status::kOk;
  ini::Status status = ini::Update(path_, ini::Privacy::kSecret, [&](ini::Document &doc) {
    // Starts from the file's table, not the one in memory, so containers added there by other
    // processes are kept.
    if (auto lines = doc.GetSection("containers")) table.Fill(*lines);
    if (!apply(table, name, key_name != nullptr ? key_name : "", key_spec)) return false;
    result = doc.SetSection("containers", table.Lines());
    return result == ini::Status::kOk;
  });
  // Memory is replaced only after the file is saved, and takes over the whole table, including
  // what others had changed in the file.
  if (status == ini::Status::kOk && result == ini::Status::kOk) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    std::memcpy(containers_, table.slots, sizeof containers_);
    return true;
  }
  // kUnchanged with a result of kOk means that apply refused, for example because the name was
  // taken; that returns false without an error in the log.
  if (status != ini::Status::kUnchanged || result != ini::Status::kOk) {
    log_write(kLogError, "[%s] cannot write config-bag file (Unable to continue): %s", what,
              ini::StatusText(result != ini::Status::kOk ? result : status));
  }
  return false;
}

// Fails if a slot already has this name or all 128 are in use. A key_spec that is neither exchange
// nor signature adds the container without a key.
bool CConfigBag::add_container(const char *name, const char *key_name, uint32_t key_spec) {
  if (!container_name_fits(name)) return false;
  return change_containers("add_container", [](Table &t, const char *n, const char *k, uint32_t spec) {
    if (t.Find(n) >= 0) return false;
    int slot = t.Find("");
    if (slot < 0) return false;
    ContainerEntry &e = t.slots[slot];
    CopyText(e.name, n);
    if (spec == kExchange) CopyText(e.exchange_key, k);
    if (spec == kSignature) CopyText(e.signature_key, k);
    return true;
  }, name, key_name, key_spec);
}

bool CConfigBag::set_container_key(const char *name, const char *key_name, uint32_t key_spec) {
  // Checked here because the lambda would otherwise change nothing and still report success.
  if (key_spec != kExchange && key_spec != kSignature) return false;
  return change_containers("set_container_key", [](Table &t, const char *n, const char *k, uint32_t spec) {
    int slot = t.Find(n);
    if (slot < 0) return false;
    if (spec == kExchange) CopyText(t.slots[slot].exchange_key, k);
    if (spec == kSignature) CopyText(t.slots[slot].signature_key, k);
    return true;
  }, name, key_name, key_spec);
}

// Removing a name that is not in the table counts as success, so the call can be repeated.
bool CConfigBag::remove_container(const char *name) {
  return change_containers("remove_container", [](Table &t, const char *n, const char *, uint32_t) {
    int slot = t.Find(n);
    if (slot >= 0) t.slots[slot] = EmptyEntry();
    return true;
  }, name, nullptr, 0);
}

// The new name travels in the key_name argument. The entry keeps its slot and both keys; a new
// name already in use is refused, even if it is the container's own.
bool CConfigBag::rename_container(const char *name, const char *new_name) {
  if (new_name == nullptr || new_name[0] == '\0' || !container_name_fits(new_name)) return false;
  return change_containers("rename_container", [](Table &t, const char *n, const char *to, uint32_t) {
    int slot = t.Find(n);
    if (slot < 0 || t.Find(to) >= 0) return false;
    CopyText(t.slots[slot].name, to);
    return true;
  }, name, new_name, 0);
}

// ---- Where the file is ----------------------------------------------------------------------------------

std::string choose_csp_ini_path(const std::string &current_folder, std::string *ignored_why) {
  if (ignored_why != nullptr) ignored_why->clear();
  // A non-empty environment variable wins and is returned as it stands, without the checks made on
  // the local file.
  const char *env = std::getenv(kCspSettingsEnv);
  if (env != nullptr && env[0] != '\0') return env;

  // A file in the current folder stands in for the user's own only when nobody else can have put it there.
  const std::string local = current_folder + "/" + kCspIniName;
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and the symbolic link test could never
  // match. When there is no such file, no reason is reported.
  if (lstat(local.c_str(), &st) == 0) {
    std::string why;
    // The first failed test gives the reason. The last one looks at the write bits of group and
    // others: mode 0664 & 022 leaves 020 and is refused, 0644 & 022 leaves 0 and passes.
    if (S_ISLNK(st.st_mode)) why = "it is a symbolic link";
    else if (!S_ISREG(st.st_mode)) why = "it is not a regular file";
    else if (st.st_uid != geteuid()) why = "it belongs to another user";
    else if ((st.st_mode & 022) != 0) why = "others may write it";
    if (why.empty()) return local;
    if (ignored_why != nullptr) *ignored_why = why;
  }
  return qelvo::places::ZuberaFile(qelvo::places::Folder::kAppData, kCspIniName);
}

namespace {

struct ChosenPath {
  std::string path;
  std::string ignored_why;
};

const ChosenPath &Chosen() {
  // Evaluated once, on first use, so a later change of folder or environment does not move the
  // file, and path and reason come from the same look. If getcwd fails, "." stands for the folder.
  static const ChosenPath chosen = [] {
    char cwd[PATH_MAX];
    ChosenPath c;
    c.path = choose_csp_ini_path(getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".", &c.ignored_why);
    return c;
  }();
  return chosen;
}

}  // namespace

const std::string &csp_ini_path() { return Chosen().path; }

// Called from apply_overrides while config_bag_instance may still be building its object, so it
// must not go through that function.
const std::string &default_csp_log_path() {
  static const std::string path = qelvo::places::ZuberaFile(qelvo::places::Folder::kLocalAppData, "log/QX_HsmCsp.log");
  return path;
}

CConfigBag &config_bag_instance() {
  // The object is never deleted, so threads that run until the process ends can still use it. The
  // result of the read is not checked here: after a failure callers get the defaults with the
  // overrides applied.
  static CConfigBag *bag = [] {
    auto *b = new CConfigBag(Chosen().path);
    b->ignored_local_file = Chosen().ignored_why;
    b->read_config_bag();
    return b;
  }();
  return *bag;
}

}  // namespace qelvocsp
