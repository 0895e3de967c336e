/*
 * Runs the sign-in client, its callback listener and the token source over real loopback
 * connections. FakeIdP plays the identity server: its own thread accepts a connection, records the
 * request and answers from a handler that the test swaps between requests. AuthFlowTest begins a
 * sign-in, visits or pastes the redirect address as a browser or user would, and reads the outcome
 * from Wait. AuthSourceTest builds a Source with a chosen remaining lifetime and counts the
 * refreshes that reach the server. Outside Windows, two further tests repeat the sign-in against
 * the sandbox's identity server.
 */
#include "internal/auth/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "internal/auth/util.h"
#include "internal/base/crypto.h"
#include "internal/base/http.h"
#include "internal/base/strings.h"
#include "tests/httptest/sandbox.h"

#ifdef _WIN32
// The POSIX calls the tests use, on the C runtime's environment.
static int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
// An empty value makes _putenv_s remove the variable, so both helpers can share the one call.
static int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace stavel::auth {

// Reaches the package-private steps of the client.
struct TestPeer {
  // Lets IDTokenClaims hand tokens straight to the check, with no server or browser step in
  // between. An empty nonce means that none is expected, as for a refresh.
  static base::Result<auth::idClaims> claims(const Client& c, std::string_view tok,
                                             std::string_view nonce) {
    return c.idClaims(tok, nonce);
  }
};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A stand-in identity server on loopback: one connection at a time, one
// request per connection, answers from the test's handler.
class FakeIdP {
 public:
  struct Req {
    std::string method, target, body;
    std::map<std::string, std::string> headers;
    Query form() const { return parseQuery(body); }
  };
  struct Resp {
    int status = 200;
    std::string body;
    // When set, written as it stands instead of a proper answer.
    std::string raw;
  };
  // Runs on the server's thread, once for each request that was read whole. Tests replace it only
  // while no request is under way, since the thread looks at it after a request has arrived.
  std::function<Resp(const Req&)> handler = [](const Req&) { return Resp{404, "{}"}; };

  // Port 0 lets the system pick a free port, which is then read back for issuer(). The thread
  // starts in the constructor's body, when all members exist, because run() uses the mutex and the
  // request list declared after th_.
  FakeIdP() : acc_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    th_ = std::thread([this] { run(); });
  }
  // stop_ must be set before the connect: run() then sees it as soon as accept returns and leaves
  // the loop. In the other order run() could start reading from this silent socket, which stays
  // open until after the join, and neither side would move again.
  ~FakeIdP() {
    stop_ = true;
    beast::error_code ec;
    tcp::socket s(io_);
    s.connect(acc_.local_endpoint(), ec);  // wakes the accept
    th_.join();
  }

  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so a test can go through it while the server thread goes
  // on appending.
  std::vector<Req> requests() {
    std::lock_guard l(mu_);
    return reqs_;
  }

 private:
  void run() {
    while (!stop_) {
      tcp::socket s(io_);
      beast::error_code ec;
      acc_.accept(s, ec);
      if (ec || stop_) break;
      beast::flat_buffer buf;
      bhttp::request<bhttp::string_body> req;
      bhttp::read(s, buf, req, ec);
      // A connection that closes without a readable request, such as the probe from portOpen, is
      // dropped unrecorded and the loop accepts the next one.
      if (ec) continue;
      Req r{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
      for (const auto& f : req) r.headers[std::string(f.name_string())] = std::string(f.value());
      {
        // The request is stored before the handler answers, so a client that has its answer will
        // find the request in requests(). The lock ends here, so a handler that sleeps does not
        // hold up requests().
        std::lock_guard l(mu_);
        reqs_.push_back(r);
      }
      Resp out = handler(r);
      // A raw answer bypasses status and body altogether, which is why the cases that use it can
      // give status 0.
      if (!out.raw.empty()) {
        asio::write(s, asio::buffer(out.raw), ec);
      } else {
        bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(out.status), 11);
        res.set(bhttp::field::content_type, "application/json");
        res.keep_alive(false);
        res.body() = out.body;
        // Sets Content-Length from the body, so it has to follow the assignment of the body. The
        // 11 given to the constructor is Beast's form of HTTP/1.1.
        res.prepare_payload();
        bhttp::write(s, res, ec);
      }
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acc_;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::vector<Req> reqs_;
};

// URL alphabet without '=' padding, the form used for JWT parts and for the code challenge. The 32
// bytes of a SHA-256 digest come out as 43 characters.
std::string b64(std::string_view s) { return base::Base64Encode(s, base::Base64Kind::URL, false); }

// Builds the three dot-separated parts of a token. Only the middle one varies between tests; the
// first and last are fixed text.
std::string jwt(const base::Json& claims) {
  return b64(R"({"alg":"none"})") + "." + b64(claims.dump()) + ".sig";
}

// An empty refresh or id_token leaves the member out of the answer instead of sending an empty
// string. RefreshKeepsWhatTheAnswerLeftOut depends on that difference.
std::string tokenAnswer(const std::string& access, const std::string& refresh,
                        const std::string& id_token = "", int64_t expires_in = 3600) {
  base::Json j = {{"access_token", access}, {"expires_in", expires_in}, {"token_type", "Bearer"}};
  if (!refresh.empty()) j["refresh_token"] = refresh;
  if (!id_token.empty()) j["id_token"] = id_token;
  return j.dump();
}

Client clientFor(const FakeIdP& idp) {
  Client c;
  c.Issuer = idp.issuer();
  c.ClientID = std::string(kClientID);
  return c;
}

// Takes everything after the first '?'. With no '?' in the text, npos + 1 wraps to 0 and the whole
// string is parsed as the query.
Query urlQuery(const std::string& url) {
  auto q = url.find('?');
  return parseQuery(url.substr(q + 1));
}

base::Result<base::http::Response> get(const std::string& url) {
  base::http::Request r;
  r.url = url;
  r.timeout = 10s;
  return base::http::Do(base::Context::Background(), r);
}

bool portOpen(const std::string& redirect) {
  auto colon = redirect.rfind(':');
  auto port = std::stoi(redirect.substr(colon + 1));
  asio::io_context io;
  tcp::socket s(io);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  return !ec;
}

// ---- the authorization address and the browser's callback -------------------

TEST(AuthLoginTest, AuthorizationAddressListsNineSortedEscapedMembers) {
  Client c;
  // The trailing slash is deliberate input: the path is appended to the issuer as it stands, so
  // the expected prefix has "//oauth2/auth".
  c.Issuer = "https://id.test.example/base/";
  c.ClientID = "orvane-desktop";
  auto l = c.Begin();
  ASSERT_TRUE(l) << l.error().Text();
  const std::string& url = (*l)->URL;
  const std::string prefix = "https://id.test.example/base//oauth2/auth?";
  ASSERT_TRUE(url.starts_with(prefix)) << url;

  std::vector<std::string> keys;
  // Splits the raw text instead of using parseQuery, so that the keys are compared in the order in
  // which the address lists them.
  for (const auto& part : base::Split(url.substr(prefix.size()), "&")) {
    keys.push_back(part.substr(0, part.find('=')));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"audience", "client_id", "code_challenge",
                                            "code_challenge_method", "nonce", "redirect_uri",
                                            "response_type", "scope", "state"}));
  // The '&' on either side ties the match to a whole member, so a longer value would not pass.
  // audience is checked without a leading '&' because it is the first member. Spaces in the scope
  // are written as '+'.
  EXPECT_NE(url.find("&scope=openid+offline_access+email+profile&"), std::string::npos);
  EXPECT_NE(url.find("&code_challenge_method=S256&"), std::string::npos);
  EXPECT_NE(url.find("audience=stavel&"), std::string::npos);
  EXPECT_NE(url.find("&response_type=code&"), std::string::npos);

  const std::string& redirect = (*l)->redirect();
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback"));
  EXPECT_NE(url.find("redirect_uri=" + base::http::QueryEscape(redirect) + "&"), std::string::npos);
  EXPECT_NE(url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  // The callback listener is already accepting when Begin returns, before any browser is sent to
  // the address.
  EXPECT_TRUE(portOpen(redirect));

  Query q = urlQuery(url);
  EXPECT_EQ(firstValue(q, "state").size(), 22u);
  EXPECT_EQ(firstValue(q, "nonce").size(), 22u);
  // An unpadded base64url SHA-256 digest: 256 bits at 6 bits a character need 43 characters.
  EXPECT_EQ(firstValue(q, "code_challenge").size(), 43u);
  EXPECT_NE(firstValue(q, "state"), firstValue(q, "nonce"));
}

// A sign-in that has begun but not ended, with an identity server that accepts only the code
// "good". The state and nonce are random for each sign-in, so SetUp reads them back from the
// authorization address; the handler puts that nonce into the ID token, and without it the token
// would be refused.
class AuthFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = clientFor(idp);
    auto b = c.Begin();
    ASSERT_TRUE(b) << b.error().Text();
    l = *b;
    q = urlQuery(l->URL);
    state = firstValue(q, "state");
    nonce = firstValue(q, "nonce");
    idp.handler = [this](const FakeIdP::Req& r) {
      // The issuer with one added slash and an audience list with a foreign entry are both
      // accepted forms, so every successful flow here covers them too.
      base::Json claims = {{"iss", idp.issuer() + "/"},
                           {"aud", {"other", kClientID}},
                           {"sub", "sub-7"},
                           {"email", "u@example.org"},
                           {"nonce", nonce}};
      if (r.target != "/oauth2/token") return FakeIdP::Resp{404, "{}"};
      // Any other code gets an OAuth error, which FailedExchangeEndsTheSignIn uses to make the
      // exchange fail.
      if (firstValue(r.form(), "code") != "good") {
        return FakeIdP::Resp{400, R"({"error":"invalid_grant","error_description":"bad code"})"};
      }
      return FakeIdP::Resp{200, tokenAnswer("AT-1", "RT-1", jwt(claims))};
    };
  }
  std::string callback(const std::string& query) { return l->redirect() + "?" + query; }

  FakeIdP idp;
  Client c;
  std::shared_ptr<Login> l;
  Query q;
  std::string state, nonce;
};

