// libFuzzer target: any bytes as a downloaded or stored "dlc.dat". The
// decoder must refuse what is not a list with "dlc.dat: ..." and never crash.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/routing/geosite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = stavel::routing::parseGeosite(in);
  if (!r && !r.error().Text().starts_with("dlc.dat: ")) std::abort();
  if (r && (!*r || (*r)->empty())) std::abort();
  return 0;
}
