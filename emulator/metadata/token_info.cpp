// Request 57: the HSM's PKCS #11 token information, a JSON object of 21 members. Every member has a
// default taken from the instance (name, model, serial, version, open sessions, the clock) and can be
// set at start (--token-info KEY=VALUE, repeatable) or by tests (control command token-info).
#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "core/emulator.h"
#include "core/hex.h"
#include "core/percent.h"
#include "core/reply.h"
#include "core/session.h"
#include "handlers/hsm_state.h"

namespace hsmemu {

// The fingerprint is the SHA-1 of name and serial joined by a bar, so it stays the same between
// runs and changes with either option. The string holds 20 raw bytes, among which there may be
// NULs: use its size and encode it before it goes into text.
std::string MasterKeyFingerprint(Emulator& emu) {
  std::string seed = emu.Option("name") + "|" + emu.Option("serial");
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace hsmemu

namespace hsmemu::metadata {
namespace {

enum class FieldKind { kText, kNumber };

// The kind decides how ParseSetting checks a value and whether TokenInfo writes it as a JSON
// string or as an unsigned 32-bit number.
struct Field {
  const char* key;
  FieldKind kind;
};

// In the order the HSM writes them.
constexpr Field kFields[] = {
    {"slotDescription", FieldKind::kText},   {"manufacturerID", FieldKind::kText},
    {"slotFlags", FieldKind::kNumber},       {"hardwareVersion", FieldKind::kText},
    {"firmwareVersion", FieldKind::kText},   {"label", FieldKind::kText},
    {"model", FieldKind::kText},             {"serialNumber", FieldKind::kText},
    {"tokenFlags", FieldKind::kNumber},      {"utcTime", FieldKind::kText},
    {"MaxSessionCount", FieldKind::kNumber}, {"SessionCount", FieldKind::kNumber},
    {"MaxRwSessionCount", FieldKind::kNumber}, {"RwSessionCount", FieldKind::kNumber},
    {"MaxPinLen", FieldKind::kNumber},       {"MinPinLen", FieldKind::kNumber},
    {"TotalPublicMemory", FieldKind::kNumber}, {"FreePublicMemory", FieldKind::kNumber},
    {"TotalPrivateMemory", FieldKind::kNumber}, {"FreePrivateMemory", FieldKind::kNumber},
    {"SVMK_fingerprint", FieldKind::kText},
};

// Exact, case-sensitive match; nullptr for an unknown key. ParseSetting refuses such keys, so
// TokenInfo can use the result unchecked.
const Field* FindField(const std::string& key) {
  for (const Field& f : kFields)
    if (key == f.key) return &f;
  return nullptr;
}

// Values set by --token-info and the control command, by key (text as given).
struct Overrides {
  std::mutex mutex;
  std::map<std::string, std::string> values;
};

// Checks one "KEY=VALUE" setting; throws std::runtime_error with the reason.
std::pair<std::string, std::string> ParseSetting(const std::string& setting) {
  // Splits at the first '=', so a value may hold more of them: label=A=B sets label to A=B.
  size_t eq = setting.find('=');
  if (eq == std::string::npos) throw std::runtime_error("token-info needs KEY=VALUE, got '" + setting + "'");
  std::string key = setting.substr(0, eq);
  std::string value = setting.substr(eq + 1);
  const Field* field = FindField(key);
  if (field == nullptr) throw std::runtime_error("token-info: unknown field '" + key + "'");
  if (field->kind == FieldKind::kNumber) {
    size_t used = 0;
    long long n = 0;
    try {
      // Base 0 reads the prefix: 16, 0x10 and 020 all give 16. Parsing stops at the first
      // character that does not fit, so 12x leaves used at 2 of 3 and is refused below.
      n = std::stoll(value, &used, 0);
    } catch (const std::exception&) {
      // No digits, or a number beyond long long: 0 used characters cannot equal the length of a
      // non-empty value, so the test below refuses it.
      used = 0;
    }
    if (value.empty() || used != value.size() || n < 0 || n > 0xFFFFFFFFLL) {
      throw std::runtime_error("token-info: " + key + " must be a number from 0 to 4294967295");
    }
  }
  return {key, value};
}

// "YYYYMMDDhhmmss00": the token clock's format.
std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  // The closing 00 is literal text, which makes 16 characters: 07:08:09 ends in 07080900.
  std::strftime(text, sizeof(text), "%Y%m%d%H%M%S00", &tm);
  return text;
}

std::string DefaultFingerprint(Emulator& emu) {
  std::string digest = MasterKeyFingerprint(emu);
  return hex::Encode(reinterpret_cast<const uint8_t*>(digest.data()), digest.size(), /*upper=*/true);
}

// Built afresh for each answer, so that the clock and the session count are current. ordered_json
// keeps insertion order, so the order of these assignments is the order of the members in the
// answer.
nlohmann::ordered_json Defaults(Emulator& emu) {
  const int64_t open = emu.counters().Get("sessions_open", true).load();
  const uint32_t unavailable = 0xFFFFFFFFu;
  nlohmann::ordered_json j;
  j["slotDescription"] = emu.Option("model");
  j["manufacturerID"] = "hsm-emulator";
  j["slotFlags"] = 7;  // token present, removable device, hardware slot
  j["hardwareVersion"] = "1.0";
  j["firmwareVersion"] = emu.Option("version");
  j["label"] = emu.Option("name");
  j["model"] = emu.Option("model");
  j["serialNumber"] = emu.Option("serial");
  // 0x40D is 0x400 + 0x8 + 0x4 + 0x1; the JSON text shows it as 1037.
  j["tokenFlags"] = 0x40D;  // RNG, login required, user PIN initialised, token initialised
  j["utcTime"] = UtcNow();
  j["MaxSessionCount"] = 0;  // no fixed limit
  j["SessionCount"] = open;
  j["MaxRwSessionCount"] = 0;
  j["RwSessionCount"] = open;
  j["MaxPinLen"] = 16;
  j["MinPinLen"] = 1;
  j["TotalPublicMemory"] = unavailable;
  j["FreePublicMemory"] = unavailable;
  j["TotalPrivateMemory"] = unavailable;
  j["FreePrivateMemory"] = unavailable;
  j["SVMK_fingerprint"] = DefaultFingerprint(emu);
  return j;
}

// Layers three sources, the later one winning: defaults, start options, then values set by the
// control command. The defaults already hold every key, so an override replaces a value in its
// place and the member order stands.
nlohmann::ordered_json TokenInfo(Emulator& emu) {
  nlohmann::ordered_json j = Defaults(emu);
  auto apply = [&j](const std::string& key, const std::string& value) {
    if (FindField(key)->kind == FieldKind::kNumber) {
      // The base must be 0 here as in ParseSetting, or 0x40D would pass the check and then be read
      // as 0.
      j[key] = static_cast<uint32_t>(std::stoll(value, nullptr, 0));
    } else {
      j[key] = value;
    }
  };
  for (const std::string& setting : emu.OptionAll("token-info")) {
    auto [key, value] = ParseSetting(setting);
    apply(key, value);
  }
  Overrides& o = emu.state().Extension<Overrides>();
  std::lock_guard<std::mutex> lock(o.mutex);
  for (auto& [key, value] : o.values) apply(key, value);
  return j;
}

// Option texts may hold bytes that are not valid UTF-8: the replace handler writes U+FFFD for
// them, where the default one would throw.
std::string Text(const nlohmann::ordered_json& j) {
  // ASCII only: any other character travels as \u escapes.
  return j.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// {57, 0} -> {0, n} and the token information as JSON text.
void HandleTokenInfo(Session& session, const Request&, ReplyWriter& reply) {
  reply.OkText(Text(TokenInfo(session.emu())));
}

// Parses only for the exception a bad setting throws; the values are dropped, and TokenInfo reads
// the options again for each answer.
void CheckOptions(Emulator& emu) {
  for (const std::string& setting : emu.OptionAll("token-info")) ParseSetting(setting);
}

// token-info [KEY=VALUE ...]: sets fields (for the rest of the run), then answers the whole text.
ControlResult CtlTokenInfo(Emulator& emu, const ControlArgs& args) {
  // Gathers all arguments before storing any, so one bad setting leaves the overrides as they
  // were: label=A MinPinLen=x changes nothing.
  std::map<std::string, std::string> settings;
  for (size_t i = 0; i < args.size(); ++i) {
    try {
      auto [key, value] = ParseSetting(args.Arg(i));
      settings.insert_or_assign(key, value);
    } catch (const std::runtime_error& e) {
      return ControlResult::Error(e.what());
    }
  }
  {
    // The block releases the lock before TokenInfo below, which locks the same non-recursive mutex
    // and would otherwise deadlock.
    Overrides& o = emu.state().Extension<Overrides>();
    std::lock_guard<std::mutex> lock(o.mutex);
    for (auto& [key, value] : settings) o.values[key] = value;
  }
  return ControlResult::Ok(percent::Encode(Text(TokenInfo(emu))));
}

}  // namespace
}  // namespace hsmemu::metadata

REGISTER_HSM_OPTION_SPEC({.name = "token-info",
                          .default_value = "",
                          .help = "a field of the PKCS #11 token information (request 57) as KEY=VALUE, e.g. "
                                  "label=HSM-A (repeatable)",
                          .repeatable = true});
REGISTER_HSM_MODULE("token-info", hsmemu::metadata::CheckOptions, nullptr);
REGISTER_HSM_HANDLER_SPEC({.opcode = 57,
                           .fn = hsmemu::metadata::HandleTokenInfo,
                           .name = "token information",
                           .body = hsmemu::NoBody,
                           .flags = hsmemu::kAnonymousAllowed});
REGISTER_HSM_CONTROL("token-info", hsmemu::metadata::CtlTokenInfo,
                     "token-info [KEY=VALUE ...]: sets fields of the token information; answers its JSON text");
