// A loopback address of a test's own, for instances whose ports are fixed (the portable device's 3344 and
// 4433): 127.a.b.c drawn at random with a from 16 up, so tests running at once do not meet, and the
// addresses that tests name by hand (127.0.x.y) are never drawn. Both fixed ports are checked free.
#pragma once

#include <string>

namespace hsmemu {

std::string UniqueLoopbackAddress();

}  // namespace hsmemu
