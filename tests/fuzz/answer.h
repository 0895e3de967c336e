// What the fuzz targets of outside answers share: the first byte of the
// input picks the answer's HTTP status (and, through its upper part, which
// call is made), the rest is the body. An HTTP seam that gives this answer
// to any request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"

namespace stavel::fuzz {

struct answer {
  base::http::Response resp;
  // The first byte without the part that picked the status.
  unsigned choice = 0;

  answer(const uint8_t* data, size_t size) {
    static constexpr long kStatus[] = {200, 200, 200, 201, 204, 400, 401, 404, 409, 500};
    constexpr unsigned n = sizeof kStatus / sizeof kStatus[0];
    unsigned first = size > 0 ? data[0] : 0;
    resp.status = kStatus[first % n];
    choice = first / n;
    if (size > 1) resp.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }

  // The seam's shape: base::http::Do's.
  auto seam() const {
    return
        [this](const base::Context&,
               const base::http::Request&) -> base::Result<base::http::Response> { return resp; };
  }
};

}  // namespace stavel::fuzz
