/*
 * Turns request datagrams into ServiceRequest values, builds reply datagrams, and decides whether
 * a request concerns an announced service. Reading goes through a cursor whose error flag sticks,
 * so a run of fields is read first and checked once afterwards. Writing leaves blanks for length,
 * flags and count, which are patched once the URL entries are known. The type and scope rules fold
 * case, while the responder rule compares addresses as written.
 */
#include "slp/slp_agent_codec.h"

#include <algorithm>
#include <cctype>

namespace hsmemu::slp {
namespace {

// Network-order cursor over a request; `ok` turns false at the first read past the end and stays false.
struct Cursor {
  std::span<const uint8_t> in;
  size_t at = 0;
  bool ok = true;

  // Reads `width` bytes, at most 4, most significant first: 00 01 2C with width 3 gives 300. As
  // `at` never passes in.size(), the subtraction cannot wrap. A failed read returns 0 and moves
  // nothing.
  uint32_t Number(size_t width) {
    if (!ok || in.size() - at < width) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | in[at + i];
    at += width;
    return v;
  }
  // An empty result means either a zero length or a failed read; only `ok` tells them apart.
  std::string Counted() {
    const size_t n = Number(2);
    if (!ok || in.size() - at < n) {
      ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(in.data() + at), n);
    at += n;
    return s;
  }
};

// Writes the low `width` bytes of `value`, high byte first; higher bits are dropped.
void Append(std::vector<uint8_t>& out, uint32_t value, size_t width) {
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string WithoutServicePrefix(const std::string& type) {
  std::string t = Lower(type);
  if (t.rfind("service:", 0) == 0) t.erase(0, 8);
  return t;
}

std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::vector<std::string> SplitCommas(const std::string& list) {
  std::vector<std::string> items;
  size_t from = 0;
  while (from <= list.size()) {
    size_t comma = list.find(',', from);
    // The last item has no comma; ending it at list.size() puts `from` one past the end and stops
    // the loop.
    if (comma == std::string::npos) comma = list.size();
    std::string item = Trimmed(list.substr(from, comma - from));
    if (!item.empty()) items.push_back(item);
    from = comma + 1;
  }
  return items;
}

}  // namespace

std::optional<ServiceRequest> ReadServiceRequest(std::span<const uint8_t> datagram, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<ServiceRequest> {
    if (why) *why = reason;
    return std::nullopt;
  };
  Cursor c{datagram};
  ServiceRequest r;
  const uint32_t version = c.Number(1);
  r.function = static_cast<uint8_t>(c.Number(1));
  const uint32_t length = c.Number(3);
  r.flags = static_cast<uint16_t>(c.Number(2));
  const uint32_t next_ext = c.Number(3);
  r.xid = static_cast<uint16_t>(c.Number(2));
  // Checked before the version, because fields beyond the end of a short datagram read as zero.
  if (!c.ok) return fail("shorter than an SLP header");
  if (version != kVersion2) return fail("not SLP version 2");
  if (r.function != kFunctionSrvRqst) return fail("not a service request");
  // The fixed header takes 12 bytes and each of the six strings 2 plus its text: "en",
  // "service:hsm.vokl", "DEFAULT" and three empty ones make 12 + 12 + 25 = 49.
  if (length != datagram.size()) return fail("length field does not match the datagram");
  if (next_ext != 0) return fail("extensions are not understood");
  r.lang = c.Counted();
  r.prlist = c.Counted();
  r.service_type = c.Counted();
  r.scopes = c.Counted();
  r.predicate = c.Counted();
  r.spi = c.Counted();
  if (!c.ok) return fail("a field runs past the end");
  if (c.at != datagram.size()) return fail("bytes after the last field");
  if (r.service_type.empty()) return fail("no service type");
  return r;
}

std::vector<uint8_t> WriteServiceReply(uint16_t xid, const std::string& lang, uint16_t error,
                                       const std::vector<const Announced*>& urls, size_t max_size,
                                       bool* overflowed) {
  *overflowed = false;
  std::vector<uint8_t> out;
  Append(out, kVersion2, 1);
  Append(out, kFunctionSrvRply, 1);
  Append(out, 0, 3);  // length: set at the end
  Append(out, 0, 2);  // flags: set at the end
  Append(out, 0, 3);  // no extensions
  Append(out, xid, 2);
  Append(out, static_cast<uint32_t>(lang.size()), 2);
  out.insert(out.end(), lang.begin(), lang.end());
  Append(out, error, 2);
  const size_t count_at = out.size();
  Append(out, 0, 2);
  uint16_t count = 0;
  if (error == 0) {
    for (const Announced* a : urls) {
      // An entry is 6 bytes plus the URL. With lang "en" the part before the entries takes 20
      // bytes, so a max_size of 32 admits one URL of at most 6 bytes.
      const size_t entry = 1 + 2 + 2 + a->url.size() + 1;
      if (out.size() + entry > max_size || count == 0xFFFF || a->url.size() > 0xFFFF) {
        *overflowed = true;
        // The first entry that does not fit ends the list, even if a later one is shorter, so the
        // reply carries a leading run of `urls`.
        break;
      }
      Append(out, 0, 1);  // reserved
      Append(out, a->lifetime, 2);
      Append(out, static_cast<uint32_t>(a->url.size()), 2);
      out.insert(out.end(), a->url.begin(), a->url.end());
      Append(out, 0, 1);  // no URL authentication blocks
      ++count;
    }
  }
  out[count_at] = static_cast<uint8_t>(count >> 8);
  out[count_at + 1] = static_cast<uint8_t>(count);
  const uint32_t total = static_cast<uint32_t>(out.size());
  out[2] = static_cast<uint8_t>(total >> 16);
  out[3] = static_cast<uint8_t>(total >> 8);
  out[4] = static_cast<uint8_t>(total);
  // Byte 5 is the high half of the flags field, so 0x8000 is written there as 0x80.
  if (*overflowed) out[5] = static_cast<uint8_t>(kOverflowBit >> 8);
  return out;
}

bool TypeCovers(const std::string& requested, const std::string& registered) {
  const std::string want = WithoutServicePrefix(requested);
  const std::string have = WithoutServicePrefix(registered);
  // A request for a bare "service:" ends up empty here and covers nothing.
  if (want.empty()) return false;
  if (want == have) return true;
  // An abstract type names the part of a concrete type before its last ':'.
  return have.size() > want.size() && have.compare(0, want.size(), want) == 0 && have[want.size()] == ':';
}

bool ScopesShare(const std::string& a, const std::string& b) {
  const auto left = SplitCommas(Lower(a));
  const auto right = SplitCommas(Lower(b));
  for (const auto& s : left) {
    if (std::find(right.begin(), right.end(), s) != right.end()) return true;
  }
  return false;
}

bool ListedAsResponder(const std::string& prlist, const std::string& address) {
  const auto items = SplitCommas(prlist);
  return std::find(items.begin(), items.end(), address) != items.end();
}

}  // namespace hsmemu::slp
