// The object store's hook into the metadata module, kept free of JSON types so that every file that
// includes the store stays light.
#pragma once

#include <string>

namespace hsmemu::objects {
struct Object;
}

namespace hsmemu::metadata {

// The metadata set of an object (members the HSM derives from the object, members clients stored).
struct MetadataSet;

// Called by the store for every object that enters it (Insert and Put): fills the members the HSM owns
// from the object itself and keeps the stored members the object already carries.
void OnInsert(objects::Object& object);

// The stored members as JSON text for the state file ("" when there are none), and back. SetStoredText
// throws std::runtime_error for text that is not a JSON object.
std::string StoredText(const objects::Object& object);
void SetStoredText(objects::Object& object, const std::string& text);

}  // namespace hsmemu::metadata
