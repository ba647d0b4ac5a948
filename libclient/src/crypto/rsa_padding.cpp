// PKCS #1 v1.5 block building and removal, and the DDoRSAPadding export.
#include "crypto/rsa_padding.h"

#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

// DER prefixes of DigestInfo (RFC 8017, section 9.2, note 1).
constexpr uint8_t kPrefixMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
// This prefix has 15 bytes and the SHA-2 ones 19, so the room left for padding depends on the hash
// kind as well as on the digest length.
constexpr uint8_t kPrefixSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t kPrefixSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t kPrefixSha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr uint8_t kPrefixSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
constexpr uint8_t kPrefixSha224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};

// Random bytes none of which is zero.
bool RandomNonZero(uint8_t *out, size_t n) {
  // Zero bytes are dropped and the rest packed together, with fresh chunks drawn until n bytes are
  // filled. A zero in type 2 padding would be taken for the separator by UndoRSAPadding and cut
  // the block in the wrong place.
  size_t filled = 0;
  uint8_t chunk[64];
  while (filled < n) {
    if (RAND_bytes(chunk, sizeof(chunk)) != 1) return false;
    for (size_t i = 0; i < sizeof(chunk) && filled < n; ++i) {
      if (chunk[i] != 0) out[filled++] = chunk[i];
    }
  }
  Wipe(chunk, sizeof(chunk));
  return true;
}

}  // namespace

// The pointer refers to static tables, so the caller must not free it. A kind without a prefix is
// not an error: the result is null with length 0, and padding goes on without a DigestInfo.
// `prefix_len` may be null.
const uint8_t *DigestInfoPrefix(uint32_t hash_kind, uint32_t *prefix_len) {
  const uint8_t *p = nullptr;
  uint32_t n = 0;
  switch (hash_kind) {
    case 2: p = kPrefixMd5; n = sizeof(kPrefixMd5); break;
    case 3: p = kPrefixSha1; n = sizeof(kPrefixSha1); break;
    case 4: p = kPrefixSha256; n = sizeof(kPrefixSha256); break;
    case 5: p = kPrefixSha384; n = sizeof(kPrefixSha384); break;
    case 6: p = kPrefixSha512; n = sizeof(kPrefixSha512); break;
    case 7: p = kPrefixSha224; n = sizeof(kPrefixSha224); break;
    default: break;
  }
  if (prefix_len) *prefix_len = n;
  return p;
}

// An algorithm outside the list maps to 0, which makes DoRSAPadding leave the prefix out instead
// of failing, so callers must reject unsuitable algorithms themselves.
uint32_t MapSignHashAlg(uint32_t hash_alg) {
  switch (hash_alg) {
    case ALG_MD5: return 2;
    case ALG_SHA1: return 3;
    case ALG_SHA2_256: return 4;
    case ALG_SHA2_384: return 5;
    case ALG_SHA2_512: return 6;
    case ALG_SHA2_224: return 7;
    default: return 0;
  }
}

bool DoRSAPadding(int block_type, uint8_t *out, const uint8_t *data, uint32_t data_len, uint32_t k,
                  uint32_t hash_kind) {
  if (!out || (!data && data_len)) return false;
  uint32_t prefix_len = 0;
  const uint8_t *prefix = DigestInfoPrefix(hash_kind, &prefix_len);
  // Added in 64 bits, so that a data_len near the 32-bit limit cannot wrap and pass the size test.
  const uint64_t d = static_cast<uint64_t>(data_len) + prefix_len;
  // Type 0 needs 3 bytes, for the leading zero, the type and the separator; the other types add 8
  // padding bytes to that.
  const uint64_t room = block_type == kBlockType0 ? 3 : 11;
  if (k < room || d > k - room) return false;

  // Built aside: the caller's data may lie inside the output block.
  std::vector<uint8_t> block(k);
  // With k = 256 and a 32-byte SHA-256 hash, d is 19 + 32 = 51 and sep is 204: padding fills 2 to
  // 203, the prefix 205 to 223 and the hash 224 to 255. The size test keeps sep at 2 or more, so
  // sep - 2 below cannot go negative.
  const uint32_t sep = k - static_cast<uint32_t>(d) - 1;  // index of the 0x00 separator
  block[0] = 0x00;
  block[1] = static_cast<uint8_t>(block_type);
  switch (block_type) {
    case kBlockType1: memset(&block[2], 0xFF, sep - 2); break;
    case kBlockType2:
      if (!RandomNonZero(&block[2], sep - 2)) {
        Wipe(block.data(), block.size());
        return false;
      }
      break;
    // Type 0 pads with zeros, so its separator looks the same as its padding. A message that
    // starts with zero bytes therefore loses them when UndoRSAPadding skips the run.
    default: memset(&block[2], 0x00, sep - 2); break;
  }
  block[sep] = 0x00;
  if (prefix_len) memcpy(&block[sep + 1], prefix, prefix_len);
  if (data_len) memcpy(&block[sep + 1 + prefix_len], data, data_len);
  memcpy(out, block.data(), k);
  Wipe(block.data(), block.size());
  return true;
}

