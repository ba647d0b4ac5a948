/*
 * Accepts client and control connections, giving each one it serves a detached thread.
 * ServeClients is a single poll loop that owns the client listener, the connections still sending
 * their hello, and the refused ones; once eight hello bytes are in, it takes a place under the cap
 * and starts a Session. ServeControl is the simpler twin, with no hello stage. Other threads steer
 * the loops by setting a flag first and then writing a wake byte, and learn of the listener's
 * state through listener_closed, guarded by the mutex and condition variable in Internal.
 */
#include "core/server.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/overload.h"
#include "core/registry.h"
#include "core/session.h"
#include "core/trace.h"

namespace hsmemu {

// Zero or a negative value switches the cap off.
REGISTER_HSM_OPTION("max-connections", "4096",
                    "connections served at once (after their hello); past it a connection is answered 5304 "
                    "(server overloaded) and closed, without a thread of its own");
// Values below 1 count as 1, so 0 does not mean unlimited.
REGISTER_HSM_OPTION("max-pending", "8192",
                    "connections accepted that have not sent their hello yet; past it a new one is closed at once");
REGISTER_HSM_OPTION("first-message-timeout", "30000", "ms a new connection has to send its hello");
REGISTER_HSM_OPTION("idle-timeout", "600000",
                    "ms a connection may leave the emulator waiting for its next bytes, or not take its replies");

void ServeControlConnection(Emulator& emu, int fd);  // control.cpp

int OpenListener(const std::string& address, int port, int* bound_port, std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    *error = "not an IPv4 address: " + address;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  // Lets the same port be bound again after "refuse" while old connections on it are still in
  // TIME_WAIT; without it bind could fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1024) != 0) {
    *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port, so the real number is read back from the socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound_port = ntohs(addr.sin_port);
  return fd;
}

void WakeAcceptLoops(Emulator& emu) {
  auto& in = emu.internal();
  char b = 1;
  [[maybe_unused]] ssize_t r1 = write(in.client_wake[1], &b, 1);
  [[maybe_unused]] ssize_t r2 = write(in.control_wake[1], &b, 1);
}

// Returns false if the state is not reached in time. The condition variable is also notified when
// threads end, so the predicate is tested again at each wake-up.
bool WaitListenerState(Emulator& emu, bool closed, int timeout_ms) {
  auto& in = emu.internal();
  std::unique_lock<std::mutex> lock(in.mutex);
  return in.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return in.listener_closed.load() == closed; });
}

