// The terminal client's command line: the dispatch of the first argument to a
// command, the commands and their output. Everything a command touches comes
// through Env, so the commands run in-process against any service.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/stavel/stdin.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/tasks.h"
#include "internal/base/time.h"
#include "internal/ipc/client.h"

namespace stavel::cli {

// The program's version text.
inline constexpr std::string_view kVersion = STAVEL_VERSION;

// The usage text, shown by `help` and, on standard error, for an unknown word.
extern const std::string_view kUsage;

// What the commands work with. The defaults are the real program's.
struct Env {
  Env();
  // Ends the default input's read and joins the tasks of the default spawn.
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  std::shared_ptr<ipc::Client> c;
  // Ends when the user presses Ctrl+C; every request of the commands uses it.
  base::Context ctx;
  std::ostream* out;
  std::ostream* err;
  // The interactive sign-in's paste task reads the browser's address here;
  // by default standard input, through a read the Env's end can cut short.
  std::istream* in;

  std::function<base::Error(const std::string& address)> open;
  // The full-screen view; it does not use ctx.
  std::function<base::Error(std::shared_ptr<ipc::Client>)> tui;
  std::function<base::Time()> now;
  // Sleeps d or until ctx ends, returning ctx's error then.
  std::function<base::Error(const base::Context& ctx, std::chrono::milliseconds d)> sleep;
  // Runs the paste task, which never ends on its own while input lasts. By
  // default on a thread of the Env's, ended and joined with the Env; tests
  // keep it and join it.
  std::function<void(std::function<void()>)> spawn;

  // One line on standard error; the paste task and the command share it.
  void ErrLine(std::string_view text);

 private:
  friend int Run(Env&, const std::vector<std::string>&);
  // out and err as Run leaves them: every byte written there goes through
  // base::Printable on its way to the streams the Env was given.
  std::unique_ptr<std::streambuf> outBuf_, errBuf_;
  std::unique_ptr<std::ostream> outStream_, errStream_;
  std::mutex errmu_;
  std::unique_ptr<StdinBuf> stdin_;
  std::unique_ptr<std::istream> stdinStream_;
  // Last: its tasks end before anything they use goes.
  base::TaskGroup tasks_;
};

// Runs the command line (without the program name) and returns the exit
// status: 0 done, 1 the command failed (after "stavel: <error>" on err), 2 an
// unknown command word (after the usage on err).
int Run(Env& env, const std::vector<std::string>& args);

// The commands, each returning its error for Run to print. rest is what
// follows the command word.
base::Error Status(Env& env);
base::Error Up(Env& env);
base::Error Down(Env& env);
base::Error Use(Env& env, const std::vector<std::string>& rest);
base::Error Auto(Env& env, const std::vector<std::string>& rest);
base::Error Login(Env& env, const std::vector<std::string>& rest);
base::Error Logout(Env& env, const std::vector<std::string>& rest);
base::Error Servers(Env& env);
base::Error Refresh(Env& env);
base::Error Update(Env& env, const std::vector<std::string>& rest);
base::Error Route(Env& env, const std::vector<std::string>& rest);
base::Error Version(Env& env);

// The full-screen view (`stavel tui`): runs on the terminal's alternate screen
// until the user quits and returns the framework's error. It does not use the
// commands' context; Ctrl+C is a key there.
base::Error tui(std::shared_ptr<ipc::Client> c);

// Text helpers, exposed for the tests and the full-screen view.
// "02.01.2006" in the computer's local time zone.
std::string Date(const base::Time& t);
// Whole seconds as "0s", "45s", "1m5s", "2h0m5s"; d is rounded to seconds.
std::string Duration(std::chrono::nanoseconds d);
// Rows of two columns; the second starts two blanks after the longest first
// cell, widths counted in characters (code points).
std::string Columns(const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace stavel::cli
