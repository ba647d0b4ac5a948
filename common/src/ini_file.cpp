// Private-profile settings files: parsing, changes under the file's lock, whole-file replacement.
#include "qelvo_common/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qelvo_common/new_file.h"

namespace qelvo::ini {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's text and lives only as long as that text. A string of
// blanks alone comes back empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only ASCII A to Z, whatever the locale, so "Port" matches "PORT" while bytes outside ASCII
// must be identical.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The name of a "[section]" line, or nullopt for any other line.
std::optional<std::string_view> HeaderName(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  // The first "]" ends the name and whatever follows it is ignored, so "[ Net ] x" gives "Net".
  size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(1, close - 1));
}

// The key and value of a "key=value" line; nullopt for comments, blank lines and lines without "=".
std::optional<Entry> EntryOf(std::string_view line) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return std::nullopt;
  // Only the first "=" splits the line: "path=a=b" has key "path" and value "a=b". A ";" further
  // along is part of the value and starts no comment.
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Entry{std::string(Trim(t.substr(0, eq))), std::string(Trim(t.substr(eq + 1)))};
}

// The length 3 is passed because the set includes a NUL, where a plain C string would end.
bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }
// Trim drops outer blanks on reading, so text that has them could not be read back as it was
// written.
bool HasOuterBlank(std::string_view s) { return !s.empty() && (IsBlank(s.front()) || IsBlank(s.back())); }

// Accepts only names that HeaderName gives back unchanged; a "]" inside would cut the name short.
bool ValidSectionName(std::string_view s) {
  return !s.empty() && !HasLineBreakOrNul(s) && !HasOuterBlank(s) && s.find(']') == std::string_view::npos;
}
// A key must survive EntryOf: an "=" would move the split, and a leading "[" or ";" would turn the
// entry into a header or a comment.
bool ValidKey(std::string_view s) {
  return !s.empty() && !HasLineBreakOrNul(s) && !HasOuterBlank(s) && s.find('=') == std::string_view::npos &&
         s.front() != '[' && s.front() != ';';
}
bool ValidValue(std::string_view s) { return !HasLineBreakOrNul(s) && !HasOuterBlank(s); }

std::string EntryLine(std::string_view key, std::string_view value) {
  std::string line;
  line.reserve(key.size() + value.size() + 1);
  line.append(key).append("=").append(value);
  return line;
}

// Reads a regular file whole. A FIFO or device at the path is refused without blocking on it.
Status ReadText(const std::string &path, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A missing file has its own status because Update goes on from it with an empty document, while
  // other failures stop it.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Status::kNoFile : Status::kIoError;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return Status::kIoError;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    close(fd);
    return Status::kTooLarge;
  }
  // Collected apart from *out, which is set only once the whole file has been read.
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, so the cause of the failed read is kept across it.
      int err = errno;
      close(fd);
      errno = err;
      return Status::kIoError;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFileSize) {  // grew while being read
      close(fd);
      return Status::kTooLarge;
    }
  }
  close(fd);
  *out = std::move(text);
  return Status::kOk;
}

