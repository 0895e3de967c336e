// The fuzz input as what a server sends: a stream that hands out the bytes
// in pieces of a size the input's first byte chooses, and swallows writes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/core.h"
#include "core/loop/stream.h"

namespace stavel::core::fuzzing {

class InputConn : public Conn {
 public:
  explicit InputConn(std::string_view in)
      : step_(in.empty() ? 1 : 1 + static_cast<uint8_t>(in[0]) % 64),
        in_(in.empty() ? in : in.substr(1)) {}
  base::Result<size_t> Read(const base::Context&, char* buf, size_t n) override {
    size_t k = std::min({n, step_, in_.size()});
    std::memcpy(buf, in_.data(), k);
    in_.remove_prefix(k);
    return k;
  }
  base::Error Write(const base::Context&, std::string_view) override { return {}; }
  void Close() override {}

 private:
  size_t step_;
  std::string_view in_;
};

// Reads c to its end or first failure; a stream over the input must never
// hand out more than the input's size.
inline void ReadAll(Conn& c, size_t size) {
  auto ctx = base::Context::Background();
  char buf[4096];
  size_t total = 0;
  for (;;) {
    auto r = c.Read(ctx, buf, sizeof buf);
    if (!r || *r == 0) break;
    total += *r;
    if (total > size) std::abort();
  }
}

// The same input as a stream on the loop.
class InputStream : public Stream {
 public:
  explicit InputStream(std::string_view in)
      : step_(in.empty() ? 1 : 1 + static_cast<uint8_t>(in[0]) % 64),
        in_(in.empty() ? in : in.substr(1)) {}
  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    size_t k = std::min({buf.size(), step_, in_.size()});
    std::memcpy(buf.data(), in_.data(), k);
    in_.remove_prefix(k);
    co_return k;
  }
  Task<base::Error> Write(std::string_view) override { co_return base::Error{}; }
  Task<base::Error> CloseWrite() override { co_return base::Error{}; }
  void Close() override {}

 private:
  size_t step_;
  std::string_view in_;
};

// Runs a coroutine to its end on this thread: the input's reads complete at
// once, so nothing needs the pool's threads.
inline void RunHere(Task<void> t) {
  asio::io_context io;
  asio::co_spawn(io, std::move(t), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  io.run();
}

// Reads s to its end or first failure, as ReadAll does for a Conn.
inline Task<void> ReadAllStream(Stream& s, size_t size) {
  char buf[4096];
  size_t total = 0;
  for (;;) {
    auto r = co_await s.Read(std::span<char>(buf, sizeof buf));
    if (!r || *r == 0) break;
    total += *r;
    if (total > size) std::abort();
  }
}

}  // namespace stavel::core::fuzzing
