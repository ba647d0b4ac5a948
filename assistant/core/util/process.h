// Child processes of the assistant: started without a shell, waited for with a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace fennik {

// Waits for the child until `limit`; kills it when it is still running then. Its exit code, or -1 (killed,
// ended by a signal, or not waited for).
int WaitForChild(pid_t pid, std::chrono::milliseconds limit);

// Starts `argv[0]` (a path) with `argv` and this process's environment and waits as WaitForChild does;
// -1 when it could not be started.
int RunChild(const std::vector<std::string> &argv, std::chrono::milliseconds limit);

}  // namespace fennik
