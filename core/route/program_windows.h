// The program behind a flow on Windows, over a seam: the TCP and UDP owner
// tables and the image name of a process. The system's side reads them with
// GetExtendedTcpTable / GetExtendedUdpTable and QueryFullProcessImageNameW;
// tests hand in tables of their own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/route/program.h"

namespace stavel::core {

// One socket of an owner table. Ports in host order; remote is zero for
// UDP, whose table has no far end.
struct OwnerRow {
  std::array<uint8_t, 16> local{}, remote{};
  uint16_t localPort = 0, remotePort = 0;
  uint32_t pid = 0;
};

class OwnerTables {
 public:
  virtual ~OwnerTables() = default;
  // The table of ip_proto (IPPROTO_TCP, IPPROTO_UDP) and family (AF_INET,
  // AF_INET6); nothing when it cannot be read.
  virtual std::vector<OwnerRow> Rows(int ip_proto, int family) = 0;
  // The executable of the process; nothing when it cannot be opened.
  virtual std::optional<std::string> Image(uint32_t pid) = 0;
};

// FindProgram over these tables, without the cache.
std::optional<std::string> FindProgramIn(OwnerTables& t, int ip_proto,
                                         const sockaddr_storage& local,
                                         const sockaddr_storage& remote);

}  // namespace stavel::core
