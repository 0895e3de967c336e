// The program behind a flow on Windows would come from the TCP and UDP owner
// tables (GetExtendedTcpTable / GetExtendedUdpTable with the owning process)
// and the process's image name; the core carries no adapter traffic there
// yet, so no flow ever asks.
#include "platform/proxycore/program.h"

namespace stavel::proxycore {

std::optional<std::string> FindProgram(int, const sockaddr_storage&, const sockaddr_storage&) {
  return std::nullopt;
}

}  // namespace stavel::proxycore
