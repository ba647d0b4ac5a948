// The replies of a list request: one reply per item, then the end-of-list reply.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "conn/opcodes.h"
#include "session.h"

namespace qelvo {

// Sends a list request and hands each item's payload to `item`. Returns 0 when the HSM ends the list, the
// code of an item that `item` refuses, the HSM's code, or Call's failures (an item longer than kSmallReply
// included). A list left unfinished marks the session failed: its remaining replies would answer the next
// request.
using ListItemFn = std::function<int32_t(const uint8_t *payload, uint32_t size)>;
int32_t ListRequest(SESSION_CTX *session, Op op, const uint8_t *body, uint32_t body_len, const ListItemFn &item);

// The text at the start of a payload: up to its first NUL or its end, never beyond.
std::string PayloadText(const uint8_t *payload, uint32_t size);

}  // namespace qelvo
