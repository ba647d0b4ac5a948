/*
 * Moves data between the client library's callbacks and the records that the caller passes as
 * context. Each callback casts context to one fixed type, so the wrapper must pair it with the
 * right record. Sinks add each block to what came before, and sources resume from the stored
 * position, so a record serves one transfer at a time.
 */
#include "core/device/callbacks.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace fennik {
namespace {

void Append(StagingRecord &record, const uint8_t *data, int32_t count) {
  if (count <= 0) return;
  // The inner min keeps the subtraction from wrapping. With 32000 bytes held and 1000 arriving,
  // room is 768: those are kept and the record is marked overflowed.
  const size_t room = StagingRecord::kCapacity - std::min(StagingRecord::kCapacity, record.bytes.size());
  const size_t take = std::min(room, static_cast<size_t>(count));
  record.bytes.insert(record.bytes.end(), data, data + take);
  if (take < static_cast<size_t>(count)) record.overflowed = true;
}

// On entry *count is the room in buffer, on return the bytes put there. A source of 10 bytes read
// with room for 4 gives 4, 4 and 2, the last with *is_final set; an empty source gives 0 and is
// final at once. The position must not start past length, or left would wrap.
int32_t HandOver(uint8_t *buffer, uint32_t *count, void *context, int32_t *is_final) {
  auto *source = static_cast<SourceRecord *>(context);
  const size_t left = source->length - source->position;
  const size_t take = std::min<size_t>(*count, left);
  if (take > 0) std::memcpy(buffer, source->data + source->position, take);
  source->position += take;
  *count = static_cast<uint32_t>(take);
  *is_final = source->position == source->length ? 1 : 0;
  return 0;
}

}  // namespace

extern "C" {

void OnListUser(const char *name, void *context, int32_t is_final) {
  // A call marked final only ends the list; a name that came with it would not be added.
  if (is_final != 0 || name == nullptr) return;
  if (std::strcmp(name, "master") == 0 || std::strcmp(name, "fennikpuk") == 0) return;
  static_cast<NameList *>(context)->emplace_back(name);
}

void OnListObject(const char *name, void *context, int32_t is_final) {
  if (is_final != 0 || name == nullptr) return;
  static_cast<NameList *>(context)->emplace_back(name);
}

void OnListUserTrust(const char *user, int32_t trust, void *context, int32_t is_final) {
  // The test looks at the low four bits alone: 0x10 is left out, 0x12 is listed.
  if (is_final != 0 || user == nullptr || (trust & 0x0F) == 0) return;
  static_cast<NameList *>(context)->emplace_back(user);
}

int32_t OnReadFileToStaging(const uint8_t *data, int32_t count, void *context, int32_t) {
  Append(*static_cast<StagingRecord *>(context), data, count);
  // Overflow is not reported to the library: the result is 0 and the read goes on, so the caller
  // must look at overflowed afterwards.
  return 0;
}

int32_t OnReadFileAppend64K(const uint8_t *data, int32_t count, void *context, int32_t) {
  Append(*static_cast<StagingRecord *>(context), data, count);
  return 0;
}

int32_t OnReadFileAppendText(const uint8_t *data, int32_t count, void *context, int32_t is_last) {
  auto *sink = static_cast<TextSink *>(context);
  // Without room even for the NUL nothing can be written, and capacity - 1 below would wrap.
  if (sink->capacity == 0) return 0;
  // One byte is kept for the NUL: capacity 8 with offset 5 leaves room for 2. What does not fit is
  // dropped without a mark.
  const size_t room = sink->capacity - 1 - std::min(sink->capacity - 1, sink->offset);
  const size_t take = std::min(room, static_cast<size_t>(std::max(count, 0)));
  if (take > 0) std::memcpy(sink->buffer + sink->offset, data, take);
  sink->offset += take;
  sink->buffer[sink->offset] = '\0';
  // The next read then starts at the front of the buffer, so the text's length must come from its
  // NUL and not from offset.
  if (is_last != 0) sink->offset = 0;
  return 0;
}

int32_t OnReadFileToStream(const uint8_t *data, int32_t count, void *context, int32_t) {
  auto *bytes = static_cast<std::string *>(context);
  // This sink has no size limit. The test matters because a negative count would turn into a huge
  // size_t.
  if (count > 0) bytes->append(reinterpret_cast<const char *>(data), static_cast<size_t>(count));
  return 0;
}

int32_t OnWriteFileFromStaging(uint8_t *buffer, uint32_t *count, void *context, int32_t *is_final) {
  return HandOver(buffer, count, context, is_final);
}

int32_t OnWriteFileFromBuffer(uint8_t *buffer, uint32_t *count, void *context, int32_t *is_final) {
  return HandOver(buffer, count, context, is_final);
}

int32_t OnWriteFileFromText(uint8_t *buffer, uint32_t *count, void *context, int32_t *is_final) {
  return HandOver(buffer, count, context, is_final);
}

}  // extern "C"

}  // namespace fennik
