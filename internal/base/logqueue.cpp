/*
 * Moves log lines from their callers to a stream on a separate thread. Push queues a line or
 * counts it as dropped, and loop takes one entry at a time and calls the sink without holding mu_,
 * so a stalled stream does not hold up Push. Destruction asks for a stop and joins once the queue
 * is drained or the sink gives up.
 */
#include "internal/base/logqueue.h"

#include <chrono>

#include "internal/base/log.h"

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace stavel::base {

LogQueue::LogQueue(Sink sink, size_t capacity)
    : sink_(std::move(sink)),
      capacity_(capacity),
      task_([this](std::stop_token st) { loop(st); }) {}

LogQueue::~LogQueue() {
  task_.request_stop();
  task_.join();
}

void LogQueue::Push(std::string_view line) {
  {
    std::lock_guard l(mu_);
    // The line being written still counts until its sink call returns. With a capacity of 1000 and
    // 950 bytes held, a line of 60 is dropped.
    if (bytes_ + line.size() > capacity_) {
      // Drops in a row share one entry; a line that fits in between closes it, and the next drop
      // starts another.
      if (q_.empty() || q_.back().dropped == 0) q_.push_back(entry{{}, 0});
      ++q_.back().dropped;
      return;
    }
    bytes_ += line.size();
    q_.push_back(entry{std::string(line), 0});
  }
  cv_.notify_one();
}

void LogQueue::loop(std::stop_token st) {
  for (;;) {
    entry e;
    {
      std::unique_lock l(mu_);
      // Woken by a line or by the stop; what is queued is written either way.
      cv_.wait(l, st, [&] { return !q_.empty(); });
      // The wait ends with an empty queue only after a stop, so this is reached once everything is
      // written.
      if (q_.empty()) return;
      e = std::move(q_.front());
      q_.pop_front();
    }
    std::string text = std::move(e.line);
    if (e.dropped) {
      text = FormatLogLine(LogTime(), Level::Warn, "log lines dropped, the log's reader stalled",
                           {{"count", e.dropped}}) +
             "\n";
    }
    bool moved = sink_(text, st);
    {
      std::lock_guard l(mu_);
      // For a line, text still has the size Push added; a count line was never added to bytes_.
      if (!e.dropped) bytes_ -= text.size();
      // A stream that stopped moving after the stop takes nothing more.
      if (!moved && st.stop_requested()) {
        q_.clear();
        bytes_ = 0;
        return;
      }
    }
  }
}

LogQueue::Sink FdSink(int fd) {
#ifdef _WIN32
  return [fd](std::string_view s, std::stop_token) {
    while (!s.empty()) {
      int n = ::_write(fd, s.data(), static_cast<unsigned>(s.size()));
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
#else
  return [fd](std::string_view s, std::stop_token st) {
    using clock = std::chrono::steady_clock;
    // A pipe takes this much in one piece once poll says there is room, so
    // no write waits for the reader.
    constexpr size_t kPiece = 4096;
    clock::time_point still = clock::now();
    while (!s.empty()) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) {
        // The second runs from the last progress, not from the stop: a stream already stuck for
        // five seconds is given up at the next timeout after the stop.
        if (st.stop_requested() && clock::now() - still >= std::chrono::seconds(1)) return false;
        continue;
      }
      // A pipe whose reader has gone shows up here, before a write could raise SIGPIPE.
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      ssize_t n = ::write(fd, s.data(), std::min(s.size(), kPiece));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      s.remove_prefix(static_cast<size_t>(n));
      still = clock::now();
    }
    return true;
  };
#endif
}

}  // namespace stavel::base
