// TCP through the WireGuard outbound's tunnels: a copy of lwIP of the
// outbound's own (core/outbound/wglwip/lwipopts.h; its symbols renamed, so
// that it lives beside the TUN inbound's) with one interface per tunnel,
// holding the tunnel's address. lwIP's state is global, so one strand of the
// loop (WgStack) owns that stack and every tunnel on it: everything here
// runs there.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/loop/loop.h"
#include "core/loop/stream.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace stavel::core {

// The stack's strand on pool: one for the process while someone holds it.
std::shared_ptr<const Executor> WgStack(IoPool& pool);

class WgNetif {
 public:
  // out takes each IP packet the stack sends through this interface; flush
  // sends what out gathered.
  static std::shared_ptr<WgNetif> New(const std::array<uint8_t, 4>& addr, int mtu,
                                      std::function<void(std::string_view)> out,
                                      std::function<void()> flush);
  virtual ~WgNetif() = default;
  // An IP packet from the tunnel.
  virtual void Input(std::string_view packet) = 0;
  // A TCP connection from the interface's address to addr:port, as a
  // stream of the stack's strand (the calling coroutine's executor).
  virtual Task<base::Result<std::unique_ptr<Stream>>> Dial(base::Context ctx,
                                                           std::array<uint8_t, 4> addr,
                                                           int port) = 0;
};

// The stack's timers; every 100 ms or so.
void WgStackTimers();

}  // namespace stavel::core
