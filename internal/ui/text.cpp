/*
 * Turns numbers, times, versions and codes into the Russian wording of the screens, and typed text
 * into lists of rule values. The functions keep no changing state; ShopURL and AccountURL let the
 * environment override their defaults. Input they do not know gets a plain fallback: newer answers
 * false, and the code tables give an empty string or a default button. stamp and date share
 * localTm, and daysLeft picks its noun with plural.
 */
#include "internal/ui/text.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "internal/base/strings.h"
#include "internal/ipc/ipc.h"

namespace stavel::ui {

// The last two digits decide first, then the last one: 1, 21 and 101 take one, 22 takes few, while
// 0, 5, 11 and 112 take many.
std::string plural(int64_t n, std::string_view one, std::string_view few, std::string_view many) {
  const int64_t m = n % 100;
  if (m >= 11 && m <= 14) return std::string(many);
  switch (n % 10) {
    case 1:
      return std::string(one);
    case 2:
    case 3:
    case 4:
      return std::string(few);
    default:
      return std::string(many);
  }
}

namespace {

// Reads the whole text as a non-negative number. "+5" and "-0" pass; "-5", a lone sign, an empty
// text or any other character fails.
std::optional<int64_t> wholeNumber(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const int d = s[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. With v at 922337203685477580,
    // a next digit 7 gives exactly INT64_MAX and passes; for 8 the bound drops to
    // 922337203685477579 and the text is refused.
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg && v != 0) return std::nullopt;
  return v;
}

std::optional<std::array<int64_t, 3>> parseVersion(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  std::array<int64_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = v.find('.');
    if ((dot == std::string_view::npos) != (i == 2)) return std::nullopt;
    auto n = wholeNumber(v.substr(0, dot));
    if (!n) return std::nullopt;
    out[i] = *n;
    if (dot != std::string_view::npos) v.remove_prefix(dot + 1);
  }
  return out;
}

std::tm localTm(const base::Time& t) {
  const base::Time l = t.Local();
  // Shifting by the zone's offset and then splitting as UTC yields the wall-clock fields of the
  // local time.
  const std::time_t secs = static_cast<std::time_t>(l.Unix() + l.Offset());
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  return tm;
}

std::string fromEnv(const char* name, const char* def) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v && *v ? v : def;
}

}  // namespace

// Strictly newer, compared as numbers: 0.10.0 beats 0.9.9. Equal versions, or one that does not
// parse, give false.
bool newer(std::string_view a, std::string_view b) {
  auto x = parseVersion(a), y = parseVersion(b);
  if (!x || !y) return false;
  for (int i = 0; i < 3; ++i) {
    if ((*x)[i] != (*y)[i]) return (*x)[i] > (*y)[i];
  }
  return false;
}

// Takes up to n non-empty lines without their list marks, and adds "…" if another non-empty line
// follows: "- a", "", "* b", "c" with n = 2 gives "a", "b", "…".
std::string firstLines(std::string_view text, int n) {
  std::vector<std::string> taken;
  bool more = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = base::TrimUnicodeSpace(text.substr(start, nl - start));
    // Strips a whole run of marks, so "**Fix" becomes "Fix", and "---" becomes empty and is
    // skipped below.
    for (;;) {
      if (line.starts_with("-") || line.starts_with("*")) {
        line.remove_prefix(1);
      } else if (line.starts_with("•")) {
        line.remove_prefix(std::string_view("•").size());
      } else {
        break;
      }
    }
    line = base::TrimUnicodeSpace(line);
    start = nl + 1;
    if (line.empty()) continue;
    if (static_cast<int>(taken.size()) >= n) {
      more = true;
      break;
    }
    taken.emplace_back(line);
  }
  if (more) taken.emplace_back("…");
  std::string out;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i) out += '\n';
    out += taken[i];
  }
  return out;
}

std::string stamp(const base::Time& t) {
  const std::tm tm = localTm(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d в %02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour,
                tm.tm_min);
  return buf;
}

