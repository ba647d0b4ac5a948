// The card-payment primitives of the emulator: DES and triple DES on 8-byte blocks, key check values,
// ISO/IEC 9797-1 MACs, decimalisation, ISO 9564 PIN blocks, IBM 3624 PINs and offsets, Visa PVV and CVV,
// EMV key derivations and ANSI X9.24-1 DUKPT. All published algorithms, built on OpenSSL's triple DES
// (single DES is triple DES with three equal keys), so that outside tools can check every result.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hsmemu::pay {

using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, 8>;

// ---- DES family: keys of 8 (DES), 16 (two-key 3DES, K1 K2 K1) or 24 bytes (three-key 3DES).
bool IsDesKeyLength(size_t n);
Block DesEncrypt(std::span<const uint8_t> key, const Block& in);
Block DesDecrypt(std::span<const uint8_t> key, const Block& in);
// ECB over whole blocks (data a multiple of 8 bytes).
Bytes EcbEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes EcbDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> data);
// CBC with a zero IV over whole blocks.
Bytes CbcEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> data);
// The encryption of eight zero bytes: the first 3 bytes are the usual key check value.
Block CheckValue(std::span<const uint8_t> key);
Block Xor(const Block& a, const Block& b);
Block ToBlock(std::span<const uint8_t> bytes);  // the first 8 bytes (zero-filled when shorter)
void SetOddParity(std::span<uint8_t> key);

// ISO/IEC 9797-1 padding method 2: 80, then zeros up to a multiple of 8 (always at least one byte).
Bytes PadMethod2(std::span<const uint8_t> data);
// ISO/IEC 9797-1 MAC with padding method 2: algorithm 1 (CBC-MAC under the key's first 8 bytes) or
// algorithm 3 (the retail MAC: algorithm 1 under K1, last block finished with decrypt K2, encrypt K1).
Block MacAlg1(std::span<const uint8_t> key, std::span<const uint8_t> data);
Block MacAlg3(std::span<const uint8_t> key16, std::span<const uint8_t> data);

// ---- Digit texts
bool AllDigits(std::string_view text);
// Hex digits (upper case) of bytes, and bytes of hex digits (even count, 0-9 A-F).
std::string HexDigits(std::span<const uint8_t> bytes);
Bytes PackHex(std::string_view digits);
// The hex digits of `block` through a 16-digit decimalisation table ("0123456789012345").
std::string Decimalise(const Block& block, std::string_view table);
// Visa's decimalisation: the decimal digits in order, then the digits A-F minus 10, first `n` of them.
std::string VisaDecimalise(const Block& block, size_t n);

// ---- PAN and PIN checks: a PAN of 12 to 19 digits, a PIN of 4 to 12 digits. Throw Refusal(5021).
void CheckPan(std::string_view pan);
void CheckPin(std::string_view pin);

// ---- ISO 9564 PIN blocks, formats 0, 1, 2 and 3. Formats 0 and 3 are bound to the PAN (its 12 digits
// left of the check digit). Making a block of another format throws Refusal(5008); a clear block that does
// not have its format's form (control digit, PIN length, digits, fill) throws Refusal(5105).
bool IsPinBlockFormat(int format);
Block MakePinBlock(int format, std::string_view pin, std::string_view pan);
std::string ReadPinBlock(int format, const Block& clear, std::string_view pan);

// ---- IBM 3624: the natural PIN of `length` digits (validation data: the PAN's first 16 digits, padded
// with F on the right) and the offset of a customer PIN against it (digit-wise difference modulo 10).
std::string NaturalPin(std::span<const uint8_t> pgk, std::string_view pan, size_t length, std::string_view table);
std::string PinOffset(std::string_view natural, std::string_view pin);
std::string PinFromOffset(std::string_view natural, std::string_view offset);

// ---- Visa PIN verification value (4 digits) and card verification value (3 digits).
std::string VisaPvv(std::span<const uint8_t> pvk, std::string_view pan, unsigned pvki, std::string_view pin);
std::string VisaCvv(std::span<const uint8_t> cvk16, std::string_view pan, std::string_view expiry,
                    std::string_view service_code);

// ---- EMV key derivation.
// ICC master key by Option A: Y = the rightmost 16 digits of PAN || PSN (zero-padded on the left),
// Z = 3DES(IMK, Y) || 3DES(IMK, Y xor FF..FF), odd parity. `psn` is two decimal digits.
Bytes IccMasterKey(std::span<const uint8_t> imk16, std::string_view pan, std::string_view psn);
// The EMV common session key: 3DES(MK, R with byte 2 = F0) || 3DES(MK, R with byte 2 = 0F), odd parity.
Bytes CommonSessionKey(std::span<const uint8_t> mk16, const Block& r);

// ---- ANSI X9.24-1 triple-DES DUKPT: the initial key from the BDK and the 10-byte key serial number
// (counter bits cleared), then the key of the KSN's transaction counter.
Bytes DukptInitialKey(std::span<const uint8_t> bdk16, std::span<const uint8_t> ksn10);
Bytes DukptTransactionKey(std::span<const uint8_t> bdk16, std::span<const uint8_t> ksn10);

void Cleanse(void* p, size_t n);

}  // namespace hsmemu::pay
