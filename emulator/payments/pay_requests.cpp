// Shared pieces of the payment requests and their control commands (see pay_requests.h).
#include "payments/pay_requests.h"

#include <map>
#include <mutex>

#include "core/emulator.h"
#include "core/hex.h"
#include "core/reply.h"
#include "core/session.h"
#include "core/state.h"
#include "crypto/crypto_ops.h"
#include "objects/kinds.h"

namespace hsmemu::pay {
namespace {

// Test hooks of one instance: the last payment request received and the canned answers waiting.
struct PayHooks {
  // Guards every other field. The control commands and the request path all take it before
  // touching them.
  std::mutex mutex;
  int32_t last_opcode = 0;
  int32_t last_length_word = 0;
  Bytes last_body;
  int64_t count = 0;
  std::map<int32_t, std::pair<Bytes, int64_t>> canned;  // answer and the requests it still answers
};

PayHooks& Hooks(Emulator& emu) { return emu.state().Extension<PayHooks>(); }

// pay-last -> "opcode=N length=W count=C hex=BODY" of the last payment request (count 0: none yet).
ControlResult CtlLast(Emulator& emu, const ControlArgs&) {
  PayHooks& h = Hooks(emu);
  // Held while the reply is built, so opcode, length, count and body all come from the same
  // request.
  std::lock_guard<std::mutex> lock(h.mutex);
  return ControlResult::Ok("opcode=" + std::to_string(h.last_opcode) + " length=" +
                           std::to_string(h.last_length_word) + " count=" + std::to_string(h.count) +
                           " hex=" + hex::Encode(h.last_body.data(), h.last_body.size()));
}

// pay-canned opcode=N hex=BYTES [uses=K]: the next K (default 1) payment requests of that opcode are
// answered {0, n} + BYTES (after they are recorded) instead of being served.
ControlResult CtlCanned(Emulator& emu, const ControlArgs& args) {
  Bytes bytes;
  if (!args.Has("opcode") || !hex::Decode(args.Get("hex"), &bytes)) throw ControlError("opcode and hex are required");
  PayHooks& h = Hooks(emu);
  std::lock_guard<std::mutex> lock(h.mutex);
  const int64_t uses = args.GetInt("uses", 1);
  // RunPaymentRequest decrements before comparing with zero, so a starting value of 0 would become
  // -1 and the answer would not expire.
  if (uses < 1) throw ControlError("uses must be at least 1");
  // A second command for the same opcode replaces the answer and its remaining uses; they do not
  // add up.
  h.canned[static_cast<int32_t>(args.GetInt("opcode", 0))] = {std::move(bytes), uses};
  return ControlResult::Ok();
}

}  // namespace

std::string ReadText(ByteReader& in, size_t width) { return in.FixedText(width); }

// The PSN arrives as two text digits, which is the form IccMasterKey requires.
std::string ReadPsn(ByteReader& in) {
  auto b = in.Bytes(2);
  std::string psn(reinterpret_cast<const char*>(b.data()), 2);
  if (!AllDigits(psn)) throw Refusal(err::kInvalidPayload);
  return psn;
}

// `lengths` is a mask of the kLen bits, and 0 accepts any DES key length. The bytes are returned
// as a copy, so wiping them is up to the caller.
Bytes UseDesKey(Session& session, const std::string& name, unsigned lengths) {
  objects::Object o = objects::Store(session).UseForCrypto(session.user(), name);
  objects::AlgInfo info = objects::LookupAlg(o.alg_id);
  const Bytes& bytes = o.material->bytes();
  // Algorithm 91 is refused even when its family is DES and its length would fit.
  if (info.family != objects::Family::kDes || o.alg_id == 91 || !IsDesKeyLength(bytes.size()))
    throw Refusal(err::kInvalidKey);
  const unsigned bit = bytes.size() == 8 ? kLen8 : bytes.size() == 16 ? kLen16 : kLen24;
  if (lengths != 0 && (lengths & bit) == 0) throw Refusal(err::kInvalidKey);
  return bytes;
}

objects::Object UseRsaKey(Session& session, const std::string& name) {
  return crypto_ops::UsePrivateKey(session, name, objects::Family::kRsa);
}

void StoreDesKey(Session& session, const std::string& name, std::span<const uint8_t> bytes, uint32_t attributes) {
  if (!IsDesKeyLength(bytes.size())) throw Refusal(err::kInvalidKey);
  objects::Object object;
  // The algorithm number follows from the length alone: 8 bytes give 1, 16 give 2 and 24 give 3.
  object.alg_id = bytes.size() == 8 ? 1 : bytes.size() == 16 ? 2 : 3;
  object.attributes = attributes;
  // The material gets its own copy, so the caller may wipe or reuse its buffer afterwards.
  object.material = objects::Material::FromBytes(Bytes(bytes.begin(), bytes.end()));
  objects::Store(session).Insert(session.user(), name, std::move(object));
}

// Each request is recorded before it is answered, so pay-last also shows and counts requests that
// got a canned answer or whose handler throws.
void RunPaymentRequest(Session& session, const Request& request, ReplyWriter& reply, HandlerFn fn) {
  PayHooks& h = Hooks(session.emu());
  Bytes canned;
  bool has_canned = false;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    // The old body is wiped before the assignment, which could otherwise leave part of it behind
    // in freed or unused memory.
    Cleanse(h.last_body.data(), h.last_body.size());
    h.last_opcode = request.opcode;
    h.last_length_word = request.length_word;
    h.last_body.assign(request.body.begin(), request.body.end());
    ++h.count;
    auto it = h.canned.find(request.opcode);
    if (it != h.canned.end()) {
      // The answer is copied out before the entry can be erased. With uses=2, the first request
      // leaves 1 and the second reaches 0 and removes the entry.
      canned = it->second.first;
      if (--it->second.second == 0) h.canned.erase(it);
      has_canned = true;
    }
  }
  if (has_canned) {
    reply.Ok(canned);
    return;
  }
  // The lock is already released here, so a slow handler does not hold up other requests or the
  // control commands.
  fn(session, request, reply);
}

}  // namespace hsmemu::pay

REGISTER_HSM_CONTROL("pay-last", hsmemu::pay::CtlLast,
                     "pay-last -> OK opcode=N length=W count=C hex=BODY (the last payment request)");
REGISTER_HSM_CONTROL("pay-canned", hsmemu::pay::CtlCanned,
                     "pay-canned opcode=N hex=BYTES [uses=K] (the next K requests of that opcode get {0,n}+BYTES)");