TEST_F(AuthFlowTest, BrowserCallbackCompletesAndTheServerClosesSoonAfter) {
  // The page is answered only after the code has been exchanged, since it has to tell success from
  // failure. When get returns, the outcome is already decided and Wait has only to hand it over.
  auto r = get(callback("code=good&state=" + state));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->body,
            "<!doctype html><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width\">\n<title>Вход выполнен</title><body "
            "style=\"font:16px system-ui;max-width:32em;margin:15vh auto;padding:0 16px\">\n"
            "<h1 style=\"font-weight:600\">Вход выполнен</h1><p>Можно закрыть вкладку и "
            "вернуться в Orvane Stavel.</p>");

  auto t = l->Wait(base::Context::Background());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "AT-1");
  EXPECT_EQ(t->RefreshToken, "RT-1");
  EXPECT_EQ(t->Email, "u@example.org");
  EXPECT_EQ(t->Subject, "sub-7");
  // tokenAnswer grants 3600 seconds by default. Some time has passed since the expiry was
  // computed, so the rest can be no more than 3600; the lower bound leaves 100 seconds for a slow
  // run.
  auto left = t->Expiry.Sub(base::Time::Now());
  EXPECT_GT(left, 3500s);
  EXPECT_LE(left, 3600s);

  auto reqs = idp.requests();
  // One exchange for the whole sign-in: Wait collects the result and sends nothing itself.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].headers["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].headers["Accept"], "application/json");
  Query form = reqs[0].form();
  EXPECT_EQ(firstValue(form, "grant_type"), "authorization_code");
  EXPECT_EQ(firstValue(form, "redirect_uri"), l->redirect());
  EXPECT_EQ(firstValue(form, "client_id"), kClientID);
  // The challenge in the address is the digest of the verifier sent now.
  std::string verifier = firstValue(form, "code_verifier");
  EXPECT_EQ(verifier.size(), 43u);
  auto d = base::Sha256(verifier);
  EXPECT_EQ(firstValue(q, "code_challenge"),
            b64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
  // The body's members are sorted by key.
  std::vector<std::string> keys;
  for (const auto& [k, v] : form) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // A later Cancel changes nothing; Wait still has the result.
  l->Cancel();
  EXPECT_EQ(l->Wait(base::Context::Background())->AccessToken, "AT-1");

  // The listener outlives the result for a moment, so that the page and a repeated visit still get
  // an answer. The pause gives it time to close before the port is tried.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(portOpen(l->redirect()));
}

