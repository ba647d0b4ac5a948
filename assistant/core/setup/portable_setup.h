// `SetUpPortableDevice`: brings a portable device the search chose into a usable state and records it as
// the CSP's host. Three cases: its security service runs (recorded); it is in factory state (the user
// chooses its initialisation password and first user; the password is registered, the service started,
// the user made and the password handed out on a sheet); or its service is stopped (started with the
// start token kept on this workstation, or with the password the user types). Runs on the search worker.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/ports/setup_ui.h"
#include "core/search/device_choice.h"

namespace fennik {

// The device operations the set-up makes; each default does the real work, tests replace them.
class PortableSteps {
 public:
  virtual ~PortableSteps() = default;
  virtual bool ServiceRunning(const std::string &address);
  virtual bool FactoryState(const std::string &address);
  virtual bool Register(const std::string &address, const std::string &password);
  virtual bool StartAndProfile(const std::string &address, const std::string &password, std::string *word);
  // Step 4.2: on one management conversation, the start token kept on this workstation for the device's
  // word is presented; the password it held when the device took it.
  virtual std::optional<std::string> StartWithKeptToken(const std::string &address);
  virtual void WriteSheetFiles(const std::string &address, const std::string &password, const std::string &word,
                               SetupUi &ui);
  // The first user, made by the factory administrator; the library's code.
  virtual int CreateFirstUser(const std::string &address, const std::string &id, const std::string &password);
  virtual void StoreCredentials(const std::string &id, const std::string &password);
  virtual void RecordHost(const std::string &address);
};

// The device's factory administrator, who makes the first user.
inline constexpr const char *kFactoryAdminUser = "master";

// False on a fatal outcome (its box shown; the search then ends, nothing recorded). When the first user
// cannot be made, dialog 142 opens once the host is recorded, with the factory administrator proposed.
// `advance` moves the search's progress bar on by a number of steps.
bool SetUpPortableDevice(const DeviceRecord &device, SetupUi &ui, PortableSteps &steps,
                         const std::function<void(int)> &advance = {});

// The initialisation-password sheet's file name: "fennik_<W>__IP_<address with "." as "_">.pdf".
std::string InitSheetName(const std::string &word, const std::string &address);

}  // namespace fennik
