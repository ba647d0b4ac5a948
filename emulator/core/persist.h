// --state-dir: loading the registered state sections at start and saving them at stop or on request.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hsmemu {

class Emulator;

void LoadStateDir(Emulator& emu);  // throws std::runtime_error with a readable message
void SaveStateDir(Emulator& emu);  // throws std::runtime_error; does nothing without --state-dir

// The whole state as the sections save it ({name, bytes} in registration order), for the backup image.
using StateSections = std::vector<std::pair<std::string, std::string>>;
StateSections SaveSections(Emulator& emu);
// Replaces the state with `sections`: every section that can be cleared is emptied, then each given section
// is loaded. A name no section has, or a damaged section, throws std::runtime_error; what was loaded before
// stays, so callers check the sections on a scratch instance first.
void ReplaceSections(Emulator& emu, const StateSections& sections);

}  // namespace hsmemu