// An error member ends the sign-in without a matching state, while a code needs one. No code was
// received, so the token endpoint must not be called.
TEST_F(AuthFlowTest, ErrorFromTheBrowserEndsTheSignInEvenWithoutState) {
  auto r = get(callback("error=access_denied&error_description=" +
                        base::http::QueryEscape("No <b>\"way\"</b> & 'then'")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("<title>Не удалось войти</title>"), std::string::npos);
  // The description comes from the query and goes into HTML, so the page must show it escaped,
  // quotes included. The error returned by Wait keeps the original characters, as checked below.
  EXPECT_NE(r->body.find("<p>access_denied: No &lt;b&gt;&#34;way&#34;&lt;/b&gt; &amp; "
                         "&#39;then&#39;</p>"),
            std::string::npos)
      << r->body;

  auto t = l->Wait(base::Context::Background());
  ASSERT_FALSE(t);
  const OAuthError* oe = base::As<OAuthError>(t.error());
  ASSERT_NE(oe, nullptr);
  EXPECT_EQ(oe->Code, "access_denied");
  EXPECT_EQ(t.error().Text(), "access_denied: No <b>\"way\"</b> & 'then'");
  EXPECT_TRUE(idp.requests().empty());
}

TEST_F(AuthFlowTest, WrongStateLeavesTheSignInPending) {
  auto r = get(callback("code=good&state=wrong"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("<p>state does not match this sign-in</p>"), std::string::npos);

  // The right state with one character added: the comparison must cover the whole value, not just
  // a prefix. Paste returns an error object that is true on failure, so EXPECT_FALSE around it
  // means the address was accepted.
  base::Error e = l->Paste(base::Context::Background(),
                           "http://127.0.0.1:1/callback?code=good&state=" + state + "x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "state does not match this sign-in");
  EXPECT_TRUE(idp.requests().empty());

  // Any host and path are fine, and blanks around the address are dropped,
  // the no-break spaces a copy from a web page brings included.
  EXPECT_FALSE(l->Paste(base::Context::Background(),
                        "\u00a0 \thttps://elsewhere.example/x?state=" + state +
                            "&code=good \u3000\n"));
  auto t = l->Wait(base::Context::Background());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->AccessToken, "AT-1");
}

TEST_F(AuthFlowTest, PasteRefusesTextThatIsNoRedirectAddress) {
  const std::string refused =
      "это не адрес возврата: нужна строка вида http://127.0.0.1:…/callback?code=…";
  // The first four lack an address, a query or a state value; an empty state counts as missing and
  // is not reported as a mismatch. The last four carry the right state, so only the address itself
  // can be the reason: no scheme, a port that is no number, a broken percent escape and a control
  // character.
  for (const std::string& text :
       {std::string(""), std::string("hello"), std::string("http://127.0.0.1:5/callback?code=x"),
        std::string("http://127.0.0.1:5/callback?code=x&state="),
        std::string(":no-scheme?state=" + state), std::string("http://h:port/?state=" + state),
        std::string("http://h/%zz?state=" + state), std::string("http://h/\x01?state=" + state)}) {
    base::Error e = l->Paste(base::Context::Background(), text);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e.Text(), refused) << text;
  }
  // Nothing changed: the sign-in still completes.
  EXPECT_FALSE(l->Paste(base::Context::Background(), callback("state=" + state + "&code=good")));
  EXPECT_TRUE(l->Wait(base::Context::Background()));
}

TEST_F(AuthFlowTest, OnlyGetCallbackReachesTheSignIn) {
  // Makes the path "/callbackx", so the path has to match whole. The error member would end the
  // sign-in even without a state, which is how the Wait further down can tell whether any of these
  // requests got through.
  auto other = get(l->redirect() + "x?error=access_denied");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  // Cuts off the nine characters of "/callback" to reach the root of the same server.
  auto root = get(l->redirect().substr(0, l->redirect().size() - 9) + "/?error=x");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 404);

  base::http::Request post;
  post.method = "POST";
  post.url = callback("error=access_denied");
  post.timeout = 10s;
  auto p = base::http::Do(base::Context::Background(), post);
  ASSERT_TRUE(p);
  // The right path with the wrong method gives 405, while a wrong path gives 404.
  EXPECT_EQ(p->status, 405);

  // Still pending: the error members above never reached it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  // Only a sign-in that is still pending can run into the deadline. Had one of the requests
  // counted, Wait would return access_denied or x instead.
  auto t = l->Wait(ctx);
  cancel();
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), base::ErrDeadlineExceeded)) << t.error().Text();
  // The end of Wait's context cancelled the sign-in.
  auto again = l->Wait(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "sign-in cancelled");
}

