// The domain-category list in its published wire form ("dlc.dat"), read the
// same way by the service's category index and by the proxy core's category
// files.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/dlc/dlc.pb.h"

namespace stavel::dlc {

// The list that data holds; "proto: cannot parse invalid wire-format data"
// when it holds none.
base::Result<pb::GeoSiteList> Parse(std::string_view data);

}  // namespace stavel::dlc
