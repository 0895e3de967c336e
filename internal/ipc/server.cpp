/*
 * Serves HTTP/1.1 on a listening socket with one detached thread per connection. Serve accepts
 * until its context is done, while ServeConn reads and parses a request, calls the handler and
 * writes the answer, in turn, until the connection ends. The threads share one State through a
 * shared_ptr, so it can outlive Serve when a handler is slow. State::mu guards the connection
 * table that shutdown walks, one eventfd wakes idle connections, and HangupWatch cancels the
 * context of a request whose client hangs up.
 */
#include "internal/ipc/server.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <boost/beast/http.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace stavel::ipc {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// ---- Request helpers ---------------------------------------------------------

std::optional<std::string> Request::Query(std::string_view key) const {
  // The first pair that decodes wins, and a key without "=" gives an empty value, unlike an absent
  // key: for "/x?a=1&b&a=2", a gives "1", b gives "" and c gives nullopt. Pairs with a bad escape
  // are passed over.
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
    if (eq != std::string_view::npos && !base::http::QueryUnescape(part.substr(eq + 1), &v)) continue;
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return "";
}

namespace {

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

std::string HTTPDate() {
  char buf[64];
  time_t now = ::time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// On a connection that stays open, Content-Length tells the client where the answer ends. HTTP
// allows 204 and 304 no body, so one set by the handler is dropped.
std::string Serialize(const Response& r, bool close) {
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", r.status, Reason(r.status));
  if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
  out += "Date: " + HTTPDate() + "\r\n";
  if (r.status != 204 && r.status != 304) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (r.status != 204 && r.status != 304) out += r.body;
  return out;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a departed
// client into an error; otherwise SIGPIPE would by default end the process.
bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Cancels a request's context when its client hangs up, for every request
// in flight, from one task.
class HangupWatch {
 public:
  HangupWatch() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, stop_, &ev);
    thread_ = std::thread([this] { Loop(); });
  }
  ~HangupWatch() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(ep_);
    ::close(stop_);
  }
  // Entry and registration are made under one lock, so an event that fires at once finds its entry
  // in Loop. Descriptors are reused but ids are not: a late event for a finished request finds no
  // entry instead of cancelling the next request.
  uint64_t Add(int fd, base::CancelFunc cancel) {
    std::lock_guard l(mu_);
    uint64_t id = next_++;
    entries_[id] = std::move(cancel);
    epoll_event ev{};
    // One shot, because a hang-up condition lasts and would otherwise wake Loop over and over
    // while the handler runs.
    ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
    ev.data.u64 = id;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    return id;
  }
  void Remove(int fd, uint64_t id) {
    std::lock_guard l(mu_);
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    entries_.erase(id);
  }

 private:
  void Loop() {
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(ep_, evs, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t id = evs[i].data.u64;
        // Zero marks the stop eventfd, which is why next_ starts at 1.
        if (id == 0) return;
        base::CancelFunc c;
        {
          std::lock_guard l(mu_);
          auto it = entries_.find(id);
          if (it != entries_.end()) c = it->second;
        }
        // Called outside the lock, so that whatever the cancel sets off does not hold up Add and
        // Remove.
        if (c) c();
      }
    }
  }
  int ep_, stop_;
  std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, base::CancelFunc> entries_;
  std::thread thread_;
};

// Lives on ServeConn's stack while State::conns points to it, so it must be erased there before
// ServeConn returns. State::mu guards cancel, which is set only around the handler call.
struct Conn {
  int fd;
  bool busy = false;  // a request is being handled or its body read
  base::CancelFunc cancel;
};

struct State {
  Handler handler;
  ServeOptions opts;
  int stop_fd = -1;  // readable once the server shuts down
  std::mutex mu;
  std::condition_variable cv;
  std::map<Conn*, bool> conns;
  HangupWatch watch;
  ~State() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

enum class ReadResult { Data, Closed, Stopped, TimedOut };

// Appends one chunk to buf. The time left is worked out anew after an interrupted wait, so signals
// don't stretch the deadline. Closed covers end of stream and errors alike, and a watched stop
// wins over bytes that arrive with it.
ReadResult ReadSome(State& st, int fd, std::string& buf, std::optional<Clock::time_point> deadline,
                    bool watch_stop) {
  char chunk[16384];
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return ReadResult::TimedOut;
      timeout = static_cast<int>(left);
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {st.stop_fd, POLLIN, 0}};
    int n = ::poll(p, watch_stop ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadResult::Closed;
    }
    if (n == 0) return ReadResult::TimedOut;
    if (watch_stop && p[1].revents) return ReadResult::Stopped;
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ReadResult::Closed;
    buf.append(chunk, static_cast<size_t>(got));
    return ReadResult::Data;
  }
}

