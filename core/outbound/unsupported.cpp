// Protocols the check accepts but this core cannot speak: every dial fails
// with a text that says so.
#include "core/config/check.h"
#include "core/outbound/outbound.h"
#include "internal/base/strings.h"

namespace stavel::core {

namespace {

base::Result<std::shared_ptr<const Protocol>> Refuse(const OutboundSpec& spec) {
  return Unsupported(base::Sprintf("%s: this core does not implement the %s protocol",
                                   spec.protocol, spec.protocol));
}

}  // namespace

// Placeholders until these protocols are spoken: the servers must be
// well-formed, as for the protocols this core does speak.
base::Result<std::shared_ptr<const Protocol>> ParseHysteria(const OutboundSpec& spec) {
  std::string sp = Sub(spec.path, "settings");
  Server s;
  if (auto e = GetString(spec.settings, "address", sp, &s.address)) return base::Unexpected(e);
  if (s.address.empty()) return base::Unexpected(Bad(Sub(sp, "address"), "missing address"));
  if (auto e = GetPort(spec.settings, "port", sp, &s.port, true)) return base::Unexpected(e);
  return Refuse(spec);
}

}  // namespace stavel::core
