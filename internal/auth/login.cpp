// The browser sign-in: the authorization address, the loopback server that
// receives the redirect, and the one result of a sign-in.
#include <memory>
#include <mutex>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/auth/util.h"
#include "internal/base/crypto.h"
#include "internal/base/event.h"
#include "internal/base/strings.h"
#include "internal/httpserver/server.h"

namespace stavel::auth {

namespace {

// The longest the server outlives the result. ~Login cuts it short by firing closeNow.
constexpr std::chrono::seconds kCloseDelay{1};
// Requests to the callback run on the server's worker pool because an
// exchange may take up to the identity time-out; this many run at once, the
// rest wait their turn.
constexpr int kMaxHandlers = 8;

const char kPasteRefused[] =
    "это не адрес возврата: нужна строка вида http://127.0.0.1:…/callback?code=…";

// Both arguments are escaped because callback passes in error text, which can hold words the
// identity server sent. The heading is escaped once and used twice, in the title and in the body.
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

}  // namespace

// Begin fills the client and the strings before the server thread starts, and they are only read
// afterwards, so handlers use them without a lock. resMu guards finished, t, err and the start of
// closer.
struct Login::Impl {
  Client c;
  std::string redirect;
  std::string verifier;
  std::string state;
  std::string nonce;

  // The loopback server; it serves until reqCtx ends.
  httpserver::Listener listener;
  // Runs on a bare pointer to this Impl, so it has to be joined before the Impl is destroyed.
  std::jthread serve;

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
  // Ends reqCtx, which both stops the server and cancels a token exchange that a handler has under
  // way.
  base::CancelFunc cancelReqs;

  base::Error complete(const base::Context& ctx, const Query& q);
  void finish(std::optional<Tokens> tokens, base::Error e);
  void closeServer() { cancelReqs(); }
  httpserver::Response handle(const httpserver::Request& r);
  httpserver::Response callback(const base::Context& ctx, const Query& q);
};

// Splits the target at the first '?', so "/callback?code=a" gives the path "/callback" and the raw
// query "code=a". The path must match exactly; other requests a browser makes, such as one for an
// icon, get 404 and leave the sign-in alone.
httpserver::Response Login::Impl::handle(const httpserver::Request& r) {
  std::string_view target = r.target, raw;
  std::string_view path = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    raw = target.substr(q + 1);
  }
  if (path != "/callback") return {404, "text/plain; charset=utf-8", "404 page not found\n"};
  if (r.method != "GET")
    return {405, "text/plain; charset=utf-8", "Method Not Allowed\n", {{"Allow", "GET"}}};
  // The exchange runs under reqCtx, so closing the server also ends a handler that still waits for
  // the identity server.
  return callback(reqCtx, parseQuery(raw));
}

// A 400 page does not always mean the sign-in is over: after a state mismatch it is still pending.
httpserver::Response Login::Impl::callback(const base::Context& ctx, const Query& q) {
  base::Error e = complete(ctx, q);
  if (!e)
    return {200, "text/html; charset=utf-8",
            page("Вход выполнен", "Можно закрыть вкладку и вернуться в Orvane Stavel.")};
  return {400, "text/html; charset=utf-8", page("Не удалось войти", e.Text())};
}

