// Request 1: the HSM information text ({1, 0}) and the probe ({1, -2371}, answered {0, 0}).
#include <string>

#include "core/emulator.h"
#include "core/reply.h"
#include "core/session.h"

namespace hsmemu {

// Answers a client's request for the HSM's identity. HandleInfo tells the two forms apart by the
// length word: the probe gets an empty success reply, and every other value gets the text.
// InfoText has BuildInfoText assemble that text from the options at the first request and returns
// the stored string from then on.
REGISTER_HSM_OPTION("version", "4.2.0.0", "firmware version word of the information text");
REGISTER_HSM_OPTION("serial", "EMU0001", "serial number (device identifier word) of the information text");
REGISTER_HSM_OPTION("model", "HSM Emulator", "model text, shown in parentheses in the information text");
REGISTER_HSM_OPTION("hw-profile", "emulated x86_64", "fifth string of the information text (hardware profile)");
REGISTER_HSM_OPTION("tp-key", "", "sixth string of the information text (default: TPK- and the serial)");
REGISTER_HSM_OPTION("info-line", "", "replaces the whole first string of the information text");

namespace {

constexpr int32_t kProbeFlag = -2371;

// A list of NUL-terminated strings ended by an empty string.
std::string BuildInfoText(Emulator& e) {
  std::string first = e.Option("info-line");
  if (first.empty()) {
    first = "Core Crypto Engine " + e.Option("version") + " SN " + e.Option("serial") + " (" + e.Option("model") +
            ") " + e.Option("name") + " " + e.Option("serial");
  }
  std::string tp = e.Option("tp-key").empty() ? "TPK-" + e.Option("serial") : e.Option("tp-key");
  const std::string parts[] = {first,
                               "Instance " + e.Option("name"),
                               "Firmware " + e.Option("version"),
                               "Emulated network HSM",
                               e.Option("hw-profile"),
                               tp};
  std::string text;
  // An empty part would put two NULs in a row, which a reader takes as the end of the list, so an
  // empty "hw-profile" hides the sixth string.
  for (auto& p : parts) {
    text += p;
    text.push_back('\0');
  }
  text.push_back('\0');
  return text;
}

const std::string& InfoText(Emulator& e) {
  // Built once per process, from the options of whichever emulator asks first; the language makes
  // this initialization safe between threads.
  static const std::string text = BuildInfoText(e);
  return text;
}

void HandleInfo(Session& s, const Request& req, ReplyWriter& reply) {
  if (req.length_word == kProbeFlag) {
    reply.Ok();
    return;
  }
  reply.OkText(InfoText(s.emu()));
}

}  // namespace

// The length word is a selector here, not a size, hence NoBody.
REGISTER_HSM_HANDLER_SPEC({.opcode = 1, .fn = HandleInfo, .name = "info", .body = NoBody,
                           .flags = kAnonymousAllowed | kDuringPasswordChange});

}  // namespace hsmemu
