// The adapters between the loop's streams and the blocking Conn/PacketConn.
#include <boost/asio/thread_pool.hpp>

#include "core/loop/stream.h"
#include "core/outbound/outbound.h"

namespace stavel::core {

Task<base::Error> ReadFull(Stream& s, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await s.Read(buf.subspan(got));
    if (!r) co_return r.error();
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
  std::string_view text = op.Text();
  size_t at = text.rfind(" > ");
  if (at == std::string_view::npos) return ctx;
  return base::Errorf("%s%w", std::string(text.substr(0, at + 3)), ctx);
}

class BlockingConnImpl : public Conn {
 public:
  BlockingConnImpl(std::shared_ptr<IoPool> pool, Executor ex, std::unique_ptr<Stream> s)
      : pool_(std::move(pool)), ex_(std::move(ex)), s_(std::move(s)) {}
  ~BlockingConnImpl() override {
    Close();
    (void)Await(ex_, Drop(std::move(s_)));
  }

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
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
    Watch w(ctx, co_await asio::this_coro::executor, [s] { s->Close(); });
    auto r = co_await s->Read(buf);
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

  std::shared_ptr<IoPool> pool_;
  Executor ex_;
  std::unique_ptr<Stream> s_;
};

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

// ---- Loop streams over blocking protocols ------------------------------------

// The blocking calls run on the adapter's two threads, with a context of its
// own that Close cancels; the caller's coroutine resumes on its executor.
class Legacy {
 public:
  Legacy() : workers_(2) {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = c;
    cancel_ = cancel;
  }
  ~Legacy() {
    cancel_();
    workers_.join();
  }
  template <class T, class F>
  Task<T> Run(F f) {
    auto body = [f = std::move(f)]() mutable -> Task<T> { co_return f(); };
    auto [e, v] =
        co_await asio::co_spawn(workers_, std::move(body), asio::as_tuple(asio::use_awaitable));
    if (e) co_return detail::Fail<T>(FromException(e));
    co_return std::move(v);
  }
  const base::Context& ctx() const { return ctx_; }
  void Cancel() { cancel_(); }

 private:
  asio::thread_pool workers_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

class StreamOverConn : public Stream {
 public:
  StreamOverConn(std::unique_ptr<Legacy> l, std::unique_ptr<Conn> c)
      : l_(std::move(l)), c_(std::move(c)) {}
  ~StreamOverConn() override {
    l_->Cancel();
    l_.reset();  // joins the blocking calls
    c_->Close();
  }
  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    Conn* c = c_.get();
    const base::Context& ctx = l_->ctx();
    auto f = [c, &ctx, buf] { return c->Read(ctx, buf.data(), buf.size()); };
    co_return co_await l_->Run<base::Result<size_t>>(std::move(f));
  }
  Task<base::Error> Write(std::string_view data) override {
    Conn* c = c_.get();
    const base::Context& ctx = l_->ctx();
    auto f = [c, &ctx, data] { return c->Write(ctx, data); };
    co_return co_await l_->Run<base::Error>(std::move(f));
  }
  Task<base::Error> CloseWrite() override {
    Conn* c = c_.get();
    auto f = [c] { return c->CloseWrite(); };
    co_return co_await l_->Run<base::Error>(std::move(f));
  }
  void Close() override { l_->Cancel(); }

 private:
  std::unique_ptr<Legacy> l_;
  std::unique_ptr<Conn> c_;
};

class DatagramsOverPacketConn : public Datagrams {
 public:
  DatagramsOverPacketConn(std::unique_ptr<Legacy> l, std::unique_ptr<PacketConn> c)
      : l_(std::move(l)), c_(std::move(c)) {}
  ~DatagramsOverPacketConn() override {
    l_->Cancel();
    l_.reset();
    c_->Close();
  }
  Task<base::Error> WriteTo(std::string_view payload, const Dest& to) override {
    PacketConn* c = c_.get();
    const base::Context& ctx = l_->ctx();
    Dest d = to;
    auto f = [c, &ctx, payload, d] { return c->WriteTo(ctx, payload, d); };
    co_return co_await l_->Run<base::Error>(std::move(f));
  }
  Task<base::Result<size_t>> ReadFrom(std::span<char> buf, Dest* from) override {
    PacketConn* c = c_.get();
    const base::Context& ctx = l_->ctx();
    auto f = [c, &ctx, buf, from] { return c->ReadFrom(ctx, buf.data(), buf.size(), from); };
    co_return co_await l_->Run<base::Result<size_t>>(std::move(f));
  }
  void Close() override { l_->Cancel(); }

 private:
  std::unique_ptr<Legacy> l_;
  std::unique_ptr<PacketConn> c_;
};

}  // namespace

std::unique_ptr<Conn> BlockingConn(std::shared_ptr<IoPool> pool, Executor ex,
                                   std::unique_ptr<Stream> s) {
  return std::make_unique<BlockingConnImpl>(std::move(pool), std::move(ex), std::move(s));
}

std::unique_ptr<PacketConn> BlockingPacketConn(std::shared_ptr<IoPool> pool, Executor ex,
                                               std::unique_ptr<Datagrams> d) {
  return std::make_unique<BlockingPacketConnImpl>(std::move(pool), std::move(ex), std::move(d));
}

Task<base::Result<std::unique_ptr<Stream>>> AdaptDial(
    std::function<base::Result<std::unique_ptr<Conn>>(const base::Context&)> dial,
    base::Context ctx) {
  auto l = std::make_unique<Legacy>();
  auto f = [&dial, &ctx] { return dial(ctx); };
  auto c = co_await l->Run<base::Result<std::unique_ptr<Conn>>>(std::move(f));
  if (!c) co_return base::Unexpected(c.error());
  co_return std::unique_ptr<Stream>(std::make_unique<StreamOverConn>(std::move(l), std::move(*c)));
}

Task<base::Result<std::unique_ptr<Datagrams>>> AdaptListen(
    std::function<base::Result<std::unique_ptr<PacketConn>>(const base::Context&)> listen,
    base::Context ctx) {
  auto l = std::make_unique<Legacy>();
  auto f = [&listen, &ctx] { return listen(ctx); };
  auto c = co_await l->Run<base::Result<std::unique_ptr<PacketConn>>>(std::move(f));
  if (!c) co_return base::Unexpected(c.error());
  co_return std::unique_ptr<Datagrams>(
      std::make_unique<DatagramsOverPacketConn>(std::move(l), std::move(*c)));
}

}  // namespace stavel::core
