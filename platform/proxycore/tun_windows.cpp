// The TUN inbound on Windows would create a Wintun adapter; this core does
// not carry one yet, and says so instead of pretending.
#include "platform/proxycore/internal.h"

namespace stavel::proxycore {

base::Result<int> OpenTun(const TunCfg& t) {
  return base::Unexpected(
      base::Errorf("tun %s: the Wintun adapter is not available in this core", t.name));
}

void CloseTun(int) {}

}  // namespace stavel::proxycore
