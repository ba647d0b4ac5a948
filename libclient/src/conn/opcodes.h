// Every request the library sends, named once. The number is the id word of the request header;
// replies carry the reserved ids of framing.h (kIdOk, kIdError, kIdValue ...).
#pragma once

#include <cstdint>

namespace qelvo {

enum class Op : int32_t {
  kNotify = -4,            // notify data, answered with notify data
  kClose = -2,             // close the connection (no reply)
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
  kBackup = 13,            // the HSM's whole state as a backup image under a PIN
  kRestore = 14,           // restore a backup image (below 2 GiB; the size in the length word)
  kRandom = 15,            // random bytes; the count in the length word
  kListObjects = 16,       // the names of the objects the user can see, one reply each
  kLogin = 17,             // start of the login: asks for the challenge
  kChangePassword = 18,    // the logged-in user's own password
  kImportKey = 19,         // a key in clear (or a public key) stored under a name
  kObjectRead = 20,        // an object's bytes
  kCreateUser = 21,        // create a user
  kRemoveUser = 22,        // remove a user
  kSetUserMask = 23,       // a user's permission mask, and the caller's trust in that user
  kListUsers = 24,         // the users, one reply each
  kCreateBlob = 25,        // store a data object, its bytes following the request's fields
  kCipherOneShot = 26,     // a short message enciphered or deciphered in one request
  kCrlCheck = 27,          // a certificate object checked against a CRL object
  kPowerSign = 28,         // hash and sign in one request
  kUserMask = 30,          // a user's mask with the trust it holds on the caller's objects
  kEcdsaSign = 31,         // ECDSA signature of a hash
  kCreateMap = 33,         // create a map object
  kRemoveMap = 34,         // remove a map object
  kMapValue = 35,          // a map object's value
  kListTrusts = 36,        // the trust relations of a user, one reply each
  kSetUserPassword = 37,   // another user's password
  kCreateP11Map = 38,      // create a PKCS #11 map object
  kReadP11Map = 39,        // a PKCS #11 map's record
  kListP11Maps = 40,       // the names of the PKCS #11 maps the user can see
  kUpdateP11Map = 41,      // replace fields of a PKCS #11 map's record
  kKekTransfer = 42,       // a key out of the HSM under a key-encryption key, or a wrapped key in
  kIso9796SignCert = 43,   // an issuer certificate signed with ISO 9796 message recovery (payments)
  kCsr = 44,               // a PKCS #10 certificate request signed with a key object
  kPkcs8Export = 45,       // a key pair in a PKCS #8 envelope
  kEcdh = 46,              // ECDH with a private key of the HSM, raw or through the X9.63 KDF
  kPkcs8Import = 48,       // a key pair out of a PKCS #8 envelope
  kPkcs7Sign = 50,         // a PKCS #7 signed message, or a further signature on one
  kRemoveAssociation = 51, // remove a user's certificate (or token) association
  kRename = 53,            // rename an object
  kManageMetadata = 54,    // read an object's metadata, or store members of it
  kFindMetadata = 55,      // search objects by metadata: one reply per object found, then the end of the list
  kTokenInfo = 57,         // the HSM's PKCS #11 token information
  kRestoreLarge = 58,      // restore a backup image of any size (the size in the body)
  kObjectBackup = 59,      // one object as a backup blob under a PIN
  kObjectRestore = 60,     // a backup blob stored back under a name
  kAccessToken = 61,       // issue, revoke or list the user's access tokens
  kBindCertificate = 62,   // bind a certificate to a user for certificate logins
  kTlsBundle = 63,         // the HSM key and certificate of its TLS identity
  kSp80057Info = 64,       // SP 800-57 life-cycle information of a key
  kRsaSign = 68,           // the HSM pads and signs a hash
  kEdDsaSign = 71,         // EdDSA signature of a message
  kStartLogStream = 500,   // turn the session into a stream of the HSM's log
  kLogSize = 501,          // the size of the HSM's log
  kLogRange = 502,         // a byte range of the HSM's log (special ends: whole text, zipped, hardware logs)
  kInfoRecord = 503,       // the HSM's information record (ten blocks)
  kFirmwarePackage = 504,  // a firmware update package
  kClearLog = 505,         // clear the HSM's log
  kBlockUser = 507,        // block, unblock or count a user's failed logins
  kModules = 508,          // the modules the HSM has loaded, one reply each
  kSystemHealth = 509,     // uptime and battery
  kNetInfo = 510,          // the network configuration
  kSetDateTime = 511,      // the HSM's date and time
  kPasswordPolicy = 513,   // set or read the password policy
  kBlockState = 514,       // block, unblock or query an object's block state
  kListSessions = 515,     // the sessions open on the HSM, one reply each
  kPartitionState = 516,   // a user's M-of-N state and mask
  kReplicationUpdate = 517,  // replication pulse
  kReplicationNode = 518,  // add or remove a replication node
  kIpFilter = 519,         // the IP filter: enable, disable, list, add, remove
  kLogCache = 520,         // the log cache: state, enable, disable
  kTokenCache = 521,       // the HSM's access-token cache: count or collect (the option in the length word)
  kSignXml = 5001,         // an enveloped XML signature over a document
  kVerifyXml = 5002,       // the verdict on a signed XML document
  kPinTranslate = 30001,   // a PIN block re-encrypted under another PIN key (payments, from here on)
  kEftCvv = 30002,         // card verification value: generate or verify
  kEftPin = 30003,         // a PIN and its offset
  kPinBlockCheck = 30004,  // a PIN block checked against an offset
  kEftZcmkImport = 30005,  // a key imported from three clear parts
  kEftKekExport = 30006,   // a key exported under a key-encryption key
  kEftZpkExport = 30007,   // a zone PIN key exported in three parts
  kEftNewDukpt = 30008,    // a DUKPT key derived from a base derivation key
  kEftEmvDac = 30009,      // EMV data authentication code
  kEftPvv = 30010,         // PIN verification value
  kEftEmvSda = 30011,      // EMV signed static application data
  kEftEmvDdaCert = 30012,  // EMV ICC public-key certificate
  kEftEmvGenIccMk = 30013, // EMV ICC master key under a key-encryption key
  kEftEmvMac = 30014,      // EMV MAC under a session key
  kEftEmvCheckIdn = 30015, // EMV ICC dynamic number check
  kEftEmvEnc = 30016,      // EMV encryption, with an optional MAC
  kEftEmvCsr = 30017,      // EMV issuer certificate request of a card scheme
  kEftEmvPinBlock = 30018, // EMV PIN-change block
  kEftEmvDeriveKey = 30019,  // a key derived from another by an EMV derivation
  kEftEmvCalcArpc = 30020, // EMV authorisation response cryptogram
  kEftKekImport = 30021,   // a key imported under a key-encryption key
  kSpbEncode = 40001,      // SPB message protection: encode header, then the message in notify-data pieces
  kSpbDecode = 40002,      // SPB decode header and the raw security header, then the body in pieces
  kSpbMap = 40003,         // create or replace an SPB participant's map
  kSpbImportCert = 40005,  // store an SPB certificate and its maps
  kSpbEncodeCip = 40006,   // the same four requests of the CIP family
  kSpbDecodeCip = 40007,
  kSpbMapCip = 40008,
  kSpbImportCertCip = 40009,
  kSpbEncodeAlt = 49000,   // and of the second family
  kSpbDecodeAlt = 49001,
  kSpbMapAlt = 49002,
  kSpbImportCertAlt = 49003,
  kOathIssueBlob = 70001,  // an OATH token blob with a seed the HSM makes
  kOathCheckOtp = 70002,   // a one-time password checked against a token blob; the blob comes back updated
  kOathAssignToken = 70003,  // an OATH token assigned to a user
  kOathUserResync = 70004,   // a user's OATH token resynchronised with two one-time passwords
  kOathBlobResync = 70005,   // a token blob resynchronised with two one-time passwords
  kOathPskc = 70006,       // a PSKC key container made into token blobs, one reply each
  kOathNextOtp = 70007,    // a token blob's next one-time password
};

constexpr int32_t OpId(Op op) { return static_cast<int32_t>(op); }

}  // namespace qelvo
