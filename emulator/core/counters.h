// Named counters read by tests through the control channel. A counter is created on first use and its
// reference stays valid, so hot paths look it up once and then only do atomic adds.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hsmemu {

class Counters {
 public:
  using Cell = std::atomic<int64_t>;
  // A gauge (a level such as open sessions) keeps its value when the counters are reset.
  Cell& Get(std::string_view name, bool gauge = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cells_.find(name);
    if (it == cells_.end()) {
      it = cells_.emplace(std::string(name), Entry{std::make_unique<Cell>(0), gauge}).first;
    }
    return *it->second.cell;
  }
  void Add(std::string_view name, int64_t n = 1) { Get(name).fetch_add(n, std::memory_order_relaxed); }
  int64_t Value(std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cells_.find(name);
    return it == cells_.end() ? 0 : it->second.cell->load();
  }
  std::vector<std::pair<std::string, int64_t>> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, int64_t>> out;
    for (auto& [k, v] : cells_) out.emplace_back(k, v.cell->load());
    return out;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [k, v] : cells_)
      if (!v.gauge) v.cell->store(0);
  }

 private:
  struct Entry {
    std::unique_ptr<Cell> cell;
    bool gauge = false;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> cells_;
};

}  // namespace hsmemu