bool UndoRSAPadding(const SESSION_CTX *session, int block_type, uint8_t *data, uint32_t *data_len,
                    uint32_t hash_kind) {
  // Two bytes are the least that allows the leading zero and the type byte to be read.
  if (!data || !data_len || *data_len < 2) {
    QLOG_ERROR(session, "Invalid data length.", D_BAD_DATA, nullptr);
    return false;
  }
  const uint32_t n = *data_len;
  if (data[0] != 0x00) {
    QLOG_ERROR(session, "Invalid first byte.", D_BAD_DATA, nullptr);
    return false;
  }
  // For another block type the type byte is not compared, and the switch below keeps the whole
  // block as the message, with start at 0.
  const bool known_type = block_type == kBlockType0 || block_type == kBlockType1 || block_type == kBlockType2;
  if (known_type && data[1] != block_type) {
    QLOG_ERROR(session, "Invalid padding type.", D_BAD_DATA, "block_type=%d found=%u", block_type, data[1]);
    return false;
  }

  uint32_t start = 0;  // first byte of the message
  switch (block_type) {
    case kBlockType0: {
      // Has no error exit of its own: a block of nothing but zeros runs i up to n, and the
      // empty-message test after the switch refuses it.
      uint32_t i = 2;
      while (i < n && data[i] == 0x00) ++i;
      start = i;
      break;
    }
    case kBlockType1: {
      uint32_t i = 2;
      while (i < n && data[i] == 0xFF) ++i;
      // The run reached the end without a separator. This test must precede the read of data[i],
      // which would lie outside the block.
      if (i >= n) {
        QLOG_ERROR(session, "Failed to undo PKCS1_v15_TYPE_1 padding.", D_BAD_DATA, nullptr);
        return false;
      }
      if (data[i] != 0x00) {
        QLOG_ERROR(session, "Failed to undo PKCS1_v15_TYPE_1 padding. Byte must be zero.", D_BAD_DATA, nullptr);
        return false;
      }
      // i is below n here, so start is at most n and n - start cannot wrap in the prefix test. In
      // a 256-byte SHA-256 block start is 205, then 224 after the prefix, which leaves the 32 hash
      // bytes.
      start = i + 1;
      uint32_t prefix_len = 0;
      const uint8_t *prefix = DigestInfoPrefix(hash_kind, &prefix_len);
      if (prefix_len) {
        // The prefix names the hash algorithm: a block made for another algorithm is refused.
        if (n - start < prefix_len || memcmp(data + start, prefix, prefix_len) != 0) {
          QLOG_ERROR(session, "Invalid DigestInfo prefix.", D_BAD_DATA, "hash_kind=%u", hash_kind);
          return false;
        }
        start += prefix_len;
      }
      break;
    }
    case kBlockType2: {
      // The padding is random, so the first zero byte after the type is the separator; zero bytes
      // later in the block belong to the message.
      uint32_t i = 2;
      while (i < n && data[i] != 0x00) ++i;
      if (i >= n) {
        QLOG_ERROR(session, "Failed to undo PKCS1_v15_TYPE_2 padding.", D_BAD_DATA, nullptr);
        return false;
      }
      start = i + 1;
      break;
    }
    default: start = 0; break;
  }
  // An empty message counts as a failure, so a block that DoRSAPadding built from zero data bytes
  // cannot be undone.
  if (start >= n) {
    QLOG_ERROR(session, "Empty message after padding removal.", D_BAD_DATA, nullptr);
    return false;
  }
  // Source and target overlap whenever the message is longer than the padding, hence memmove.
  // Bytes behind the new length keep their old values.
  memmove(data, data + start, n - start);
  *data_len = n - start;
  return true;
}

}  // namespace qelvo

// Returns 1 on success and 0 on failure, the reverse of the exports that return 0 for success.
// `data_len` is only read, since the output is block_len bytes long. A null `data` is accepted
// with a length of 0.
extern "C" DAPI int32_t DDoRSAPadding(HSESSIONCTX session, uint32_t block_type, uint8_t *out,
                                      const uint8_t *data, const uint32_t *data_len, uint32_t block_len,
                                      uint32_t hash_kind) {
  qelvo::ExportScope scope(
      QLOG_SITE, session, "session_ptr=%p block_type=%u out_ptr=%p data_ptr=%p data_len=%d block_len=%u hash_kind=%u",
      static_cast<void *>(session), block_type, static_cast<void *>(out), static_cast<const void *>(data),
      data_len ? static_cast<int>(*data_len) : -1, block_len, hash_kind);
  int32_t rv = 0;
  if (!out) {
    QLOG_ERROR(session, "Output buffer cannot be NULL.", 0, nullptr);
  } else if (!data_len || block_type > 2) {
    QLOG_ERROR(session, "Invalid parameter.", 0, "block_type=%u", block_type);
  } else if (!qelvo::DoRSAPadding(static_cast<int>(block_type), out, data, *data_len, block_len, hash_kind)) {
    QLOG_ERROR(session, "Data does not fit the block.", 0, "data_len=%u block_len=%u", *data_len, block_len);
  } else {
    rv = 1;
  }
  return scope.Exit(rv);
}
