// The proxy core's configuration documents: the connection's document built
// from the granted servers and the resolved routing, the one-server documents
// for delay probes, and the parsing of the backend's server-settings answer.
//
// Every function here is pure: inputs are only read (outbounds are copied
// before they are changed), nothing is kept between calls, and equal inputs
// give equal bytes, so the service may compare a new document with the one
// that runs byte for byte. The one exception to "no state" is the probe URL,
// a process-wide setting that the service fixes at start.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/corecfg/route.h"

namespace stavel::corecfg {

// One server the backend grants this device.
struct Server {
  std::string Name;     // shown to the user
  base::Json Outbound;  // the outbound as the backend sent it (its "tag" is "proxy")

  bool operator==(const Server&) const = default;
};

// The input of Build and Probe. Probe reads only Mark and Interface.
struct Options {
  std::string Selected;            // the server the user picked; empty means automatic
  std::string TUN;                 // the TUN adapter's name; empty means no TUN inbound
  std::string Fallback;            // fastest server of the last probe: the balancer's fallback
  int Mark = 0;                    // socket mark for outgoing connections; 0 means none
  std::string Interface;           // physical interface outgoing connections bind to
  std::vector<Route> Routes;       // the user's resolved rules, then the Russian-sites preset
  Action Default = Action::Proxy;  // traffic that no rule matches
  std::vector<std::string> DNS;    // the system's IPv4 DNS servers; may be empty

  bool operator==(const Options&) const = default;

 private:
  // Binds one outbound's sockets to Mark and Interface.
  base::Json bind(base::Json outbound) const;

  friend base::Result<std::string> Build(const std::vector<Server>& servers, const Options& opts);
  friend base::Result<std::string> Probe(const Server& server, const Options& opts);
};

// The deepest nesting of arrays and objects ParseServers accepts.
inline constexpr int kMaxDepth = 128;

// The longest server list ParseServers accepts: every server costs the
// configuration, the comparison and the core's observatory their share.
inline constexpr size_t kMaxServers = 1000;
// The payload of ParseServers' refusal of a longer list: how long it was.
struct TooManyServers {
  size_t count = 0;
};

// The backend's server-settings answer (a JSON array of {"remarks",
// "outbounds"}) to servers, in the answer's order. Elements without an
// outbound tagged "proxy" are skipped. An empty list is no error; one of more
// than kMaxServers elements is ("core configs: 50000 servers, more than
// 1000", with TooManyServers).
base::Result<std::vector<Server>> ParseServers(std::string_view answer);

// The connection's configuration document. Fails with "no servers" when the
// list is empty.
base::Result<std::string> Build(const std::vector<Server>& servers, const Options& opts);

// A compact configuration with this one server (tagged "proxy") for a delay
// probe, bound by opts.Mark and opts.Interface.
base::Result<std::string> Probe(const Server& server, const Options& opts);

// The outbound tag of the server at position i: "p" followed by i.
std::string Tag(std::size_t i);

// The traffic counter names of n servers, in server order.
struct Counters {
  std::vector<std::string> Uplink;
  std::vector<std::string> Downlink;
};
Counters TrafficCounters(std::size_t n);

// The public endpoint that answers 204 at /generate_204: the observatory's
// probe URL and the one the service's own delay probes use.
inline constexpr std::string_view kDefaultProbeURL = "https://www.gstatic.com/generate_204";

// The probe URL Build writes. The service sets it once at start (from
// ORVANE_STAVEL_PROBE_URL); an empty url restores the default. Safe to call
// from any thread.
void SetProbeURL(std::string url);
std::string ProbeURL();

}  // namespace stavel::corecfg
