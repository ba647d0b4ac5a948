// The user's environment file (see user_environment.h).
#include "userenv/user_environment.h"

#include "places/places.h"
#include "qelvo_common/utf8.h"
#include "qelvo_common/new_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qelvo {
namespace {

// Keeps name and value pairs in a line-based text file and reports when that file changes. A
// change goes through ChangeFile, which locks the folder, parses the file, replaces or drops the
// matching lines and writes everything back. ParseLines and AssignmentText are the two halves of
// the format and must stay each other's inverse. Reads take no lock, since the final rename shows
// them either the old file or the new one. The watcher shares no state with these functions and
// learns of changes from the kernel.
constexpr size_t kMaxFileBytes = 1 << 20;
constexpr const char *kFileName = "60-zubera.conf";

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string ParentOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A missing file counts as an empty one and succeeds, so a first write can start from nothing. Any
// other failure returns false, and ChangeFile then stops before it could replace content it has
// not read.
bool ReadWholeFile(const std::string &path, std::string &text) {
  text.clear();
  // O_NONBLOCK keeps open from hanging on a FIFO at this path; the S_ISREG test below then rejects
  // it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kMaxFileBytes;
  char buf[8192];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    // Checked again while reading, because the file can grow after fstat.
    ok = text.size() <= kMaxFileBytes;
  }
  close(fd);
  return ok;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// One line of the file: an assignment (name and value) or anything else (kept as it is).
struct Line {
  std::string text;
  std::string name;  // empty: not an assignment
  std::string value;
};

// Reads a value the way the service manager does for what this module writes: unquoted text up to
// trailing blanks, '...' literally, "..." with backslash escapes of '"', '\', '`' and '$', a backslash
// outside quotes escaping the next character; then "$$" stands for one '$'. Other '$' references are
// left as they stand (this module writes none).
std::string ParseValue(std::string_view raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size() && IsSpace(raw[i])) ++i;
  // Moves past quoted and escaped text, blanks included, but not past plain blanks: for a b
  // followed by two blanks it stays at 3, while a quoted text that ends in blanks keeps them.
  size_t keep = 0;  // length of `out` that trailing-blank trimming must keep
  while (i < raw.size()) {
    char c = raw[i++];
    if (c == '\'') {
      while (i < raw.size() && raw[i] != '\'') out.push_back(raw[i++]);
      ++i;
      keep = out.size();
    } else if (c == '"') {
      while (i < raw.size() && raw[i] != '"') {
        char d = raw[i++];
        if (d == '\\' && i < raw.size()) {
          char e = raw[i++];
          // Before any other character the backslash is ordinary text, so both characters are
          // kept.
          if (e != '"' && e != '\\' && e != '`' && e != '$') out.push_back('\\');
          out.push_back(e);
        } else {
          out.push_back(d);
        }
      }
      ++i;
      keep = out.size();
    } else if (c == '\\' && i < raw.size()) {
      out.push_back(raw[i++]);
      keep = out.size();
    } else {
      out.push_back(c);
      if (!IsSpace(c)) keep = out.size();
    }
  }
  out.resize(keep);
  std::string result;
  for (size_t j = 0; j < out.size(); ++j) {
    result.push_back(out[j]);
    // Skips the second '$' of a pair, so "$$$$" gives "$$" while a lone '$' passes unchanged.
    if (out[j] == '$' && j + 1 < out.size() && out[j + 1] == '$') ++j;
  }
  return result;
}

