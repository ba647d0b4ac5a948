/*
 * Registers a provider class in the `java.security` file of each Java home, takes it out again,
 * and copies the provider's jars into the extension folders of older layouts. FindJavaHomes picks
 * the homes, and the check, install, remove and copy functions loop over its result. For an
 * install, ScanJavaSecurity finds the highest provider number, and AppendJavaProviderLine needs
 * that number to choose its place. Both edits of a security file end in ReplaceSecurityFile, which
 * makes the backup before it writes. Nothing is cached between calls: every check reads the disk
 * again, so it also sees changes made by another process.
 */
#include "core/java/java_provider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>

#include "core/app_log.h"
#include "qelvo_common/new_file.h"
#include "userenv/user_environment.h"

#ifndef FENNIK_JAR_FOLDER
// Used when JavaPlaces::jar_folder is empty; a build may define its own folder instead.
#define FENNIK_JAR_FOLDER "/usr/local/share/java"
#endif

namespace fennik {
namespace {

namespace fs = std::filesystem;

// Empty when the path cannot be resolved, which includes a path that does not exist; callers skip
// the entry or fall back to the unresolved name.
std::string RealPath(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Reads bytes unchanged, so it serves for jars as well as text. When the file cannot be opened
// `text` keeps its old content; after a read error it may hold a part, so use it only on true.
bool ReadText(const std::string &path, std::string *text) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  text->clear();
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// The file's lines, each with its line end (the last may have none).
std::vector<std::string> SplitKeepingEnds(const std::string &text) {
  // Joining the pieces gives the input back byte for byte, which lets the editing functions leave
  // all other lines untouched. "a\nb" gives "a\n" and "b"; an empty text gives no lines.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// An active provider line "security.provider.<n>=<value>": n, or 0 when the line is not one.
int ProviderNumber(const std::string &line, std::string *value = nullptr) {
  // Only blanks may stand before the key, so a line starting with "#" does not match. At most six
  // digits are accepted, which keeps atoi in range; a provider number of 0 reads the same as no
  // provider line.
  static const std::regex kLine(R"(^[ \t\f]*security\.provider\.([0-9]{1,6})[ \t\f]*[=:][ \t\f]*([^\r\n]*))");
  std::smatch m;
  if (!std::regex_search(line, m, kLine)) return 0;
  if (value != nullptr) *value = m[2].str();
  return std::atoi(m[1].str().c_str());
}

// The character after the name is checked too, so a longer class name that merely begins with ours
// is not taken for it.
bool NamesOurClass(const std::string &value) {
  // The value is the class name, optionally followed by a blank and an argument.
  return value.rfind(kJavaProviderClass, 0) == 0 &&
         (value.size() == strlen(kJavaProviderClass) || value[strlen(kJavaProviderClass)] == ' ' ||
          value[strlen(kJavaProviderClass)] == '\t');
}

// Replaces the real file of `path` with `text`: backup once, same folder, rename, mode and owner kept.
bool ReplaceSecurityFile(const std::string &path, const std::string &text) {
  // Everything below works on the resolved path, so a link stays a link and the backup lands
  // beside the real file.
  const std::string real = RealPath(path);
  struct stat st {};
  if (real.empty() || stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string backup = real + kJavaSecurityBackupSuffix;
  std::error_code ec;
  // An existing backup is never overwritten: it keeps the content from before the first edit,
  // however many edits follow. If it cannot be made, the security file is not touched.
  if (!fs::exists(backup, ec)) {
    std::string original;
    if (!ReadText(real, &original) || !qelvo::WriteWholeFile(backup, original, st.st_mode & 07777)) return false;
  }
  if (!qelvo::WriteWholeFile(real, text, st.st_mode & 07777)) return false;
  struct stat now {};
  // The write may leave the file with the running user as owner, so the earlier owner and group
  // are put back, but only when they differ.
  if (stat(real.c_str(), &now) == 0 && (now.st_uid != st.st_uid || now.st_gid != st.st_gid)) {
    if (chown(real.c_str(), st.st_uid, st.st_gid) != 0) return false;
  }
  return true;
}

JavaHome MakeHome(const std::string &path) { return {path, JavaMajorVersion(path)}; }

// The folder and the file belong to root and no one else may write them.
bool RootOwnedAndClosed(const std::string &path) {
  // lstat judges a link itself, not its target. Links on Linux carry mode 0777, so a linked folder
  // or jar is refused.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int JavaMajorVersion(const std::string &home) {
  std::string release;
  if (ReadText(home + "/release", &release)) {
    // The key must start a line and be followed directly by "=", so JAVA_VERSION_DATE does not
    // match.
    static const std::regex kVersion(R"re((^|\n)JAVA_VERSION="?([0-9]+)(\.([0-9]+))?)re");
    std::smatch m;
    if (std::regex_search(release, m, kVersion)) {
      const int first = std::atoi(m[2].str().c_str());
      // Old numbering puts the major version second: "1.8.0_392" gives 1 and 8, so 8 is returned,
      // while "17.0.9" gives 17 from the first number.
      if (first == 1 && m[4].matched) return std::atoi(m[4].str().c_str());
      if (first > 0) return first;
    }
  }
  std::error_code ec;
  return fs::exists(home + "/conf/security/java.security", ec) ? 9 : 8;
}

std::vector<JavaHome> FindJavaHomes(const JavaPlaces &places) {
  std::vector<JavaHome> homes;
  const std::string configured =
      qelvo::GetSystemEnvironmentValue(kJavaHomeName, places.environment_file).value_or("");
  // A configured JAVA_HOME is the only home returned, even when its folder cannot be resolved.
  // Later steps then fail on that path instead of quietly editing the Javas in the jvm folder.
  if (!configured.empty()) {
    std::string path = RealPath(configured);
    homes.push_back(MakeHome(path.empty() ? configured : path));
    return homes;
  }
  std::set<std::string> seen;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty range instead of an
  // exception, so the result is no homes.
  for (const auto &entry : fs::directory_iterator(places.jvm_folder, ec)) {
    const std::string path = RealPath(entry.path().string());
    if (path.empty() || !fs::is_directory(path, ec) || !fs::exists(path + "/release", ec)) continue;
    if (seen.insert(path).second) homes.push_back(MakeHome(path));
  }
  // Directory order is unspecified; sorting makes edits and log lines come in the same order on
  // each run.
  std::sort(homes.begin(), homes.end(), [](const JavaHome &a, const JavaHome &b) { return a.path < b.path; });
  return homes;
}

bool IsJavaHomeSet(const JavaPlaces &places) { return !FindJavaHomes(places).empty(); }

// An empty result tells callers to skip the home. For major 8, /opt/jdk8 gives
// /opt/jdk8/jre/lib/ext and /opt/jre8 gives /opt/jre8/lib/ext.
std::string GetJavaExtFolder(const JavaHome &home) {
  if (home.path.empty() || home.major >= 9) return {};
  return home.path + (home.path.find("jdk") != std::string::npos ? "/jre/lib/ext" : "/lib/ext");
}

std::string GetJavaSecurityFile(const JavaHome &home) {
  if (home.path.empty()) return {};
  std::string file;
  if (home.major >= 9) {
    file = home.path + "/conf/security/java.security";
  } else {
    file = home.path + (home.path.find("jdk") != std::string::npos ? "/jre/lib/security" : "/lib/security") +
           "/java.security";
  }
  // A file that cannot be resolved keeps its built name, so the caller's read fails and the log
  // can still name it.
  const std::string real = RealPath(file);
  return real.empty() ? file : real;
}

bool ScanJavaSecurity(const std::string &path, bool *present, int *count) {
  std::string text;
  if (!ReadText(path, &text)) return false;
  bool found = false;
  int highest = 0;
  for (const std::string &line : SplitKeepingEnds(text)) {
    std::string value;
    const int n = ProviderNumber(line, &value);
    if (n == 0) continue;
    highest = std::max(highest, n);
    if (NamesOurClass(value)) found = true;
  }
  *present = found;
  *count = highest;
  return true;
}

bool AppendJavaProviderLine(const std::string &path, int *count) {
  std::string text;
  // Zero must be refused because ProviderNumber also returns 0 for ordinary lines, and the search
  // below would then match a comment or blank line.
  if (*count <= 0 || !ReadText(path, &text)) return false;
  std::vector<std::string> lines = SplitKeepingEnds(text);
  // After the last line that carries the highest number.
  size_t after = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    // No break here: when a number occurs twice, the new line goes after the later one.
    if (ProviderNumber(lines[i]) == *count) after = i;
  }
  if (after == lines.size()) return false;
  std::string &line = lines[after];
  const bool had_end = !line.empty() && line.back() == '\n';
  // The new line copies the line end of its neighbour, so a file with "\r\n" stays uniform.
  const std::string end = line.size() >= 2 && line[line.size() - 2] == '\r' ? "\r\n" : "\n";
  // When the neighbour is the file's last line and has no end, it receives one and the new line
  // goes without, so the file still ends without a line break. RemoveJavaProviderEntry reverses
  // exactly this.
  if (!had_end) line += end;
  std::string added = "security.provider." + std::to_string(*count + 1) + "=" + kJavaProviderClass;
  if (had_end) added += end;
  lines.insert(lines.begin() + static_cast<long>(after) + 1, added);
  std::string out;
  for (const std::string &l : lines) out += l;
  if (!ReplaceSecurityFile(path, out)) return false;
  // Raised only after the file was replaced, so the caller logs a number that was really written.
  ++*count;
  return true;
}

bool IsJavaProviderInstalled(const JavaPlaces &places) {
  const std::vector<JavaHome> homes = FindJavaHomes(places);
  // No Java at all counts as not installed, whereas the install and remove functions return true
  // when there is no home to edit.
  if (homes.empty()) return false;
  for (const JavaHome &home : homes) {
    bool present = false;
    int count = -1;
    if (!ScanJavaSecurity(GetJavaSecurityFile(home), &present, &count) || !present) return false;
  }
  return true;
}

// A home that fails does not stop the others; it only makes the result false. Running it again
// adds no second line, since homes that already name the class are skipped.
bool InstallJavaProviderEntry(const JavaPlaces &places) {
  bool all = true;
  for (const JavaHome &home : FindJavaHomes(places)) {
    const std::string file = GetJavaSecurityFile(home);
    bool present = false;
    // Stays -1 in the log line when the security file could not be read.
    int count = -1;
    const bool scanned = ScanJavaSecurity(file, &present, &count);
    bool appended = false;
    if (scanned && !present) appended = AppendJavaProviderLine(file, &count);
    WriteAppLog(kInfo, "Instalação do Java Zubera Default Provider [%d] security.provider.[%d]", appended ? 1 : 0,
                count);
    all = all && (present || appended);
  }
  return all;
}

// Drops every line naming the class, duplicates included, and keeps the rest with their numbers. A
// file without such a line is not rewritten.
bool RemoveJavaProviderEntry(const JavaPlaces &places) {
  bool all = true;
  for (const JavaHome &home : FindJavaHomes(places)) {
    const std::string file = GetJavaSecurityFile(home);
    std::string text;
    if (!ReadText(file, &text)) {
      all = false;
      continue;
    }
    std::vector<std::string> lines = SplitKeepingEnds(text);
    std::string out;
    bool removed = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string value;
      if (ProviderNumber(lines[i], &value) != 0 && NamesOurClass(value)) {
        removed = true;
        // A last line without its end took the end of the line before it.
        if (i + 1 == lines.size() && lines[i].back() != '\n' && !out.empty() && out.back() == '\n') {
          out.pop_back();
          if (!out.empty() && out.back() == '\r') out.pop_back();
        }
        continue;
      }
      out += lines[i];
    }
    if (removed && !ReplaceSecurityFile(file, out)) all = false;
    WriteAppLog(kInfo, "Remoção do Java Zubera Default Provider [%d] %s", removed ? 1 : 0, file.c_str());
  }
  return all;
}

std::string InstalledJarFolder(const JavaPlaces &places) {
  return places.jar_folder.empty() ? std::string(FENNIK_JAR_FOLDER) : places.jar_folder;
}

bool ProviderJarInstalled(const JavaPlaces &places) {
  std::error_code ec;
  return fs::is_regular_file(InstalledJarFolder(places) + "/" + kProviderJars[0], ec);
}

// Compares names only, not contents. A missing extension folder counts as jars not in place, and
// homes without such a folder are passed over.
bool ProviderJarsInPlace(const JavaPlaces &places) {
  std::error_code ec;
  for (const JavaHome &home : FindJavaHomes(places)) {
    const std::string ext = GetJavaExtFolder(home);
    if (ext.empty()) continue;
    for (const char *jar : kProviderJars) {
      if (!fs::exists(ext + "/" + jar, ec)) return false;
    }
  }
  return true;
}

bool CopyProviderJars(const JavaPlaces &places) {
  const std::string from = InstalledJarFolder(places);
  std::error_code ec;
  bool all = true;
  for (const JavaHome &home : FindJavaHomes(places)) {
    const std::string ext = GetJavaExtFolder(home);
    if (ext.empty()) continue;  // Java 9 and later: the jars go on the class path
    if (!fs::is_directory(ext, ec)) {
      WriteAppLog(kErro, "Pasta de extensões do Java ausente: %s", ext.c_str());
      all = false;
      continue;
    }
    for (const char *jar : kProviderJars) {
      const std::string source = from + "/" + jar;
      // The folder is checked along with the jar, because whoever may write the folder could
      // replace a jar that is itself closed.
      if (!RootOwnedAndClosed(from) || !RootOwnedAndClosed(source)) {
        WriteAppLog(kErro, "Arquivo do provedor Java recusado (não pertence à instalação): %s", source.c_str());
        all = false;
        continue;
      }
      std::string bytes;
      const std::string target = ext + "/" + jar;
      // The jar is read completely before the target is written, so a failed read leaves the
      // target alone. Mode 0644 lets every user's Java load the copy.
      if (!ReadText(source, &bytes) || !qelvo::WriteWholeFile(target, bytes, 0644)) {
        WriteAppLog(kErro, "Não foi possível copiar %s para %s", source.c_str(), ext.c_str());
        all = false;
      }
    }
  }
  return all;
}

}  // namespace fennik
