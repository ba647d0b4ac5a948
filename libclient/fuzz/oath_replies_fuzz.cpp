// OATH token blobs and PSKC containers against fuzz replies: blobs issued, opened, checked, resynchronised
// and asked for their next one-time password, and the blob records a PSKC translation hands back. The
// first bytes choose the export and the blob or container sent; the rest is what the "HSM" answers
// (reply_harness.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qelvolib.h"
#include "reply_harness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte();
  const std::string sent = in.Text(in.Byte());
  fuzz::Session session(in);
  HSESSIONCTX s = session.get();
  std::vector<uint8_t> blob(160, 0);
  std::copy(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(sent.size(), 160)), blob.begin());
  uint32_t blob_len = static_cast<uint32_t>(blob.size());
  switch (which % 6) {
    case 0: {
      std::vector<uint8_t> param(OATH_PARAM_BLOB_LEN, 0);
      std::copy(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(sent.size(), OATH_PARAM_BLOB_LEN)),
                param.begin());
      DOATHIssueBlob(s, "mk", ISSUE_OATH_IMPORT_HOTP, param.data(), OATH_PARAM_BLOB_LEN, blob.data(), &blob_len, 0);
      break;
    }
    case 1: {
      uint8_t info[256];
      uint32_t info_len = sizeof info;
      DOATHGetBlobInfo(s, "mk", blob.data(), blob_len, OATH_BLOB_INFO_CLEAR, info, &info_len, 0);
      break;
    }
    case 2:
      DOATHCheckOTP(s, "mk", "123456", blob.data(), &blob_len, 0);
      break;
    case 3: {
      char otp[16];
      DOATHGetNextOTP(s, "mk", 8, blob.data(), blob_len, otp, 0);
      break;
    }
    case 4:
      DOATHBlobResync(s, "mk", "123456", "654321", blob.data(), &blob_len, 0);
      break;
    default: {
      uint8_t *records = nullptr;
      uint32_t count = 0;
      if (DOATHPskcTranslate(s, "mk", nullptr, 0, reinterpret_cast<const uint8_t *>(sent.data()),
                             static_cast<uint32_t>(sent.size()), &records, &count, 0) == 0) {
        DFree(records);
      }
      break;
    }
  }
  return 0;
}