TEST_F(AuthFlowTest, FailedExchangeEndsTheSignIn) {
  auto r = get(callback("code=bad&state=" + state));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("<p>invalid_grant: bad code</p>"), std::string::npos);
  auto t = l->Wait(base::Context::Background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "invalid_grant: bad code");
  // Later visits still answer, but the result stays the first one.
  EXPECT_EQ(get(callback("code=good&state=" + state))->status, 200);
  EXPECT_FALSE(l->Wait(base::Context::Background()));
}

TEST_F(AuthFlowTest, SlowHeaderNeitherBlocksTheCallbackNorStaysForever) {
  // The limit is the client's (kReadHeaderTimeout unless set); a short one
  // here.
  constexpr auto limit = 500ms;
  // The limit is set on a copy of the client before Begin. Assigning the new login to l then drops
  // the one from SetUp, so callback() points at the new server, while state still belongs to the
  // old sign-in.
  Client shortLimit = c;
  shortLimit.HeaderTimeout = limit;
  auto b = shortLimit.Begin();
  ASSERT_TRUE(b) << b.error().Text();
  l = *b;
  auto colon = l->redirect().rfind(':');
  int port = std::stoi(l->redirect().substr(colon + 1));
  asio::io_context io;
  tcp::socket slow(io);
  // The server's clock for the header starts once it has the connection.
  auto start = std::chrono::steady_clock::now();
  slow.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  // There is no line end and no blank line, so the server keeps waiting for the rest of the
  // header.
  asio::write(slow, asio::buffer(std::string("GET /callback?state=")));

  // Another visitor is served meanwhile.
  auto r = get(callback("state=wrong"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  // The unfinished header is cut off after its time-out.
  char c;
  beast::error_code ec;
  // Blocks until the server acts. An error with no byte read means that the connection was closed
  // without an answer.
  slow.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec);
  auto waited = std::chrono::steady_clock::now() - start;
  // The clock was started before the connect, so the measured time cannot be shorter than the
  // server's limit. The five seconds above it are slack for a busy machine.
  EXPECT_GE(waited, limit);
  EXPECT_LT(waited, limit + 5s);
}

TEST_F(AuthFlowTest, DroppingTheLoginClosesItsServer) {
  std::string redirect = l->redirect();
  // Gives up the test's only reference. Unlike the end of a sign-in, this closes the listener
  // before the reset returns, so the port is tried without a pause.
  l.reset();
  EXPECT_FALSE(portOpen(redirect));
}

// ---- identity answers -------------------------------------------------------

TEST(AuthClientTest, BadAnswersGiveTheirErrorsAndNeverTheSecret) {
  FakeIdP idp;
  Client c = clientFor(idp);
  const std::string secret = "SECRET-ACCESS-TOKEN-0123456789";
  struct Case {
    std::string name;
    FakeIdP::Resp resp;
    std::string want;  // the whole text, or its start when it ends in "*"
  };
  // A little over 2 MiB of well-formed JSON, so its size is the only reason to refuse it.
  std::string huge = R"({"access_token":")" + std::string(2 << 20, 'a') + R"(","expires_in":60})";
  std::string longHead = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n";
  // A non-200 answer gives the OAuth code when there is a usable one, matching member names
  // without regard to case, and otherwise the status and path. A 200 answer that can't be used
  // gives "token response:" with the reason; a JSON null counts as an object with no members. A
  // bad ID token fails the whole refresh, even though the access token is present.
  std::vector<Case> cases = {
      {"oauth error",
       {400, R"({"error":"invalid_request","error_description":"no"})"},
       "invalid_request: no"},
      {"oauth error without description", {401, R"({"ERROR":"invalid_client"})"}, "invalid_client"},
      {"error page", {502, "<html>bad gateway</html>"}, "HTTP 502 from /oauth2/token"},
      {"error object without code", {400, R"({"error":""})"}, "HTTP 400 from /oauth2/token"},
      {"error member of wrong type", {400, R"({"error":5})"}, "HTTP 400 from /oauth2/token"},
      {"not json", {200, "<html></html>"}, "token response: *"},
      {"empty body", {200, ""}, "token response: EOF"},
      {"truncated", {200, R"({"access_token":")" + secret}, "token response: *"},
      {"oversized", {200, huge}, "token response: *"},
      {"no access token",
       {200, R"({"refresh_token":"r","expires_in":5})"},
       "token response: no access_token"},
      {"null", {200, "null"}, "token response: no access_token"},
      {"wrong type", {200, R"({"access_token":["x"]})"}, "token response: *"},
      {"fraction in expires_in",
       {200, R"({"access_token":"a","expires_in":1.5})"},
       "token response: *"},
      {"bad id token", {200, tokenAnswer("a", "r", "x.y")}, "invalid_id_token: not a JWT"},
  };
  for (const Case& k : cases) {
    idp.handler = [&](const FakeIdP::Req&) { return k.resp; };
    // The Tokens members are access token, refresh token, expiry, e-mail and subject. Only the
    // refresh token matters here; an empty one would end the call before any request.
    auto r = c.Refresh(base::Context::Background(), Tokens{"old", "rt", {}, "", ""});
    ASSERT_FALSE(r) << k.name;
    const std::string& text = r.error().Text();
    if (k.want.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(k.want.substr(0, k.want.size() - 1))) << k.name << ": " << text;
    } else {
      EXPECT_EQ(text, k.want) << k.name;
    }
    // Errors may end up in front of a user or in a log, so they must not carry a token. The length
    // limit below also catches a message that quotes the oversized body.
    EXPECT_EQ(text.find(secret), std::string::npos) << k.name << ": " << text;
    EXPECT_LT(text.size(), 1000u) << k.name;
    // The server did answer, so this must not look like a transport failure; the next test covers
    // the errors that do carry a RequestError.
    EXPECT_EQ(base::As<base::http::RequestError>(r.error()), nullptr) << k.name;
  }

  // An absurd lifetime is taken without overflow.
  idp.handler = [&](const FakeIdP::Req&) {
    // This many seconds does not fit into 64-bit nanoseconds, so a plain conversion would wrap
    // round and could put the expiry in the past.
    return FakeIdP::Resp{200, tokenAnswer("a", "r", "", INT64_MAX)};
  };
  auto r = c.Refresh(base::Context::Background(), Tokens{"old", "rt", {}, "", ""});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Expiry.After(base::Time::Now()));
}

