// Must not compile with -Werror=unused-result: each function drops what it
// was given back. The build test passes only when the compiler refuses it.
#include "internal/base/error.h"

namespace stavel::base {

Error Save();
Result<int> Count();

#if defined(DROP_ERROR)
void Bad() { Save(); }
#elif defined(DROP_RESULT)
void Bad() { Count(); }
#else
void Good() {
  (void)Save();  // allowed: dropping is said out loud
  if (auto n = Count()) (void)*n;
}
#endif

}  // namespace stavel::base
