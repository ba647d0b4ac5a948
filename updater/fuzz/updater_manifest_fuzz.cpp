// The updater's manifest as it arrives: its first line read from the downloaded copy, the offer read from it,
// checked and compared with a recorded version; and the package's signature, as the server sends it, checked
// against a publisher key. Input: the first byte chooses the reading (even: the manifest, whose file is the
// rest; odd: a signature, whose length is the next byte, then the signature, then the package). The file is
// one in memory, read through its path like the downloaded copy.
// fuzz-smoke runs: 30000
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "offer.h"
#include "publisher_key.h"

namespace {

// A publisher key of the fuzz program's own (the signatures of the input are checked against it).
constexpr const char *kPublisherKey = "MCowBQYDK2VwAyEAivlTY/yJ+wrBMhb+AOP0rBYndhJm+3G6y7CKvXZv074=";

// The file of one input, in memory: its descriptor, and a path that opens it.
int File() {
  static const int fd = memfd_create("updater_fuzz", MFD_CLOEXEC);
  return fd;
}
bool Fill(std::string_view bytes) {
  return ftruncate(File(), 0) == 0 &&
         pwrite(File(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
         lseek(File(), 0, SEEK_SET) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || File() < 0) return 0;
  const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (!Fill(rest)) return 0;
    if (auto line = ridadize::ReadFirstLine("/proc/self/fd/" + std::to_string(File()))) {
      const ridadize::Offer offer = ridadize::ParseManifestLine(*line);
      if (ridadize::IsUsableOffer(offer)) {
        ridadize::VersionTriple recorded{ridadize::DecimalValue(*line), ridadize::DecimalValue(offer.arquivo), 0};
        ridadize::IsOfferNewer(offer, recorded);
      }
    }
    return 0;
  }
  static qelvo::ossl::PkeyPtr publisher = ridadize::LoadPublisherKey(kPublisherKey);
  const size_t length = rest.empty() ? 0 : std::min<size_t>(static_cast<uint8_t>(rest[0]), rest.size() - 1);
  const std::string_view signature = std::string_view(rest).substr(rest.empty() ? 0 : 1, length);
  if (Fill(std::string_view(rest).substr(rest.empty() ? 0 : 1 + length))) {
    ridadize::IsSignedByPublisher(File(), signature, publisher.get());
  }
  return 0;
}
