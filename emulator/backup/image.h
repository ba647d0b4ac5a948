// Backup images: the whole state of the HSM (requests 13, 14 and 58) or one object (59 and 60), sealed under
// a key derived from the backup PIN and bound to the instance's master key. The layout is in
// docs/emulator.md ("Backup and restore").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hsmemu {
class Emulator;
}

namespace hsmemu::backup {

enum class ImageKind : uint8_t { kWholeState = 1, kObject = 2 };

inline constexpr size_t kImageHeaderSize = 8;
inline constexpr size_t kMinPin = 8, kMaxPin = 32;

// Seals `plain` into an image for this instance. Throws std::runtime_error when OpenSSL fails.
std::vector<uint8_t> Seal(Emulator& emu, ImageKind kind, const std::string& pin, const std::string& plain);

// Checks the 8-byte header against the size the client announced for the whole image: 0 when they agree
// and the size is within `max_size`, else the HSM code to answer (5026).
int32_t CheckHeader(const uint8_t* header, uint64_t announced_size, uint64_t max_size);

// Opens an image made by Seal: 0 with the plain content, or the HSM code: 5026 for a header that does not
// describe the image, 5027 for a damaged image or one of another kind, 5306 for an image of another master
// key, 5028 for a PIN of the wrong length or not the one it was made with.
int32_t Open(Emulator& emu, ImageKind kind, const std::string& pin, const std::vector<uint8_t>& image,
             std::string* plain);

}  // namespace hsmemu::backup
