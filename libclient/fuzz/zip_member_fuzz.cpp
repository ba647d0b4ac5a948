// Zip archives from outside (the HSM's zipped logs), as the console extracts a member of one: the
// archive's bytes from the fuzz input, written to a file and read back by the shared zip reader, the
// member written beside it under a bound.
#include <cstdint>
#include <cstdio>
#include <string>

#include "qelvo_common/zip_member.h"
#include "scratch_folder.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::MakeScratchFolder("zip_member_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (fuzz::ScratchFolder().empty() || size < 1) return 0;
  const std::string zip = fuzz::ScratchFolder() + "/in.zip", out = fuzz::ScratchFolder() + "/member.out";
  if (FILE *f = std::fopen(zip.c_str(), "wb")) {
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
  }
  // The console asks for the log's member by name; the first byte picks one of the names a log has.
  static const char *const kNames[] = {"vlx_appliance.log", "hsm.log", "a", "dir/vlx_appliance.log"};
  qelvo_common::ExtractZipMember(zip, kNames[data[0] % 4], out, 1 << 20);
  std::remove(out.c_str());
  return 0;
}
