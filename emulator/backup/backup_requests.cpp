// Backup and restore: the whole state of the HSM as one image (13 backup, 14 and 58 restore) and single
// objects as blobs (59 backup, 60 restore), both sealed under the backup PIN (backup/image.h).
//
// A restore is all or nothing: the image is opened and checked, its sections are loaded into a scratch
// instance first, and only then do they replace the running state; a failure on the way leaves the state as
// it was.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/image.h"
#include "core/bytes.h"
#include "core/emulator.h"
#include "core/ip_filter.h"
#include "core/percent.h"
#include "core/persist.h"
#include "core/reply.h"
#include "core/session.h"
#include "core/users.h"
#include "hsm_log/log_store.h"
#include "objects/store.h"

namespace hsmemu::backup {

REGISTER_HSM_OPTION("max-backup-size", "268435456", "largest backup image a restore (requests 14 and 58) accepts");

namespace {

constexpr size_t kPinField = 32;        // requests 13, 14 and 58
constexpr size_t kObjectIdField = 50;   // requests 59 and 60
constexpr size_t kObjectPinField = 33;
constexpr int32_t kDamaged = 5027;
constexpr int32_t kWrongPin = 5028;
constexpr uint32_t kKeepNetworkBit = 0x80000000u;
// Sections of the image besides the state sections of the store and the users.
constexpr const char* kPolicySection = "password-policy";
constexpr const char* kNetworkSection = "ip-filter";

// A secret text that is wiped when it goes.
struct Secret {
  std::string text;
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

void CheckPinLength(const std::string& pin) {
  if (pin.size() < kMinPin || pin.size() > kMaxPin) throw Refusal(kWrongPin);
}

// ----- the whole state as sections: uint32 count, then {uint16 name length, name, uint32 length, bytes}

std::string NetworkText(Emulator& emu) {
  IpFilter& f = Filter(emu);
  std::lock_guard<std::mutex> lock(f.mutex);
  std::string text = f.enabled ? "1\n" : "0\n";
  for (auto& e : f.entries) text += (e.user.empty() ? "-" : percent::Encode(e.user)) + " " + e.address + "\n";
  return text;
}

IpFilter* ParseNetwork(const std::string& text, IpFilter* out) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || (line != "0" && line != "1")) return nullptr;
  out->enabled = line == "1";
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string user, address;
    IpFilterEntry e;
    if (!(f >> user >> address) || (user != "-" && !percent::Decode(user, &e.user))) return nullptr;
    e.address = address;
    out->entries.push_back(e);
  }
  return out;
}

std::string Serialize(const StateSections& sections) {
  ByteWriter w;
  w.U32(static_cast<uint32_t>(sections.size()));
  for (auto& [name, bytes] : sections) w.U16(static_cast<uint16_t>(name.size())).Text(name).U32(static_cast<uint32_t>(bytes.size())).Text(bytes);
  return std::string(w.data().begin(), w.data().end());
}

StateSections Deserialize(const std::string& plain) {
  ByteReader in(AsBytes(plain));
  StateSections sections;
  uint32_t count = in.U32();
  for (uint32_t i = 0; i < count; ++i) {
    auto name = in.Bytes(in.U16());
    auto bytes = in.Bytes(in.U32());
    sections.emplace_back(std::string(name.begin(), name.end()), std::string(bytes.begin(), bytes.end()));
  }
  if (!in.empty()) throw Refusal(kDamaged);
  return sections;
}

std::string WholeState(Emulator& emu) {
  StateSections sections = SaveSections(emu);
  PasswordPolicy policy = GetPolicy(emu);
  sections.emplace_back(kPolicySection, std::string(policy.begin(), policy.end()));
  sections.emplace_back(kNetworkSection, NetworkText(emu));
  return Serialize(sections);
}

