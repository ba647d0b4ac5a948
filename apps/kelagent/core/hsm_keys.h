// The HSM as the containers and certificates dialogs reach it: a session opened from the CSP settings, and
// the names (and public keys) of the RSA keys the user can use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qelvolib.h"
#include "qelvocsp/config_bag.h"

namespace kelagent {

// What a worker thread needs of the settings object, copied on the user-interface thread (the object itself
// may be read again there meanwhile). The password is wiped when the copy ends.
struct HsmLogin {
  bool loaded = false;
  std::string user, password, host;
  static HsmLogin From(const qelvocsp::CConfigBag &bag);
  HsmLogin() = default;
  HsmLogin(const HsmLogin &) = default;
  HsmLogin &operator=(const HsmLogin &) = default;
  ~HsmLogin();
};

// A session opened from the settings (`open_hsm_session`): they must be loaded, with user, password and host
// set and the host not "0.0.0.0"; password login (kind 2) with a 164-byte record, port 4433, flags 0. Null
// when any of that fails. A session the HSM opens only to have its password changed (5178) is closed at once
// and counts as failed.
HSESSIONCTX OpenHsmSession(const HsmLogin &login);

struct HsmKey {
  std::string name;              // as the HSM lists it (others' keys as "owner/name")
  uint32_t alg = 0;
  std::vector<uint8_t> public_key;  // PKCS #1 RSAPublicKey DER
};

// The containers dialog's list: every object name, in the HSM's order, less those that open as a key of
// another family than RSA (private or public form). Names that cannot be opened stay. Empty when no
// session opens.
std::vector<std::string> FetchRsaKeyNames(const HsmLogin &login);

// The certificates dialog's table: the RSA keys (private or public form) with their public keys, at most
// 2048. Empty when no session opens.
std::vector<HsmKey> FetchRsaPublicKeys(const HsmLogin &login);

// Key names as the CSP writes them ("<user>/name" for the user's own keys) and as the HSM lists the user's
// own objects (the bare name) compare equal once the leading "<user>/" is removed.
std::string WithoutOwner(const std::string &name, const std::string &user);

}  // namespace kelagent
