// Registry of menu handlers.
#include "handlers.h"

#include <cstdio>
#include <map>
#include <string>

namespace kelcon {

namespace {

struct Registry {
  std::map<std::string, MenuHandler> handlers;
  // Counts refused duplicates, since registration runs before main has a screen to report them on.
  int conflicts = 0;
};

// Built on first use: registrations run during static initialisation, in no fixed order.
Registry& Handlers() {
  // A local static is constructed at the first call, so a registration from another source file
  // cannot meet an unbuilt map.
  static Registry registry;
  return registry;
}

}  // namespace

bool RegisterHandler(const char* name, MenuHandler handler) {
  // emplace leaves an existing entry alone, so the first handler keeps the name.
  bool added = Handlers().handlers.emplace(name, handler).second;
  if (!added) ++Handlers().conflicts;
  return added;
}

MenuHandler FindHandler(const char* name) {
  auto it = Handlers().handlers.find(name);
  // The fallback lets the menu call the result without a null test.
  return it != Handlers().handlers.end() ? it->second : NotAvailableHandler;
}

bool IsHandlerRegistered(const char* name) { return Handlers().handlers.count(name) != 0; }

int HandlerRegistrationConflicts() { return Handlers().conflicts; }

int32_t NotAvailableHandler(HSESSIONCTX, MenuItem* item) {
  ClearScreenAndHeader(item->header);
  PrintItemTitle(item);
  std::printf("%s\n", "This function is not available in this build.");
  return 1;
}

}  // namespace kelcon
