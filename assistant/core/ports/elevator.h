// Running a word of this program with administrator rights (the Java installer's file-changing steps).
#pragma once

#include <chrono>
#include <string>
#include <utility>

namespace fennik {

class Elevator {
 public:
  virtual ~Elevator() = default;
  // `RunElevated`: runs this program with the single word `word` as administrator and waits for it; true
  // only when it ran, ended and said it did its work (exit code 0). False when it could not be started,
  // the user refused the elevation, it did not end in time, or its own work failed.
  virtual bool Run(const std::string &word) = 0;
};

// pkexec on this program's own file, with a time limit (the child is killed past it). `pkexec` is the
// elevating program (the system's own unless a test gives another).
class PkexecElevator : public Elevator {
 public:
  explicit PkexecElevator(std::chrono::milliseconds limit = std::chrono::minutes(5),
                          std::string pkexec = "/usr/bin/pkexec")
      : limit_(limit), pkexec_(std::move(pkexec)) {}
  bool Run(const std::string &word) override;

 private:
  std::chrono::milliseconds limit_;
  std::string pkexec_;
};

}  // namespace fennik
