// The HSM error codes the emulator answers with (names as in the error table), in one place for the
// core, the object store and the cryptographic requests.
#pragma once

#include <cstdint>

namespace hsmemu::err {

// The values are written out because the numbering has gaps, as here from 5000 to 5002, and an
// enum that counts by itself would shift them. Being inline constexpr, they can sit in a header
// included by many sources and serve as case labels.
inline constexpr int32_t kUnknown = 5000;
inline constexpr int32_t kAccessDenied = 5002;
inline constexpr int32_t kCannotOpen = 5004;
inline constexpr int32_t kCannotAllocRes = 5006;
inline constexpr int32_t kInvalidCtx = 5007;
inline constexpr int32_t kInvalidOperation = 5008;
inline constexpr int32_t kInvalidKey = 5009;
inline constexpr int32_t kNoTlsUsed = 5010;
inline constexpr int32_t kNotExportable = 5012;
inline constexpr int32_t kUserExists = 5013;
inline constexpr int32_t kInvalidUserName = 5014;
inline constexpr int32_t kNoMoreLogSlots = 5016;
inline constexpr int32_t kCannotDeleteMaster = 5018;
inline constexpr int32_t kNotImplemented = 5019;
// This stands outside the numeric order, between 5019 and 5020. Search the whole list before
// adding a code, since the compiler accepts two names with the same number.
inline constexpr int32_t kServerBusy = 5304;  // server overloaded
inline constexpr int32_t kUserNotFound = 5020;
// ByteReader throws this when a read asks for more than remains, for example U32 with 3 bytes
// left. The position does not move in that case, because the length is checked first.
inline constexpr int32_t kInvalidPayload = 5021;
inline constexpr int32_t kAlreadyExists = 5022;
inline constexpr int32_t kInvalidName = 5023;
inline constexpr int32_t kInvalidXmlSignature = 5029;
// Certificate codes do not form one block: this one is 5030, while others start at 5038 with XML
// codes between them. Compare with the names, not with a range.
inline constexpr int32_t kInvalidCertificate = 5030;
inline constexpr int32_t kVerifyXmlFailed = 5031;
inline constexpr int32_t kSignXmlFailed = 5033;
inline constexpr int32_t kCertFailed = 5038;
inline constexpr int32_t kCertRevoked = 5040;
inline constexpr int32_t kCertIssuerFailed = 5041;
inline constexpr int32_t kCertNotYetValid = 5042;
inline constexpr int32_t kCertExpiredSignValid = 5043;
inline constexpr int32_t kCrlExpired = 5044;
inline constexpr int32_t kInvalidCrlSign = 5045;
inline constexpr int32_t kCrlCertMismatch = 5046;
inline constexpr int32_t kCannotParseXml = 5052;
inline constexpr int32_t kCannotCreateXmlTemplate = 5053;
inline constexpr int32_t kCannotAddXmlReference = 5054;
inline constexpr int32_t kCannotAddXmlTransform = 5055;
inline constexpr int32_t kCannotAddXmlKeyInfo = 5056;
inline constexpr int32_t kCannotAddXmlKeyCert = 5057;
inline constexpr int32_t kCannotAllocXmlSigCtx = 5058;
inline constexpr int32_t kCannotParsePrivateKey = 5059;
inline constexpr int32_t kXmlCannotLoadPrivKey = 5060;
inline constexpr int32_t kXmlCannotLoadTrustedCerts = 5064;
inline constexpr int32_t kXmlSigNodeNotFound = 5065;
inline constexpr int32_t kXmlCertNodeNotFound = 5066;
inline constexpr int32_t kXmlCannotDecodeCertNode = 5067;
inline constexpr int32_t kCannotDecodePubKey = 5077;
inline constexpr int32_t kPowerSignFailed = 5080;
inline constexpr int32_t kInvalidCrl = 5104;
inline constexpr int32_t kOperationFailed = 5105;
inline constexpr int32_t kInvalidSignature = 5107;
inline constexpr int32_t kInvalidSecret = 5109;
inline constexpr int32_t kUserBlocked = 5120;
inline constexpr int32_t kReplayDetected = 5122;
inline constexpr int32_t kBlocked = 5124;
inline constexpr int32_t kPasswordPolicy = 5177;
inline constexpr int32_t kPasswordExpired = 5178;
inline constexpr int32_t kCannotDecryptKey = 5308;
inline constexpr int32_t kCannotGenRsa = 5502;
inline constexpr int32_t kCannotGenEcc = 5504;
inline constexpr int32_t kUnknownKind = 5507;
inline constexpr int32_t kCannotGenSym = 5532;
inline constexpr int32_t kInvalidHash = 5537;
inline constexpr int32_t kInvalidPskcXml = 5540;
inline constexpr int32_t kPskcNodeMissing = 5541;
inline constexpr int32_t kPskcAttributeMissing = 5542;
inline constexpr int32_t kPskcKeyDerivation = 5543;
inline constexpr int32_t kPskcKeyAlg = 5548;
inline constexpr int32_t kPskcKeyMethod = 5549;
inline constexpr int32_t kOathEpoch = 5550;
inline constexpr int32_t kOathTimeStep = 5551;
inline constexpr int32_t kOathDrift = 5552;
// The PSKC codes are split in the same way: 5540 to 5543, then 5548 and 5549, and this one after
// the three OATH codes.
inline constexpr int32_t kPskcSecretLength = 5553;
inline constexpr int32_t kUnknownPadding = 5554;
// The list has no 5555, so this is not the number directly after kUnknownPadding.
inline constexpr int32_t kDataGreaterThanModulus = 5556;
inline constexpr int32_t kPaddingCheckFailed = 5557;
inline constexpr int32_t kDataTooLargeForKey = 5558;

}  // namespace hsmemu::err
