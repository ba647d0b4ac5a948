/*
 * Brings one package from the update server into the per-user folder and records its version in
 * the ini. The free functions prepare a run: places, folders, lock, leftovers, identifier and
 * settings, in that order, as clearing needs the lock and the lock needs the folder. Updater then
 * works through offer_, which FetchManifest fills and the later steps read for the version, the
 * server path and the local file names. A package is downloaded beside the installed file,
 * checked, renamed over it and recorded; the previous file keeps a second name until the record is
 * written.
 */
#include "updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <charconv>

#include "places/places.h"
#include "publisher_key.h"
#include "qelvo_common/http_client.h"
#include "qelvo_common/ini_file.h"
#include "qelvo_common/installation_settings.h"

namespace ridadize {
namespace {

namespace http = qelvo::http;
namespace ini = qelvo::ini;
namespace places = qelvo::places;

constexpr uint64_t kMaxManifestFile = 1024 * 1024;
constexpr uint64_t kMaxSignatureFile = 4096;
constexpr const char *kIniName = "assistentefennik.ini";
constexpr const char *kFolderName = "Zubera Fennik";

// The folder's entries (a rename, a new file) reach the disk.
void SyncFolder(const std::string &folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool StartsWithHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Places> UserPlaces() {
  // Without a home folder there is no per-user folder: never one relative to "/".
  std::string profile = places::FolderPath(places::Folder::kProfile);
  if (profile.empty() || profile == "/") return std::nullopt;
  return Places{places::ZuberaFile(places::Folder::kAppData, kIniName), profile + "/" + kFolderName};
}

bool MakeFolders(const Places &places) {
  if (!places.ini.empty()) places::MakeZuberaFolder(places::Folder::kAppData);
  return places::MakeFolders(places.folder, 0700);
}

FolderLock::FolderLock(const std::string &folder) {
  // O_NOFOLLOW refuses a link in the folder's place. The lock belongs to this descriptor, so
  // closing it, or the death of the process, releases the lock and no stale one remains.
  fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);
}

bool IsStaleDownloadName(std::string_view name) {
  // A download's temporary file: a dot, the output's name, a dot and six letters or digits (earlier versions
  // left out the first dot).
  std::string_view output = name;
  // For ".qelvop11.so.upd.a1B2c3" this cuts ".a1B2c3" and then the leading dot, leaving
  // "qelvop11.so.upd", which the ".upd" test accepts. "qelvop11.so.upd.abc" has no dot seven
  // places from its end, stays whole and is refused.
  if (name.size() > 7 && name[name.size() - 7] == '.' &&
      std::all_of(name.end() - 6, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
    output = name.substr(0, name.size() - 7);
    if (output.size() > 1 && output.front() == '.') output.remove_prefix(1);
  }
  // A package's download "<arquivo>.upd" or its temporary file; the manifest's temporary file.
  if (output.size() > 4 && output.ends_with(".upd")) return true;
  // The manifest's name counts only if a suffix was cut; a plain "versao.json" is left for
  // FetchManifest to remove.
  return output != name && output == "versao.json";
}

void ClearStaleDownloads(const std::string &folder) {
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  const int dir_fd = dirfd(dir);
  while (dirent *entry = readdir(dir)) {
    if (!IsStaleDownloadName(entry->d_name)) continue;
    struct stat st {};
    // Links are not followed, so a link or a folder with a matching name stays.
    if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      unlinkat(dir_fd, entry->d_name, 0);
  }
  closedir(dir);
}

std::string NewInstallationGuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  // Replaces the upper four bits with 4: 0xA7 becomes 0x47, so the third group starts with "4".
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

void EnsureInstallationGuid(const std::string &ini_path) {
  if (ini_path.empty()) return;
  std::optional<std::string> guid = ini::GetKey(ini_path, "guid", "guid");
  // Any non-empty value is kept, whether or not it is a UUID.
  if (guid && !guid->empty()) return;
  std::string fresh = NewInstallationGuid();
  if (!fresh.empty()) ini::SetKey(ini_path, "guid", "guid", fresh, ini::Privacy::kSecret);
}

std::optional<UpdateSettings> ReadUpdateSettings() {
  UpdateSettings s;
  std::optional<std::string> base = qelvo::InstallationSetting("update_base_url");
  if (!base || !StartsWithHttps(*base)) return std::nullopt;
  for (unsigned char c : *base) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  s.base_url = *base;
  while (s.base_url.back() == '/') s.base_url.pop_back();

  s.publisher_key = LoadPublisherKey(qelvo::InstallationSetting("update_publisher_key").value_or(""));
  if (!s.publisher_key) return std::nullopt;

  if (std::optional<std::string> max = qelvo::InstallationSetting("update_max_package_size")) {
    const char *end = max->data() + max->size();
    auto [ptr, ec] = std::from_chars(max->data(), end, s.max_package_size);
    // The whole text must be a number: "10 MB" stops before the end and "-5" does not parse, and
    // both end the run, while a missing setting keeps the default.
    if (ec != std::errc() || ptr != end || s.max_package_size == 0) return std::nullopt;
  }
  return s;
}

void Updater::Run() {
  if (FetchManifest() && IsOfferNewer()) DownloadAndInstallPackage();
}

bool Updater::FetchManifest() {
  // offer_ is reset first, so a failed download leaves an offer that IsUsableOffer refuses.
  offer_ = Offer{};
  const std::string copy = places_.folder + "/versao.json";
  if (DownloadFile(kManifestPath, copy, kMaxManifestFile)) {
    if (std::optional<std::string> line = ReadFirstLine(copy)) offer_ = ParseManifestLine(*line);
  }
  unlink(copy.c_str());
  return IsUsableOffer(offer_);
}

bool Updater::IsOfferNewer() const {
  // Missing keys read as 0, so without a record any usable offer is newer than 0.0.0.
  VersionTriple recorded;
  if (!places_.ini.empty()) {
    auto value = [&](const char *key) { return DecimalValue(ini::GetKey(places_.ini, "versao", key).value_or("")); };
    recorded = {value("versao"), value("revisao"), value("build")};
  }
  return ridadize::IsOfferNewer(offer_, recorded);
}

bool Updater::DownloadFile(const std::string &server_path, const std::string &local_path, uint64_t max_size) const {
  if (local_path.empty()) return false;
  http::Request request = http::Request::Get(settings_.base_url + server_path);
  request.https_only = true;
  request.output_file = local_path;
  request.max_body_bytes = max_size;
  http::Response response = http::Send(request);
  return response.ok() && response.status == 200;
}

std::string Updater::PackagePath() const { return "/latest/" + http::PercentEncode(offer_.arquivo); }

void Updater::DownloadAndInstallPackage() {
  const std::string download = InFolder(".upd");
  unlink(download.c_str());  // what an interrupted run may have left
  // The signature is asked for only once the package has arrived.
  if (!DownloadFile(PackagePath(), download, settings_.max_package_size)) return;

  http::Request request = http::Request::Get(settings_.base_url + PackagePath() + ".sig");
  request.https_only = true;
  request.max_body_bytes = kMaxSignatureFile;
  http::Response signature = http::Send(request);

  // One descriptor serves the check, the mode change and the sync, so they act on the same file.
  int fd = open(download.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool had_file = false;
  // The order of the conditions matters: nothing is put in place before the signature has passed.
  bool installed = fd >= 0 && signature.ok() && signature.status == 200 &&
                   IsSignedByPublisher(fd, signature.body, settings_.publisher_key.get()) &&
                   InstallPackage(fd, &had_file);
  if (fd >= 0) close(fd);
  if (!installed) {
    unlink(download.c_str());
    return;
  }
  if (RecordInstalledVersion()) {
    unlink(InFolder(".old").c_str());
  } else {
    PutBack(had_file);
  }
}

bool Updater::InstallPackage(int download_fd, bool *had_file) const {
  const std::string installed = InFolder(""), old = InFolder(".old"), download = InFolder(".upd");
  mode_t mode = 0644;
  *had_file = false;
  struct stat st {};
  if (lstat(installed.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return false;  // a folder or a link in the way is not ours to replace
    // Only the permission bits pass to the new file; set-user-ID and similar bits are dropped.
    mode = st.st_mode & 0777;
    *had_file = true;
  } else if (errno != ENOENT) {
    return false;
  }
  // The mode is set and the contents are synced before the rename gives the file its installed
  // name.
  if (fchmod(download_fd, mode) != 0 || fsync(download_fd) != 0) return false;
  // link fails when its target name exists, so an earlier ".old" goes first.
  if (unlink(old.c_str()) != 0 && errno != ENOENT) return false;
  // The installed file stays in place the whole time: a second name keeps it until the version is recorded,
  // and one rename replaces it.
  if (*had_file && link(installed.c_str(), old.c_str()) != 0) return false;
  if (rename(download.c_str(), installed.c_str()) != 0) {
    if (*had_file) unlink(old.c_str());
    return false;
  }
  SyncFolder(places_.folder);
  return true;
}

bool Updater::RecordInstalledVersion() const {
  if (places_.ini.empty()) return false;
  // The three values go through one Update call; a Set that fails skips those after it and makes
  // the callback return false.
  ini::Status status = ini::Update(places_.ini, ini::Privacy::kSecret, [&](ini::Document &doc) {
    return doc.Set("versao", "versao", std::to_string(offer_.versao)) == ini::Status::kOk &&
           doc.Set("versao", "revisao", std::to_string(offer_.revisao)) == ini::Status::kOk &&
           doc.Set("versao", "build", std::to_string(offer_.build)) == ini::Status::kOk;
  });
  return status == ini::Status::kOk;
}

// The recorded version could not be written: the file goes back to the one the record names.
void Updater::PutBack(bool had_file) const {
  const std::string installed = InFolder("");
  // One rename restores the earlier file together with its mode and uses up ".old".
  if (had_file) {
    rename(InFolder(".old").c_str(), installed.c_str());
  } else {
    unlink(installed.c_str());
  }
  SyncFolder(places_.folder);
}

}  // namespace ridadize
