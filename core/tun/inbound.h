// The TUN inbound: every TCP connection and UDP flow that programs send into
// the adapter, terminated by a userspace stack and handed to an outbound.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/internal.h"
#include "core/loop/stream.h"
#include "core/outbound/outbound.h"
#include "core/tun/packet.h"
#include "core/tun/tun.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace stavel::core {

// The budgets of flows. Past the TCP or UDP cap the flow idle the longest
// is closed for a newcomer; only when none is idle is the newcomer refused.
// Sessions to port 53 (the adapter's DNS, answered by the DNS module) have a
// budget of their own, so that no number of other sessions keeps names from
// being looked up; past it the one idle the longest is closed.
inline constexpr size_t kMaxTcpFlows = 16384;
inline constexpr size_t kMaxUdpSessions = 4096;
inline constexpr size_t kMaxDnsSessions = 256;

struct TunLimits {
  size_t maxTCP = kMaxTcpFlows;     // concurrent TCP flows
  size_t maxUDP = kMaxUdpSessions;  // concurrent UDP sessions, but for port 53
  size_t maxDNS = kMaxDnsSessions;  // concurrent UDP sessions to port 53
  // How long a flow must have carried nothing to be closed for a newcomer.
  std::chrono::milliseconds evictIdle{std::chrono::seconds(10)};
  std::chrono::milliseconds tcpIdle{std::chrono::minutes(5)};
  // Once either side has finished sending.
  std::chrono::milliseconds tcpHalfClosed{std::chrono::seconds(30)};
  std::chrono::milliseconds udpIdle{std::chrono::minutes(1)};
  // A DNS session ends soon after its last answer: each lookup uses a port
  // of its own.
  std::chrono::milliseconds dnsIdle{std::chrono::seconds(5)};
  // How long a flow may wait for its first bytes to be sniffed.
  std::chrono::milliseconds sniffWait{300};
  // Bytes from an outbound that wait for the program's window, per flow.
  size_t downBuffer = 256 * 1024;
  size_t udpQueue = 64;  // datagrams that wait for a slow outbound, per session
};

// What the inbound asks of the instance.
struct TunEnv {
  // The outbound for a flow (info.program is filled in when a rule needs
  // it); nullptr with an error when no outbound can be chosen.
  std::function<base::Result<const Outbound*>(FlowInfo& info, bool may_look_up_program,
                                              const Endpoint& local)>
      pick;
  // Whether a name sniffed from the flow's first bytes could route it
  // otherwise (info.program is filled in when a rule needs it); when it
  // cannot, the flow is routed at once. Unset: it always could.
  std::function<bool(FlowInfo& info, const Endpoint& local)> nameCanRoute;
  // Whether pick and nameCanRoute may block (it looks up the flow's program in the system's
  // tables): it then runs off the I/O threads.
  bool pickBlocks = false;
  // A stream (an association) through the outbound, on the calling flow's
  // executor.
  std::function<Task<base::Result<std::unique_ptr<Stream>>>(base::Context, const Outbound*, Dest)>
      dial;
  std::function<Task<base::Result<std::unique_ptr<Datagrams>>>(base::Context, const Outbound*,
                                                               Dest)>
      listen;
};

class TunInbound {
 public:
  // Runs the stack on a thread of its own; the flows run on the core's I/O
  // pool. Only one inbound runs at a time
  // in a process (the stack is one global).
  static base::Result<std::unique_ptr<TunInbound>> Start(const TunCfg& cfg,
                                                         std::unique_ptr<TunDevice> dev, TunEnv env,
                                                         TunLimits lim = {});
  // Ends every flow, then frees the device.
  ~TunInbound();

  // For the fuzzer: an inbound without its thread, driven by the caller.
  static base::Result<std::unique_ptr<TunInbound>> StartManual(const TunCfg& cfg,
                                                               std::unique_ptr<TunDevice> dev,
                                                               TunEnv env, TunLimits lim = {});
  void Input(std::string_view packet);
  void RunPending();

  struct Impl;

 private:
  explicit TunInbound(std::unique_ptr<Impl> i);
  std::unique_ptr<Impl> impl_;
};

}  // namespace stavel::core