// Shared by the redirect handler and Paste. The outcome goes back to the caller for display and,
// through finish, to whoever is in Wait.
base::Error Login::Impl::complete(const base::Context& ctx, const Query& q) {
  std::string error = firstValue(q, "error");
  if (!error.empty()) {
    base::Error e = MakeOAuthError({std::move(error), firstValue(q, "error_description")});
    finish(std::nullopt, e);
    return e;
  }
  // Returns without finish, so an answer that belongs to another sign-in leaves this one pending
  // and the right one can still arrive.
  if (firstValue(q, "state") != state) {
    return base::Error::New("state does not match this sign-in");
  }
  // redirect_uri must equal the one in the authorization address, and the verifier must hash to
  // the challenge sent there, or the server refuses the code.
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

// Callers pass either tokens or an error. A call after the first is dropped whole, so a late
// Cancel cannot replace tokens already obtained.
void Login::Impl::finish(std::optional<Tokens> tokens, base::Error e) {
  std::lock_guard lk(resMu);
  if (finished) return;
  finished = true;
  t = std::move(tokens);
  err = std::move(e);
  // Fired with resMu held and the result already stored: Wait takes the same lock after waking, so
  // it reads a complete result.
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

// The order matters. closeNow wakes a waiting closer, so destruction does not take the full delay;
// setting finished under the lock means closer can no longer change when it is tested and joined
// below.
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
}

const std::string& Login::redirect() const { return impl_->redirect; }

// Hands out a copy of the stored result, so it may be called again. If the context ends first, the
// sign-in is cancelled as well and a later redirect cannot complete it.
base::Result<Tokens> Login::Wait(const base::Context& ctx) {
  if (base::Error e = ctx.WaitEvent(impl_->done)) {
    Cancel();
    return base::Unexpected(ctx.Err() ? ctx.Err() : e);
  }
  std::lock_guard lk(impl_->resMu);
  if (impl_->err) return base::Unexpected(impl_->err);
  // With err empty the tokens are present, since complete passes them whenever it passes no error.
  return *impl_->t;
}

// Refused text does not end the sign-in, so the user can paste again. The exchange runs under the
// caller's context, not under reqCtx.
base::Error Login::Paste(const base::Context& ctx, std::string_view text) {
  std::optional<Query> q = addressQuery(base::TrimUnicodeSpace(text));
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
  // A copy, so the sign-in does not depend on the lifetime of this Client.
  impl->c = *this;

  // Listening comes first because the port it gets is part of the redirect address.
  auto listener = httpserver::ListenLoopback();
  if (!listener) return base::Unexpected(listener.error());
  impl->redirect = base::Sprintf("http://127.0.0.1:%d/callback", listener->port());
  impl->listener = std::move(*listener);

  // 32 bytes become 43 Base64 characters, the shortest verifier PKCE allows; the 16 bytes of state
  // and nonce become 22.
  auto verifier = random(32);
  if (!verifier) return base::Unexpected(verifier.error());
  auto state = random(16);
  if (!state) return base::Unexpected(state.error());
  auto nonce = random(16);
  if (!nonce) return base::Unexpected(nonce.error());
  impl->verifier = *verifier;
  impl->state = *state;
  impl->nonce = *nonce;

  // S256 hashes the verifier's text, not the bytes it encodes.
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

  // Derived from the background context, so the server lives until closeServer and not until some
  // caller's context ends.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  impl->reqCtx = ctx;
  impl->cancelReqs = cancel;

  // Taken before impl is moved into the Login. The thread gets this pointer and not the shared
  // one, which would keep the Login alive and its destructor from running.
  Login::Impl* raw = impl.get();
  std::shared_ptr<Login> l(new Login(std::move(url), std::move(impl)));
  httpserver::ServeOptions o;
  o.headerTimeout = HeaderTimeout;
  o.maxHeaderBytes = 16 * 1024;
  o.maxBodyBytes = 64 * 1024;
  o.maxBodiesBytes = 1 << 20;
  o.maxConns = 64;
  o.ioThreads = 1;
  o.workers = kMaxHandlers;
  // At close the answer that ended the sign-in is out; nothing else waits.
  o.shutdownGrace = std::chrono::milliseconds(0);
  o.name = "sign-in callback";
  // Started last, once everything the handlers read is in place. The options are copied because o
  // goes out of scope when Begin returns.
  raw->serve = std::jthread([raw, o] {
    // A server that cannot run leaves paste and cancel to end the sign-in.
    (void)httpserver::Serve(
        raw->reqCtx, raw->listener, [raw](httpserver::Request& r) { return raw->handle(r); }, o);
  });
  return l;
}

}  // namespace stavel::auth
