// Key ceremonies: DES/3DES keys as three components for three custodians (export and import), keys
// under a DES/3DES key-encryption key (Raw, VISA 1, JCB), and clear keys typed in hexadecimal.
//
// One custodian must never see another's material: each component has a screen of its own, cleared
// with its scroll-back before the next custodian comes to the keyboard, and the session is probed
// before each custodian's screen since a ceremony may wait long at a prompt.
#include <cstdio>
#include <cstring>
#include <string>

#include "console_io.h"
#include "handlers.h"
#include "qelvo_common/alg.h"
#include "qelvolib.h"
#include "shared/key_info.h"
#include "shared/key_readers.h"
#include "shared/pickers.h"
#include "shared/screen.h"
#include "transfer/transfer_common.h"

namespace kelcon {

namespace {

constexpr size_t kNameField = 33;  // the payment requests carry names of at most 32 characters
constexpr const char* kHexChars = "hexadecimal characters";

// Key material held by a ceremony, wiped when it ends.
template <typename T>
struct Wiped {
  // Starts as all zeros, so parts that are never filled go to the library as zeros. T must be
  // plain data, since the destructor overwrites its raw bytes.
  T value{};
  ~Wiped() { WipeMemory(&value, sizeof value); }
};

const char* KeyTypeName(uint32_t alg_id) {
  switch (alg_id) {
    case ALG_DES: return "DES";
    case ALG_3DES_112: return "3DES-112";
    case ALG_3DES_168: return "3DES-168";
    default: return "";
  }
}

// Takes the library's operation number, not the menu choice: the menus offer JCB as 3, which the
// handlers turn into EFT_EXPORT_JCB first.
const char* OperationTypeName(int32_t type) { return type == 2 ? "VISA 1" : type == 4 ? "JCB" : "Raw"; }

// The head of every custodian's screen: the item, the key and whether it is exportable.
void CustodianScreen(const MenuItem* item, const char* name, bool exportable) {
  PrintScreenHead(item);
  std::printf("%s%s\n", "Key Name (HSM) : ", name);
  std::printf("%s%s\n\n", "Exportable : ", exportable ? "yes" : "no");
}

void PrintHex(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) std::printf("%02X", bytes[i]);
}

// "<heading> <n> (<digits> hexadecimal characters) :" (n 0: no part number), then the bytes.
int ReadHexHeaded(const char* heading, int part, size_t count, uint8_t* bytes, bool leading_newline = false,
                  const char* what = kHexChars) {
  if (part > 0) {
    // Two digits are typed per byte, so the heading of a 24-byte component asks for 48 characters.
    std::printf("%s %d (%zu %s) :\n\n", heading, part, 2 * count, what);
  } else {
    std::printf(leading_newline ? "\n%s (%zu %s) :\n\n" : "%s (%zu %s) :\n\n", heading, 2 * count, what);
  }
  // The prompt is empty because the heading above has already been printed.
  return ReadHexBytes("", bytes, count);
}

// Opens a DES or 3DES key (or KEK) and checks its type: 0 with the alg_id, 1 after "Error invalid
// key.", else the library's code (printed).
int32_t CheckDesKey(HSESSIONCTX session, const char* name, uint32_t* alg_id) {
  // The handle serves only this check; the callers go on to use the key by its name.
  KeyHandle key;
  if (int32_t rv = OpenKeyWithAlg(session, name, &key, alg_id); rv != 0) return rv;
  if (*alg_id != ALG_DES && !qelvo::Is3DesAlg(*alg_id)) {
    PrintInvalidKey();
    return 1;
  }
  return 0;
}

// A numbered choice of fixed lines: 0 with the number, or the reader's result after the cancel message.
int ChooseFrom(const char* lines, int count, int* choice) {
  std::printf("%s", lines);
  std::printf("%s : ", "Option");
  // The number is meaningful only when 0 is returned, so callers must leave on any other result.
  // The count has to match the number of lines in the text.
  if (int rv = ReadOptionNumber(1, count, choice); rv != 0) {
    PrintCancelled();
    return rv;
  }
  return 0;
}

// ---- Export under a DES/3DES KEK -----------------------------------------------------------------

int32_t ExportUnderDesKekHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char name[kNameField] = {};
  char kek[kNameField] = {};
  uint32_t alg_id = 0;
  if (ReadObjectName("Key Name (HSM) : ", name, sizeof name) != 0) return 1;
  if (int32_t rv = CheckDesKey(session, name, &alg_id); rv != 0) return rv;
  if (ReadObjectName("Key Encryption Key (DES or 3DES) (HSM): ", kek, sizeof kek) != 0) return 1;
  // Overwrites the type of the exported key, which was needed only for its own check; from here on
  // both keys are used by name.
  if (int32_t rv = CheckDesKey(session, kek, &alg_id); rv != 0) return rv;
  std::printf("\n%s : \n", "Mode");
  int mode = 0;
  if (int rv = ChooseFrom(" 1 - Raw\n 2 - VISA 1\n 3 - JCB\n", 3, &mode); rv != 0) return rv;
  // Raw and VISA 1 have the same number in the menu and in the library; only JCB is translated.
  const int32_t type = mode == 3 ? EFT_EXPORT_JCB : mode;
  uint8_t block[32] = {};
  // Goes in as the room in the block and is then used as the number of bytes to print.
  uint32_t block_len = sizeof block;
  uint8_t check[8] = {};
  if (int32_t rv = DEFTExportKey(session, type, kek, name, block, &block_len, check, 0); rv != 0) {
    PrintLibError("Error exporting key.", rv);
    return rv;
  }
  std::printf("\n\n%s: \n\n", "Out Block");
  PrintHex(block, block_len);
  std::printf("\n\n%s:\n\n", "Key Check Value");
  // A JCB check value is shown in full, 8 bytes or 16 digits; the other modes show 3 bytes or 6
  // digits.
  PrintHex(check, type == EFT_EXPORT_JCB ? 8 : 3);
  std::printf("\n");
  return 0;
}

