// Request -4: notify data. A feature that runs a notify exchange on the connection sets
// Session::notify_handler; without one the bytes are echoed in a {-4, n} reply (in fragments of N bytes
// while the fault "notify-fragment N" is set).
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"

namespace hsmemu {

namespace {
void HandleNotify(Session& s, const Request& req, ReplyWriter& reply) {
  if (s.notify_handler != nullptr) {
    s.notify_handler(s, req, reply);
    return;
  }
  if (auto frag = s.emu().faults().Peek("notify-fragment"); frag && *frag > 0) {
    reply.Fragmented(wire::kIdNotify, req.body, static_cast<size_t>(*frag));
    return;
  }
  reply.Notify(req.body);
}
}  // namespace

REGISTER_HSM_HANDLER_SPEC({.opcode = wire::kIdNotify, .fn = HandleNotify, .name = "notify-data"});

}  // namespace hsmemu
