// The console's program run: banner, login, permission mask, firmware text and gates, main menu.
#pragma once

#include <cstdint>

#include "qelvo_common/version.h"

namespace kelcon {

inline constexpr const int32_t (&kConsoleVersion)[4] = qelvo::kSuiteVersion;
// Library versions below this one still work, with a recommendation to update.
inline constexpr int32_t kRecommendedLibraryVersion[4] = {1, 0, 65, 101};

// Runs the console; the result is the process exit code.
int RunConsole(int argc, char** argv);

}  // namespace kelcon
