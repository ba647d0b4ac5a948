// One client connection: its transport (plain or TLS), its login and a per-connection state map.
// Handlers get it as their context.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "core/registry.h"

typedef struct ssl_st SSL;

namespace hsmemu {

class Emulator;

enum class LoginKind { kNone, kPassword, kOneTimePassword, kToken };

class Session {
 public:
  Session(Emulator& emu, int fd, uint64_t number);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Emulator& emu() { return emu_; }

  // ----- identity
  bool logged_in() const { return login_ != LoginKind::kNone; }
  LoginKind login_kind() const { return login_; }
  const std::string& user() const { return user_; }  // empty before a login
  uint32_t permissions() const { return mask_; }
  // True when the mask holds every bit asked for, or the all-permissions bit 128.
  bool HasPermission(uint32_t bits) const { return (mask_ & perm::kAll) != 0 || (mask_ & bits) == bits; }
  bool password_change_pending() const { return must_change_; }
  uint32_t session_id() const { return session_id_; }
  uint16_t session_type() const { return session_type_; }  // the hello's type word
  bool tls() const { return ssl_ != nullptr; }
  bool client_certificate() const { return !peer_subject_.empty(); }  // a verified client certificate
  const std::string& peer_subject() const { return peer_subject_; }
  const std::string& client_certificate_der() const { return peer_der_; }
  // The client certificate chains to --client-ca (else it was let in because a user has it bound).
  bool client_certificate_from_ca() const { return peer_from_ca_; }
  int64_t started() const { return started_; }  // seconds since 1970 when the connection was accepted
  const std::string& peer_address() const { return peer_address_; }
  uint64_t number() const { return number_; }  // connection number within the instance

  // Set by the login handler.
  void SetLogin(LoginKind kind, std::string user, uint32_t mask, bool must_change, uint32_t session_id);
  void SetPasswordChangePending(bool pending) { must_change_ = pending; }
  void SetPermissions(uint32_t mask) { mask_ = mask; }

  // ----- per-connection state of features (created on first use, freed with the connection)
  template <class T>
  T& Local(const std::string& key) {
    auto& slot = locals_[key];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }
  template <class T>
  T* FindLocal(const std::string& key) {
    auto it = locals_.find(key);
    return it == locals_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  void EraseLocal(const std::string& key) { locals_.erase(key); }

  // A feature that runs a notify-data exchange sets this; requests -4 then go to it instead of the echo.
  HandlerFn notify_handler = nullptr;

  // ----- raw transport for multi-step exchanges (no faults applied)
  bool ReadExact(void* buffer, size_t n);
  bool ReadHeader(int32_t& id, int32_t& length_word);
  bool WriteAll(const void* data, size_t n);
  // Waits until bytes (or the end of the connection) can be read, up to timeout_ms; true when so.
  bool WaitReadable(int timeout_ms);
  // Close the connection once the current request has been answered.
  void CloseAfterReply() { close_after_reply_ = true; }

  // ----- used by the core
  // The hello's 8 bytes as the accept loop read them (Run then reads none).
  void SetHello(const uint8_t hello[8]);
  void Run();  // hello, TLS, then the request loop; returns when the connection ends
  bool SendReply(int32_t id, int32_t length_word, std::span<const uint8_t> body);
  int fd() const { return fd_; }

 private:
  struct RequestFaults {
    int64_t delay_ms = 0;
    int64_t trickle_ms = -1;  // >= 0: one byte per write with this pause
    bool drop_mid_reply = false;
    std::optional<int64_t> reply_length;
    std::optional<int64_t> damage;  // > 0: that many bytes cut from the reply's body; < 0: zeros added
  };
  bool DoHello();
  bool DoTls();
  void ServeRequests();
  bool ServeOne(int32_t opcode, int32_t length_word);
  bool WriteMaybeTrickled(const uint8_t* data, size_t n, int64_t trickle_ms);
  long RawRead(void* buffer, size_t n);
  // True when bytes of a further request have arrived and wait in a buffer.
  bool InputBuffered() const;
  // Writes the replies held back (see SendReply).
  bool FlushHeld();

  Emulator& emu_;
  int fd_;
  uint64_t number_;
  SSL* ssl_ = nullptr;
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rlen_ = 0;
  std::vector<uint8_t> body_;
  std::vector<uint8_t> wbuf_;
  std::vector<uint8_t> held_;  // replies not yet written, in order
  RequestFaults faults_;
  bool close_after_reply_ = false;
  bool hello_given_ = false;
  uint8_t hello_[8] = {};
  int idle_ms_ = 0;  // --idle-timeout: the longest wait for the client's bytes (0: no limit)

  LoginKind login_ = LoginKind::kNone;
  std::string user_;
  uint32_t mask_ = 0;
  bool must_change_ = false;
  uint32_t session_id_ = 0;
  uint16_t session_type_ = 0;
  std::string peer_subject_;
  std::string peer_der_;
  bool peer_from_ca_ = false;
  std::string peer_address_;
  int64_t started_ = 0;
  std::unordered_map<std::string, std::shared_ptr<void>> locals_;
  std::unordered_map<int32_t, std::atomic<int64_t>*> opcode_counters_;  // this connection's look-ups
};

}  // namespace hsmemu
