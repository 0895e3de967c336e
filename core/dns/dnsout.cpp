#include "core/dns/dnsout.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/dns/dnsmsg.h"

namespace stavel::core {

namespace {

using namespace std::chrono_literals;

// Waits on cv until ready() or the context ends; false when it ended.
template <class F>
bool WaitCtx(const base::Context& ctx, std::unique_lock<std::mutex>& l, std::condition_variable& cv,
             F ready) {
  while (!ready()) {
    if (ctx.Err()) return false;
    cv.wait_for(l, 50ms);
  }
  return true;
}

class DnsPackets : public PacketConn {
 public:
  explicit DnsPackets(DnsAnswer a) : answer_(std::move(a)) {}
  base::Error WriteTo(const base::Context& ctx, std::string_view payload, const Dest&) override {
    // Over UDP the answer fits what the client said it takes; over TCP it
    // goes whole.
    std::string a = dnsmsg::FitUdp(answer_(ctx, payload), dnsmsg::UdpLimit(payload));
    if (a.empty()) return {};
    std::lock_guard l(mu_);
    if (answers_.size() >= 64) return {};  // a reader that does not read loses answers
    answers_.push_back(std::move(a));
    cv_.notify_all();
    return {};
  }
  base::Result<size_t> ReadFrom(const base::Context& ctx, char* buf, size_t n, Dest*) override {
    std::unique_lock l(mu_);
    if (!WaitCtx(ctx, l, cv_, [&] { return closed_ || !answers_.empty(); }))
      return base::Unexpected(ctx.Err());
    if (answers_.empty()) return base::Unexpected(base::Error::New("dns: closed"));
    std::string a = std::move(answers_.front());
    answers_.pop_front();
    size_t k = std::min(n, a.size());
    std::memcpy(buf, a.data(), k);
    return k;
  }
  void Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  DnsAnswer answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> answers_;
  bool closed_ = false;
};

class DnsStream : public Conn {
 public:
  explicit DnsStream(DnsAnswer a) : answer_(std::move(a)) {}
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    std::unique_lock l(mu_);
    if (!WaitCtx(ctx, l, cv_, [&] { return closed_ || eof_ || !out_.empty(); }))
      return base::Unexpected(ctx.Err());
    if (out_.empty()) return size_t{0};
    size_t k = std::min(n, out_.size());
    std::memcpy(buf, out_.data(), k);
    out_.erase(0, k);
    return k;
  }
  base::Error Write(const base::Context& ctx, std::string_view data) override {
    in_.append(data);
    while (in_.size() >= 2) {
      size_t len = (static_cast<uint8_t>(in_[0]) << 8) | static_cast<uint8_t>(in_[1]);
      if (in_.size() < 2 + len) break;
      std::string a = answer_(ctx, std::string_view(in_).substr(2, len));
      in_.erase(0, 2 + len);
      if (a.empty() || a.size() > 0xffff) continue;
      std::lock_guard l(mu_);
      if (out_.size() > (1u << 20)) return base::Error::New("dns: answers are not read");
      out_ += static_cast<char>(a.size() >> 8);
      out_ += static_cast<char>(a.size() & 0xff);
      out_ += a;
      cv_.notify_all();
    }
    return {};
  }
  base::Error CloseWrite() override {
    std::lock_guard l(mu_);
    eof_ = true;
    cv_.notify_all();
    return {};
  }
  void Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  DnsAnswer answer_;
  std::string in_;  // the writer's own; at most one message and a part
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false, closed_ = false;
};

}  // namespace

std::unique_ptr<Conn> DnsStreamConn(DnsAnswer answer) {
  return std::make_unique<DnsStream>(std::move(answer));
}

std::unique_ptr<PacketConn> DnsPacketConn(DnsAnswer answer) {
  return std::make_unique<DnsPackets>(std::move(answer));
}

}  // namespace stavel::core
