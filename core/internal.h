// The parsed configuration and the pieces the instance is made of.
#pragma once

#include <re2/re2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/transport/sock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace stavel::core {

// Joins error levels the way every text of the core does.
base::Error Level(std::string_view text, const base::Error& inner);

// A peer's bytes as an error quotes them: escaped, and cut to their first
// kPeerTextRunes characters (saying so), whatever the peer sent.
inline constexpr size_t kPeerTextRunes = 200;
std::string PeerText(std::string_view bytes);

struct SockOpt {
  std::string iface;
  int64_t mark = 0;
};

struct Server {
  std::string address;
  int port = 0;
  std::string user, pass;
};

class Protocol;

struct Outbound {
  std::string tag;
  std::string protocol;
  SockOpt sockopt;
  std::shared_ptr<const Protocol> impl;  // what the protocol does; never null once loaded
};

struct Cidr {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> addr{};
  int bits = 0;
  bool Contains(int fam, const uint8_t* a) const;
};

struct DomainMatcher {
  enum Kind { Keyword, Domain, Full, Regex } kind = Keyword;
  std::string value;  // lower case, except for regular expressions
  std::shared_ptr<RE2> re;
  bool Match(std::string_view host) const;  // host in lower case
};

struct PortRange {
  int lo = 0, hi = 0;
};

struct Rule {
  bool hasInbound = false;  // a dial never comes from an inbound
  std::vector<std::string> inboundTags;
  bool hasProcess = false;  // nor from a program
  // Program names, full paths or folders (ProgramMatches).
  std::vector<std::string> processes;
  std::optional<std::vector<PortRange>> ports;
  std::optional<std::pair<bool, bool>> network;  // tcp, udp
  std::vector<Cidr> ips;
  bool hasIP = false;
  std::vector<DomainMatcher> domains;
  bool hasDomain = false;
  std::string outboundTag, balancerTag;
};

struct Balancer {
  std::string tag;
  std::vector<std::string> selector;  // tag prefixes
  std::string strategy;               // "leastPing" or empty
  std::string fallback;
};

// How many outbounds the observatory probes at once, at most.
inline constexpr size_t kObservatoryWorkers = 16;

struct ObservatoryCfg {
  std::vector<std::string> selector;
  std::string url;
  std::chrono::nanoseconds interval{std::chrono::minutes(1)};
  bool concurrent = false;
};

struct TunCfg {
  std::string tag;
  std::string name;
  int mtu = 1500;
  // "sniffing": the names read from the first bytes of a flow, and whether
  // they only choose the route (the flow still goes to its address).
  bool sniff = false;
  bool sniffHTTP = false, sniffTLS = false, sniffQuic = false;
  bool routeOnly = false;
};

// One server of the "dns" object.
struct DnsServerCfg {
  std::string address;  // as written: an IP address or an https:// URL
  bool doh = false;     // DNS over HTTPS (RFC 8484)
  std::string ip;       // the server's address, also the URL's host
  int port = 53;
  std::string path;                    // request target of a DoH server
  std::string authority;               // Host header of a DoH server
  std::vector<DomainMatcher> domains;  // empty: every name
  bool skipFallback = false;
};

struct DnsCfg {
  std::string tag;
  std::vector<DnsServerCfg> servers;
  std::string strategy;  // "UseIP" (also when empty), "UseIPv4" or "UseIPv6"
};

class Config {
 public:
  std::vector<Outbound> outbounds;
  std::vector<Rule> rules;
  std::vector<Balancer> balancers;
  std::optional<ObservatoryCfg> observatory;
  std::optional<TunCfg> tun;
  std::optional<DnsCfg> dns;
  bool stats = false;
  bool statsUp = false, statsDown = false;

  const Outbound* Find(std::string_view tag) const;
  bool Selected(const std::vector<std::string>& selector, std::string_view tag) const;
};

// A destination of a dial.
struct Dest {
  std::string host;  // a domain in lower case, or an address
  int port = 0;
  int family = 0;  // AF_INET/AF_INET6 when host is an address, else 0
  std::array<uint8_t, 16> addr{};
};
base::Result<Dest> ParseDest(std::string_view network, std::string_view address);

// What the router knows of a flow.
struct FlowInfo {
  std::string inbound;  // the inbound's tag; empty for the core's own dials
  bool udp = false;
  Dest dest;            // where the flow goes
  std::string domain;   // the sniffed name, when there is one
  std::string program;  // the executable of the flow's owner, when known
};

// A TCP stream over a socket descriptor that it owns.
class SocketConn : public Conn {
 public:
  explicit SocketConn(Sock fd) : fd_(fd) {}
  ~SocketConn() override;
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override;
  base::Error Write(const base::Context& ctx, std::string_view data) override;
  base::Error CloseWrite() override;
  void Close() override;
  Sock fd() const { return fd_; }

 private:
  Sock fd_;
};

// A UDP socket with an outbound's socket options. Every wait honours the
// context.
class UdpSocket {
 public:
  static base::Result<std::unique_ptr<UdpSocket>> Open(int family, const SockOpt& so);
  explicit UdpSocket(Sock fd, int family) : fd_(fd), family_(family) {}
  ~UdpSocket();
  int family() const { return family_; }
  int LocalPort() const;
  base::Error Connect(const sockaddr* sa, socklen_t len);
  base::Error Send(const base::Context& ctx, std::string_view data);
  base::Error SendTo(const base::Context& ctx, std::string_view data, const sockaddr* sa,
                     socklen_t len);
  // One datagram; its source in *from when from is not null.
  base::Result<size_t> Recv(const base::Context& ctx, char* buf, size_t n, Dest* from);
  // Asks for kernel buffers of this size each way (a tunnel's bursts).
  void SetBuffers(int bytes);
  void Close();

 private:
  Sock fd_;
  int family_;
};

// The socket address of a destination of this family (a name is looked up).
base::Error ResolveUdp(const Dest& to, int family, sockaddr_storage* out, socklen_t* len);

// Connects a TCP socket to host:port with the outbound's socket options.
base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, const std::string& host,
                                            int port, const SockOpt& so);
// Dials dest through one outbound (no counting).
base::Result<std::unique_ptr<Conn>> DialOutbound(const base::Context& ctx, const Outbound& ob,
                                                 const Dest& dest);
// Reads exactly n bytes.
base::Error ReadFull(const base::Context& ctx, Conn& c, char* buf, size_t n);

// Category files: the domains of one category of an "ext:" file.
base::Result<std::vector<DomainMatcher>> LoadCategory(std::string_view file,
                                                      std::string_view category);

}  // namespace stavel::core
