// The child's pipes are named pipes, overlapped on our side: an anonymous
// pipe cannot bound a write by a deadline or wake a waiting read.
#include <windows.h>
// After windows.h:
#include <io.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "internal/base/bytes.h"
#include "internal/base/file.h"
#include "internal/base/wide.h"
#include "internal/engine/pipes.h"

namespace stavel::engine::detail {

namespace {

base::Error sysErr(std::string_view what, DWORD code) {
  return base::Error::New(base::Sprintf("%s: %s", what, base::SystemMessage(code)));
}

// Nulling h lets Started, CloseInput and the destructor overlap: a second call on the same field
// does nothing.
void closeHandle(void*& h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

// One overlapped operation on h, waited for until the deadline or until
// cancel is set. Gives the bytes moved; timed_out or cancelled tell why it
// stopped early.
base::Result<size_t> overlapped(HANDLE h, bool write, void* buf, size_t n, DWORD wait_ms,
                                HANDLE cancel, bool* timed_out, bool* cancelled) {
  OVERLAPPED ov{};
  // Manual-reset, because the event may be waited on twice: below, and again inside
  // GetOverlappedResult, which could hang on an auto-reset event already consumed.
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return base::Unexpected(sysErr(write ? "write" : "read", GetLastError()));
  // One call moves at most 1 MiB, so a 2.5 MiB write takes at least three rounds of
  // ChildPipes::Write.
  DWORD len = static_cast<DWORD>(std::min<size_t>(n, 1 << 20));
  BOOL ok = write ? WriteFile(h, buf, len, nullptr, &ov) : ReadFile(h, buf, len, nullptr, &ov);
  DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  if (!ok && code == ERROR_IO_PENDING) {
    HANDLE both[2] = {ov.hEvent, cancel};
    // The operation's own event comes first: when both are set, the lower index wins and the
    // finished bytes count.
    DWORD w = WaitForMultipleObjects(cancel ? 2 : 1, both, FALSE, wait_ms);
    if (w != WAIT_OBJECT_0) {
      CancelIoEx(h, &ov);
      if (w == WAIT_TIMEOUT && timed_out) *timed_out = true;
      if (w == WAIT_OBJECT_0 + 1 && cancelled) *cancelled = true;
    }
    code = ERROR_SUCCESS;
  }
  DWORD moved = 0;
  // TRUE makes this wait even after CancelIoEx, which only asks for the stop: until the operation
  // ends, the system may still use ov and buf. Bytes that got through before the cancel are
  // counted too.
  if (code == ERROR_SUCCESS && !GetOverlappedResult(h, &ov, &moved, TRUE)) code = GetLastError();
  CloseHandle(ov.hEvent);
  // The other end has closed. For a read that is the end of the stream, given as 0 bytes; a write
  // goes on to the error below.
  if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) {
    if (!write) return size_t{0};
  }
  if (code == ERROR_OPERATION_ABORTED) return size_t{moved};
  if (code != ERROR_SUCCESS && code != ERROR_MORE_DATA)
    return base::Unexpected(sysErr(write ? "write" : "read", code));
  return size_t{moved};
}

// A pipe with our end overlapped and the child's end plain. The name is
// random, so nobody can make it first or guess it to open our end before
// the child does, and only this process's account (the system, for the
// service) may open it; the pipe takes one client, which we are.
base::Error makePipe(bool inbound, HANDLE* ours, HANDLE* theirs) {
  auto rnd = base::RandomBytes(16);
  if (!rnd) return rnd.error();
  std::wstring name = base::Widen("\\\\.\\pipe\\stavel-core-" + base::HexEncode(*rnd));
  const std::wstring self = base::ProcessAccount();
  if (self.empty()) return sysErr("pipe: this process's account", GetLastError());
  PSECURITY_DESCRIPTOR sd = nullptr;
  // D:P is a protected access list, which inherits nothing; its single entry grants full access
  // (GA) to self.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW((L"D:P(A;;GA;;;" + self + L")").c_str(),
                                                            SDDL_REVISION_1, &sd, nullptr))
    return sysErr("pipe", GetLastError());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // Seen from our end: inbound is the child's output, which we read, so the child's end is opened
  // for writing.
  DWORD dir = inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
  *ours =
      CreateNamedPipeW(name.c_str(), dir | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, 64 * 1024, 64 * 1024, 0, &sa);
  LocalFree(sd);
  if (*ours == INVALID_HANDLE_VALUE) {
    *ours = nullptr;
    return sysErr("pipe", GetLastError());
  }
  *theirs = CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, nullptr,
                        OPEN_EXISTING, 0, nullptr);
  if (*theirs == INVALID_HANDLE_VALUE) {
    *theirs = nullptr;
    return sysErr("pipe", GetLastError());
  }
  return {};
}

}  // namespace

