// The parts of an object's attributes screen that other screens print too (the EMV certificate request
// shows the flags and the type part with a narrower label column): flags, SP 800-57 life cycle, the part
// that depends on the object's type, and a certificate's contents.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "qelvolib.h"

namespace kelcon {

// Labels are right-aligned in `width` columns. Each routine opens its own handle on the object and
// prints "Error accessing key." for a library failure, which it returns.
int32_t PrintKeyFlags(HSESSIONCTX session, const char* name, int width);
int32_t PrintSp80057Info(HSESSIONCTX session, const char* name, int width);  // firmware 3.10.0.0 on
int32_t PrintKeyTypeInfo(HSESSIONCTX session, const char* name, int width);
// Version, serial, algorithms, issuer and subject (one line per name part), validity in UTC, e-mail
// and public key of a certificate object; -1 for an allocation or session failure.
int32_t PrintCertificateInfo(HKEYCTX certificate);

// "%Y-%m-%d %H:%M:%S GMT" of seconds since 1970.
std::string FormatGmtTime(uint64_t seconds);
// A broken-down UTC time as "%Y-%b-%d %H:%M:%S GMT".
std::string FormatCertificateTime(const P2C_TIME& time);
// The names of the usage bits that are set, joined by ", "; "none" when no listed bit is set.
std::string UsageMaskText(uint64_t mask);
// The state name of an SP 800-57 state; "UNKNOWN" for values outside the table.
const char* KeyStateName(uint8_t state);

}  // namespace kelcon
