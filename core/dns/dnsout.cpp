#include "core/dns/dnsout.h"

#include <cstring>
#include <deque>

#include "core/dns/dnsmsg.h"

namespace stavel::core {

namespace {

// Both kinds of flow live on their caller's executor: no lock.
class Flow {
 protected:
  Flow(const Executor& ex, DnsAnswer a) : answer_(std::move(a)), wake_(ex) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~Flow() { cancel_(); }
  void End() {
    closed_ = true;
    cancel_();
    wake_.Notify();
  }
  // The answer to query, at once when the module can give it so.
  Task<std::string> Answer(std::string query) {
    std::optional<std::string> now;
    if (answer_.atOnce) now = answer_.atOnce(query);
    if (now) co_return std::move(*now);
    base::Context ctx = ctx_;
    co_return co_await answer_.ask(ctx, query);
  }

  DnsAnswer answer_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  Wakeup wake_;  // the reader's
  bool closed_ = false;
};

class Packets : public Datagrams, Flow {
 public:
  Packets(const Executor& ex, DnsAnswer a) : Flow(ex, std::move(a)) {}
  Task<base::Error> WriteTo(std::string_view payload, const Dest&) override {
    if (closed_) co_return base::Error::New("dns: closed");
    std::string query(payload);
    std::string whole = co_await Answer(query);
    // Over UDP the answer fits what the client said it takes; over TCP it
    // goes whole.
    std::string a = dnsmsg::FitUdp(whole, dnsmsg::UdpLimit(query));
    if (a.empty() || closed_) co_return base::Error{};
    if (answers_.size() >= 64) co_return base::Error{};  // a reader that does not read loses answers
    answers_.push_back(std::move(a));
    wake_.Notify();
    co_return base::Error{};
  }
  Task<base::Result<size_t>> ReadFrom(std::span<char> buf, Dest*) override {
    while (!closed_ && answers_.empty()) co_await wake_.Wait();
    if (answers_.empty()) co_return base::Unexpected(base::Error::New("dns: closed"));
    std::string a = std::move(answers_.front());
    answers_.pop_front();
    size_t k = std::min(buf.size(), a.size());
    std::memcpy(buf.data(), a.data(), k);
    co_return k;
  }
  void Close() override { End(); }

 private:
  std::deque<std::string> answers_;
};

class Messages : public Stream, Flow {
 public:
  Messages(const Executor& ex, DnsAnswer a) : Flow(ex, std::move(a)) {}
  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    while (!closed_ && !eof_ && out_.empty()) co_await wake_.Wait();
    if (closed_) co_return base::Unexpected(base::Error::New("dns: closed"));
    size_t k = std::min(buf.size(), out_.size());
    std::memcpy(buf.data(), out_.data(), k);
    out_.erase(0, k);
    co_return k;  // 0 once the client's end and every answer went
  }
  Task<base::Error> Write(std::string_view data) override {
    if (closed_) co_return base::Error::New("dns: closed");
    in_.append(data);
    while (in_.size() >= 2) {
      size_t len = (static_cast<uint8_t>(in_[0]) << 8) | static_cast<uint8_t>(in_[1]);
      if (in_.size() < 2 + len) break;
      std::string query = in_.substr(2, len);
      in_.erase(0, 2 + len);
      std::string a = co_await Answer(query);
      if (closed_) co_return base::Error::New("dns: closed");
      if (a.empty() || a.size() > 0xffff) continue;
      if (out_.size() > (1u << 20)) co_return base::Error::New("dns: answers are not read");
      out_ += static_cast<char>(a.size() >> 8);
      out_ += static_cast<char>(a.size() & 0xff);
      out_ += a;
      wake_.Notify();
    }
    co_return base::Error{};
  }
  Task<base::Error> CloseWrite() override {
    eof_ = true;
    wake_.Notify();
    co_return base::Error{};
  }
  void Close() override { End(); }

 private:
  std::string in_;  // at most one message and a part
  std::string out_;
  bool eof_ = false;
};

}  // namespace

std::unique_ptr<Stream> DnsStream(const Executor& ex, DnsAnswer answer) {
  return std::make_unique<Messages>(ex, std::move(answer));
}

std::unique_ptr<Datagrams> DnsDatagrams(const Executor& ex, DnsAnswer answer) {
  return std::make_unique<Packets>(ex, std::move(answer));
}

}  // namespace stavel::core
