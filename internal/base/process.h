// Starting other programs: an argument vector (never a shell), a choice of
// which standard streams read from and write to the null device, and a wait
// that honours a context.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace stavel::base {

struct ProcessOptions {
  // The streams that go to the null device instead of being inherited. A
  // program started from a client must never read or write the user's
  // terminal, so clients set all three.
  bool nullStdin = false;
  bool nullStdout = false;
  bool nullStderr = false;
  // The program is not our child: it runs on when its Process goes away and
  // nobody here has to reap it (the opener of a web page, a prompt that
  // starts something long-lived). While the Process lives, Poll, Wait and
  // Kill still work on it.
  bool detach = false;
  // Descriptors the streams become instead, ahead of the null device: the
  // program's ends of pipes whose other ends the caller reads or writes (and
  // closes its copies of after the start).
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // Windows: the handles the streams become, likewise (the descriptors above
  // are the Linux form). Only these and the null device reach the program.
  void* stdinHandle = nullptr;
  void* stdoutHandle = nullptr;
  void* stderrHandle = nullptr;
  // Windows: the program gets a process group of its own, so that the
  // console's Ctrl+C and Ctrl+Break reach only us and we end it our way.
  bool ownGroup = false;
};

inline ProcessOptions Quiet() {
  return {.nullStdin = true, .nullStdout = true, .nullStderr = true};
}

// How a program ended.
struct ExitStatus {
  int code = 0;    // the exit code, when it exited
  int signal = 0;  // the signal that ended it, else 0
  bool Success() const { return signal == 0 && code == 0; }
  std::string String() const;  // "exit status 2", "signal: Killed"
};

// A started program. A child still running when its Process goes away is
// killed and reaped, so no program outlives its owner by accident and none
// is left a zombie; a detached one runs on.
class Process {
 public:
  // Starts argv[0] (looked up on PATH when it has no slash) with the
  // environment of this process. Succeeds once the program runs; failing to
  // find or execute it is the error.
  static Result<Process> Start(const std::vector<std::string>& argv, const ProcessOptions& o = {});

  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int Pid() const { return pid_; }
  // Waits for the program to end. When ctx ends first, the program is
  // killed, reaped, and ctx's error returned.
  Result<ExitStatus> Wait(const Context& ctx);
  // The status once the program has ended; none while it runs.
  std::optional<ExitStatus> Poll();
  // Sends SIGKILL (TerminateProcess elsewhere) to a child still running.
  void Kill();

 private:
  void reap();  // kills and waits for a child still running
  Process(int pid, bool child, int watch) : pid_(pid), child_(child), watch_(watch) {}
  int pid_ = -1;
  bool child_ = false;  // ours to wait for
  int watch_ = -1;      // a detached program's watcher reports here
  std::optional<ExitStatus> done_;
  [[maybe_unused]] void* handle_ = nullptr;  // Windows: the process handle
};

// What a program wrote, and how it ended.
struct Captured {
  std::string out;  // its standard output, cut to the limit
  std::string err;  // its standard error, likewise
  ExitStatus status;
};

// Runs argv with the null device as its standard input and collects both
// output streams, each up to limit bytes (the rest is read and dropped).
// When ctx ends first the program is killed and ctx's error returned.
Result<Captured> Capture(const Context& ctx, const std::vector<std::string>& argv,
                         size_t limit = 1 << 20);

}  // namespace stavel::base
