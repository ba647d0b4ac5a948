// Object metadata against fuzz replies: a record read (JSON), a search's results read in batches and
// drained at its end, and the HSM's PKCS #11 token information. The first byte chooses the export; the
// rest is what the "HSM" answers (reply_harness.h).
#include <cstdint>

#include "qelvolib.h"
#include "reply_harness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte();
  const uint32_t batch = 1 + in.Byte() % 8;
  fuzz::Session session(in);
  HSESSIONCTX s = session.get();
  switch (which % 3) {
    case 0: {
      HOBJMETACTX meta = nullptr;
      if (DManageObjMetadata(s, 1, "object", nullptr, &meta, 0) == 0) {
        char json[512];
        uint32_t len = sizeof json;
        DGetObjMetadataJson(meta, json, &len, 0);
        DDestroyObjMetadata(&meta, 0);
      }
      break;
    }
    case 1: {
      HMETASEARCHCTX search = nullptr;
      if (DFindObjMetadataInit(s, nullptr, &search, 0) != 0) break;
      HOBJMETACTX found[8] = {};
      uint32_t count = 0;
      if (DFindObjMetadataCont(search, found, batch, &count, 0) == 0) {
        for (uint32_t i = 0; i < count && i < 8; ++i) DDestroyObjMetadata(&found[i], 0);
      }
      DFindObjMetadataEnd(&search, 0);
      break;
    }
    default: {
      HOBJMETACTX info = nullptr;
      if (DGetHSMP11Info(s, &info, 0) == 0) DDestroyHSMP11Info(&info, 0);
      break;
    }
  }
  return 0;
}
