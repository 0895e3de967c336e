// What HTTP is as text, shared by the outside client and the local API's
// server: header lists and the escapes of query values and path segments.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stavel::base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes s for a query value (Go's url.QueryEscape: blank as '+').
std::string QueryEscape(std::string_view s);
// Percent-encodes s for a path segment (Go's url.PathEscape).
std::string PathEscape(std::string_view s);
// Decodes Go's QueryUnescape form; false on a malformed escape.
bool QueryUnescape(std::string_view s, std::string* out);

}  // namespace stavel::base::http