TEST(AuthClientTest, TransportFailuresCarryTheRequestError) {
  // The first answer promises 500 bytes and delivers 18 before the connection closes; the second
  // has no HTTP status line.
  std::vector<FakeIdP::Resp> cut = {
      {0, "", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"access_token\":\"x"},
      {0, "", "garbage that is no HTTP\r\n\r\n"},
  };
  for (const auto& resp : cut) {
    FakeIdP idp;
    idp.handler = [&](const FakeIdP::Req&) { return resp; };
    auto r = clientFor(idp).Refresh(base::Context::Background(), Tokens{"", "rt", {}, "", ""});
    ASSERT_FALSE(r);
    EXPECT_NE(base::As<base::http::RequestError>(r.error()), nullptr) << r.error().Text();
  }

  // Nobody listens.
  std::string issuer;
  {
    // Leaving the block joins the server's thread and closes its acceptor, so the saved address
    // names a port where connections are refused.
    FakeIdP gone;
    issuer = gone.issuer();
  }
  Client c;
  c.Issuer = issuer;
  c.ClientID = "x";
  auto r = c.Refresh(base::Context::Background(), Tokens{"", "rt", {}, "", ""});
  ASSERT_FALSE(r);
  EXPECT_NE(base::As<base::http::RequestError>(r.error()), nullptr) << r.error().Text();
}

TEST(AuthClientTest, RefreshKeepsWhatTheAnswerLeftOut) {
  FakeIdP idp;
  Client c = clientFor(idp);
  Tokens old{"AT-0", "RT-0", base::Time::Now(), "old@example.org", "sub-0"};

  idp.handler = [](const FakeIdP::Req&) { return FakeIdP::Resp{200, tokenAnswer("AT-1", "")}; };
  auto r = c.Refresh(base::Context::Background(), old);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->AccessToken, "AT-1");
  // The answer had neither a refresh token nor an ID token, so these three values come from the
  // old set. Losing the refresh token here would make the next renewal impossible.
  EXPECT_EQ(r->RefreshToken, "RT-0");
  EXPECT_EQ(r->Email, "old@example.org");
  EXPECT_EQ(r->Subject, "sub-0");
  Query form = idp.requests().at(0).form();
  EXPECT_EQ(firstValue(form, "grant_type"), "refresh_token");
  EXPECT_EQ(firstValue(form, "refresh_token"), "RT-0");
  EXPECT_EQ(firstValue(form, "client_id"), kClientID);

  // A refresh's ID token has no nonce to match; a new e-mail replaces both.
  base::Json claims = {{"iss", idp.issuer()},
                       {"aud", kClientID},
                       {"sub", "sub-1"},
                       {"email", "new@example.org"},
                       {"nonce", "whatever"}};
  idp.handler = [&](const FakeIdP::Req&) {
    return FakeIdP::Resp{200, tokenAnswer("AT-2", "RT-2", jwt(claims))};
  };
  r = c.Refresh(base::Context::Background(), old);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->RefreshToken, "RT-2");
  EXPECT_EQ(r->Email, "new@example.org");
  EXPECT_EQ(r->Subject, "sub-1");

  idp.handler = [](const FakeIdP::Req&) {
    return FakeIdP::Resp{400, R"({"error":"invalid_grant"})"};
  };
  r = c.Refresh(base::Context::Background(), old);
  ASSERT_FALSE(r);
  // invalid_grant means that the refresh token no longer works, so Refresh turns it into
  // ErrSignedOut. Other OAuth codes stay as they came, as invalid_client does in the test of bad
  // answers.
  EXPECT_EQ(r.error(), ErrSignedOut);

  size_t before = idp.requests().size();
  // No tokens at all and tokens without a refresh token are treated alike: Refresh reports the
  // signed-out state and Revoke succeeds, having nothing to revoke. The request count shows that
  // neither calls the server.
  for (const std::optional<Tokens>& none :
       {std::optional<Tokens>(), std::optional<Tokens>(Tokens{"AT", "", {}, "", ""})}) {
    auto n = c.Refresh(base::Context::Background(), none);
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), ErrSignedOut));
    EXPECT_FALSE(c.Revoke(base::Context::Background(), none));
  }
  EXPECT_EQ(idp.requests().size(), before);
}

