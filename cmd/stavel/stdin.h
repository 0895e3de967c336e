// Standard input as a stream buffer whose waiting read another thread can
// end, so that the task reading it can be joined.
#pragma once

#include <streambuf>
#ifdef _WIN32
#include <condition_variable>
#include <mutex>
#endif

namespace stavel::cli {

class StdinBuf : public std::streambuf {
 public:
  StdinBuf();
  ~StdinBuf() override;
  StdinBuf(const StdinBuf&) = delete;
  StdinBuf& operator=(const StdinBuf&) = delete;

  // From any thread: a read waiting for input ends, and it and every later
  // one see the end of the input.
  void Stop();

 protected:
  int_type underflow() override;

 private:
  char buf_[4096];
#ifdef _WIN32
  // The reading thread's handle while it is inside ReadFile, which Stop
  // cancels until it has come out.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  void* reader_ = nullptr;
#else
  int stop_[2] = {-1, -1};  // a byte on the pipe wakes the poll
#endif
};

}  // namespace stavel::cli
