// The CSP settings file `zubera_hsm_csp.ini` and its in-memory image `CConfigBag`, shared by the provider
// and the agent (static target qelvocsp_config).
//
//   qelvocsp::CConfigBag &bag = qelvocsp::config_bag_instance();  // the process's image, read on first use
//   if (!bag.loaded()) fail();
//   connect(bag.host, bag.port, bag.usr, bag.pwd);                // pwd is the plain password in memory
//   bag.add_container("my-container", nullptr, AT_SIGNATURE);     // one change, written at once
//
//   qelvocsp::CConfigBag mine("/path/to/file.ini");               // an image of any file (agent, tests)
//   mine.read_config_bag();
//
// The file: section [general] with sixteen keys, section [containers] with one "name=signature;exchange"
// line per container (at most 128 are used). Where it is: $HSM_CSP_SETTINGS; otherwise a
// "zubera_hsm_csp.ini" in the current folder when it is a regular file of the effective user that no one
// else may write; otherwise $XDG_CONFIG_HOME/ZuberaNetworks/zubera_hsm_csp.ini.
//
// Sharing: the provider in many processes, the agent and the assistant all write this file. Each container
// change locks the file, reads it afresh, applies only its own change, writes the file whole (mode 0600)
// and takes the file's container table as its own; nothing is written at process exit. The general
// settings are read once; readers of them take no lock. The container table has a lock of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace qelvocsp {

inline constexpr int kContainerSlots = 128;
inline constexpr const char *kCspIniName = "zubera_hsm_csp.ini";
inline constexpr const char *kCspSettingsEnv = "HSM_CSP_SETTINGS";

struct ContainerEntry {
  char name[256];           // empty: a free slot
  char exchange_key[81];    // AT_KEYEXCHANGE
  char signature_key[81];   // AT_SIGNATURE
};

// The longest container name the table keeps whole. A longer one is refused when a container is made or
// renamed, never cut: a cut name would never be found again under the name it was made with.
inline constexpr size_t kMaxContainerName = sizeof(ContainerEntry::name) - 1;
inline bool container_name_fits(const char *name) {
  return name != nullptr && std::strlen(name) <= kMaxContainerName;
}

class CConfigBag {
 public:
  struct Options {
    // The agent's override: with HSM_LOG_DEBUG naming a folder, log level 2 into <folder>/qelvocsp.log.
    bool log_debug_override = false;
  };

  // Defaults; nothing is read yet.
  explicit CConfigBag(std::string path, Options options);
  explicit CConfigBag(std::string path) : CConfigBag(std::move(path), Options{}) {}
  CConfigBag(const CConfigBag &) = delete;
  CConfigBag &operator=(const CConfigBag &) = delete;

  // Reads both sections; the result is also what loaded() answers from then on. A key that the file does
  // not have keeps the value the object had.
  bool read_config_bag();
  // The sixteen general settings as a new object has them, and an empty container table; nothing is
  // written. The agent does this before it reads the file again, so that a key removed from the file meanwhile
  // does not keep its old value.
  void reset_to_defaults();
  // Writes the sixteen general settings (the password in its stored form) and the container table, in one
  // change of the file. Meant for an image that was just read (the agent's settings dialog) or a new file.
  bool write();
  // Writes the sixteen general settings only, leaving the container table on file as other processes left
  // it (the agent's settings dialog).
  bool write_general();
  // The settings at level 1, after the caller line.
  void Log() const;

  bool loaded() const { return loaded_; }
  const std::string &path() const { return path_; }
  // Why a settings file in the current folder was passed over ("" when none was).
  std::string ignored_local_file;

  // ---- Containers. Key specs: 1 (AT_KEYEXCHANGE) the exchange key, 2 (AT_SIGNATURE) the signature key.
  // The first slot whose name equals `name` (case-sensitive); "" finds the first free slot. Slot and key
  // name may be null.
  bool find_container(const char *name, uint32_t key_spec, int *slot, std::string *key_name) const;
  // The n-th container in table order (free slots skipped); false when there is none.
  bool nth_container(int n, uint32_t key_spec, std::string *name, std::string *key_name) const;
  // Each change below is applied to the file as it is now and written at once; false (table unchanged)
  // when the container exists (add) or is missing (set), no slot is free, a new name does not fit
  // (container_name_fits), or the file cannot be written.
  // Removing a container that is not there succeeds.
  bool add_container(const char *name, const char *key_name, uint32_t key_spec);
  bool set_container_key(const char *name, const char *key_name, uint32_t key_spec);
  bool remove_container(const char *name);
  // Gives a container a new name in one change, keeping its slot and both key names; false when `name` is
  // missing or `new_name` is taken.
  bool rename_container(const char *name, const char *new_name);
  // A copy of one slot (tests, the agent's containers dialog).
  ContainerEntry container(int slot) const;
  // Puts an entry in a slot of the in-memory table only; write() stores it.
  void set_container_slot(int slot, const ContainerEntry &entry);

  // ---- General settings, in the file's order of widths (texts cut to their field); defaults as
  // reset_to_defaults() sets them.
  char usr[33];
  char pwd[65];  // the plain password (at most 32 bytes); stored form only in the file
  char host[130];
  int32_t port;
  int32_t timeout;
  int32_t debug;
  int32_t retpd;
  char log_path[260];
  int32_t show_dlg;
  int32_t enc_section;
  int32_t spb_mode;
  int32_t keep_alive;
  int32_t sess_timeout;
  int32_t auto_reconnect;
  int32_t efs_check;
  int32_t thread_safe;

 private:
  struct Table;
  bool change_containers(const char *what, bool (*apply)(Table &, const char *, const char *, uint32_t),
                         const char *name, const char *key_name, uint32_t key_spec);
  void apply_overrides();
  bool write_file(bool with_containers);

  std::string path_;
  Options options_;
  bool loaded_ = false;
  mutable std::mutex table_mutex_;
  ContainerEntry containers_[kContainerSlots];
};

// The process-wide image: made on first use with csp_ini_path() and read at once. Never destroyed and never
// written at exit.
CConfigBag &config_bag_instance();

// Where the settings file is (worked out once per process), and the rule itself for a given current folder.
const std::string &csp_ini_path();
std::string choose_csp_ini_path(const std::string &current_folder, std::string *ignored_why);
// $XDG_STATE_HOME/ZuberaNetworks/log/QX_HsmCsp.log ("" when there is no home folder), worked out once.
const std::string &default_csp_log_path();

}  // namespace qelvocsp