TEST(AuthClientTest, RevokeSendsTheRefreshToken) {
  FakeIdP idp;
  // Only the status counts for a revocation, so a body that is not JSON does no harm.
  idp.handler = [](const FakeIdP::Req&) { return FakeIdP::Resp{200, "not even json"}; };
  Client c = clientFor(idp);
  EXPECT_FALSE(c.Revoke(base::Context::Background(), Tokens{"AT", "RT-9", {}, "", ""}));
  auto reqs = idp.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/oauth2/revoke");
  EXPECT_EQ(reqs[0].body, "client_id=orvane-desktop&token=RT-9&token_type_hint=refresh_token");

  idp.handler = [](const FakeIdP::Req&) { return FakeIdP::Resp{503, ""}; };
  base::Error e = c.Revoke(base::Context::Background(), Tokens{"AT", "RT-9", {}, "", ""});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "HTTP 503 from /oauth2/revoke");
}

TEST(AuthClientTest, IDTokenClaims) {
  Client c;
  c.Issuer = "https://id.example";
  c.ClientID = "orvane-desktop";
  base::Json good = {{"iss", "https://id.example"},
                     {"aud", "orvane-desktop"},
                     {"sub", "s"},
                     {"email", "e@example.org"},
                     {"nonce", "n1"}};
  // Changes one member of a valid claim set, so each case can fail for one reason only.
  auto with = [&](const char* key, base::Json v) {
    base::Json j = good;
    j[key] = std::move(v);
    return jwt(j);
  };
  struct Case {
    std::string name, token, nonce, want;  // want empty: passes
  };
  std::string payload = b64(good.dump());
  // The audience must name this client, exactly and in the same case; the audience requested in
  // the authorization address is not enough, and list entries that are not strings are passed
  // over. One slash after the issuer is tolerated, two are not. An empty nonce in the token does
  // not satisfy an expected one. The malformed tokens reuse the valid payload or break one
  // decoding step.
  std::vector<Case> cases = {
      {"plain", jwt(good), "n1", ""},
      {"audience list", with("aud", {1, "x", "orvane-desktop", nullptr}), "n1", ""},
      {"issuer with slash", with("iss", "https://id.example/"), "n1", ""},
      {"refresh ignores nonce", with("nonce", "other"), "", ""},
      {"requested audience only", with("aud", "stavel"), "n1", "invalid_id_token: audience"},
      {"audience of wrong form", with("aud", {{"a", "orvane-desktop"}}), "n1",
       "invalid_id_token: audience"},
      {"no audience", with("aud", nullptr), "n1", "invalid_id_token: audience"},
      {"audience case", with("aud", "Orvane-Desktop"), "n1", "invalid_id_token: audience"},
      {"other issuer", with("iss", "https://id.example.evil"), "n1", "invalid_id_token: issuer"},
      {"two slashes", with("iss", "https://id.example//"), "n1", "invalid_id_token: issuer"},
      {"nonce", with("nonce", "n2"), "n1", "invalid_id_token: nonce"},
      {"missing nonce", with("nonce", ""), "n1", "invalid_id_token: nonce"},
      {"two parts", "a." + payload, "n1", "invalid_id_token: not a JWT"},
      {"four parts", "a." + payload + ".b.c", "n1", "invalid_id_token: not a JWT"},
      {"padded", "a." + payload + "==.b", "n1", "invalid_id_token: *"},
      {"not base64", "a.$$$.b", "n1", "invalid_id_token: *"},
      {"not json", "a." + b64("{\"iss\":") + ".b", "n1", "invalid_id_token: *"},
      {"array", "a." + b64("[]") + ".b", "n1", "invalid_id_token: *"},
      {"wrong type", with("email", 5), "n1", "invalid_id_token: *"},
  };
  for (const Case& k : cases) {
    auto r = TestPeer::claims(c, k.token, k.nonce);
    if (k.want.empty()) {
      EXPECT_TRUE(r) << k.name << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << k.name;
    if (k.want.ends_with('*')) {
      EXPECT_TRUE(r.error().Text().starts_with(k.want.substr(0, k.want.size() - 1)))
          << k.name << ": " << r.error().Text();
      // These tokens have three parts, so the error must tell of the later step that failed, not
      // of the token's shape.
      EXPECT_NE(r.error().Text(), "invalid_id_token: not a JWT") << k.name;
    } else {
      EXPECT_EQ(r.error().Text(), k.want) << k.name;
    }
  }
}

TEST(AuthTokensTest, JsonForm) {
  // '<' is written as an escape, and an empty e-mail or subject is left out. The refresh token is
  // written even when empty, as the second Encode below shows.
  Tokens t{"a<", "r", base::Time::FromUnix(1798200000), "", ""};
  EXPECT_EQ(Encode(t),
            R"({"access_token":"a\u003c","refresh_token":"r","expiry":"2026-12-25T12:00:00Z"})");
  // Member names match in any case and unknown members are ignored. 15:00 at +03:00 is the same
  // instant as 12:00 UTC, so Equal holds, yet the offset is kept and written back by Encode.
  auto back = DecodeTokens(R"({"ACCESS_TOKEN":"a","Expiry":"2026-12-25T15:00:00+03:00",)"
                           R"("email":"e","subject":"s","extra":1})");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->AccessToken, "a");
  EXPECT_TRUE(back->Expiry.Equal(t.Expiry));
  EXPECT_EQ(Encode(*back), R"({"access_token":"a","refresh_token":"","expiry":)"
                           R"("2026-12-25T15:00:00+03:00","email":"e","subject":"s"})");
  EXPECT_FALSE(DecodeTokens("[]"));
  EXPECT_FALSE(DecodeTokens(R"({"expiry":"yesterday"})"));
}

