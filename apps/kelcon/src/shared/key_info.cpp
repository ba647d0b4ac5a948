// What the key and object screens ask of one HSM object.
#include "shared/key_info.h"

#include <cstdio>
#include <cstring>

#include "console_io.h"
#include "shared/alg_names.h"

namespace kelcon {

namespace {

// Answers the screens' questions about one HSM object by opening it by name or using an open
// handle, reading parameters one by one and passing on the library's code. Functions that open a
// handle or metadata context themselves also release it before they return, while those given a
// key handle leave it open. Some print their failures and others stay silent, so a caller has to
// know which kind it uses before adding a message. The check value changes the mode and padding of
// the handle it is given.
constexpr const char* kAccessError = "Error accessing key.";

int32_t GetU32(HKEYCTX key, uint32_t param, uint32_t* value) {
  // The length goes in as the size of the receiving variable, 4 bytes. Use the value only when the
  // result is 0.
  uint32_t len = sizeof *value;
  return DGetKeyParam(key, param, value, &len, 0);
}

}  // namespace

int32_t GetObjectAlgId(HSESSIONCTX session, const char* name, uint32_t* alg_id) {
  HKEYCTX key = nullptr;
  int32_t rv = DGetUserKey(session, name, 0, &key);
  if (rv != 0) return rv;
  rv = GetU32(key, DKP_ALGID, alg_id);
  int32_t released = DDestroyKey(&key, 0);
  // The handle is released whether or not the read worked. A read error takes precedence, and a
  // release error is reported only after a good read.
  return rv != 0 ? rv : released;
}

int32_t GetKeyInfo(HSESSIONCTX session, const char* name, uint32_t* alg_id, uint32_t* temporary, uint32_t* read_lock,
                   uint32_t* encrypted, uint32_t* blocked) {
  HKEYCTX key = nullptr;
  int32_t rv = DGetUserKey(session, name, 0, &key);
  const struct {
    uint32_t param;
    uint32_t* out;
  } wanted[] = {{DKP_ALGID, alg_id},
                {DKP_TEMPORARY_KEY, temporary},
                {DKP_READ_LOCK, read_lock},
                {DKP_ENCRYPTED, encrypted},
                {DKP_BLOCKED, blocked}};
  // The array order is the order of the requests. The first failure ends them, so values later in
  // the list keep what the caller had stored there.
  for (const auto& w : wanted) {
    // Also catches a failed open, so no parameter is asked of a key that was not opened and both
    // kinds of failure share the message below.
    if (rv != 0) break;
    if (w.out != nullptr) rv = GetU32(key, w.param, w.out);
  }
  if (rv != 0) PrintLibError(kAccessError, rv);
  DDestroyKey(&key, 0);
  return rv;
}

int32_t KeyExists(HSESSIONCTX session, const char* name) {
  HKEYCTX key = nullptr;
  int32_t rv = DGetUserKey(session, name, 0, &key);
  if (rv == 0) DDestroyKey(&key, 0);
  return rv;
}

HSESSIONCTX GetKeySession(HKEYCTX key) {
  HSESSIONCTX session = nullptr;
  uint32_t len = sizeof session;
  if (DGetKeyParam(key, DKP_SESSION, &session, &len, 0) != 0) return nullptr;
  return session;
}

void PrintKeySummary(HKEYCTX key, const char* name) {
  std::printf("%s %s : ", "Key", name);
  uint32_t alg_id = 0;
  // The line is printed piece by piece as the values arrive, so a failure here or further down
  // leaves its beginning on the screen, followed by the error.
  if (int32_t rv = GetU32(key, DKP_ALGID, &alg_id); rv != 0) {
    PrintLibError("Error creating key.", rv);
    return;
  }
  if (alg_id > ALG_OBJ_SPKI_RSA_PUBKEY) {
    std::printf("%s\n", "Unknown object type.");
    return;
  }
  std::printf("%s, ", AlgIdToName(alg_id));
  uint32_t value = 0;
  // The bit count printed next is worked out from the algorithm id. The length read here only
  // decides whether the summary goes on.
  if (int32_t rv = GetU32(key, DKP_KEYLEN, &value); rv != 0) {
    PrintLibError("Error recovering key param.", rv);
    return;
  }
  std::printf("%d bits, ", static_cast<int>(GetAlgKeyBits(alg_id)));
  if (int32_t rv = GetU32(key, DKP_READ_LOCK, &value); rv != 0) {
    PrintLibError("Error recovering key param.", rv);
    return;
  }
  // A read lock of 1 gives "not exportable"; other values leave the first text empty, so the word
  // follows a space.
  std::printf("%s %s, ", value == 1 ? "not" : "", "exportable");
  if (int32_t rv = GetU32(key, DKP_ENCRYPTED, &value); rv != 0) {
    PrintLibError("Error recovering key param.", rv);
    return;
  }
  // The test is the reverse of the one for the read lock: here 0 is what adds "not".
  std::printf("%s %s\n\n", value == 0 ? "not" : "", "encrypted");
}

int32_t KeyCheckValue(HKEYCTX key, uint8_t kcv[3]) {
  uint32_t mode = D_MODE_ECB;
  uint32_t padding = D_NO_PADDING;
  if (int32_t rv = DSetKeyParam(key, DKP_MODE, &mode, sizeof mode, 0); rv != 0) return rv;
  if (int32_t rv = DSetKeyParam(key, DKP_PADDING, &padding, sizeof padding, 0); rv != 0) return rv;
  uint32_t block = 0;
  // With no buffer given, only the length of the IV is wanted, and it serves as the block size. A
  // length of 16 means that 16 zero bytes are encrypted.
  if (int32_t rv = DGetKeyParam(key, DKP_IV, nullptr, &block, 0); rv != 0) return rv;
  uint8_t data[2048] = {};
  // Checked before encrypting, so that the length handed over is neither zero nor larger than the
  // buffer.
  if (block == 0 || block > sizeof data) return D_INVALID_DATA_LENGTH;
  uint32_t len = block;
  if (int32_t rv = DEncrypt(key, nullptr, 1, 0, data, &len, sizeof data); rv != 0) return rv;
  // Guarantees that the three bytes copied below are cipher text. On this and the earlier failures
  // kcv is left untouched.
  if (len < 3) return D_INVALID_DATA_LENGTH;
  std::memcpy(kcv, data, 3);
  return 0;
}

int32_t GetObjAssociation(HSESSIONCTX session, const char* name, char* out, size_t size) {
  if (size == 0) return D_INVALID_PARAM;
  // Emptied before the first library call, so the failures after this point leave an empty string.
  out[0] = '\0';
  HOBJMETACTX meta = nullptr;
  int32_t rv = DManageObjMetadata(session, MNG_OBJ_META_READ, name, nullptr, &meta, 0);
  if (rv != 0) return rv;
  uint32_t len = static_cast<uint32_t>(size - 1);
  rv = DGetObjMetadata(meta, OBJ_META_HSM_ASSOCIATE, out, &len, 0);
  if (rv == 0) {
    // One byte was held back for the terminator. With size 33 the call is offered 32 bytes; a
    // returned length of 32 ends the text at out[32], and a larger one is held to that same place.
    out[len < size ? len : size - 1] = '\0';
  } else {
    out[0] = '\0';
    // An object that was never associated has no such member: that is an empty association.
    if (rv == D_JSON_VALUE_NOT_FOUND) rv = 0;
  }
  DDestroyObjMetadata(&meta, 0);
  return rv;
}

int32_t PrintCertCaSerial(const uint8_t* certificate, uint32_t length) {
  P2C_SPB_CERT_INFO info{};
  int32_t rv = DCert2CertInfo(certificate, length, P2C_SPB_CERT_INFO_TYPE, &info, 0);
  if (rv != 0) {
    PrintLibError(kAccessError, rv);
  } else {
    std::printf("CA: %s, SN: %s\n", info.cert_type, info.serial);
  }
  // Reached on success and on failure. The structure was zeroed before the call, so the pointer is
  // not an uninitialised value even when parsing stopped early.
  DFree(info.public_key);
  return rv;
}

}  // namespace kelcon
