/*
 * Drives one PKCS #11 module through libp11, from loading it to picking a certificate and its
 * matching private key. The calls build on each other: Open() fills the slot list, OpenSession()
 * and Login() act on its first slot, and ChooseSigner() searches that slot's token. Flags record
 * how far this got, so Logout() and Close() undo only what was done, even after a failure midway.
 * The chosen key works through the module, so it must be used before Close().
 */
#include "core/pdfsign/p11_token.h"

#include <dlfcn.h>
#include <libp11.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace fennik::pdfsign {
namespace {

// Bounds the issuer chain, whatever the token holds.
constexpr size_t kMaxChain = 8;

// X509_check_issued matches names and key identifiers but does not verify the signature, so a hit
// is a likely issuer and not a proven one. Skipping the subject itself keeps a self-signed root
// from being its own issuer, which ends the chain there.
PKCS11_CERT *FindIssuer(PKCS11_CERT *certs, unsigned int count, X509 *subject) {
  for (unsigned int i = 0; i < count; ++i) {
    X509 *candidate = certs[i].x509;
    if (candidate != nullptr && X509_cmp(candidate, subject) != 0 && X509_check_issued(candidate, subject) == X509_V_OK) {
      return &certs[i];
    }
  }
  return nullptr;
}

// A failed comparison can leave entries in OpenSSL's error queue; they are cleared so that a later
// failure does not report them.
bool SamePublicKey(X509 *certificate, EVP_PKEY *key) {
  EVP_PKEY *cert_key = X509_get0_pubkey(certificate);
  const bool same = cert_key != nullptr && key != nullptr && EVP_PKEY_eq(cert_key, key) == 1;
  ERR_clear_error();
  return same;
}

}  // namespace

Pkcs11Token::~Pkcs11Token() {
  Failure ignored;
  Logout(&ignored);
  Close();
}

bool Pkcs11Token::Open(const std::string &module_path, int *step, Failure *failure) {
  *step = 0;
  // The module is finalised when the call ends, but stays mapped: a provider may keep process-wide state
  // (ours does) that unloading it would leak at every signing.
  if (void *pinned = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) dlclose(pinned);
  ctx_ = PKCS11_CTX_new();
  if (ctx_ == nullptr) {
    *failure = OpenSslFailure(kStatusPkcs11, "PKCS11", "no context");
    return false;
  }
  if (PKCS11_CTX_load(ctx_, module_path.c_str()) != 0) {
    *failure = OpenSslFailure(kStatusPkcs11, "PKCS11", "the module does not load");
    return false;
  }
  // Close() unloads the module only when this is set; a context whose load failed is just freed.
  loaded_ = true;
  *step = 1;
  if (PKCS11_enumerate_slots(ctx_, &slots_, &slot_count_) != 0 || slot_count_ == 0) {
    *failure = OpenSslFailure(kStatusPkcs11, "PKCS11", "no slot");
    return false;
  }
  *step = 2;
  read_only_ = slots_[0].token != nullptr && slots_[0].token->readOnly != 0;
  return true;
}

bool Pkcs11Token::OpenSession(bool read_only, Failure *failure) {
  if (slots_ == nullptr || slot_count_ == 0) {
    *failure = Failure{kStatusPkcs11, 0, "the module is not open", "PKCS11"};
    return false;
  }
  // libp11's last argument asks for a read-write session, hence the inversion.
  if (PKCS11_open_session(&slots_[0], read_only ? 0 : 1) != 0) {
    *failure = OpenSslFailure(kStatusPkcs11, "PKCS11", "C_OpenSession");
    return false;
  }
  session_ = true;
  return true;
}

bool Pkcs11Token::TokenPresent() const { return slots_ != nullptr && slot_count_ > 0 && slots_[0].token != nullptr; }

bool Pkcs11Token::Login(std::string *pin, Failure *failure) {
  // Without a session no login is tried, but the code still falls through to the wiping of the
  // PIN.
  const int rc = session_ ? PKCS11_login(&slots_[0], 0, pin->c_str()) : -1;
  OPENSSL_cleanse(pin->data(), pin->size());
  pin->clear();
  if (rc != 0) {
    *failure = OpenSslFailure(kStatusPkcs11, "PKCS11", "C_Login");
    return false;
  }
  logged_in_ = true;
  return true;
}

