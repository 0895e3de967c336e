// The byte streams under the line protocol, per platform: the host's pipes to
// its child's standard input and output, and plain descriptors for the
// child's side and for the log lines the host passes on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"
#include "internal/base/time.h"

namespace stavel::engine::detail {

// Every answer line of the child begins with these bytes.
inline constexpr std::string_view kMarker = "\x1eOV ";

// Reads some bytes of a descriptor (a C runtime one on Windows); 0 at its end.
base::Result<size_t> ReadFd(int fd, char* buf, size_t n);
// Writes all of data to such a descriptor.
base::Error WriteFd(int fd, std::string_view data);

// The program the child is when the host was given none: this one.
std::string SelfExe();

// The host's ends of a child's standard input and output. Writes and the
// closing of the input come from one thread at a time, reads from one other
// thread; Cancel may come from any.
class ChildPipes {
 public:
  static base::Result<std::unique_ptr<ChildPipes>> Make();
  ~ChildPipes();
  ChildPipes(const ChildPipes&) = delete;
  ChildPipes& operator=(const ChildPipes&) = delete;

  // Makes the child's ends o's standard input and output.
  void Give(base::ProcessOptions& o) const;
  // Closes our copies of the child's ends, once the child has them (or
  // will never run).
  void Started();

  // Writes all of data to the child's input; a wait longer than the deadline
  // fails with timed_out set.
  base::Error Write(std::string_view data, base::Clock::time_point deadline, bool* timed_out);
  // The child reads the end of its input.
  void CloseInput();
  // Reads some of the child's output; 0 at its end, "read cancelled" once
  // Cancel was called.
  base::Result<size_t> Read(char* buf, size_t n);
  void Cancel();

 private:
  ChildPipes() = default;
#ifdef _WIN32
  void* in_ = nullptr;         // ours, overlapped
  void* out_ = nullptr;        // ours, overlapped
  void* childIn_ = nullptr;   // the child's end of its input
  void* childOut_ = nullptr;  // the child's end of its output
  void* cancel_ = nullptr;     // an event, set by Cancel
#else
  int in_ = -1;  // a socket, so that a write can be bounded without blocking the descriptor
  int out_ = -1;
  int childIn_ = -1;
  int childOut_ = -1;
  int cancel_ = -1;  // an eventfd
#endif
};

// A buffered line reader over a source of bytes. A line longer than the
// buffer is still read whole.
class LineReader {
 public:
  using Source = std::function<base::Result<size_t>(char*, size_t)>;
  LineReader(Source src, size_t size) : src_(std::move(src)), buf_(size) {}
  // The next line with its line feed; "EOF" at the end (a last line without a
  // line feed is handed back in partial).
  base::Result<std::string> ReadLine(std::string* partial = nullptr);

 private:
  Source src_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
};

}  // namespace stavel::engine::detail
