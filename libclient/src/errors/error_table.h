// The error table: every code the library knows, with its name and its English message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qelvo {

struct ErrorRow {
  int32_t code;
  const char *name;
  const char *message;
};

// Rows in their fixed order, the end marker {-999999, "NOT_LISTED_ERROR", ...} last. A few codes
// appear twice (0, 3, 5040); the first row of a code is the one that counts.
inline constexpr size_t kErrorNameMax = 44;     // longest name (43) with its NUL
inline constexpr size_t kErrorMessageMax = 62;  // longest message (61) with its NUL

std::span<const ErrorRow> ErrorTable();

// The first row with `code`, or null when there is none (the end marker never matches).
const ErrorRow *FindErrorRow(int32_t code);

// The name of `code`, or "NOT_LISTED_ERROR"; never null.
const char *ErrorName(int32_t code);

}  // namespace qelvo
