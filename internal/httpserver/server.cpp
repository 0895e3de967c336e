#include "internal/httpserver/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/httpserver/cloexec.h"

namespace stavel::httpserver {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// ---- Request helpers ---------------------------------------------------------

std::optional<std::string> Request::Query(std::string_view key) const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find_first_of("&");
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string k, v;
    if (!base::http::QueryUnescape(part.substr(0, eq), &k)) continue;
    if (eq != std::string_view::npos && !base::http::QueryUnescape(part.substr(eq + 1), &v))
      continue;
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return "";
}

// ---- Listener ----------------------------------------------------------------

Listener::Listener() = default;
Listener::Listener(std::unique_ptr<Endpoint> e) : e_(std::move(e)) {}
Listener::Listener(Listener&& o) noexcept = default;
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    e_ = std::move(o.e_);
  }
  return *this;
}
Listener::~Listener() { Close(); }
void Listener::Close() {
  if (e_) e_->Close();
  e_.reset();
}

namespace {

// The loopback TCP endpoint. Its acceptor is made on a private io_context
// so that the port is known before any server runs, and moves to the
// server's when it attaches.
class LoopbackEndpoint final : public Endpoint {
 public:
  base::Error Listen() {
#ifdef _WIN32
    // A Windows socket joins one completion port for good, and Asio joins
    // it to its io_context's when it opens it: the listening socket is
    // therefore made with Winsock and handed to Asio only in Attach.
    native_ = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (native_ == INVALID_SOCKET || ::bind(native_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(native_, SOMAXCONN) != 0 ||
        ::getsockname(native_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ErrorCode ec(::WSAGetLastError(), asio::error::get_system_category());
      if (native_ != INVALID_SOCKET) ::closesocket(native_);
      native_ = INVALID_SOCKET;
      return base::Errorf("listen tcp 127.0.0.1:0: %s", ec.message());
    }
    port_ = ntohs(a.sin_port);
    return {};
#else
    ErrorCode ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    OpenCloexec(pre_, ep.protocol(), ec);
    if (!ec) pre_.bind(ep, ec);
    if (!ec) pre_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port_ = pre_.local_endpoint(ec).port();
    if (ec) return base::Errorf("listen tcp 127.0.0.1:0: %s", ec.message());
    return {};
#endif
  }
  base::Error Attach(asio::any_io_executor ex) override {
    ErrorCode ec;
#ifdef _WIN32
    auto native = native_;
    native_ = INVALID_SOCKET;
#else
    auto native = pre_.release(ec);
    if (ec) return base::Errorf("listen tcp: %s", ec.message());
#endif
    acc_.emplace(ex);
    acc_->assign(tcp::v4(), native, ec);
    if (ec) return base::Errorf("listen tcp: %s", ec.message());
    return {};
  }
  void Accept(asio::any_io_executor ex, Accepted done) override {
    if (!acc_) return done(asio::error::bad_descriptor, nullptr);
    AcceptCloexec(*acc_, ex, [done = std::move(done)](const ErrorCode& ec, tcp::socket s) {
      if (ec) return done(ec, nullptr);
      ErrorCode ignored;
      s.set_option(tcp::no_delay(true), ignored);
      done({}, std::make_unique<StreamOf<tcp::socket>>(std::move(s), Peer{}));
    });
  }
  void Close() override {
    ErrorCode ec;
    pre_.close(ec);
#ifdef _WIN32
    if (native_ != INVALID_SOCKET) ::closesocket(native_);
    native_ = INVALID_SOCKET;
#endif
    acc_.reset();
  }
  int Port() const override { return port_; }

 private:
  asio::io_context own_{1};
  tcp::acceptor pre_{own_};
  std::optional<tcp::acceptor> acc_;
  int port_ = 0;
#ifdef _WIN32
  SOCKET native_ = INVALID_SOCKET;
#endif
};

}  // namespace

base::Result<Listener> ListenLoopback() {
  auto e = std::make_unique<LoopbackEndpoint>();
  if (auto err = e->Listen()) return base::Unexpected(err);
  return Listener(std::move(e));
}

// ---- Answer ------------------------------------------------------------------

void Answer::Work(std::function<Response()> fn) const {
  auto s = s_;
  s_->Work([s, fn = std::move(fn)] {
    Response r{500, "", ""};
    try {
      r = fn();
    } catch (const std::exception& e) {
      base::Log().Error("local API: request failed", {{"err", e.what()}});
    } catch (...) {
      base::Log().Error("local API: request failed");
    }
    s->Reply(std::move(r));
  });
}

namespace {

// Call's sink: everything on the calling thread.
struct DirectSink final : Answer::Sink {
  Request* req = nullptr;
  std::optional<Response> r;
  void Reply(Response x) override {
    if (!r) r = std::move(x);
  }
  void Work(std::function<void()> fn) override { fn(); }
  void WaitFor(const base::Event& ev, std::chrono::steady_clock::duration longest,
               std::function<void()> then) override {
    (void)req->ctx.WaitEvent(ev, longest);  // expected: a time-out answers as it stands
    then();
  }
};

}  // namespace

Response Call(const Handler& h, Request& r) {
  auto s = std::make_shared<DirectSink>();
  s->req = &r;
  try {
    h(r, Answer(s));
  } catch (...) {
    return Response{500, "", ""};
  }
  return s->r.value_or(Response{500, "", ""});
}

// ---- the server --------------------------------------------------------------

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Bytes of a following request taken in while one is being handled; past
// this the connection is not read until the answer is out.
constexpr size_t kAheadBytes = 64 * 1024;

std::string_view reasonOf(int status) {
  return bhttp::obsolete_reason(static_cast<bhttp::status>(status));
}

// The IMF-fixdate of now, without the C library's time functions.
std::string httpDate() {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss hms{now - day};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return base::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
                       static_cast<unsigned>(ymd.day()),
                       kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                       hms.seconds().count());
}

// The answer's bytes through Beast's serializer.
// Takes the body over: an answer is not held twice.
std::string serialize(Response&& r, unsigned version, bool close, bool head = false) {
  bhttp::response<bhttp::string_body> m{static_cast<bhttp::status>(r.status), version};
  if (!r.contentType.empty()) m.set(bhttp::field::content_type, r.contentType);
  for (const auto& [k, v] : r.headers) m.insert(k, v);
  m.set(bhttp::field::date, httpDate());
  bool bodyless = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  size_t length = r.body.size();
  if (!bodyless) {
    m.content_length(length);
    if (!head) m.body() = std::move(r.body);
  }
  m.keep_alive(!close);
  std::string out;
  out.reserve(m.body().size() + 256);
  bhttp::serializer<false, bhttp::string_body> sr{m};
  ErrorCode ec;
  do {
    sr.next(ec, [&](ErrorCode& ec, const auto& buffers) {
      ec = {};
      size_t n = 0;
      for (auto b : buffers) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  } while (!ec && !sr.is_done());
  if (ec) throw std::runtime_error(ec.message());
  return out;
}

Response plain(int status) {
  return Response{status, "text/plain; charset=utf-8",
                  std::to_string(status) + " " + std::string(reasonOf(status))};
}

// The room every connection's body takes, out of one total.
class Budget {
 public:
  explicit Budget(size_t total) : left_(total) {}
  bool Take(size_t n) {
    size_t have = left_.load();
    while (have >= n)
      if (left_.compare_exchange_weak(have, have - n)) return true;
    return false;
  }
  void Give(size_t n) { left_ += n; }

 private:
  std::atomic<size_t> left_;
};

// Beast's request parser with storage of our own: fields of any size up to
// the header limit (Beast's own field store throws for a name or value of
// 64 KiB or more), trailer fields dropped, and the body straight into one
// string whose room is taken from the server's body budget before it grows.
class Parser final : public bhttp::basic_parser<true> {
 public:
  Parser(Budget& b, size_t max_header, size_t max_body) : budget_(b), max_body_(max_body) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_header, UINT32_MAX)));
    body_limit(max_body);
    eager(true);
  }
  ~Parser() override { budget_.Give(charged_); }

  std::string method, target;
  unsigned version = 11;
  base::http::Headers fields;
  std::string body;
  bool over_budget = false;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       ErrorCode&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, boost::beast::string_view, int, ErrorCode& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view n, boost::beast::string_view v,
                     ErrorCode&) override {
    if (header_done_) return;  // a chunked body's trailer
    fields.emplace_back(std::string(n.data(), n.size()), std::string(v.data(), v.size()));
  }
  // A body of known length takes its room with the header, before any of
  // it arrives.
  void on_header_impl(ErrorCode& ec) override {
    header_done_ = true;
    if (auto len = content_length(); len && *len > 0) room(static_cast<size_t>(*len), ec);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  size_t on_body_impl(boost::beast::string_view s, ErrorCode& ec) override {
    if (!room(body.size() + s.size(), ec)) return 0;
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, ErrorCode&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view s, ErrorCode& ec) override {
    return on_body_impl(s, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  // Makes room for want bytes of body, charging the budget for what the
  // string will hold; grows geometrically so that many small chunks do not
  // copy the body over and over.
  bool room(size_t want, ErrorCode& ec) {
    if (want <= charged_) return true;
    size_t cap = std::max(want, std::min(charged_ * 2, max_body_));
    if (!budget_.Take(cap - charged_)) {
      over_budget = true;
      ec = asio::error::no_buffer_space;
      return false;
    }
    charged_ = cap;
    body.reserve(cap);
    return true;
  }

  Budget& budget_;
  size_t max_body_;
  size_t charged_ = 0;
  bool header_done_ = false;
};

class Workers {
 public:
  base::Error Start(int n) {
    try {
      for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Loop(); });
    } catch (const std::system_error& e) {
      Stop();
      return base::Errorf("serve: worker: %s", e.what());
    }
    return {};
  }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard l(mu_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  // Runs what is queued, then joins.
  void Stop() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    threads_.clear();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

enum class Phase : uint8_t { Idle, Header, Body, Handling, Writing, Closed };

class Conn;

struct Server {
  Server(Handler h, ServeOptions o, Endpoint* ep)
      : h(std::move(h)),
        o(std::move(o)),
        ep(ep),
        budget(this->o.maxBodiesBytes),
        ios(makeIos(this->o.ioThreads)),
        acc(ios[0]->get_executor()) {
    log = this->o.log ? this->o.log : &base::Log();
    admit = this->o.admit ? this->o.admit : [ep](const Peer& p) { return ep->Admit(p); };
  }
  static std::vector<std::unique_ptr<asio::io_context>> makeIos(int n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < std::max(1, n); ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  Handler h;
  ServeOptions o;
  Endpoint* ep;
  base::Logger* log;
  std::function<bool(const Peer&)> admit;
  Budget budget;
  Workers workers;
  size_t limit = 0;

  // One io_context per io thread, so that a request is read, answered and
  // written on one thread with no hand-over between threads; connections
  // are dealt out in turn. The first also takes the connections.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  size_t turn = 0;  // on acc
  asio::io_context::executor_type acc;
  asio::steady_timer retry{acc};
  bool stopped = false;  // on acc

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  bool stopping = false;
  std::optional<Clock::time_point> warned;
  std::map<uint32_t, Clock::time_point> refused;
  base::Error failure;
  base::Event failed;

  void Accept();
  void OnAccept(const ErrorCode& ec, asio::any_io_executor ex, std::unique_ptr<Stream> s);
  void Ended(Conn* c) {
    std::lock_guard l(mu);
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }
  // Every live connection, taken out of the lock by the caller.
  std::vector<std::shared_ptr<Conn>> Live() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard l(mu);
    out.reserve(conns.size());
    for (auto& [_, w] : conns)
      if (auto c = w.lock()) out.push_back(std::move(c));
    return out;
  }
};

struct Exchange;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server& srv, std::unique_ptr<Stream> s, asio::any_io_executor ex)
      : token_{&srv, this}, srv_(srv), ex_(std::move(ex)), s_(std::move(s)), timer_(ex_) {}

  const asio::any_io_executor& ex() const { return ex_; }
  Server& srv() { return srv_; }
  Request& req() { return req_; }
  const base::Context& ctx() const { return req_.ctx; }

  // Whether the connection waits on its client (between requests or inside
  // one), and since when.
  bool Waiting() const {
    Phase p = phase_.load();
    return p == Phase::Idle || p == Phase::Header || p == Phase::Body;
  }
  Clock::time_point Since() const { return Clock::time_point(Clock::duration(since_.load())); }

  void Start() {
    parser_ = newParser();
    enter(Phase::Header, srv_.o.headerTimeout);
    read();
  }
  // At shut-down: a connection with no request under way goes now, the
  // others after their answer.
  void Shutdown() {
    stopping_ = true;
    Phase p = phase_.load();
    if (p == Phase::Idle || (p == Phase::Header && in_.empty() && !parser_->got_some())) close();
  }
  void Evict() {
    if (Waiting()) close();
  }
  void close() {
    Phase was = phase_.exchange(Phase::Closed);
    if (was == Phase::Closed) return;
    disarm();
    timer_.cancel();
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    in_ = std::string();
    // A handler may still be reading the request; its body goes with it.
    // Otherwise the body's room is back before the client sees the close.
    if (was != Phase::Handling) parser_.reset();
    s_->Close();
  }
  void OnAnswer(Response r);

 private:
  struct Token {
    Server* s;
    Conn* c;
    ~Token() { s->Ended(c); }
  };

  std::unique_ptr<Parser> newParser() {
    return std::make_unique<Parser>(srv_.budget, srv_.o.maxHeaderBytes, srv_.o.maxBodyBytes);
  }
  void enter(Phase p, std::chrono::milliseconds limit) {
    phase_ = p;
    since_ = Clock::now().time_since_epoch().count();
    arm(limit);
  }
  // The phase's time limit. The timer is moved only when the limit comes
  // sooner than it would fire; otherwise it fires early and waits on, so that
  // a request does not reset it at every step.
  void arm(std::chrono::milliseconds d) {
    deadline_ = Clock::now() + d;
    if (timerPending_ && timerAt_ <= deadline_) return;
    wait(deadline_);
  }
  void disarm() { deadline_ = Clock::time_point::max(); }
  void wait(Clock::time_point at) {
    timerAt_ = at;
    timerPending_ = true;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), g = ++gen_](const ErrorCode& ec) {
      if (ec || g != self->gen_) return;
      self->timerPending_ = false;
      Phase p = self->phase_.load();
      if (p == Phase::Closed || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) return self->wait(self->deadline_);
      if (p != Phase::Handling) self->close();
    });
  }
  void read() {
    if (reading_ || phase_ == Phase::Closed) return;
    reading_ = true;
    s_->WaitReadable([self = shared_from_this()](const ErrorCode& ec) { self->onReadable(ec); });
  }
  // The bytes are read only once they are there, into one buffer per io
  // thread: a connection holds no read buffer while it waits.
  void onReadable(const ErrorCode& ec) {
    reading_ = false;
    if (phase_ == Phase::Closed) return;
    if (ec) return onRead(ec);
    thread_local std::array<char, kReadChunk> chunk;
    ErrorCode rec;
    size_t n = s_->ReadAvailable(asio::buffer(chunk), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) return read();
    if (!rec) in_.append(chunk.data(), n);
    onRead(rec);
  }
  void onRead(const ErrorCode& ec) {
    Phase p = phase_.load();
    if (p == Phase::Closed) return;
    if (ec) {
      // The client stopped sending or left. A request in flight loses its
      // context, but a client that only shut its sending side still gets
      // the answer; no further request follows either way.
      eof_ = true;
      if (p == Phase::Handling) {
        if (cancel_) cancel_();
        return;
      }
      if (p == Phase::Writing) return;
      return close();
    }
    if (p == Phase::Handling || p == Phase::Writing) {
      if (in_.size() < kAheadBytes) read();
      return;
    }
    if (p == Phase::Idle) enter(Phase::Header, srv_.o.headerTimeout);
    parse();
  }
  void parse() {
    while (!in_.empty()) {
      ErrorCode ec;
      size_t used = 0;
      try {
        used = parser_->put(asio::buffer(in_.data(), in_.size()), ec);
      } catch (const std::length_error&) {
        return refuse(431);
      } catch (const std::exception&) {
        return refuse(400);
      }
      in_.erase(0, used);
      if (parser_->over_budget) return refuse(503);
      if (ec == bhttp::error::body_limit) {
        too_large_ = true;
        return dispatch();
      }
      if (ec == bhttp::error::header_limit) return refuse(431);
      if (ec == bhttp::error::need_more) break;
      if (ec) return refuse(400);
      if (parser_->is_done()) return dispatch();
      if (used == 0) break;
    }
    if (parser_->is_header_done() && phase_ == Phase::Header)
      enter(Phase::Body, srv_.o.bodyTimeout);
    // What Beast keeps unparsed is a header or a chunked body's trailer:
    // both stay within the header's limit.
    if (in_.size() > srv_.o.maxHeaderBytes) return refuse(431);
    read();
  }
  void refuse(int status) {
    close_after_ = true;
    phase_ = Phase::Handling;
    disarm();
    OnAnswer(plain(status));
  }
  void dispatch();
  void next() {
    parser_ = newParser();
    too_large_ = false;
    if (!in_.empty()) {
      enter(Phase::Header, srv_.o.headerTimeout);
      return parse();
    }
    enter(Phase::Idle, srv_.o.idleTimeout);
    read();
  }

  Token token_;  // first: it reports the end after everything else is gone
  Server& srv_;
  asio::any_io_executor ex_;
  std::unique_ptr<Stream> s_;
  asio::steady_timer timer_;
  uint64_t gen_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_;
  bool timerPending_ = false;
  std::atomic<Phase> phase_{Phase::Header};
  std::atomic<Clock::rep> since_{0};
  std::unique_ptr<Parser> parser_;
  std::string in_;
  std::string out_;
  bool reading_ = false;
  bool eof_ = false;
  bool too_large_ = false;
  bool close_after_ = false;
  bool stopping_ = false;
  Request req_;
  base::CancelFunc cancel_;
};

