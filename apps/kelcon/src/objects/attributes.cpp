// The attributes screen of one object: flags, life cycle, type part and metadata, with block/unblock
// and the metadata editor.
#include <cstdio>
#include <cstring>
#include <string>

#include "console_io.h"
#include "handlers.h"
#include "objects/key_details.h"
#include "options.h"
#include "qelvolib.h"
#include "shared/key_info.h"
#include "shared/key_readers.h"
#include "shared/screen.h"

namespace kelcon {

namespace {

constexpr int kFlagsWidth = 35;
constexpr int kMetadataWidth = 32;
constexpr int kEditorWidth = 46;
constexpr int kHexAttempts = 3;

// The HSM's own members and those that follow from the object's bytes are shown, never edited.
bool IsEditable(int32_t option, uint32_t alg_id) {
  if (alg_id == ALG_OBJ_PKCS7) return false;
  if (option == OBJ_META_CKA_SUBJECT) return alg_id != ALG_OBJ_X509;
  if (option >= 1 && option <= 11) return false;
  if (option >= 13 && option <= 16) return false;
  if (option == OBJ_META_CKA_MODULUS_BITS || option == OBJ_META_CKA_PRIVATE) return false;
  if (option >= OBJ_META_HSM_OBJ_VERSION && option <= OBJ_META_HSM_OBJ_PVALUE) return false;
  return true;
}

bool IsHexAttribute(int32_t option) {
  return option == OBJ_META_CKA_SUBJECT || option == OBJ_META_CKA_OBJECT_ID || option == OBJ_META_CKA_ID;
}

bool IsBooleanType(int32_t type) { return type == MNG_OBJ_META_TYPE_BOOL || type == MNG_OBJ_META_TYPE_INT_BOOL; }

// One attribute's value as the screen shows it. The read's result is not looked at: an attribute the
// object lacks shows 0, an empty text or "no".
struct AttributeValue {
  uint8_t bytes[1024] = {};
  uint32_t number() const {
    uint32_t v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  const char* text() const { return reinterpret_cast<const char*>(bytes); }
  bool flag() const { return bytes[0] != 0; }
};

void ReadAttribute(HOBJMETACTX meta, const OBJ_META_ATTRIBUTE& attribute, AttributeValue* value) {
  std::memset(value->bytes, 0, sizeof value->bytes);
  uint32_t len = attribute.type == MNG_OBJ_META_TYPE_ULONG ? 4 : IsBooleanType(attribute.type) ? 1 : sizeof value->bytes - 1;
  if (DGetObjMetadata(meta, static_cast<uint32_t>(attribute.option), value->bytes, &len, 0) != 0) {
    std::memset(value->bytes, 0, sizeof value->bytes);
  }
}

int32_t PrintObjectMetadata(HSESSIONCTX session, const char* name, int width) {
  HOBJMETACTX meta = nullptr;
  if (int32_t rv = DManageObjMetadata(session, MNG_OBJ_META_READ, name, nullptr, &meta, 0); rv != 0) return rv;
  int32_t count = 0;
  const OBJ_META_ATTRIBUTE* list = DGetObjMetadataTypeInfoList(&count);
  AttributeValue value;
  for (int32_t i = 0; i < count; ++i) {
    ReadAttribute(meta, list[i], &value);
    if (list[i].type == MNG_OBJ_META_TYPE_ULONG) {
      std::printf("%*s : %lu\n", width, list[i].key_name, static_cast<unsigned long>(value.number()));
    } else if (list[i].type == MNG_OBJ_META_TYPE_STRING) {
      std::printf("%*s : %s\n", width, list[i].key_name, value.text());
    } else if (IsBooleanType(list[i].type)) {
      std::printf("%*s : %s\n", width, list[i].key_name, value.flag() ? "yes" : "no");
    }
  }
  DDestroyObjMetadata(&meta, 0);
  return 0;
}

int32_t ToggleObjectBlock(HKEYCTX key, const MenuItem* item, const char* name, uint32_t blocked) {
  PrintScreenHead(item);
  const bool unblock = blocked != 0;
  std::printf("%s '%s' %s %s.\n\n", "Object", name, "is currently ", unblock ? "blocked" : "unblocked");
  char question[256];
  std::snprintf(question, sizeof question, "%s %s '%s' %s", unblock ? "Confirm unblocking" : "Confirm blocking",
                "object", name, "(y/[n]): ");
  if (AskYesNo(question) != 1) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", kCancelledText);
    return 0;
  }
  uint32_t value = unblock ? 0 : 1;
  if (int32_t rv = DSetKeyParam(key, DKP_BLOCKED, &value, sizeof value, 0); rv != 0) {
    PrintLibError(unblock ? "Error unblocking object." : "Error blocking object.", rv);
    return rv;
  }
  std::printf("\n\n%s '%s' %s\n", "Object", name, unblock ? "successfully unblocked." : "successfully blocked.");
  return 0;
}

// A prompt right-aligned in the editor's column.
std::string EditorPrompt(const char* name, const std::string& current, const char* kind) {
  std::string prompt = std::string(name) + " [" + current + "] " + kind + " : ";
  char padded[1200];
  std::snprintf(padded, sizeof padded, "%*s", kEditorWidth, prompt.c_str());
  return padded;
}

// Asks one attribute and adds the answer to `changes`. 0 asked (or skipped), 1 when the editor must end
// without storing anything (three answers that were not hexadecimal), or the library's code.
int32_t EditAttribute(const OBJ_META_ATTRIBUTE& attribute, HOBJMETACTX current, HOBJMETACTX changes) {
  AttributeValue value;
  ReadAttribute(current, attribute, &value);
  const uint32_t option = static_cast<uint32_t>(attribute.option);
  if (attribute.type == MNG_OBJ_META_TYPE_ULONG) {
    int32_t number = static_cast<int32_t>(value.number());
    std::string prompt = EditorPrompt(attribute.key_name, std::to_string(number), "(int)");
    if (ReadDecimal(prompt.c_str(), &number) != 0) return 0;
    uint32_t stored = static_cast<uint32_t>(number);
    return DSetObjMetadata(changes, option, &stored, sizeof stored, 0);
  }
  if (IsBooleanType(attribute.type)) {
    std::string prompt = EditorPrompt(attribute.key_name, value.flag() ? "yes" : "no", "(y/n)");
    int answer = AskYesNo(prompt.c_str());
    if (answer == 2) return 0;
    if (attribute.type == MNG_OBJ_META_TYPE_BOOL) {
      uint8_t flag = static_cast<uint8_t>(answer);
      return DSetObjMetadata(changes, option, &flag, sizeof flag, 0);
    }
    uint32_t flag = static_cast<uint32_t>(answer);
    return DSetObjMetadata(changes, option, &flag, sizeof flag, 0);
  }
  if (attribute.type != MNG_OBJ_META_TYPE_STRING) return 0;
  const bool hex = IsHexAttribute(attribute.option);
  std::string prompt = EditorPrompt(attribute.key_name, value.text(), hex ? "(hex)" : "(string)");
  char text[1024];
  for (int attempt = 1;; ++attempt) {
    std::memset(text, 0, sizeof text);
    if (ReadInputLine(prompt.c_str(), text, sizeof text) != 0) return 0;
    if (!hex || IsHexText(text)) break;
    std::fflush(stdout);
    std::fprintf(stderr, "\n%50s\n\n", "Invalid input. Must be hexadecimal characters(0-9 or A-F).");
    if (attempt == kHexAttempts) return 1;
  }
  return DSetObjMetadata(changes, option, text, static_cast<uint32_t>(std::strlen(text) + 1), 0);
}

int32_t EditObjectMetadata(HSESSIONCTX session, const char* name, int width) {
  HOBJMETACTX current = nullptr;
  HOBJMETACTX changes = nullptr;
  struct Release {
    HOBJMETACTX* a;
    HOBJMETACTX* b;
    ~Release() {
      DDestroyObjMetadata(a, 0);
      DDestroyObjMetadata(b, 0);
    }
  } release{&current, &changes};
  if (int32_t rv = DManageObjMetadata(session, MNG_OBJ_META_READ, name, nullptr, &current, 0); rv != 0) return rv;
  int32_t count = 0;
  const OBJ_META_ATTRIBUTE* list = DGetObjMetadataTypeInfoList(&count);
  uint32_t alg_id = 0;
  if (int32_t rv = GetKeyInfo(session, name, &alg_id); rv != 0) return rv;
  if (int32_t rv = DCreateObjMetadata(&changes, 0); rv != 0) return rv;

  std::printf("\n\n%*s\n\n", width, "Press ENTER to skip option   ");
  for (int32_t i = 0; i < count; ++i) {
    if (!IsEditable(list[i].option, alg_id)) continue;
    int32_t rv = EditAttribute(list[i], current, changes);
    if (rv == 1) return 0;  // nothing is stored after three answers that were not hexadecimal
    if (rv != 0) return rv;
  }
  return DManageObjMetadata(session, MNG_OBJ_META_UPDATE, name, changes, nullptr, 0);
}

int32_t AttributesHandler(HSESSIONCTX session, MenuItem* item) {
  char name[50] = {};
  for (;;) {
    PrintScreenHead(item);
    if (name[0] == '\0') {
      if (ReadObjectName("Name (HSM) : ", name, sizeof name) != 0) return 1;
    } else {
      std::printf("%s%s\n", "Name (HSM) : ", name);
    }
    HKEYCTX key = nullptr;
    if (int32_t rv = DGetUserKey(session, name, 0, &key); rv != 0) {
      PrintLibError("Error accessing key.", rv);
      return rv;
    }
    struct Release {
      HKEYCTX* key;
      ~Release() { DDestroyKey(key, 0); }
    } release{&key};
    PrintKeyFlags(session, name, kFlagsWidth);
    PrintSp80057Info(session, name, kFlagsWidth);
    PrintKeyTypeInfo(session, name, kFlagsWidth);
    uint32_t blocked = 0;
    if (int32_t rv = GetKeyInfo(session, name, nullptr, nullptr, nullptr, nullptr, &blocked); rv != 0) return rv;
    std::printf("\n");
    const bool metadata = Options().fw_object_metadata;
    if (metadata) PrintObjectMetadata(session, name, kMetadataWidth);

    std::printf("\n%s\n", "Change: ");
    const char* toggle = blocked == 1 ? "Unblock" : "Block";
    if (metadata) {
      std::printf(" 1 - %s\n 2 - %s\n 0 - %s\n", toggle, "Edit Metadata", "Main Menu");
    } else {
      std::printf(" 1 - %s\n 0 - %s\n", toggle, "Main Menu");
    }
    std::printf("%s : ", "Option");
    int option = 0;
    if (int rv = ReadOptionNumber(0, metadata ? 2 : 1, &option); rv != 0) {
      PrintCancelled();
      return rv;
    }
    if (option == 0) return 0;
    if (option == 1) ToggleObjectBlock(key, item, name, blocked);
    if (option == 2) EditObjectMetadata(session, name, kEditorWidth);
    WaitForEnter();
  }
}

}  // namespace

REGISTER_CONSOLE_HANDLER("objects.attributes", AttributesHandler);

}  // namespace kelcon
