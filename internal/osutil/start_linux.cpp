// Starting the service elevated: pkexec runs `staveld start` from our folder.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/osutil/osutil.h"

namespace stavel::osutil {
namespace {

// pkexec's exit codes for a dismissed prompt and for authorisation that could
// not be obtained (no agent, wrong password).
constexpr int kDismissed = 126;
constexpr int kNotAuthorised = 127;

std::string comm(int pid) {
  // Read close-on-exec, as every file here (the prompt may start meanwhile).
  auto s = base::ReadFile("/proc/" + std::to_string(pid) + "/comm", 64);
  if (!s) return "";
  return s->substr(0, s->find('\n'));
}

}  // namespace

base::Error StartService(const base::Context& ctx) {
  auto exe = base::Executable();
  if (!exe) return exe.error();
  return detail::startService(ctx, base::JoinPath(exe->substr(0, exe->rfind('/')), "staveld"));
}

// pkexec asks for the password and then replaces itself with the program it
// was asked to run, so the prompt is answered once the child's name is no
// longer "pkexec" (or the child ended). That is the moment the elevation is
// decided; the service's own start is left to the caller's polling, so the
// program is detached and runs on without us.
base::Error detail::startService(const base::Context& ctx, const std::string& service) {
  std::string prog = service;
  struct stat st;
  if (::stat(prog.c_str(), &st) != 0) return base::PathError("start", prog, errno);

  // No terminal: without a graphical agent pkexec would otherwise ask on the
  // terminal the program was started from, where nobody answers, and the
  // service's start would write over a terminal client's view.
  base::ProcessOptions o = base::Quiet();
  o.detach = true;
  const std::string pk = "pkexec";
  auto p = base::Process::Start({pk, prog, "start"}, o);
  if (!p) return p.error();

  while (true) {
    if (auto status = p->Poll()) {
      if (status->signal) return base::Errorf("pkexec: %s", ::strsignal(status->signal));
      if (status->code == 0) return {};
      if (status->code == kDismissed) return ErrCancelled;
      if (status->code == kNotAuthorised)
        return base::Errorf("pkexec: not authorised (exit status %d)", status->code);
      return base::Errorf("%s start: %s", prog, status->String());
    }
    // A name that cannot be read is a program that ended: its status is
    // on the way from the watcher.
    if (const std::string name = comm(p->Pid()); !name.empty() && name != pk) return {};
    if (auto err = ctx.Sleep(std::chrono::milliseconds(25))) {
      // Nobody is left to act on the answer: close the prompt.
      p->Kill();
      return err;
    }
  }
}

}  // namespace stavel::osutil
