// --state-dir: loading the registered state sections at start and saving them at stop or on request.
#pragma once

namespace hsmemu {

class Emulator;

void LoadStateDir(Emulator& emu);  // throws std::runtime_error with a readable message
void SaveStateDir(Emulator& emu);  // throws std::runtime_error; does nothing without --state-dir

}  // namespace hsmemu
