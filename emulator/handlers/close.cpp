// Request -2: the client closes the connection; no reply.
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"

namespace hsmemu {

namespace {
void HandleClose(Session& s, const Request&, ReplyWriter&) {
  s.emu().counters().Add("closes");
  s.CloseAfterReply();
}
}  // namespace

REGISTER_HSM_HANDLER_SPEC({.opcode = wire::kIdClose, .fn = HandleClose, .name = "close", .body = NoBody,
                           .flags = kAnonymousAllowed | kDuringPasswordChange});

}  // namespace hsmemu