void RestoreWholeState(Emulator& emu, const std::string& plain, bool keep_network) {
  StateSections sections;
  try {
    sections = Deserialize(plain);
  } catch (const Refusal&) {
    throw Refusal(kDamaged);
  }
  std::optional<PasswordPolicy> policy;
  std::optional<IpFilter> network;
  StateSections stored;
  for (auto& [name, bytes] : sections) {
    if (name == kPolicySection) {
      if (bytes.size() != 7) throw Refusal(kDamaged);
      policy.emplace();
      std::copy(bytes.begin(), bytes.end(), policy->begin());
    } else if (name == kNetworkSection) {
      network.emplace();
      if (ParseNetwork(bytes, &*network) == nullptr) throw Refusal(kDamaged);
    } else {
      stored.emplace_back(name, bytes);
    }
  }
  try {
    Emulator scratch;
    ReplaceSections(scratch, stored);
  } catch (const std::exception&) {
    throw Refusal(kDamaged);
  }
  const PasswordPolicy policy_before = GetPolicy(emu);
  if (policy && !SetPolicy(emu, *policy)) throw Refusal(kDamaged);
  const StateSections before = SaveSections(emu);
  try {
    ReplaceSections(emu, stored);
  } catch (const std::exception&) {
    ReplaceSections(emu, before);
    SetPolicy(emu, policy_before);
    throw Refusal(kDamaged);
  }
  // Direction 2 of the client keeps the HSM's network configuration (here its IP filter) as it is.
  if (network && !keep_network) {
    IpFilter& f = Filter(emu);
    std::lock_guard<std::mutex> lock(f.mutex);
    f.enabled = network->enabled;
    f.entries = network->entries;
  }
}

// ----- requests

void HandleBackup(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != kPinField) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  Secret pin{in.FixedText(kPinField)};
  CheckPinLength(pin.text);
  Secret plain{WholeState(s.emu())};
  std::vector<uint8_t> image = Seal(s.emu(), ImageKind::kWholeState, pin.text, plain.text);
  hsmlog::LogEvent(s.emu(), "backup of the HSM made by " + s.user() + ", " + std::to_string(image.size()) + " bytes");
  s.emu().counters().Add("backups");
  reply.Ok(image);
}

// The restore exchange after the request: the image's 8-byte header, an answer, the rest of the image, the
// final answer.
void ServeRestore(Session& s, ReplyWriter& reply, const std::string& pin, uint64_t size, bool keep_network) {
  Emulator& emu = s.emu();
  uint8_t header[kImageHeaderSize];
  if (!s.ReadExact(header, sizeof header)) {
    s.CloseAfterReply();
    return;
  }
  // The permission is checked only now, once the header that the client sends without waiting is read, so
  // that a refusal leaves the connection in step.
  if (!s.HasPermission(perm::kBackup)) {
    emu.counters().Add("permission_refusals");
    throw Refusal(err::kAccessDenied);
  }
  const uint64_t max = static_cast<uint64_t>(std::max<int64_t>(emu.OptionInt("max-backup-size"), 0));
  if (int32_t code = CheckHeader(header, size, max); code != 0) throw Refusal(code);
  CheckPinLength(pin);
  if (!reply.Ok()) return;
  // The rest arrives in pieces; memory grows with what came, not with what was announced.
  std::vector<uint8_t> image(header, header + sizeof header);
  while (image.size() < size) {
    size_t old = image.size();
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - old, uint64_t{1} << 20));
    image.resize(old + n);
    if (!s.ReadExact(image.data() + old, n)) {
      s.CloseAfterReply();
      return;
    }
  }
  Secret plain;
  if (int32_t code = Open(emu, ImageKind::kWholeState, pin, image, &plain.text); code != 0) {
    emu.counters().Add("restore_refusals");
    hsmlog::LogEvent(emu, "restore refused for " + s.user() + ", code " + std::to_string(code));
    throw Refusal(code);
  }
  try {
    RestoreWholeState(emu, plain.text, keep_network);
  } catch (const Refusal& r) {
    emu.counters().Add("restore_refusals");
    hsmlog::LogEvent(emu, "restore refused for " + s.user() + ", code " + std::to_string(r.code));
    throw;
  }
  emu.counters().Add("restores");
  hsmlog::LogEvent(emu, std::string("HSM restored by ") + s.user() + (keep_network ? ", network kept" : ""));
  reply.Ok();
}

