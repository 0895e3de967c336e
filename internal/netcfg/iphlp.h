// The seam between the network setup's algorithm (netcfg.cpp, portable) and
// the operating system. Its shape follows the Windows IP helper functions the
// setup needs; iphlp_windows.cpp maps it onto them one to one and
// iphlp_linux.cpp onto rtnetlink and systemd-resolved. Tests use a fake.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netcfg/netcfg.h"

namespace stavel::netcfg {

// The interface's locally unique id: NET_LUID on Windows, the interface index
// on Linux (stable for as long as the interface exists, which is all the
// setup relies on).
using LUID = uint64_t;
using GUID = std::array<uint8_t, 16>;  // memory order, as AdapterGUID gives it

enum class Family { IPv4, IPv6 };
const char* FamilyName(Family f);  // "IPv4" / "IPv6"

// An interface's IP row of one family (MIB_IPINTERFACE_ROW's fields we use).
struct IPRow {
  bool Connected = false;  // the link is up and has carrier
  bool AutoMetric = false;
  uint32_t Metric = 0;
  uint32_t MTU = 0;
};

// An address or route destination with its prefix length, as text
// ("172.19.0.1", 30).
struct Prefix {
  std::string Address;
  int Length = 0;
};

// A route of one interface; the next hop is the family's unspecified address.
struct RouteEntry {
  Prefix Destination;
  uint32_t Metric = 0;
};

// One row of the IPv4 route table.
struct Route4 {
  LUID Interface = 0;
  int PrefixLength = 0;
  uint32_t Metric = 0;
};

class IPHelper {
 public:
  virtual ~IPHelper() = default;
  // The adapter with this GUID; fails while there is no such adapter.
  virtual base::Result<LUID> GUIDToLUID(const GUID& guid) = 0;
  virtual base::Result<IPRow> GetIPInterface(LUID luid, Family f) = 0;
  // Writes AutoMetric, Metric and MTU (Connected is read-only).
  virtual base::Error SetIPInterface(LUID luid, Family f, const IPRow& row) = 0;
  // The general row's alias: the friendly name shown to the user.
  virtual base::Result<std::string> Alias(LUID luid) = 0;
  // Makes the interface's unicast addresses of f exactly these.
  virtual base::Error SetAddresses(LUID luid, Family f, const std::vector<Prefix>& addrs) = 0;
  // Makes the interface's routes of f exactly these.
  virtual base::Error SetRoutes(LUID luid, Family f, const std::vector<RouteEntry>& routes) = 0;
  // The IPv4 route table in the system's order.
  virtual base::Result<std::vector<Route4>> IPv4Routes() = 0;
  // The interface's DNS servers of both families as address texts.
  virtual base::Result<std::vector<std::string>> DNSServers(LUID luid) = 0;
  // Sets the interface's DNS servers of f, with no search domains. Fails
  // with ErrNoLinkDNS where the system has no per-interface DNS servers.
  virtual base::Error SetDNS(LUID luid, Family f, const std::vector<std::string>& servers) = 0;
  // Undoes what SetDNS changed outside the interface, which does not vanish
  // with it; nothing where the DNS servers are the interface's own.
  virtual base::Error RestoreDNS() { return {}; }
  // Makes the system's refusing stand-ins for f's routes exactly these
  // prefixes (none removes them): while no route of an interface carries a
  // destination under one of them, a program's connection there is refused
  // instead of taking the physical default route. They are not the
  // adapter's, so they stay while the adapter is gone, and they outlive the
  // process. The proxy core's own sockets, bound to the physical interface
  // (and marked with Mark), are never caught. A system without f at all has
  // nothing to refuse: no failure.
  virtual base::Error SetRefusals(Family f, const std::vector<Prefix>& prefixes) = 0;
  // The socket mark the proxy core's own connections carry so that the
  // refusals let them pass; 0 where the binding to the interface does it.
  virtual int Mark() { return 0; }
};

// An interface's IPv6 row that will never come: IPv6 is off for it or for
// the whole system (tested with base::Is). Up does not wait for it.
extern const base::Error ErrNoIPv6;

// The system keeps one DNS list for all interfaces and none of the
// interface's own (tested with base::Is): the setup goes on without it.
extern const base::Error ErrNoLinkDNS;

// The system's IP helper (one per process, stateless, safe from any thread).
IPHelper& SystemIPHelper();

// Time as the waits in Up see it, so tests need not sleep for real.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Clock::time_point Now() = 0;
  // Sleeps d or until ctx ends; returns ctx's error when cut short.
  virtual base::Error Sleep(const base::Context& ctx, base::Clock::duration d) = 0;
};
Clock& SystemClock();

// The setup's algorithm over an IPHelper and a Clock; the free functions of
// netcfg.h run it over the system's.
class Setup {
 public:
  Setup(IPHelper& ip, Clock& clock) : ip_(ip), clock_(clock) {}

  base::Error Up(const base::Context& ctx, const Config& cfg, base::Logger& log);
  base::Error Guard();
  base::Error Down();
  base::Result<std::string> DefaultInterface();
  base::Result<Bind> Binding();
  std::vector<std::string> SystemDNS();

 private:
  base::Result<LUID> tunLUID(const std::string& name);
  base::Result<LUID> defaultLUID();
  base::Error upFamily(LUID luid, Family f);

  IPHelper& ip_;
  Clock& clock_;
};

// Appends each text that is a plain IPv4 address (not IPv4-mapped IPv6, not
// loopback, not 0.0.0.0) in its canonical dotted form, unless already there.
std::vector<std::string> appendIPv4(std::vector<std::string> list,
                                    const std::vector<std::string>& addrs);

}  // namespace stavel::netcfg
