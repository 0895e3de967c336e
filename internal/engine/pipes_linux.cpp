/*
 * Carries the line protocol on Linux: a socket pair feeds the child's input, a pipe brings back
 * its output, and an eventfd wakes a blocked reader. Make opens them, Give hands the child's ends
 * to the process options, and Started closes the parent's copies. Write and Read then work on
 * separate descriptors, so one thread can send while another waits for output.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/engine/pipes.h"

namespace stavel::engine::detail {

namespace {

base::Error sysErr(std::string_view what, int err) {
  return base::Error::New(base::Sprintf("%s: %s", what, std::strerror(err)));
}

// Storing -1 makes a repeated close do nothing, so the destructor can follow CloseInput or
// Started.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

base::Result<size_t> ReadFd(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return base::Unexpected(sysErr("read", errno));
  }
}

base::Error WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::write(fd, data.data(), data.size());
    if (r >= 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return sysErr("write", errno);
  }
  return {};
}

// The link, not its target: the service still starts its child after its
// file was replaced by an update.
std::string SelfExe() { return "/proc/self/exe"; }

base::Result<std::unique_ptr<ChildPipes>> ChildPipes::Make() {
  // p owns each descriptor once it is stored, so a later failure closes those already open.
  std::unique_ptr<ChildPipes> p(new ChildPipes);
  int in_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0)
    return base::Unexpected(sysErr("socketpair", errno));
  p->in_ = in_pair[0];
  p->childIn_ = in_pair[1];
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::Unexpected(sysErr("pipe", errno));
  p->out_ = out_pipe[0];
  p->childOut_ = out_pipe[1];
  p->cancel_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->cancel_ < 0) return base::Unexpected(sysErr("eventfd", errno));
  return p;
}

ChildPipes::~ChildPipes() {
  for (int* fd : {&in_, &out_, &childIn_, &childOut_, &cancel_}) closeFd(*fd);
}

void ChildPipes::Give(base::ProcessOptions& o) const {
  o.stdinFd = childIn_;
  o.stdoutFd = childOut_;
}

// While the parent holds childOut_, Read never sees the end of the output, even after the child
// exits.
void ChildPipes::Started() {
  closeFd(childIn_);
  closeFd(childOut_);
}

base::Error ChildPipes::Write(std::string_view data, base::Clock::time_point deadline,
                              bool* timed_out) {
  if (in_ < 0) return base::Error::New("write: input closed");
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t r = ::send(in_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysErr("write", errno);
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now())
            .count();
    // Reached only when the socket is full, so data that fits goes out even past the deadline. The
    // cast truncates: 0.6 ms left counts as 0 and times out.
    if (left <= 0) {
      if (timed_out) *timed_out = true;
      return base::Error::New("write: timeout");
    }
    pollfd p{in_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return {};
}

void ChildPipes::CloseInput() { closeFd(in_); }

base::Result<size_t> ChildPipes::Read(char* buf, size_t n) {
  for (;;) {
    pollfd p[2] = {{out_, POLLIN, 0}, {cancel_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(sysErr("poll", errno));
    }
    // Checked before the output, so cancelling wins over waiting data; nothing drains the eventfd,
    // so later reads fail too.
    if (p[1].revents) return base::Unexpected(base::Error::New("read cancelled"));
    return ReadFd(out_, buf, n);
  }
}

void ChildPipes::Cancel() {
  uint64_t one = 1;
  (void)!::write(cancel_, &one, sizeof one);
}

}  // namespace stavel::engine::detail