// A long poll's wait: for an event, the request's end or a time limit,
// whichever comes first, without a thread.
struct Waiter : std::enable_shared_from_this<Waiter> {
  Waiter(std::shared_ptr<Conn> c, std::shared_ptr<Answer::Sink> keep)
      : conn(std::move(c)), keep(std::move(keep)), timer(conn->ex()) {}
  std::shared_ptr<Conn> conn;
  // Keeps the request (and so the server) alive for as long as any
  // reference to the wait exists, even on another task.
  std::shared_ptr<Answer::Sink> keep;
  asio::steady_timer timer;
  std::mutex mu;
  bool fired = false;
  base::Event ev, done;
  uint64_t evSub = 0, doneSub = 0;
  std::function<void()> then;

  void Fire() {
    {
      std::lock_guard l(mu);
      if (fired) return;
      fired = true;
    }
    asio::post(conn->ex(), [self = shared_from_this()] { self->Finish(); });
  }
  void Begin(std::chrono::steady_clock::duration longest) {
    timer.expires_after(longest);
    timer.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (!ec) self->Fire();
    });
    auto self = shared_from_this();
    evSub = ev.Subscribe([self] { self->Fire(); });
    doneSub = done.Subscribe([self] { self->Fire(); });
  }
  void Finish() {
    ev.Unsubscribe(evSub);
    done.Unsubscribe(doneSub);
    timer.cancel();
    auto t = std::move(then);
    then = nullptr;
    if (t) t();
  }
};

