// The TUN inbound on Windows would create a Wintun adapter behind TunDevice;
// this core does not carry one yet, and says so instead of pretending.
#include "internal/base/strings.h"
#include "platform/proxycore/tun.h"

namespace stavel::proxycore {

base::Result<std::unique_ptr<TunDevice>> OpenTun(const TunCfg& t) {
  return base::Unexpected(
      base::Errorf("tun %s: the Wintun adapter is not available in this core", t.name));
}

}  // namespace stavel::proxycore
