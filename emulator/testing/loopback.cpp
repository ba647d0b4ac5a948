/*
 * Picks a 127.x.y.z address by drawing at random and trying to bind both fixed ports on it, giving
 * up with an exception after 100 draws. The probe sockets are closed again, so the address is free
 * when checked but not reserved.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace hsmemu {
namespace {

// A failed socket call counts as not free, so it leads to another draw.
bool PortFree(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

}  // namespace

std::string UniqueLoopbackAddress() {
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<int> high(16, 254), low(1, 254);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string address =
        "127." + std::to_string(high(gen)) + "." + std::to_string(low(gen)) + "." + std::to_string(low(gen));
    if (PortFree(address, 4433) && PortFree(address, 3344)) return address;
  }
  throw std::runtime_error("no free loopback address");
}

}  // namespace hsmemu
