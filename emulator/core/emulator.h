// The emulator instance: options, shared state, counters, faults and the stop switch. One per process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/counters.h"
#include "core/faults.h"
#include "core/registry.h"
#include "core/state.h"

namespace hsmemu {

class TlsServer;

class Emulator {
 public:
  Emulator();
  ~Emulator();

  State& state() { return state_; }
  Counters& counters() { return counters_; }
  Faults& faults() { return faults_; }

  // Option values after parsing (the registered default when not given on the command line).
  const std::string& Option(std::string_view name) const;
  int64_t OptionInt(std::string_view name) const;  // throws std::runtime_error when not a number
  bool OptionFlag(std::string_view name) const;    // "1", "true", "yes", "on" are true
  const std::vector<std::string>& OptionAll(std::string_view name) const;  // repeatable options

  // A "key=value" field appended to the first output line (e.g. the port of a further listener).
  void AddBannerField(std::string key, std::string value);
  std::string Banner() const;

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  int control_port() const { return control_port_; }

  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  void RequestStop();
  // Sleeps up to ms milliseconds; returns false (early) when the emulator is stopping.
  bool SleepMs(int64_t ms);
  // Waits until stop is requested.
  void WaitForStop();

  // The TLS side (context, certificate). The certificate is loaded or made on first use.
  TlsServer& tls();
  std::string ServerCertificatePem();

  uint32_t NextSessionId() { return next_session_id_.fetch_add(1); }

  // A device whose HSM service is not running (the portable stand-in) keeps the HSM port closed, as the
  // "refuse" fault does, and answers a first message that is not a hello with a text of its own before it
  // closes the connection (empty: close without a word, as a network HSM does).
  bool hsm_port_held() const { return hsm_port_held_.load(); }
  void SetHsmPortHeldFlag(bool held) { hsm_port_held_.store(held); }
  void SetBadHelloAnswer(std::string answer) { bad_hello_answer_ = std::move(answer); }
  const std::string& bad_hello_answer() const { return bad_hello_answer_; }

  // Set up by the program's start (options parsing, listeners).
  struct Internal;
  Internal& internal() { return *internal_; }

  void SetOptions(std::map<std::string, std::vector<std::string>, std::less<>> values);
  void SetPorts(std::string address, int port, int control_port) {
    address_ = std::move(address);
    port_ = port;
    control_port_ = control_port;
  }

 private:
  State state_;
  Counters counters_;
  Faults faults_;
  std::map<std::string, std::vector<std::string>, std::less<>> options_;
  std::vector<std::pair<std::string, std::string>> banner_;
  std::string address_;
  int port_ = 0;
  int control_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::atomic<uint32_t> next_session_id_{0x1001};
  std::atomic<bool> hsm_port_held_{false};
  std::string bad_hello_answer_;  // set by a module at start, read-only afterwards
  std::unique_ptr<Internal> internal_;
  std::once_flag tls_once_;
  std::unique_ptr<TlsServer> tls_;
};

// The process's instance.
Emulator& Emu();

}  // namespace hsmemu
