/*
 * Fills a string with n random bytes from the system's preferred generator, in pieces of at most 1
 * MiB.
 */
#include <windows.h>
// after windows.h, whose types it uses
#include <bcrypt.h>

#include <algorithm>

#include "internal/base/bytes.h"

namespace stavel::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t got = 0; got < n;) {
    // The call takes a 32-bit length, so the cap keeps the cast exact: 1.5 MiB takes two calls, 1
    // MiB and then 512 KiB.
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - got, 1u << 20));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + got), chunk,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return Unexpected(Error::New("crypto/rand: random source failed"));
    got += chunk;
  }
  return out;
}

}  // namespace stavel::base
