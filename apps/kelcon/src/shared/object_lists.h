// The list printers of the key and object screens: the object list and the PKCS #11 map list (handed to
// the library as list callbacks), and the two trust tables of a user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qelvolib.h"

namespace kelcon {

// Context of PrintObjectEntry and PrintPkcs11MapEntry. The names arrive first; the rows are read and
// printed at the final call, once the list has ended and the session is free for other requests.
// `status` keeps the code of the last row that could not be read.
struct ObjectListContext {
  HSESSIONCTX session = nullptr;
  int32_t status = 0;
  std::vector<std::string> names;
};
void PrintObjectEntry(const char* name, void* context, int32_t is_final);
void PrintPkcs11MapEntry(const char* name, void* context, int32_t is_final);

// One object row of the list: its type, flags and label (the label only from firmware 3.9.0.0).
struct ObjectRow {
  std::string name;
  uint32_t alg_id = 0;
  std::string type;
  uint32_t key_length = 0;
  uint32_t not_exportable = 0;  // DKP_READ_LOCK
  uint32_t not_temporary = 0;   // DKP_TEMPORARY_KEY
  uint32_t encrypted = 0;       // DKP_ENCRYPTED
  std::string label;
};
// 0 or the first failure.
int32_t LoadObjectInfo(HSESSIONCTX session, ObjectRow* row);

// A PKCS #11 map row: its target object and label ("n/a" for a map that cannot be read; a label of 11
// characters or more is cut to 6 and "...").
struct Pkcs11MapRow {
  std::string name;
  std::string target;
  std::string label;
};
void LoadPkcs11MapInfo(HSESSIONCTX session, Pkcs11MapRow* row);

// The users who trust `user` ("Truster") and those it trusts ("Trustee"), with their Create, Delete,
// Read and Update rights. The result of the library's list.
int32_t PrintTrustersTable(HSESSIONCTX session, const char* user);
int32_t PrintTrusteesTable(HSESSIONCTX session, const char* user);

}  // namespace kelcon