// Where the text is really written: a link is followed to its target, so the link stays in place.
std::string RealTarget(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// Writes `text` to a temporary file beside `path` and renames it over `path`.
Status ReplaceFile(const std::string &path, const std::string &text, Privacy privacy) {
  const std::string target = RealTarget(path);
  mode_t mode = 0644;
  // A secret file gets 0600 even if the existing one is more open. Otherwise an existing file's
  // permission bits are carried over, since the replacement is a new file and would not inherit
  // them; 0644 is for a first write.
  if (privacy == Privacy::kSecret) {
    mode = 0600;
  } else if (struct stat st {}; stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  }
  return qelvo::WriteWholeFile(target, text, mode) ? Status::kOk : Status::kIoError;
}

// An exclusive flock on "<path>.lock", held for the object's life.
class FileLock {
 public:
  explicit FileLock(const std::string &path) {
    // The lock sits on a separate file because ReplaceFile renames a new file over the path. A
    // lock on the settings file itself would stay with the replaced one, and a second writer could
    // lock the new one at the same time.
    fd_ = qelvo::OpenLockFile(path + ".lock");
    if (fd_ < 0) return;
    // Waits until the lock is free, starting again after a signal. On any other error the
    // descriptor is closed, held() turns false and errno still tells the cause.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd_);
      fd_ = -1;
      errno = err;
      return;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

const char *StatusText(Status status) {
  switch (status) {
    case Status::kOk: return "success";
    case Status::kNoFile: return "no such file";
    case Status::kNoSection: return "no such section";
    case Status::kTooLarge: return "file too large";
    case Status::kBadText: return "text not allowed in a settings file";
    case Status::kIoError: return "input/output error";
    case Status::kUnchanged: return "nothing changed";
  }
  return "unknown";
}

// Splits at "\n" and drops one "\r" before it, keeping comments, blank lines and unreadable lines
// as they are, so that changes elsewhere leave them alone. A final "\n" adds no empty line:
// "a\r\nb\n" becomes the two lines "a" and "b".
Document Document::Parse(std::string_view text) {
  Document doc;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    doc.lines_.emplace_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return doc;
}

// Ends each line with "\n", the last one too, so CRLF text comes out with LF and a missing final
// line break is added.
std::string Document::Text() const {
  std::string text;
  for (const std::string &line : lines_) text.append(line).append("\n");
  return text;
}

std::optional<Document::Range> Document::Find(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    auto name = HeaderName(lines_[i]);
    if (!name || !EqualNoCase(*name, section)) continue;
    size_t end = i + 1;
    while (end < lines_.size() && !HeaderName(lines_[end])) ++end;
    return Range{i, end};
  }
  return std::nullopt;
}

bool Document::HasSection(std::string_view section) const { return Find(section).has_value(); }

// Names come in file order. One that repeats in another letter case is listed once, in its first
// spelling.
std::vector<std::string> Document::SectionNames() const {
  std::vector<std::string> names;
  for (const std::string &line : lines_) {
    auto name = HeaderName(line);
    if (!name) continue;
    bool seen = false;
    for (const std::string &n : names) seen = seen || EqualNoCase(n, *name);
    if (!seen) names.emplace_back(*name);
  }
  return names;
}

// An existing section without entries gives an empty list, a missing one nullopt. Repeated keys
// are all kept, in file order.
std::optional<Section> Document::GetSection(std::string_view section) const {
  auto range = Find(section);
  if (!range) return std::nullopt;
  Section entries;
  for (size_t i = range->header + 1; i < range->end; ++i) {
    if (auto e = EntryOf(lines_[i])) entries.push_back(std::move(*e));
  }
  return entries;
}

// The first matching entry wins, which is also the one Set rewrites.
std::optional<std::string> Document::Get(std::string_view section, std::string_view key) const {
  auto range = Find(section);
  if (!range) return std::nullopt;
  for (size_t i = range->header + 1; i < range->end; ++i) {
    auto e = EntryOf(lines_[i]);
    if (e && EqualNoCase(e->key, key)) return std::move(e->value);
  }
  return std::nullopt;
}

// The texts are checked before any line is touched, so kBadText leaves the document as it was. A
// missing section is added at the end of the document.
Status Document::Set(std::string_view section, std::string_view key, std::string_view value) {
  if (!ValidSectionName(section) || !ValidKey(key) || !ValidValue(value)) return Status::kBadText;
  auto range = Find(section);
  if (!range) {
    lines_.push_back("[" + std::string(section) + "]");
    lines_.push_back(EntryLine(key, value));
    return Status::kOk;
  }
  for (size_t i = range->header + 1; i < range->end; ++i) {
    auto e = EntryOf(lines_[i]);
    if (e && EqualNoCase(e->key, key)) {
      // The whole line is replaced, so the key takes the caller's spelling and any spacing around
      // "=" goes.
      lines_[i] = EntryLine(key, value);
      return Status::kOk;
    }
  }
  // After the section's last entry, so that blank lines before the next section stay where they were.
  size_t at = range->end;
  while (at > range->header + 1 && Trim(lines_[at - 1]).empty()) --at;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), EntryLine(key, value));
  return Status::kOk;
}

// Replaces the whole body, comments and blank lines included. Every entry is checked first, so one
// bad entry means that nothing changes.
Status Document::SetSection(std::string_view section, const Section &entries) {
  if (!ValidSectionName(section)) return Status::kBadText;
  for (const Entry &e : entries) {
    if (!ValidKey(e.key) || !ValidValue(e.value)) return Status::kBadText;
  }
  std::vector<std::string> body;
  body.reserve(entries.size());
  for (const Entry &e : entries) body.push_back(EntryLine(e.key, e.value));
  auto range = Find(section);
  if (!range) {
    lines_.push_back("[" + std::string(section) + "]");
    lines_.insert(lines_.end(), body.begin(), body.end());
    return Status::kOk;
  }
  auto first = lines_.begin() + static_cast<std::ptrdiff_t>(range->header + 1);
  lines_.erase(first, lines_.begin() + static_cast<std::ptrdiff_t>(range->end));
  // The position is worked out again from begin(), as the erase has invalidated `first`.
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(range->header + 1), body.begin(), body.end());
  return Status::kOk;
}

