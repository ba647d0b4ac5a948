// The rows of the error table. Names and messages are the system's own texts and are kept exactly,
// misspellings included, since callers and users match on them. They are written once, in the public
// header, next to the constants.
#include "errors/error_table.h"

#include <iterator>
#include <string_view>

#include "qelvolib.h"

namespace qelvo {
namespace {

// Every code of the public header's list, in its order (made at configuration from qelvo/errors.h).
constexpr ErrorRow kRows[] = {
#include "error_rows.inc"
    // End marker: stops the scan and never matches.
    {-999999, "NOT_LISTED_ERROR", "Error not listed."},
};

constexpr bool RowsFit() {
  for (const ErrorRow &row : kRows) {
    if (std::string_view(row.name).size() + 1 > kErrorNameMax) return false;
    if (std::string_view(row.message).size() + 1 > kErrorMessageMax) return false;
  }
  return true;
}

constexpr bool EndMarkerOnlyLast() {
  for (size_t i = 0; i + 1 < std::size(kRows); ++i) {
    if (kRows[i].code == D_ERROR_NOT_LISTED) return false;
  }
  return kRows[std::size(kRows) - 1].code == D_ERROR_NOT_LISTED;
}

static_assert(RowsFit(), "a name or message is longer than the buffers promised to callers");
static_assert(EndMarkerOnlyLast());

}  // namespace

std::span<const ErrorRow> ErrorTable() { return kRows; }

const ErrorRow *FindErrorRow(int32_t code) {
  for (const ErrorRow &row : kRows) {
    if (row.code == D_ERROR_NOT_LISTED) break;
    if (row.code == code) return &row;
  }
  return nullptr;
}

const char *ErrorName(int32_t code) {
  const ErrorRow *row = FindErrorRow(code);
  return row ? row->name : "NOT_LISTED_ERROR";
}

}  // namespace qelvo
