// Plugs the SLP service agent into the emulator: its options, its start and stop, its control commands.
#include <arpa/inet.h>

#include <memory>
#include <string>

#include "core/emulator.h"
#include "core/registry.h"
#include "slp/slp_agent.h"

namespace hsmemu {
namespace {

// Null while the agent is off. StartSlp fills it only after all its steps have succeeded, and the
// control commands reach it through Agent().
std::unique_ptr<slp::SlpAgent> g_agent;  // one emulator per process

REGISTER_HSM_OPTION("slp-port", "0", "UDP port of the SLP service agent (0: a free one, printed as slp_port=; off: none)");
REGISTER_HSM_OPTION_SPEC({.name = "slp-url", .default_value = "",
                          .help = "service URL the SLP agent announces (its type is the text before \"://\")",
                          .repeatable = true});
REGISTER_HSM_OPTION_SPEC({.name = "slp-multicast", .default_value = "",
                          .help = "the SLP agent also answers multicast requests on --slp-interface", .flag = true});
REGISTER_HSM_OPTION("slp-interface", "127.0.0.1", "IPv4 address of the interface where the SLP agent hears multicast");
REGISTER_HSM_OPTION("slp-scopes", "DEFAULT", "scope list of the SLP agent");
REGISTER_HSM_OPTION("slp-max-datagram", "65000", "largest SLP reply; longer ones are cut and flagged OVERFLOW");

slp::Announced MakeAnnounced(const std::string& url, const std::string& type, int64_t lifetime) {
  slp::Announced a;
  a.url = url;
  a.service_type = type;
  if (a.service_type.empty()) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos || sep == 0) throw ControlError("no service type in \"" + url + "\"; give type=");
    a.service_type = url.substr(0, sep);
  }
  // Checked on the wide integer, since the cast to uint16_t would turn 65536 into 0.
  if (lifetime < 0 || lifetime > 65535) throw ControlError("lifetime must be 0 to 65535");
  a.lifetime = static_cast<uint16_t>(lifetime);
  return a;
}

slp::SlpAgent& Agent() {
  if (!g_agent) throw ControlError("the SLP agent is off (--slp-port off)");
  return *g_agent;
}

// Sets the agent up in a local pointer, so a throw along the way destroys it and leaves g_agent as
// it was.
void StartSlp(Emulator& emu) {
  // Must come before the option is read as a number, which "off" is not.
  if (emu.Option("slp-port") == "off") return;
  slp::SlpAgent::Config c;
  in_addr probe;
  // inet_pton serves only as a test: a host name or an IPv6 address falls back to 127.0.0.1. The
  // agent looks for this text in PRLists, so it has to be a dotted IPv4 address.
  c.address = inet_pton(AF_INET, emu.address().c_str(), &probe) == 1 ? emu.address() : "127.0.0.1";
  c.port = static_cast<int>(emu.OptionInt("slp-port"));
  c.scopes = emu.Option("slp-scopes");
  c.max_datagram = static_cast<size_t>(emu.OptionInt("slp-max-datagram"));
  auto agent = std::make_unique<slp::SlpAgent>();
  agent->Start(c);
  for (const std::string& url : emu.OptionAll("slp-url")) {
    try {
      agent->Announce(MakeAnnounced(url, "", 65535));
    } catch (const ControlError& e) {
      // Rethrown with the option's name in front, so the message tells where the bad URL came
      // from; the first bad one ends the start.
      throw std::runtime_error(std::string("--slp-url: ") + e.what());
    }
  }
  if (emu.OptionFlag("slp-multicast")) agent->SetMulticast(true, emu.Option("slp-interface"));
  // With port 0 the real number is known only after Start, so the banner field has to follow it.
  emu.AddBannerField("slp_port", std::to_string(agent->port()));
  g_agent = std::move(agent);
}

// Destroys the agent and, by leaving the pointer null, makes Agent() throw from then on.
void StopSlp(Emulator&) { g_agent.reset(); }

REGISTER_HSM_MODULE("slp", StartSlp, StopSlp);

// slp-clear: the agent announces nothing.
ControlResult CtlClear(Emulator&, const ControlArgs&) {
  Agent().Clear();
  return ControlResult::Ok();
}

// slp-add [type=T] [lifetime=N] URL...: announces each URL as given (malformed ones too; they then need type=).
ControlResult CtlAdd(Emulator&, const ControlArgs& args) {
  const auto urls = args.Positional();
  if (urls.empty()) throw ControlError("no URL");
  const std::string type = args.Get("type");
  const int64_t lifetime = args.GetInt("lifetime", 65535);
  // One type and lifetime apply to all the URLs. They are announced one at a time, so when one is
  // refused, those before it have already been announced.
  for (const std::string& u : urls) Agent().Announce(MakeAnnounced(u, type, lifetime));
  // Answers with the total the agent now announces, not the number added by this call.
  return ControlResult::Ok(std::to_string(Agent().Count()));
}

