/*
 * Builds SLPv2 service requests and takes service replies apart, with every integer in network
 * byte order. EncodeSrvRqst appends the fields in wire order and writes the total length last,
 * once it is known. DecodeSrvRply checks the fixed header by index, works out where the body ends
 * and gives just that range to a Reader, whose failed reads turn into DecodeStatus values. The
 * OVERFLOW flag of a reply relaxes both the length check and the treatment of an entry that was
 * cut short.
 */
#include "slp/slp_wire.h"

namespace qelvo::slp {
namespace {

void Put16(std::vector<uint8_t> *o, uint16_t v) {
  o->push_back(static_cast<uint8_t>(v >> 8));
  o->push_back(static_cast<uint8_t>(v));
}

// Overwrites three bytes that must already be in the vector; bits of v above the 24th are lost.
void Put24At(std::vector<uint8_t> *o, size_t at, uint32_t v) {
  (*o)[at] = static_cast<uint8_t>(v >> 16);
  (*o)[at + 1] = static_cast<uint8_t>(v >> 8);
  (*o)[at + 2] = static_cast<uint8_t>(v);
}

// The cast would cut a longer size down to 16 bits, so EncodeSrvRqst refuses strings above 65535
// bytes before it gets here.
void PutString(std::vector<uint8_t> *o, const std::string &s) {
  Put16(o, static_cast<uint16_t>(s.size()));
  o->insert(o->end(), s.begin(), s.end());
}

// Bounded reader over [p, end): every read checks the remaining length first.
class Reader {
 public:
  // The bytes are borrowed and must outlive the Reader. p may not lie beyond end, because Left()
  // turns the difference into an unsigned number.
  Reader(const uint8_t *p, const uint8_t *end) : p_(p), end_(end) {}
  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  bool U8(uint8_t *v) {
    if (Left() < 1) return false;
    *v = *p_++;
    return true;
  }
  bool U16(uint16_t *v) {
    if (Left() < 2) return false;
    *v = static_cast<uint16_t>(p_[0] << 8 | p_[1]);
    p_ += 2;
    return true;
  }
  bool U32(uint32_t *v) {
    if (Left() < 4) return false;
    *v = static_cast<uint32_t>(p_[0]) << 24 | static_cast<uint32_t>(p_[1]) << 16 |
         static_cast<uint32_t>(p_[2]) << 8 | p_[3];
    p_ += 4;
    return true;
  }
  // A read that does not fit moves nothing and leaves *out alone. A null out just steps over the
  // bytes, which is how Skip works.
  bool Bytes(size_t n, std::string *out) {
    if (Left() < n) return false;
    if (out) out->assign(reinterpret_cast<const char *>(p_), n);
    p_ += n;
    return true;
  }
  bool Skip(size_t n) { return Bytes(n, nullptr); }

