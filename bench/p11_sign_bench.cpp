// Signatures per second through the PKCS #11 provider (C_SignInit + C_Sign), with 1 and 8 threads and one
// session per thread, side by side in the same run with:
//   library   the client library called directly on the same emulator, key and kind of connection (TLS):
//             for the hash-and-sign mechanisms the digest made in this process and the one signing request
//             (DSignHashedData), for CKM_RSA_PKCS the bare RSA operation over the PKCS #1 block, for
//             CKM_ECDSA DSignHashedData;
//   softhsm   SoftHSM2 loaded the same way as the provider (dlopen, C_GetFunctionList), holding the same key
//             values (it has no CKM_ECDSA_SHA256).
// Mechanisms: CKM_SHA256_RSA_PKCS and CKM_RSA_PKCS over a DigestInfo (RSA-2048), CKM_ECDSA_SHA256 and
// CKM_ECDSA over a digest (P-256). Items/s is the total over all threads.
//
//   ./p11_sign_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "provider_harness.h"
#include "qelvolib.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr const char *kSoftHsmPath = "/usr/lib/softhsm/libsofthsm2.so";

// What every signature signs: a 64-byte message, its SHA-256 and that digest's DigestInfo.
const Bytes kMessage(64, 0x5A);
Bytes Sha256(const Bytes &data) {
  Bytes out(32);
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}
const Bytes kDigest = Sha256(kMessage);
Bytes DigestInfo() {
  static const uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes out(sizeof kPrefix + kDigest.size());
  std::memcpy(out.data(), kPrefix, sizeof kPrefix);
  std::memcpy(out.data() + sizeof kPrefix, kDigest.data(), kDigest.size());
  return out;
}
const Bytes kDigestInfo = DigestInfo();

struct Mechanism {
  CK_MECHANISM_TYPE type;
  bool ec;
  const Bytes *data;  // what C_Sign gets
};
const Mechanism kSha256Rsa{CKM_SHA256_RSA_PKCS, false, &kMessage};
const Mechanism kRsaPkcs{CKM_RSA_PKCS, false, &kDigestInfo};
const Mechanism kEcdsaSha256{CKM_ECDSA_SHA256, true, &kMessage};
const Mechanism kEcdsa{CKM_ECDSA, true, &kDigest};

// A loaded module with the token logged in (a session kept open for it) and its two private keys.
struct Module {
  CK_FUNCTION_LIST *f = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE login = 0;
  CK_OBJECT_HANDLE rsa = 0, ec = 0;
};

// The whole run's state, made on the main thread before the benchmarks.
struct World {
  std::optional<hsmemu::EmulatorProcess> hsm;
  fs::path dir;
  EVP_PKEY *rsa = nullptr, *ec = nullptr;
  Module ours, softhsm;
};
World *world = nullptr;

