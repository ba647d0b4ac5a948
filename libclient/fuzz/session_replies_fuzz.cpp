// Plays the HSM's side of a whole session from fuzz bytes, so that every reply reader is fuzzed through
// the same path a real connection takes: the hello answer, the login challenge and answer, then the
// replies to a sequence of exports. The first byte gives the number of exports, the next bytes choose
// them; everything after that is what the "HSM" sends, read from memory through the in-process transport
// (reply_harness.h); at its end the connection ends, so a reader that wants more sees the end of the
// stream.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "conn/auth.h"
#include "conn/connection.h"
#include "mng/session_pool.h"
#include "qelvolib.h"
#include "reply_harness.h"

namespace {

void ListSink(const char *, void *, int32_t) {}
void SessionsSink(uint32_t, const char *, void *, int32_t) {}
void TrustSink(const char *, int32_t, void *, int32_t) {}
int32_t FileSink(const uint8_t *, int32_t, void *, int32_t) { return 0; }
int32_t TokenSink(const ATOKEN_FULL *, void *, int32_t) { return 0; }
int32_t FilterSink(const IP_FILTER_ENTRY *, uint32_t, void *, int32_t) { return 0; }

void RunExport(HSESSIONCTX s, uint8_t which) {
  switch (which % 16) {
    case 0: {
      uint32_t v[7];
      DGetStatInfo(s, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
      break;
    }
    case 1:
      DListUsers(s, ListSink, nullptr);
      break;
    case 2:
      DListObjs(s, ListSink, nullptr);
      break;
    case 3:
      DReadFile(s, "object", FileSink, nullptr);
      break;
    case 4: {
      uint32_t mask = 0;
      DGetUserAcl(s, "user", &mask);
      break;
    }
    case 5: {
      HOBJMETACTX info = nullptr;
      if (DGetHSMP11Info(s, &info, 0) == 0) DDestroyHSMP11Info(&info, 0);
      break;
    }
    case 6:
      DListUserSessions(s, SessionsSink, nullptr);
      break;
    case 7: {
      uint8_t random[64];
      DGetRandom(s, random, sizeof random);
      break;
    }
    case 8: {
      HKEYCTX key = nullptr;
      if (DGetUserKey(s, "key", 0, &key) == 0) {
        uint8_t hash[32] = {};
        uint8_t sig[1024];
        uint32_t sig_len = sizeof sig;
        DSignHashedData(key, hash, sizeof hash, ALG_SHA2_256, 0, sig, &sig_len);
        DDestroyKey(&key, 0);
      }
      break;
    }
    case 9:
      DAdmOperation(s, AO_KEEPALIVE, nullptr, 0, 0);
      break;
    case 10: {
      static uint8_t info[sizeof(HSM_ALL_INFO)];
      int32_t final = 0;
      uint32_t len = sizeof info;
      DGetHsmInfo(s, &final, HI_ALL_INFO, info, &len, 0);
      break;
    }
    case 11:
      DManageAToken(s, D_ATOKEN_LIST, nullptr, TokenSink, nullptr, 0);
      break;
    case 12: {
      uint32_t status = 0;
      DIPFilterOperation(s, IP_FILTER_LIST, nullptr, nullptr, FilterSink, nullptr, &status, 0);
      break;
    }
    case 13: {
      HMETASEARCHCTX search = nullptr;
      if (DFindObjMetadataInit(s, nullptr, &search, 0) == 0) {
        HOBJMETACTX found[4] = {};
        uint32_t count = 0;
        if (DFindObjMetadataCont(search, found, 4, &count, 0) == 0) {
          for (uint32_t i = 0; i < count && i < 4; ++i) DDestroyObjMetadata(&found[i], 0);
        }
        DFindObjMetadataEnd(&search, 0);
      }
      break;
    }
    case 14:
      DListUserTrusts(s, "user", TRUST_LIST_TRUSTERS, TrustSink, nullptr);
      break;
    default: {
      void *info = nullptr;
      uint32_t count = 0;
      if (DGetNetInfo(s, &info, &count, NET_INFO_LEVEL_0) == 0) DFree(info);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t count = 1 + data[0] % 8;
  if (size < 1 + count) return 0;
  const uint8_t *script = data + 1;
  const uint8_t *hsm = data + 1 + count;
  const size_t hsm_len = size - 1 - count;

  fuzz::Session session(hsm, hsm_len);
  SESSION_CTX *s = session.get();
  AUTH_DATA auth{};
  memcpy(auth.user, "fuzz", 4);
  memcpy(auth.password, "secret", 6);
  if (qelvo::Hnd_Shake(s, 0) == 0 && qelvo::AuthenticateConnection(s, AUTH_USER_PWD, &auth) == 0) {
    for (size_t i = 0; i < count; ++i) RunExport(s, script[i]);
  }
  return 0;
}
