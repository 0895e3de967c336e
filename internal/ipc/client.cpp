#include "internal/ipc/client.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>

namespace stavel::ipc {

namespace bhttp = boost::beast::http;

const base::Error ErrNotRunning = base::Error::Sentinel("служба Orvane Stavel не запущена");

namespace {

constexpr size_t kMaxAnswer = 4 << 20;

// Wakes a poll() when the caller's context ends. The callback may run on
// another thread after the request is over, so the descriptor is dropped
// under the lock first.
struct Wake {
  std::mutex mu;
  int fd = -1;
  void Signal() {
    std::lock_guard l(mu);
    if (fd >= 0) {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  }
};

class Canceller {
 public:
  explicit Canceller(const base::Context& ctx) : done_(ctx.Done()), w_(std::make_shared<Wake>()) {
    w_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto w = w_;
    sub_ = done_.Subscribe([w] { w->Signal(); });
  }
  ~Canceller() {
    done_.Unsubscribe(sub_);
    std::lock_guard l(w_->mu);
    if (w_->fd >= 0) ::close(w_->fd);
    w_->fd = -1;
  }
  int fd() const { return w_->fd; }

 private:
  base::Event done_;
  std::shared_ptr<Wake> w_;
  uint64_t sub_ = 0;
};

enum class IO { Ok, Cancelled, Failed };

// Waits until fd is ready for events or the context ends.
IO WaitFor(int fd, short events, const Canceller& c) {
  pollfd p[2] = {{fd, events, 0}, {c.fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, c.fd() >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IO::Failed;
    }
    if (p[1].revents) return IO::Cancelled;
    if (p[0].revents) return IO::Ok;
  }
}

struct Answer {
  unsigned status = 0;
  std::string body;
  bool keep_alive = false;
};

}  // namespace

struct Client::Pool {
  std::mutex mu;
  std::vector<int> idle;
  int Take() {
    std::lock_guard l(mu);
    if (idle.empty()) return -1;
    int fd = idle.back();
    idle.pop_back();
    return fd;
  }
  void Put(int fd) {
    std::lock_guard l(mu);
    if (idle.size() >= 16) {
      ::close(fd);
      return;
    }
    idle.push_back(fd);
  }
  ~Pool() {
    for (int fd : idle) ::close(fd);
  }
};

Client::Client() : hc_(std::make_unique<Pool>()) {}
Client::~Client() = default;

std::shared_ptr<Client> NewClient() { return std::make_shared<Client>(); }

base::Error Client::do_(const base::Context& ctx, const std::string& method, const std::string& path,
                        const std::optional<base::OrderedJson>& body,
                        const std::function<base::Error(std::string_view)>& decode) {
  std::string payload;
  if (body) payload = base::DumpJson(*body);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: staveld\r\n";
  if (body) req += "Content-Type: application/json\r\n";
  if (body || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
  }
  req += "\r\n" + payload;

  auto transport = [&](const base::Error& cause) -> base::Error {
    if (auto e = ctx.Err()) return e;
    return base::Errorf("%w (%v)", ErrNotRunning, cause);
  };

  Canceller cancel(ctx);
  Answer ans;
  for (int attempt = 0;; ++attempt) {
    if (auto e = ctx.Err()) return e;
    int fd = attempt == 0 ? hc_->Take() : -1;
    bool reused = fd >= 0;
    if (!reused) {
      auto c = dial(ctx);
      if (!c) return transport(c.error());
      fd = c->fd;
    }
    auto drop = [&] { ::close(fd); };

    // Send.
    bool sent = true;
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        IO io = WaitFor(fd, POLLOUT, cancel);
        if (io == IO::Cancelled) {
          drop();
          return ctx.Err() ? ctx.Err() : base::ErrCanceled;
        }
        if (io == IO::Ok) continue;
      }
      sent = false;
      break;
    }
    if (!sent) {
      int e = errno;
      drop();
      if (reused) continue;  // an idle connection the service had closed
      return transport(base::Errorf("write: %s", std::strerror(e)));
    }

