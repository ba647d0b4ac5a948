// Menu handlers by name. Command families add their handlers from their own files:
//
//   REGISTER_CONSOLE_HANDLER("users.create", CreateUserHandler);
//
// The menu tree names every item's handler; a name that no family has registered runs a handler that
// says the function is not available in this build.
#pragma once

#include "menu.h"

namespace kelcon {

// Registers `handler` under `name` (names are unique; a second registration of a name is ignored and
// reported by HandlerRegistrationConflicts).
bool RegisterHandler(const char* name, MenuHandler handler);
// The handler registered under `name`, or NotAvailableHandler.
MenuHandler FindHandler(const char* name);
bool IsHandlerRegistered(const char* name);
int HandlerRegistrationConflicts();

// Prints the item's screen head and "This function is not available in this build."; returns 1.
int32_t NotAvailableHandler(HSESSIONCTX session, MenuItem* item);

}  // namespace kelcon

#define KELCON_CONCAT_INNER(a, b) a##b
#define KELCON_CONCAT(a, b) KELCON_CONCAT_INNER(a, b)
#define REGISTER_CONSOLE_HANDLER(name, fn) \
  static const bool KELCON_CONCAT(kelcon_handler_registered_, __LINE__) = ::kelcon::RegisterHandler(name, fn)
