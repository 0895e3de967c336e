/*
 * Reads standard input with a blocking ReadFile that Stop breaks off by cancelling the reading
 * thread's I/O. The reader publishes its handle under the mutex before the read and clears it
 * afterwards, which is what Stop waits for.
 */
#include <windows.h>

#include <chrono>

#include "cmd/stavel/stdin.h"

namespace stavel::cli {

StdinBuf::StdinBuf() = default;

StdinBuf::~StdinBuf() = default;

void StdinBuf::Stop() {
  std::unique_lock l(mu_);
  stopped_ = true;
  // The cancel may come just before the reader enters ReadFile: try again
  // until it is out.
  while (reader_) {
    CancelSynchronousIo(static_cast<HANDLE>(reader_));
    cv_.wait_for(l, std::chrono::milliseconds(10));
  }
}

StdinBuf::int_type StdinBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  HANDLE self = nullptr;
  {
    std::lock_guard l(mu_);
    if (stopped_) return traits_type::eof();
    // GetCurrentThread returns a pseudo handle, which in Stop would mean the thread calling Stop;
    // hence a real duplicate.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
      return traits_type::eof();  // nothing could end the read
    reader_ = self;
  }
  DWORD n = 0;
  BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf_, sizeof buf_, &n, nullptr);
  bool stopped;
  {
    std::lock_guard l(mu_);
    // Cleared before CloseHandle, so Stop cannot use a closed handle.
    reader_ = nullptr;
    stopped = stopped_;
  }
  cv_.notify_all();
  CloseHandle(self);
  if (stopped || !ok || n == 0) return traits_type::eof();
  setg(buf_, buf_, buf_ + n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace stavel::cli
