// ClientH2: an H2Request over a connected stream, with a thread that reads
// the server's frames so that window updates and settings are answered even
// while nobody reads the body.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/transport/h2.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;
using namespace std::chrono_literals;

namespace {

// Request body queued beyond this waits in Write: the server's window
// drains it.
constexpr size_t kMaxQueued = 1 << 18;

class H2Conn : public H2Stream {
 public:
  H2Conn(std::unique_ptr<Conn> c, std::unique_ptr<H2Request> r)
      : c_(std::move(c)), r_(std::move(r)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~H2Conn() override { Close(); }

  base::Error Start(const base::Context& ctx) {
    // The preface and the request's headers, before any body.
    if (auto e = Flush(ctx)) return e;
    pump_ = std::jthread([this] { Pump(); });
    return {};
  }

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    if (at_ == pending_.size()) {
      pending_.clear();
      at_ = 0;
      std::unique_lock l(mu_);
      if (auto e = Wait(l, ctx, [&] { return r_->HasBody() || r_->Ended(); }))
        return base::Unexpected(e);
      if (r_->Status() != 0 && r_->Status() != 200)
        return base::Unexpected(Errorf("the server answered %d", r_->Status()));
      if (!r_->HasBody()) {
        if (r_->Failure()) return base::Unexpected(r_->Failure());
        if (r_->Status() == 0)
          return base::Unexpected(base::Error::New("the stream ended without an answer"));
        return size_t{0};
      }
      pending_ = r_->TakeBody();
      l.unlock();
      // The window we opened goes out now.
      if (auto e = Flush(ctx)) return base::Unexpected(e);
    }
    size_t k = std::min(n, pending_.size() - at_);
    std::memcpy(buf, pending_.data() + at_, k);
    at_ += k;
    return k;
  }

  base::Error Write(const base::Context& ctx, std::string_view data) override {
    {
      std::unique_lock l(mu_);
      if (auto e = Wait(l, ctx, [&] { return r_->Queued() < kMaxQueued || r_->Ended(); }))
        return e;
      // A server that refused the request may have ended it before our
      // first write: its answer is the error.
      if (r_->Status() != 0 && r_->Status() != 200)
        return Errorf("the server answered %d", r_->Status());
      if (r_->Ended()) return r_->Failure() ? r_->Failure() : base::Error::New("the stream has ended");
      r_->Send(data);
    }
    return Flush(ctx);
  }

  base::Error CloseWrite() override {
    {
      std::lock_guard l(mu_);
      r_->End();
    }
    return Flush(ctx_);
  }

  void Close() override {
    cancel_();
    if (pump_.joinable()) pump_.join();
    if (c_) c_->Close();
  }

  base::Result<std::string> Header(const base::Context& ctx, std::string_view name) override {
    std::unique_lock l(mu_);
    if (auto e = Wait(l, ctx, [&] { return r_->Status() != 0 || r_->Ended(); }))
      return base::Unexpected(e);
    return r_->Header(name);
  }

 private:
  template <typename Pred>
  base::Error Wait(std::unique_lock<std::mutex>& l, const base::Context& ctx, Pred ready) {
    while (!ready()) {
      if (auto e = ctx.Err()) return e;
      cv_.wait_for(l, 50ms);
    }
    return {};
  }

  // Sends what the session has to say, in the order it said it.
  base::Error Flush(const base::Context& ctx) {
    std::lock_guard w(write_mu_);
    base::Result<std::string> out;
    {
      std::lock_guard l(mu_);
      out = r_->Output();
    }
    cv_.notify_all();  // queued body may have gone out
    if (!out) return out.error();
    if (out->empty()) return {};
    if (auto e = c_->Write(ctx, *out)) {
      std::lock_guard l(mu_);
      r_->ConnectionEnded();
      cv_.notify_all();
      return e;
    }
    return {};
  }

  void Pump() {
    char buf[16384];
    for (;;) {
      auto got = c_->Read(ctx_, buf, sizeof buf);
      {
        std::lock_guard l(mu_);
        if (!got || *got == 0) {
          r_->ConnectionEnded();
          cv_.notify_all();
          return;
        }
        if (r_->Feed(std::string_view(buf, *got))) {
          cv_.notify_all();
          return;
        }
      }
      cv_.notify_all();
      if (Flush(ctx_)) return;
    }
  }

  std::unique_ptr<Conn> c_;
  std::unique_ptr<H2Request> r_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;        // r_
  std::mutex write_mu_;  // the order of what goes to c_
  std::condition_variable cv_;
  std::string pending_;  // taken body not yet read; the reader's own
  size_t at_ = 0;
  std::jthread pump_;
};

}  // namespace

base::Result<std::unique_ptr<H2Stream>> ClientH2(const base::Context& ctx,
                                                 std::unique_ptr<Conn> c, const H2Target& t) {
  auto r = H2Request::New(t);
  if (!r) return base::Unexpected(Errorf("http2: %w", r.error()));
  auto conn = std::make_unique<H2Conn>(std::move(c), std::move(*r));
  if (auto e = conn->Start(ctx)) return base::Unexpected(Errorf("http2: %w", e));
  return std::unique_ptr<H2Stream>(std::move(conn));
}

}  // namespace stavel::core
