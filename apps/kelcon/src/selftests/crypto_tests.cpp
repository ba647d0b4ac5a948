// "HSM - Tests": the HSM's cryptographic services exercised from the console. Nothing is left in the
// HSM by a test; handles and buffers are released before each returns.
#include "selftests/crypto_tests.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console_io.h"
#include "handlers.h"
#include "hsm/admin_family.h"
#include "login.h"
#include "menu.h"
#include "options.h"
#include "qelvo_common/alg.h"
#include "qelvo_common/hex.h"
#include "shared/alg_names.h"
#include "shared/key_info.h"
#include "shared/key_readers.h"
#include "shared/pickers.h"
#include "shared/screen.h"

namespace kelcon {

// Runs the HSM's services from menu handlers that share one pattern: draw the screen head, ask for
// names and sizes, open what is needed, call the library and print either the outcome or the
// library's error. Key, Hash and Block own handles and buffers, so a handler can return at any
// step. HashingTest compares the HSM's digests with this table, whose row order matters because
// older firmware is tested on the leading rows only. The handlers are reached through the
// registrations at the end.
const HashKnownAnswer kHashKnownAnswers[kHashKnownAnswerCount] = {
    {"MD5", ALG_MD5, "01d5e4a4714a3911306a8d14a4d4c9c5"},
    {"SHA-1", ALG_SHA1, "946a44325642b874d0692d192b7fa9c4e42eef09"},
    {"SHA-1 MD5", ALG_SSL3_SHA_MD5,
     "01d5e4a4714a3911306a8d14a4d4c9c5"
     "946a44325642b874d0692d192b7fa9c4e42eef09"},
    {"SHA-256", 4, "880b6e4313de3bd83df44039079e33654f501da5f65c078223d414adbefce935"},
    {"SHA-384", 5, "cf0d18c87702c069ee3262e2bb61495e7830cc30bdc55270ec5707f15ff40deddde8a56c7471a00d53d1133e386e6bb1"},
    {"SHA-512", 6,
     "cf6c339c0913cf40ce80483bf7d1de6a15161b3df6ad7dfa38b022e58beefcfebaba947ccadc2f790b84e7f125e4a089031bd700ad6c9b8e7b"
     "a3a1d2ec8b5e83"},
    {"SHA-224", 7, "70f887bf7571ab9acd816dcdbe7c405eee6276e26055467f3cf36828"},
    {"SHA3-224", 8, "44e31dce580d286866281f43e1de62ba65ff1a6dba4785d53b96b3d8"},
    {"SHA3-256", 9, "85b8f2e1f6a794dd6e86dca261ff72e0cf8d67cb6471e4ab41ba642e60d51f2c"},
    {"SHA3-384", 10, "2f5364ff302356680f2300d0b4fcca664d4cc4e834fe795ada9b31d66c006bade95d5320e15a4a5fb8309024018bfd83"},
    {"SHA3-512", 11,
     "5e89d56f2b8a1cf6e3a75a2d3c8a017b2043d423b858fa9073ffa0c7b3bde189bbfa357bdf14fc34f6c8e988e937696e3f8a28e048529de8"
     "5d4752e55c93e66a"},
};

namespace {

constexpr const char* kDone = "Test completed successfully.";
constexpr const char* kInvalidKey = "Error invalid key.";
constexpr const char* kKeyError = "Error accessing key.";
constexpr const char* kSignText = "Vorrandis Zubera.";

// Standard output is flushed first so that the message on standard error appears after the prompts
// already printed. The 1 lets a handler return this call directly.
int InvalidKey() {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", kInvalidKey);
  return 1;
}

// A key handle released when it goes.
struct Key {
  HKEYCTX handle = nullptr;
  // A copy would release the same handle a second time, so a Key is passed by pointer and never by
  // value. The same holds for Hash and Block.
  ~Key() {
    if (handle != nullptr) DDestroyKey(&handle, 0);
  }
};

struct Hash {
  HHASHCTX handle = nullptr;
  ~Hash() {
    if (handle != nullptr) DDestroyHash(&handle);
  }
};

// A block from the library (DFree on release).
struct Block {
  uint8_t* data = nullptr;
  uint32_t length = 0;
  // The buffer must be one that DFree can release, so `data` is filled by the library or by
  // ReadLocalFile and never pointed at a vector or a local array.
  ~Block() { DFree(data); }
};

// Opens the named key and reads its alg_id.
int32_t OpenKey(HSESSIONCTX session, const char* name, Key* key, uint32_t* alg_id, const char* param_error) {
  // The handle goes straight into the caller's Key, so it is released there even when reading the
  // algorithm below fails.
  int32_t rv = DGetUserKey(session, name, 0, &key->handle);
  if (rv != 0) {
    PrintLibError(kKeyError, rv);
    return rv;
  }
  uint32_t len = sizeof *alg_id;
  rv = DGetKeyParam(key->handle, DKP_ALGID, alg_id, &len, 0);
  if (rv != 0) PrintLibError(param_error, rv);
  return rv;
}

int32_t SetKeyWord(HKEYCTX key, uint32_t param, uint32_t value) {
  return DSetKeyParam(key, param, reinterpret_cast<const uint8_t*>(&value), sizeof value, 0);
}

// A size between 1 and `max`, asked again until it is; 1 when ENTER cancels.
int ReadBufferSize(const char* prompt, int32_t max, int32_t* size) {
  for (;;) {
    int32_t value = 0;
    if (ReadDecimal(prompt, &value) != 0) return PrintCancelled();
    // Text that is not a number reads as 0 through ReadDecimal, so the lower bound also turns that
    // away and the prompt comes back.
    if (value >= 1 && value <= max) {
      *size = value;
      return 0;
    }
  }
}

// The choices are numbered from 1 in the order given and `choice` receives that number, so callers
// subtract 1 before indexing a table. A null title prints no heading. The result is that of
// ReadOptionNumber, with 0 meaning that a choice was made.
int ChooseFromList(const char* title, std::initializer_list<const char*> choices, const char* prompt, int* choice) {
  if (title != nullptr) std::printf("%s :\n", title);
  int n = 0;
  for (const char* c : choices) std::printf(" %d - %s\n", ++n, c);
  std::printf("%s : ", prompt);
  return ReadOptionNumber(1, n, choice);
}

// A round trip: random bytes are encrypted and decrypted in the same buffer and then compared with
// a copy taken beforehand. Errors while opening the key return the library's code; later library
// errors are printed and the handler returns 0.
int32_t SymmetricTest(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char name[34] = {};
  if (ReadInputLine("Key Name (HSM) : ", name, sizeof name) != 0) return PrintCancelled();
  Key key;
  uint32_t alg = 0;
  if (int32_t rv = OpenKey(session, name, &key, &alg, kKeyError); rv != 0) return rv;
  if (qelvo::IsRsaAlg(alg) || qelvo::IsEcAlg(alg) || qelvo::IsEdXAlg(alg) || !qelvo::IsSymmetricAlg(alg)) {
    return InvalidKey();
  }
  int32_t size = 0;
  if (ReadBufferSize("Buffer size (bytes, max 1048576) : ", 1048576, &size) != 0) return 1;
  // ARC4 is a stream cipher, with neither block mode nor padding, so both questions are skipped
  // for it.
  if (alg != ALG_ARC4) {
    int mode = 0, padding = 0;
    if (int r = ChooseFromList("Mode", {"ECB", "CBC"}, "Option", &mode); r != 0) return r;
    if (int r = ChooseFromList("Padding", {"No padding", "Zero padding", "PKCS #5"}, "Padding", &padding); r != 0) {
      return r;
    }
    // In the order of the padding menu: answer 3 picks kPaddings[2], PKCS #5.
    static const uint32_t kPaddings[] = {D_NO_PADDING, D_ZERO_PADDING, D_PKCS5_PADDING};
    if (int32_t rv = SetKeyWord(key.handle, DKP_PADDING, kPaddings[padding - 1]); rv != 0) {
      PrintLibError(kKeyError, rv);
      return 0;
    }
    if (int32_t rv = SetKeyWord(key.handle, DKP_MODE, mode == 1 ? D_MODE_ECB : D_MODE_CBC); rv != 0) {
      PrintLibError("Error defining key parameter.", rv);
      return 0;
    }
  }
  // The 16 spare bytes leave room for the padding, since encryption happens in place. PKCS #5 adds
  // a whole block when the size is already a multiple of the block: 32 bytes under a 16-byte block
  // cipher become 48, exactly the size of this buffer.
  std::vector<uint8_t> data(static_cast<size_t>(size) + 16), copy(static_cast<size_t>(size) + 16);
  if (int32_t rv = DGetRandom(session, data.data(), static_cast<uint32_t>(size)); rv != 0) {
    PrintLibError("Error generating random buffer.", rv);
    return 0;
  }
  std::memcpy(copy.data(), data.data(), static_cast<size_t>(size));
  // `length` carries the byte count through both calls: the plain size goes in, the encrypted size
  // comes out and feeds DDecrypt, which leaves the decrypted size for the comparison.
  uint32_t length = static_cast<uint32_t>(size);
  if (int32_t rv = DEncrypt(key.handle, nullptr, 1, 0, data.data(), &length, static_cast<uint32_t>(data.size()));
      rv != 0) {
    PrintLibError("Error encrypting buffer.", rv);
    return 0;
  }
  if (int32_t rv = DDecrypt(key.handle, nullptr, 1, 0, data.data(), &length); rv != 0) {
    PrintLibError("Error decrypting buffer.", rv);
    return 0;
  }
  // The length is compared first, so that memcmp runs only over a result of the original size.
  if (length == static_cast<uint32_t>(size) && std::memcmp(data.data(), copy.data(), length) == 0) {
    std::printf("\n%s\n", kDone);
  } else {
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s\n", "Error buffers are different.");
  }
  return 0;
}

// Signs a hash with the named key and verifies the signature with the same hash and key handles,
// so a pass shows that the two operations agree with each other. Only RSA, EC and EdDSA keys are
// accepted.
int32_t AsymmetricTest(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char name[34] = {};
  if (ReadInputLine("Key Name (HSM) : ", name, sizeof name) != 0) return PrintCancelled();
  Key key;
  uint32_t alg = 0;
  if (int32_t rv = OpenKey(session, name, &key, &alg, "Error recovering key param."); rv != 0) return rv;
  if (!qelvo::IsRsaAlg(alg) && !qelvo::IsEcAlg(alg) && !qelvo::IsEdDsaAlg(alg)) return InvalidKey();
  // Keys that IsEdOrAlg354 recognises keep the identity function and the user is not asked for a
  // hash; for the others the picker replaces this value.
  uint32_t hash_alg = ALG_IDENTITY_FUNC;
  if (!IsEdOrAlg354(alg) && !ChooseHashAlgorithm(&hash_alg, qelvo::IsEcAlg(alg) ? 1 : 0)) return 1;
  // Declared after `key`, so the hash is released before the key when the handler returns.
  Hash hash;
  int32_t rv = DCreateHash(session, hash_alg, nullptr, 0, &hash.handle);
  if (rv == 0) rv = DHashData(hash.handle, reinterpret_cast<const uint8_t*>(kSignText), sizeof kSignText, 0);
  if (rv != 0) {
    PrintLibError("Error creating hash.", rv);
    return 0;
  }
  uint32_t flags = Options().fw_ecx_keys ? D_SIGN_HSM : 0;
  uint32_t length = 0;
  rv = DSignHash(hash.handle, key.handle, flags, nullptr, &length);
  // The call with a null buffer only asks for the signature's length, and D_MORE_DATA is its
  // expected answer. Any other result, 0 included, ends the test.
  if (rv != D_MORE_DATA) {
    PrintLibError("Error signing buffer.", rv);
    return 0;
  }
  std::vector<uint8_t> signature(length);
  rv = DSignHash(hash.handle, key.handle, flags, signature.data(), &length);
  if (rv != 0) {
    PrintLibError("Error signing buffer.", rv);
    return 0;
  }
  rv = DVerifySignature(hash.handle, signature.data(), length, key.handle, 0);
  if (rv != 0) {
    PrintLibError("Error verifying buffer.", rv);
  } else {
    std::printf("%s\n", kDone);
  }
  return 0;
}

// Shows the bytes as the HSM returned them; their randomness is not measured.
int32_t RngTest(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  int32_t size = 0;
  if (ReadBufferSize("Buffer size (bytes, max 1024) : ", 1024, &size) != 0) return 1;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  int32_t rv = DGetRandom(session, bytes.data(), static_cast<uint32_t>(size));
  if (rv != 0) {
    PrintLibError("Error retrieving random bytes.", rv);
    return rv;
  }
  std::printf("\n");
  for (uint8_t b : bytes) std::printf("%02X ", b);
  std::printf("\n");
  return 0;
}

// Hashes one fixed text with each algorithm in turn. A digest that differs is marked in its row
// and the run goes on, while a library error ends the whole test.
int32_t HashingTest(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  // printf returns the number of characters written, newline included, which sets the width of the
  // rule: 20 + 1 + 6 + 1 gives 28 signs. The rule has no newline of its own because each row
  // starts with one.
  int header = std::printf("%-20s %s\n", "Hash", "Result");
  std::printf("%s", std::string(static_cast<size_t>(header), '=').c_str());
  int rows = Options().fw_ecx_keys ? kHashKnownAnswerCount : 6;
  for (int i = 0; i < rows; ++i) {
    const HashKnownAnswer& row = kHashKnownAnswers[i];
    uint8_t* digest = nullptr;
    uint32_t length = 0;
    int32_t rv = HashLoginPassword(session, row.alg_id, reinterpret_cast<const uint8_t*>(kHashTestText),
                                   sizeof kHashTestText, &digest, &length, 0);
    if (rv != 0) {
      PrintLibError("Error hashing buffer.", rv);
      return rv;
    }
    // Two hex digits make one byte: the 32 digits of the MD5 row give 16 bytes.
    std::vector<uint8_t> expected(std::strlen(row.digest_hex) / 2);
    qelvo::HexStringToBytes(row.digest_hex, expected.data());
    // Checking the length first keeps memcmp within `expected` when the HSM returns a digest of
    // another size.
    bool ok = length == expected.size() && std::memcmp(digest, expected.data(), length) == 0;
    std::printf("\n%-20s ", row.name);
    if (ok) {
      std::printf("%s", "ok");
    } else {
      std::printf("%s (%d)", "err", 0);
    }
    DFree(digest);
  }
  std::printf("\n");
  return 0;
}

int32_t CvvTest(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  // Each size counts the terminator: the expiration date has room for four characters and the
  // service code for three.
  char key[50] = {}, pan[25] = {}, expiration[5] = {}, service[4] = {};
  // The prompts stop at the first one cancelled, since || does not evaluate the rest.
  if (ReadInputLine("Key Name (HSM) : ", key, sizeof key) != 0 ||
      ReadInputLine("PAN(Primary Account Number) : ", pan, sizeof pan) != 0 ||
      ReadInputLine("Expiration Date : ", expiration, sizeof expiration) != 0 ||
      ReadInputLine("SVC(Service Code) : ", service, sizeof service) != 0) {
    return PrintCancelled();
  }
  char cvv[4] = {};
  int32_t rv = DGenerateCVV(session, key, pan, expiration, service, cvv, 0);
  // The card number is wiped before the result is looked at, so that this happens whether or not
  // the CVV was generated.
  WipeMemory(pan, sizeof pan);
  if (rv != 0) {
    PrintLibError("Error generating CVV.", rv);
    return rv;
  }
  std::printf("\n%s%s\n", "CVV generated:  ", cvv);
  std::printf("\n");
  return 0;
}

// Reads a local file named at a prompt; 1 when cancelled or unreadable (message printed).
int AskFile(const char* prompt, Block* block) {
  char path[1024] = {};
  if (ReadInputLine(prompt, path, sizeof path) != 0) return PrintCancelled();
  // The block belongs to the caller, whose Block releases it.
  if (ReadLocalFile(path, &block->data, &block->length) != 0) return FileOpenFailed(path);
  return 0;
}

// Writes a result to the file named at a prompt (ENTER: none). 0, or 1 when the file cannot be written.
int SaveOutput(const char* prompt, const uint8_t* data, uint32_t length) {
  char path[1024] = {};
  // ENTER counts as success, because saving is optional and the caller then goes on to report the
  // test as completed.
  if (ReadInputLine(prompt, path, sizeof path) != 0) return 0;
  if (WriteLocalFile(path, data, length, "wb") != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", kFileOpenErrorText);
    return 1;
  }
  return 0;
}

// Signs or verifies a local XML file. Both branches take an optional filter; verifying also needs
// a certificate chain stored in the HSM and accepts a CRL, while signing needs a private key and a
// certificate.
int32_t XmlTest(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  Block xml;
  if (AskFile("XML input file (local) : ", &xml) != 0) return 1;
  int option = 0;
  if (int r = ChooseFromList(nullptr, {"Sign", "Verify"}, "Option", &option); r != 0) return PrintCancelled();
  std::printf("\n");
  if (option == 2) {
    char chain[33] = {}, crl[33] = {}, filter[1024] = {};
    if (ReadInputLine("PKCS7 certificate chain name (HSM) : ", chain, sizeof chain) != 0) return PrintCancelled();
    ReadInputLine("CRL name (HSM, Enter for none) : ", crl, sizeof crl);
    ReadInputLine("XML filter (Enter for none) : ", filter, sizeof filter);
    // The filter goes to the library as bytes with a length that leaves out the terminator. When
    // ENTER was pressed the length is 0 and the pointer null; an empty CRL name likewise becomes
    // null.
    uint32_t filter_len = static_cast<uint32_t>(std::strlen(filter));
    int32_t rv = DVerifySignedXmlEx(session, chain, xml.length, xml.data, filter_len,
                                    filter_len != 0 ? reinterpret_cast<const uint8_t*>(filter) : nullptr,
                                    crl[0] != '\0' ? crl : nullptr);
    if (rv != 0) {
      PrintLibError("Error verifying XML.", rv);
      return rv;
    }
    std::printf("%s\n", kDone);
    std::printf("\n");
    return 0;
  }
  char key_name[33] = {}, cert[33] = {}, filter[1024] = {};
  if (ReadInputLine("Private key name (HSM) : ", key_name, sizeof key_name) != 0) return PrintCancelled();
  if (ReadInputLine("X.509 certificate name (HSM) : ", cert, sizeof cert) != 0) return PrintCancelled();
  ReadInputLine("XML filter (Enter for none) : ", filter, sizeof filter);
  Key key;
  int32_t rv = DGetUserKey(session, key_name, 0, &key.handle);
  if (rv != 0) {
    PrintLibError(kKeyError, rv);
    return rv;
  }
  int digest = 0;
  if (int r = ChooseFromList(nullptr, {"SHA-1", "SHA-256"}, "Option", &digest); r != 0) return PrintCancelled();
  std::printf("\n");
  Hash hash;
  // The hash is created but given no data here: DSignXml receives the handle together with the
  // document, and the handle only settles which digest is used.
  rv = DCreateHash(session, digest == 1 ? ALG_SHA1 : ALG_SHA2_256, nullptr, 0, &hash.handle);
  if (rv != 0) {
    PrintLibError("Error creating hash.", rv);
    return rv;
  }
  uint32_t filter_len = static_cast<uint32_t>(std::strlen(filter));
  // The library supplies the signed document's buffer and its length, and the Block releases it
  // after saving or on an error.
  Block signed_xml;
  rv = DSignXml(key.handle, hash.handle, cert, xml.length, xml.data, filter_len,
                filter_len != 0 ? reinterpret_cast<const uint8_t*>(filter) : nullptr, &signed_xml.length,
                &signed_xml.data);
  if (rv != 0) {
    PrintLibError("Error signing XML.", rv);
    return rv;
  }
  if (SaveOutput("XML Signed output file (local, ENTER for none) : ", signed_xml.data, signed_xml.length) != 0) return 1;
  std::printf("%s\n", kDone);
  std::printf("\n");
  return 0;
}

// Builds the PKCS #7 flags from seven yes/no questions. Some bits switch a feature on and others,
// the NO ones, switch it off, so each row says which answer sets its bit. In every row that answer
// is the opposite of the default, so accepting all defaults gives 0, and answering no to "Signer
// certificate included" sets PKCS7_MODE_NOCERTS.
uint32_t AskPkcs7SignFlags() {
  const struct {
    const char* question;
    int default_answer;
    int sets_on;  // the answer that sets the bit
    uint32_t bit;
  } questions[] = {
      {"Text (MIME header prepended)", 0, 1, PKCS7_MODE_TEXT},
      {"Signer certificate included", 1, 0, PKCS7_MODE_NOCERTS},
      {"Detached signature", 0, 1, PKCS7_MODE_DETACHED},
      {"Binary (No MIME translation)", 0, 1, PKCS7_MODE_BINARY},
      {"Authentication attributes", 1, 0, PKCS7_MODE_NOATTR},
      {"S/MIME capabilities", 1, 0, PKCS7_MODE_NOSMIMECAP},
      {"Co-Signature", 0, 1, PKCS7_MODE_COSIGN},
  };
  uint32_t flags = 0;
  for (const auto& q : questions) {
    char text[128];
    // The brackets mark the default answer, so the hint has to follow the same field that is
    // passed to AskYesNoDefault.
    std::snprintf(text, sizeof text, q.default_answer == 1 ? "%s ([y]/n):" : "%s (y/[n]):", q.question);
    if (AskYesNoDefault(text, q.default_answer) == q.sets_on) flags |= q.bit;
  }
  return flags;
}

// Signs a local file with a key and certificate held in the HSM. The key is passed by name, so no
// handle is opened here.
int32_t Pkcs7Test(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  Block input;
  if (AskFile("Input file (local): ", &input) != 0) return 1;
  int option = 0;
  if (int r = ChooseFromList(nullptr, {"Sign"}, "Option", &option); r != 0) return PrintCancelled();
  std::printf("\n");
  char key[33] = {}, cert[33] = {}, chain[33] = {};
  if (ReadInputLine("Private key name (HSM): ", key, sizeof key) != 0) return PrintCancelled();
  if (ReadInputLine("X.509 certificate name (HSM): ", cert, sizeof cert) != 0) return PrintCancelled();
  // The result is not checked because the chain is optional; an empty name is passed on as null.
  ReadInputLine("PKCS7 certificate chain name (HSM): ", chain, sizeof chain);
  std::printf("\n%s\n", "Signature properties: ");
  uint32_t flags = AskPkcs7SignFlags();
  std::printf("\n");
  Block signature;
  int32_t rv = DPKCS7Sign(session, key, cert, chain[0] != '\0' ? chain : nullptr, flags, input.data, input.length,
                          &signature.length, &signature.data, 0);
  if (rv != 0) {
    PrintLibError("Error signing in PKCS#7 format.", rv);
    return rv;
  }
  if (SaveOutput("XML Signed output file (local, ENTER for none) : ", signature.data, signature.length) != 0) return 1;
  std::printf("%s\n", kDone);
  std::printf("\n");
  return 0;
}

// Checks a one-time password against an OATH blob read from a local file, using an AES key in the
// HSM, and offers to save the blob as the library left it. The input file is not updated unless
// the same path is given for the output.
int32_t OathCheckTest(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char key[50] = {};
  if (ReadInputLine("AES Key Id (HSM) : ", key, sizeof key) != 0) return PrintCancelled();
  uint32_t alg = 0;
  // GetObjectAlgId opens and closes the key itself and prints nothing, so the error is reported
  // here.
  if (int32_t rv = GetObjectAlgId(session, key, &alg); rv != 0) {
    PrintLibError(kKeyError, rv);
    return rv;
  }
  if (!qelvo::IsAesAlg(alg)) return InvalidKey();
  char path[2048] = {};
  if (ReadInputLine("OATH Blob file (local) : ", path, sizeof path) != 0) return PrintCancelled();
  Block file;
  if (ReadLocalFile(path, &file.data, &file.length) != 0) return FileOpenFailed(path);
  char otp[17] = {};
  if (ReadInputLine("OTP : ", otp, sizeof otp) != 0) return PrintCancelled();
  // The library rewrites the blob in place; it keeps room for a whole one.
  std::vector<uint8_t> blob(file.data, file.data + file.length);
  // A shorter file is extended with zero bytes up to OATH_BLOB_LEN, while a longer one keeps its
  // size. `length` below still states the file's own size, so the added bytes are room and not
  // input.
  if (blob.size() < OATH_BLOB_LEN) blob.resize(OATH_BLOB_LEN);
  uint32_t length = file.length;
  int32_t rv = DOATHCheckHOTP(session, key, otp, blob.data(), &length, 0);
  // Wiped before the result is examined, so that the password is cleared after a refusal as well
  // as after a match.
  WipeMemory(otp, sizeof otp);
  if (rv != 0) {
    PrintLibError("Error verifying otp.", rv);
    return rv;
  }
  char out[2048] = {};
  // ENTER skips the saving but the password was still verified, so the success message is printed
  // here too.
  if (ReadInputLine("OATH Blob output file (local, ENTER for none) : ", out, sizeof out) != 0) {
    std::printf("\n%s\n", "Otp verified successfully.");
    return 0;
  }
  // Writes `length` bytes, the count as the library left it, and not the whole vector, which may
  // include the added room.
  if (WriteLocalFile(out, blob.data(), length, "wb") != 0) return FileOpenFailed(out);
  std::printf("\n%s\n", "Otp verified successfully.");
  return 0;
}

}  // namespace

// The handlers have internal linkage, so these registrations are their only link to the rest of
// the console. A new test needs a line here as well as its function.
REGISTER_CONSOLE_HANDLER("tests.symmetric", SymmetricTest);
REGISTER_CONSOLE_HANDLER("tests.asymmetric", AsymmetricTest);
REGISTER_CONSOLE_HANDLER("tests.rng", RngTest);
REGISTER_CONSOLE_HANDLER("tests.hashing", HashingTest);
REGISTER_CONSOLE_HANDLER("tests.xml", XmlTest);
REGISTER_CONSOLE_HANDLER("tests.cvv", CvvTest);
REGISTER_CONSOLE_HANDLER("tests.pkcs7", Pkcs7Test);
REGISTER_CONSOLE_HANDLER("tests.oath_check", OathCheckTest);

}  // namespace kelcon