std::string date(const base::Time& t) {
  const std::tm tm = localTm(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return buf;
}

std::string daysLeft(const base::Time* expires, const base::Time& now) {
  if (!expires) return "";
  const double hours = std::chrono::duration<double>(expires->Sub(now)).count() / 3600;
  // Rounds up, so a started day counts: 1 hour left is 1 day, 25 hours are 2. At or past the end
  // the result is 0 or less.
  const int64_t d = static_cast<int64_t>(std::ceil(hours / 24));
  if (d > 0) return base::Sprintf("Осталось %d %s", d, plural(d, "день", "дня", "дней"));
  return "Срок истёк";
}

std::string ShopURL() { return fromEnv("ORVANE_STAVEL_SHOP", "https://orvane.example/shop"); }
std::string AccountURL() {
  return fromEnv("ORVANE_STAVEL_ACCOUNT", "https://orvane.example/account");
}

FixButton fixFor(std::string_view code) {
  if (code == "error" || code == "network" || code == "offline" || code == "no_servers") {
    return {"Повторить", ""};
  }
  if (code == "no_access" || code == "traffic_limit") return {"Открыть кассу", ShopURL()};
  if (code == "device_limit") return {"Мои устройства", AccountURL()};
  return {};
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string lookup(std::string_view key,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  for (const auto& [k, v] : table) {
    if (k == key) return std::string(v);
  }
  return "";
}

}  // namespace

std::vector<std::string> splitValues(std::string_view kind, std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = base::TrimUnicodeSpace(text.substr(start, nl - start));
    start = nl + 1;
    // Kept whole, because a program path may hold spaces and a pattern may hold commas or
    // semicolons.
    if (kind == "process" || line.starts_with("regexp:")) {
      if (!line.empty()) out.emplace_back(line);
      continue;
    }
    std::string piece;
    // Cutting by bytes works for UTF-8, as the separators are ASCII and never occur inside a
    // longer character.
    for (char c : line) {
      if (c == ',' || c == ';' || isSpace(c)) {
        if (!piece.empty()) out.push_back(std::move(piece));
        // A moved-from string has no promised content, so it is cleared before reuse.
        piece.clear();
      } else {
        piece += c;
      }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

// Joins the first shown values without "domain:" and counts the rest: "domain:a.com", "b.com",
// "c.com" with shown = 2 gives "a.com, b.com, и ещё 1".
std::string summary(const std::vector<std::string>& values, size_t shown) {
  std::string out;
  for (size_t i = 0; i < values.size() && i < shown; ++i) {
    std::string_view v = values[i];
    if (v.starts_with("domain:")) v.remove_prefix(7);
    if (i) out += ", ";
    out += v;
  }
  if (values.size() > shown) out += base::Sprintf(", и ещё %d", values.size() - shown);
  return out;
}

std::string kindIcon(std::string_view kind) {
  return lookup(
      kind, {{"domain", "language"}, {"ip", "lan"}, {"process", "apps"}, {"category", "category"}});
}

std::string defaultNote(std::string_view action) {
  return lookup(
      action,
      {{"proxy", "Обычный режим: защищено всё, кроме того, что правила отправляют напрямую."},
       {"direct",
        "Через Orvane пойдёт только то, что указано в правилах «через Orvane». Остальные сайты "
        "увидят ваш настоящий адрес."},
       {"block",
        "Работает только то, что разрешено правилами. Без правил «через Orvane» или «напрямую» "
        "интернет пропадёт."}});
}

std::string valueHint(std::string_view kind) {
  // Joined once, on the first call; the table below only views it, and lookup copies the text out.
  static const std::string domain =
      "По одному в строке. example.com — сам домен и все поддомены; full:, keyword:, regexp: — "
      "как в " +
      std::string(ipc::kCoreName);
  return lookup(kind,
                {{"domain", domain},
                 {"ip", "По одному в строке: 203.0.113.7 или сеть 10.0.0.0/8"},
                 {"process", "По одной в строке: имя программы (steam.exe), полный путь или папка"},
                 {"category", "Категории domain-list-community: category-ru, google, google@ads"}});
}

}  // namespace stavel::ui
