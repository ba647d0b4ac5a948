// Connections past --max-connections, refused on the accept loop's own thread: the hello is answered (and
// for TLS the handshake made, without blocking), "server overloaded" is written as the answer to the first
// request, and what the client still sends is read and dropped until it leaves or a short time passes. A
// refused connection holds a descriptor and a few bytes (and an SSL object while its handshake runs), never
// a thread.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct ssl_st SSL;

namespace hsmemu {

class Emulator;

class OverloadRefusals {
 public:
  explicit OverloadRefusals(Emulator& emu);
  ~OverloadRefusals();
  OverloadRefusals(const OverloadRefusals&) = delete;
  OverloadRefusals& operator=(const OverloadRefusals&) = delete;

  // Takes a connection whose 8 hello bytes have arrived.
  void Take(int fd, const uint8_t hello[8], int64_t now_ms);
  // Closes those past their time; gives the earliest deadline left (or -1).
  int64_t Expire(int64_t now_ms);
  // Appends a poll entry for each connection, in order.
  void AddPolls(std::vector<pollfd>& polls) const;
  // Moves each connection on by the poll results for its entries (`results` in the order AddPolls gave).
  void Serve(const pollfd* results, int64_t now_ms);

 private:
  enum class Stage { kHandshake, kAnswer, kDrain };
  struct Refused {
    int fd;
    SSL* ssl;
    Stage stage;
    short wait;  // POLLIN or POLLOUT
    int64_t deadline_ms;
  };
  // Runs the connection as far as it goes now; false when it is done with (to be closed).
  bool Advance(Refused& r, int64_t now_ms);
  void Close(Refused& r);

  Emulator& emu_;
  std::vector<Refused> refused_;
};

}  // namespace hsmemu
