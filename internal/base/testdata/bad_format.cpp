// Must not compile: each line below misuses a format. The build test passes
// only when the compiler refuses them with the check's own name.
#include "internal/base/error.h"

namespace stavel::base {

#if defined(BAD_VERB)
std::string Bad() { return Sprintf("port %d", std::string("80")); }
#elif defined(TOO_FEW)
std::string Bad() { return Sprintf("%s: %d", "tun"); }
#elif defined(TOO_MANY)
Error Bad() { return Errorf("tun %s", "ov1", 2); }
#elif defined(WRAP_TEXT)
Error Bad() { return Errorf("dns: %w", "not an error"); }
#endif

}  // namespace stavel::base
