// Key creation, MAP and PKCS #11 MAP objects, and object removal.
#include <cstdio>
#include <cstring>

#include "console_io.h"
#include "handlers.h"
#include "options.h"
#include "qelvolib.h"
#include "shared/key_info.h"
#include "shared/key_readers.h"
#include "shared/pickers.h"
#include "shared/screen.h"

namespace kelcon {

namespace {

// Each handler draws the screen head, reads names and choices, makes one library call that creates
// or removes an object, and returns 0 or a nonzero result to the menu. The handlers share no state
// beyond the session. Input is finished before the creating or removing call, so a name the reader
// refuses ends the handler with nothing changed in the HSM. Key creation also depends on the menu
// item's own name, which picks the algorithm family.
constexpr size_t kNameField = 50;  // object names: at most 49 characters

// "Size (bits) :" with the numbered sizes, read as an option; 0 with the chosen id, or the reader's
// result (5) after "Operation cancelled!".
int ChooseSize(const char* lines, const uint32_t* ids, int count, uint32_t* alg_id) {
  std::printf("%s : \n", "Size (bits)");
  std::printf("%s", lines);
  std::printf("%s : ", "Option");
  int choice = 0;
  // The reader is given the range 1 to count, which keeps the index below inside ids. Choosing 2
  // on the AES screen takes ids[1], ALG_AES_192.
  if (int rv = ReadOptionNumber(1, count, &choice); rv != 0) {
    PrintCancelled();
    return rv;
  }
  std::printf("\n");
  *alg_id = ids[choice - 1];
  return 0;
}

// The alg_id of the item's key family; 0 chosen, else the handler's result.
int ChooseKeyAlg(const char* item, uint32_t* alg_id) {
  static constexpr uint32_t k3Des[] = {ALG_3DES_112, ALG_3DES_168};
  static constexpr uint32_t kAes[] = {ALG_AES_128, ALG_AES_192, ALG_AES_256};
  // Returns 0 so that a family of one size can be answered in a single return statement, like
  // those that ask.
  auto fixed = [alg_id](const char* bits, uint32_t id) {
    std::printf("%s : (%s)\n", "Size (bits)", bits);
    *alg_id = id;
    return 0;
  };
  if (std::strcmp(item, "DES") == 0) return fixed("56", ALG_DES);
  if (std::strcmp(item, "DESX") == 0) return fixed("184", ALG_DESX);
  if (std::strcmp(item, "ARC4") == 0) return fixed("128", ALG_ARC4);
  if (std::strcmp(item, "3DES") == 0) return ChooseSize(" 1 - 112\n 2 - 168\n", k3Des, 2, alg_id);
  if (std::strcmp(item, "AES") == 0) return ChooseSize(" 1 - 128\n 2 - 192\n 3 - 256\n", kAes, 3, alg_id);
  if (std::strcmp(item, "HMAC") == 0) return ChooseHmacKeyType(alg_id) ? 0 : 1;
  if (std::strcmp(item, "RSA") == 0) return ChooseRsaKeySize(alg_id) ? 0 : 1;
  if (std::strcmp(item, "ECX") == 0) return ChooseEcxKeyType(alg_id) ? 0 : 1;
  if (std::strcmp(item, "ECC") == 0) return ChooseEccCurveForCreation(alg_id);
  return 1;
}

// Serves every key family through one registration. The name is asked before the size, and a
// refusal at either step returns before DGenerateKey is called.
int32_t CreateKeyHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char name[kNameField] = {};
  if (ReadObjectName("Key Name (HSM) : ", name, sizeof name) != 0) return 1;
  uint32_t alg_id = 0;
  if (int rv = ChooseKeyAlg(item->name, &alg_id); rv != 0) return rv;
  uint32_t flags = 0;
  AskExportable(&flags);
  // The && chain keeps the question off the screen unless the item is RSA and the exponent 3
  // option was enabled. Enter means no, which leaves the flag unset.
  if (std::strcmp(item->name, "RSA") == 0 && Options().rsa_exp3_enabled &&
      AskYesNoDefault("Use public Exponent 3 (y/[n]):", 0) == 1) {
    flags |= RSA_PUB_EXP3;
  }
  HKEYCTX key = nullptr;
  if (int32_t rv = DGenerateKey(session, name, alg_id, flags, &key); rv != 0) {
    PrintLibError("Error creating key.", rv);
    return rv;
  }
  // stdout is flushed before writing to stderr so that the prompts already printed appear ahead of
  // the success message when both streams share a terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s\n\n", "Key created successfully.");
  PrintKeySummary(key, name);
  // This releases the handle that DGenerateKey returned, which is why the summary has to be
  // printed first. Its result becomes the handler's result.
  return DDestroyKey(&key, 0);
}

int32_t CreateMapHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char map[kNameField] = {};
  char slot1[kNameField] = {};
  char slot2[kNameField] = {};
  // The || chain stops at the first name that is refused, so the later prompts do not appear.
  if (ReadObjectName("MAP Name (HSM) : ", map, sizeof map) != 0 || ReadObjectName("Slot 1: ", slot1, sizeof slot1) != 0 ||
      ReadObjectName("Slot 2: ", slot2, sizeof slot2) != 0) {
    return 1;
  }
  if (int32_t rv = DGenerateMapObj(session, map, slot1, 0, slot2, 0); rv != 0) {
    PrintLibError("Error creating key.", rv);
    return rv;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s\n\n", "Map created successfully.");
  return 0;
}

// Copies a typed text into a fixed field (the field is longer than the reader's limit).
void CopyField(char* field, size_t size, const char* text) { std::snprintf(field, size, "%s", text); }

int32_t CreatePkcs11MapHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  struct P11_BLOB record;
  // Zeroing the whole record gives defined values to fields that are not asked for, such as
  // java_midp_security_domain, and leaves skipped text fields empty.
  std::memset(&record, 0, sizeof record);
  char map[33] = {};
  if (ReadObjectName("MAP Name (HSM) : ", map, sizeof map) != 0) return 1;
  std::printf("\n");
  if (ReadObjectName("Target Object : ", record.target, sizeof record.target) != 0) return 1;
  // The limit is one less than the field, leaving room for the terminator. Result 2 means the text
  // was too long and ends the handler, while an empty answer is accepted as no associate.
  if (ReadInputLineLimited("Associate(ENTER for none) : ", record.associate, sizeof record.associate - 1) == 2) {
    PrintNameTooLong(sizeof record.associate - 1);
    return 1;
  }
  std::printf("\n");
  char text[129] = {};
  // The record is packed: its numbers are read into aligned values first.
  uint32_t number = 0;
  ReadHexNumber("CKA_CLASS(hexa/[0x0]) : ", &number);
  record.obj_class = number;
  // The text buffer is reused for three answers, so it is cleared before each one to keep the
  // previous answer out.
  std::memset(text, 0, sizeof text);
  if (ReadInputLine("CKA_APPLICATION(ENTER for none) : ", text, sizeof text) == 0) {
    CopyField(record.application, sizeof record.application, text);
  }
  std::memset(text, 0, sizeof text);
  if (ReadInputLine("CKA_ID(ENTER for none) : ", text, sizeof text) == 0) {
    // The identifier is stored as the characters typed, its length in front of it.
    record.id_len = static_cast<uint8_t>(std::strlen(text));
    std::memcpy(record.id, text, record.id_len);
  }
  std::memset(text, 0, sizeof text);
  if (ReadInputLine("CKA_LABEL(ENTER for none) : ", text, sizeof text) == 0) {
    CopyField(record.label, sizeof record.label, text);
  }
  record.trusted = static_cast<uint8_t>(AskYesNoDefault("CKA_TRUSTED([y]/n) : ", 1));
  record.wrap_with_trusted = static_cast<uint8_t>(AskYesNoDefault("CKA_WRAP_WITH_TRUSTED([y]/n) : ", 1));
  record.local = static_cast<uint8_t>(AskYesNoDefault("CKA_LOCAL([y]/n) : ", 1));
  // number still holds the object class here, so it goes back to the 0x0 default that the next
  // prompt shows.
  number = 0;
  ReadHexNumber("CKA_KEY_GEN_MECHANISM(hexa/[0x0]) : ", &number);
  record.key_gen_mechanism = number;
  int32_t category = 0;
  ReadDecimal("CKA_CERTIFICATE_CATEGORY(n/[0]) : ", &category);
  record.certificate_category = static_cast<uint32_t>(category);

