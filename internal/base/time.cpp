/*
 * Converts between instants, clock readings and RFC 3339 text. A Time holds UTC seconds and
 * nanoseconds, and its offset affects only how it is written. FromUnix brings the nanoseconds into
 * range, and FromSystem, Add and ParseRFC3339 build their results through it. Formatting adds the
 * offset and then splits the sum into date and time; parsing does the reverse and subtracts it.
 * Both rest on the day-count helpers, which work without the C library's calendar.
 */
#include "internal/base/time.h"

#include <cstdio>
#include <ctime>

namespace stavel::base {

int32_t LocalOffset(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
#ifdef _WIN32
  // No tm_gmtoff there: the local wall clock read back as UTC, minus now.
  if (localtime_s(&tm, &t) != 0) return 0;
  return static_cast<int32_t>(_mkgmtime(&tm) - t);
#else
  localtime_r(&t, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
#endif
}

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset) {
  Time t;
  // Keep nsec in [0, 1e9).
  sec += nsec / 1000000000;
  // The remainder takes the sign of nsec, so a negative one borrows a second: 0 s and -1 ns become
  // -1 s and 999999999 ns.
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset;
  t.set_ = true;
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp, int32_t offset) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  return FromUnix(sec, static_cast<int32_t>(rem), offset);
}

Time Time::Now() {
  Time t = FromSystem(std::chrono::system_clock::now());
  // The offset depends on the instant, as with summer time, so it is looked up for the very second
  // just read.
  t.offset_ = LocalOffset(t.sec_);
  return t;
}

Time Time::Local() const {
  // The zero time stands for no instant, so it gets no local offset.
  if (!set_) return *this;
  Time t = *this;
  t.offset_ = LocalOffset(sec_);
  return t;
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  // Both parts stay below 1e9 in size, so their sum, at most 1999999998, fits in int32_t; FromUnix
  // carries the excess into the seconds.
  Time t = FromUnix(sec_ + ns / 1000000000, nsec_ + static_cast<int32_t>(ns % 1000000000), offset_);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  return std::chrono::nanoseconds((sec_ - o.sec_) * 1000000000 + (nsec_ - o.nsec_));
}

namespace {

// Days since 1970-01-01 for a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Undoes DaysFromCivil step by step: day 0 becomes 719468, then era 4, doe 135080, yoe 369, doy
  // 306 and mp 10, which is January 1 of 1969 + 1.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

// Rounds down where C++ rounds toward zero. Second -1 then falls on day -1 with 86399 seconds
// left, 23:59:59, and not on day 0 with a negative time.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string FormatRFC3339(const Time& t) {
  // The zero time reads as the first instant of year 1, as peers write it.
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  int64_t local = t.Unix() + t.Offset();
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(y), m, d, static_cast<int>(secs / 3600),
                        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (t.Nanos() != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", t.Nanos());
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (t.Offset() == 0) {
    out += "Z";
  } else {
    int off = t.Offset();
    char sign = off < 0 ? '-' : '+';
    // The sign is written apart, so the divisions must see a positive number: -19800 gives
    // "-05:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Unexpected(Error::New("parsing time " + Quote(s) + " as RFC 3339: invalid format"));
  };
  // Reads exactly len digits and checks the bounds itself; *out is set only on success.
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // Nineteen characters of date and time plus at least one of zone make 20. This size test must
  // come before the fixed positions are indexed.
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &se))
    return bad();
  // Second 60 is refused, so a leap second does not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t frac = 0;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, without rounding. Shorter fractions are
      // padded below: ".5" becomes 500000000.
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad();
    while (digits < 9) {
      frac *= 10;
      ++digits;
    }
    nsec = static_cast<int32_t>(frac);
  }
  if (i >= s.size()) return bad();
  int32_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om))
      return bad();
    if (oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The text shows local time, so the offset is taken off: 13:12:02+03:00 is 10:12:02 UTC.
  int64_t unix = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // The text FormatRFC3339 writes for the zero time must come back as zero. The test is on the
  // instant, so the same moment written with another offset is zero too.
  if (nsec == 0 && unix == DaysFromCivil(1, 1, 1) * 86400) return Time();
  return Time::FromUnix(unix, nsec, offset);
}

}  // namespace stavel::base
