// Object, PKCS #11 map and trust lists.
#include "shared/object_lists.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "options.h"
#include "shared/alg_names.h"

namespace kelcon {

namespace {

// Prints the object, PKCS #11 map and trust lists as tables with fixed columns. The object and map
// callbacks collect names while the library is listing, then read and print the rows at the final
// call, using the session in their shared context. The trust callback has no further requests to
// make, so it prints each user at once. A row that cannot be read is shown with placeholder values
// and does not end the list.
const std::string kRule80(80, '=');
const std::string kRule79(79, '=');

int32_t GetU32(HKEYCTX key, uint32_t param, uint32_t* value) {
  uint32_t len = sizeof *value;
  return DGetKeyParam(key, param, value, &len, 0);
}

// The fixed-size fields may be filled to the last byte without a terminator, so the search for the
// end stops at size.
std::string TextOfField(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

void PrintTrustEntry(const char* user_id, int32_t trust, void*, int32_t is_final) {
  if (is_final) return;
  // trust is a bit mask with one bit per right. A user with just the create and read bits gets
  // "yes", "no", "yes", "no".
  auto yes = [trust](int32_t bit) { return (trust & bit) != 0 ? "yes" : "no"; };
  std::printf("%-39s%-10s%-10s%-10s%-10s\n", user_id, yes(ACL_OBJ_CREATE), yes(ACL_OBJ_DELETE), yes(ACL_OBJ_READ),
              yes(ACL_OBJ_UPDATE));
}

int32_t PrintTrustTable(HSESSIONCTX session, const char* user, const char* column, uint8_t direction) {
  // The widths repeat those in PrintTrustEntry and must change together with them. 39 and four
  // times 10 make 79, the length of the rule.
  std::printf("%-39s%-10s%-10s%-10s%-10s\n", column, "Create", "Delete", "Read", "Update");
  std::printf("%s\n", kRule79.c_str());
  return DListUserTrusts(session, user, direction, PrintTrustEntry, nullptr);
}

}  // namespace

// The caller sets row->name beforehand. Type, label and the three flags are cleared first, so a
// failed open does not leave those of an earlier object.
int32_t LoadObjectInfo(HSESSIONCTX session, ObjectRow* row) {
  row->type.clear();
  row->label.clear();
  row->not_exportable = row->not_temporary = row->encrypted = 0;
  HKEYCTX key = nullptr;
  int32_t rv = DGetUserKey(session, row->name.c_str(), 0, &key);
  if (rv != 0) return rv;
  if ((rv = GetU32(key, DKP_ALGID, &row->alg_id)) == 0) {
    row->type = AlgIdToName(row->alg_id);
    // The chain stops at the first failing request, and rv keeps that code for the caller.
    if ((rv = GetU32(key, DKP_KEYLEN, &row->key_length)) == 0 &&
        (rv = GetU32(key, DKP_READ_LOCK, &row->not_exportable)) == 0 &&
        (rv = GetU32(key, DKP_ENCRYPTED, &row->encrypted)) == 0) {
      rv = GetU32(key, DKP_TEMPORARY_KEY, &row->not_temporary);
    }
  }
  // Metadata is asked for only when the flags were read and the firmware option allows it. Failing
  // to open it fails the row, whereas a missing label does not.
  if (rv == 0 && Options().fw_object_metadata) {
    HOBJMETACTX meta = nullptr;
    rv = DManageObjMetadata(session, MNG_OBJ_META_READ, row->name.c_str(), nullptr, &meta, 0);
    if (rv == 0) {
      char label[1024] = {};
      uint32_t len = sizeof label - 1;
      // An object without a label shows an empty one.
      if (DGetObjMetadata(meta, OBJ_META_CKA_LABEL, label, &len, 0) == 0) row->label.assign(label, strnlen(label, len));
      DDestroyObjMetadata(&meta, 0);
    }
  }
  // The key stays open during the metadata step, and the paths that opened it meet here for its
  // release.
  DDestroyKey(&key, 0);
  return rv;
}

void PrintObjectEntry(const char* name, void* context, int32_t is_final) {
  auto* list = static_cast<ObjectListContext*>(context);
  if (!is_final) {
    list->names.emplace_back(name != nullptr ? name : "");
    return;
  }
  std::printf("%-41s %-20s %-1s %-1s %-12s\n", "Name", "Type", "T", "E", "Label");
  std::printf("%s\n", kRule80.c_str());
  int count = 0;
  for (const std::string& object : list->names) {
    ObjectRow row;
    row.name = object;
    if (int32_t rv = LoadObjectInfo(list->session, &row); rv != 0) {
      // "error", the code and eight blanks stand in for the type column: with a four-character
      // code they take 20 places, so the columns after it stay aligned.
      std::printf("%-41s %-s (%d)%8s %-1s %-1s %-12s\n", row.name.c_str(), "error", rv, "", "x", "x", "n/a");
      // Later good rows do not reset it, so a non-zero status means that at least one row failed.
      list->status = rv;
    } else {
      std::printf("%-41s %-20s %-1s %-1s %-12s\n", row.name.c_str(), row.type.c_str(),
                  row.not_temporary == 1 ? "n" : "y", row.not_exportable == 1 ? "n" : "y", row.label.c_str());
    }
    ++count;
  }
  std::printf("\n%s%d\n ", "Total of objects: ", count);
  // Emptied so that the same context can collect another list without repeating these names.
  list->names.clear();
}

void LoadPkcs11MapInfo(HSESSIONCTX session, Pkcs11MapRow* row) {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  // The length is checked before the copy, because a shorter reply would be read past its end.
  if (DGetPkcs11Map(session, row->name.c_str(), P11_BLOB, 0, &data, &len) == 0 && data != nullptr &&
      len >= sizeof(struct P11_BLOB)) {
    // P11_BLOB is also the name of the value passed to the call above; the word struct selects the
    // type.
    struct P11_BLOB blob;
    std::memcpy(&blob, data, sizeof blob);
    row->target = TextOfField(blob.target, sizeof blob.target);
    row->label = TextOfField(blob.label, sizeof blob.label);
    // "ABCDEFGHIJK" has 11 characters and becomes "ABCDEF...", which fills the 9 places of the
    // column. A label of 10 is kept whole.
    if (row->label.size() >= 11) row->label = row->label.substr(0, 6) + "...";
  } else {
    row->target = row->label = "n/a";
  }
  // Done for readable and unreadable maps alike, since a reply may have arrived and still been too
  // short.
  DFree(data);
}

void PrintPkcs11MapEntry(const char* name, void* context, int32_t is_final) {
  auto* list = static_cast<ObjectListContext*>(context);
  if (!is_final) {
    list->names.emplace_back(name != nullptr ? name : "");
    return;
  }
  std::printf("%-34s %-34s %-9s\n", "Name", "Target", "CKA_LABEL");
  std::printf("%s\n", kRule80.c_str());
  int count = 0;
  for (const std::string& map : list->names) {
    Pkcs11MapRow row;
    row.name = map;
    LoadPkcs11MapInfo(list->session, &row);
    std::printf("%-34s %-34s %-9s\n", row.name.c_str(), row.target.c_str(), row.label.c_str());
    ++count;
  }
  std::printf("\n%s%d\n ", "Total of objects: ", count);
  list->names.clear();
}

int32_t PrintTrustersTable(HSESSIONCTX session, const char* user) {
  return PrintTrustTable(session, user, "Truster", TRUST_LIST_TRUSTERS);
}

int32_t PrintTrusteesTable(HSESSIONCTX session, const char* user) {
  return PrintTrustTable(session, user, "Trustee", TRUST_LIST_TRUSTEES);
}

}  // namespace kelcon
