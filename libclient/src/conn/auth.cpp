// The login exchange: {17, -13}, the HSM's challenge, the 32-byte response, the HSM's answer.
#include <cstdio>
#include <cstring>

#include "conn/auth.h"
#include "conn/connection.h"
#include "conn/framing.h"
#include "export_helpers.h"
#include "log.h"

namespace qelvo {
namespace {

// Wipes the buffers it guards when the login ends, whichever way.
struct LoginSecrets {
  // Holds the challenge first and the payload of the HSM's answer later, so anything needed from
  // the challenge must be taken before the answer is read.
  uint8_t challenge[kMaxChallenge] = {};
  // Bytes 0..15 are left for the key that ModCoreAuthDigest derives, 16..31 hold the challenge,
  // and the one-time password starts at 32.
  uint8_t digest_input[kDigestInputMax] = {};
  uint8_t response[32] = {};  // R followed by the user field
  // The 32-byte token followed by 16 challenge bytes.
  uint8_t token_msg[48] = {};
  ~LoginSecrets() {
    Wipe(challenge, sizeof(challenge));
    Wipe(digest_input, sizeof(digest_input));
    Wipe(response, sizeof(response));
    Wipe(token_msg, sizeof(token_msg));
  }
};

}  // namespace

void CredentialField(const char src[16], uint8_t out[16]) {
  // A 16-character value needs no NUL in the source and leaves none in the field, so the result
  // must not be handled as a C string.
  size_t n = strnlen(src, 16);
  memset(out, 0, 16);
  memcpy(out, src, n);
}

// Runs the exchange on one Stream: open, read the challenge, compute R, send R with the user
// field, read the answer. A local failure after the challenge, such as a one-time password that is
// too long, returns with the stream open, and Stream's destructor then marks the session failed. A
// new login therefore needs a new connection.
int32_t Mod_Core_Authenticate(SESSION_CTX *session, const uint8_t user[16], const uint8_t *password,
                              const uint8_t *otp, uint32_t otp_len, const uint8_t *token, uint32_t sub_mode,
                              bool is_token) {
  char user_text[2 * 16 + 1] = {};
  const uint8_t *shown_user = is_token ? token : user;
  if (shown_user) LogUserText(reinterpret_cast<const char *>(shown_user), is_token, user_text);
  QLOG_ENTRY(session,
             "session_ptr=%p user_name=\"%s\" password_defined=\"%s\" secret_defined=\"%s\" secret_len=%d "
             "atoken_defined=\"%s\" auth_type=%u",
             static_cast<void *>(session), user_text, password ? "true" : "NULL", otp ? "true" : "NULL",
             static_cast<int>(otp_len), token ? "true" : "NULL", sub_mode);

  LoginSecrets s;
  int32_t rv = 0;
  // The one-time password is checked further down, because whether it is needed depends on the
  // sub-mode.
  if (is_token ? !token : (!user || !password)) {
    rv = D_INVALID_PARAM;
    QLOG_ERROR(session, "Parameters cannot be NULL.", rv, nullptr);
    QLOG_EXIT(session, rv);
    return rv;
  }

  // 1. Login request: its length word is the value id, and it has no body.
  Request req(Op::kLogin);
  // Without this, Frame would put the body size, 0, in the length word.
  req.SetLenWord(kIdValue);
  Stream stream(session);
  if ((rv = stream.Open(req)) != 0) {
    QLOG_EXIT(session, rv);
    return rv;
  }

  // 2. Challenge. The header's id names the digest scheme.
  Reply challenge(s.challenge, sizeof(s.challenge));
  rv = stream.Next(&challenge);
  if (rv != 0) {
    QLOG_EXIT(session, rv);
    return rv;
  }
  const int32_t scheme = challenge.id();
  const uint32_t challenge_len = challenge.size();
  if (scheme != kSchemeMd5 && scheme != kSchemeSha3 && scheme != kSchemeCmac) {
    rv = D_INVALID_RESPONSE;
    QLOG_ERROR(session, "Invalid response from server.", rv, "server_header_id=%u", static_cast<uint32_t>(scheme));
    QLOG_EXIT(session, rv);
    return rv;
  }
  QLOG_DEBUG(session, nullptr, "%s",
             scheme == kSchemeMd5 ? "operation_mode=NRM" : scheme == kSchemeSha3 ? "operation_mode=RM2"
                                                                               : "operation_mode=RM1");

  // 3. Response. The digest covers the first 16 challenge bytes (zero-filled when shorter), so a
  // longer challenge never overlaps the one-time password.
  const uint32_t used_challenge = challenge_len < 16 ? challenge_len : 16;
  // A token login uses AES-CMAC under each of the three schemes; the scheme chooses the digest
  // only for password logins.
  if (is_token) {
    memcpy(s.token_msg, token, 32);
    memcpy(s.token_msg + 32, s.challenge, used_challenge);
    // The key is the token's second half, while the message holds the whole token and the
    // challenge: 32 + 16 = 48 bytes. Only the first half is sent, as the user field.
    if (!AesCmac(token + 16, 16, s.token_msg, 48, s.response)) {
      rv = D_INTERNAL_ERROR;
      QLOG_ERROR(session, "Failed to generate handshake digest.", rv, nullptr);
      QLOG_EXIT(session, rv);
      return rv;
    }
    memcpy(s.response + 16, token, 16);
  } else {
    uint32_t input_len = 32;
    if (sub_mode == AUTH_SUBMODE_OTP) {
      // Keeps the copy below inside digest_input: 32 + 100 = 132 bytes, its full size.
      if (otp_len > kMaxOtp) {
        rv = D_INVALID_DATA_LENGTH;
        QLOG_ERROR(session, "Secret lenght is too big.", rv, "secret_len=%u", otp_len);
        QLOG_EXIT(session, rv);
        return rv;
      }
      if (otp_len && !otp) {
        rv = D_INVALID_PARAM;
        QLOG_ERROR(session, "Parameters cannot be NULL.", rv, nullptr);
        QLOG_EXIT(session, rv);
        return rv;
      }
      // A 6-character one-time password makes the input 38 bytes long.
      input_len += otp_len;
      if (otp_len) memcpy(s.digest_input + 32, otp, otp_len);
    } else if (sub_mode != AUTH_SUBMODE_PASSWORD && sub_mode != AUTH_SUBMODE_CERT) {
      rv = D_INVALID_PARAM;
      QLOG_ERROR(session, "Invalid Auth type.", rv, "auth_type=%u", sub_mode);
      QLOG_EXIT(session, rv);
      return rv;
    }
    // An 8-byte challenge fills bytes 16..23 and leaves 24..31 at zero from the initializer.
    memcpy(s.digest_input + 16, s.challenge, used_challenge);
    if (!ModCoreAuthDigest(scheme, password, s.digest_input, input_len, s.response)) {
      rv = D_INTERNAL_ERROR;
      QLOG_ERROR(session, "Failed to generate handshake digest.", rv, nullptr);
      QLOG_EXIT(session, rv);
      return rv;
    }
    memcpy(s.response + 16, user, 16);
  }
  // Must come before the answer is read into the same buffer. A challenge shorter than 8 bytes
  // leaves the stored counter as it was.
  if (challenge_len >= 8) memcpy(&session->login.challenge_counter, s.challenge, 8);

  // 3. The response goes out without a header of its own.
  if ((rv = stream.SendRaw(s.response, sizeof(s.response))) != 0) {
    QLOG_EXIT(session, rv);
    return rv;
  }

  // 4. Answer.
  Reply answer(s.challenge, sizeof(s.challenge));
  rv = stream.Next(&answer);
  if (rv != 0) {
    QLOG_EXIT(session, rv);
    return rv;
  }
  // The answer is the last reply of the exchange. With the stream still open, its destructor would
  // fail a session that has just logged in.
  stream.Done();
  if (answer.id() == kIdOk) {
    session->login.session_id = 0;
    // The literal is 9 bytes long with its NUL, so cid must not be larger than that.
    memcpy(session->login.cid, "00000000", sizeof(session->login.cid));
  } else if (answer.id() == kIdValue) {
    // For this id the length word is the session id, not a size, and ReadReply takes no payload.
    // An id of 0x1a2b gives the cid "00001a2b".
    session->login.session_id = static_cast<uint32_t>(answer.len_word());
    snprintf(session->login.cid, sizeof(session->login.cid), "%08x", session->login.session_id);
    QLOG_DEBUG(session, nullptr, "cid=%s session_ptr=%p socket_id=%d", session->login.cid, static_cast<void *>(session),
               session->transport.socket);
  } else {
    rv = D_AUTH_FAILED;
    QLOG_ERROR(session, "Authentication failed.", rv, "server_header_id=%u", static_cast<uint32_t>(answer.id()));
    CloseConnection(session);
  }
  QLOG_EXIT(session, rv);
  return rv;
}

// Turns the caller's AUTH_DATA into the fixed fields of the exchange. The result starts at 0, so
// the anonymous kind, and a kind the switch does not know, returns success with nothing sent.
int32_t AuthenticateConnection(SESSION_CTX *session, uint32_t auth_kind, const AUTH_DATA *auth) {
  uint8_t user[16];
  uint8_t password[16];
  int32_t rv = 0;
  switch (auth_kind) {
    case AUTH_USER_PWD:
      QLOG_DEBUG(session, "Authentication type: User and Password", nullptr);
      CredentialField(auth->user, user);
      CredentialField(auth->password, password);
      rv = Mod_Core_Authenticate(session, user, password, nullptr, 0, nullptr, AUTH_SUBMODE_PASSWORD, false);
      break;
    case AUTH_USER_PWD_EX: {
      QLOG_DEBUG(session, "Authentication type: User, Password, OTP/Certificate", nullptr);
      CredentialField(auth->user, user);
      CredentialField(auth->password, password);
      // The secret is passed on only in the one-time password sub-mode; in the certificate
      // sub-mode the digest covers just the key and the challenge.
      const bool otp = auth->sub_mode == AUTH_SUBMODE_OTP;
      rv = Mod_Core_Authenticate(session, user, password, otp ? static_cast<const uint8_t *>(auth->secret) : nullptr,
                                 otp ? auth->secret_len : 0, nullptr, auth->sub_mode, false);
      break;
    }
    case AUTH_ACCESS_TOKEN: {
      QLOG_DEBUG(session, "Authentication type: Access Token", nullptr);
      uint8_t token[32];
      // The token's halves arrive in the user and password fields. They are copied raw, because
      // CredentialField would cut a half at its first zero byte.
      memcpy(token, auth->user, 16);
      memcpy(token + 16, auth->password, 16);
      rv = Mod_Core_Authenticate(session, nullptr, nullptr, nullptr, 0, token, 0, true);
      // The token lives only in this case block, out of reach of the wipes at the end.
      Wipe(token, sizeof(token));
      break;
    }
    case AUTH_ANONYMOUS:
      QLOG_DEBUG(session, "Authentication type: ANONYMOUS", nullptr);
      break;
    default:
      break;
  }
  Wipe(password, sizeof(password));
  Wipe(user, sizeof(user));
  return rv;
}

}  // namespace qelvo
