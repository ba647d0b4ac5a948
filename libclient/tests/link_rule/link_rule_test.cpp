// A program built the way the console and the engines are: the public header, common/ and
// libqelvolib.so, nothing else (no library sources on its include path, no internal target). It uses
// a routine of each common header beside the exports, so a name of common/ that collided with one of
// the library, or an internal symbol that leaked from the shared library, would break the build or
// the answers here. Exits non-zero on a mismatch.
#include <cstdio>
#include <cstring>

#include "qelvo_common/alg.h"
#include "qelvo_common/hex.h"
#include "qelvo_common/ossl_ptr.h"
#include "qelvolib.h"

namespace {

int failures = 0;

void Check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "link rule: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  Check(qelvo::GetHashSize(ALG_SHA2_256) == 32, "hash size from common/");
  Check(qelvo::IsRsaAlg(ALG_RSA_2048) && !qelvo::IsRsaAlg(ALG_AES_128), "families from common/");
  Check(qelvo::GetRsaModulusLength(ALG_PUBLIC(ALG_RSA_4096)) == 512, "public ids from common/");

  const uint8_t bytes[] = {0x0A, 0xFF};
  char hex[5];
  qelvo::BytesToHex(bytes, sizeof bytes, hex);
  Check(std::strcmp(hex, "0AFF") == 0, "hex text from common/");

  qelvo::ossl::MdCtxPtr md(EVP_MD_CTX_new());
  Check(md != nullptr, "OpenSSL owning pointer from common/");

  char name[D_ERROR_NAME_MAX];
  char message[D_ERROR_MESSAGE_MAX];
  Check(DGetErrorString(D_MORE_DATA, name, message) == D_MORE_DATA && std::strcmp(name, "D_MORE_DATA") == 0,
        "an export of the shared library");
  Check(DInitialize(0) == 0 && DFinalize() == 0, "start and end of the shared library");
  return failures == 0 ? 0 : 1;
}
