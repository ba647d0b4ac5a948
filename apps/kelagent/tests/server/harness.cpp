// The credential server with a scripted prompt, for the socket tests spoken by a Python client:
//
//   kelagent_server_harness [--answer USER PASSWORD OTP | --cancel] [--record FILE]
//
// Prints "ready <socket path>" once it serves; every prompt appends "prompt last_user=<name>" to FILE. Ends when
// the server's thread ends (its stop request) or at SIGTERM, stopping the server (the socket goes). A second
// harness of the same user prints "already running" and exits with 3.
#include <signal.h>
#include <unistd.h>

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
  bool answer = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--answer" && i + 3 < argc) {
      answer = true;
      user = argv[++i];
      password = argv[++i];
      otp = argv[++i];
    } else if (a == "--record" && i + 1 < argc) {
      record = argv[++i];
    }
  }
  signal(SIGTERM, OnTerm);
  kelagent::CredentialServer::StartError error;
  auto server = kelagent::CredentialServer::Start(
      [&](const std::string &last_user, qelvo::credsock::Credentials *out) {
        if (!record.empty()) std::ofstream(record, std::ios::app) << "prompt last_user=" << last_user << "\n";
        if (!answer) return false;
        *out = {user, password, otp};
        return true;
      },
      &error);
  if (!server) {
    std::printf("%s\n", error == kelagent::CredentialServer::StartError::kAlreadyRunning ? "already running" : "failed");
    return 3;
  }
  std::printf("ready %s\n", server->socket_path().c_str());
  std::fflush(stdout);
  while (!g_stop && server->serving()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server->Stop();
  return 0;
}