 private:
  const uint8_t *p_;
  const uint8_t *end_;
};

uint32_t Get24(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

bool HasControlChar(const std::string &s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

enum class EntryResult { kOk, kTruncated, kBadAuth };

// One URL entry (RFC 2608 section 4.3) with its authentication blocks, which are skipped.
EntryResult ReadUrlEntry(Reader *r, UrlEntry *e) {
  uint8_t reserved, auths;
  uint16_t url_len;
  // The chain stops at the first read that fails, so after kTruncated the entry may be half filled
  // and must not be used.
  if (!r->U8(&reserved) || !r->U16(&e->lifetime) || !r->U16(&url_len) || !r->Bytes(url_len, &e->url) ||
      !r->U8(&auths)) {
    return EntryResult::kTruncated;
  }
  for (unsigned i = 0; i < auths; ++i) {
    // Block structure descriptor, block length (which counts the whole block), timestamp, SPI.
    uint16_t bsd, block_len, spi_len;
    uint32_t timestamp;
    if (!r->U16(&bsd) || !r->U16(&block_len)) return EntryResult::kTruncated;
    constexpr size_t kFixed = 2 + 2 + 4 + 2;
    // The fixed fields take 10 bytes, so a smaller length contradicts itself. This test also keeps
    // the subtractions below from going under zero.
    if (block_len < kFixed) return EntryResult::kBadAuth;
    // Four bytes of the block are already read: a block length of 30 needs 26 more here.
    if (r->Left() < block_len - 4u) return EntryResult::kTruncated;
    if (!r->U32(&timestamp) || !r->U16(&spi_len)) return EntryResult::kTruncated;
    if (spi_len > block_len - kFixed) return EntryResult::kBadAuth;
    // The SPI text has not been read yet, so this steps over it and the signature data together.
    // With a block length of 30 it skips 20 bytes and lands on the next block.
    if (!r->Skip(block_len - kFixed)) return EntryResult::kTruncated;
  }
  return EntryResult::kOk;
}

}  // namespace

bool EncodeSrvRqst(const SrvRqst &rq, std::vector<uint8_t> *out) {
  out->clear();
  for (const std::string *s : {&rq.lang, &rq.prlist, &rq.service_type, &rq.scopes, &rq.predicate, &rq.spi}) {
    if (s->size() > 0xFFFF) return false;
  }
  std::vector<uint8_t> o;
  o.push_back(kSlpVersion);
  o.push_back(kFnSrvRqst);
  o.insert(o.end(), 3, 0);  // length, filled in below
  Put16(&o, rq.multicast ? kFlagRequestMcast : 0);
  o.insert(o.end(), 3, 0);  // next extension offset: no extensions
  Put16(&o, rq.xid);
  PutString(&o, rq.lang);
  PutString(&o, rq.prlist);
  PutString(&o, rq.service_type);
  PutString(&o, rq.scopes);
  PutString(&o, rq.predicate);
  PutString(&o, rq.spi);
  if (o.size() > kMaxMessageLen) return false;
  // Offset 2 follows version and function, and the value counts the whole message, header
  // included. A request with only lang "en" set is 26 bytes long, stored as 00 00 1A.
  Put24At(&o, 2, static_cast<uint32_t>(o.size()));
  *out = std::move(o);
  return true;
}

bool PeekHeader(const uint8_t *data, size_t len, uint8_t *function, uint16_t *xid) {
  // The length field is not compared with len here, so a true result says nothing about the rest
  // of the message.
  if (data == nullptr || len < kHeaderFixedLen || data[0] != kSlpVersion) return false;
  *function = data[1];
  *xid = static_cast<uint16_t>(data[10] << 8 | data[11]);
  return true;
}

DecodeStatus DecodeSrvRply(const uint8_t *data, size_t len, SrvRply *out) {
  *out = SrvRply{};
  if (data == nullptr || len < kHeaderFixedLen) return DecodeStatus::kTooShort;
  if (data[0] != kSlpVersion) return DecodeStatus::kBadVersion;
  if (data[1] != kFnSrvRply) return DecodeStatus::kWrongFunction;

  const size_t msg_len = Get24(data + 2);
  out->flags = static_cast<uint16_t>(data[5] << 8 | data[6]);
  const size_t ext_off = Get24(data + 7);
  out->xid = static_cast<uint16_t>(data[10] << 8 | data[11]);
  const size_t lang_len = static_cast<size_t>(data[12] << 8 | data[13]);

  // A sender that cut an oversized reply sets OVERFLOW; only then may the header claim more bytes
  // than arrived. Otherwise the header and the datagram must agree exactly.
  size_t end;
  if (out->overflow()) {
    // The smaller size wins. A header claiming 2000 bytes with 1400 received ends at 1400; one
    // claiming 1000 ends at 1000 and the rest is ignored.
    end = msg_len < len ? msg_len : len;
  } else {
    if (msg_len != len) return DecodeStatus::kBadLength;
    end = len;
  }
  // With OVERFLOW set, the claimed length may be smaller than the header itself; the next
  // subtraction would then wrap to a huge number.
  if (end < kHeaderFixedLen) return DecodeStatus::kBadLength;
  if (lang_len > end - kHeaderFixedLen) return DecodeStatus::kBadLangTag;
  out->lang.assign(reinterpret_cast<const char *>(data + kHeaderFixedLen), lang_len);
  const size_t body = kHeaderFixedLen + lang_len;

  // Extensions follow the body; the body ends where the first one starts. Their contents are not
  // needed here and are not read.
  size_t body_end = end;
  if (ext_off != 0) {
    // The upper bound is the claimed length, not the received one, because the extension of a cut
    // reply may lie in the part that was lost. In that case body_end stays at the end of the
    // received bytes.
    if (ext_off < body || ext_off >= msg_len) return DecodeStatus::kBadExtension;
    if (ext_off < body_end) body_end = ext_off;
  }

  Reader r(data + body, data + body_end);
  if (!r.U16(&out->error_code)) return DecodeStatus::kTruncated;
  if (out->error_code != 0) return DecodeStatus::kOk;  // an error reply carries no URLs

  uint16_t count;
  if (!r.U16(&count)) return DecodeStatus::kTruncated;
  for (unsigned i = 0; i < count; ++i) {
    UrlEntry e;
    EntryResult er = ReadUrlEntry(&r, &e);
    if (er == EntryResult::kBadAuth) return DecodeStatus::kBadAuthBlock;
    if (er == EntryResult::kTruncated) {
      // The reader now stands somewhere inside the broken entry, so no later entry could be found
      // from here.
      if (out->overflow()) break;  // the sender cut the tail: keep the entries that arrived whole
      return DecodeStatus::kTruncated;
    }
    // This entry was read whole, authentication blocks included, so the reader already stands at
    // the next one and the loop can go on.
    if (HasControlChar(e.url) || e.url.empty()) {
      ++out->dropped_urls;
      continue;
    }
    out->urls.push_back(std::move(e));
  }
  // With an extension present, or in a cut reply, bytes left after the last entry are accepted.
  if (!out->overflow() && ext_off == 0 && r.Left() != 0) return DecodeStatus::kTrailingBytes;
  return DecodeStatus::kOk;
}

const char *DecodeStatusName(DecodeStatus s) {
  switch (s) {
    case DecodeStatus::kOk: return "ok";
    case DecodeStatus::kTooShort: return "too short";
    case DecodeStatus::kBadVersion: return "not SLPv2";
    case DecodeStatus::kWrongFunction: return "not a service reply";
    case DecodeStatus::kBadLength: return "length does not match";
    case DecodeStatus::kBadLangTag: return "bad language tag";
    case DecodeStatus::kBadExtension: return "bad extension offset";
    case DecodeStatus::kTruncated: return "truncated";
    case DecodeStatus::kBadAuthBlock: return "bad authentication block";
    case DecodeStatus::kTrailingBytes: return "trailing bytes";
  }
  return "?";
}

}  // namespace qelvo::slp
