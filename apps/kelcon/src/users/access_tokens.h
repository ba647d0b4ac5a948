// Dates of the access-token screens: typed as GMT calendar times, shown in GMT.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelcon {

// 1 when the text may be an expiration date: none, or 6, 8 or 15 characters of digits and blanks.
int IsDateTimeText(const char* text);
// "YYYYMMDD[ hhmmss]" as a GMT calendar time, in seconds since 1970 (no local time zone applies).
int64_t DateTextToTime(const char* text);
// "%Y/%m/%d %H:%M:%S" in GMT, or `none_text` for the value with all bits set (no expiration).
char* FormatTokenTime(int64_t time, char* dest, size_t size, const char* none_text);

}  // namespace kelcon
