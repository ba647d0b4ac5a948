// The credential server with a scripted prompt, for the socket tests spoken by a Python client:
//
//   kelagent_server_harness [--answer USER PASSWORD OTP | --cancel | --hold] [--record FILE] [--stay]
//                           [--read-limit-ms N] [--prompt-limit-ms N]
//
// Prints "ready <socket path>" once it serves; every prompt appends "prompt last_user=<name>" to FILE. With
// --hold a prompt stays open until the server abandons it, and then appends "abandoned". Ends when the
// server's serving ends (its stop request), or with --stay only at SIGTERM, as the agent does; SIGTERM stops
// the server. A second harness of the same user prints "already running" and exits with 3.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/cred_server.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnTerm(int) { g_stop = 1; }
}  // namespace

int main(int argc, char **argv) {
  std::string user, password, otp, record;
  bool answer = false, hold = false, stay = false;
  kelagent::CredentialServer::Limits limits;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--answer" && i + 3 < argc) {
      answer = true;
      user = argv[++i];
      password = argv[++i];
      otp = argv[++i];
    } else if (a == "--record" && i + 1 < argc) {
      record = argv[++i];
    } else if (a == "--hold") {
      hold = true;
    } else if (a == "--stay") {
      stay = true;
    } else if (a == "--read-limit-ms" && i + 1 < argc) {
      limits.read = std::chrono::milliseconds(std::stol(argv[++i]));
    } else if (a == "--prompt-limit-ms" && i + 1 < argc) {
      limits.prompt = std::chrono::milliseconds(std::stol(argv[++i]));
    }
  }
  auto note = [&](const std::string &line) {
    if (!record.empty()) std::ofstream(record, std::ios::app) << line << "\n";
  };
  signal(SIGTERM, OnTerm);
  kelagent::CredentialServer::StartError error;
  auto server = kelagent::CredentialServer::Start(
      [&](const std::string &last_user, const std::atomic<bool> &abandoned, qelvo::credsock::Credentials *out) {
        note("prompt last_user=" + last_user);
        if (hold) {
          while (!abandoned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          note("abandoned");
          return false;
        }
        if (!answer) return false;
        *out = {user, password, otp};
        return true;
      },
      &error, limits);
  if (!server) {
    std::printf("%s\n", error == kelagent::CredentialServer::StartError::kAlreadyRunning ? "already running" : "failed");
    return 3;
  }
  std::printf("ready %s\n", server->socket_path().c_str());
  std::fflush(stdout);
  while (!g_stop && (stay || server->serving())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server->Stop();
  return 0;
}
