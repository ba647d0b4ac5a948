// Numbered choices of the key and object screens: a list of texts read as a number, and the pickers
// that turn a choice into an algorithm id (hash, HMAC key type, RSA size, Edwards/Montgomery key type,
// elliptic curve).
#pragma once

#include <cstdint>

namespace kelcon {

// Prints "<title> :", the entries numbered from 1 and "Option : ", and reads the choice. True with the
// 0-based index; false (after "Operation cancelled!" on standard error) for ENTER, end of input or a
// number outside the list.
bool ChooseOption(const char* title, const char* const* texts, int count, int* index);
// As ChooseOption; *id receives ids[index].
bool ChooseMappedOption(const char* title, const char* const* texts, const uint32_t* ids, int count, uint32_t* id);

// Hash ids: ten entries on firmware with the SHA-3 hashes (4.0.0.0) unless `elliptic_curve` is set,
// otherwise the first six.
bool ChooseHashAlgorithm(uint32_t* alg_id, int elliptic_curve);
// HMAC key ids: ten entries on firmware 4.0.0.0 or later, otherwise six.
bool ChooseHmacKeyType(uint32_t* alg_id);
// The twelve RSA sizes, in the HSM's order (not sorted: 9 is 2304 bits).
bool ChooseRsaKeySize(uint32_t* alg_id);
// Ed25519, Ed448, X25519, X448.
bool ChooseEcxKeyType(uint32_t* alg_id);

// Results of ChooseEccCurve.
inline constexpr int kCurveChosen = 0;
inline constexpr int kCurveCancelled = 5;
inline constexpr int kCurveInvalid = 6;
// A curve family, then a size within it (and for Brainpool whether the curve is twisted). Prints no
// cancel message: the caller does.
int ChooseEccCurve(uint32_t* alg_id);
// The same menus as the key-creation screen draws them: no blank line before the family heading,
// "Operation cancelled!" printed for a cancelled read, and the twisted question with its default.
int ChooseEccCurveForCreation(uint32_t* alg_id);

}  // namespace kelcon
