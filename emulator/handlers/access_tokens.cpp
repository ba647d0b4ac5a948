// Access tokens (61) and the token cache (521). A token belongs to the user who issued it: its 32 bytes are
// the user's name (NUL-padded to 16 bytes) and 16 random key bytes, and it logs in as that user with the
// user's permissions at the time of issue (request 17, access-token form). The expiration travels as
// a big-endian int64 of seconds since 1970; -1 means none.
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"
#include "core/users.h"

namespace hsmemu {
namespace {

inline constexpr size_t kTokenBodySize = 25;  // operation byte, key[16], expiration
inline constexpr size_t kKeySize = 16;

int64_t ReadBigEndian64(std::span<const uint8_t> p) {
  uint64_t v = 0;
  for (uint8_t b : p) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

// The 24 bytes a reply carries: key and big-endian expiration.
std::vector<uint8_t> KeyAndExpiration(const TokenRecord& t) {
  std::vector<uint8_t> out(t.token.begin() + kKeySize, t.token.end());
  const uint64_t e = static_cast<uint64_t>(t.expires);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(e >> (8 * i)));
  return out;
}

std::array<uint8_t, kKeySize> IdOf(const std::string& user) {
  std::array<uint8_t, kKeySize> id{};
  std::memcpy(id.data(), user.data(), std::min(user.size(), id.size()));
  return id;
}

bool OwnedBy(const TokenRecord& t, const std::string& user) {
  auto id = IdOf(user);
  return t.user == user && std::equal(id.begin(), id.end(), t.token.begin());
}

void Issue(Session& session, int64_t expires, ReplyWriter& reply) {
  TokenRecord t;
  auto id = IdOf(session.user());
  std::copy(id.begin(), id.end(), t.token.begin());
  if (RAND_bytes(t.token.data() + kKeySize, kKeySize) != 1) throw Refusal(err::kUnknown);
  t.user = session.user();
  t.mask = session.permissions();
  t.expires = expires;
  std::vector<uint8_t> answer = KeyAndExpiration(t);
  {
    std::unique_lock lock(session.emu().state().mutex());
    session.emu().state().tokens[TokenKey(t)] = t;
  }
  session.emu().counters().Add("tokens_issued");
  reply.Ok(answer);
}

void Revoke(Session& session, std::span<const uint8_t> key, ReplyWriter& reply) {
  TokenRecord probe;
  auto id = IdOf(session.user());
  std::copy(id.begin(), id.end(), probe.token.begin());
  std::copy(key.begin(), key.end(), probe.token.begin() + kKeySize);
  std::vector<uint8_t> answer;
  {
    std::unique_lock lock(session.emu().state().mutex());
    auto& tokens = session.emu().state().tokens;
    auto it = tokens.find(TokenKey(probe));
    if (it == tokens.end() || !OwnedBy(it->second, session.user())) throw Refusal(err::kCannotOpen);
    answer = KeyAndExpiration(it->second);
    tokens.erase(it);
  }
  session.emu().counters().Add("tokens_revoked");
  reply.Ok(answer);
}

void List(Session& session, ReplyWriter& reply) {
  std::vector<std::vector<uint8_t>> entries;
  {
    std::shared_lock lock(session.emu().state().mutex());
    for (auto& [key, t] : session.emu().state().tokens)
      if (OwnedBy(t, session.user())) entries.push_back(KeyAndExpiration(t));
  }
  for (auto& e : entries)
    if (!reply.Ok(e)) return;
  reply.EndOfList();
}

// {61, 25}: operation (1 issue, 2 revoke, 3 list; 4 and 5 as 1 and 2), key[16], expiration. Only the
// user's own tokens are revoked and listed. A session opened with a token cannot manage tokens: a
// bearer credential must not mint further ones that outlive it.
void HandleAccessToken(Session& session, const Request& request, ReplyWriter& reply) {
  if (request.body.size() != kTokenBodySize) throw Refusal(err::kInvalidPayload);
  if (session.login_kind() == LoginKind::kToken) throw Refusal(err::kAccessDenied);
  ByteReader in(request.body);
  const uint8_t op = in.U8();
  auto key = in.Bytes(kKeySize);
  const int64_t expires = ReadBigEndian64(in.Bytes(8));
  switch (op) {
    case 1:
    case 4: Issue(session, expires, reply); break;
    case 2:
    case 5: Revoke(session, key, reply); break;
    case 3: List(session, reply); break;
    default: throw Refusal(err::kInvalidPayload);
  }
}

// {521, option}: 0 answers the number of tokens the HSM holds (uint32); 1 removes the expired ones.
void HandleTokenCache(Session& session, const Request& request, ReplyWriter& reply) {
  State& state = session.emu().state();
  switch (request.length_word) {
    case 0: {
      uint32_t count;
      {
        std::shared_lock lock(state.mutex());
        count = static_cast<uint32_t>(state.tokens.size());
      }
      ByteWriter out;
      out.U32(count);
      reply.Ok(out.span());
      return;
    }
    case 1: {
      const int64_t now = NowSeconds();
      std::unique_lock lock(state.mutex());
      std::erase_if(state.tokens, [now](const auto& entry) { return entry.second.ExpiredAt(now); });
      lock.unlock();
      reply.Ok();
      return;
    }
    default: throw Refusal(err::kInvalidPayload);
  }
}

}  // namespace
}  // namespace hsmemu

REGISTER_HSM_HANDLER_SPEC({.opcode = 61, .fn = hsmemu::HandleAccessToken, .name = "access token"});
REGISTER_HSM_HANDLER_SPEC({.opcode = 521, .fn = hsmemu::HandleTokenCache, .name = "token cache",
                           .body = hsmemu::NoBody});
