// Writes one sheet, for tests that run it under faketime: fennik_sheet_tool puk|init <secret> <path>.
// Prints the writer's result and the last PDF error.
#include <cstdio>
#include <cstring>

#include "core/pdf/sheets.h"

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  const int result = std::strcmp(argv[1], "puk") == 0 ? fennik::WritePukPdf(argv[2], argv[3])
                                                       : fennik::WriteInitPasswordPdf(argv[2], argv[3]);
  std::printf("%d 0x%x\n", result, fennik::LastPdfError());
  return result == 0 ? 0 : 1;
}
