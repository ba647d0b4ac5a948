// Context handles and the process-wide provider parameters.
#include "context.h"

#include "handles.h"
#include "qelvolib.h"

#include <cstring>

namespace qelvocsp {
namespace {

struct Parameters {
  std::mutex mutex;
  char reader[1024] = "QX_f_sc_reader";
  // A fixed placeholder until a caller sets one.
  BYTE guid[16] = {0x51, 0x58, 0x5F, 0x66, 0x5F, 0x73, 0x63, 0x5F, 0x72, 0x65, 0x61, 0x64, 0x65, 0x72, 0x00, 0x01};
};

Parameters &Params() {
  static Parameters *p = new Parameters;
  return *p;
}

}  // namespace

ProviderContext *find_context(HCRYPTPROV hProv) {
  return static_cast<ProviderContext *>(HeldObject(HandleKind::kContext, hProv));
}

HCRYPTPROV register_context(std::unique_ptr<ProviderContext> ctx) {
  return RegisterHandle(HandleKind::kContext, ctx.release());
}

std::unique_ptr<ProviderContext> unregister_context(HCRYPTPROV hProv) {
  std::unique_ptr<ProviderContext> ctx(static_cast<ProviderContext *>(RetireHandle(HandleKind::kContext, hProv)));
  if (ctx) ForgetHandle(HandleKind::kContext, hProv);
  return ctx;
}

std::mutex &context_lock() {
  static std::mutex *m = new std::mutex;
  return *m;
}

// The provider keeps a version of its own, apart from the suite's: CryptoAPI callers read it through
// PP_VERSION and compare it with what they were written against.
const char *provider_version_text() { return "3.2.7.0"; }

DWORD provider_version_number() { return 0x03020700; }

std::string smartcard_reader() {
  Parameters &p = Params();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.reader;
}

void set_smartcard_reader(const char *text) {
  Parameters &p = Params();
  std::lock_guard<std::mutex> lock(p.mutex);
  size_t n = strnlen(text, sizeof p.reader - 1);
  std::memcpy(p.reader, text, n);
  p.reader[n] = '\0';
}

void smartcard_guid(BYTE out[16]) {
  Parameters &p = Params();
  std::lock_guard<std::mutex> lock(p.mutex);
  std::memcpy(out, p.guid, sizeof p.guid);
}

void set_smartcard_guid(const BYTE in[16]) {
  Parameters &p = Params();
  std::lock_guard<std::mutex> lock(p.mutex);
  std::memcpy(p.guid, in, sizeof p.guid);
}

}  // namespace qelvocsp
