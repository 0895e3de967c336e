// ClientH2: an H2Request over a connected stream on the loop. The request,
// its reader, its writer and a coroutine that reads the server's frames all
// run on the stream's executor, so the session needs no lock. They meet at
// the lower stream's sending side, which one of them holds at a time: the
// holder sends until the session has nothing more to say, so what another
// asks to send goes out with it, in the order the session made it.
#include <cstring>

#include "core/transport/h2.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

namespace {

// Request body queued beyond this waits in Write: the server's window
// drains it.
constexpr size_t kMaxQueued = 1 << 18;

// What the stream and its frame reader share; the reader may outlive the
// stream by the moment its last read takes to return after Close.
struct H2State {
  H2State(std::unique_ptr<Stream> lower, std::unique_ptr<H2Request> req, const Executor& ex)
      : c(std::move(lower)), r(std::move(req)), readable(ex), writable(ex) {}

  void WakeAll() {
    readable.Notify();
    writable.Notify();
  }

  std::unique_ptr<Stream> c;
  std::unique_ptr<H2Request> r;
  Wakeup readable;  // the stream's reader: body or the response's end
  Wakeup writable;  // the stream's writer: room in the queue, or the end
  bool sending = false;  // someone writes to c
  bool closed = false;
  base::Error wire;  // why writing to c failed
  std::string wbuf;
};

// Sends what the session has to send, unless someone already does (then it
// goes out with theirs).
Task<base::Error> Flush(std::shared_ptr<H2State> s) {
  if (s->sending) co_return s->wire;
  s->sending = true;
  base::Error e;
  for (;;) {
    auto out = s->r->Output();
    s->writable.Notify();  // queued body may have been framed
    if (!out) {
      e = out.error();
      break;
    }
    if (out->empty()) break;
    s->wbuf = std::move(*out);
    if (auto we = co_await s->c->Write(s->wbuf)) {
      s->wire = we;
      s->r->ConnectionEnded();
      s->WakeAll();
      e = we;
      break;
    }
  }
  s->sending = false;
  co_return e;
}

// Reads the server's frames until the connection ends or fails, answering
// what the session must answer at once.
Task<void> ReadFrames(std::shared_ptr<H2State> s) {
  std::vector<char> buf(16384);
  for (;;) {
    auto got = co_await s->c->Read(std::span<char>(buf.data(), buf.size()));
    if (!got || *got == 0) {
      s->r->ConnectionEnded();
      s->WakeAll();
      co_return;
    }
    base::Error fed = s->r->Feed(std::string_view(buf.data(), *got));
    s->WakeAll();
    // A GOAWAY of ours goes out before we stop.
    auto flushed = co_await Flush(s);
    if (fed || flushed) co_return;
  }
}

class H2Conn : public H2Stream {
 public:
  explicit H2Conn(std::shared_ptr<H2State> s) : s_(std::move(s)) {}
  ~H2Conn() override { Close(); }

  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    H2Request& r = *s_->r;
    while (at_ == pending_.size()) {
      pending_.clear();
      at_ = 0;
      while (!s_->closed && !r.HasBody() && !r.ResponseDone() && !r.Ended())
        co_await s_->readable.Wait();
      if (s_->closed) co_return base::Unexpected(base::Error::New("http2: the stream is closed"));
      if (r.Status() != 0 && r.Status() != 200)
        co_return base::Unexpected(Errorf("the server answered %d", r.Status()));
      if (!r.HasBody()) {
        if (!r.ResponseDone() && r.Failure()) co_return base::Unexpected(r.Failure());
        if (r.Status() == 0)
          co_return base::Unexpected(base::Error::New("the stream ended without an answer"));
        co_return size_t{0};
      }
      pending_ = r.TakeBody();
      // The window the taking opened goes out now.
      if (auto e = co_await Flush(s_)) co_return base::Unexpected(e);
    }
    size_t k = std::min(buf.size(), pending_.size() - at_);
    std::memcpy(buf.data(), pending_.data() + at_, k);
    at_ += k;
    co_return k;
  }

  Task<base::Error> Write(std::string_view data) override {
    H2Request& r = *s_->r;
    for (;;) {
      if (s_->closed) co_return base::Error::New("http2: the stream is closed");
      // A server that refused the request may have ended it before our
      // first write: its answer is the error.
      if (r.Status() != 0 && r.Status() != 200) co_return Errorf("the server answered %d", r.Status());
      if (r.Ended())
        co_return r.Failure() ? r.Failure() : base::Error::New("the stream has ended");
      if (r.Queued() < kMaxQueued) break;
      co_await s_->writable.Wait();
    }
    r.Send(data);
    co_return co_await Flush(s_);
  }

  Task<base::Error> CloseWrite() override {
    if (s_->closed) co_return base::Error::New("http2: the stream is closed");
    s_->r->End();
    co_return co_await Flush(s_);
  }

  void Close() override {
    if (s_->closed) return;
    s_->closed = true;
    s_->c->Close();
    s_->WakeAll();
  }

  std::string Header(std::string_view name) const override { return s_->r->Header(name); }

 private:
  std::shared_ptr<H2State> s_;
  std::string pending_;  // taken body not yet read
  size_t at_ = 0;
};

}  // namespace

Task<base::Result<std::unique_ptr<H2Stream>>> ClientH2(base::Context ctx, std::unique_ptr<Stream> c,
                                                       H2Target t) {
  auto r = H2Request::New(t);
  if (!r) co_return base::Unexpected(Errorf("http2: %w", r.error()));
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<H2State>(std::move(c), std::move(*r), ex);
  auto conn = std::make_unique<H2Conn>(s);
  // The reader's frame belongs to the strand; it ends when the stream's
  // Close ends its read.
  asio::co_spawn(ex, ReadFrames(s), [](std::exception_ptr) {});
  base::Error e;
  {
    H2Conn* raw = conn.get();
    Watch w(ctx, ex, [raw] { raw->Close(); });
    // The preface and the request's headers, before any body.
    e = co_await Flush(s);
  }
  if (auto ce = ctx.Err()) e = ce;
  if (e) {
    conn->Close();
    co_return base::Unexpected(Errorf("http2: %w", e));
  }
  co_return std::unique_ptr<H2Stream>(std::move(conn));
}

}  // namespace stavel::core
