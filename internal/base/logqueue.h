// A bounded queue in front of a log stream that may stall (a pipe nobody
// reads, a terminal held with Ctrl+S, a journal that is slow to take): a
// line is queued without waiting and written by a task of the queue's own,
// so that no request that logs ever waits for the reader. When the queue is
// full, lines are dropped and counted; once the stream takes lines again, a
// line with the count stands where they would have been.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace stavel::base {

class LogQueue {
 public:
  // Writes one piece to the stream; false when it gave up (the stream did
  // not move for a while after stop was requested). Runs on the queue's own
  // task only.
  using Sink = std::function<bool(std::string_view, std::stop_token)>;
  // The bytes of lines held at most; with lines of about 200 bytes, over a
  // thousand lines.
  static constexpr size_t kCapacity = size_t{256} << 10;

  explicit LogQueue(Sink sink, size_t capacity = kCapacity);
  // Writes what is queued, as long as the stream moves, then ends its task.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues a line (with its line break); never waits for the stream.
  void Push(std::string_view line);
  // A writer for Logger::SetWriter that pushes here; the queue must outlive
  // the logger's last line.
  std::function<void(std::string_view)> Writer() {
    return [this](std::string_view line) { Push(line); };
  }

 private:
  // A line, or the count of lines dropped in its place.
  struct entry {
    std::string line;
    uint64_t dropped = 0;
  };
  void loop(std::stop_token st);

  const Sink sink_;
  const size_t capacity_;
  // A plain std::mutex: the wait below takes it through the standard
  // library, where the lock analysis cannot follow.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<entry> q_;  // guarded by mu_
  size_t bytes_ = 0;     // guarded by mu_: the bytes of the lines in q_
  // Declared last: the task starts once everything it uses is there, and
  // ends (joined) before any of it goes.
  std::jthread task_;
};

// A sink that writes to a descriptor. On Linux it waits for room in short
// slices, so that a stop is noticed even while the reader stalls, and
// writes at most a pipe's atomic size at a time once there is room; after
// a stop it gives up when the stream has not moved for a second. On
// Windows the write is the plain blocking one.
LogQueue::Sink FdSink(int fd);

}  // namespace stavel::base
