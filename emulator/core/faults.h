// Fault switches set through the control channel. A fault has a name, a value, an optional number of uses
// (after which it clears itself), an optional opcode filter and an optional number of matching requests it
// lets pass before it fires (so that it can hit the middle of a stream). Feature files may define fault names of
// their own and take them with Take()/Peek().
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hsmemu {

class Faults {
 public:
  static constexpr int64_t kForever = -1;

  void Set(std::string name, int64_t value, int64_t uses = kForever, std::optional<int32_t> opcode = {},
           int64_t after = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[std::move(name)] = Fault{value, uses, opcode, after};
    active_.store(static_cast<int>(faults_.size()));
  }
  void Clear(std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = faults_.find(name);
    if (it != faults_.end()) faults_.erase(it);
    active_.store(static_cast<int>(faults_.size()));
  }
  void ClearAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    active_.store(0);
  }
  // True when any fault is set: the fast path of every request checks this first.
  bool any() const { return active_.load(std::memory_order_relaxed) != 0; }

  // The fault's value, consuming one use, when it is set and its opcode filter (if any) matches.
  std::optional<int64_t> Take(std::string_view name, std::optional<int32_t> opcode = {}) {
    if (!any()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = faults_.find(name);
    if (it == faults_.end()) return std::nullopt;
    if (it->second.opcode && (!opcode || *opcode != *it->second.opcode)) return std::nullopt;
    if (it->second.after > 0) {
      --it->second.after;
      return std::nullopt;
    }
    int64_t v = it->second.value;
    if (it->second.uses > 0 && --it->second.uses == 0) {
      faults_.erase(it);
      active_.store(static_cast<int>(faults_.size()));
    }
    return v;
  }
  // The value without consuming a use (the opcode filter is ignored).
  std::optional<int64_t> Peek(std::string_view name) {
    if (!any()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = faults_.find(name);
    if (it == faults_.end()) return std::nullopt;
    return it->second.value;
  }
  std::vector<std::string> Describe() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (auto& [k, f] : faults_) {
      std::string s = k + "=" + std::to_string(f.value);
      if (f.uses > 0) s += ",uses=" + std::to_string(f.uses);
      if (f.opcode) s += ",opcode=" + std::to_string(*f.opcode);
      if (f.after > 0) s += ",after=" + std::to_string(f.after);
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  struct Fault {
    int64_t value = 0;
    int64_t uses = kForever;
    std::optional<int32_t> opcode;
    int64_t after = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Fault, std::less<>> faults_;
  std::atomic<int> active_{0};
};

}  // namespace hsmemu