struct Exchange final : Answer::Sink, std::enable_shared_from_this<Exchange> {
  explicit Exchange(std::shared_ptr<Conn> c) : conn(std::move(c)) {}
  ~Exchange() override {
    // A handler that let go of its answer without giving one.
    if (!answered.exchange(true)) post(Response{500, "", ""});
  }
  std::shared_ptr<Conn> conn;
  std::atomic<bool> answered{false};

  // On the connection's own thread (a route that answers at once) the
  // answer goes out without another trip through the io queue.
  void post(Response r) {
    asio::dispatch(conn->ex(),
                   [c = conn, r = std::move(r)]() mutable { c->OnAnswer(std::move(r)); });
  }
  void Reply(Response r) override {
    if (answered.exchange(true)) return;
    post(std::move(r));
  }
  void Work(std::function<void()> fn) override { conn->srv().workers.Post(std::move(fn)); }
  void WaitFor(const base::Event& ev, std::chrono::steady_clock::duration longest,
               std::function<void()> then) override {
    auto w = std::make_shared<Waiter>(conn, shared_from_this());
    w->ev = ev;
    w->done = conn->ctx().Done();
    w->then = std::move(then);
    asio::dispatch(conn->ex(), [w, longest] { w->Begin(longest); });
  }
};

void Conn::dispatch() {
  phase_ = Phase::Handling;
  disarm();
  req_ = Request{};
  req_.method = std::move(parser_->method);
  req_.target = std::move(parser_->target);
  req_.path = req_.target.substr(0, req_.target.find('?'));
  req_.headers = std::move(parser_->fields);
  if (!too_large_) req_.body = std::move(parser_->body);
  req_.bodyTooLarge = too_large_;
  req_.peer = s_->peer();
  close_after_ = too_large_ || !parser_->keep_alive();
  auto [ctx, cancel] = base::WithCancel(base::WithValue(base::Context(), connKey, req_.peer));
  req_.ctx = ctx;
  cancel_ = cancel;
  if (eof_) cancel_();
  auto x = std::make_shared<Exchange>(shared_from_this());
  read();  // to see the client go
  try {
    srv_.h(req_, Answer(x));
  } catch (const std::exception& e) {
    srv_.log->Error(srv_.o.name + ": request failed", {{"path", req_.path}, {"err", e.what()}});
    x->Reply(Response{500, "", ""});
  } catch (...) {
    srv_.log->Error(srv_.o.name + ": request failed", {{"path", req_.path}});
    x->Reply(Response{500, "", ""});
  }
}