void HandleRestore(Session& s, const Request& req, ReplyWriter& reply) {
  ByteReader in(req.body);
  Secret pin{in.FixedText(kPinField)};
  uint32_t word = in.U32();
  // Tests read both words as the client sent them: the size in the header, the flag only in the body.
  s.emu().counters().Get("restore.length_word", true).store(static_cast<uint32_t>(req.length_word));
  s.emu().counters().Get("restore.size_word", true).store(word);
  ServeRestore(s, reply, pin.text, word & ~kKeepNetworkBit, (word & kKeepNetworkBit) != 0);
}

void HandleRestoreLarge(Session& s, const Request& req, ReplyWriter& reply) {
  ByteReader in(req.body);
  Secret pin{in.FixedText(kPinField)};
  in.U8();
  bool keep = in.U8() != 0;
  uint64_t size = in.U64();
  ServeRestore(s, reply, pin.text, size, keep);
}

void HandleObjectBackup(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.body.size() != kObjectIdField + kObjectPinField) throw Refusal(err::kInvalidPayload);
  ByteReader in(req.body);
  std::string name = in.FixedText(kObjectIdField);
  Secret pin{in.FixedText(kObjectPinField)};
  CheckPinLength(pin.text);
  objects::Object object = objects::Store(s).Get(s.user(), name, objects::Access::kRead);
  Secret plain{objects::ObjectRecord(object)};
  reply.Ok(Seal(s.emu(), ImageKind::kObject, pin.text, plain.text));
}

void HandleObjectRestore(Session& s, const Request& req, ReplyWriter& reply) {
  ByteReader in(req.body);
  std::string name = in.FixedText(kObjectIdField);
  Secret pin{in.FixedText(kObjectPinField)};
  auto rest = in.Rest();
  std::vector<uint8_t> blob(rest.begin(), rest.end());
  objects::ObjectStore& store = objects::Store(s);
  store.CheckCreate(s.user(), name);  // a taken name is refused before the blob is opened
  Secret plain;
  if (int32_t code = Open(s.emu(), ImageKind::kObject, pin.text, blob, &plain.text); code != 0) throw Refusal(code);
  objects::Object object;
  try {
    object = objects::ParseObjectRecord(plain.text);
  } catch (const std::runtime_error&) {
    throw Refusal(kDamaged);
  }
  store.Insert(s.user(), name, std::move(object));
  reply.Ok();
}

constexpr int64_t RestoreBody(int32_t) { return kPinField + 4; }
constexpr int64_t RestoreLargeBody(int32_t) { return kPinField + 2 + 8; }

}  // namespace

REGISTER_HSM_HANDLER_SPEC({.opcode = 13, .fn = HandleBackup, .name = "backup", .permission = perm::kBackup});
REGISTER_HSM_HANDLER_SPEC({.opcode = 14, .fn = HandleRestore, .name = "restore", .body = RestoreBody});
REGISTER_HSM_HANDLER_SPEC({.opcode = 58, .fn = HandleRestoreLarge, .name = "restore-large", .body = RestoreLargeBody});
REGISTER_HSM_HANDLER_SPEC({.opcode = 59, .fn = HandleObjectBackup, .name = "object-backup",
                           .permission = perm::kBackup});
REGISTER_HSM_HANDLER_SPEC({.opcode = 60, .fn = HandleObjectRestore, .name = "object-restore",
                           .permission = perm::kBackup});

}  // namespace hsmemu::backup
