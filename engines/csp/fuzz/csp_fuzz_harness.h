// The provider against an HSM played in process (reply_harness.h): a provider context of the container "c"
// whose connection is a fuzz session, so that the CP* entry points run as a program calls them, every HSM
// reply comes from the input, and nothing reaches a network.
//
//   extern "C" int LLVMFuzzerInitialize(int *, char ***) { cspfuzz::Install(); return 0; }
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
//     fuzz::Input in(data, size);
//     ... choices and caller's bytes from `in` ...
//     cspfuzz::Context ctx(in);                 // the rest: what the "HSM" answers
//     CPImportKey(ctx.handle(), ...);
//   }
#pragma once

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "chsm.h"
#include "context.h"
#include "handles.h"
#include "key_mng/key_ctx.h"
#include "qelvocsp/config_bag.h"
#include "reply_harness.h"
#include "scratch_folder.h"

namespace cspfuzz {

// Once per fuzz program: the settings file of the container "c" (no log, no keep-alive, no reconnecting:
// a failed call is reported, never retried on a new connection), read once, and the library started.
inline void Install() {
  fuzz::MakeScratchFolder("csp_fuzz");
  const std::string folder = fuzz::ScratchFolder();
  const std::string settings = folder + "/zubera_hsm_csp.ini";
  std::ofstream(settings) << "[general]\nusr=fuzz\nhost=127.0.0.1\ndebug=1000\nkeep_alive=0\nauto_reconnect=0\n"
                             "[containers]\nc=;\n";
  setenv("HSM_CSP_SETTINGS", settings.c_str(), 1);
  setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  setenv("XDG_STATE_HOME", folder.c_str(), 1);
  setenv("HSM_DISABLE_SESSION_CACHE", "1", 1);
  fuzz::Install();
  qelvocsp::config_bag_instance();
}

// A live provider context over a fuzz session; at its end the context goes and the container "c" is left
// without keys again, so that every input meets the same table.
class Context {
 public:
  explicit Context(const fuzz::Input &in) : session_(in) {
    auto ctx = std::make_unique<qelvocsp::ProviderContext>();
    ctx->hsm = std::make_unique<qelvocsp::CHsm>(qelvocsp::config_bag_instance());
    ctx->hsm->SwapSession(session_.get());
    std::strcpy(ctx->container, "c");
    std::strcpy(ctx->user, "fuzz");
    handle_ = qelvocsp::register_context(std::move(ctx));
  }
  ~Context() {
    for (uintptr_t key : keys_) Release(key);
    if (auto ctx = qelvocsp::unregister_context(handle_)) ctx->hsm->SwapSession(nullptr);
    qelvocsp::CConfigBag &bag = qelvocsp::config_bag_instance();
    for (uint32_t spec : {uint32_t{AT_KEYEXCHANGE}, uint32_t{AT_SIGNATURE}}) {
      std::string name;
      if (bag.find_container("c", spec, nullptr, &name) && !name.empty()) bag.set_container_key("c", "", spec);
    }
  }
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;

  HCRYPTPROV handle() const { return handle_; }
  SESSION_CTX *session() const { return session_.get(); }
  // A key handle of the session made without the HSM (as a key the caller opened earlier), released at the end.
  HCRYPTKEY Key(uint32_t library_alg) {
    KEY_CTX *key = nullptr;
    if (qelvo::GenKeyHandle(session_.get(), "fuzz/key", library_alg, 0, 0, nullptr, 0, &key) != 0) return 0;
    const uintptr_t handle = qelvocsp::RegisterHandle(qelvocsp::HandleKind::kKey, key);
    keys_.push_back(handle);
    return handle;
  }

  // Frees a key handle of the provider's table without asking the "HSM", whatever the input answers.
  static void Release(uintptr_t handle) {
    qelvocsp::HeldHandles held(0, {{qelvocsp::HandleKind::kKey, handle}});
    if (void *key = qelvocsp::RetireHandle(qelvocsp::HandleKind::kKey, handle)) {
      qelvo::FreeKeyHandle(static_cast<KEY_CTX *>(key));
      qelvocsp::ForgetHandle(qelvocsp::HandleKind::kKey, handle);
    }
  }

 private:
  fuzz::Session session_;
  HCRYPTPROV handle_ = 0;
  std::vector<uintptr_t> keys_;
};

}  // namespace cspfuzz
