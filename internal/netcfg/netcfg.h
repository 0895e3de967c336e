// Network setup of the TUN adapter: once the proxy core has created the
// adapter, give it its addresses, the split default routes, metric 0, the
// IPv4 MTU and the DNS server; and find the physical interface that carries
// the computer's IPv4 default route, by name and by its DNS servers.
//
// The adapter's own settings go away with the adapter when the core closes
// it. What the DNS step changes elsewhere (on Linux without systemd-resolved,
// the system's resolv.conf) does not, and Down undoes it.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace stavel::netcfg {

// The adapter's settings.
struct Config {
  // The adapter's name, the same one the proxy core's TUN inbound gives it
  // ("Orvane Stavel" in the service). The adapter is found by it alone.
  std::string Name;
  // The IPv4 address of the DNS server the adapter announces ("172.19.0.2").
  std::string DNS;
};

// The name of the service's own adapter, left out when looking for the
// physical default route.
inline constexpr const char* kAdapterName = "Orvane Stavel";

// Waits up to about 12 s for the adapter (10 s for it to appear, 2 more for
// its IPv6 side) and configures it. Fails with "tun <name>: ..." when it never
// appears, "IPv4 addresses: ...", "IPv6 routes: ...", "dns: ..." and the like
// for a step that fails; what was set before a failure stays set. The context
// cuts the waiting short. What the setup has to say goes to log.
base::Error Up(const base::Context& ctx, const Config& cfg, base::Logger& log);

// Fail closed: refusing stand-ins of the adapter's routes (IPv4 and IPv6,
// also where the adapter carries no IPv6), so that while the adapter is
// missing (the core restarting, or dead) programs see refused connections
// instead of the physical default route. Set before the core starts, kept
// across its restarts, removed by Down. Fails with "refuse IPv4: ...".
base::Error Guard();

// Undoes what Up and Guard changed outside the adapter. Nothing to undo is no
// failure, so the service also calls it at start, to mend what a service that
// died connected left behind. Fails with "refuse IPv6: ...", "dns: ...".
base::Error Down();

// The alias (friendly name; the interface name on Linux) of the interface that
// carries the best IPv4 default route, the service's own adapter excluded.
// Fails with ErrOffline when there is none.
base::Result<std::string> DefaultInterface();

// "no default route: the computer is offline" (tested with base::Is).
extern const base::Error ErrOffline;

// Where the proxy core's own connections are bound: socket mark (always 0) and
// the interface of DefaultInterface. The mark is 0 on Windows; on Linux it is
// what lets the core's sockets past Guard's stand-ins.
struct Bind {
  int Mark = 0;
  std::string Interface;
};
base::Result<Bind> Binding();

// The IPv4 DNS servers of DefaultInterface, each once, in the system's order;
// empty on any failure. While connected these are still the system's own,
// never the adapter's.
std::vector<std::string> SystemDNS();

}  // namespace stavel::netcfg
