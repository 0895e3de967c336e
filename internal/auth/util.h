// Helpers private to the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace stavel::auth {

using Query = std::vector<std::pair<std::string, std::string>>;

// n random bytes in URL-safe Base64 without padding.
base::Result<std::string> random(size_t n);
// A form query: members sorted by key, keys and values query-escaped.
std::string encodeForm(Query form);
// The members of a raw query in order; malformed pairs are skipped.
Query parseQuery(std::string_view raw);
// The first value of key, or the empty text.
std::string firstValue(const Query& q, std::string_view key);
// The query of an address of any scheme, host and path; none when the text
// is no address.
std::optional<Query> addressQuery(std::string_view text);
// & ' < > " escaped for HTML.
std::string htmlEscape(std::string_view s);
// A JSON reader's error without the piece of input it quotes.
base::Error readerError(const base::Error& e);

}  // namespace stavel::auth