bool Pkcs11Token::ChooseSigner(std::string_view label, SignerCredentials *signer, int *step, Failure *failure) {
  *step = 1;
  PKCS11_TOKEN *token = TokenPresent() ? slots_[0].token : nullptr;
  PKCS11_CERT *certs = nullptr;
  unsigned int count = 0;
  if (token == nullptr || PKCS11_enumerate_certs(token, &certs, &count) != 0) {
    *failure = OpenSslFailure(kStatusPkcs11, "PKCS11", "C_FindObjects (certificates)");
    return false;
  }
  PKCS11_CERT *chosen = nullptr;
  for (unsigned int i = 0; i < count && chosen == nullptr; ++i) {
    *step = 2;
    const char *name = certs[i].label;
    *step = 3;
    // `chosen` ends the loop once set, so of two certificates with the same label the first one
    // wins. An entry without a parsed certificate is passed over.
    if (name != nullptr && label == name && certs[i].x509 != nullptr) chosen = &certs[i];
  }
  if (chosen == nullptr) {
    *failure = Failure{};
    return false;
  }
  *step = 4;
  // libp11 owns the listed certificates and frees them with the slots, so the signer takes its own
  // reference.
  X509_up_ref(chosen->x509);
  signer->certificate.reset(chosen->x509);

  // The key with the certificate's CKA_ID, when its public key is the certificate's; else any private key
  // whose public key is (a key never associated with its certificate has another CKA_ID).
  PKCS11_KEY *key = chosen->id_len > 0 ? PKCS11_find_key(chosen) : nullptr;
  qelvo::ossl::PkeyPtr pkey(key != nullptr ? PKCS11_get_private_key(key) : nullptr);
  // A matching CKA_ID is not enough: a key whose public half differs would make signatures that
  // the certificate cannot verify.
  if (!pkey || !SamePublicKey(chosen->x509, pkey.get())) {
    pkey.reset();
    PKCS11_KEY *keys = nullptr;
    unsigned int key_count = 0;
    if (PKCS11_enumerate_keys(token, &keys, &key_count) == 0) {
      for (unsigned int i = 0; i < key_count && !pkey; ++i) {
        qelvo::ossl::PkeyPtr candidate(PKCS11_get_private_key(&keys[i]));
        if (candidate && SamePublicKey(chosen->x509, candidate.get())) pkey = std::move(candidate);
      }
    }
    // True only when the search over all keys found the match, not when the CKA_ID led to it.
    signer->key_found_by_modulus = static_cast<bool>(pkey);
  }
  // Keys that were tried and rejected may have queued errors that do not matter now.
  ERR_clear_error();
  if (!pkey) {
    *failure = Failure{kStatusPkcs11, 0, "no private key for the certificate", "PKCS11"};
    return false;
  }
  signer->private_key = std::move(pkey);

  X509 *current = chosen->x509;
  // Climbs from the signer towards the root, each found issuer becoming the next subject.
  while (signer->chain.size() < kMaxChain) {
    PKCS11_CERT *issuer = FindIssuer(certs, count, current);
    if (issuer == nullptr || issuer == chosen) break;
    bool seen = false;
    for (const auto &c : signer->chain) seen = seen || X509_cmp(c.get(), issuer->x509) == 0;
    // Stops loops among cross-signed issuers: if A and B issued each other, the chain becomes A, B
    // and ends when A turns up again.
    if (seen) break;
    X509_up_ref(issuer->x509);
    signer->chain.emplace_back(issuer->x509);
    current = issuer->x509;
  }
  return true;
}

bool Pkcs11Token::Logout(Failure *failure) {
  if (!logged_in_) return true;
  // Cleared before the call, so a refused logout is not tried again by the destructor.
  logged_in_ = false;
  if (PKCS11_logout(&slots_[0]) != 0) {
    *failure = OpenSslFailure(kStatusPkcs11, "PKCS11", "C_Logout");
    return false;
  }
  return true;
}

void Pkcs11Token::Close() {
  // The slots belong to the context, so they go before the module is unloaded and the context
  // freed. The pointers are then nulled, which makes a second Close() harmless.
  if (slots_ != nullptr) PKCS11_release_all_slots(ctx_, slots_, slot_count_);
  slots_ = nullptr;
  slot_count_ = 0;
  session_ = false;
  logged_in_ = false;
  if (ctx_ != nullptr) {
    if (loaded_) PKCS11_CTX_unload(ctx_);
    PKCS11_CTX_free(ctx_);
  }
  ctx_ = nullptr;
  loaded_ = false;
  ERR_clear_error();
}

}  // namespace fennik::pdfsign