void Conn::OnAnswer(Response r) {
  if (phase_ != Phase::Handling) return;
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  // The request is over: its body and its share of the budget go.
  unsigned version = parser_ ? parser_->version : 11;
  req_.body = std::string();
  parser_.reset();
  bool close = close_after_ || eof_ || stopping_ || r.close || r.raw;
  try {
    out_ =
        r.raw ? std::move(*r.raw) : serialize(std::move(r), version, close, req_.method == "HEAD");
  } catch (const std::exception& e) {
    srv_.log->Error(srv_.o.name + ": answer failed", {{"err", e.what()}});
    out_ = serialize(Response{500, "", ""}, version, true);
    close = true;
  }
  enter(Phase::Writing, srv_.o.idleTimeout);
  s_->Write(asio::buffer(out_), [self = shared_from_this(), close](const ErrorCode& ec, size_t) {
    if (self->phase_ == Phase::Closed) return;
    self->out_ = std::string();
    if (ec || close) return self->close();
    self->next();
  });
}

void Server::Accept() {
  asio::any_io_executor ex = ios[turn++ % ios.size()]->get_executor();
  ep->Accept(ex, [this, ex](const ErrorCode& ec, std::unique_ptr<Stream> s) {
    OnAccept(ec, ex, std::move(s));
  });
}

