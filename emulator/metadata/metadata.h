// Object metadata in the HSM: one JSON set per object (see docs/emulator.md, "Object metadata").
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "metadata/hook.h"
#include "objects/store.h"

namespace hsmemu::metadata {

using Json = nlohmann::ordered_json;

// Largest set (and request text) the HSM keeps or accepts, in bytes of JSON text.
inline constexpr size_t kMaxJson = 15360;
// Deepest nesting of values accepted in a request's text.
inline constexpr int kMaxDepth = 16;

struct MetadataSet {
  Json owned = Json::object();   // the HSM's members, except HSM_OBJ_ID (which depends on the reader)
  Json stored = Json::object();  // members clients stored, in the order they were first stored
  bool certificate = false;      // CKA_SUBJECT is the HSM's only for certificates
};

// The whole set as `shown_name` reads it (HSM_OBJ_ID is the name the reader uses for the object).
Json ReaderView(const MetadataSet& set, const std::string& shown_name);
// Compact ASCII JSON text.
std::string Text(const Json& value);
// One JSON object from request text; throws Refusal(5593) for anything else or too deep a nesting.
Json ParseObject(std::span<const uint8_t> text);
// Equality of member values as searches and changes compare them.
bool Equal(const Json& a, const Json& b);
// Whether the HSM owns the member `key` of an object (certificates own CKA_SUBJECT too).
bool IsOwned(std::string_view key, bool certificate);
// Whether `query` holds only members that `set`, read under `shown_name`, has with equal values.
bool Matches(const MetadataSet& set, const std::string& shown_name, const Json& query);

}  // namespace hsmemu::metadata
