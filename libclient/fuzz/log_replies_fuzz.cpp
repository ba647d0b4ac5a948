// The replies of the HSM's log requests, from fuzz bytes: the log size (4 bytes), a range whole and read in
// the caller's pieces, the clearing, and the stream of log events (records until the stream ends). The
// first byte chooses the export; the rest is what the "HSM" answers (reply_harness.h).
#include <cstdint>

#include "qelvolib.h"
#include "reply_harness.h"

namespace {

void Line(const char *, void *, int32_t) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte();
  const uint32_t first = in.Byte(), count = in.Word();
  fuzz::Session session(in);
  HSESSIONCTX s = session.get();
  switch (which % 5) {
    case 0: {
      uint32_t n = 0;
      DGetStatLogSize(s, &n);
      break;
    }
    case 1: {
      uint32_t len = 0;
      uint8_t *text = nullptr;
      if (DGetStatLog(s, first, count, &len, &text) == 0) DFree(text);
      break;
    }
    case 2: {
      HSM_LOG_CTX *ctx = nullptr;
      if (DGetHSMLogInit(s, first, count, &ctx, 0) == 0) {
        uint8_t piece[1000];
        for (int i = 0; i < 64; ++i) {
          uint32_t len = sizeof piece;
          if (DGetHSMLogCont(ctx, piece, &len) != 0 || len == 0) break;
        }
        DGetHSMLogEnd(&ctx);
      }
      break;
    }
    case 3:
      DTruncateLog(s);
      break;
    default:
      DGetLogEvents(s, Line, nullptr);
      break;
  }
  return 0;
}