void Server::OnAccept(const ErrorCode& ec, asio::any_io_executor ex, std::unique_ptr<Stream> s) {
  if (stopped) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
        ec == asio::error::not_socket) {
      std::lock_guard l(mu);
      failure = base::Errorf("serve: accept: %s", ec.message());
      failed.Fire();
      return;
    }
    // Out of descriptors, or a connection that died before it was taken:
    // the pending ones wait in the backlog a moment.
    retry.expires_after(std::chrono::milliseconds(50));
    retry.async_wait([this](const ErrorCode& ec) {
      if (!ec && !stopped) Accept();
    });
    return;
  }
  Accept();

  const Peer& p = s->peer();
  auto now = Clock::now();
  if (!admit(p)) {
    uint32_t uid = p.uid.value_or(UINT32_MAX);
    bool say = false;
    {
      std::lock_guard l(mu);
      auto it = refused.find(uid);
      if (it == refused.end() || now - it->second >= std::chrono::minutes(1)) {
        refused[uid] = now;
        say = true;
      }
    }
    if (say)
      log->Warn(o.name + ": connection refused",
                {{"uid", p.uid ? std::to_string(*p.uid) : std::string("unknown")}});
    s->Close();
    return;
  }

  std::vector<std::shared_ptr<Conn>> live;
  std::shared_ptr<Conn> victim;
  bool full = false;
  {
    std::lock_guard l(mu);
    if (stopping) {
      s->Close();
      return;
    }
    if (conns.size() >= limit) {
      live.reserve(conns.size());
      for (auto& [_, w] : conns)
        if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  if (!live.empty() || limit == 0) {
    for (auto& c : live)
      if (c->Waiting() && (!victim || c->Since() < victim->Since())) victim = c;
    if (!victim) full = true;
  }
  live.clear();
  if (full) {
    bool say = false;
    {
      std::lock_guard l(mu);
      if (!warned || now - *warned >= std::chrono::minutes(1)) {
        warned = now;
        say = true;
      }
    }
    if (say) log->Warn(o.name + ": too many connections, closing new ones", {{"limit", limit}});
    s->Close();
    return;
  }
  if (victim) asio::post(victim->ex(), [victim] { victim->Evict(); });
  auto c = std::make_shared<Conn>(*this, std::move(s), ex);
  {
    std::lock_guard l(mu);
    conns.emplace(c.get(), c);
  }
  asio::post(ex, [c] { c->Start(); });
}

}  // namespace

