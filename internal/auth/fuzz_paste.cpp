// libFuzzer target: any body of the paste request, read as the route reads
// it (one JSON object with "address"), then the address as the pending
// sign-in reads it (its query, "state", "code", "error").
#include <cstdlib>
#include <string_view>

#include "internal/auth/util.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

using namespace stavel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto j = base::ParseJson(in);
  if (!j) {
    if (j.error().Text().empty()) std::abort();
    return 0;
  }
  std::string address;
  base::Error e = base::ObjectReader(*j, "paste").Str("address", address).err();
  if (e) {
    if (e.Text().empty()) std::abort();
    return 0;
  }
  auto q = auth::addressQuery(base::TrimUnicodeSpace(address));
  if (!q) return 0;
  for (std::string_view key : {"state", "code", "error", "error_description"})
    (void)auth::firstValue(*q, key);
  return 0;
}
