// Diagnostic lines on standard error, written only with --verbose. Never pass secrets.
#pragma once

namespace hsmemu {

void SetVerbose(bool on);
bool Verbose();
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace hsmemu
