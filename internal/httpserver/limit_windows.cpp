#include "internal/httpserver/server.h"

namespace stavel::httpserver {

// Windows has no limit of open handles to raise.
size_t DescriptorLimit() { return 0; }
size_t RaiseDescriptorLimit() { return 0; }

}  // namespace stavel::httpserver
