/*
 * Formats elapsed time and byte counts as text, cutting time to whole seconds and giving larger
 * sizes one decimal after a comma.
 */
#include "internal/ui/format.h"

#include "internal/base/error.h"

namespace stavel::ui {

std::string clock(const base::Time& start, const base::Time& now) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(start)).count();
  if (secs < 0) secs = 0;
  return base::Sprintf("%02d:%02d:%02d", secs / 3600, secs / 60 % 60, secs % 60);
}

std::string bytes(int64_t n) {
  if (n < 1024) return base::Sprintf("%d Б", n);
  static const char* units[] = {"КБ", "МБ", "ГБ", "ТБ"};
  int unit = 0;
  double div = 1024;
  int64_t q = n / 1024;
  // Whole division picks the unit before rounding: 1048575 gives q = 1023, stays in КБ and prints
  // 1024,0.
  while (q >= 1024 && unit < 3) {
    q /= 1024;
    ++unit;
    div *= 1024;
  }
  std::string s = base::Sprintf("%.1f %s", static_cast<double>(n) / div, units[unit]);
  if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  return s;
}

}  // namespace stavel::ui
