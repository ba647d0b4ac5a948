// The options page's rules: its ten options, the access checks behind two of them, and the chain of
// steps that runs each time the page becomes active (title, PUK records, certificate conversion, Java
// provider, the device's start token, the installation date).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/java/java_provider.h"
#include "core/ports/elevator.h"
#include "core/ports/message_boxes.h"

namespace fennik {

// The options, by their control ids.
enum OptionId : int {
  kOptionImportCerts = 1011,       // dialog 147
  kOptionWorkstationCert = 1025,   // dialog 157
  kOptionNewCerts = 1012,          // dialogs 175, then 180
  kOptionExportCerts = 1013,       // dialog 194
  kOptionPermissions = 1014,       // dialog 153
  kOptionCreateUser = 1015,        // access check, then dialog 145
  kOptionChangePassword = 1022,    // dialog 151
  kOptionChangeUser = 1057,        // dialog 192
  kOptionPdfSign = 1091,           // dialog 210
  kOptionBackup = 1081,            // dialogs 214 and 204
};

struct OptionEntry {
  int id;
  std::string_view caption;
};
// The ten options in the order the page shows them.
extern const OptionEntry kOptionEntries[10];

// The configured user's access mask (nullopt when it cannot be read, a session that does not open
// included).
std::optional<uint32_t> ReadConfiguredUserMask();
// The right to create users: the mask has 0x80 or 0x10. A mask that could not be read is no right.
bool MayCreateUsers(std::optional<uint32_t> mask);
// The backup right: the mask has 0x100 or 0x80.
bool HasBackupRight(std::optional<uint32_t> mask);
std::string_view BackupCaption(bool right);

// The options page's title: program title, host, and the logon name with "  -  Active Directory" in
// directory mode, else the CSP settings' user.
std::string BuildOptionsTitle(bool directory_mode);

// ---- The chain
enum ChainStep : int {
  kChainEnd = 0,
  kStepTitle = 1,
  kStepPukRecords = 2,
  kStepConvertCertificates = 3,
  kStepJavaProvider = 4,
  kStepDeviceStartToken = 5,
  kStepInstallationDate = 6,
};

// Per process: the first activation runs the PUK step; the directory check runs once.
struct ChainFlags {
  bool first_activation = true;
  bool directory_checked = false;
};
ChainFlags &ProcessChainFlags();

class ChainSteps {
 public:
  virtual ~ChainSteps() = default;
  // Step 1: the title; `check_directory` once per process (directory mode turns three options off).
  virtual void Title(bool check_directory) = 0;
  virtual void PukRecords() = 0;
  virtual void ConvertCertificates() = 0;
  virtual void JavaProvider() = 0;
  virtual void DeviceStartToken() = 0;
  virtual void InstallationDate() = 0;
};

// Runs one step; the next step (kChainEnd after the last).
int RunChainStep(int step, ChainSteps &steps, ChainFlags &flags);
// Runs the chain from `first` to its end; `stop` is asked before each step.
void RunChain(int first, ChainSteps &steps, ChainFlags &flags, const std::function<bool()> &stop = {});

// ---- The real steps (Qt-free; the boxes are the page's)
// Step 2: the configured user's PUK records; new ones, and the PUK sheet, when they do not open.
void EnsurePukRecords(MessageBoxes &boxes);
// Step 3: the one-time conversion of the device's certificates to DER (`converte_todos_os_certs_para_DER`).
int ConvertCertificatesToDer();
// Step 5: the device keeps its own start token, the workstation a protected copy.
void KeepDeviceStartToken();
// Step 4, the Java provider: keeps the user's JAVA_TOOL_OPTIONS, installs the provider line (elevated)
// when missing, copies the jars on Java 8 (elevated), and sets the provider option once installed. With
// no provider jar installed it does nothing but write one log line.
void JavaProviderStep(MessageBoxes &boxes, Elevator &elevator, const JavaPlaces &places = {});

}  // namespace fennik
