// The local API's records from and to the service's own types: the routing
// setting and the category list's facts are the routing package's, and only
// the status and the handler speak the wire records.
#pragma once

#include "internal/ipc/ipc.h"
#include "internal/routing/geosite.h"
#include "internal/routing/routing.h"

namespace stavel::daemon {

inline ipc::Routing toWire(const routing::Routing& r) {
  ipc::Routing w;
  w.Rules.reserve(r.Rules.size());
  for (const routing::Rule& x : r.Rules) w.Rules.push_back(ipc::Rule{x.Kind, x.Values, x.Action});
  w.RU = r.RU;
  w.Default = r.Default;
  return w;
}

inline routing::Routing fromWire(const ipc::Routing& w) {
  routing::Routing r;
  r.Rules.reserve(w.Rules.size());
  for (const ipc::Rule& x : w.Rules) r.Rules.push_back(routing::Rule{x.Kind, x.Values, x.Action});
  r.RU = w.RU;
  r.Default = w.Default;
  return r;
}

inline ipc::Geosite toWire(const routing::ListInfo& i) {
  return ipc::Geosite{i.Version, i.Updated, i.Categories};
}

}  // namespace stavel::daemon
