/*
 * Turns the device's object names into the rows that the dialogs show. BuildDeviceCertificateList
 * works in two passes: with a session open it refreshes the cache file of each key and sorts out
 * certificates of other keys, then, with that session object gone, it fills the rows from the
 * cache files and the store. The second pass relies on the files that the first one has just
 * written.
 */
#include "core/certs/device_certificate_list.h"

#include <unistd.h>

#include <set>

#include "core/certs/binding.h"
#include "core/certs/cert_file.h"
#include "core/device/wrappers.h"
#include "core/settings/csp_settings.h"
#include "core/util/files.h"

namespace fennik {

std::string RowKeyName(const DeviceCertificateRow &row) {
  return BuildDeviceObjectNames(row.object, row.owner).key_path;
}

std::string ExpiryColumnText(const std::string &cache_file) {
  CertificateFileInfo info;
  GetCertificateFileInfo(cache_file, &info);
  // This test comes first because the two below dereference the optional. A file without a date
  // gives the bare " *".
  if (!info.validity) return info.expiry + " *";
  if (*info.validity == kNotYetValid) return "Fora do periodo";
  if (*info.validity == kExpired) return "Venceu em " + info.expiry;
  return info.expiry;
}

DeviceCertificateList BuildDeviceCertificateList() {
  DeviceCertificateList list;
  NameList names;
  if (ListDeviceObjects(&names) != 0) return list;

  // Keys whose certificate object is listed beside them (exact names).
  const std::set<std::string> all(names.begin(), names.end());
  NameList keys;
  for (const std::string &name : names) {
    // With the names "A", "A_cer" and "B" only "A" is taken: there is no "A_cer_cer" and no
    // "B_cer".
    if (all.count(name + "_cer") != 0) keys.push_back(name);
  }
  if (keys.empty()) return list;

  NameList kept;
  bool found = false;
  {
    DeviceSession session;
    if (OpenSessionFromIni(session) != 0) return list;
    for (const std::string &key : keys) {
      const std::string cache = GetCertificateFilePath(key);
      if (ReadDeviceObjectToFile(session.get(), key + "_cer", key) != 0) {
        // found stays as it was, so a device whose certificates all fail to read gives no rows.
        kept.push_back(key);  // its row shows that the certificate does not read
      } else if (CertificateMatchesDeviceKey(session.get(), key, cache)) {
        kept.push_back(key);
        found = true;
      } else {
        list.mismatched_files.push_back(cache);
      }
    }
  }
  // mismatched_files may already hold paths here, so the caller has to delete them even when found
  // is false.
  if (!found) return list;
  list.found = true;

  const std::string user = GetCSPIniValue("usr");
  for (const std::string &key : kept) {
    DeviceCertificateRow row;
    const size_t slash = key.find('/');
    // "bob/K" gives the owner "bob" and the object "K"; a plain "K" belongs to the configured
    // user, as does a prefix equal to that user's name.
    const std::string owner = slash == std::string::npos ? user : key.substr(0, slash);
    row.object = slash == std::string::npos ? key : key.substr(slash + 1);
    row.owner = owner == user ? std::string(kOwnerIsYou) : owner;
    const std::string cache = GetCertificateFilePath(key);
    CertificateFileInfo info;
    GetCertificateFileInfo(cache, &info);
    row.certificate = info.subject;
    row.expiry = ExpiryColumnText(cache);
    row.status = std::string(IsCertificateInMyStore(key) ? kEnabledStatus : kDisabledStatus);
    list.rows.push_back(std::move(row));
  }
  return list;
}

void DeleteFiles(const std::vector<std::string> &paths) {
  for (const std::string &path : paths) unlink(path.c_str());
}

}  // namespace fennik
