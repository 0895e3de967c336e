// TCP through the WireGuard outbound's tunnels: a copy of lwIP of the
// outbound's own (core/outbound/wglwip/lwipopts.h; its symbols renamed, so
// that it lives beside the TUN inbound's) with one interface per tunnel,
// holding the tunnel's address. Everything here runs under WgLock(), the one
// lock of that stack and of every tunnel.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/core.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace stavel::core {

std::mutex& WgLock();

class WgNetif {
 public:
  // out takes each IP packet the stack sends through this interface (under
  // the lock); flush, called without the lock, sends what out gathered.
  static std::shared_ptr<WgNetif> New(const std::array<uint8_t, 4>& addr, int mtu,
                                      std::function<void(std::string_view)> out,
                                      std::function<void()> flush);
  virtual ~WgNetif() = default;
  // An IP packet from the tunnel (under the lock).
  virtual void Input(std::string_view packet) = 0;
  // A TCP connection from the interface's address to addr:port (without
  // the lock).
  virtual base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx,
                                                   const std::array<uint8_t, 4>& addr,
                                                   int port) = 0;
};

// The stack's timers (under the lock); every 100 ms or so.
void WgStackTimers();

}  // namespace stavel::core
