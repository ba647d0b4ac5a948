// Extension points of the HSM emulator.
//
// Features plug into the emulator from their own .cpp files (every .cpp under emulator/ except testing/ and
// tests/ is compiled into the program) with static registrations:
//
//   REGISTER_HSM_HANDLER(16, HandleListObjects);                    // a request opcode
//   REGISTER_HSM_HANDLER_SPEC({.opcode = 5, .fn = HandleEncrypt,     // with a body rule and flags
//                              .name = "encrypt", .body = hsmemu::BodyIsLengthLow31});
//   REGISTER_HSM_HANDLER_SPEC({.opcode = 22, .fn = HandleRemoveUser, // with the permission it needs
//                              .name = "remove-user", .permission = hsmemu::perm::kUserAdmin});
//   REGISTER_HSM_CONTROL("obj-count", CtlObjCount, "obj-count -> OK <n>");
//   REGISTER_HSM_OPTION("slp-port", "427", "UDP port of the SLP service agent");
//   REGISTER_HSM_MODULE("slp", StartSlp, StopSlp);
//
// Registrations run before main(); the tables are frozen once the emulator starts serving.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hsmemu {

class Emulator;
class Session;
class ReplyWriter;

// ---------------------------------------------------------------------------------------------------------
// Request handlers

// One request as the core read it: the header words and the body bytes that the handler's body rule asked for.
struct Request {
  int32_t opcode = 0;
  int32_t length_word = 0;  // the header's second word as sent (a length or an argument)
  std::span<const uint8_t> body;
};

// A handler answers through `reply` (any number of replies, any shape). It may read further bytes from the
// session for multi-step exchanges. Throwing hsmemu::Refusal(code) answers {-1, 0x80000000 | code}.
using HandlerFn = void (*)(Session& session, const Request& request, ReplyWriter& reply);

// Number of body bytes that follow a request header, computed from its length word; a negative result marks
// the request malformed and the connection is closed. The core bounds every result by --max-request.
using BodySizeFn = int64_t (*)(int32_t length_word);
int64_t BodyIsLength(int32_t length_word);       // the usual form: the length word is the body size
int64_t BodyIsLengthLow31(int32_t length_word);  // bit 31 flags a 50-byte object name; the rest is the size
int64_t NoBody(int32_t length_word);             // the length word carries an argument; no body follows

enum HandlerFlags : uint32_t {
  kAnonymousAllowed = 0,        // served on a connection without a login
  kNeedsLogin = 1u << 0,        // refused with 5002 before a login
  kDuringPasswordChange = 1u << 1,  // allowed while the user must still change the password (else 5178)
  kNeedsTls = 1u << 2,          // refused with 5010 on a plain (non-TLS) connection
};

// Permission bits of a user's mask. Bit 128 grants every other one.
namespace perm {
inline constexpr uint32_t kUserAdmin = 16;    // create, remove and change users
inline constexpr uint32_t kRemoteLog = 32;    // read the HSM log
inline constexpr uint32_t kListUsers = 64;    // list users and sessions
inline constexpr uint32_t kAll = 128;         // every permission
inline constexpr uint32_t kBackup = 256;      // back up and restore
inline constexpr uint32_t kFirmware = 512;    // firmware update packages
inline constexpr uint32_t kMofN = 0x400;      // partition M-of-N authorization
}  // namespace perm

// Permission bits a request needs (see perm:: in core/bytes.h); kNoPermission means any logged-in user.
inline constexpr uint32_t kNoPermission = 0;

struct HandlerSpec {
  int32_t opcode = 0;
  HandlerFn fn = nullptr;
  const char* name = "";
  BodySizeFn body = BodyIsLength;
  uint32_t flags = kNeedsLogin;
  // Every bit of this mask (or the all-permissions bit) must be in the caller's mask, else 5002.
  uint32_t permission = kNoPermission;
};

// Registers a handler; a second registration of the same opcode aborts the program at start.
bool RegisterHandler(const HandlerSpec& spec);
const HandlerSpec* FindHandler(int32_t opcode);
std::vector<const HandlerSpec*> AllHandlers();

// Thrown by handlers (and by ByteReader on a short body) to answer the current request with an HSM error code.
struct Refusal : std::runtime_error {
  explicit Refusal(int32_t c) : std::runtime_error("refused"), code(c) {}
  int32_t code;
};

// Observers of served requests (the HSM's log): called once a request that has a handler has been answered,
// with the HSM code it was refused with, or 0. Observers run on the connection's thread and must be quick.
using RequestObserverFn = void (*)(Session& session, int32_t opcode, int32_t result);
bool RegisterRequestObserver(RequestObserverFn fn);

// ---------------------------------------------------------------------------------------------------------
// Control commands (the line-based test channel, see docs/emulator.md)

// Arguments of one control line. Tokens are separated by blanks; each token is percent-decoded (%XX), so any
// byte can travel. A token "key=value" is also available by key (the value decoded separately).
class ControlArgs {
 public:
  explicit ControlArgs(std::vector<std::string> raw_tokens);
  size_t size() const { return raw_.size(); }
  std::string Arg(size_t i) const;  // decoded whole token; throws ControlError when missing
  bool Has(std::string_view key) const;
  std::string Get(std::string_view key, std::string_view fallback = "") const;
  int64_t GetInt(std::string_view key, int64_t fallback) const;  // decimal or 0x hex; throws on junk
  int64_t ArgInt(size_t i) const;
  // Positional tokens only (those without '='), decoded.
  std::vector<std::string> Positional() const;