// Removes all entries with the key in the section; if only the first went, Get would then find the
// next one.
bool Document::Remove(std::string_view section, std::string_view key) {
  auto range = Find(section);
  if (!range) return false;
  bool removed = false;
  // Runs backwards so that an erase shifts only lines already visited. With header 2 and end 5 it
  // visits 4, then 3, and stops before the header.
  for (size_t i = range->end; i-- > range->header + 1;) {
    auto e = EntryOf(lines_[i]);
    if (e && EqualNoCase(e->key, key)) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
    }
  }
  return removed;
}

bool Document::RemoveSection(std::string_view section) {
  auto range = Find(section);
  if (!range) return false;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(range->header),
               lines_.begin() + static_cast<std::ptrdiff_t>(range->end));
  return true;
}

// *out is replaced only on kOk; after a failure it still holds what the caller had in it.
Status ReadFile(const std::string &path, Document *out) {
  std::string text;
  Status status = ReadText(path, &text);
  if (status == Status::kOk) *out = Document::Parse(text);
  return status;
}

Status ReadSection(const std::string &path, std::string_view section, Section *out) {
  Document doc;
  Status status = ReadFile(path, &doc);
  if (status != Status::kOk) return status;
  auto entries = doc.GetSection(section);
  if (!entries) return Status::kNoSection;
  *out = std::move(*entries);
  return Status::kOk;
}

// A missing file, a failed read, a missing section and a missing key all give nullopt; ReadFile
// keeps the file errors apart.
std::optional<std::string> GetKey(const std::string &path, std::string_view section, std::string_view key) {
  Document doc;
  if (ReadFile(path, &doc) != Status::kOk) return std::nullopt;
  return doc.Get(section, key);
}

// The lock is taken before the read and held until the replacement is done, so two callers of
// Update cannot both start from the same text and lose one change. `change` runs under that lock:
// calling Update for the same path from within it would wait forever.
Status Update(const std::string &path, Privacy privacy, const std::function<bool(Document &)> &change) {
  if (path.empty()) {
    errno = ENOENT;
    return Status::kIoError;
  }
  FileLock lock(path);
  if (!lock.held()) return Status::kIoError;
  std::string before;
  Status status = ReadText(path, &before);
  if (status == Status::kNoFile) {
    before.clear();
  } else if (status != Status::kOk) {
    return status;
  }
  Document doc = Document::Parse(before);
  // A false from `change` drops its edits: nothing is written, even if the document was altered.
  if (!change(doc)) return Status::kUnchanged;
  std::string after = doc.Text();
  // Identical text is not written again. A missing file is the exception: it is created even when
  // the resulting text is empty.
  if (after == before && status == Status::kOk) return Status::kOk;
  return ReplaceFile(path, after, privacy);
}

Status SetKey(const std::string &path, std::string_view section, std::string_view key, std::string_view value,
              Privacy privacy) {
  Status result = Status::kOk;
  Status status = Update(path, privacy, [&](Document &doc) {
    result = doc.Set(section, key, value);
    return result == Status::kOk;
  });
  // A refused text makes Update return kUnchanged, so the reason caught in `result` goes first. If
  // Update fails before the change runs, `result` is still kOk and its status is returned.
  return result != Status::kOk ? result : status;
}

// A missing key, section or file ends in kUnchanged, and no settings file is created for it.
Status RemoveKey(const std::string &path, std::string_view section, std::string_view key, Privacy privacy) {
  return Update(path, privacy, [&](Document &doc) { return doc.Remove(section, key); });
}

Status WriteSection(const std::string &path, std::string_view section, const Section &entries, Privacy privacy) {
  Status result = Status::kOk;
  Status status = Update(path, privacy, [&](Document &doc) {
    result = doc.SetSection(section, entries);
    return result == Status::kOk;
  });
  return result != Status::kOk ? result : status;
}

}  // namespace qelvo::ini
