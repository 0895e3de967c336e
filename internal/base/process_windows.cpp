// Starting programs with CreateProcessW. The child inherits exactly its three
// standard handles, named in an explicit handle list: any other inheritable
// handle of ours (another child's pipe, say) stays out of it, so a child's
// end of file never waits on a stranger holding a copy.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/wide.h"

namespace stavel::base {

namespace {

struct Closer {
  std::vector<HANDLE> hs;
  ~Closer() {
    for (HANDLE h : hs) CloseHandle(h);
  }
};

// An inheritable copy of h for the child, or null when h is no handle.
HANDLE inheritable(HANDLE h, Closer& c) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE out = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  c.hs.push_back(out);
  return out;
}

ExitStatus exitOf(HANDLE h) {
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  return ExitStatus{.code = static_cast<int>(code)};
}

}  // namespace

std::string ExitStatus::String() const { return Sprintf("exit status %d", code); }

Result<Process> Process::Start(const std::vector<std::string>& argv, const ProcessOptions& o) {
  if (argv.empty() || argv[0].empty()) return Unexpected(Errorf("exec: no program"));
  std::wstring cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd += L' ';
    cmd += QuoteArgument(Widen(a));
  }

  Closer close;
  HANDLE null = nullptr;
  if (o.nullStdin || o.nullStdout || o.nullStderr) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &sa, OPEN_EXISTING, 0, nullptr);
    if (null == INVALID_HANDLE_VALUE) {
      return Unexpected(Errorf("exec: %q: open NUL: %s", argv[0], SystemMessage(GetLastError())));
    }
    close.hs.push_back(null);
  }
  auto stream = [&](void* given, bool to_null, DWORD which) -> HANDLE {
    if (given) return inheritable(given, close);
    return to_null ? null : inheritable(GetStdHandle(which), close);
  };
  HANDLE in = stream(o.stdinHandle, o.nullStdin, STD_INPUT_HANDLE);
  HANDLE out = stream(o.stdoutHandle, o.nullStdout, STD_OUTPUT_HANDLE);
  HANDLE err = stream(o.stderrHandle, o.nullStderr, STD_ERROR_HANDLE);
  std::vector<HANDLE> list;
  for (HANDLE h : {in, out, err}) {
    if (h && std::find(list.begin(), list.end(), h) == list.end()) list.push_back(h);
  }

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto attrs_buf = std::make_unique<char[]>(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs_buf.get());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return Unexpected(Errorf("exec: %q: %s", argv[0], SystemMessage(GetLastError())));
  }
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                  decltype(&DeleteProcThreadAttributeList)>
      attrs_done(attrs, DeleteProcThreadAttributeList);
  if (!list.empty() &&
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                 list.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return Unexpected(Errorf("exec: %q: %s", argv[0], SystemMessage(GetLastError())));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // No application name: the system looks the program up as a command line
  // would (its folder, the system folders, PATH).
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, list.empty() ? FALSE : TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                          (o.ownGroup ? CREATE_NEW_PROCESS_GROUP : 0),
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return Unexpected(Errorf("exec: %q: executable file not found in %%PATH%%", argv[0]));
    }
    return Unexpected(Errorf("exec: %q: %s", argv[0], SystemMessage(code)));
  }
  CloseHandle(pi.hThread);
  Process p(static_cast<int>(pi.dwProcessId), !o.detach, -1);
  p.handle_ = pi.hProcess;
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(o.pid_), child_(o.child_), done_(o.done_), handle_(o.handle_) {
  o.pid_ = -1;
  o.child_ = false;
  o.handle_ = nullptr;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    reap();
    pid_ = o.pid_;
    child_ = o.child_;
    done_ = o.done_;
    handle_ = o.handle_;
    o.pid_ = -1;
    o.child_ = false;
    o.handle_ = nullptr;
  }
  return *this;
}

Process::~Process() { reap(); }

// A child still running is ended and waited for; a detached program runs on.
void Process::reap() {
  if (!handle_) return;
  if (child_ && !done_) {
    Kill();
    WaitForSingleObject(handle_, INFINITE);
  }
  CloseHandle(handle_);
  handle_ = nullptr;
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  if (done_) return *done_;
  if (!handle_) return Unexpected(Errorf("wait: no process"));
  // The context's end sets an event the wait includes; the event lives as
  // long as any copy of the subscriber does.
  auto ev = std::shared_ptr<void>(CreateEventW(nullptr, TRUE, FALSE, nullptr), CloseHandle);
  Event done = ctx.Done();
  uint64_t sub = done.Subscribe([ev] { SetEvent(ev.get()); });
  HANDLE both[2] = {handle_, ev.get()};
  DWORD w = ctx.Err() ? WAIT_OBJECT_0 + 1 : WaitForMultipleObjects(2, both, FALSE, INFINITE);
  done.Unsubscribe(sub);
  if (w == WAIT_OBJECT_0) {
    done_ = exitOf(handle_);
    return *done_;
  }
  DWORD why = GetLastError();
  Kill();
  WaitForSingleObject(handle_, INFINITE);
  done_ = exitOf(handle_);
  if (w != WAIT_OBJECT_0 + 1) return Unexpected(Errorf("wait: %s", SystemMessage(why)));
  return Unexpected(ctx.Err());
}

std::optional<ExitStatus> Process::Poll() {
  if (done_) return done_;
  if (handle_ && WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) done_ = exitOf(handle_);
  return done_;
}

void Process::Kill() {
  if (handle_ && !done_) TerminateProcess(handle_, 1);
}

Result<Captured> Capture(const Context&, const std::vector<std::string>& argv, size_t) {
  return Unexpected(Errorf("exec: %q: not supported on this system", argv.empty() ? "" : argv[0]));
}

}  // namespace stavel::base