// ---- Components ------------------------------------------------------------------------------------

const char* const kExportWarning[] = {
    "Warning", "\n", "This export procedure will generate three components of the key and the",
    "key check values (not actually three parts of the clear text key).",
    "It is strongly recommended to designate three different custodians",
    "to hold the key components and allow each custodian know only", "the proper component.", ""};

int32_t ExportComponentsHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  PrintTitleBox('*', kExportWarning);
  std::printf("\n\n");
  char name[kNameField] = {};
  if (ReadObjectName("Key Name (HSM) : ", name, sizeof name) != 0) return 1;
  KeyHandle key;
  if (int32_t rv = DGetUserKey(session, name, 0, &key.key); rv != 0) {
    PrintLibError("Error accessing key.", rv);
    return rv;
  }
  const bool jcb = AskYesNoWithHint("Use JCB format", 0) == 1;
  uint32_t alg_id = 0;
  uint32_t read_lock = 0;
  uint32_t len = sizeof alg_id;
  if (int32_t rv = DGetKeyParam(key.key, DKP_ALGID, &alg_id, &len, 0); rv != 0) {
    PrintLibError("Error recovering key param.", rv);
    return rv;
  }
  if (alg_id != ALG_DES && !qelvo::Is3DesAlg(alg_id)) {
    PrintInvalidKey();
    return 1;
  }
  // The length is passed by address and may have been changed by the query before, so it is set
  // again for each parameter.
  len = sizeof read_lock;
  if (int32_t rv = DGetKeyParam(key.key, DKP_READ_LOCK, &read_lock, &len, 0); rv != 0) {
    PrintLibError("Error recovering key param.", rv);
    return rv;
  }
  // A read lock of 0 means that the key may leave the HSM. This is settled before any component is
  // requested.
  const bool exportable = read_lock == 0;
  std::printf("%s%s\n\n", "Exportable : ", exportable ? "yes" : "no");
  if (!exportable) {
    std::printf("%s\n\n", "Key is not exportable!");
    return 1;
  }
  // Both layouts hold three 24-byte slots, each followed by its check value, then the key's.
  Wiped<EFT_KEY_PARTS_FULL_CKS> parts;
  int32_t key_alg = 0;
  uint32_t key_len = 0;
  if (int32_t rv = DEFTExportZPK(session, name, &key_alg, &key_len, &parts.value, jcb ? 1 : 0); rv != 0) {
    PrintLibError("Error exporting key.", rv);
    return rv;
  }
  // JCB records carry 8-byte check values and the others 3-byte ones, which changes where every
  // slot begins.
  const size_t check_len = jcb ? 8 : 3;
  // Slots are 24 bytes for every key type, but only this many leading bytes are the component: 8
  // for DES, 16 for 3DES-112, 24 for 3DES-168.
  const size_t component_len = qelvo::GetDesKeyLength(alg_id);
  // Read as plain bytes so that one loop can walk both layouts; the struct's own fields would fit
  // only one of them.
  const uint8_t* record = reinterpret_cast<const uint8_t*>(&parts.value);
  WaitForEnter();
  for (int n = 1; n <= 3; ++n) {
    // With 3-byte check values the slots begin at 0, 27 and 54; with 8-byte ones at 0, 32 and 64.
    // The check value follows at slot + 24, after the full slot even when the component is
    // shorter.
    const uint8_t* slot = record + (n - 1) * (24 + check_len);
    ProbeSession(session);
    CustodianScreen(item, name, true);
    std::printf("%s %d:\n\n", "Key material Part", n);
    PrintHex(slot, component_len);
    std::printf("\n\n%s:\n\n", "Key Check Value");
    PrintHex(slot + 24, check_len);
    std::printf("\n\n");
    WaitForEnter();
    // Draws the screen again without the component, so what stays on display while the next
    // custodian comes forward holds no key material.
    CustodianScreen(item, name, true);
    std::printf("\n%s %d %s\n\n", "Part", n, "exported successfully.");
    std::printf("\n\n");
    WaitForEnter();
  }
  CustodianScreen(item, name, true);
  std::printf("\n%s:\n\n", "Final Key Check Value");
  // The check value of the whole key follows the third slot: at byte 81 with 3-byte check values,
  // at 96 with 8-byte ones.
  PrintHex(record + 3 * (24 + check_len), check_len);
  std::printf("\n\n");
  std::printf("\n%s\n", "Key exported successfully.");
  return 0;
}

