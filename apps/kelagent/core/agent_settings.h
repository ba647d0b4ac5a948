// The agent's image of the CSP settings file: the CSP's settings object with the agent's override (with
// HSM_LOG_DEBUG naming a folder, log level 2 into <folder>/qelvocsp.log, which the dialogs then show and
// save). Used on the user-interface thread only; worker threads take an HsmLogin copy.
#pragma once

#include "qelvocsp/config_bag.h"

namespace kelagent {

// Made and read on first use; never written at exit.
qelvocsp::CConfigBag &AgentSettings();

// Reads the file again from the defaults, as a dialog that opens sees it: containers and keys that other
// programs wrote since are there, and a key removed from the file has its default again. False when the
// file cannot be read.
bool ReadSettingsAfresh(qelvocsp::CConfigBag &bag);

}  // namespace kelagent
