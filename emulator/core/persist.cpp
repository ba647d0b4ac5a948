/*
 * Keeps the registered state sections in one file each under --state-dir and implements the
 * section for users and access tokens. Loading hands the bytes of each existing file to that
 * section's load function; saving asks each section for its bytes and replaces its file.
 * SaveSections and ReplaceSections move the same bytes through memory instead. Everything walks
 * the one list that RegisterStateSection fills.
 */
#include "core/persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <shared_mutex>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/emulator.h"
#include "core/hex.h"
#include "core/registry_internal.h"
#include "core/users.h"

namespace hsmemu {

REGISTER_HSM_OPTION("state-dir", "",
                    "folder that keeps users, tokens and other state across restarts (read at start, written at stop)");

namespace {

// A function-local static is built on first use, so registrations from other source files can run
// before this file's own globals are initialized.
std::vector<StateSectionSpec>& Sections() {
  static std::vector<StateSectionSpec> s;
  return s;
}

// Held across a whole SaveStateDir, because two saves at once would write to the same .tmp files.
std::mutex& SaveMutex() {
  static std::mutex m;
  return m;
}

std::string SectionPath(const std::string& dir, const char* name) { return dir + "/" + name + ".state"; }

// Writes a sibling .tmp file and renames it over path, so path holds either the old bytes or all
// the new ones. On failure the .tmp file is removed and the old file stays.
void WriteWhole(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp";
  // O_TRUNC discards what an interrupted run may have left in the .tmp file.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
  size_t off = 0;
  bool ok = true;
  while (off < bytes.size() && ok) {
    ssize_t w = write(fd, bytes.data() + off, bytes.size() - off);
    // An interrupted write stored nothing, so the same offset is tried again; any other error, or
    // a write of zero bytes, ends the loop.
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) off += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  ok = ok && fsync(fd) == 0;
  // close comes first in the expression so that it runs even when an earlier step failed.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  }
}

// ----- the core section: users and access tokens, one record per line, fields percent-encoded

std::string SaveUsers(Emulator& emu) {
  std::ostringstream out;
  std::shared_lock lock(emu.state().mutex());
  for (auto& [name, u] : emu.state().users) {
    // Fields are split at blanks on loading, so an absent key or certificate is written as "-" to
    // keep later fields in place. Percent-encoding does the same for names: "a b" becomes a%20b.
    out << "user " << PercentEncode(u.name) << " " << u.key_scheme << " "
        << (u.can_log_in ? hex::Encode(u.login_key.data(), u.login_key.size()) : "-") << " " << u.mask << " "
        << (u.blocked ? 1 : 0) << " " << (u.must_change ? 1 : 0) << " " << u.failures << " " << u.partition_state
        << " " << (u.certificate.empty() ? "-" : hex::Encode(reinterpret_cast<const uint8_t*>(u.certificate.data()), u.certificate.size())) << "\n";
    // These records follow their user's line because LoadUsers rejects one whose user it has not
    // yet read.
    for (auto& o : u.otps) out << "otp " << PercentEncode(u.name) << " " << PercentEncode(o) << "\n";
    for (auto& o : u.used_otps) out << "used-otp " << PercentEncode(u.name) << " " << PercentEncode(o) << "\n";
    if (u.oath.present) {
      out << "oath " << PercentEncode(u.name) << " " << hex::Encode(u.oath.seed.data(), u.oath.seed.size()) << " "
          << u.oath.moving_factor << " " << u.oath.time_step << " " << u.oath.t0 << "\n";
    }
  }
  for (auto& [key, t] : emu.state().tokens) {
    out << "token " << hex::Encode(t.token.data(), t.token.size()) << " " << t.mask << " " << PercentEncode(t.user.empty() ? "-" : t.user) << " "
        << (t.expired ? 1 : 0) << " " << t.expires << "\n";
  }
  return out.str();
}

// Parses everything into local maps and touches the emulator's state only at the end, so a damaged
// line throws with the state unchanged. Empty lines are skipped but still counted in the line
// number.
void LoadUsers(Emulator& emu, const std::string& bytes) {
  std::istringstream in(bytes);
  std::string line;
  std::map<std::string, UserRecord> users;
  std::map<std::string, TokenRecord> tokens;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    auto bad = [&] { return std::runtime_error("users.state line " + std::to_string(number) + " is damaged"); };
    try {
      if (kind == "user") {
        std::string name, key, certificate;
        int32_t scheme = 0;
        uint64_t mask = 0, failures = 0, partition_state = 0;
        int blocked = 0, must_change = 0;
        if (!(f >> name >> scheme >> key >> mask >> blocked >> must_change >> failures >> partition_state >>
              certificate)) {
          throw bad();
        }
        UserRecord u;
        u.name = PercentDecode(name);
        u.key_scheme = scheme;
        u.can_log_in = key != "-";
        std::vector<uint8_t> bytes;
        // The length must match exactly, since the copy below into login_key has no bound of its
        // own. For "-" the buffer is empty and nothing is copied.
        if (u.can_log_in && (!hex::Decode(key, &bytes) || bytes.size() != u.login_key.size())) throw bad();
        std::copy(bytes.begin(), bytes.end(), u.login_key.begin());
        // Without this, a user with certificate "-" would be given the login key's bytes as
        // certificate.
        bytes.clear();
        if (certificate != "-" && !hex::Decode(certificate, &bytes)) throw bad();
        u.certificate.assign(bytes.begin(), bytes.end());
        // Both numbers were read as 64 bits and must fit in 32 before the casts below.
        if (!CheckUserName(u.name).empty() || mask > 0xFFFFFFFFu || partition_state > 0xFFFFFFFFu) throw bad();
        u.partition_state = static_cast<uint32_t>(partition_state);
        u.mask = static_cast<uint32_t>(mask);
        u.blocked = blocked != 0;
        u.must_change = must_change != 0;
        u.failures = static_cast<uint32_t>(failures);
        // A second record for the same name replaces the first, along with any one-time passwords
        // already attached to it.
        users[u.name] = u;
      } else if (kind == "otp" || kind == "used-otp") {
        std::string name, otp;
        if (!(f >> name >> otp)) throw bad();
        auto it = users.find(PercentDecode(name));
        if (it == users.end()) throw bad();
        (kind == "otp" ? it->second.otps : it->second.used_otps).push_back(PercentDecode(otp));
      } else if (kind == "oath") {
        std::string name, seed;
        OathToken t;
        uint32_t step = 0;
        if (!(f >> name >> seed >> t.moving_factor >> step >> t.t0)) throw bad();
        auto it = users.find(PercentDecode(name));
        // The step is checked while still 32 bits wide: 65536 would turn into 0 in the cast to 16
        // bits.
        if (it == users.end() || !hex::Decode(seed, &t.seed) || t.seed.empty() || t.seed.size() > 128 || step > 0xFFFF) {
          throw bad();
        }
        t.present = true;
        t.time_step = static_cast<uint16_t>(step);
        it->second.oath = std::move(t);
      } else if (kind == "token") {
        std::string hex, user;
        uint64_t mask = 0;
        int expired = 0;
        if (!(f >> hex >> mask >> user >> expired)) throw bad();
        TokenRecord t = ParseTokenSpec(hex);
        t.mask = static_cast<uint32_t>(mask);
        t.user = user == "-" ? "" : PercentDecode(user);
        t.expired = expired != 0;
        // Read apart from the required fields, so a missing value does not reject the line.
        if (!(f >> t.expires)) t.expires = -1;  // files written before tokens could expire by date
        tokens[TokenKey(t)] = t;
      } else if (!kind.empty()) {
        throw bad();
      }
    } catch (const ControlError&) {
      // A bad percent escape surfaces as ControlError; this turns it into the message with the
      // line number. The errors thrown by bad() are plain runtime_errors and pass this handler by.
      throw bad();
    }
  }
  std::unique_lock lock(emu.state().mutex());
  // Merges by key: loaded entries overwrite equal ones and others stay, which is why a full
  // replacement runs ClearUsers first.
  for (auto& [k, u] : users) emu.state().users[k] = std::move(u);
  for (auto& [k, t] : tokens) emu.state().tokens[k] = t;
}

// Both maps are emptied under one exclusive lock, so no reader holding the lock sees one cleared
// without the other.
void ClearUsers(Emulator& emu) {
  std::unique_lock lock(emu.state().mutex());
  emu.state().users.clear();
  emu.state().tokens.clear();
}

ControlResult CtlStateSave(Emulator& emu, const ControlArgs&) {
  // SaveStateDir returns silently without a folder, so the command checks here to report an error
  // instead of OK.
  if (emu.Option("state-dir").empty()) return ControlResult::Error("no --state-dir");
  SaveStateDir(emu);
  return ControlResult::Ok();
}

}  // namespace

