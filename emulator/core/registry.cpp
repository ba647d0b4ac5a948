/*
 * Holds the tables that static registrations fill and the lookups that read them, and parses the
 * arguments of control commands. A repeated opcode, command or option name aborts the program,
 * while modules and observers are simply appended. The tables have no lock, so registration must
 * be over before other threads read them. ControlArgs keeps tokens encoded and decodes them on
 * access, reporting bad input as ControlError.
 */
#include "core/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/percent.h"
#include "core/registry_internal.h"

namespace hsmemu {

int64_t BodyIsLength(int32_t length_word) { return length_word; }
// Masks off bit 31, so the result is never negative: 0x80000052 gives 82.
int64_t BodyIsLengthLow31(int32_t length_word) { return static_cast<int64_t>(static_cast<uint32_t>(length_word) & 0x7FFFFFFFu); }
int64_t NoBody(int32_t) { return 0; }

namespace {
// Built on first use, so registration works in whatever order the source files initialize. The map
// also makes AllHandlers list by ascending opcode.
std::map<int32_t, HandlerSpec>& Handlers() {
  static std::map<int32_t, HandlerSpec> h;
  return h;
}
}  // namespace

bool RegisterHandler(const HandlerSpec& spec) {
  if (spec.fn == nullptr || spec.body == nullptr) {
    std::fprintf(stderr, "hsm-emulator: handler for opcode %d registered without a function\n", spec.opcode);
    std::abort();
  }
  // emplace keeps the existing entry and reports false for a duplicate opcode.
  if (!Handlers().emplace(spec.opcode, spec).second) {
    std::fprintf(stderr, "hsm-emulator: opcode %d registered twice (%s)\n", spec.opcode, spec.name);
    std::abort();
  }
  return true;
}

const HandlerSpec* FindHandler(int32_t opcode) {
  auto& h = Handlers();
  auto it = h.find(opcode);
  // Map nodes do not move, so the pointer stays valid when further handlers are added.
  return it == h.end() ? nullptr : &it->second;
}

std::vector<const HandlerSpec*> AllHandlers() {
  std::vector<const HandlerSpec*> out;
  for (auto& [op, spec] : Handlers()) out.push_back(&spec);
  return out;
}

// std::less<> permits lookups by string_view without building a string.
std::map<std::string, ControlCommand, std::less<>>& ControlCommands() {
  static std::map<std::string, ControlCommand, std::less<>> c;
  return c;
}

bool RegisterControlCommand(const char* name, ControlFn fn, const char* usage) {
  if (!ControlCommands().emplace(name, ControlCommand{fn, usage}).second) {
    std::fprintf(stderr, "hsm-emulator: control command %s registered twice\n", name);
    std::abort();
  }
  return true;
}

std::map<std::string, OptionSpec, std::less<>>& Options() {
  static std::map<std::string, OptionSpec, std::less<>> o;
  return o;
}

bool RegisterOption(const OptionSpec& spec) {
  if (!Options().emplace(spec.name, spec).second) {
    std::fprintf(stderr, "hsm-emulator: option --%s registered twice\n", spec.name);
    std::abort();
  }
  return true;
}

std::vector<ModuleSpec>& Modules() {
  static std::vector<ModuleSpec> m;
  return m;
}

namespace {
std::vector<RequestObserverFn>& RequestObservers() {
  static std::vector<RequestObserverFn> observers;
  return observers;
}
}  // namespace

bool RegisterRequestObserver(RequestObserverFn fn) {
  RequestObservers().push_back(fn);
  return true;
}

void NotifyRequestObservers(Session& session, int32_t opcode, int32_t result) {
  for (RequestObserverFn fn : RequestObservers()) fn(session, opcode, result);
}

bool RegisterModule(const ModuleSpec& spec) {
  Modules().push_back(spec);
  return true;
}

// ----- control arguments

std::string PercentDecode(std::string_view s) {
  std::string out;
  // A failed decode may have filled part of out; throwing discards it.
  if (!percent::Decode(s, &out)) throw ControlError("bad percent escape");
  return out;
}

std::string PercentEncode(std::string_view s) { return percent::Encode(s); }

int64_t ParseInt(std::string_view text) {
  // strtoll needs a terminating NUL, which a string_view does not promise.
  std::string s(text);
  if (s.empty()) throw ControlError("empty number");
  char* end = nullptr;
  errno = 0;
  // Base 0 picks the base from the prefix: 0x10 is 16, and a leading zero means octal, so 010 is
  // 8. errno is cleared beforehand because success does not reset it.
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') {
    // Large unsigned masks such as 0xFFFFFFFF fit strtoll; anything else is junk.
    throw ControlError("not a number: " + s);
  }
  return v;
}

ControlArgs::ControlArgs(std::vector<std::string> raw_tokens) : raw_(std::move(raw_tokens)) {}

std::string ControlArgs::Arg(size_t i) const {
  // The index counts from 0 and includes key=value tokens; the message counts from 1.
  if (i >= raw_.size()) throw ControlError("missing argument " + std::to_string(i + 1));
  return PercentDecode(raw_[i]);
}

int64_t ControlArgs::ArgInt(size_t i) const { return ParseInt(Arg(i)); }

bool ControlArgs::Has(std::string_view key) const {
  for (auto& t : raw_) {
    auto eq = t.find('=');
    // The split is made on the encoded token, so %3D is not a separator: a%3Db has no key and
    // decodes to "a=b".
    if (eq != std::string::npos && std::string_view(t).substr(0, eq) == key) return true;
  }
  return false;
}

std::string ControlArgs::Get(std::string_view key, std::string_view fallback) const {
  for (auto& t : raw_) {
    auto eq = t.find('=');
    // The first matching token wins, and only its first '=' splits: k=a=b yields "a=b".
    if (eq != std::string::npos && std::string_view(t).substr(0, eq) == key) return PercentDecode(t.substr(eq + 1));
  }
  return std::string(fallback);
}

int64_t ControlArgs::GetInt(std::string_view key, int64_t fallback) const {
  // The fallback is for an absent key only; "key=" has an empty value and makes ParseInt throw.
  if (!Has(key)) return fallback;
  return ParseInt(Get(key));
}

std::vector<std::string> ControlArgs::Positional() const {
  std::vector<std::string> out;
  for (auto& t : raw_)
    if (t.find('=') == std::string::npos) out.push_back(PercentDecode(t));
  return out;
}

}  // namespace hsmemu
