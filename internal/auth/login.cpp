// The browser sign-in: the authorization address, the loopback server that
// receives the redirect, and the one result of a sign-in.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/auth/util.h"
#include "internal/base/crypto.h"
#include "internal/base/event.h"
#include "internal/base/strings.h"

namespace stavel::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kCloseDelay{1};
// Requests to the callback run outside the server's loop because an exchange
// may take up to the identity time-out; this many may run at once.
constexpr int kMaxHandlers = 8;

const char kPasteRefused[] =
    "это не адрес возврата: нужна строка вида http://127.0.0.1:…/callback?code=…";

std::string page(std::string_view heading, std::string_view text) {
  std::string h = htmlEscape(heading);
  std::string out = "<!doctype html><meta charset=\"utf-8\">";
  out += "<meta name=\"viewport\" content=\"width=device-width\">\n";
  out += "<title>" + h + "</title>";
  out += "<body style=\"font:16px system-ui;max-width:32em;margin:15vh auto;padding:0 16px\">\n";
  out += "<h1 style=\"font-weight:600\">" + h + "</h1>";
  out += "<p>" + htmlEscape(text) + "</p>";
  return out;
}

struct Reply {
  bhttp::status status = bhttp::status::ok;
  std::string type;
  std::string body;
  std::string allow;
};

}  // namespace

struct Conn;

struct Login::Impl {
  Client c;
  std::string redirect;
  std::string verifier;
  std::string state;
  std::string nonce;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::thread serve;

  // The result: only the first finish counts.
  std::mutex resMu;
  bool finished = false;
  std::optional<Tokens> t;
  base::Error err;
  base::Event done;
  std::thread closer;
  base::Event closeNow;

  // Request contexts end when the server closes.
  base::Context reqCtx;
  base::CancelFunc cancelReqs;

  std::mutex mu;  // guards the fields below
  bool closed = false;
  std::list<std::weak_ptr<Conn>> conns;
  struct Handler {
    std::thread th;
    std::shared_ptr<std::atomic<bool>> over;
  };
  std::list<Handler> handlers;
  int running = 0;

  base::Error complete(const base::Context& ctx, const Query& q);
  void finish(std::optional<Tokens> tokens, base::Error e);
  void accept();
  void closeServer();
  Reply callback(const base::Context& ctx, const Query& q);
  // Runs fn on a task of its own; false when the server is closed or busy.
  bool spawn(std::function<void()> fn);
};

struct Conn : std::enable_shared_from_this<Conn> {
  Login::Impl* l;
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  std::shared_ptr<bhttp::response<bhttp::string_body>> res;
  bool keepAlive = false;

  Conn(Login::Impl* impl, tcp::socket s) : l(impl), stream(std::move(s)) {}

  void close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }

  void read() {
    parser.emplace();
    parser->header_limit(16 * 1024);
    parser->body_limit(64 * 1024);
    // Only the header is timed; a slow body or a slow exchange is not cut.
    stream.expires_after(kReadHeaderTimeout);
    bhttp::async_read_header(
        stream, buf, *parser,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return close();
    stream.expires_never();
    if (parser->is_done()) return onRequest();
    bhttp::async_read(stream, buf, *parser,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        self->onRequest();
                      });
  }

  void onRequest() {
    const auto& req = parser->get();
    keepAlive = req.keep_alive();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target, raw;
    if (auto q = target.find('?'); q != std::string_view::npos) {
      path = target.substr(0, q);
      raw = target.substr(q + 1);
    }
    if (path != "/callback") {
      return write({bhttp::status::not_found, "text/plain; charset=utf-8", "404 page not found\n"});
    }
    if (req.method() != bhttp::verb::get) {
      return write({bhttp::status::method_not_allowed, "text/plain; charset=utf-8",
                    "Method Not Allowed\n", "GET"});
    }
    Query q = parseQuery(raw);
    auto self = shared_from_this();
    bool ok = l->spawn([self, q = std::move(q)] {
      Reply r = self->l->callback(self->l->reqCtx, q);
      asio::post(self->stream.get_executor(), [self, r = std::move(r)] { self->write(r); });
    });
    if (!ok) {
      keepAlive = false;
      write({bhttp::status::service_unavailable, "text/plain; charset=utf-8", "busy\n"});
    }
  }

  void write(const Reply& r) {
    res = std::make_shared<bhttp::response<bhttp::string_body>>(r.status, parser->get().version());
    res->set(bhttp::field::content_type, r.type);
    if (!r.allow.empty()) res->set(bhttp::field::allow, r.allow);
    res->body() = r.body;
    res->keep_alive(keepAlive);
    res->prepare_payload();
    bhttp::async_write(stream, *res, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->keepAlive) return self->close();
      self->read();
    });
  }
};

