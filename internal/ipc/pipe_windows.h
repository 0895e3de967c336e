// The Stream of one named-pipe connection. A pipe handle has no readiness
// wait, and Asio completes a read of no bytes at once, so waiting for input
// takes one byte into the stream itself (no buffer is held while idle), and
// a read "without waiting" asks the pipe how much has arrived first: a
// synchronous read on a pipe with nothing in it would block the io thread.
#pragma once

#include <windows.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>

#include "internal/httpserver/stream.h"

namespace stavel::ipc {

using httpserver::ErrorCode;
using httpserver::IoDone;
using httpserver::Peer;
using httpserver::Stream;
namespace asio = httpserver::asio;

// The account (a SID's text) that must serve the pipe the client dials.
std::wstring PipeServerAccount();
// Refuses the pipe h, served by process pid, when that does not run as want.
base::Error CheckPipeServer(HANDLE h, unsigned long pid, std::wstring_view want,
                            const std::string& name);

class PipeStream final : public Stream {
 public:
  PipeStream(asio::windows::stream_handle h, Peer p) : h_(std::move(h)) { peer_ = std::move(p); }

  void ReadSome(asio::mutable_buffer b, IoDone done) override {
    if (have_ && b.size() > 0) {
      *static_cast<char*>(b.data()) = byte_;
      have_ = false;
      asio::post(h_.get_executor(), [done = std::move(done)] { done({}, 1); });
      return;
    }
    h_.async_read_some(b, std::move(done));
  }
  void WaitReadable(std::function<void(const ErrorCode&)> done) override {
    if (have_) {
      asio::post(h_.get_executor(), [done = std::move(done)] { done({}); });
      return;
    }
    // On an error (the stream closed, perhaps destroyed) *this is not touched.
    h_.async_read_some(asio::buffer(&byte_, 1),
                       [this, done = std::move(done)](const ErrorCode& ec, size_t n) {
                         if (!ec && n == 1) have_ = true;
                         done(ec);
                       });
  }
  size_t ReadAvailable(asio::mutable_buffer b, ErrorCode& ec) override {
    ec = {};
    auto* out = static_cast<char*>(b.data());
    size_t got = 0;
    if (have_ && b.size() > 0) {
      out[0] = byte_;
      have_ = false;
      got = 1;
    }
    DWORD avail = 0;
    if (!::PeekNamedPipe(h_.native_handle(), nullptr, 0, nullptr, &avail, nullptr)) {
      if (got == 0) {
        DWORD err = ::GetLastError();
        ec = err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED
                 ? ErrorCode(asio::error::eof)
                 : ErrorCode(static_cast<int>(err), asio::error::get_system_category());
      }
      return got;
    }
    size_t want = std::min<size_t>(avail, b.size() - got);
    if (want == 0) {
      if (got == 0) ec = asio::error::would_block;
      return got;
    }
    size_t n = h_.read_some(asio::buffer(out + got, want), ec);  // there: does not wait
    if (ec && got > 0) ec = {};
    return got + n;
  }
  void Write(asio::const_buffer b, IoDone done) override {
    asio::async_write(h_, b, std::move(done));
  }
  void Close() override {
    ErrorCode ec;
    h_.close(ec);
  }

 private:
  asio::windows::stream_handle h_;
  char byte_ = 0;
  bool have_ = false;
};

}  // namespace stavel::ipc
