// A record of request bodies, kept only while a test switches it on (control command `request-log`), so
// that a test can prove that some bytes, such as a password, never travelled to the HSM.
#pragma once

#include <cstdint>
#include <span>

namespace hsmemu {

// Called by the core for every request body it read; does nothing while the record is off.
void RecordRequestBody(int32_t opcode, std::span<const uint8_t> body);

}  // namespace hsmemu
