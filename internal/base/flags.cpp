#include "internal/base/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <sstream>

#include "internal/base/error.h"

namespace stavel::base {

namespace {

bool ParseBool(const std::string& s, bool* out) {
  static const char* t[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* f[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto* x : t)
    if (s == x) return *out = true, true;
  for (auto* x : f)
    if (s == x) return *out = false, true;
  return false;
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit, const char* suffix) {
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem) {
      std::string f = std::to_string(rem + unit).substr(1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + suffix;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000, "µs");
  if (u < 1000000000) return sign + frac(u, 1000000, "ms");
  std::string out;
  uint64_t h = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  uint64_t m = u / 60000000000ULL;
  u %= 60000000000ULL;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += frac(u, 1000000000, "s");
  return sign + out;
}

}  // namespace

bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return false;
    size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return false;
    total += v * mult;
    s.remove_prefix(j);
  }
  if (total > 9.2e18L) return false;
  *out = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(neg ? -total : total)));
  return true;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Bool(std::string name, bool* p, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), *p ? "true" : "false", true, "",
                    [p](const std::string& v) { return ParseBool(v, p); }});
}

void FlagSet::String(std::string name, std::string* p, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), *p, false, "string", [p](const std::string& v) {
                      *p = v;
                      return true;
                    }});
}

void FlagSet::Int(std::string name, int64_t* p, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), std::to_string(*p), false, "int",
                    [p](const std::string& v) {
                      try {
                        size_t n = 0;
                        long long x = std::stoll(v, &n, 0);
                        if (n != v.size()) return false;
                        *p = x;
                        return true;
                      } catch (...) {
                        return false;
                      }
                    }});
}

void FlagSet::Float(std::string name, double* p, std::string usage) {
  char def[32];
  std::snprintf(def, sizeof def, "%g", *p);
  flags_.push_back({std::move(name), std::move(usage), def, false, "float",
                    [p](const std::string& v) {
                      // Independent of the C locale's decimal point.
                      std::string_view t = v;
                      if (t.starts_with('+') && t.size() > 1 && t[1] != '-') t.remove_prefix(1);
                      double x = 0;
                      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
                      if (ec != std::errc{} || end != t.data() + t.size()) return false;
                      *p = x;
                      return true;
                    }});
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* p, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), DurationText(*p), false, "duration",
                    [p](const std::string& v) { return ParseDuration(v, p); }});
}

void FlagSet::SetUsage(std::function<void(std::ostream&)> u) { usage_ = std::move(u); }
void FlagSet::SetVersion(std::function<void(std::ostream&)> v) { version_ = std::move(v); }

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  std::vector<const Flag*> sorted;
  for (auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    std::string usage = f->usage;
    std::string type;
    auto a = usage.find('`');
    auto b = a == std::string::npos ? a : usage.find('`', a + 1);
    if (b != std::string::npos) {
      type = usage.substr(a + 1, b - a - 1);
      usage = usage.substr(0, a) + type + usage.substr(b + 1);
    } else {
      type = f->type;
    }
    if (!type.empty()) line += " " + type;
    if (line.size() <= 4) line += "\t";
    else line += "\n    \t";
    std::string u;
    for (char c : usage) {
      u += c;
      if (c == '\n') u += "    \t";
    }
    line += u;
    if (!f->def.empty() && f->def != "false" && f->def != "0" && f->def != "0s") {
      line += " (default " + (f->type == "string" ? Quote(f->def) : f->def) + ")";
    }
    out << line << "\n";
  }
}

void FlagSet::PrintUsage(std::ostream& out) const {
  if (usage_) {
    usage_(out);
    return;
  }
  out << "Usage of " << name_ << ":\n";
  PrintDefaults(out);
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& out) {
  rest_.clear();
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    out << msg << "\n";
    PrintUsage(out);
    return Outcome::Error;
  };
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = Find(name);
    if (!f) {
      std::ostream& answer = answers_ ? *answers_ : out;
      if (name == "help" || name == "h") {
        PrintUsage(answer);
        return Outcome::Help;
      }
      if (name == "version" && version_) {
        version_(answer);
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->isBool) {
      if (!has_value) value = "true";
      if (!f->set(value))
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (!f->set(value))
      return fail("invalid value " + Quote(value) + " for flag -" + name + ": parse error");
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Outcome::Ok;
}

}  // namespace stavel::base
