// Object listing (16) and data objects (25). Reading an object back is request 20 (keys_objects.cpp).
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/reply.h"
#include "core/session.h"
#include "objects/kinds.h"
#include "objects/store.h"
#include "objects/wire.h"

namespace hsmemu::objects {

void SendNameList(ReplyWriter& reply, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!reply.Ok(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1))) return;
  }
  reply.EndOfList();
}

namespace {

// {16, 0}: every object the user can see, its own by name and trusting owners' as "owner/name".
void HandleListObjects(Session& session, const Request&, ReplyWriter& reply) {
  SendNameList(reply, Store(session).List(session.user()));
}

// True when the bytes are one X.509 certificate in DER and nothing else.
bool IsDerCertificate(std::span<const uint8_t> data) {
  const unsigned char* p = data.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
  const bool whole = cert != nullptr && p == data.data() + data.size();
  X509_free(cert);
  return whole;
}

// {25, data length + 37}: id[33], uint32 data length, then the data. The length word and the length field
// must agree with the bytes that came; the new object is a certificate (kind 13) when the bytes are one DER
// X.509 certificate, a file (kind 12) otherwise.
void HandleCreateBlob(Session& session, const Request& request, ReplyWriter& reply) {
  ByteReader in(request.body);
  std::string name = ReadIdField(in, kShortIdField);
  uint32_t length = in.U32();
  if (length != in.remaining()) throw Refusal(code::kInvalidPayload);
  auto data = in.Rest();
  Object object;
  object.alg_id = IsDerCertificate(data) ? kind::kX509 : kind::kFile;
  object.material = Material::FromBytes(std::vector<uint8_t>(data.begin(), data.end()));
  Store(session).Insert(session.user(), name, std::move(object));
  reply.Ok();
}

}  // namespace

}  // namespace hsmemu::objects

REGISTER_HSM_HANDLER_SPEC({.opcode = 16, .fn = hsmemu::objects::HandleListObjects, .name = "list objects",
                           .body = hsmemu::NoBody});
REGISTER_HSM_HANDLER_SPEC({.opcode = 25, .fn = hsmemu::objects::HandleCreateBlob, .name = "create blob"});
