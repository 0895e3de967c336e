// libFuzzer target: any answer of the identity server to a token request
// (a refresh), ID token included, and any answer to a revocation. A
// successful answer always carries an access token; every failure is an
// error with a text.
#include <cstdlib>

#include "internal/auth/auth.h"
#include "tests/fuzz/answer.h"

using namespace stavel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::answer a(data, size);
  auth::Client c;
  c.Issuer = "http://127.0.0.1:9";
  c.ClientID = "orvane-desktop";
  c.HTTP = a.seam();
  auth::Tokens t;
  t.AccessToken = "a";
  t.RefreshToken = "r";
  base::Context ctx;
  if (a.choice % 4 == 3) {
    base::Error e = c.Revoke(ctx, t);
    if (e && e.Text().empty()) std::abort();
    return 0;
  }
  auto r = c.Refresh(ctx, t);
  if (!r && r.error().Text().empty()) std::abort();
  if (r && r->AccessToken.empty()) std::abort();
  return 0;
}