// slp-add-many type=T count=N [model=M] [name=P] [port=N]: announces N HSMs
// "service:T://127.0.<i/250>.<i%250+1>:port/M/P<i>" (i from 0; without model= the part is just "P<i>").
ControlResult CtlAddMany(Emulator&, const ControlArgs& args) {
  const std::string type = args.Get("type");
  if (type.empty()) throw ControlError("type= is required");
  // The default 0 lies outside the range, so a missing count is refused.
  const int64_t count = args.GetInt("count", 0);
  if (count < 1 || count > 20000) throw ControlError("count must be 1 to 20000");
  const int64_t port = args.GetInt("port", 4433);
  const std::string model = args.Get("model");
  const std::string name = args.Get("name", "hsm");
  // The prefixed type becomes both the URL's scheme and the registered type, so MakeAnnounced has
  // nothing to cut out of the URL.
  const std::string scheme = type.rfind("service:", 0) == 0 ? type : "service:" + type;
  for (int64_t i = 0; i < count; ++i) {
    std::string url = scheme + "://127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":" +
                      std::to_string(port) + "/" + (model.empty() ? "" : model + "/") + name + std::to_string(i);
    Agent().Announce(MakeAnnounced(url, scheme, 65535));
  }
  return ControlResult::Ok(std::to_string(Agent().Count()));
}

// slp-multicast on|off [interface=A]: joins or leaves 239.255.255.253 on the interface (default 127.0.0.1).
ControlResult CtlMulticast(Emulator&, const ControlArgs& args) {
  const std::string v = args.Arg(0);
  if (v != "on" && v != "off") throw ControlError("on or off");
  try {
    // The default interface is fixed here; the --slp-interface option is not consulted.
    Agent().SetMulticast(v == "on", args.Get("interface", "127.0.0.1"));
  } catch (const std::runtime_error& e) {
    return ControlResult::Error(e.what());
  }
  return ControlResult::Ok();
}

// slp-config [max-datagram=N] [scopes=S]
ControlResult CtlConfig(Emulator&, const ControlArgs& args) {
  if (args.Has("max-datagram")) {
    const int64_t n = args.GetInt("max-datagram", 65000);
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header. The throw comes before anything is set, so a refused size leaves the scopes
    // unchanged too.
    if (n < 32 || n > 65507) throw ControlError("max-datagram must be 32 to 65507");
    Agent().SetMaxDatagram(static_cast<size_t>(n));
  }
  if (args.Has("scopes")) Agent().SetScopes(args.Get("scopes"));
  return ControlResult::Ok();
}

// slp-info: the agent's port, what it announces and what it heard.
ControlResult CtlInfo(Emulator&, const ControlArgs&) {
  slp::SlpAgent& a = Agent();
  // The counters come from this one copy, while port, URL count and multicast state are asked for
  // separately, so the serving thread may have counted more requests by then.
  const auto s = a.stats();
  return ControlResult::Ok("port=" + std::to_string(a.port()) + " urls=" + std::to_string(a.Count()) +
                           " multicast=" + (a.multicast() ? "1" : "0") + " requests=" + std::to_string(s.requests) +
                           " replies=" + std::to_string(s.replies) + " silenced=" + std::to_string(s.silenced) +
                           " malformed=" + std::to_string(s.malformed) + " overflowed=" +
                           std::to_string(s.overflowed) + " last_xid=" + std::to_string(s.last_xid));
}

REGISTER_HSM_CONTROL("slp-clear", CtlClear, "slp-clear -> OK");
REGISTER_HSM_CONTROL("slp-add", CtlAdd, "slp-add [type=T] [lifetime=N] URL... -> OK <urls>");
REGISTER_HSM_CONTROL("slp-add-many", CtlAddMany,
                     "slp-add-many type=T count=N [model=M] [name=P] [port=N] -> OK <urls>");
REGISTER_HSM_CONTROL("slp-multicast", CtlMulticast, "slp-multicast on|off [interface=A] -> OK");
REGISTER_HSM_CONTROL("slp-config", CtlConfig, "slp-config [max-datagram=N] [scopes=S] -> OK");
REGISTER_HSM_CONTROL("slp-info", CtlInfo,
                     "slp-info -> OK port=N urls=N multicast=0|1 requests=N replies=N silenced=N malformed=N "
                     "overflowed=N last_xid=N");

}  // namespace
}  // namespace hsmemu
