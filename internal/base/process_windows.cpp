// The Windows build starts programs with CreateProcessW; this file keeps the
// interface so that the portable code compiles there until it is written.
#include "internal/base/process.h"

namespace stavel::base {

std::string ExitStatus::String() const { return Sprintf("exit status %d", code); }

Result<Process> Process::Start(const std::vector<std::string>& argv, const ProcessOptions&) {
  return Unexpected(Errorf("exec: %q: not supported on this system", argv.empty() ? "" : argv[0]));
}

Process::Process(Process&& o) noexcept : pid_(o.pid_), child_(o.child_), done_(o.done_) {
  o.child_ = false;
}
Process& Process::operator=(Process&& o) noexcept {
  pid_ = o.pid_;
  child_ = o.child_;
  done_ = o.done_;
  o.child_ = false;
  return *this;
}
Process::~Process() = default;
void Process::reap() {}
Result<ExitStatus> Process::Wait(const Context&) { return ExitStatus{}; }
std::optional<ExitStatus> Process::Poll() { return ExitStatus{}; }
void Process::Kill() {}

}  // namespace stavel::base
