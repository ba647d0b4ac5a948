// Every request the library sends, named once. The number is the id word of the request header;
// replies carry the reserved ids of framing.h (kIdOk, kIdError, kIdValue ...).
#pragma once

#include <cstdint>

namespace qelvo {

enum class Op : int32_t {
  kClose = -2,             // close the connection (no reply)
  kNotify = -4,            // notify data, answered with notify data
  kInfo = 1,               // keep-alive: the HSM's information text; with a flag in the length word, a probe
  kCreateKey = 2,          // generate a key under a name
  kRemoveObject = 3,       // remove an object
  kObjectInfo = 4,         // version, type and attributes of an object
  kCipherOpen = 5,         // open a symmetric encryption or decryption context on a key
  kCipherData = 6,         // a piece of data through that context
  kPrivateKeyOp = 7,       // bare RSA private-key operation on blocks of the modulus length
  kPublicKeyOp = 8,        // bare RSA public-key operation with a key sent along
  kExportPublicKey = 9,    // the public key of a key object (SubjectPublicKeyInfo with the form bit)
  kHashStart = 10,         // open a hash, HMAC or CMAC context
  kHashContinue = 11,      // feed a piece of data into it
  kHashEnd = 12,           // finish it and read the value
  kLogin = 17,             // start of the login: asks for the challenge
  kListObjects = 16,       // the names of the objects the user can see, one reply each
  kChangePassword = 18,    // the logged-in user's own password
  kObjectRead = 20,        // an object's bytes
  kSetUserMask = 23,       // a user's permission mask
  kCreateBlob = 25,        // store a data object, its bytes following the request's fields
  kCipherOneShot = 26,     // a short message enciphered or deciphered in one request
  kPowerSign = 28,         // hash and sign in one request
  kEcdsaSign = 31,         // ECDSA signature of a hash
  kCreateMap = 33,         // create a map object
  kRemoveMap = 34,         // remove a map object
  kMapValue = 35,          // a map object's value
  kSetUserPassword = 37,   // another user's password
  kCreateP11Map = 38,      // create a PKCS #11 map object
  kReadP11Map = 39,        // a PKCS #11 map's record
  kListP11Maps = 40,       // the names of the PKCS #11 maps the user can see
  kUpdateP11Map = 41,      // replace fields of a PKCS #11 map's record
  kRename = 53,            // rename an object
  kAccessToken = 61,       // issue, revoke or list the user's access tokens
  kSp80057Info = 64,       // SP 800-57 life-cycle information of a key
  kRsaSign = 68,           // the HSM pads and signs a hash
  kEdDsaSign = 71,         // EdDSA signature of a message
  kStartLogStream = 500,   // turn the session into a stream of the HSM's log
  kSetDateTime = 511,      // the HSM's date and time
  kBlockState = 514,       // block, unblock or query an object's block state
  kTokenCache = 521,       // the HSM's access-token cache: count or collect (the option in the length word)
};

constexpr int32_t OpId(Op op) { return static_cast<int32_t>(op); }

}  // namespace qelvo