    // Receive.
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    if (method == "HEAD") parser.skip(true);
    std::string buf;
    size_t got = 0;
    bool cut = false;
    base::Error fail;
    bool retry = false;
    char chunk[65536];
    while (!parser.is_done()) {
      IO io = WaitFor(fd, POLLIN, cancel);
      if (io == IO::Cancelled) {
        drop();
        return ctx.Err() ? ctx.Err() : base::ErrCanceled;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        int e = n < 0 ? errno : 0;
        if (got == 0 && reused) {
          retry = true;
          break;
        }
        if (parser.is_header_done()) break;  // keep what arrived of the body
        boost::beast::error_code ec;
        if (parser.got_some()) parser.put_eof(ec);  // asserts on an empty stream
        if (parser.is_done()) break;
        fail = base::Error::New(e ? std::strerror(e) : "unexpected EOF");
        break;
      }
      got += static_cast<size_t>(n);
      buf.append(chunk, static_cast<size_t>(n));
      while (!buf.empty() && !parser.is_done()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(buf), ec);
        buf.erase(0, used);
        if (ec == bhttp::error::need_more) break;
        if (ec) {
          fail = base::Error::New("malformed HTTP response: " + ec.message());
          break;
        }
      }
      if (fail) break;
      if (parser.is_header_done() && parser.get().body().size() > kMaxAnswer) {
        cut = true;
        break;
      }
    }
    if (retry) {
      drop();
      continue;
    }
    if (fail && !parser.is_header_done()) {
      drop();
      return transport(fail);
    }
    auto& res = parser.get();
    ans.status = res.result_int();
    ans.body = std::move(res.body());
    if (ans.body.size() > kMaxAnswer) ans.body.resize(kMaxAnswer);
    ans.keep_alive = parser.is_done() && !cut && !fail && res.keep_alive() && buf.empty();
    if (ans.keep_alive) hc_->Put(fd);
    else drop();
    break;
  }

  if (ans.status < 400) {
    if (!decode) return {};
    return decode(ans.body);
  }
  auto p = Decode<Problem>(ans.body);
  Problem out;
  if (p && !p->Message.empty()) {
    out = *p;
  } else {
    out.Code = "http_" + std::to_string(ans.status);
    out.Message = base::Sprintf("staveld: HTTP %d", ans.status);
  }
  return ProblemError(std::move(out));
}

namespace {
template <typename T>
std::function<base::Error(std::string_view)> Into(T* out) {
  return [out](std::string_view body) -> base::Error {
    auto j = base::ParseJson(body);
    if (!j) return j.error();
    return FromJson(*j, *out);
  };
}
}  // namespace

base::Error Client::CancelLogin(const base::Context& ctx) {
  return do_(ctx, "DELETE", "/v1/login", std::nullopt, nullptr);
}
base::Error Client::CheckUpdate(const base::Context& ctx) {
  return do_(ctx, "POST", "/v1/update/check", std::nullopt, nullptr);
}
base::Error Client::Connect(const base::Context& ctx) {
  return do_(ctx, "POST", "/v1/connect", std::nullopt, nullptr);
}
base::Error Client::Disconnect(const base::Context& ctx) {
  return do_(ctx, "POST", "/v1/disconnect", std::nullopt, nullptr);
}
base::Error Client::InstallUpdate(const base::Context& ctx) {
  return do_(ctx, "POST", "/v1/update/install", std::nullopt, nullptr);
}
base::Result<std::string> Client::Login(const base::Context& ctx) {
  std::string url;
  auto err = do_(ctx, "POST", "/v1/login", std::nullopt, [&](std::string_view body) -> base::Error {
    auto j = base::ParseJson(body);
    if (!j) return j.error();
    return base::ObjectReader(*j, "login").Str("url", url).err();
  });
  if (err) return base::Unexpected(err);
  return url;
}
base::Error Client::Logout(const base::Context& ctx, bool forget) {
  return do_(ctx, "POST", std::string("/v1/logout?forget=") + (forget ? "true" : "false"),
             std::nullopt, nullptr);
}
base::Error Client::Refresh(const base::Context& ctx) {
  return do_(ctx, "POST", "/v1/refresh", std::nullopt, nullptr);
}
base::Error Client::Status(const base::Context& ctx, ipc::Status* out) {
  *out = ipc::Status{};
  return do_(ctx, "GET", "/v1/status", std::nullopt, Into(out));
}
base::Error Client::Update(const base::Context& ctx, const Settings& s) {
  return do_(ctx, "PUT", "/v1/settings", ToJson(s), nullptr);
}
base::Error Client::Wait(const base::Context& ctx, uint64_t after, ipc::Status* out) {
  *out = ipc::Status{};
  return do_(ctx, "GET", "/v1/status?after=" + std::to_string(after), std::nullopt, Into(out));
}
base::Error Client::PasteLogin(const base::Context& ctx, const std::string& address) {
  base::OrderedJson body = base::OrderedJson::object();
  body["address"] = address;
  return do_(ctx, "POST", "/v1/login/paste", body, nullptr);
}

}  // namespace stavel::ipc