void ServeConn(std::shared_ptr<State> st, int fd) {
  Conn conn{fd};
  {
    std::lock_guard l(st->mu);
    st->conns[&conn] = true;
  }
  std::string buf;
  for (bool first = true;; first = false) {
    // A kept-alive connection may stay idle for as long as its client likes;
    // the header's time-out starts with the next request's first bytes.
    if (!first && buf.empty() && ReadSome(*st, fd, buf, std::nullopt, true) != ReadResult::Data)
      break;
    // A Beast parser handles one message, so each turn makes a new one. Bytes of a pipelined
    // request left in buf are parsed before the socket is read again.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(st->opts.max_header_bytes));
    parser.body_limit(st->opts.max_body_bytes);
    parser.eager(true);
    auto deadline = Clock::now() + st->opts.header_timeout;
    bool close = false, too_large = false;
    std::optional<Response> early;
    bool done = false;
    // Header (and body) reading.
    while (!done) {
      if (!buf.empty()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(buf), ec);
        // Bytes the parser did not consume, such as an incomplete header, stay in buf and are
        // offered again together with the next ones.
        buf.erase(0, used);
        if (parser.is_done()) {
          done = true;
          break;
        }
        if (ec == bhttp::error::body_limit) {
          // The handler still gets the request, marked body_too_large. The unread rest of the body
          // would pass for the next request, so the connection ends after the answer.
          too_large = true;
          close = true;
          done = true;
          break;
        }
        if (ec == bhttp::error::header_limit) {
          early = Response{431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large"};
          break;
        }
        if (ec && ec != bhttp::error::need_more) {
          early = Response{400, "text/plain; charset=utf-8", "400 Bad Request"};
          break;
        }
        if (ec != bhttp::error::need_more && used == 0) {
          // Nothing consumed and no error: wait for more bytes.
        }
      }
      bool header = parser.is_header_done();
      if (header) {
        std::lock_guard l(st->mu);
        conn.busy = true;
      }
      // The deadline covers the header only. Shutdown interrupts the wait only while nothing of
      // the request has arrived; a request already begun may use the grace period.
      ReadResult r = ReadSome(*st, fd, buf, header ? std::nullopt : std::optional(deadline),
                              !header && buf.empty());
      if (r == ReadResult::Data) continue;
      // Closed, stopped or too slow: give up on this connection.
      early.reset();
      close = true;
      break;
    }
    if (!done && !early) break;
    if (early) {
      WriteAll(fd, Serialize(*early, true));
      break;
    }
    {
      std::lock_guard l(st->mu);
      conn.busy = true;
    }
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.body_too_large = too_large;
    if (!msg.keep_alive()) close = true;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    req.ctx = ctx;
    {
      std::lock_guard l(st->mu);
      conn.cancel = cancel;
    }
    uint64_t watch_id = st->watch.Add(fd, cancel);
    Response resp;
    // An exception leaving this detached thread would end the whole process, so it becomes a 500.
    try {
      resp = st->handler(req);
    } catch (const std::exception& e) {
      base::Log().Error("local API: request failed", {{"path", req.path}, {"err", e.what()}});
      resp = Response{500, "", ""};
    } catch (...) {
      base::Log().Error("local API: request failed", {{"path", req.path}});
      resp = Response{500, "", ""};
    }
    st->watch.Remove(fd, watch_id);
    // Asked before the cancel() below, after which the context would count as cancelled even with
    // the client still there.
    bool gone = ctx.Err().ok() == false;
    cancel();
    {
      std::lock_guard l(st->mu);
      conn.cancel = nullptr;
      conn.busy = false;
    }
    // A client that only closed its sending side still reads the answer; one
    // that left altogether makes the write fail, and the answer reaches nobody.
    // Either way no further request follows.
    if (!WriteAll(fd, Serialize(resp, close || gone)) || close || gone) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // Held while the entry goes, so Serve's shutdown loop cannot be using conn as it leaves the
  // stack. The notify lets Serve return before the grace ends once the table is empty.
  std::lock_guard l(st->mu);
  st->conns.erase(&conn);
  st->cv.notify_all();
}

}  // namespace

base::Error Serve(const base::Context& ctx, Listener& l, Handler h, ServeOptions o) {
  auto st = std::make_shared<State>();
  st->handler = std::move(h);
  st->opts = o;
  st->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  base::Event done = ctx.Done();
  uint64_t sub = done.Subscribe([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  base::Error result;
  for (;;) {
    pollfd p[2] = {{l.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::Errorf("serve: %s", std::strerror(errno));
      break;
    }
    if (p[1].revents) break;
    if (p[0].revents & (POLLERR | POLLNVAL)) {
      result = base::Error::New("serve: listener failed");
      break;
    }
    int c = ::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EMFILE ||
          errno == ENFILE) {
        // With no descriptor free the waiting connection keeps the listener readable, so poll
        // returns at once; the pause prevents a busy loop.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      result = base::Errorf("serve: accept: %s", std::strerror(errno));
      break;
    }
    std::thread(ServeConn, st, c).detach();
  }
  // Comes before closing wake, because the callback writes to that descriptor.
  done.Unsubscribe(sub);
  ::close(wake);

  // Shut down: stop accepting, let idle connections go, give the rest time.
  l.Close();
  // Nobody reads this eventfd, so it stays readable and a single write wakes all idle connections.
  uint64_t one = 1;
  (void)!::write(st->stop_fd, &one, sizeof one);
  std::unique_lock lk(st->mu);
  // wait_for gives up the mutex while it waits, which finishing connections need to erase
  // themselves. Those left after the grace are cancelled and shut down but not waited for.
  st->cv.wait_for(lk, o.shutdown_grace, [&] { return st->conns.empty(); });
  for (auto& [c, _] : st->conns) {
    if (c->cancel) c->cancel();
    ::shutdown(c->fd, SHUT_RDWR);
  }
  return result;
}

}  // namespace stavel::ipc