// Each line keeps its original text, even when it is an assignment; that lets ChangeFile copy
// lines of other names without quoting them anew.
std::vector<Line> ParseLines(const std::string &text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    Line line{raw, {}, {}};
    size_t start = 0;
    while (start < raw.size() && IsSpace(raw[start])) ++start;
    size_t eq = raw.find('=', start);
    // A '=' at or after start means start is inside the line, so raw[start] can be read. Comment
    // lines may hold a '=' too and must not become assignments.
    if (eq != std::string::npos && raw[start] != '#' && raw[start] != ';') {
      size_t end = eq;
      while (end > start && IsSpace(raw[end - 1])) --end;
      std::string name = raw.substr(start, end - start);
      if (IsValidEnvironmentName(name)) {
        line.name = std::move(name);
        line.value = ParseValue(std::string_view(raw).substr(eq + 1));
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Writes what ParseValue undoes: the value a"b$c under the name N becomes N="a\"b$$c". The '$' is
// doubled rather than given a backslash.
std::string AssignmentText(std::string_view name, std::string_view value) {
  std::string text(name);
  text += "=\"";
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '`') text.push_back('\\');
    if (c == '$') text.push_back('$');
    text.push_back(c);
  }
  text.push_back('"');
  return text;
}

bool WriteLines(const std::string &path, const std::vector<Line> &lines) {
  std::string text;
  // Every line gets a line end, so a file whose last line had none gains one at its first change.
  for (const Line &line : lines) text += line.text + "\n";
  // The temporary file's name does not end in ".conf", so the service manager never reads it.
  return qelvo::WriteWholeFile(path, text, 0600);
}

// Holds an exclusive lock on the file's folder for one change (the file itself is replaced by rename,
// so it cannot carry the lock).
class FolderLock {
 public:
  explicit FolderLock(const std::string &dir) : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // Waits until the lock is free. A signal only restarts the wait; any other error closes the
    // folder, which ends the loop and makes held() false.
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
      }
    }
  }
  ~FolderLock() {
    // Closing the descriptor also releases the lock.
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Applies one change to the file under the lock: `value` set, or the name removed when it is null.
bool ChangeFile(const std::string &path, std::string_view name, const std::string_view *value, bool &found) {
  found = false;
  if (path.empty()) return false;  // no home folder known
  const std::string dir = ParentOf(path);
  if (!places::MakeFolders(dir)) return false;
  // Taken before the file is read and held until the function returns. Locking only the write
  // would let two processes start from the same content and lose one change.
  FolderLock lock(dir);
  std::string text;
  if (!lock.held() || !ReadWholeFile(path, text)) return false;
  std::vector<Line> lines = ParseLines(text);
  std::vector<Line> changed;
  for (Line &line : lines) {
    if (line.name != name) {
      changed.push_back(std::move(line));
      continue;
    }
    // The first match is replaced where it stands and later ones are dropped, so a name ends up
    // with one line. The value field stays empty because WriteLines uses only the text.
    if (!found && value != nullptr) changed.push_back(Line{AssignmentText(name, *value), line.name, {}});
    found = true;
  }
  if (!found && value != nullptr) changed.push_back(Line{AssignmentText(name, *value), std::string(name), {}});
  // Nothing to remove: the file is not rewritten, so no watcher wakes. This counts as success for
  // setting an empty value, while RemoveUserEnvironmentValue reports false through found.
  if (!found && value == nullptr) return true;
  return WriteLines(path, changed);
}

}  // namespace

std::string UserEnvironmentFilePath() {
  std::string config = places::FolderPath(places::Folder::kAppData);
  // An empty path stands for an unknown folder, and ChangeFile refuses it.
  return config.empty() ? config : config + "/environment.d/" + kFileName;
}

bool IsValidEnvironmentName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool IsValidEnvironmentValue(std::string_view value) {
  // The length 3 is needed for the NUL to be part of the set. A line break would end the
  // assignment and turn the rest of the value into a line of its own.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos && qelvo::IsValidUtf8(value);
}

// A repeated name keeps its first position but takes its last value. An unreadable or oversized
// file gives an empty list, just like a missing one.
std::vector<std::pair<std::string, std::string>> ListUserEnvironmentValues(const std::string &file_path) {
  std::string text;
  std::vector<std::pair<std::string, std::string>> values;
  if (!ReadWholeFile(file_path, text)) return values;
  for (Line &line : ParseLines(text)) {
    if (line.name.empty()) continue;
    bool replaced = false;
    for (auto &entry : values) {
      if (entry.first == line.name) {
        entry.second = std::move(line.value);
        replaced = true;
      }
    }
    if (!replaced) values.emplace_back(std::move(line.name), std::move(line.value));
  }
  return values;
}

std::optional<std::string> ReadUserEnvironmentValue(const std::string &file_path, std::string_view name) {
  for (auto &entry : ListUserEnvironmentValues(file_path)) {
    if (entry.first == name) return std::move(entry.second);
  }
  return std::nullopt;
}

bool WriteUserEnvironmentValue(const std::string &file_path, std::string_view name, std::string_view value) {
  if (!IsValidEnvironmentName(name) || !IsValidEnvironmentValue(value)) return false;
  bool found = false;
  return ChangeFile(file_path, name, value.empty() ? nullptr : &value, found);
}