const char* const kImportWarning[] = {
    "Warning", "\n", "This import procedure will receive three components of the key and",
    "the key check values. It is strongly recommended that each custodian",
    "enter the respective component and key check value separately and", "isolated of the others.",
    "The screen will reset after each component in order to not show", "the entered material to the next custodian.",
    ""};

// One custodian's component and its check value, checked here before anything is sent: up to three
// attempts when they do not match. 0 (also after the third mismatch), 1 for an empty answer.
int ReadCheckedComponent(const MenuItem* item, const char* name, int part, uint32_t alg_id, uint8_t* component,
                         uint8_t* check) {
  const size_t component_len = qelvo::GetDesKeyLength(alg_id);
  // Drawn once, before the first attempt; the retries continue on the same screen, which belongs
  // to the same custodian.
  CustodianScreen(item, name, false);
  for (int attempt = 1;; ++attempt) {
    if (ReadHexHeaded("Key material Part", part, component_len, component) != 0) return 1;
    if (ReadHexHeaded("Key Check Value", 0, 3, check, true) != 0) return 1;
    // A fresh record that is zero except for this component, wiped at the end of each attempt.
    Wiped<EFT_KEY_PARTS> probe;
    // The component always goes into part 1, whatever its real number, so D_INVALID_KEY_PART_1 is
    // the code that reports its mismatch. Parts 2 and 3 are still zeros and say nothing about what
    // this custodian typed.
    std::memcpy(probe.value.part1, component, component_len);
    std::memcpy(probe.value.part1_cks, check, 3);
    int32_t rv = DEFTCheckKeyParts(static_cast<int32_t>(alg_id), &probe.value, 0);
    if (rv != D_INVALID_KEY_PART_1) {
      std::printf("\n\n%s %d %s.\n", "Key material Part", part, "entered ok");
      return 0;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s\n\n\n", "Key and Check Value doesn't match. Please try again...");
    // The values typed last stay in the caller's record and the ceremony goes on; DEFTImportKey
    // later receives them together with the other parts.
    if (attempt == 3) return 0;
  }
}

// Collects all three components and the final check value in one record and sends it in a single
// call, so leaving at any question before that stores nothing in the HSM.
int32_t ImportComponents(HSESSIONCTX session, MenuItem* item, bool triple) {
  PrintScreenHead(item);
  PrintTitleBox('*', kImportWarning);
  std::printf("\n\n");
  char name[kNameField] = {};
  if (ReadObjectName("Key Name (HSM) : ", name, sizeof name) != 0) return 1;
  uint32_t alg_id = ALG_DES;
  if (triple) {
    std::printf("%s : \n", "Size (bits)");
    int size = 0;
    if (int rv = ChooseFrom(" 1 - 112\n 2 - 168\n", 2, &size); rv != 0) return rv;
    alg_id = size == 1 ? ALG_3DES_112 : ALG_3DES_168;
    std::printf("\n");
  }
  std::printf("%s%s\n\n", "Exportable : ", "no");
  Wiped<EFT_KEY_PARTS> parts;
  // These point into the wiped record, so each component is typed straight into its field and no
  // second copy is left in this function.
  uint8_t* components[3] = {parts.value.part1, parts.value.part2, parts.value.part3};
  uint8_t* checks[3] = {parts.value.part1_cks, parts.value.part2_cks, parts.value.part3_cks};
  for (int n = 0; n < 3; ++n) {
    // The wait comes before the session probe, because the pause between two custodians may be
    // long and the session has to be checked after it.
    WaitForEnter();
    ProbeSession(session);
    // An empty answer ends the whole ceremony, not just this part; the components entered so far
    // are wiped with the record.
    if (ReadCheckedComponent(item, name, n + 1, alg_id, components[n], checks[n]) != 0) return PrintCancelled();
  }
  WaitForEnter();
  ProbeSession(session);
  CustodianScreen(item, name, false);
  // This one belongs to the complete key and not to a component, so it has a screen of its own
  // after the last custodian.
  if (ReadHexHeaded("Final Key Check Value", 0, 3, parts.value.final_cks, true) != 0) return PrintCancelled();
  if (int32_t rv = DEFTImportKey(session, name, static_cast<int32_t>(alg_id), &parts.value, 0); rv != 0) {
    PrintLibError("Error importing key.", rv);
    return 0;
  }
  // The success line goes to standard error, so buffered screen text is flushed first to keep the
  // order on the terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s\n\n", "Key imported successfully.");
  KeyHandle key;
  // The key is opened again only to show its summary. If that fails the summary is left out, since
  // the import itself is already done.
  if (DGetUserKey(session, name, 0, &key.key) == 0) PrintKeySummary(key.key, name);
  return 0;
}

int32_t ImportComponentsHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  int choice = 0;
  if (int rv = ChooseFrom(" 1 - DES\n 2 - 3DES\n\n", 2, &choice); rv != 0) return rv;
  // The result is not passed on: once a family is chosen the handler returns 0, and the messages
  // already printed tell the outcome.
  ImportComponents(session, item, choice == 2);
  return 0;
}