// ---- the token source -------------------------------------------------------

class AuthSourceTest : public ::testing::Test {
 protected:
  // The answer and the delay are read anew for each request, so a test can change them midway. The
  // counter is atomic because the handler runs on the server's thread and the test reads it from
  // its own.
  void SetUp() override {
    idp.handler = [this](const FakeIdP::Req&) {
      ++refreshes;
      std::this_thread::sleep_for(delay);
      return answer;
    };
  }
  // Gives a source whose token has the stated time left and whose saves are collected in saved.
  // Building it neither refreshes nor saves.
  std::shared_ptr<Source> make(std::chrono::seconds left) {
    Tokens t{"AT-old", "RT-old", base::Time::Now().Add(left), "e@example.org", "s"};
    return NewSource(
        clientFor(idp), [this](const std::optional<Tokens>& t) { saved.push_back(t); }, t);
  }

  FakeIdP idp;
  std::atomic<int> refreshes{0};
  std::chrono::milliseconds delay{0};
  FakeIdP::Resp answer{200, tokenAnswer("AT-new", "RT-new")};
  std::vector<std::optional<Tokens>> saved;
};

TEST_F(AuthSourceTest, RefreshesOnlyWithSixtySecondsOrLessLeft) {
  // The extra second is the time the test has to reach Token: with more than sixty seconds left,
  // the old token is returned without a request. The source made with 60s is due at once.
  auto s = make(61s);
  EXPECT_EQ(s->Token(base::Context::Background()).value(), "AT-old");
  EXPECT_EQ(refreshes, 0);
  EXPECT_TRUE(saved.empty());

  s = make(60s);
  EXPECT_EQ(s->Token(base::Context::Background()).value(), "AT-new");
  EXPECT_EQ(refreshes, 1);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]->AccessToken, "AT-new");
  EXPECT_EQ(s->Session()->RefreshToken, "RT-new");
  EXPECT_EQ(s->Session()->Email, "e@example.org");
  // The new token has its hour; no further request.
  EXPECT_EQ(s->Token(base::Context::Background()).value(), "AT-new");
  EXPECT_EQ(refreshes, 1);
}

TEST_F(AuthSourceTest, InvalidateForcesARefresh) {
  auto s = make(5h);
  s->Invalidate();
  // Invalidate clears only the expiry. The session and its refresh token stay, which is what lets
  // the next Token renew it.
  EXPECT_TRUE(s->Session()->Expiry.IsZero());
  EXPECT_EQ(s->Token(base::Context::Background()).value(), "AT-new");
  EXPECT_EQ(refreshes, 1);

  // With no session there is nothing to invalidate or save, so the null callback is never needed
  // and no request goes out.
  auto none = NewSource(clientFor(idp), nullptr, std::nullopt);
  none->Invalidate();
  auto r = none->Token(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrSignedOut);
  EXPECT_EQ(refreshes, 1);
}

TEST_F(AuthSourceTest, LostGrantSignsOutAndSavesNoneOutsideTheLock) {
  answer = {400, R"({"error":"invalid_grant","error_description":"revoked"})"};
  // Declared ahead of NewSource because the callback captures it by reference. The first save
  // comes from Token, when s has been assigned.
  std::shared_ptr<Source> s;
  std::vector<bool> sessionSeen;
  Tokens t{"AT-old", "RT-old", base::Time::Now(), "", ""};
  s = NewSource(
      clientFor(idp),
      [&](const std::optional<Tokens>& v) {
        saved.push_back(v);
        sessionSeen.push_back(s->Session().has_value());  // would deadlock under mu
      },
      t);
  auto r = s->Token(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSignedOut));
  EXPECT_FALSE(s->Session());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_FALSE(saved[0]);
  // The callback already saw no session, so the source changes its state first and saves
  // afterwards.
  EXPECT_EQ(sessionSeen, std::vector<bool>{false});
  // The loss is remembered: with no session left, the second call fails without asking the server,
  // and the count stays at one.
  EXPECT_EQ(s->Token(base::Context::Background()).error(), ErrSignedOut);
  EXPECT_EQ(refreshes, 1);

  // Set also saves after releasing the lock.
  s->Set(Tokens{"AT-x", "RT-x", base::Time::Now().Add(1h), "", ""});
  // Set keeps the same order: the new session is visible by the time the callback runs.
  EXPECT_EQ(sessionSeen.back(), true);
  EXPECT_EQ(s->Token(base::Context::Background()).value(), "AT-x");
  s->Set(std::nullopt);
  EXPECT_FALSE(saved.back());
}

