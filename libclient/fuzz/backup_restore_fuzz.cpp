// Backups against a fuzz HSM and fuzz files: a whole-state image restored from a file (its header and
// size read here, the rest sent in pieces), one written to a file from the HSM's reply, and one object's
// blob backed up and restored. The first bytes choose the export and the file's length; then come the
// file's bytes, then what the "HSM" answers (reply_harness.h).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qelvolib.h"
#include "reply_harness.h"
#include "scratch_folder.h"

namespace {

constexpr char kPin[] = "fuzz-pin-0001";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::Install();
  fuzz::MakeScratchFolder("backup_restore_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (fuzz::ScratchFolder().empty()) return 0;
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte();
  const uint32_t file_len = in.Byte() | static_cast<uint32_t>(in.Byte()) << 8;
  const std::string file = in.Text(file_len);
  const std::string path = fuzz::ScratchFolder() + "/image.bak";
  fuzz::Session session(in);
  HSESSIONCTX s = session.get();
  switch (which % 4) {
    case 0:
    case 1: {
      if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
      }
      DBackupData(s, path.c_str(), kPin, which % 4 == 0 ? D_RESTORE_FROM_FILE : D_RESTORE_KEEP_NETWORK);
      break;
    }
    case 2:
      DBackupData(s, path.c_str(), kPin, D_BACKUP_TO_FILE);
      break;
    default: {
      std::vector<uint8_t> blob(file.begin(), file.end());
      uint32_t blob_len = static_cast<uint32_t>(blob.size());
      if (!blob.empty()) DBackupObject(s, D_RESTORE_OBJECT, "object", kPin, blob.data(), &blob_len, 0);
      std::vector<uint8_t> out(4096);
      uint32_t out_len = static_cast<uint32_t>(out.size());
      DBackupObject(s, D_BACKUP_OBJECT, "object", kPin, out.data(), &out_len, 0);
      break;
    }
  }
  std::remove(path.c_str());
  return 0;
}
