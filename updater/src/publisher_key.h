// The publisher's signature on a package: a detached Ed25519 signature over the package's bytes, checked
// against the publisher key pinned in the installation settings before anything is replaced.
#pragma once

#include <string>
#include <string_view>

#include "qelvo_common/ossl_ptr.h"

namespace ridadize {

// The key of the `update_publisher_key` setting: the absolute path of a PEM file, or the key's DER in base64
// on one line (the text between a PEM file's BEGIN and END lines). Null unless it is an Ed25519 public key.
qelvo::ossl::PkeyPtr LoadPublisherKey(std::string_view setting);

// True when `signature` is the publisher's signature over the whole contents of the open file.
bool IsSignedByPublisher(int fd, std::string_view signature, EVP_PKEY *publisher);

}  // namespace ridadize