// ---- Import under a DES/3DES KEK -------------------------------------------------------------------

const char* const kKekImportWarning[] = {
    "Warning", "\n", "This import procedure will receive the component(s) of the key and",
    "the key check values. It is strongly recommended that each custodian",
    "enter the respective component and key check value separately and", "isolated of the others.",
    "The screen will reset after each component in order to not show", "the entered material to the next custodian.",
    ""};

// The answers that every later screen repeats. They are kept together so that the screen can be
// redrawn for each custodian; the key material itself is held elsewhere.
struct KekImport {
  char kek[kNameField] = {};
  char name[kNameField] = {};
  uint32_t alg_id = 0;
  uint32_t flags = 0;
  int32_t type = 1;
  bool multiple = false;
};

// Shows only names and settings, so it can be drawn in front of any custodian. The labels are
// padded to 25 columns to line up the values.
void KekImportScreen(const MenuItem* item, const KekImport& import) {
  PrintScreenHead(item);
  std::printf("%-25s%s\n", "Key Type : ", KeyTypeName(import.alg_id));
  std::printf("%-25s%s\n", "Key Encryption Key : ", import.kek);
  std::printf("%-25s%s\n", "Operation Type : ", OperationTypeName(import.type));
  std::printf("%-25s%s\n", "Key Name (HSM) : ", import.name);
  std::printf("%-25s%s\n", "Exportable : ", (import.flags & EXPORTABLE_KEY) ? "yes" : "no");
  std::printf("%-25s%s\n\n", "Multiple parts : ", import.multiple ? "yes" : "no");
}

