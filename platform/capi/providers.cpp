// The provider registration file and the loading of provider libraries.
#include "capi/providers.h"

#include "qelvo_common/ini_file.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace qelvo::capi {
namespace {

// Picks a provider's section from the registration file, checks its type and path, and returns its
// table of entry points, loading the library on first use. The file is read again on every call,
// so edits apply to the next lookup, while loaded libraries are shared under a mutex and keyed by
// path. An empty environment variable counts as unset.
std::string RegistrationFile() {
  const char *env = std::getenv(QELVO_CSP_PROVIDERS_ENV);
  return env != nullptr && env[0] != '\0' ? env : QELVO_CSP_PROVIDERS_FILE;
}

// Loaded libraries by path, for the life of the process: handles of a provider outlive any lookup.
struct Loaded {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Provider>> by_path;
};

Loaded &Libraries() {
  static Loaded *loaded = new Loaded;
  return *loaded;
}

}  // namespace

const Provider *FindProvider(const char *name, DWORD type, std::string *registered_name, DWORD *error) {
  ini::Document doc;
  if (ini::ReadFile(RegistrationFile(), &doc) != ini::Status::kOk) {
    *error = NTE_PROV_TYPE_NOT_DEF;
    return nullptr;
  }
  std::string section;
  for (const std::string &s : doc.SectionNames()) {
    if (name != nullptr ? strcasecmp(s.c_str(), name) == 0
                        : std::strtoul(doc.Get(s, "type").value_or("").c_str(), nullptr, 10) == type) {
      section = s;
      break;
    }
  }
  if (section.empty()) {
    *error = name != nullptr ? NTE_KEYSET_NOT_DEF : NTE_PROV_TYPE_NOT_DEF;
    return nullptr;
  }
  std::string type_text = doc.Get(section, "type").value_or("");
  char *end = nullptr;
  unsigned long registered_type = std::strtoul(type_text.c_str(), &end, 10);
  // The whole value must be a number equal to the type asked for: "1x" stops at the x and is
  // refused, as is a missing type.
  if (type_text.empty() || *end != '\0' || registered_type != type) {
    *error = NTE_PROV_TYPE_NO_MATCH;
    return nullptr;
  }
  std::string path = doc.Get(section, "path").value_or("");
  if (path.empty() || path[0] != '/') {
    *error = NTE_PROV_DLL_NOT_FOUND;
    return nullptr;
  }

  Loaded &loaded = Libraries();
  // Held through the load, so two threads asking for the same path cannot both load it.
  std::lock_guard<std::mutex> lock(loaded.mutex);
  auto it = loaded.by_path.find(path);
  if (it == loaded.by_path.end()) {
    // RTLD_NOW makes unresolved symbols fail here, not in a later call; RTLD_LOCAL keeps one
    // provider's CP* names from serving another library.
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      *error = NTE_PROV_DLL_NOT_FOUND;
      return nullptr;
    }
    auto provider = std::make_unique<Provider>();
    bool complete = true;
#define QELVO_CP_RESOLVE(fn)                                                  \
  provider->fn = reinterpret_cast<decltype(&::fn)>(dlsym(lib, #fn));          \
  complete = complete && provider->fn != nullptr;
    QELVO_CP_ENTRY_POINTS(QELVO_CP_RESOLVE)
#undef QELVO_CP_RESOLVE
    if (!complete) {
      // Nothing is stored for an incomplete library, so the next lookup tries it afresh.
      dlclose(lib);
      *error = NTE_PROVIDER_DLL_FAIL;
      return nullptr;
    }
    provider->path = path;
    it = loaded.by_path.emplace(path, std::move(provider)).first;
  }
  *registered_name = section;
  return it->second.get();
}

}  // namespace qelvo::capi
