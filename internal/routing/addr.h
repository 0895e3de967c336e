// IP addresses and networks in their strict text forms: dotted decimal
// without leading zeros for IPv4, RFC 4291 text for IPv6 (optionally with an
// IPv4 tail and a zone), written back in the RFC 5952 canonical form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stavel::routing {

struct Addr {
  std::array<uint8_t, 16> b{};  // IPv4 in the first four bytes
  bool v4 = false;
  std::string zone;  // IPv6 only
};

std::optional<Addr> parseAddr(std::string_view s);
// "addr/bits" with bits in 0..32 or 0..128, decimal without sign or leading
// zeros, no zone. The address comes back with its host bits cleared.
std::optional<std::pair<Addr, int>> parsePrefix(std::string_view s);
// Canonical text without the zone.
std::string formatAddr(const Addr& a);

}  // namespace stavel::routing
