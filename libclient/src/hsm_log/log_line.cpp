// DLogLineFormat: one stored log line in the display form "YYYY/MM/DD hh:mm:ss FIELD... text".
//
// Stored layouts, told apart by '|' at fixed positions (tested in this order):
//   A  '|' at 20: YYMMDDhhmmss (year 2000 + YY), one field at 12..19, text from 21
//   B  '|' at 21, not at 38: YYYMMDDhhmmss (year 1900 + YYY), one field at 13..20, text from 22
//   C  '|' at 21 and 38: as B, then two more fields at 22..29 and 30..37, text from 39
//   D  '|' at 46 only: already in display form; the '|' becomes a space
// A line too short to hold a position never matches the layout that tests it.
#include <cstdio>
#include <cstring>

#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

constexpr size_t kFieldWidth = 8;
constexpr char kTemplate[] = "0000/00/00 00:00:00 00000000 00000000 00000000 ";  // 47 characters

struct Layout {
  size_t year_digits;
  int century;       // added to the year digits
  size_t fields;     // 8-character fields after the date
  size_t text_from;  // where the text starts in the stored line
};

constexpr Layout kLayoutA{2, 2000, 1, 21}, kLayoutB{3, 1900, 1, 22}, kLayoutC{3, 1900, 3, 39};

bool BarAt(const char *line, size_t len, size_t pos) { return pos < len && line[pos] == '|'; }

void FormatDated(const char *line, size_t len, const Layout &layout, char *output) {
  char out[sizeof(kTemplate)];
  memcpy(out, kTemplate, sizeof(kTemplate));
  // The year digits are read as a number without checking them: a character that is no digit gives a
  // wrong year, not an error. The year is written in four places whatever it comes to.
  int value = 0;
  for (size_t i = 0; i < layout.year_digits; ++i) value = value * 10 + (line[i] - '0');
  int year = (layout.century + value) % 10000;
  if (year < 0) year += 10000;
  char digits[8];
  snprintf(digits, sizeof(digits), "%04d", year);
  memcpy(out, digits, 4);
  const char *p = line + layout.year_digits;  // month, day, hour, minute, second: two characters each
  const size_t at[] = {5, 8, 11, 14, 17};
  for (size_t i = 0; i < 5; ++i) memcpy(out + at[i], p + 2 * i, 2);
  const char *field = p + 10;
  for (size_t f = 0; f < layout.fields; ++f) {
    memcpy(out + 20 + f * (kFieldWidth + 1), field, kFieldWidth);
    field += kFieldWidth + 1;  // the next field follows the '|' after the first, and directly after that
    if (f == 1) field -= 1;
  }
  const size_t head = 20 + layout.fields * (kFieldWidth + 1);
  memcpy(output, out, head);
  memcpy(output + head, line + layout.text_from, len - layout.text_from + 1);  // with the NUL
}

}  // namespace
}  // namespace qelvo

using namespace qelvo;

extern "C" DAPI int32_t DLogLineFormat(const char *line, char *output) {
  ExportScope scope(QLOG_SITE, nullptr, "line_ptr=%p output_ptr=%p", static_cast<const void *>(line),
                    static_cast<void *>(output));
  if (line == nullptr || output == nullptr) {
    QLOG_ERROR(nullptr, "Parameters cannot be NULL.", D_INVALID_PARAM, nullptr);
    return scope.Exit(D_INVALID_PARAM);
  }
  const size_t len = strlen(line);
  if (BarAt(line, len, 20)) {
    FormatDated(line, len, kLayoutA, output);
  } else if (BarAt(line, len, 21)) {
    FormatDated(line, len, BarAt(line, len, 38) ? kLayoutC : kLayoutB, output);
  } else if (BarAt(line, len, 46)) {
    memcpy(output, line, len + 1);
    output[46] = ' ';
  } else {
    QLOG_ERROR(nullptr, "Log line not recognized.", D_BAD_DATA, nullptr);
    return scope.Exit(D_BAD_DATA);
  }
  return scope.Exit(D_SUCCESS);
}