void Login::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      // Out of descriptors or a connection that died before it was taken:
      // try again shortly instead of giving up on the sign-in.
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](beast::error_code ec) {
        if (!ec && acceptor.is_open()) accept();
      });
      return;
    }
    auto conn = std::make_shared<Conn>(this, std::move(s));
    {
      std::lock_guard lk(mu);
      conns.remove_if([](const std::weak_ptr<Conn>& w) { return w.expired(); });
      conns.push_back(conn);
    }
    conn->read();
    accept();
  });
}

bool Login::Impl::spawn(std::function<void()> fn) {
  std::lock_guard lk(mu);
  if (closed) return false;
  // Tasks that are over are joined at once; the list stays short.
  for (auto it = handlers.begin(); it != handlers.end();) {
    if (it->over->load()) {
      it->th.join();
      it = handlers.erase(it);
    } else {
      ++it;
    }
  }
  if (static_cast<int>(handlers.size()) >= kMaxHandlers) return false;
  auto over = std::make_shared<std::atomic<bool>>(false);
  handlers.push_back({std::thread([fn = std::move(fn), over] {
                        fn();
                        over->store(true);
                      }),
                      over});
  return true;
}

void Login::Impl::closeServer() {
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
  }
  cancelReqs();
  asio::post(io, [this] {
    beast::error_code ec;
    acceptor.close(ec);
    retry.cancel();
    std::list<std::weak_ptr<Conn>> all;
    {
      std::lock_guard lk(mu);
      all.swap(conns);
    }
    for (auto& w : all) {
      if (auto c = w.lock()) c->close();
    }
  });
}

Reply Login::Impl::callback(const base::Context& ctx, const Query& q) {
  base::Error e = complete(ctx, q);
  Reply r;
  r.type = "text/html; charset=utf-8";
  if (!e) {
    r.status = bhttp::status::ok;
    r.body = page("Вход выполнен", "Можно закрыть вкладку и вернуться в Orvane Stavel.");
  } else {
    r.status = bhttp::status::bad_request;
    r.body = page("Не удалось войти", e.text());
  }
  return r;
}

base::Error Login::Impl::complete(const base::Context& ctx, const Query& q) {
  std::string error = firstValue(q, "error");
  if (!error.empty()) {
    base::Error e = MakeOAuthError({std::move(error), firstValue(q, "error_description")});
    finish(std::nullopt, e);
    return e;
  }
  if (firstValue(q, "state") != state) {
    return base::Error::New("state does not match this sign-in");
  }
  Client::Form form = {{"grant_type", "authorization_code"},
                       {"code", firstValue(q, "code")},
                       {"code_verifier", verifier},
                       {"redirect_uri", redirect}};
  base::Result<Tokens> t = c.token(ctx, std::move(form), nonce);
  if (!t) {
    finish(std::nullopt, t.error());
    return t.error();
  }
  finish(std::move(*t), {});
  return {};
}

void Login::Impl::finish(std::optional<Tokens> tokens, base::Error e) {
  std::lock_guard lk(resMu);
  if (finished) return;
  finished = true;
  t = std::move(tokens);
  err = std::move(e);
  done.Fire();
  // The page of the answer that ended the sign-in still has to reach the
  // browser, so the server lives on for a moment.
  closer = std::thread([this] {
    closeNow.WaitFor(kCloseDelay);
    closeServer();
  });
}

