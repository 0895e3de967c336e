// Formatters shared by the window program and the terminal client.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/time.h"

namespace stavel::ui {

// Elapsed time "hh:mm:ss" (hours unbounded); a start in the future is 0.
std::string clock(const base::Time& start, const base::Time& now);
// Byte counts for people: "1023 Б", "1,5 КБ", up to "ТБ".
std::string bytes(int64_t n);

}  // namespace stavel::ui
