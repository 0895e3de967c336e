// What every platform's transport shares: the error a failed request returns.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace stavel::base::http::detail {

// Go's name of a method ("Get", "Post").
std::string GoMethod(std::string_view method);
// The error of a request that got no answer, in url.Error's shape, with the
// RequestError record inside and inner (a context's error) in its chain.
std::unexpected<Error> Failure(std::string_view method, const std::string& url, std::string cause,
                               bool timeout, Error inner = {});

}  // namespace stavel::base::http::detail