// ---- Login ------------------------------------------------------------------

Login::Login(std::string url, std::unique_ptr<Impl> impl)
    : URL(std::move(url)), impl_(std::move(impl)) {}

Login::~Login() {
  Impl& i = *impl_;
  i.closeNow.Fire();
  i.closeServer();
  {
    std::lock_guard lk(i.resMu);
    // finish may not start a closer any more.
    i.finished = true;
  }
  if (i.closer.joinable()) i.closer.join();
  if (i.serve.joinable()) i.serve.join();
  std::list<Impl::Handler> hs;
  {
    std::lock_guard lk(i.mu);
    hs.swap(i.handlers);
  }
  for (auto& h : hs) h.th.join();
}

const std::string& Login::redirect() const { return impl_->redirect; }

base::Result<Tokens> Login::Wait(const base::Context& ctx) {
  if (base::Error e = ctx.WaitEvent(impl_->done)) {
    Cancel();
    return base::Unexpected(ctx.Err() ? ctx.Err() : e);
  }
  std::lock_guard lk(impl_->resMu);
  if (impl_->err) return base::Unexpected(impl_->err);
  return *impl_->t;
}

base::Error Login::Paste(const base::Context& ctx, std::string_view text) {
  std::optional<Query> q = addressQuery(base::TrimSpace(text));
  if (!q || firstValue(*q, "state").empty()) return base::Error::New(kPasteRefused);
  return complete(ctx, *q);
}

void Login::Cancel() { finish(std::nullopt, base::Error::New("sign-in cancelled")); }

base::Error Login::complete(const base::Context& ctx, const Query& query) {
  return impl_->complete(ctx, query);
}

void Login::finish(std::optional<Tokens> t, base::Error err) {
  impl_->finish(std::move(t), std::move(err));
}

// ---- Begin ------------------------------------------------------------------

base::Result<std::shared_ptr<Login>> Client::Begin() const {
  auto impl = std::make_unique<Login::Impl>();
  impl->c = *this;

  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Unexpected(base::Errorf("listen tcp 127.0.0.1:0: %s", ec.message()));
  unsigned port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return base::Unexpected(base::Errorf("listen tcp 127.0.0.1:0: %s", ec.message()));
  impl->redirect = base::Sprintf("http://127.0.0.1:%d/callback", port);

  auto verifier = random(32);
  if (!verifier) return base::Unexpected(verifier.error());
  auto state = random(16);
  if (!state) return base::Unexpected(state.error());
  auto nonce = random(16);
  if (!nonce) return base::Unexpected(nonce.error());
  impl->verifier = *verifier;
  impl->state = *state;
  impl->nonce = *nonce;

  auto digest = base::Sha256(impl->verifier);
  std::string challenge = base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
      base::Base64Kind::URL, false);

  std::string query = encodeForm({{"response_type", "code"},
                                  {"client_id", ClientID},
                                  {"redirect_uri", impl->redirect},
                                  {"scope", "openid offline_access email profile"},
                                  {"audience", std::string(kAudience)},
                                  {"state", impl->state},
                                  {"nonce", impl->nonce},
                                  {"code_challenge", challenge},
                                  {"code_challenge_method", "S256"}});
  std::string url = Issuer + "/oauth2/auth?" + query;

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  impl->reqCtx = ctx;
  impl->cancelReqs = cancel;

  Login::Impl* raw = impl.get();
  std::shared_ptr<Login> l(new Login(std::move(url), std::move(impl)));
  raw->accept();
  raw->serve = std::thread([raw] {
    try {
      raw->io.run();
    } catch (const std::exception&) {
      // A handler failed beyond repair; the server stops and the sign-in
      // can still finish by paste or cancel.
    }
  });
  return l;
}

}  // namespace stavel::auth
