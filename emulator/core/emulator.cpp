/*
 * Implements the parts of the process-wide instance that need more than an accessor: option
 * lookup, the banner, the stop switch and the TLS server made on demand. Options are read without
 * a lock, so SetOptions must run before other threads look at them. The stop switch goes one way:
 * RequestStop raises a flag that ends both SleepMs and WaitForStop.
 */
#include "core/emulator.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "core/server.h"
#include "core/tls.h"

namespace hsmemu {

Emulator::Emulator() : internal_(std::make_unique<Internal>()) {}
Emulator::~Emulator() = default;

Emulator& Emu() {
  static Emulator* emu = new Emulator();  // never destroyed: detached threads may outlive main
  return *emu;
}

void Emulator::SetOptions(std::map<std::string, std::vector<std::string>, std::less<>> values) {
  options_ = std::move(values);
}

const std::string& Emulator::Option(std::string_view name) const {
  static const std::string empty;
  auto it = options_.find(name);
  if (it == options_.end() || it->second.empty()) return empty;
  // The last value wins: given 1 and then 2, this returns "2".
  return it->second.back();
}

int64_t Emulator::OptionInt(std::string_view name) const {
  const std::string& v = Option(name);
  char* end = nullptr;
  // Base 0 accepts "0x10" as 16 and reads "010" as octal 8. A tail as in "5s" fails the next
  // check.
  long long n = std::strtoll(v.c_str(), &end, 0);
  if (v.empty() || *end != '\0') throw std::runtime_error("--" + std::string(name) + " needs a number, got '" + v + "'");
  return n;
}

bool Emulator::OptionFlag(std::string_view name) const {
  const std::string& v = Option(name);
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

const std::vector<std::string>& Emulator::OptionAll(std::string_view name) const {
  static const std::vector<std::string> empty;
  auto it = options_.find(name);
  return it == options_.end() ? empty : it->second;
}

void Emulator::AddBannerField(std::string key, std::string value) { banner_.emplace_back(std::move(key), std::move(value)); }

std::string Emulator::Banner() const {
  std::string line = "port=" + std::to_string(port_) + " control=" + std::to_string(control_port_);
  for (auto& [k, v] : banner_) line += " " + k + "=" + v;
  return line;
}

void Emulator::RequestStop() {
  {
    // Under the lock, the flag cannot change between a waiter's test and its sleep, which would
    // lose the wake-up.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stopping_.store(true);
  }
  stop_cv_.notify_all();
}

bool Emulator::SleepMs(int64_t ms) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return stopping_.load(); });
}

void Emulator::WaitForStop() {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  stop_cv_.wait(lock, [this] { return stopping_.load(); });
}

TlsServer& Emulator::tls() {
  // If the constructor throws, call_once stays open and the next call tries again.
  std::call_once(tls_once_, [this] { tls_ = std::make_unique<TlsServer>(*this); });
  return *tls_;
}

std::string Emulator::ServerCertificatePem() { return tls().certificate_pem(); }

}  // namespace hsmemu
