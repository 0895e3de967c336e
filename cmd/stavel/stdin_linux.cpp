/*
 * Feeds standard input to the stream in chunks of up to 4096 bytes, polling descriptor 0 together
 * with a pipe so that another thread can end a wait. The stop byte stays in the pipe, so every
 * later refill finds it and reports the end too.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/stavel/stdin.h"

namespace stavel::cli {

StdinBuf::StdinBuf() {
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
}

StdinBuf::~StdinBuf() {
  for (int fd : stop_)
    if (fd >= 0) ::close(fd);
}

void StdinBuf::Stop() {
  const char b = 0;
  if (stop_[1] >= 0) (void)!::write(stop_[1], &b, 1);  // once is enough: nobody drains it
}

StdinBuf::int_type StdinBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Without the pipe nothing could wake the read: then there is no input.
  if (stop_[0] < 0) return traits_type::eof();
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return traits_type::eof();
    }
    // Checked before the input, so a stop wins when both are ready.
    if (p[1].revents != 0) return traits_type::eof();
    if (p[0].revents == 0) continue;
    ssize_t n = ::read(0, buf_, sizeof buf_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }
}

}  // namespace stavel::cli