namespace {

// Runs fn on a detached thread counted in active_threads; fd is tracked so that stop can shut it down.
// False (fd closed, fn never run) when no thread could be had.
template <class Fn>
bool StartTracked(Emulator& emu, int fd, std::set<int> Emulator::Internal::*set, Fn fn) {
  auto& in = emu.internal();
  {
    // Registered and counted before the thread exists, so that its finish cannot run ahead of the
    // insertion.
    std::lock_guard<std::mutex> lock(in.mutex);
    (in.*set).insert(fd);
    ++in.active_threads;
  }
  auto finish = [&emu, fd, set] {
    auto& inner = emu.internal();
    // Erase and close share one lock: once closed, the descriptor number can be reused by a new
    // connection, and erasing it later would remove that connection's entry.
    std::lock_guard<std::mutex> lock(inner.mutex);
    (inner.*set).erase(fd);
    close(fd);
    --inner.active_threads;
    inner.cv.notify_all();
  };
  try {
    std::thread([fn, finish] {
      fn();
      // Release this thread's OpenSSL state (random generators, error queue) before the thread is
      // counted out: once the count is zero the main thread may exit, and OpenSSL's exit-time clean-up
      // racing this thread's own gives double frees and leaks.
      OPENSSL_thread_stop();
      finish();
    }).detach();
    return true;
  } catch (const std::exception&) {
    // std::thread throws when no thread can be made; finish then runs on the caller's thread and
    // undoes the registration.
    finish();
    return false;
  }
}

void Drain(int fd) {
  char buf[64];
  // Reads until nothing is left, so the wake descriptor must be non-blocking; otherwise the read
  // after the last byte would hang the loop.
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

void HoldHsmPort(Emulator& emu, bool held) {
  auto& in = emu.internal();
  emu.SetHsmPortHeldFlag(held);
  // No loop runs yet, so the listener is closed right here. A release needs no work: ServeClients
  // opens a missing listener on its first pass.
  if (!in.serving.load()) {
    if (held && in.listen_fd >= 0) {
      close(in.listen_fd);
      in.listen_fd = -1;
      in.listener_closed.store(true);
    }
    return;
  }
  WakeAcceptLoops(emu);
  // Releasing the port while the "refuse" fault is still set leaves it closed, so the state to
  // wait for depends on both.
  WaitListenerState(emu, held || emu.faults().Peek("refuse").has_value(), 5000);
}

namespace {

// Uses the steady clock, so a change of the wall clock does not move deadlines.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A connection accepted whose hello has not all arrived. It costs a descriptor and these few bytes, no
// thread: a client that connects and says nothing holds nothing else until its deadline.
struct Pending {
  int fd;
  int64_t deadline_ms;
  uint8_t hello[8];
  size_t got = 0;
};

}  // namespace

void ServeClients(Emulator& emu) {
  auto& in = emu.internal();
  in.serving.store(true);
  Counters::Cell& connections = emu.counters().Get("connections");
  Counters::Cell& open = emu.counters().Get("sessions_open", true);
  Counters::Cell& peak = emu.counters().Get("sessions_peak", true);
  Counters::Cell& pending_now = emu.counters().Get("connections_pending", true);
  const int64_t max_connections = emu.OptionInt("max-connections");
  const size_t max_pending = static_cast<size_t>(std::max<int64_t>(1, emu.OptionInt("max-pending")));
  const int64_t first_message_ms = emu.OptionInt("first-message-timeout");
  std::vector<Pending> pending;
  OverloadRefusals overloaded(emu);
  std::vector<pollfd> polls;
  // A place among those served, taken in one step with the check against the cap: the count never passes
  // it, however fast connections come and go. Only this loop takes places; a session gives its own back.
  auto take_place = [&]() {
    int64_t now_open = open.load();
    do {
      // A failed exchange reloads now_open and the cap is tested again. With a cap of 2 and 1
      // open, the exchange makes it 2; the next caller sees 2 and is refused.
      if (max_connections > 0 && now_open >= max_connections) return false;
    } while (!open.compare_exchange_weak(now_open, now_open + 1));
    int64_t old = peak.load();
    while (now_open + 1 > old && !peak.compare_exchange_weak(old, now_open + 1)) {
    }
    return true;
  };
  auto drop_pending = [&](size_t i, const char* counter) {
    if (counter) emu.counters().Add(counter);
    close(pending[i].fd);
    // The last entry fills the gap, so order is not kept and slot i holds a different connection
    // afterwards.
    pending[i] = pending.back();
    pending.pop_back();
  };
  while (!emu.stopping()) {
    // Follow the "refuse" fault: close the listener while it is set, reopen the same port once cleared.
    bool refuse = emu.faults().Peek("refuse").has_value() || emu.hsm_port_held();
    if (refuse && in.listen_fd >= 0) {
      close(in.listen_fd);
      in.listen_fd = -1;
      // The flag changes under the mutex so that a waiter between its test and its sleep cannot
      // miss the notification.
      std::lock_guard<std::mutex> lock(in.mutex);
      in.listener_closed.store(true);
      in.cv.notify_all();
    } else if (!refuse && in.listen_fd < 0) {
      int port = 0;
      std::string error;
      in.listen_fd = OpenListener(emu.address(), in.port, &port, &error);
      if (in.listen_fd < 0) {
        std::fprintf(stderr, "hsm-emulator: %s\n", error.c_str());
        emu.SleepMs(50);
        continue;
      }
      std::lock_guard<std::mutex> lock(in.mutex);
      in.listener_closed.store(false);
      in.cv.notify_all();
    }
    // Connections past their first-message deadline go; the next deadline bounds the wait.
    const int64_t now = NowMs();
    int64_t next_deadline = -1;
    for (size_t i = 0; i < pending.size();) {
      if (pending[i].deadline_ms <= now) {
        Trace("connection: no hello within %lld ms, closing", static_cast<long long>(first_message_ms));
        drop_pending(i, "first_message_timeouts");
        continue;
      }
      if (next_deadline < 0 || pending[i].deadline_ms < next_deadline) next_deadline = pending[i].deadline_ms;
      ++i;
    }
    pending_now.store(static_cast<int64_t>(pending.size()));
    const int64_t refusal_deadline = overloaded.Expire(now);
    if (refusal_deadline >= 0 && (next_deadline < 0 || refusal_deadline < next_deadline)) next_deadline = refusal_deadline;
    // Slot 0 is the wake descriptor, slot 1 the listener, slot 2 + k is pending[k], and the
    // refused connections follow. A closed listener is -1, which poll ignores.
    polls.assign({{in.client_wake[0], POLLIN, 0}, {in.listen_fd, POLLIN, 0}});
    for (const Pending& p : pending) polls.push_back({p.fd, POLLIN, 0});
    const size_t first_refused = polls.size();
    overloaded.AddPolls(polls);
    // With now at 1000 and the nearest deadline at 5000, poll waits 4000 ms; with no deadline it
    // waits until a descriptor is ready.
    const int timeout = next_deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, next_deadline - now));
    int r = poll(polls.data(), polls.size(), timeout);
    if (r < 0) continue;
    if ((polls[0].revents & POLLIN) != 0) {
      Drain(in.client_wake[0]);
      // Starts over to look at the stop flag and "refuse" first; other ready descriptors are
      // reported again by the next poll.
      continue;
    }
    overloaded.Serve(polls.data() + first_refused, NowMs());
    // Hello bytes of pending connections; a complete hello gets the connection a thread of its own.
    for (size_t k = pending.size(); k-- > 0;) {
      if (polls[2 + k].revents == 0) continue;
      Pending& p = pending[k];
      // Asks only for the missing hello bytes (5 when 3 are in); anything after them, such as a
      // TLS handshake, must stay in the socket for the session.
      const ssize_t n = recv(p.fd, p.hello + p.got, sizeof p.hello - p.got, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        drop_pending(k, nullptr);
        continue;
      }
      p.got += static_cast<size_t>(n);
      if (p.got < sizeof p.hello) continue;
      // Copied because p refers to a slot that is about to be overwritten.
      const Pending ready = p;
      pending[k] = pending.back();
      pending.pop_back();
      if (!take_place()) {
        Trace("connection: %lld connections served (--max-connections), refused", static_cast<long long>(open.load()));
        overloaded.Take(ready.fd, ready.hello, NowMs());
        continue;
      }
      uint64_t number = in.next_connection.fetch_add(1);
      Counters::Cell* open_cell = &open;
      const bool started = StartTracked(emu, ready.fd, &Emulator::Internal::session_fds, [&emu, open_cell, ready, number] {
        {
          // The inner scope destroys the session, and frees its TLS state, before the place is
          // given back and the descriptor closed.
          Session session(emu, ready.fd, number);
          session.SetHello(ready.hello);
          session.Run();
        }
        open_cell->fetch_sub(1);
      });
      // The thread body never ran, so its place is returned here; StartTracked has already closed
      // the descriptor.
      if (!started) open.fetch_sub(1);
    }
    // Accepting comes last, since a new entry in pending would have no slot in polls. One
    // connection is taken per pass; a remaining backlog makes the next poll return at once.
    if (in.listen_fd < 0 || (polls[1].revents & POLLIN) == 0) continue;
    int fd = accept4(in.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections.fetch_add(1, std::memory_order_relaxed);
    if (emu.faults().any() && emu.faults().Take("close-on-accept")) {
      emu.counters().Add("closed_on_accept");
      close(fd);
      continue;
    }
    if (pending.size() >= max_pending) {
      emu.counters().Add("refused_pending");
      close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The deadline is fixed at accept; a hello sent byte by byte does not extend it.
    pending.push_back(Pending{fd, NowMs() + first_message_ms, {}, 0});
  }
  // Pending connections are not in session_fds, so this loop must close them itself.
  for (const Pending& p : pending) close(p.fd);
  pending_now.store(0);
  if (in.listen_fd >= 0) close(in.listen_fd);
  in.listen_fd = -1;
}

void ServeControl(Emulator& emu) {
  auto& in = emu.internal();
  while (!emu.stopping()) {
    pollfd p[2] = {{in.control_wake[0], POLLIN, 0}, {in.control_fd, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0) continue;
    if ((p[0].revents & POLLIN) != 0) {
      Drain(in.control_wake[0]);
      continue;
    }
    if ((p[1].revents & POLLIN) == 0) continue;
    int fd = accept4(in.control_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The result needs no check: the descriptor is closed by StartTracked's finish whether or not
    // the thread starts.
    StartTracked(emu, fd, &Emulator::Internal::control_fds, [&emu, fd] { ServeControlConnection(emu, fd); });
  }
  close(in.control_fd);
  in.control_fd = -1;
}

}  // namespace hsmemu
