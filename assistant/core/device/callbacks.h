// The data sources, data sinks and list callbacks the device-operation wrappers hand to the client
// library, with the records they fill.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qelvolib.h"

namespace fennik {

// A whole device object in memory: at most 32768 bytes. A sink that is given more keeps nothing past
// that and marks the record `overflowed`, so that the caller fails instead of using a cut copy.
struct StagingRecord {
  static constexpr size_t kCapacity = 32768;
  std::vector<uint8_t> bytes;
  bool overflowed = false;
};

// The bytes a data source hands over, and how far it has got.
struct SourceRecord {
  const uint8_t *data = nullptr;
  size_t length = 0;
  size_t position = 0;
};

// A text buffer of a given capacity that a sink appends to (at most capacity - 1 bytes and a NUL).
struct TextSink {
  char *buffer = nullptr;
  size_t capacity = 0;
  size_t offset = 0;
};

using NameList = std::vector<std::string>;

extern "C" {
// List callbacks: context is a NameList.
void OnListUser(const char *name, void *context, int32_t is_final);    // every user but master and fennikpuk
void OnListObject(const char *name, void *context, int32_t is_final);  // every object
void OnListUserTrust(const char *user, int32_t trust, void *context, int32_t is_final);  // any trust bit (0x0F) set

// Data sinks of DReadFile.
int32_t OnReadFileToStaging(const uint8_t *data, int32_t count, void *context, int32_t is_last);    // StagingRecord
int32_t OnReadFileAppend64K(const uint8_t *data, int32_t count, void *context, int32_t is_last);    // StagingRecord
int32_t OnReadFileAppendText(const uint8_t *data, int32_t count, void *context, int32_t is_last);   // TextSink
int32_t OnReadFileToStream(const uint8_t *data, int32_t count, void *context, int32_t is_last);     // std::string bytes

// Data sources of DWriteFile.
int32_t OnWriteFileFromStaging(uint8_t *buffer, uint32_t *count, void *context, int32_t *is_final);  // SourceRecord
int32_t OnWriteFileFromBuffer(uint8_t *buffer, uint32_t *count, void *context, int32_t *is_final);   // SourceRecord
int32_t OnWriteFileFromText(uint8_t *buffer, uint32_t *count, void *context, int32_t *is_final);     // SourceRecord
}

}  // namespace fennik