bool RegisterStateSection(const StateSectionSpec& spec) {
  for (const char* p = spec.name; *p != '\0'; ++p) {
    char c = *p;
    // The name becomes part of a file name, so '/' and '.' are refused and the path stays inside
    // the state folder.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || spec.save == nullptr || spec.load == nullptr) {
      std::fprintf(stderr, "hsm-emulator: bad state section '%s'\n", spec.name);
      std::abort();
    }
  }
  Sections().push_back(spec);
  return true;
}

void LoadStateDir(Emulator& emu) {
  const std::string& dir = emu.Option("state-dir");
  if (dir.empty()) return;
  // An existing path is accepted. mkdir makes only the last component, so the parent folder must
  // already exist.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make --state-dir " + dir + ": " + std::strerror(errno));
  }
  for (auto& s : Sections()) {
    std::ifstream f(SectionPath(dir, s.name), std::ios::binary);
    if (!f) continue;  // nothing kept yet
    std::ostringstream bytes;
    bytes << f.rdbuf();
    // An exception from a section ends the loop, leaving the sections before it loaded.
    s.load(emu, bytes.str());
  }
}

void SaveStateDir(Emulator& emu) {
  const std::string& dir = emu.Option("state-dir");
  if (dir.empty()) return;
  std::lock_guard<std::mutex> lock(SaveMutex());
  // Each file is replaced on its own, so a failure midway leaves earlier sections new and later
  // ones as they were.
  for (auto& s : Sections()) WriteWhole(SectionPath(dir, s.name), s.save(emu));
}

StateSections SaveSections(Emulator& emu) {
  StateSections out;
  for (auto& s : Sections()) out.emplace_back(s.name, s.save(emu));
  return out;
}

void ReplaceSections(Emulator& emu, const StateSections& sections) {
  for (auto& [name, bytes] : sections) {
    // All names are checked before anything is cleared, so an unknown one leaves the state
    // untouched.
    bool known = false;
    for (auto& s : Sections()) known = known || name == s.name;
    if (!known) throw std::runtime_error("unknown state section " + name);
  }
  // Clears every section that has a clear function, including those absent from the given list,
  // which then stay empty.
  for (auto& s : Sections())
    if (s.clear != nullptr) s.clear(emu);
  for (auto& [name, bytes] : sections)
    for (auto& s : Sections())
      if (name == s.name) s.load(emu, bytes);
}

REGISTER_HSM_STATE_SECTION("users", SaveUsers, LoadUsers, ClearUsers);
REGISTER_HSM_CONTROL("state-save", CtlStateSave, "state-save: write the state to --state-dir now");

}  // namespace hsmemu