// A server fault says nothing about the grant, so the session stays and nothing is saved. The old
// token still has ten seconds, but Token returns the error instead of that token, and the next
// call simply tries again.
TEST_F(AuthSourceTest, OtherRefreshErrorsKeepTheSession) {
  answer = {500, "oops"};
  auto s = make(10s);
  auto r = s->Token(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "HTTP 500 from /oauth2/token");
  EXPECT_EQ(s->Session()->AccessToken, "AT-old");
  EXPECT_TRUE(saved.empty());
  answer = {200, tokenAnswer("AT-new", "RT-new")};
  EXPECT_EQ(s->Token(base::Context::Background()).value(), "AT-new");
}

TEST_F(AuthSourceTest, ConcurrentCallersShareOneRefresh) {
  // Keeps the first refresh open long enough for the other threads to call Token meanwhile. They
  // must wait for its result; a caller that comes later finds the new token already in place.
  delay = 200ms;
  auto s = make(0s);
  std::vector<std::thread> ts;
  std::mutex mu;
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      auto r = s->Token(base::Context::Background());
      std::lock_guard l(mu);
      // A failure is recorded as its text, so the comparison below shows it instead of only a
      // missing entry.
      got.push_back(r ? *r : r.error().Text());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(got, std::vector<std::string>(4, "AT-new"));
}

// ---- against the sandbox's identity server ----------------------------------

// The browser's part: the authorization page redirects straight to the
// loopback callback.
base::Result<base::http::Response> browse(const std::string& url) {
  base::http::Request r;
  r.url = url;
  r.followRedirects = true;
  r.timeout = 10s;
  return base::http::Do(base::Context::Background(), r);
}

// The sandbox of outside services is started through POSIX calls; the
// Windows build runs the tests above against the loopback server only.
#ifndef _WIN32
TEST(AuthSandboxTest, SignInRefreshAndRevoke) {
  httptest::Sandbox sb;
  // Lifetimes of one second are always inside the sixty-second margin, so each Token call on this
  // session has to refresh.
  ASSERT_TRUE(sb.Start(R"({"tokens": {"expires_in": 1}})")) << sb.Failure();
  Client c;
  c.Issuer = sb.URL() + "/id";
  c.ClientID = std::string(kClientID);

  auto l = c.Begin();
  ASSERT_TRUE(l) << l.error().Text();
  auto page = browse((*l)->URL);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->status, 200) << page->body;
  auto t = (*l)->Wait(base::Context::Background());
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Email, "user@example.com");
  EXPECT_EQ(t->Subject, "user-1");

  // A one-second token is always due for renewal.
  std::vector<std::optional<Tokens>> saved;
  auto s = NewSource(
      c, [&](const std::optional<Tokens>& v) { saved.push_back(v); }, *t);
  auto at = s->Token(base::Context::Background());
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_NE(*at, t->AccessToken);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]->Email, "user@example.com");

  EXPECT_FALSE(c.Revoke(base::Context::Background(), s->Session()));
  // The token is due again, so this call refreshes with the revoked grant. The refusal arrives as
  // ErrSignedOut, clears the session and saves none, the same path
  // LostGrantSignsOutAndSavesNoneOutsideTheLock takes.
  auto gone = s->Token(base::Context::Background());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrSignedOut)) << gone.error().Text();
  EXPECT_FALSE(s->Session());
  EXPECT_FALSE(saved.back());
}

TEST(AuthSandboxTest, RefusedSignInAndForeignIDToken) {
  httptest::Sandbox refused;
  ASSERT_TRUE(refused.Start(
      R"({"login": {"error": "access_denied", "error_description": "user said <no>"}})"))
      << refused.Failure();
  Client c;
  c.Issuer = refused.URL() + "/id";
  c.ClientID = std::string(kClientID);
  auto l = c.Begin();
  ASSERT_TRUE(l);
  auto page = browse((*l)->URL);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->status, 400);
  // As with a direct callback, the page shows the description escaped while the error below keeps
  // it as it was sent.
  EXPECT_NE(page->body.find("access_denied: user said &lt;no&gt;"), std::string::npos);
  auto t = (*l)->Wait(base::Context::Background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "access_denied: user said <no>");

  httptest::Sandbox foreign;
  ASSERT_TRUE(foreign.Start(R"({"id_token": {"aud": "stavel"}})")) << foreign.Failure();
  // The same client is pointed at the second sandbox; the issuer is used when Begin runs, so a new
  // sign-in is needed.
  c.Issuer = foreign.URL() + "/id";
  l = c.Begin();
  ASSERT_TRUE(l);
  page = browse((*l)->URL);
  ASSERT_TRUE(page);
  // The browser's part and the exchange go through, but the ID token names another audience. The
  // claims are checked before the page is written, so the page already reports the failure.
  EXPECT_EQ(page->status, 400);
  t = (*l)->Wait(base::Context::Background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "invalid_id_token: audience");
}

#endif  // _WIN32

TEST(AuthDefaultTest, IssuerIsASetting) {
  ::unsetenv(kIssuerEnv);
  // The environment is read on each call of Default, so a change takes effect at once. A variable
  // that is set but empty counts as unset. The variable belongs to the whole process, so the test
  // removes it again at the end.
  EXPECT_EQ(Client::Default().Issuer, kBuiltinIssuer);
  EXPECT_EQ(Client::Default().ClientID, "orvane-desktop");
  EXPECT_FALSE(Client::Default().HTTP);
  ::setenv(kIssuerEnv, "http://127.0.0.1:9", 1);
  EXPECT_EQ(Client::Default().Issuer, "http://127.0.0.1:9");
  ::setenv(kIssuerEnv, "", 1);
  EXPECT_EQ(DefaultIssuer(), kBuiltinIssuer);
  ::unsetenv(kIssuerEnv);
}

}  // namespace
}  // namespace stavel::auth