bool RemoveUserEnvironmentValue(const std::string &file_path, std::string_view name) {
  if (!IsValidEnvironmentName(name)) return false;
  bool found = false;
  return ChangeFile(file_path, name, nullptr, found) && found;
}

bool SetUserEnvironmentValue(std::string_view name, std::string_view value) {
  if (!WriteUserEnvironmentValue(UserEnvironmentFilePath(), name, value)) return false;
  // Runs only after the file took the value, so both stay the same on a refusal. The copies supply
  // the terminating NUL that a string_view does not promise.
  setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
  return true;
}

bool DeleteUserEnvironmentValue(std::string_view name) {
  return RemoveUserEnvironmentValue(UserEnvironmentFilePath(), name);
}

std::optional<std::string> GetUserEnvironmentValue(std::string_view name) {
  return ReadUserEnvironmentValue(UserEnvironmentFilePath(), name);
}

// The rules are simpler than in ParseValue: no escapes and no '$' handling, just one matching pair
// of outer quotes removed. The scan goes on after a match, so the last assignment wins.
std::optional<std::string> GetSystemEnvironmentValue(std::string_view name, const std::string &file_path) {
  std::string text;
  if (!ReadWholeFile(file_path, text)) return std::nullopt;
  std::optional<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t start = 0;
    while (start < line.size() && IsSpace(line[start])) ++start;
    if (line.compare(start, 7, "export ") == 0) start += 7;
    while (start < line.size() && IsSpace(line[start])) ++start;
    size_t eq = line.find('=', start);
    if (eq == std::string::npos || line[start] == '#') continue;
    size_t end = eq;
    while (end > start && IsSpace(line[end - 1])) --end;
    if (std::string_view(line).substr(start, end - start) != name) continue;
    std::string value = line.substr(eq + 1);
    while (!value.empty() && (IsSpace(value.back()) || value.back() == '\r')) value.pop_back();
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    found = std::move(value);
  }
  return found;
}

UserEnvironmentWatcher::UserEnvironmentWatcher() : UserEnvironmentWatcher(UserEnvironmentFilePath()) {}

// name_ is cut using folder_, which must therefore stay declared before it in the class.
UserEnvironmentWatcher::UserEnvironmentWatcher(std::string file_path)
    : folder_(ParentOf(file_path)), name_(file_path.substr(folder_.size() + 1)) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  Watch();
}

UserEnvironmentWatcher::~UserEnvironmentWatcher() {
  if (fd_ >= 0) close(fd_);
}

bool UserEnvironmentWatcher::Watch() {
  // The folder must exist before inotify can watch it. The watch is on the folder because each
  // change puts a new file in place, and a watch on the file would stay with the old one.
  if (fd_ < 0 || !places::MakeFolders(folder_)) return false;
  watch_ = inotify_add_watch(fd_, folder_.c_str(),
                             IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_DELETE_SELF |
                                 IN_MOVE_SELF | IN_ONLYDIR);
  return watch_ >= 0;
}

bool UserEnvironmentWatcher::TakeChanges() {
  if (fd_ < 0) return false;
  bool changed = false;
  bool lost = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor does not block, so an empty queue ends the loop here with EAGAIN.
    if (n <= 0) break;
    for (char *p = buf; p < buf + n;) {
      const auto *event = reinterpret_cast<const inotify_event *>(p);
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) lost = true;
      // The kernel pads names with NULs up to len, so the comparison stops at the first one;
      // events about the folder itself have len 0.
      if (event->len > 0 && name_ == event->name) changed = true;
      p += sizeof(inotify_event) + event->len;
    }
  }
  if (lost) {
    // The folder went away with the file in it: watch the new one.
    if (watch_ >= 0) inotify_rm_watch(fd_, watch_);
    watch_ = -1;
    Watch();
    changed = true;
  }
  return changed;
}

bool UserEnvironmentWatcher::WaitForChange(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before the time left, so a change already queued is found even with a limit of
    // zero.
    if (TakeChanges()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // The result is not needed: after an event, a timeout or a signal the loop looks again. Events
    // of other files wake it too, and it then waits only for the time that is left.
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

}  // namespace qelvo
