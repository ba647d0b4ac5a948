// Object lists and the logged-in user's trust lists.
#include <cstdio>

#include "console_io.h"
#include "handlers.h"
#include "options.h"
#include "qelvolib.h"
#include "shared/object_lists.h"
#include "shared/screen.h"

namespace kelcon {

namespace {

// Runs a listing for the current session and reports its failure under one shared message. Object
// lists go through a library enumeration that calls a printer for each entry, with a context
// carrying the session in and a status out. Trust lists instead call a table routine with the
// logged-in user's name from the console state. The handlers merely choose which function to pass.
constexpr const char* kListError = "Error listing users.";

int32_t ListWith(HSESSIONCTX session, MenuItem* item, int32_t (*list)(HSESSIONCTX, DListCallback, void*),
                 DListCallback printer) {
  PrintScreenHead(item);
  std::printf("\n");
  ObjectListContext context;
  context.session = session;
  int32_t rv = list(session, printer, &context);
  // The enumeration can succeed although a printer recorded a failure in the context. That status
  // is taken only when the library's own code is 0, so a library error is not overwritten.
  if (rv == 0) rv = context.status;
  if (rv != 0) PrintLibError(kListError, rv);
  return rv;
}

int32_t ListObjectsHandler(HSESSIONCTX session, MenuItem* item) {
  return ListWith(session, item, DListObjs, PrintObjectEntry);
}

int32_t ListPkcs11MapsHandler(HSESSIONCTX session, MenuItem* item) {
  return ListWith(session, item, DListPkcs11Maps, PrintPkcs11MapEntry);
}

int32_t ListTrustsOfLoggedInUser(HSESSIONCTX session, MenuItem* item, int32_t (*table)(HSESSIONCTX, const char*)) {
  PrintScreenHead(item);
  int32_t rv = table(session, State().user);
  if (rv != 0) PrintLibError(kListError, rv);
  return rv;
}

int32_t ListTrusteesHandler(HSESSIONCTX session, MenuItem* item) {
  return ListTrustsOfLoggedInUser(session, item, PrintTrusteesTable);
}

int32_t ListTrustersHandler(HSESSIONCTX session, MenuItem* item) {
  return ListTrustsOfLoggedInUser(session, item, PrintTrustersTable);
}

}  // namespace

REGISTER_CONSOLE_HANDLER("objects.list", ListObjectsHandler);
REGISTER_CONSOLE_HANDLER("objects.list_pkcs11", ListPkcs11MapsHandler);
REGISTER_CONSOLE_HANDLER("trusts.list_trustees", ListTrusteesHandler);
REGISTER_CONSOLE_HANDLER("trusts.list_trusters", ListTrustersHandler);

}  // namespace kelcon
