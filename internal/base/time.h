// Wall-clock instants with a zone offset, written and read as RFC 3339.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace stavel::base {

// An instant with the zone offset it is shown in. The default value is the
// zero time, which writers leave out where the records say "when zero".
class Time {
 public:
  Time() = default;
  // Now with the computer's local offset.
  static Time Now();
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset_seconds = 0);
  static Time FromSystem(std::chrono::system_clock::time_point t, int32_t offset_seconds = 0);
  // The same instant shown with the computer's local offset.
  Time Local() const;
  Time UTC() const;

  bool IsZero() const { return !set_; }
  int64_t Unix() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }
  int32_t Offset() const { return offset_; }
  std::chrono::system_clock::time_point ToSystem() const;

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& o) const;
  bool Before(const Time& o) const { return UnixNano() < o.UnixNano(); }
  bool After(const Time& o) const { return UnixNano() > o.UnixNano(); }
  // Same instant (offsets may differ).
  bool Equal(const Time& o) const { return set_ == o.set_ && UnixNano() == o.UnixNano(); }

 private:
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  bool set_ = false;
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, no
// fraction when it is zero, "Z" for offset 0 or "+hh:mm".
std::string FormatRFC3339(const Time& t);
// Accepts RFC 3339 with or without a fraction, "Z"/"z" or an offset.
Result<Time> ParseRFC3339(std::string_view s);

// The computer's local offset in seconds east of UTC at instant t (unix s).
int32_t LocalOffset(int64_t unix_seconds);

}  // namespace stavel::base
