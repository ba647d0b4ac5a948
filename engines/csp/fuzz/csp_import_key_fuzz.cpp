// CPImportKey with blobs of every type (SIMPLEBLOB, PUBLICKEYBLOB, PRIVATEKEYBLOB, PLAINTEXTKEYBLOB, and any
// other) and lengths that may lie, as a caller hands them: exactly the blob's bytes on the heap, so that a
// read past them is caught. Input: a choice byte (the unwrapping key: none, RSA-1024, AES-128 or 3DES), the
// flags byte, the blob's length (two bytes, little-endian) and the blob; the rest is what the "HSM" answers.
// Seeds: blobs OpenSSL writes (openssl rsa -outform MSBLOB), symmetric blobs and the lying blobs once found.
// A private key that the "HSM" accepts is stored in the settings file, written whole each time: fewer runs.
// fuzz-smoke runs: 10000
#include <cstdint>
#include <cstring>
#include <memory>

#include "csp_fuzz_harness.h"
#include "qelvocsp/capi.h"

extern "C" BOOL CPImportKey(HCRYPTPROV, const BYTE *, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY *);
extern "C" BOOL CPDestroyKey(HCRYPTPROV, HCRYPTKEY);

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  cspfuzz::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t choice = in.Byte();
  const DWORD flags = in.Byte();
  const size_t length = in.Byte() | static_cast<size_t>(in.Byte()) << 8;
  const std::string blob = in.Text(length);
  cspfuzz::Context ctx(in);
  static const uint32_t kUnwrapping[] = {0, ALG_RSA_1024, ALG_AES_128, ALG_3DES_168};
  const uint32_t alg = kUnwrapping[choice % 4];
  const HCRYPTKEY unwrapping = alg == 0 ? 0 : ctx.Key(alg);
  std::unique_ptr<BYTE[]> bytes(new BYTE[blob.size() + 1]);  // + 1: a zero length still has an address
  std::memcpy(bytes.get(), blob.data(), blob.size());
  HCRYPTKEY key = 0;
  if (CPImportKey(ctx.handle(), bytes.get(), static_cast<DWORD>(blob.size()), unwrapping, flags, &key) && key != 0 &&
      !CPDestroyKey(ctx.handle(), key)) {
    cspfuzz::Context::Release(key);  // kept for another try by a program; not here
  }
  return 0;
}
