// The SPB identity of participants as the HSM keeps it: what a certificate says (ISPB, CA code, serial),
// the names of the map objects that tie a participant's key to its certificate, and reading those maps.
//
// Maps are long map objects (kind 125) whose value is {int32 key type, key name[50], int32 certificate
// type, certificate name[50]}. A certificate's map is named by the upper-case hex MD5 of its CA code (two
// hex digits) and its serial (32 hex digits, "0"-padded); a participant's active map by its ISPB, or
// "ISPB_DOMAIN" ("@" becomes "_"), each behind "user/" when the objects live in another user's space.
#pragma once

#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "objects/store.h"

namespace hsmemu {
class Session;
}

namespace hsmemu::spb {

inline constexpr uint8_t kUnknownCa = 0x17;
inline constexpr size_t kNameField = 50;
inline constexpr size_t kMapValueSize = 108;

// The participant's ISPB in the subject ("ISPB-" and eight digits: kind 1; a unit of eight digits:
// kind 2). Empty when none.
std::string CertIspb(const X509* cert, int* kind);
// The CA code by the issuer's "CSPB-<n>" unit, else for kind 2 the authority key identifier of a known
// CA, else kUnknownCa.
uint8_t CertCaCode(const X509* cert, int kind);
// The serial as 32 upper-case hex digits ("0"-padded); empty when it has more than 32 digits or is negative.
std::string CertSerial32(const X509* cert);
// The name of a certificate's map: MD5 hex of "%02X" CA and the 32-digit serial.
std::string CaSnMapName(uint8_t ca, const std::string& serial32);

struct MapValue {
  std::string key;   // empty: the map names no key
  std::string cert;
};
std::vector<uint8_t> EncodeMap(const MapValue& value, uint32_t key_type);
// The map `name` as the caller sees it; nullopt when it does not exist (other refusals are thrown).
std::optional<MapValue> FindMap(Session& session, const std::string& name);
// Creates or replaces the map `name` in the caller's view.
void PutMap(Session& session, const std::string& name, const MapValue& value, uint32_t key_type);

// True when a 50-byte name field is the "no participant" fill: 49 bytes 0xAA and a zero byte.
bool IsNoName(std::span<const uint8_t> field);

}  // namespace hsmemu::spb
