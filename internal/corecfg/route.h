// The resolved routing that the routing package produces and the
// configuration builder consumes.
#pragma once

#include <string>
#include <vector>

namespace stavel::corecfg {

enum class Action : int { Proxy = 0, Direct = 1, Block = 2 };

struct Route {
  std::vector<std::string> Domains;    // "domain:", "full:", "keyword:", "regexp:", "ext:dlc.dat:"
  std::vector<std::string> IPs;        // CIDR
  std::vector<std::string> Processes;  // program names
  Action action = Action::Proxy;

  bool operator==(const Route&) const = default;
};

}  // namespace stavel::corecfg
