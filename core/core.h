// Our own proxy core: loads the JSON configuration the service writes, runs
// an instance with outbounds, routing rules, a least-delay balancer, an
// observatory and per-outbound traffic counters, and dials TCP through it.
//
// Working outbound protocols: "freedom", "blackhole", "socks" (SOCKS5),
// "http" (CONNECT), "trojan" and "vless" (over raw TCP, WebSocket, gRPC or
// HTTP/2, with or without TLS), "shadowsocks" (AEAD methods), "vmess" (AEAD
// and legacy header, over the same transports) and "wireguard" (TCP on a
// TCP/IP stack of its own, and UDP).
// "dns" and "hysteria" are accepted by the check and refuse to dial.
// The "tun" inbound creates the adapter and carries its programs' TCP and
// UDP flows through the outbounds the rules choose; port 53 goes to the DNS
// module (tun/inbound.h).
//
// Error texts join their levels with " > ", outermost first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace stavel::core {

// The core's name as programs show it next to its version.
inline constexpr std::string_view kName = "Stavel Core";
// The core's version numbers.
struct VersionNumbers {
  int major, minor, patch;
};
inline constexpr VersionNumbers kVersion{26, 3, 27};
// The environment variable naming the folder of the category files that
// "ext:FILE:CATEGORY" domain values read; unset means the executable's folder.
inline constexpr const char* kAssetEnv = "ORVANE_STAVEL_ASSETS";

// A connected byte stream. Every wait honours the context.
class Conn {
 public:
  virtual ~Conn() = default;
  // Up to n bytes; 0 at the end of the stream.
  virtual base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) = 0;
  // All of data.
  virtual base::Error Write(const base::Context& ctx, std::string_view data) = 0;
  // Ends the sending direction when the stream can carry a half close; the
  // reading direction stays open. By default nothing is signalled.
  virtual base::Error CloseWrite() { return {}; }
  virtual void Close() = 0;
};

// The observatory's result for one outbound.
struct OutboundStatus {
  std::string tag;
  bool alive = false;
  int64_t delayMs = 0;
  std::string lastError;
};

class Config;  // a parsed and checked configuration

// Parses and checks a configuration without starting anything. Unknown
// members are ignored; unknown protocols and malformed members are refused.
base::Result<std::shared_ptr<const Config>> Load(std::string_view json);

class Instance {
 public:
  // Starts an instance: outbounds, the TUN inbound, the observatory.
  static base::Result<std::shared_ptr<Instance>> Start(std::string_view json);
  static base::Result<std::shared_ptr<Instance>> Start(std::shared_ptr<const Config> cfg);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Stops the observatory and removes the adapter. Later calls do nothing.
  base::Error Close();

  // Whether the configuration enabled statistics ("stats").
  bool HasStats() const;
  // The current value of a counter such as "outbound>>>p0>>>traffic>>>uplink".
  std::optional<int64_t> Counter(std::string_view name) const;

  // Whether the configuration has an observatory.
  bool HasObservatory() const;
  // One status per observed outbound, in outbound order, once probed.
  base::Result<std::vector<OutboundStatus>> Observe() const;

  // Dials network ("tcp") + address ("host:port") through the outbound the
  // routing rules choose. Bytes through the stream count for that outbound.
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view network,
                                           std::string_view address);
  // Dials through the outbound with this tag, bypassing routing.
  base::Result<std::unique_ptr<Conn>> DialVia(const base::Context& ctx, std::string_view tag,
                                              std::string_view network, std::string_view address);
  // One GET of an http:// or https:// URL through the outbound the routing
  // rules choose for its address (its bytes count there); the answer's
  // status code. The body is not read.
  base::Result<int> HttpGet(const base::Context& ctx, std::string_view url);
  // The outbound tag the routing rules choose for this destination; network
  // is "tcp" or "udp" (or either with 4 or 6).
  base::Result<std::string> Pick(std::string_view network, std::string_view address) const;

  struct State;

 private:
  explicit Instance(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace stavel::core