int32_t ImportUnderDesKekHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  KekImport import;
  uint32_t kek_alg = 0;
  if (ReadObjectName("Key Encryption Key (DES or 3DES) (HSM): ", import.kek, sizeof import.kek) != 0) return 1;
  if (int32_t rv = CheckDesKey(session, import.kek, &kek_alg); rv != 0) return rv;
  std::printf("\n");
  if (ReadObjectName("Imported Key Name (HSM): ", import.name, sizeof import.name) != 0) return 1;
  std::printf("%s : \n", "Key Type");
  int type = 0;
  if (int rv = ChooseFrom(" 1 - DES\n 2 - 3DES 112\n 3 - 3DES 168\n", 3, &type); rv != 0) return rv;
  import.alg_id = static_cast<uint32_t>(type);  // DES 1, 3DES-112 2, 3DES-168 3
  std::printf("\n");
  AskExportable(&import.flags);
  std::printf("\n%s\n", "Operation Type:");
  int operation = 0;
  if (int rv = ChooseFrom(" 1 - Raw\n 2 - VISA 1\n 3 - JCB\n", 3, &operation); rv != 0) return rv;
  import.type = operation == 3 ? EFT_EXPORT_JCB : operation;
  std::printf("\n");
  // A DES key is a single 8-byte block and cannot be divided, so the question is asked only for
  // 3DES.
  if (import.alg_id != ALG_DES) import.multiple = AskYesNoDefault("Multiple keys (y/[n]): ", 0) == 1;
  WaitForEnter();

  const size_t key_len = qelvo::GetDesKeyLength(import.alg_id);
  // Holds the whole imported block, whether typed at once or in parts; 24 bytes is the longest
  // case, 3DES-168.
  Wiped<uint8_t[24]> block;
  uint8_t part_checks[3][3] = {};
  uint8_t final_check[3] = {};
  bool with_final = true;
  if (import.multiple) {
    KekImportScreen(item, import);
    PrintTitleBox('*', kKekImportWarning);
    WaitForEnter();
    // One part for each 8 bytes of the key: 16 / 8 = 2 parts for 3DES-112 and 24 / 8 = 3 for
    // 3DES-168.
    const int parts = static_cast<int>(key_len / 8);
    for (int n = 0; n < parts; ++n) {
      ProbeSession(session);
      KekImportScreen(item, import);
      // The parts are consecutive pieces of the block, unlike the full-length components of the
      // other ceremony: part 1 fills bytes 0 to 7, part 2 bytes 8 to 15, part 3 bytes 16 to 23.
      if (ReadHexHeaded("Key material Part", n + 1, 8, block.value + 8 * n) != 0 ||
          ReadHexHeaded("Key Check Value", 0, 3, part_checks[n], true) != 0) {
        return PrintCancelled();
      }
      WaitForEnter();
    }
    ProbeSession(session);
    KekImportScreen(item, import);
    // The final check value is optional here: when nothing is read, with_final becomes false and
    // the library gets a null pointer in its place.
    with_final = ReadHexHeaded("Final Key Check Value", 0, 3, final_check, true,
                               "hexadecimal characters or ENTER for none") == 0;
  } else {
    ProbeSession(session);
    KekImportScreen(item, import);
    // Entered in one piece, the block has a single check value, which is stored as the final one;
    // with_final stays true.
    if (ReadHexHeaded("Key material Part", 1, key_len, block.value) != 0 ||
        ReadHexHeaded("Key Check Value", 0, 3, final_check, true) != 0) {
      return PrintCancelled();
    }
  }
  WaitForEnter();
  const bool parts_checked = import.multiple;
  // A null pointer marks a check value that was not collected. In parts, 3DES-112 passes two part
  // checks and null for the third, and 3DES-168 passes three; entered in one piece, all three are
  // null and only the final one goes along.
  int32_t rv = DEFTKeKImport(session, import.type, import.alg_id, import.kek, import.name, import.flags,
                             parts_checked ? part_checks[0] : nullptr, parts_checked ? part_checks[1] : nullptr,
                             parts_checked && key_len == 24 ? part_checks[2] : nullptr,
                             with_final ? final_check : nullptr, block.value, 0);
  if (rv != 0) {
    PrintLibError("Error importing key.", rv);
    return rv;
  }
  // Drawn again before the success line so that the material just typed no longer stays on the
  // screen.
  KekImportScreen(item, import);
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", "Key imported successfully.");
  return 0;
}

