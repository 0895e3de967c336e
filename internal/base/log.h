// The levelled text logger: lines of
//   time=2026-12-26T10:12:02.123+03:00 level=INFO msg=connected key=value
// with values quoted when they hold blanks, quotes, '=' or are empty.
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace stavel::base {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct LogField {
  std::string_view key;
  FmtArg value;
};

class Logger {
 public:
  Logger();
  // Where lines go; by default standard error.
  void SetWriter(std::function<void(std::string_view)> w);
  void SetFile(std::FILE* f);
  void SetLevel(Level l);
  Level level() const;

  void Log(Level l, std::string_view msg, std::initializer_list<LogField> fields = {});
  void Debug(std::string_view msg, std::initializer_list<LogField> f = {}) { Log(Level::Debug, msg, f); }
  void Info(std::string_view msg, std::initializer_list<LogField> f = {}) { Log(Level::Info, msg, f); }
  void Warn(std::string_view msg, std::initializer_list<LogField> f = {}) { Log(Level::Warn, msg, f); }
  void Error(std::string_view msg, std::initializer_list<LogField> f = {}) { Log(Level::Error, msg, f); }

 private:
  mutable std::mutex mu_;
  Level level_ = Level::Info;
  std::function<void(std::string_view)> w_;
};

// The process's logger.
Logger& Log();

// Now in the log's time form: milliseconds and the local offset.
std::string LogTime();

// One formatted line without the trailing newline (what Log writes).
std::string FormatLogLine(std::string_view time, Level l, std::string_view msg,
                          std::initializer_list<LogField> fields);

}  // namespace stavel::base
