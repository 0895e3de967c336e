/*
 * Turns the raw bytes of a category list into its protobuf message; input over the int limit,
 * unreadable bytes and a thrown exception share one error.
 */
#include "internal/dlc/dlc.h"

#include <exception>
#include <limits>

namespace stavel::dlc {

base::Result<pb::GeoSiteList> Parse(std::string_view data) {
  pb::GeoSiteList list;
  bool ok = false;
  try {
    ok = data.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
         list.ParseFromArray(data.data(), static_cast<int>(data.size()));
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok)
    return base::Unexpected(base::Error::New("proto: cannot parse invalid wire-format data"));
  return list;
}

}  // namespace stavel::dlc
