// The PKCS #11 side of signing: the module named by the caller, loaded and initialised for one call
// (libp11), its first slot, one session, the user's login, and the certificate and private key chosen
// by the certificate's label. The private key never leaves the token: the EVP_PKEY handed out signs
// through the module.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/pdfsign/failure.h"
#include "qelvo_common/ossl_ptr.h"

struct PKCS11_ctx_st;
struct PKCS11_slot_st;

namespace fennik::pdfsign {

// The certificate that signs, its private key on the token and the issuers of the certificate found
// on the token (nearest first).
struct SignerCredentials {
  qelvo::ossl::X509Ptr certificate;
  qelvo::ossl::PkeyPtr private_key;
  std::vector<qelvo::ossl::X509Ptr> chain;
  bool key_found_by_modulus = false;
};

class Pkcs11Token {
 public:
  Pkcs11Token() = default;
  // Logs out, closes the session and unloads the module.
  ~Pkcs11Token();
  Pkcs11Token(const Pkcs11Token &) = delete;
  Pkcs11Token &operator=(const Pkcs11Token &) = delete;

  // Step 0 loads and initialises the module, step 1 takes the slot of index 0, step 2 reads whether
  // its token is write-protected. False at the first step that fails (`step` tells which).
  bool Open(const std::string &module_path, int *step, Failure *failure);
  bool read_only() const { return read_only_; }
  // A session on slot 0; false when none opens (also when Open failed).
  bool OpenSession(bool read_only, Failure *failure);
  // Whether slot 0 holds a token.
  bool TokenPresent() const;
  // Logs the user in with `pin`, which is wiped whatever the outcome.
  bool Login(std::string *pin, Failure *failure);
  // The first certificate, in the token's order, whose label is `label` (exact, case-sensitive), and the
  // private key with its CKA_ID, or else the one whose public key is the certificate's. `step` says
  // where a failure happened: 1 reading the certificates, 2 their names, 3 comparing, 4 taking the key.
  // False with an empty failure message when no certificate has that label.
  bool ChooseSigner(std::string_view label, SignerCredentials *signer, int *step, Failure *failure);
  // Logs out (when logged in); false when the module refused.
  bool Logout(Failure *failure);
  // Closes the session and unloads the module (the destructor does it too).
  void Close();

 private:
  PKCS11_ctx_st *ctx_ = nullptr;
  bool loaded_ = false;
  PKCS11_slot_st *slots_ = nullptr;
  unsigned int slot_count_ = 0;
  bool read_only_ = false;
  bool session_ = false;
  bool logged_in_ = false;
};

}  // namespace fennik::pdfsign
