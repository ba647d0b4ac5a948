// What the payment requests share: reading their fixed fields, the named DES and RSA keys they use, and
// the test hooks of the control channel (the last payment request as received, a canned answer).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/registry.h"
#include "objects/store.h"
#include "payments/pay_crypto.h"

namespace hsmemu::pay {

inline constexpr size_t kNameField = 33;  // key names: at most 32 characters and a NUL
inline constexpr size_t kPanField = 25;   // PANs: at most 24 digits and a NUL

// A NUL-padded text field: the text up to its first NUL.
std::string ReadText(ByteReader& in, size_t width);
// The PAN sequence number field (2 bytes): two decimal digits as text, else Refusal(5021).
std::string ReadPsn(ByteReader& in);

// The caller's DES-family key (des, 3des112, 3des168) of one of the lengths in `lengths` (bit 8, 16, 24
// set = allowed; 0: any): missing 5004, not a DES key or of another length 5009.
Bytes UseDesKey(Session& session, const std::string& name, unsigned lengths = 0);
inline constexpr unsigned kLen8 = 1, kLen16 = 2, kLen24 = 4;
// The caller's RSA key pair (for EMV certificates and signatures).
objects::Object UseRsaKey(Session& session, const std::string& name);
// A new DES-family key of `bytes` stored under `name` with the attribute flags.
void StoreDesKey(Session& session, const std::string& name, std::span<const uint8_t> bytes, uint32_t attributes);

// Runs a payment handler: records the request for the control channel's `pay-last`, answers a canned
// reply set by `pay-canned` instead when one waits for this opcode, and wipes nothing of the caller's.
void RunPaymentRequest(Session& session, const Request& request, ReplyWriter& reply, HandlerFn fn);

}  // namespace hsmemu::pay

// Registers a payment handler with the recording and canned-reply hooks; `body` computes the body size
// from the header's length word (hsmemu::BodyIsLength for most requests).
#define REGISTER_PAY_HANDLER(op_number, label, handler, body_rule)                                   \
  static void HSMEMU_CAT(handler, _recorded)(::hsmemu::Session & s, const ::hsmemu::Request& r,       \
                                             ::hsmemu::ReplyWriter& w) {                              \
    ::hsmemu::pay::RunPaymentRequest(s, r, w, handler);                                               \
  }                                                                                                   \
  REGISTER_HSM_HANDLER_SPEC(                                                                          \
      {.opcode = (op_number), .fn = HSMEMU_CAT(handler, _recorded), .name = (label), .body = (body_rule)})