base::Result<size_t> ReadFd(int fd, char* buf, size_t n) {
  // _read returns an int, so one request is capped at 1 GiB; a result of 0 is the end of the file.
  int r = ::_read(fd, buf, static_cast<unsigned>(std::min<size_t>(n, 1 << 30)));
  if (r < 0) return base::Unexpected(base::Errorf("read: %s", std::strerror(errno)));
  return static_cast<size_t>(r);
}

base::Error WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    int r = ::_write(fd, data.data(), static_cast<unsigned>(std::min<size_t>(data.size(), 1 << 30)));
    if (r < 0) return base::Errorf("write: %s", std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

std::string SelfExe() {
  auto exe = base::Executable();
  return exe ? *exe : std::string();
}

base::Result<std::unique_ptr<ChildPipes>> ChildPipes::Make() {
  std::unique_ptr<ChildPipes> p(new ChildPipes);
  HANDLE a = nullptr, b = nullptr;
  base::Error e = makePipe(false, &a, &b);
  p->in_ = a;
  p->childIn_ = b;
  if (e) return base::Unexpected(e);
  e = makePipe(true, &a, &b);
  p->out_ = a;
  p->childOut_ = b;
  if (e) return base::Unexpected(e);
  // Manual-reset, so one Cancel holds: nothing here resets it, and later reads fail at once too.
  p->cancel_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!p->cancel_) return base::Unexpected(sysErr("event", GetLastError()));
  return p;
}

ChildPipes::~ChildPipes() {
  for (void** h : {&in_, &out_, &childIn_, &childOut_, &cancel_}) closeHandle(*h);
}

// Lends the handles; they stay ours to close, so the child must be started from o before Started
// runs.
void ChildPipes::Give(base::ProcessOptions& o) const {
  o.stdinHandle = childIn_;
  o.stdoutHandle = childOut_;
}

// To be called once the child holds its own copies. While childOut_ stays open here, the pipe
// keeps a writer, and Read would not see the end when the child exits.
void ChildPipes::Started() {
  closeHandle(childIn_);
  closeHandle(childOut_);
}

base::Error ChildPipes::Write(std::string_view data, base::Clock::time_point deadline,
                              bool* timed_out) {
  if (!in_) return base::Error::New("write: input closed");
  while (!data.empty()) {
    // Worked out anew each round, so the deadline bounds the whole write, not each piece. Part
    // milliseconds are cut off: 0.6 ms left counts as 0 and ends in a timeout without another
    // call.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now())
            .count();
    bool late = false;
    auto r = left <= 0 ? base::Result<size_t>(size_t{0})
                       : overlapped(in_, true, const_cast<char*>(data.data()), data.size(),
                                    static_cast<DWORD>(left), nullptr, &late, nullptr);
    if (!r) return r.error();
    data.remove_prefix(*r);
    if (late || (left <= 0 && !data.empty())) {
      if (timed_out) *timed_out = true;
      return base::Error::New("write: timeout");
    }
  }
  return {};
}

void ChildPipes::CloseInput() { closeHandle(in_); }

base::Result<size_t> ChildPipes::Read(char* buf, size_t n) {
  // Polled first because overlapped looks at cancel only when the read has to wait: with output
  // always ready, reads would go on succeeding after Cancel.
  bool cancelled = WaitForSingleObject(cancel_, 0) == WAIT_OBJECT_0;
  if (cancelled) return base::Unexpected(base::Error::New("read cancelled"));
  auto r = overlapped(out_, false, buf, n, INFINITE, cancel_, nullptr, &cancelled);
  if (cancelled) return base::Unexpected(base::Error::New("read cancelled"));
  return r;
}

void ChildPipes::Cancel() { SetEvent(cancel_); }

}  // namespace stavel::engine::detail