base::Error Serve(const base::Context& ctx, Listener& l, Handler h, ServeOptions o) {
  if (!l.open()) return base::Error::New("serve: no listener");
  Server srv(std::move(h), std::move(o), l.endpoint());
  const ServeOptions& opts = srv.o;
  srv.limit = opts.maxConns;
  // A handful of connections stay possible even under a limit too low for
  // the reserve.
  if (size_t fds = DescriptorLimit(); fds > 0)
    srv.limit =
        std::min(srv.limit, std::max<size_t>(16, fds > opts.fdReserve ? fds - opts.fdReserve : 0));
  if (auto e = srv.ep->Attach(srv.acc)) return e;
  if (auto e = srv.workers.Start(std::max(1, opts.workers))) return e;

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : srv.ios) guards.push_back(asio::make_work_guard(*c));
  auto stopIo = [&srv, &guards] {
    guards.clear();
    for (auto& c : srv.ios) c->stop();
  };
  std::vector<std::jthread> io;
  try {
    for (auto& c : srv.ios)
      io.emplace_back([&srv, ctx = c.get()] {
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            srv.log->Error(srv.o.name + ": " + e.what());
          }
        }
      });
  } catch (const std::system_error& e) {
    stopIo();
    io.clear();
    srv.workers.Stop();
    return base::Errorf("serve: %s", e.what());
  }
  asio::post(srv.acc, [&srv] { srv.Accept(); });

  base::Event end;
  base::Event done = ctx.Done();
  uint64_t s1 = done.Subscribe([end]() mutable { end.Fire(); });
  uint64_t s2 = srv.failed.Subscribe([end]() mutable { end.Fire(); });
  end.Wait();
  done.Unsubscribe(s1);
  srv.failed.Unsubscribe(s2);

  // Shut down: stop accepting, let idle connections go, give the rest time,
  // then end them, and return once the last one is gone.
  asio::post(srv.acc, [&srv] {
    srv.stopped = true;
    srv.retry.cancel();
    srv.ep->Close();
  });
  {
    std::lock_guard lk(srv.mu);
    srv.stopping = true;
  }
  for (auto& c : srv.Live()) asio::post(c->ex(), [c] { c->Shutdown(); });
  {
    std::unique_lock lk(srv.mu);
    srv.cv.wait_for(lk, opts.shutdownGrace, [&] { return srv.conns.empty(); });
  }
  for (auto& c : srv.Live()) asio::post(c->ex(), [c] { c->close(); });
  {
    std::unique_lock lk(srv.mu);
    srv.cv.wait(lk, [&] { return srv.conns.empty(); });
  }
  srv.workers.Stop();
  stopIo();
  io.clear();
  l.Close();
  std::lock_guard lk(srv.mu);
  return srv.failure;
}

}  // namespace stavel::httpserver
