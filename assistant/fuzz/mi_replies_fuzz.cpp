// The portable device's management-line replies as the assistant reads them: the bytes a read gives, made
// text, and MI_HW_PROFILE's answer, whose word (with the initialisation password) makes the start token.
// Input: the reply's bytes. The start token reads the installation settings each time: fewer runs.
// fuzz-smoke runs: 100000
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/device/mi_client.h"
#include "core/device/start_token.h"
#include "scratch_folder.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The assistant's log goes to a folder that is not there: every line is dropped at once.
  fuzz::MakeScratchFolder("mi_fuzz");
  setenv("XDG_CONFIG_HOME", (fuzz::ScratchFolder() + "/absent").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string reply = fennik::ReplyText(reinterpret_cast<const char *>(data), size > 4095 ? 4095 : size);
  const std::string word = fennik::HardwareProfileWord(reply);
  if (!word.empty()) fennik::BuildStartToken("initial password", word);
  return 0;
}
