// A stand-in for the device certificate list until the workstation certificates work provides it: the
// pairing, the session, the key check and the columns as the list is specified, with two simplifications
// that the real list replaces: the status column is always "desabilitado" (there is no certificate store
// to look in yet), and the display name is the subject's common name (or its whole one-line text).
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "core/pdfsign/certificate_file.h"
#include "core/pdfsign/device_list_standin.h"
#include "core/device/wrappers.h"
#include "core/settings/csp_settings.h"
#include "core/util/files.h"
#include "qelvo_common/ossl_ptr.h"

namespace fennik::pdfsign {
namespace {

std::string DisplayName(X509 *cert) {
  X509_NAME *name = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at >= 0) {
    unsigned char *utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (n >= 0) {
      std::string text(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
      return text;
    }
  }
  char buffer[256];
  X509_NAME_oneline(name, buffer, sizeof buffer);
  return buffer;
}

// Column 2 from the certificate's validity at the current time.
std::string ExpiryText(X509 *cert) {
  struct tm end {};
  if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &end) != 1) return " *";
  const time_t seconds = timegm(&end);
  struct tm local {};
  localtime_r(&seconds, &local);
  char date[32];
  snprintf(date, sizeof date, "%02d/%02d/%d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) return "Fora do periodo";
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) return std::string("Venceu em ") + date;
  return date;
}

}  // namespace

std::string RowKeyName(const DeviceCertificateRow &row) {
  return row.owner == kOwnerIsYou ? row.object : row.owner + "/" + row.object;
}

DeviceCertificateList BuildDeviceCertificateList() {
  DeviceCertificateList list;
  NameList names;
  ListDeviceObjects(&names);
  NameList kept;
  for (const std::string &name : names) {
    if (std::find(names.begin(), names.end(), name + "_cer") != names.end()) kept.push_back(name);
  }
  if (kept.empty()) return list;

  NameList shown;
  {
    DeviceSession session;
    if (OpenSessionFromIni(session) != 0) return list;
    for (const std::string &name : kept) {
      // The read writes the cache file named after the certificate object.
      const std::string path = GetCertificateFilePath(name + "_cer");
      unlink(path.c_str());  // the read appends: start from an empty file
      if (ReadDeviceObjectToFile(session.get(), name + "_cer") != 0) {
        shown.push_back(name);  // listed from whatever its file holds
        continue;
      }
      if (CertificateMatchesDeviceKey(session.get(), name, path)) {
        shown.push_back(name);
        list.found = true;
      } else {
        list.mismatched_files.push_back(path);
      }
    }
  }
  if (!list.found) return list;

  const std::string user = GetCSPIniValue("usr");
  for (const std::string &name : shown) {
    DeviceCertificateRow row;
    const size_t slash = name.find('/');
    const std::string owner = slash == std::string::npos ? user : name.substr(0, slash);
    row.object = slash == std::string::npos ? name : name.substr(slash + 1);
    row.owner = owner == user ? std::string(kOwnerIsYou) : owner;
    row.status = "desabilitado";
    const qelvo::ossl::X509Ptr cert = ReadCertificateFile(GetCertificateFilePath(name + "_cer"));
    row.certificate = cert ? DisplayName(cert.get()) : "";
    row.expiry = ExpiryText(cert.get());
    list.rows.push_back(std::move(row));
  }
  return list;
}

}  // namespace fennik::pdfsign
