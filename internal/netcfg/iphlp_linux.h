// Linux-only pieces of the IP helper, open to their tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace stavel::netcfg {

// systemd-resolved's DNS servers as busctl prints the Manager's DNS property:
// (link index, address text) pairs, link 0 being the global servers.
base::Result<std::vector<std::pair<int, std::string>>> ParseResolvedDNS(std::string_view text);

// The busctl command lines that give a link of systemd-resolved these DNS
// servers (of address family af) and make it take every name: the servers,
// the routing domain "~.", the default route for lookups.
base::Result<std::vector<std::vector<std::string>>> ResolvedLinkCommands(
    int link, int af, const std::vector<std::string>& servers);

}  // namespace stavel::netcfg
