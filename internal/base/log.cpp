/*
 * Turns a message and its fields into one line of text and hands it, with a newline, to a
 * replaceable writer. Log checks the level, formats and writes under a single mutex, so lines from
 * several threads do not mix. A writer therefore must not call back into the same Logger.
 */
#include "internal/base/log.h"

#include <ctime>
#include <unistd.h>

#include "internal/base/time.h"
#ifdef _WIN32
#include "internal/base/wide.h"
#endif

namespace stavel::base {

namespace {

bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    // Bytes from 0x80 up stay unquoted, so UTF-8 text remains readable; as signed chars they would
    // be negative and pass the first comparison.
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuote(v)) out += Quote(v);
  else out += v;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

// slog's text time: millisecond precision with the local offset.
std::string LogTime() {
  Time t = Time::Now();
  // Integer division cuts and does not round: 123987654 ns becomes 123000000.
  Time ms = Time::FromUnix(t.Unix(), t.Nanos() / 1000000 * 1000000, t.Offset());
  std::string s = FormatRFC3339(ms);
  // Always three fraction digits.
  auto dot = s.find('.');
  // The date and time to the second fill 19 characters; an earlier start would match the dashes of
  // the date.
  auto zone = s.find_first_of("Z+-", 19);
  if (dot == std::string::npos) {
    s.insert(zone, ".000");
  } else {
    std::string frac = s.substr(dot + 1, zone - dot - 1);
    while (frac.size() < 3) frac += '0';
    s = s.substr(0, dot + 1) + frac + s.substr(zone);
  }
  return s;
}

std::string FormatLogLine(std::string_view time, Level l, std::string_view msg,
                          std::initializer_list<LogField> fields) {
  std::string out;
  out += "time=";
  out += time;
  out += " level=";
  out += LevelName(l);
  out += " msg=";
  AppendValue(out, msg);
  for (const LogField& f : fields) {
    out += ' ';
    // Keys are written as they are, unlike values, so a key with a blank or '=' would make the
    // line ambiguous.
    out += f.key;
    out += '=';
    AppendValue(out, Sprintf("%v", {f.value}));
  }
  return out;
}

Logger::Logger() {
  w_ = [](std::string_view s) {
#ifdef _WIN32
    if (WriteConsoleText(stderr, s)) return;
#endif
    size_t off = 0;
    while (off < s.size()) {
      // A write may take only part of the line, so the loop goes on from off; a failure drops the
      // rest.
      ssize_t n = ::write(2, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };
}

void Logger::SetWriter(std::function<void(std::string_view)> w) {
  std::lock_guard l(mu_);
  w_ = std::move(w);
}

void Logger::SetFile(std::FILE* f) {
  // Only the pointer is captured: f must stay open for as long as this writer is set.
  SetWriter([f](std::string_view s) {
#ifdef _WIN32
    if (WriteConsoleText(f, s)) return;
#endif
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
  });
}

void Logger::SetLevel(Level lv) {
  std::lock_guard l(mu_);
  level_ = lv;
}

Level Logger::level() const {
  std::lock_guard l(mu_);
  return level_;
}

void Logger::Log(Level lv, std::string_view msg, std::initializer_list<LogField> fields) {
  std::lock_guard l(mu_);
  if (static_cast<int>(lv) < static_cast<int>(level_)) return;
  std::string line = FormatLogLine(LogTime(), lv, msg, fields);
  line += '\n';
  if (w_) w_(line);
}

Logger& Log() {
  // Never deleted, so destructors that run at exit can still log.
  static Logger* l = new Logger();
  return *l;
}

}  // namespace stavel::base