[[noreturn]] void Fail(const std::string &what) {
  fprintf(stderr, "p11_sign_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Hex(const Bytes &bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

Bytes PrivateDer(EVP_PKEY *key) {
  unsigned char *der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

Bytes BigNumber(EVP_PKEY *key, const char *name) {
  BIGNUM *n = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1) Fail(std::string("no key parameter ") + name);
  Bytes out(BN_num_bytes(n));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

CK_OBJECT_HANDLE FindPrivateKey(Module &m, CK_KEY_TYPE type) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE query[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
  CK_OBJECT_HANDLE found[2];
  CK_ULONG n = 0;
  if (m.f->C_FindObjectsInit(m.login, query, 2) != CKR_OK || m.f->C_FindObjects(m.login, found, 2, &n) != CKR_OK ||
      m.f->C_FindObjectsFinal(m.login) != CKR_OK || n != 1) {
    Fail("the key of type " + std::to_string(type) + " is not found once");
  }
  return found[0];
}

void Open(Module &m, CK_FUNCTION_LIST *f, std::string pin) {
  m.f = f;
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  // Threads call in: the module uses the system's locks (SoftHSM2 takes none without this).
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  if (f->C_Initialize(&args) != CKR_OK || f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) {
    Fail("a module does not start");
  }
  m.slot = slots[0];
  if (f->C_OpenSession(m.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m.login) != CKR_OK ||
      f->C_Login(m.login, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(pin.data()), pin.size()) != CKR_OK) {
    Fail("a module does not log in");
  }
}

// The same key values in SoftHSM2, as session objects of the logged-in application.
void PutIntoSoftHsm(Module &m, EVP_PKEY *rsa, EVP_PKEY *ec) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa_type = CKK_RSA, ec_type = CKK_EC;
  CK_BBOOL yes = CK_TRUE;
  Bytes n = BigNumber(rsa, OSSL_PKEY_PARAM_RSA_N), e = BigNumber(rsa, OSSL_PKEY_PARAM_RSA_E),
        d = BigNumber(rsa, OSSL_PKEY_PARAM_RSA_D), p = BigNumber(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1),
        q = BigNumber(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = BigNumber(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT1),
        dq = BigNumber(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT2), qi = BigNumber(rsa, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  CK_ATTRIBUTE rsa_t[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_KEY_TYPE, &rsa_type, sizeof rsa_type},
                          {CKA_SIGN, &yes, 1},
                          {CKA_MODULUS, n.data(), n.size()},
                          {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                          {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                          {CKA_PRIME_1, p.data(), p.size()},
                          {CKA_PRIME_2, q.data(), q.size()},
                          {CKA_EXPONENT_1, dp.data(), dp.size()},
                          {CKA_EXPONENT_2, dq.data(), dq.size()},
                          {CKA_COEFFICIENT, qi.data(), qi.size()}};
  uint8_t p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  Bytes scalar = BigNumber(ec, OSSL_PKEY_PARAM_PRIV_KEY);
  CK_ATTRIBUTE ec_t[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_KEY_TYPE, &ec_type, sizeof ec_type},
                         {CKA_SIGN, &yes, 1},
                         {CKA_EC_PARAMS, p256, sizeof p256},
                         {CKA_VALUE, scalar.data(), scalar.size()}};
  if (m.f->C_CreateObject(m.login, rsa_t, std::size(rsa_t), &m.rsa) != CKR_OK ||
      m.f->C_CreateObject(m.login, ec_t, std::size(ec_t), &m.ec) != CKR_OK) {
    Fail("SoftHSM2 does not take the keys");
  }
}

void Setup() {
  world = new World;
  p11test::ClearProviderEnv();
  world->hsm.emplace(p11test::StartHsm({.users = {{"alice", "secret"}}}));
  world->rsa = EVP_RSA_gen(2048);
  world->ec = EVP_EC_gen("P-256");
  world->hsm->Command("obj-put owner=alice name=bench_rsa alg=" + std::to_string(ALG_RSA_2048) +
                      " hex=" + Hex(PrivateDer(world->rsa)));
  world->hsm->Command("obj-put owner=alice name=bench_ec alg=" + std::to_string(ALG_ECC_SECP256R1) +
                      " hex=" + Hex(PrivateDer(world->ec)));
  setenv("KORVAL_PKCS11_IP", world->hsm->host().c_str(), 1);
  setenv("KORVAL_PKCS11_USER", "alice", 1);
  Open(world->ours, p11test::Functions(), "secret");
  world->ours.rsa = FindPrivateKey(world->ours, CKK_RSA);
  world->ours.ec = FindPrivateKey(world->ours, CKK_EC);

  world->dir = fs::temp_directory_path() / ("qelvo-p11-bench-" + std::to_string(getpid()));
  fs::create_directories(world->dir / "tokens");
  std::ofstream(world->dir / "softhsm2.conf") << "directories.tokendir = " << (world->dir / "tokens").string()
                                               << "\nobjectstore.backend = file\nlog.level = ERROR\n";
  setenv("SOFTHSM2_CONF", (world->dir / "softhsm2.conf").c_str(), 1);
  if (std::system("softhsm2-util --init-token --free --label bench --pin 1234 --so-pin 5678 >/dev/null") != 0) {
    Fail("softhsm2-util failed");
  }
  void *softhsm = dlopen(kSoftHsmPath, RTLD_NOW | RTLD_LOCAL);
  if (softhsm == nullptr) Fail(dlerror());
  CK_FUNCTION_LIST *list = nullptr;
  reinterpret_cast<CK_C_GetFunctionList>(dlsym(softhsm, "C_GetFunctionList"))(&list);
  Open(world->softhsm, list, "1234");
  PutIntoSoftHsm(world->softhsm, world->rsa, world->ec);

  if (DInitialize(0) != 0) Fail("DInitialize failed");
}

void Teardown() {
  world->ours.f->C_Finalize(nullptr);
  world->softhsm.f->C_Finalize(nullptr);
  DFinalize();
  fs::remove_all(world->dir);
}

// C_SignInit and C_Sign on a session of this thread's own.
void SignThroughModule(benchmark::State &state, Module *m, const Mechanism *mech) {
  CK_SESSION_HANDLE s = 0;
  if (m->f->C_OpenSession(m->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
    state.SkipWithError("C_OpenSession failed");
    return;
  }
  CK_MECHANISM mechanism{mech->type, nullptr, 0};
  const CK_OBJECT_HANDLE key = mech->ec ? m->ec : m->rsa;
  uint8_t signature[512];
  for (auto _ : state) {
    CK_ULONG len = sizeof signature;
    CK_RV rv = m->f->C_SignInit(s, &mechanism, key);
    if (rv == CKR_OK) {
      rv = m->f->C_Sign(s, const_cast<CK_BYTE_PTR>(mech->data->data()), mech->data->size(), signature, &len);
    }
    if (rv != CKR_OK) {
      state.SkipWithError(("signature failed: " + std::to_string(rv)).c_str());
      break;
    }
    benchmark::DoNotOptimize(signature);
  }
  m->f->C_CloseSession(s);
  state.SetItemsProcessed(state.iterations());
}

// The library's own call for each mechanism, made directly on a library session of this thread's own (TLS,
// as the provider's): the digest in this process and the one signing request (DSignHashedData) for the
// hash-and-sign mechanisms, the bare RSA operation over the PKCS #1 block for CKM_RSA_PKCS, DSignHashedData
// for CKM_ECDSA.
void SignThroughLibrary(benchmark::State &state, const Mechanism *mech) {
  AUTH_DATA auth{};
  std::snprintf(auth.host, sizeof auth.host, "%s", world->hsm->host().c_str());
  auth.port = 4433;
  std::strcpy(auth.user, "alice");
  std::strcpy(auth.password, "secret");
  HSESSIONCTX s = nullptr;
  HKEYCTX key = nullptr;
  if (DOpenSession(&s, AUTH_USER_PWD, &auth, AUTH_DATA_BASE_LEN, ENCRYPTED_CONN | LB_BYPASS | CACHE_BYPASS) != 0 ||
      DGetUserKey(s, mech->ec ? "bench_ec" : "bench_rsa", 0, &key) != 0) {
    state.SkipWithError("session or key failed");
    if (s != nullptr) DCloseSession(&s, CLOSE_PHYSICALLY);
    return;
  }
  const uint32_t ecdsa = mech->ec ? D_SIGN_P11_ECDSA : 0;
  Bytes block(256);
  uint8_t signature[512];
  for (auto _ : state) {
    uint32_t len = sizeof signature;
    int32_t rv = 0;
    if (mech->type == CKM_RSA_PKCS) {
      block.assign(256, 0xFF);
      block[0] = 0;
      block[1] = 1;
      block[256 - kDigestInfo.size() - 1] = 0;
      std::memcpy(block.data() + 256 - kDigestInfo.size(), kDigestInfo.data(), kDigestInfo.size());
      len = 256;
      rv = DDecrypt(key, nullptr, 1, D_CRYPT_RSA_RAW, block.data(), &len);
    } else if (mech->type == CKM_ECDSA) {
      rv = DSignHashedData(key, kDigest.data(), 32, ALG_SHA2_256, ecdsa, signature, &len);
    } else {
      uint8_t digest[32];
      rv = EVP_Digest(mech->data->data(), mech->data->size(), digest, nullptr, EVP_sha256(), nullptr) == 1 ? 0 : -1;
      if (rv == 0) rv = DSignHashedData(key, digest, sizeof digest, ALG_SHA2_256, ecdsa, signature, &len);
    }
    if (rv != 0) {
      state.SkipWithError(("library call failed: " + std::to_string(rv)).c_str());
      break;
    }
    benchmark::DoNotOptimize(signature);
  }
  DDestroyKey(&key, 0);
  DCloseSession(&s, CLOSE_PHYSICALLY);
  state.SetItemsProcessed(state.iterations());
}

void Register() {
  struct Named {
    const char *name;
    const Mechanism *mech;
  };
  for (const Named &n : {Named{"SHA256_RSA_PKCS", &kSha256Rsa}, Named{"RSA_PKCS", &kRsaPkcs},
                         Named{"ECDSA_SHA256", &kEcdsaSha256}, Named{"ECDSA", &kEcdsa}}) {
    const Mechanism *mech = n.mech;
    benchmark::RegisterBenchmark((std::string("provider/") + n.name).c_str(),
                                 [mech](benchmark::State &st) { SignThroughModule(st, &world->ours, mech); })
        ->Threads(1)->Threads(8)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("library/") + n.name).c_str(),
                                 [mech](benchmark::State &st) { SignThroughLibrary(st, mech); })
        ->Threads(1)->Threads(8)->UseRealTime();
    // SoftHSM2 has no ECDSA with hashing (CKM_ECDSA_SHA256 answers CKR_MECHANISM_INVALID).
    if (mech == &kEcdsaSha256) continue;
    benchmark::RegisterBenchmark((std::string("softhsm/") + n.name).c_str(),
                                 [mech](benchmark::State &st) { SignThroughModule(st, &world->softhsm, mech); })
        ->Threads(1)->Threads(8)->UseRealTime();
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup();
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Teardown();
  return 0;
}
