#include <climits>
#include <cstdlib>

#include "core/app_log.h"
#include "core/ports/elevator.h"
#include "core/util/process.h"

namespace fennik {

bool PkexecElevator::Run(const std::string &word) {
  char self[PATH_MAX];
  if (realpath("/proc/self/exe", self) == nullptr) return false;
  // pkexec gives the child's own exit code, 126 when the user dismissed the prompt and 127 when not
  // authorised (or not found); -1 here is a child that could not start, was killed or ran out of time.
  // Only 0 is work done: the elevated run ends with 1 when a Java installation could not be changed.
  const int code = RunChild({pkexec_, self, word}, limit_);
  if (code != 0) {
    WriteAppLog(kErro, "Execução como administrador de \"%s\" não concluída [%d]", word.c_str(), code);
    return false;
  }
  return true;
}

}  // namespace fennik