 private:
  std::vector<std::string> raw_;
};

struct ControlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ControlResult {
  bool ok = true;
  std::string text;
  static ControlResult Ok(std::string t = "") { return {true, std::move(t)}; }
  static ControlResult Error(std::string t) { return {false, std::move(t)}; }
};

using ControlFn = ControlResult (*)(Emulator& emu, const ControlArgs& args);
bool RegisterControlCommand(const char* name, ControlFn fn, const char* usage);

// ---------------------------------------------------------------------------------------------------------
// Command-line options ("--name value" or "--name=value"; flags take no value)

struct OptionSpec {
  const char* name = "";           // without the leading dashes
  const char* default_value = "";  // text; repeatable options start empty
  const char* help = "";
  bool repeatable = false;         // may be given several times (Emulator::OptionAll)
  bool flag = false;               // takes no value; present means "1"
};
bool RegisterOption(const OptionSpec& spec);

// ---------------------------------------------------------------------------------------------------------
// Modules: started after the options are read and before the first output line, stopped at shutdown.
// A start function may throw std::runtime_error to stop the emulator with an error message; it may add
// fields to the first output line with Emulator::AddBannerField.
struct ModuleSpec {
  const char* name = "";
  void (*start)(Emulator&) = nullptr;
  void (*stop)(Emulator&) = nullptr;
};
bool RegisterModule(const ModuleSpec& spec);

// ---------------------------------------------------------------------------------------------------------
// State kept across restarts (--state-dir): a section saves its part of the state as bytes and loads it back
// at start. Sections are saved at shutdown and on the control command "state-save", each into its own file
// (written whole or not at all, mode 0600). load may throw std::runtime_error for a damaged file.
struct StateSectionSpec {
  const char* name = "";  // file name stem: letters, digits, '-' and '_'
  std::string (*save)(Emulator&) = nullptr;
  void (*load)(Emulator&, const std::string& bytes) = nullptr;
  // Empties the section's state, so that a whole-state restore replaces it rather than adding to it. A
  // section without it is restored by load alone.
  void (*clear)(Emulator&) = nullptr;
};
bool RegisterStateSection(const StateSectionSpec& spec);

}  // namespace hsmemu

#define HSMEMU_CAT2(a, b) a##b
#define HSMEMU_CAT(a, b) HSMEMU_CAT2(a, b)
#define HSMEMU_UNIQUE(prefix) HSMEMU_CAT(prefix, __COUNTER__)

#define REGISTER_HSM_HANDLER(opcode, fn)                                                                  \
  [[maybe_unused]] static const bool HSMEMU_UNIQUE(hsmemu_handler_) =                                     \
      ::hsmemu::RegisterHandler(::hsmemu::HandlerSpec{(opcode), (fn), #fn})
#define REGISTER_HSM_HANDLER_SPEC(...)                                                                    \
  [[maybe_unused]] static const bool HSMEMU_UNIQUE(hsmemu_handler_) =                                     \
      ::hsmemu::RegisterHandler(::hsmemu::HandlerSpec __VA_ARGS__)
#define REGISTER_HSM_REQUEST_OBSERVER(fn)                                                                 \
  [[maybe_unused]] static const bool HSMEMU_UNIQUE(hsmemu_observer_) = ::hsmemu::RegisterRequestObserver(fn)
#define REGISTER_HSM_CONTROL(name, fn, usage)                                                             \
  [[maybe_unused]] static const bool HSMEMU_UNIQUE(hsmemu_control_) =                                     \
      ::hsmemu::RegisterControlCommand((name), (fn), (usage))
#define REGISTER_HSM_OPTION(name, default_value, help)                                                    \
  [[maybe_unused]] static const bool HSMEMU_UNIQUE(hsmemu_option_) =                                      \
      ::hsmemu::RegisterOption(::hsmemu::OptionSpec{(name), (default_value), (help)})
#define REGISTER_HSM_OPTION_SPEC(...)                                                                     \
  [[maybe_unused]] static const bool HSMEMU_UNIQUE(hsmemu_option_) =                                      \
      ::hsmemu::RegisterOption(::hsmemu::OptionSpec __VA_ARGS__)
// REGISTER_HSM_STATE_SECTION(name, save, load[, clear])
#define REGISTER_HSM_STATE_SECTION(...)                                                                   \
  [[maybe_unused]] static const bool HSMEMU_UNIQUE(hsmemu_state_) =                                       \
      ::hsmemu::RegisterStateSection(::hsmemu::StateSectionSpec{__VA_ARGS__})
#define REGISTER_HSM_MODULE(name, start, stop)                                                            \
  [[maybe_unused]] static const bool HSMEMU_UNIQUE(hsmemu_module_) =                                      \
      ::hsmemu::RegisterModule(::hsmemu::ModuleSpec{(name), (start), (stop)})