  int32_t rv = DGeneratePkcs11Map(session, map, 0, P11_BLOB, 0, &record, sizeof record);
  if (rv != 0) {
    PrintLibError("Error creating key.", rv);
  } else {
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s\n\n", "Map created successfully.");
  }
  return rv;
}

int32_t RemoveObjectHandler(HSESSIONCTX session, MenuItem* item) {
  PrintScreenHead(item);
  char name[kNameField] = {};
  // Enter at the question below means no. Declining returns 0, as a finished action, while a
  // refused name returns 1.
  if (ReadObjectName("Name (HSM) : ", name, sizeof name) != 0) return 1;
  std::printf("%s ", "The object will be permanently removed.");
  if (AskYesNoDefault("Continue (y/[n]):", 0) != 1) {
    PrintCancelled();
    return 0;
  }
  if (int32_t rv = DRemoveObj(session, name); rv != 0) {
    PrintLibError("Error removing key.", rv);
    return rv;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s %s\n\n", name, "successfully removed.");
  return 0;
}

}  // namespace

REGISTER_CONSOLE_HANDLER("keys.create", CreateKeyHandler);
REGISTER_CONSOLE_HANDLER("objects.create_map", CreateMapHandler);
REGISTER_CONSOLE_HANDLER("objects.create_pkcs11_map", CreatePkcs11MapHandler);
REGISTER_CONSOLE_HANDLER("objects.remove", RemoveObjectHandler);

}  // namespace kelcon
