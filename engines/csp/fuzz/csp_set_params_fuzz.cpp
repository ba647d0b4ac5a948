// CPSetKeyParam and CPSetHashParam with any parameter, flags and data, as a caller hands them. Input: a choice
// byte (even: a key parameter on an AES-128, 3DES, RSA-1024 or RC4 key; odd: a hash parameter on a new hash of
// one of five algorithms, or on one that was given data), the parameter and the flags (four bytes each,
// little-endian), then 256 bytes of the caller's data (the call carries no length: the parameter says how much
// of it is read); the rest is what the "HSM" answers.
// fuzz-smoke runs: 100000
#include <cstdint>
#include <cstring>

#include "csp_fuzz_harness.h"
#include "qelvocsp/capi.h"

extern "C" BOOL CPSetKeyParam(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE *, DWORD);
extern "C" BOOL CPSetHashParam(HCRYPTPROV, HCRYPTHASH, DWORD, const BYTE *, DWORD);
extern "C" BOOL CPCreateHash(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH *);
extern "C" BOOL CPHashData(HCRYPTPROV, HCRYPTHASH, const BYTE *, DWORD, DWORD);
extern "C" BOOL CPDestroyHash(HCRYPTPROV, HCRYPTHASH);

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  cspfuzz::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t choice = in.Byte();
  const DWORD param = in.Word();
  const DWORD flags = in.Word();
  BYTE buffer[256] = {};
  const std::string given = in.Text(sizeof buffer);
  std::memcpy(buffer, given.data(), given.size());
  cspfuzz::Context ctx(in);
  if (choice % 2 == 0) {
    static const uint32_t kKeys[] = {ALG_AES_128, ALG_3DES_168, ALG_RSA_1024, ALG_ARC4};
    const HCRYPTKEY key = ctx.Key(kKeys[(choice / 2) % 4]);
    if (key != 0) CPSetKeyParam(ctx.handle(), key, param, buffer, flags);
  } else {
    static const ALG_ID kHashes[] = {CALG_SHA1, CALG_SHA_256, CALG_MD5, CALG_SHA_512, CALG_SSL3_SHAMD5};
    HCRYPTHASH hash = 0;
    if (CPCreateHash(ctx.handle(), kHashes[(choice / 4) % 5], 0, 0, &hash)) {
      if ((choice & 2) != 0) CPHashData(ctx.handle(), hash, buffer, 16, 0);
      CPSetHashParam(ctx.handle(), hash, param, buffer, flags);
      CPDestroyHash(ctx.handle(), hash);
    }
  }
  return 0;
}
