/*
 * Fills a string with n bytes from getrandom, looping because one call may return fewer.
 */
#include <sys/random.h>

#include <cerrno>

#include "internal/base/bytes.h"

namespace stavel::base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t got = 0; got < n;) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    // A signal came before any byte was delivered; got is unchanged, so the same request is
    // repeated.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Unexpected(Error::New("crypto/rand: random source failed"));
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace stavel::base
