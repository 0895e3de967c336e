// No sniffer yet: every flow is routed by its address.
#include "platform/proxycore/sniff.h"

namespace stavel::proxycore {

Sniffed SniffHttp(std::string_view) { return {SniffResult::NotThis, {}, {}}; }
Sniffed SniffTls(std::string_view) { return {SniffResult::NotThis, {}, {}}; }
Sniffed SniffQuic(std::string_view) { return {SniffResult::NotThis, {}, {}}; }

}  // namespace stavel::proxycore
