// The blocking Conn/PacketConn over the loop's streams, for callers off the
// loop.
#include "core/loop/stream.h"
#include "core/outbound/outbound.h"

namespace stavel::core {

// One Read may return fewer bytes than asked for, so the loop reads on into the rest of the
// buffer: for 10 bytes, a first read of 4 leaves a span of 6. An empty buffer succeeds without
// reading. On failure the count already read is not reported.
Task<base::Error> ReadFull(Stream& s, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await s.Read(buf.subspan(got));
    if (!r) co_return r.error();
    // A read of zero bytes means the peer has ended; without this test the loop would never
    // advance.
    if (*r == 0) co_return base::Error::New("unexpected end of stream");
    got += *r;
  }
  co_return base::Error{};
}

namespace {

// ---- Blocking facades over the loop -------------------------------------------

// The pool outlives every call, and the stream is touched only on ex.
// The error of an operation that the caller's context ended: the context's
// (callers test it by identity), under the levels of the stream that named
// where it happened ("vmess host:port > context deadline exceeded").
base::Error Ended(const base::Error& op, const base::Error& ctx) {
  // Only the text after the last separator is replaced: in "vmess h:1 > canceled" the separator is
  // at 9, so the first 12 characters stay in front of the context's error.
  std::string_view text = op.Text();
  size_t at = text.rfind(" > ");
  if (at == std::string_view::npos) return ctx;
  return base::Errorf("%s%w", std::string(text.substr(0, at + 3)), ctx);
}

// Each operation runs as a coroutine on ex_ while the caller blocks in Await, so no method, the
// destructor included, may be called from a pool thread. That blocking also keeps the caller's
// buffers and the raw stream pointer valid until the coroutine ends.
class BlockingConnImpl : public Conn {
 public:
  BlockingConnImpl(std::shared_ptr<IoPool> pool, Executor ex, std::unique_ptr<Stream> s)
      : pool_(std::move(pool)), ex_(std::move(ex)), s_(std::move(s)) {}
  // The stream is closed and then destroyed on its own executor, not on the thread that drops this
  // object.
  ~BlockingConnImpl() override {
    Close();
    (void)Await(ex_, Drop(std::move(s_)));
  }

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    // A context that has already ended fails the call here and leaves the stream open; one that
    // ends during the call closes it.
    if (auto e = ctx.Err()) return base::Unexpected(e);
    return Await(ex_, DoRead(s_.get(), ctx, std::span<char>(buf, n)));
  }
  base::Error Write(const base::Context& ctx, std::string_view data) override {
    if (auto e = ctx.Err()) return e;
    return Await(ex_, DoWrite(s_.get(), ctx, data));
  }
  base::Error CloseWrite() override { return Await(ex_, s_->CloseWrite()); }
  void Close() override {
    if (s_) (void)Await(ex_, DoClose(s_.get()));
  }

 private:
  static Task<base::Result<size_t>> DoRead(Stream* s, base::Context ctx, std::span<char> buf) {
    // Closing the stream is what makes the pending Read return. The watch is local to the
    // coroutine, so it is disarmed on ex before the caller can go on to destroy the stream.
    Watch w(ctx, co_await asio::this_coro::executor, [s] { s->Close(); });
    auto r = co_await s->Read(buf);
    // A read that succeeded is returned even if the context has ended meanwhile.
    if (!r && ctx.Err()) co_return base::Unexpected(Ended(r.error(), ctx.Err()));
    co_return r;
  }
  static Task<base::Error> DoWrite(Stream* s, base::Context ctx, std::string_view data) {
    Watch w(ctx, co_await asio::this_coro::executor, [s] { s->Close(); });
    auto e = co_await s->Write(data);
    if (e && ctx.Err()) co_return Ended(e, ctx.Err());
    co_return e;
  }
  static Task<base::Error> DoClose(Stream* s) {
    s->Close();
    co_return base::Error{};
  }
  static Task<base::Error> Drop(std::unique_ptr<Stream> s) {
    s.reset();
    co_return base::Error{};
  }

  // Declared first so that it is released last, after the stream and the executor.
  std::shared_ptr<IoPool> pool_;
  Executor ex_;
  std::unique_ptr<Stream> s_;
};

// The datagram counterpart, with the same threading rules.
class BlockingPacketConnImpl : public PacketConn {
 public:
  BlockingPacketConnImpl(std::shared_ptr<IoPool> pool, Executor ex, std::unique_ptr<Datagrams> d)
      : pool_(std::move(pool)), ex_(std::move(ex)), d_(std::move(d)) {}
  ~BlockingPacketConnImpl() override {
    Close();
    (void)Await(ex_, Drop(std::move(d_)));
  }
  base::Error WriteTo(const base::Context& ctx, std::string_view payload, const Dest& to) override {
    if (auto e = ctx.Err()) return e;
    return Await(ex_, DoWrite(d_.get(), ctx, payload, to));
  }
  base::Result<size_t> ReadFrom(const base::Context& ctx, char* buf, size_t n,
                                Dest* from) override {
    if (auto e = ctx.Err()) return base::Unexpected(e);
    return Await(ex_, DoRead(d_.get(), ctx, std::span<char>(buf, n), from));
  }
  void Close() override {
    if (d_) (void)Await(ex_, DoClose(d_.get()));
  }

 private:
  static Task<base::Result<size_t>> DoRead(Datagrams* d, base::Context ctx, std::span<char> buf,
                                           Dest* from) {
    // A deadline that passes while waiting for one datagram closes the whole Datagrams object, so
    // later calls cannot carry on with it.
    Watch w(ctx, co_await asio::this_coro::executor, [d] { d->Close(); });
    auto r = co_await d->ReadFrom(buf, from);
    if (!r && ctx.Err()) co_return base::Unexpected(Ended(r.error(), ctx.Err()));
    co_return r;
  }
  static Task<base::Error> DoWrite(Datagrams* d, base::Context ctx, std::string_view payload,
                                   Dest to) {
    Watch w(ctx, co_await asio::this_coro::executor, [d] { d->Close(); });
    auto e = co_await d->WriteTo(payload, to);
    if (e && ctx.Err()) co_return Ended(e, ctx.Err());
    co_return e;
  }
  static Task<base::Error> DoClose(Datagrams* d) {
    d->Close();
    co_return base::Error{};
  }
  static Task<base::Error> Drop(std::unique_ptr<Datagrams> d) {
    d.reset();
    co_return base::Error{};
  }

  std::shared_ptr<IoPool> pool_;
  Executor ex_;
  std::unique_ptr<Datagrams> d_;
};

}  // namespace

// The executor must be the one the stream runs on, and the result shares ownership of the pool, so
// it must not be the last holder when dropped on a pool thread.
std::unique_ptr<Conn> BlockingConn(std::shared_ptr<IoPool> pool, Executor ex,
                                   std::unique_ptr<Stream> s) {
  return std::make_unique<BlockingConnImpl>(std::move(pool), std::move(ex), std::move(s));
}

std::unique_ptr<PacketConn> BlockingPacketConn(std::shared_ptr<IoPool> pool, Executor ex,
                                               std::unique_ptr<Datagrams> d) {
  return std::make_unique<BlockingPacketConnImpl>(std::move(pool), std::move(ex), std::move(d));
}

}  // namespace stavel::core