// ---- Clear keys ------------------------------------------------------------------------------------

int32_t ImportClearKey(HSESSIONCTX session, MenuItem* item, int family) {
  // The family numbers are those of the menu in ImportClearKeyHandler. DES, DESX and ARC4 have one
  // type each; 3DES and AES (2 and 4) stay 0 until their size is asked below, and HMAC has its own
  // picker.
  uint32_t alg_id = family == 1 ? ALG_DES : family == 3 ? ALG_DESX : family == 5 ? ALG_ARC4 : 0;
  if (family == 6 && !ChooseHmacKeyType(&alg_id)) return 1;
  PrintScreenHead(item);
  char name[50] = {};
  if (ReadObjectName("Key Name (HSM) : ", name, sizeof name) != 0) return 1;
  if (family == 2 || family == 4) {
    std::printf("%s : \n", "Size (bits)");
    int size = 0;
    if (int rv = ChooseFrom(family == 2 ? " 1 - 112\n 2 - 168\n" : " 1 - 128\n 2 - 192\n 3 - 256\n",
                            family == 2 ? 2 : 3, &size);
        rv != 0) {
      return rv;
    }
    // Relies on the ids of a family being consecutive: size 2 of 3DES gives ALG_3DES_112 + 1,
    // which is ALG_3DES_168, and size 3 of AES gives ALG_AES_128 + 2. Reordering the menu lines
    // would select the wrong type.
    alg_id = family == 2 ? ALG_3DES_112 + static_cast<uint32_t>(size - 1) : ALG_AES_128 + static_cast<uint32_t>(size - 1);
    std::printf("\n");
  }
  uint32_t flags = 0;
  AskExportable(&flags);
  const bool exportable = (flags & EXPORTABLE_KEY) != 0;
  std::printf("%s%s\n\n", "Exportable : ", exportable ? "yes" : "no");
  ProbeSession(session);
  const size_t size = qelvo::GetAlgKeyLength(alg_id);
  // A type without a known key length ends the import before any key material is asked for.
  if (size == 0) return 1;
  CustodianScreen(item, name, exportable);
  // These 64 bytes limit the key length: a type with a longer key would need a larger buffer here
  // before being added to the menu.
  Wiped<uint8_t[64]> material;
  if (ReadHexHeaded("Key material", 0, size, material.value) != 0) return PrintCancelled();
  KeyHandle key;
  // The material goes in as a plaintext blob of exactly size bytes, not the whole 64-byte buffer.
  if (int32_t rv = DImportKey(session, name, nullptr, PLAINTEXTKEY_BLOB, alg_id, flags, material.value,
                              static_cast<uint32_t>(size), &key.key);
      rv != 0) {
    PrintLibError("Error importing key.", rv);
    return rv;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s\n\n", "Key imported successfully.");
  PrintKeySummary(key.key, name);
  return 0;
}

int32_t ImportClearKeyHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  int family = 0;
  if (int rv = ChooseFrom(" 1 - DES\n 2 - 3DES\n 3 - DESX\n 4 - AES\n 5 - ARC4\n 6 - HMAC\n\n", 6, &family); rv != 0) {
    return rv;
  }
  // As with the components, the result of the import is not passed on; only a cancelled family
  // menu returns its own code.
  ImportClearKey(session, item, family);
  return 0;
}

}  // namespace

REGISTER_CONSOLE_HANDLER("export.kek_des", ExportUnderDesKekHandler);
REGISTER_CONSOLE_HANDLER("export.key_components", ExportComponentsHandler);
REGISTER_CONSOLE_HANDLER("import.key_components", ImportComponentsHandler);
REGISTER_CONSOLE_HANDLER("import.kek_des", ImportUnderDesKekHandler);
REGISTER_CONSOLE_HANDLER("import.clear_text_key", ImportClearKeyHandler);

}  // namespace kelcon
