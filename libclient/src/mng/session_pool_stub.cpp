// Stand-ins for the session cache until that module lands: nothing is cached (a released session is
// closed). The module that implements a
// function removes it from this file.
#include "conn/connection.h"
#include "mng/session_pool.h"

namespace qelvo {

void CacheComputeKey(const SessionRequest &, uint8_t key[20]) {
  for (int i = 0; i < 20; ++i) key[i] = 0;
}

int32_t CacheGet(const SessionRequest &, const uint8_t *, SESSION_CTX **found) {
  *found = nullptr;
  return 0;
}

int32_t CacheInclude(SESSION_CTX *) { return 0; }

void CacheRelease(SESSION_CTX *session) {
  session->failed = true;
  FinalizeConnection(session, false);
  FreeSession(session);
}

void CacheFreeNow(SESSION_CTX *session) {
  session->failed = true;
  FinalizeConnection(session, false);
  FreeSession(session);
}

void CacheMarkServerFailed(const SESSION_CTX *) {}

}  // namespace qelvo
