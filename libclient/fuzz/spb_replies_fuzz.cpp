// SPB message protection against fuzz replies: one-call encode and decode (the message itself from the
// input too), the streamed forms with their notify-data pieces, the certificate import's names and the
// map read. The first bytes choose the export and the message; the rest is what the "HSM" answers
// (reply_harness.h).
#include <cstdint>
#include <string>
#include <vector>

#include "qelvolib.h"
#include "reply_harness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.Byte();
  const uint8_t flags_choice = in.Byte();
  const std::string message = in.Text(in.Byte() * 4u);
  const auto *msg = reinterpret_cast<const uint8_t *>(message.data());
  const uint32_t msg_len = static_cast<uint32_t>(message.size());
  const int32_t flags = static_cast<int32_t>(flags_choice & 1 ? SPB_DECODE_REMOVE_PAD : SPB_DECODE_KEEP_PAD);
  fuzz::Session session(in);
  HSESSIONCTX s = session.get();
  std::vector<uint8_t> out(msg_len + 1024);
  uint32_t out_len = static_cast<uint32_t>(out.size());
  switch (which % 6) {
    case 0:
      DSPBEncode(s, "11223344", "55667788", msg, msg_len, 0, 0, out.data(), &out_len, 0);
      break;
    case 1:
      DSPBDecode(s, "11223344", "55667788", msg, msg_len, 0, 0, out.data(), &out_len, flags);
      break;
    case 2: {
      SPB_CTX *ctx = nullptr;
      if (DSPBEncodeInit(s, "11223344", "55667788", msg_len, 0, 0, &ctx, 0) != 0) break;
      uint32_t piece = static_cast<uint32_t>(out.size());
      DSPBEncodeCont(ctx, msg, msg_len, out.data(), &piece);
      uint8_t header[600];
      uint32_t header_len = sizeof header;
      DSPBEncodeEnd(&ctx, header, &header_len);
      break;
    }
    case 3: {
      // A header of the short form (332 bytes, its length in its first two bytes) and the message as body.
      std::vector<uint8_t> header(332, 0);
      header[0] = 332 >> 8;
      header[1] = 332 & 0xFF;
      SPB_CTX *ctx = nullptr;
      if (DSPBDecodeInit(s, nullptr, nullptr, header.data(), 332, 0, 0, msg_len, &ctx, flags) != 0) break;
      uint8_t *plain = nullptr;
      uint32_t plain_len = 0;
      DSPBDecodeCont(ctx, msg, msg_len, &plain, &plain_len);
      DSPBDecodeEnd(&ctx);
      break;
    }
    case 4:
      DSPBImportCertificate(s, 1, nullptr, msg, msg_len, "SPB01", 0);
      break;
    default: {
      MAP_VALUE_EX map;
      DSPBMapInfo(s, "55667788@SPB01", &map, 0);
      break;
    }
  }
  return 0;
}
