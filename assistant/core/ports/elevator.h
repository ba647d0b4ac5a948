// Running a word of this program with administrator rights (the Java installer's file-changing steps).
#pragma once

#include <chrono>
#include <string>

namespace fennik {

class Elevator {
 public:
  virtual ~Elevator() = default;
  // `RunElevated`: runs this program with the single word `word` as administrator and waits for it; true
  // when it ran and ended (its own failures are not told), false when it could not be started, the user
  // refused the elevation, or it did not end in time.
  virtual bool Run(const std::string &word) = 0;
};

// pkexec on this program's own file, with a time limit (the child is killed past it).
class PkexecElevator : public Elevator {
 public:
  explicit PkexecElevator(std::chrono::milliseconds limit = std::chrono::minutes(5)) : limit_(limit) {}
  bool Run(const std::string &word) override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace fennik
