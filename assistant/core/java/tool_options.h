// The user's JAVA_TOOL_OPTIONS while the options page lives: the value the user had is written to the
// assistant ini ([java]) before the provider option replaces it, given back exactly when the page goes,
// and given back at the next start when the assistant was killed in between.
#pragma once

#include <optional>
#include <string>

namespace fennik {

// Keeps the user's current value (none, or a text) in the assistant ini unless a kept value is already
// waiting there (a run that ended without giving it back: that one is the user's). False, with nothing
// kept, when the ini cannot take it: the caller must then leave the variable alone.
bool SaveJavaToolOptions();
// Whether a kept value waits to be given back.
bool JavaToolOptionsSaved();
// Sets the user's JAVA_TOOL_OPTIONS to the provider option; only after SaveJavaToolOptions worked.
bool SetJavaToolOptionsForProvider();
// Gives the kept value back (the variable removed when the user had none) and forgets it. True when
// nothing was kept or it was given back.
bool RestoreJavaToolOptions();

}  // namespace fennik
