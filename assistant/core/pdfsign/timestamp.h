// RFC 3161 timestamps for a signature: the query (SHA-256 imprint, a random nonce, the TSA's certificate
// asked for) posted as "application/timestamp-query", and the reply checked before its token is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/pdfsign/failure.h"

namespace qelvo::http {
class CancelSource;
}

namespace fennik::pdfsign {

// Asks `url` to timestamp `data` (the bytes are hashed with SHA-256 here) and returns the token
// (a DER ContentInfo of SignedData) in `token`. False, with the reason in `failure` (status
// kStatusTimestamp), when the exchange fails, the status is not 200, the content type is not
// "application/timestamp-reply", the reply does not parse, is not granted, or its token names another
// imprint or another nonce. A `cancel` that fires ends the exchange at once.
bool RequestTimestamp(const std::string &url, const std::vector<uint8_t> &data, qelvo::http::CancelSource *cancel,
                      std::vector<uint8_t> *token, Failure *failure);

}  // namespace fennik::pdfsign
