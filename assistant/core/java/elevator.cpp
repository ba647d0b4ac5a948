#include <climits>
#include <cstdlib>

#include "core/app_log.h"
#include "core/ports/elevator.h"
#include "core/util/process.h"

namespace fennik {

bool PkexecElevator::Run(const std::string &word) {
  char self[PATH_MAX];
  if (realpath("/proc/self/exe", self) == nullptr) return false;
  // pkexec answers 126 when the user dismissed the prompt and 127 when not authorised (or not found).
  const int code = RunChild({"/usr/bin/pkexec", self, word}, limit_);
  if (code < 0 || code == 126 || code == 127) {
    WriteAppLog(kErro, "Execução como administrador de \"%s\" não concluída [%d]", word.c_str(), code);
    return false;
  }
  return true;
}

}  // namespace fennik
