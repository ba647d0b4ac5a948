// Settings files in the private-profile ("ini") text format, shared by every program that keeps one: the
// CSP's settings file (its settings object, the agent, the assistant), the assistant's own ini, the agent's
// ini and the updater's entries.
//
//   #include "qelvo_common/ini_file.h"
//   namespace ini = qelvo::ini;
//
//   // Readers take no lock: writers replace the file whole, by rename.
//   std::optional<std::string> host = ini::GetKey(path, "general", "host");
//   ini::Section containers;
//   if (ini::ReadSection(path, "containers", &containers) == ini::Status::kOk)
//     for (const ini::Entry &e : containers) use(e.key, e.value);
//
//   // One key, one section, or any change of several keys at once:
//   ini::SetKey(path, "general", "host", "10.0.0.5", ini::Privacy::kSecret);
//   ini::WriteSection(path, "containers", {{"A", "sig;exch"}}, ini::Privacy::kSecret);
//   ini::Update(path, ini::Privacy::kKeepMode, [&](ini::Document &doc) {
//     return doc.Set("versao", "major", "3") == ini::Status::kOk && doc.Set("versao", "minor", "1") == ini::Status::kOk;
//   });
//
// Every change takes an exclusive flock on "<file>.lock", reads the file afresh, applies only its own change
// to what it read, writes a temporary file in the same folder and renames it over the file: two processes
// changing different keys both keep their change, and a failed write leaves the file as it was. A file that is
// a symbolic link is rewritten where the link points. `Privacy::kSecret` files (they hold a stored password)
// are always written with mode 0600; other files keep their mode (0644 when new). No folder is created here.
//
// Text format: "[section]" lines open sections; "key=value" lines inside them are entries (split at the
// first "="; blanks and tabs around key and value are dropped when reading); lines starting with ";" are
// comments; a CR before a line feed is ignored. Section and key names compare without regard to ASCII case,
// as the format has always done; the first section of a name and the first entry of a key count. Lines that
// a change does not touch are written back as they were; new entries are written "key=value", one a line,
// ended by a line feed.
//
// Refused with kBadText (nothing written): CR, LF or NUL anywhere in a name or value; an empty key or
// section name; a key holding "=" or starting with "[" or ";"; a section name holding "]"; names or values
// that begin or end with a blank or tab (they would not read back as written).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelvo::ini {

struct Entry {
  std::string key;
  std::string value;
  bool operator==(const Entry &) const = default;
};
using Section = std::vector<Entry>;

enum class Status {
  kOk = 0,
  kNoFile,     // the file does not exist
  kNoSection,  // the file has no such section
  kTooLarge,   // the file is larger than kMaxFileSize
  kBadText,    // a name or value that the format cannot hold (above)
  kIoError,    // the file, its folder or its lock could not be read or written (errno tells why)
  kUnchanged,  // Update: the change declined, nothing was written
};

// Text of a status, for logs ("no such file").
const char *StatusText(Status status);

enum class Privacy {
  kKeepMode,  // the file keeps its mode; a new one gets 0644
  kSecret,    // the file is written with mode 0600
};

// Files above this size are not read (kTooLarge).
inline constexpr size_t kMaxFileSize = 1024 * 1024;

// An ini text in memory, line by line, so that a change touches only its own lines.
class Document {
 public:
  static Document Parse(std::string_view text);
  std::string Text() const;

  bool HasSection(std::string_view section) const;
  // The names of the sections in file order (each name once, as first written).
  std::vector<std::string> SectionNames() const;
  // The entries of the section in file order (duplicates included), or nullopt when it is absent.
  std::optional<Section> GetSection(std::string_view section) const;
  // The value of the first entry of the key, or nullopt.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

  // Sets the key: replaces the first entry's line, or adds one at the end of the section (which is added at
  // the end of the text when absent).
  Status Set(std::string_view section, std::string_view key, std::string_view value);
  // Replaces everything inside the section (entries and comments) with `entries`, or adds the section.
  Status SetSection(std::string_view section, const Section &entries);
  // Remove every entry of the key / the whole section; false when there was nothing to remove.
  bool Remove(std::string_view section, std::string_view key);
  bool RemoveSection(std::string_view section);

 private:
  struct Range {
    size_t header;  // index of the "[section]" line
    size_t end;     // one past the section's last line
  };
  std::optional<Range> Find(std::string_view section) const;
  std::vector<std::string> lines_;
};

// Reads the whole file; kNoFile when it does not exist.
Status ReadFile(const std::string &path, Document *out);
// Reads one section (kNoFile, kNoSection, kIoError, kTooLarge).
Status ReadSection(const std::string &path, std::string_view section, Section *out);
// The value of one key, or nullopt when the file, the section or the key is missing or unreadable.
std::optional<std::string> GetKey(const std::string &path, std::string_view section, std::string_view key);

// Applies `change` to the file's current text under the file's lock and writes the result (a missing file
// starts as an empty document). `change` returns false to write nothing (kUnchanged). A change that leaves
// the text as it was writes nothing either and gives kOk.
Status Update(const std::string &path, Privacy privacy, const std::function<bool(Document &)> &change);

// One-change forms of Update.
Status SetKey(const std::string &path, std::string_view section, std::string_view key, std::string_view value,
              Privacy privacy);
Status RemoveKey(const std::string &path, std::string_view section, std::string_view key, Privacy privacy);
Status WriteSection(const std::string &path, std::string_view section, const Section &entries, Privacy privacy);

}  // namespace qelvo::ini
