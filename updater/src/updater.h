// One run of the updater: the installation identifier, the version manifest, and the download, check and
// replacement of a newer package in the assistant's per-user folder, with the version recorded in the
// assistant's ini. Nothing is logged or shown; every failure ends the run quietly and leaves things as they
// were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "offer.h"
#include "qelvo_common/ossl_ptr.h"

namespace ridadize {

// The manifest's path on the update server, in the original's shape with this build's platform words.
inline constexpr const char *kManifestPath = "/bin/client/releases/linux/x86_64/assistente/versao.json";
inline constexpr uint64_t kDefaultMaxPackageSize = 256ull * 1024 * 1024;

// Where a run reads and writes.
struct Places {
  std::string ini;     // the assistant's ini; "" when unknown (nothing is read or written)
  std::string folder;  // the per-user folder "Zubera Fennik"
};

// The places of the user running the program, or nullopt when there is no home folder.
std::optional<Places> UserPlaces();

// Makes the folders a run writes in, mode 0700, when they are missing: the ini's folder and the per-user
// folder (a fresh account has neither). False when the per-user folder is not there afterwards.
bool MakeFolders(const Places &places);

// One run at a time per per-user folder: an exclusive lock on the folder, held while the object lives.
class FolderLock {
 public:
  explicit FolderLock(const std::string &folder);
  ~FolderLock();
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;
  // False when another run holds the folder (or it cannot be opened): this run then does nothing.
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Removes what killed runs left in the per-user folder (regular files only): downloads "<name>.upd" and their
// temporary files ".<name>.upd.XXXXXX", and the manifest's ".versao.json.XXXXXX" (also without the first dot,
// as earlier versions named them). Only under the folder's lock.
void ClearStaleDownloads(const std::string &folder);
// Whether a file name has one of those forms.
bool IsStaleDownloadName(std::string_view name);

// `EnsureInstallationGuid`: writes [guid] guid, a new version-4 UUID, when the key is missing or empty.
void EnsureInstallationGuid(const std::string &ini);

// A version-4 UUID from the random generator: 36 upper-case characters, 8-4-4-4-12; "" when the generator
// fails.
std::string NewInstallationGuid();

// The installation settings of the update: nullopt when one is missing or invalid (the run then stops).
struct UpdateSettings {
  std::string base_url;  // https only, without a trailing "/"
  qelvo::ossl::PkeyPtr publisher_key;
  uint64_t max_package_size = kDefaultMaxPackageSize;
};
std::optional<UpdateSettings> ReadUpdateSettings();

class Updater {
 public:
  Updater(Places places, UpdateSettings settings) : places_(std::move(places)), settings_(std::move(settings)) {}

  // The whole run after the identifier: manifest, comparison, package.
  void Run();

  bool FetchManifest();
  bool IsOfferNewer() const;
  // One HTTPS GET of `server_path` into `local_path`, written whole; true only for status 200.
  bool DownloadFile(const std::string &server_path, const std::string &local_path, uint64_t max_size) const;
  void DownloadAndInstallPackage();
  // Puts the checked download in place of the installed file, keeping the replaced one as "<arquivo>.old".
  // `had_file` tells whether there was an installed file.
  bool InstallPackage(int download_fd, bool *had_file) const;
  bool RecordInstalledVersion() const;

  const Offer &offer() const { return offer_; }

 private:
  std::string InFolder(const std::string &suffix) const { return places_.folder + "/" + offer_.arquivo + suffix; }
  std::string PackagePath() const;  // the package's path on the server, its name percent-encoded
  void PutBack(bool had_file) const;

  Places places_;
  UpdateSettings settings_;
  Offer offer_;
};

}  // namespace ridadize
