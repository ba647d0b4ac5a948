/*
 * Supplies the options page's rights checks and title, and drives the chain of steps behind it.
 * RunChain loops over RunChainStep, which calls one ChainSteps method and returns the number of
 * the next step; ChainFlags carries what must happen once per process from one activation to the
 * next. The functions at the end do the work of single steps and report through the message boxes
 * or the log.
 */
#include "core/options/options.h"

#include <string.h>

#include "core/admin/directory.h"
#include "core/admin/puk_store.h"
#include "core/app_log.h"
#include "core/certs/der_conversion.h"
#include "core/device/start_token.h"
#include "core/device/wrappers.h"
#include "core/java/tool_options.h"
#include "core/settings/csp_settings.h"
#include "core/texts.h"

namespace fennik {

const OptionEntry kOptionEntries[10] = {
    {kOptionImportCerts, text::kOptionImportCerts},
    {kOptionWorkstationCert, text::kOptionWorkstationCert},
    {kOptionNewCerts, text::kOptionNewCerts},
    {kOptionExportCerts, text::kOptionExportCerts},
    {kOptionPermissions, text::kOptionPermissions},
    {kOptionCreateUser, text::kOptionCreateUser},
    {kOptionChangePassword, text::kOptionChangePassword},
    {kOptionChangeUser, text::kOptionChangeUser},
    {kOptionPdfSign, text::kOptionPdfSign},
    {kOptionBackup, text::kOptionBackup},
};

// No value differs from a mask of 0, though the rights checks below answer no to both.
std::optional<uint32_t> ReadConfiguredUserMask() {
  uint32_t mask = 0;
  if (!GetCurrentUserAcl(&mask)) return std::nullopt;
  return mask;
}

bool MayCreateUsers(std::optional<uint32_t> mask) { return mask && (*mask & (0x80u | 0x10u)) != 0; }

// The two rights overlap: 0x80 grants both this one and creating users, 0x100 only the backup,
// 0x10 only creating users.
bool HasBackupRight(std::optional<uint32_t> mask) { return mask && (*mask & (0x100u | 0x80u)) != 0; }

std::string_view BackupCaption(bool right) { return right ? text::kOptionBackup : text::kOptionBackupNoRight; }

std::string BuildOptionsTitle(bool directory_mode) {
  return text::OptionsTitle(GetCSPIniValue("host"), directory_mode ? LogonName() : GetCSPIniValue("usr"),
                            directory_mode);
}

// One object for the whole process, made on the first call. Callers get a reference, so a flag
// changed by one activation is seen by the next.
ChainFlags &ProcessChainFlags() {
  static ChainFlags flags;
  return flags;
}

// The first activation runs 1, 2, 3, 4, 5, 6; later ones run 1, 4, 5, 6, because the title step
// jumps over the PUK records and the conversion.
int RunChainStep(int step, ChainSteps &steps, ChainFlags &flags) {
  switch (step) {
    case kStepTitle: {
      const bool check = !flags.directory_checked;
      // Set before Title is called, so an activation arriving while Title still runs does not ask
      // for the check again.
      flags.directory_checked = true;
      steps.Title(check);
      if (flags.first_activation) {
        flags.first_activation = false;
        return kStepPukRecords;
      }
      return kStepJavaProvider;
    }
    case kStepPukRecords:
      steps.PukRecords();
      return kStepConvertCertificates;
    case kStepConvertCertificates:
      steps.ConvertCertificates();
      return kStepJavaProvider;
    case kStepJavaProvider:
      steps.JavaProvider();
      return kStepDeviceStartToken;
    case kStepDeviceStartToken:
      steps.DeviceStartToken();
      return kStepInstallationDate;
    case kStepInstallationDate:
      steps.InstallationDate();
      return kChainEnd;
    default:
      return kChainEnd;
  }
}

// A step already started is not interrupted. After a stop the flags keep their changes, and
// `first` lets a caller enter the chain at a later step.
void RunChain(int first, ChainSteps &steps, ChainFlags &flags, const std::function<bool()> &stop) {
  for (int step = first; step != kChainEnd;) {
    if (stop && stop()) return;
    step = RunChainStep(step, steps, flags);
  }
}

void EnsurePukRecords(MessageBoxes &boxes) {
  const std::string user = GetCSPIniValue("usr");
  std::string password = GetCSPIniPassword();
  // Without a configured user nothing is read or created. Records that open with the stored
  // password are left as they are.
  if (!user.empty() && !ReadPukRecords(user, password)) {
    std::string puk = CreatePukRecords(user, password, "", "");
    // Only a result of exactly 19 characters is delivered as a sheet; whatever came back is then
    // wiped. explicit_bzero is used because a plain memset just before the string dies may be
    // optimised away.
    if (puk.size() == 19) DeliverPukSheet(puk, boxes);
    if (!puk.empty()) explicit_bzero(puk.data(), puk.size());
  }
  if (!password.empty()) explicit_bzero(password.data(), password.size());
}

int ConvertCertificatesToDer() { return converte_todos_os_certs_para_DER(); }

void KeepDeviceStartToken() {
  std::string held, word;
  SaveDeviceOwnPuk(HeldStartToken(), &held, &word);
  // Both parts must be filled, so an incomplete answer never replaces the copy in the ini.
  if (!held.empty() && !word.empty()) StorePukInIni(held, word);
}

void JavaProviderStep(MessageBoxes &boxes, Elevator &elevator, const JavaPlaces &places) {
  // Without the provider's jar there is nothing for Java to load: no Java installation is edited and no
  // administrator is asked for, the step only says so.
  if (!ProviderJarInstalled(places)) {
    WriteAppLog(kInfo, "Provedor Java não instalado (%s/%s): nenhuma configuração do Java foi feita",
                InstalledJarFolder(places).c_str(), kProviderJars[0]);
    return;
  }
  // The user's own value first, kept where a crash cannot lose it; without that the variable stays as it is.
  const bool kept = SaveJavaToolOptions();
  // The edit happens in another process, so success is judged by its exit code here and by reading
  // the files again further down.
  if (IsJavaHomeSet(places) && !IsJavaProviderInstalled(places)) {
    boxes.Show(MessageKind::kInfo, std::string(text::kJavaBefore));
    if (elevator.Run("javaprovider")) {
      boxes.Show(MessageKind::kInfo, std::string(text::kJavaDone));
    } else {
      boxes.Show(MessageKind::kError, std::string(text::kJavaFailed1));
    }
  }
  // Asked anew after the first elevated run: if the jars are in place by then, the user sees no
  // second prompt.
  if (IsJavaHomeSet(places) && !ProviderJarsInPlace(places)) {
    boxes.Show(MessageKind::kInfo, std::string(text::kJavaBefore));
    if (elevator.Run("jarcopy")) {
      boxes.Show(MessageKind::kInfo, std::string(text::kJavaDone));
    } else {
      boxes.Show(MessageKind::kError, std::string(text::kJavaFailed2));
    }
  }
  // Decided by what the files say now, not by the boxes above. Without the entry in every home,
  // the option would name a provider that some Java does not know; without a kept value, the
  // user's own text could not be given back.
  if (kept && IsJavaHomeSet(places) && IsJavaProviderInstalled(places)) SetJavaToolOptionsForProvider();
}

}  // namespace fennik
