// DGetErrorString: a code's name and message. Safe to call at any time: it needs no DInitialize,
// takes no lock and writes no log line.
#include <cstring>

#include "errors/error_table.h"
#include "qelvolib.h"

namespace {

constexpr char kNotListedName[] = "NOT_LISTED_ERROR";
constexpr char kNotListedMessage[] = "Not listed error. Please, check the informed value.";

// Copies `text` with its NUL; a null output is skipped.
void Put(char *out, const char *text) {
  if (out) std::memcpy(out, text, std::strlen(text) + 1);
}

}  // namespace

extern "C" DAPI int32_t DGetErrorString(int32_t code, char *name, char *message) {
  Put(name, kNotListedName);
  Put(message, kNotListedMessage);
  const qelvo::ErrorRow *row = qelvo::FindErrorRow(code);
  if (!row) return D_ERROR_NOT_LISTED;
  Put(name, row->name);
  Put(message, row->message);
  return code;
}
