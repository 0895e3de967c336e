/*
 * Checks the router's answers: which operation a method and path reach, how queries and bodies are
 * read, and how results, errors and exceptions become statuses and bodies. The fixture builds
 * requests in memory and hands them to the handler. A fake service behind it logs the operation
 * names and returns what the test put in its fields beforehand. Tests therefore set the fields,
 * send a request, then compare both the response and the log, clearing the log where earlier calls
 * would blur the result. The last test runs a real server on a socket instead, because it needs a
 * client that gives up.
 */
#include "internal/daemon/http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/auth/auth.h"
#include "internal/base/http.h"
#include "internal/ipc/listen.h"

namespace stavel::daemon {
namespace {

using namespace std::chrono_literals;

// Records what the routes asked for and answers what the test set.
struct fakeService : Service {
  // Guards calls and lastCtx, which note writes on whatever thread runs the route; the socket test
  // reads calls while the server is still running.
  std::mutex mu;
  std::vector<std::string> calls;
  uint64_t waitedAfter = 0;
  base::Context lastCtx;
  bool forget = false;
  std::string pasted;
  // What the last settings change brought, as the core object gets it.
  struct {
    // Empty means the body did not name the member, which is different from a given false or empty
    // value.
    std::optional<std::string> Selected;
    std::optional<bool> AutoConnect;
    std::optional<routing::Routing> Routing;
  } updated;
  // Returned by the operations that give a base::Error. Left empty it means success, so the route
  // answers 204.
  base::Error result;
  // The & is there on purpose: it shows the escaping in the JSON answer.
  base::Result<std::string> loginURL = std::string("http://127.0.0.1:1/auth?a=1&b=2");
  bool throwIn = false;

  // Records before it throws, so a crashing operation still appears in calls. The exception
  // unwinds the lock_guard, so mu is free again for the next request.
  void note(std::string c, const base::Context* ctx = nullptr) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
    if (ctx) lastCtx = *ctx;
    if (throwIn) throw std::runtime_error("boom");
  }
  ipc::Status Status() override {
    note("Status");
    ipc::Status s;
    s.Version = 3;
    s.State = "disconnected";
    s.Email = "<a&b>";
    return s;
  }
  // Below the counter (3) the status answers at once; otherwise the wait is
  // on an event that has already fired.
  std::optional<base::Event> Next(uint64_t after) override {
    // Noted like an operation, so a test can tell a request that asked to wait (Next, Status) from
    // one that did not (Status alone).
    note("Next");
    waitedAfter = after;
    if (after < 3) return std::nullopt;
    base::Event ev;
    // Fired before it is returned, so the handler's wait ends without running to the fixture's
    // 1234 ms limit.
    ev.Fire();
    return ev;
  }
  base::Result<std::string> BeginLogin(const base::Context& ctx) override {
    note("BeginLogin", &ctx);
    return loginURL;
  }
  base::Error PasteLogin(const base::Context& ctx, std::string_view a) override {
    note("PasteLogin", &ctx);
    // Copies the text: the view points into a string local to the route, gone once the route
    // returns.
    pasted = a;
    return result;
  }
  void CancelLogin() override { note("CancelLogin"); }
  base::Error Logout(const base::Context& ctx, bool f) override {
    note("Logout", &ctx);
    forget = f;
    return result;
  }
  base::Error Connect(const base::Context& ctx) override {
    note("Connect", &ctx);
    return result;
  }
  base::Error Disconnect() override {
    note("Disconnect");
    return result;
  }
  base::Error Refresh(const base::Context& ctx) override {
    note("Refresh", &ctx);
    return result;
  }
  base::Error CheckUpdate(const base::Context& ctx) override {
    note("CheckUpdate", &ctx);
    return result;
  }
  base::Error InstallUpdate() override {
    note("InstallUpdate");
    return result;
  }
  base::Error Update(std::optional<std::string> sel, std::optional<bool> ac,
                     std::optional<routing::Routing> rt) override {
    note("Update");
    updated.Selected = std::move(sel);
    updated.AutoConnect = ac;
    updated.Routing = std::move(rt);
    return result;
  }
};

class HandlerTest : public ::testing::Test {
 protected:
  // Sends one request straight to the handler, with no socket. The routes compare path exactly, so
  // the query is cut from it: "/v1/status?after=7" gives "/v1/status". Without a '?' find returns
  // npos and substr keeps the whole target.
  httpserver::Response Do(std::string method, std::string target, std::string body = "",
                          base::Context ctx = base::Context()) {
    httpserver::Request r;
    r.method = std::move(method);
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    r.body = std::move(body);
    r.ctx = ctx;
    return httpserver::Call(h, r);
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(svc.mu);
    return svc.calls;
  }
  fakeService svc;
  // Must stay below svc: the handler keeps a reference to it, and members are built in order of
  // declaration and destroyed in reverse.
  httpserver::Handler h = Handler(svc, HandlerOptions{1234ms});
};

// The whole call list is compared, so a route that called a second operation, or the same one
// twice, would fail too.
TEST_F(HandlerTest, RoutesCallTheirOperationAndAnswer204) {
  struct tc {
    std::string method, target, op;
  };
  for (const tc& c : std::vector<tc>{
           {"DELETE", "/v1/login", "CancelLogin"},
           {"POST", "/v1/logout", "Logout"},
           {"POST", "/v1/connect", "Connect"},
           {"POST", "/v1/disconnect", "Disconnect"},
           {"POST", "/v1/refresh", "Refresh"},
           {"POST", "/v1/update/check", "CheckUpdate"},
           {"POST", "/v1/update/install", "InstallUpdate"},
       }) {
    svc.calls.clear();
    auto r = Do(c.method, c.target);
    EXPECT_EQ(r.status, 204) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
    EXPECT_EQ(r.contentType, "") << c.target;
    EXPECT_EQ(Calls(), std::vector<std::string>{c.op}) << c.target;
  }
}

// A known path with the wrong method gets the same 404 as an unknown path. /v1/login has POST and
// DELETE routes, yet PUT finds nothing; a trailing slash also makes a different path.
TEST_F(HandlerTest, UnknownPathsAndMethodsAre404PlainText) {
  for (auto [m, t] : std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/connect"},
                                                                      {"POST", "/v1/status"},
                                                                      {"GET", "/status"},
                                                                      {"GET", "/v1/status/"},
                                                                      {"PUT", "/v1/login"},
                                                                      {"GET", "/"}}) {
    auto r = Do(m, t);
    EXPECT_EQ(r.status, 404) << m << " " << t;
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(r.contentType, "text/plain");
  }
  EXPECT_TRUE(Calls().empty());
}

// An after that is not a plain decimal uint64 counts as absent, so Next is not called and the
// status answers at once. 18446744073709551616 is all digits but one past UINT64_MAX, so it is
// refused as out of range, while 18446744073709551615 is accepted.
TEST_F(HandlerTest, StatusWaitsOnlyForAnUnsignedAfter) {
  for (std::string t : {"/v1/status", "/v1/status?after=", "/v1/status?after=x",
                        "/v1/status?after=-1", "/v1/status?after=+1", "/v1/status?after=1.5",
                        "/v1/status?after=%201", "/v1/status?after=18446744073709551616"}) {
    svc.calls.clear();
    auto r = Do("GET", t);
    EXPECT_EQ(r.status, 200) << t;
    EXPECT_EQ(Calls(), std::vector<std::string>{"Status"}) << t;
  }
  // Compact, with the HTML characters escaped.
  auto r = Do("GET", "/v1/status");
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  EXPECT_NE(r.body.find(R"("email":"\u003ca\u0026b\u003e")"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find('\n'), std::string::npos);

  // Leading zeros are fine and the first of two after values wins, so "007&after=9" gives 7. With
  // 2, below the fake's counter of 3, Next returns nothing and the status follows directly; with 7
  // it follows the fired event. Both leave the same two calls.
  for (auto [t, want] : std::vector<std::pair<std::string, uint64_t>>{
           {"/v1/status?after=7", 7},
           {"/v1/status?after=007&after=9", 7},
           {"/v1/status?after=18446744073709551615", UINT64_MAX},
           {"/v1/status?after=2", 2}}) {
    svc.calls.clear();
    r = Do("GET", t);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"Next", "Status"})) << t;
    EXPECT_EQ(svc.waitedAfter, want);
  }
}

TEST_F(HandlerTest, SettingsBody) {
  auto r = Do("PUT", "/v1/settings", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":"invalid_json","message":"EOF"})");
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  EXPECT_TRUE(Calls().empty());

  r = Do("PUT", "/v1/settings", "{}");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(Calls(), std::vector<std::string>{"Update"});
  // An empty object is a valid change that names nothing: Update still runs, with three empty
  // optionals.
  EXPECT_FALSE(svc.updated.Selected || svc.updated.AutoConnect || svc.updated.Routing);

  // Member names match without regard to case; what follows the first value
  // is not read.
  r = Do(
      "PUT", "/v1/settings",
      R"( {"SELECTED":"de","auto_connect":false,"routing":{"rules":[{"kind":"domain","values":["a.ru"],"action":"direct"}]}} trailing {)");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(svc.updated.Selected, "de");
  // An empty optional does not equal false, so this also proves that the member was seen.
  EXPECT_EQ(svc.updated.AutoConnect, false);
  ASSERT_TRUE(svc.updated.Routing);
  ASSERT_EQ(svc.updated.Routing->Rules.size(), 1u);
  EXPECT_EQ(svc.updated.Routing->Rules[0].Values, std::vector<std::string>{"a.ru"});

  svc.calls.clear();
  // Truncated, wrongly typed, not JSON, blank, and a stray bracket: readBody turns each into an
  // invalid_json answer before Update can be reached.
  for (std::string bad : {"{", "{\"auto_connect\":\"yes\"}", "nope", "  \n ", "}"}) {
    r = Do("PUT", "/v1/settings", bad);
    EXPECT_EQ(r.status, 400) << bad;
    auto p = ipc::Decode<ipc::Problem>(r.body);
    ASSERT_TRUE(p) << r.body;
    EXPECT_EQ(p->Code, "invalid_json") << bad;
    EXPECT_FALSE(p->Message.empty()) << bad;
  }
  EXPECT_TRUE(Calls().empty());

  // Built by hand because Do has no way to set bodyTooLarge. The body is empty, yet the message is
  // not "EOF": the size flag is checked before anything is parsed.
  httpserver::Request big;
  big.method = "PUT";
  big.target = big.path = "/v1/settings";
  big.bodyTooLarge = true;
  r = httpserver::Call(h, big);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":"invalid_json","message":"http: request body too large"})");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(HandlerTest, PasteReadsTheAddress) {
  auto r = Do("POST", "/v1/login/paste", R"({"Address":"http://127.0.0.1:5/cb?code=1"})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(svc.pasted, "http://127.0.0.1:5/cb?code=1");
  r = Do("POST", "/v1/login/paste", "");
  EXPECT_EQ(r.body, R"({"code":"invalid_json","message":"EOF"})");
  // Now the body is good and the operation itself fails. Its code and message must come through
  // unchanged, the Cyrillic text unescaped.
  svc.result = ipc::ProblemError("no_login", "Вход не начат: сначала stavel login");
  r = Do("POST", "/v1/login/paste", R"({"address":"x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":"no_login","message":"Вход не начат: сначала stavel login"})");
}

TEST_F(HandlerTest, LoginAnswersTheAddress) {
  auto r = Do("POST", "/v1/login");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"url":"http://127.0.0.1:1/auth?a=1\u0026b=2"})");
  // An error that carries no Problem record: it is classified as "error" with its own text, and
  // answers 500.
  svc.loginURL = base::Unexpected(base::Error::New("listen tcp: no port"));
  r = Do("POST", "/v1/login");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"code":"error","message":"listen tcp: no port"})");
}

TEST_F(HandlerTest, ForgetOnlyForExactTrue) {
  for (auto [q, want] :
       std::vector<std::pair<std::string, bool>>{{"?forget=true", true},
                                                 {"?forget=true&forget=false", true},
                                                 {"?forget=TRUE", false},
                                                 {"?forget=True", false},
                                                 {"?forget=1", false},
                                                 {"", false},
                                                 {"?forget", false}}) {
    // Starts from the opposite value, so the check passes only if the route really handed over the
    // wanted one.
    svc.forget = !want;
    EXPECT_EQ(Do("POST", "/v1/logout" + q).status, 204);
    EXPECT_EQ(svc.forget, want) << q;
  }
}

// The context is cancelled before any request is sent, as if the client had already left. Connect
// and Refresh get it through WithoutCancel and must see no error; the other routes pass the
// request's own context, so the cancellation shows.
TEST_F(HandlerTest, ConnectAndRefreshOutliveTheirClient) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  for (auto [target, op, detached] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"/v1/connect", "Connect", true},
           {"/v1/refresh", "Refresh", true},
           {"/v1/logout", "Logout", false},
           {"/v1/update/check", "CheckUpdate", false},
           {"/v1/login", "BeginLogin", false}}) {
    // Drops the context of the row before. A fresh one has no error, so a row that expects the
    // cancellation fails unless its operation recorded the request's context.
    svc.lastCtx = base::Context();
    Do("POST", target, "", ctx);
    EXPECT_EQ(svc.lastCtx.Err().Ok(), detached) << op;
  }
}

// Disconnect returns the fake's result as it is, which makes it a plain way to push any error
// through reply and problem. The row "anything_new" shows that a code nobody listed still reaches
// the client, with 409.
TEST_F(HandlerTest, FailuresAnswerProblemsWithTheirStatus) {
  struct tc {
    base::Error err;
    int status;
    std::string code;
  };
  for (const tc& c : std::vector<tc>{
           {ipc::ProblemError("error", "x"), 500, "error"},
           {ipc::ProblemError("network", "x"), 500, "network"},
           {ipc::ProblemError("offline", "x"), 502, "offline"},
           {ipc::ProblemError("signed_out", "x"), 401, "signed_out"},
           {ipc::ProblemError("no_login", "x"), 400, "no_login"},
           {ipc::ProblemError("bad_redirect", "x"), 400, "bad_redirect"},
           {ipc::ProblemError("invalid_rule", "x"), 400, "invalid_rule"},
           {ipc::ProblemError("update_manual", "x"), 400, "update_manual"},
           {ipc::ProblemError("no_updates", "x"), 400, "no_updates"},
           {ipc::ProblemError("device_limit", "x"), 409, "device_limit"},
           {ipc::ProblemError("anything_new", "x"), 409, "anything_new"},
           // A problem found through wrapping keeps its record.
           {base::Errorf("connect: %w", ipc::ProblemError("no_servers", "x")), 409, "no_servers"},
           // Unclassified: the English text under "error".
           {base::Error::New("state: write failed"), 500, "error"},
           {base::Errorf("renew: %w", auth::ErrSignedOut), 401, "signed_out"},
       }) {
    svc.result = c.err;
    auto r = Do("POST", "/v1/disconnect");
    EXPECT_EQ(r.status, c.status) << c.err.Text();
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
    auto p = ipc::Decode<ipc::Problem>(r.body);
    ASSERT_TRUE(p) << r.body;
    EXPECT_EQ(p->Code, c.code) << c.err.Text();
  }
  svc.result = base::Error::New("a <b> & c");
  EXPECT_EQ(Do("POST", "/v1/refresh").body,
            R"({"code":"error","message":"a \u003cb\u003e \u0026 c"})");
}

// The operation throws inside the work given to the worker pool, after the dispatch has returned,
// so it is the recovery around the route function that catches it. The second request shows that
// the same handler goes on serving.
TEST_F(HandlerTest, ACrashAnswers500WithoutBody) {
  svc.throwIn = true;
  auto r = Do("POST", "/v1/connect");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  svc.throwIn = false;
  EXPECT_EQ(Do("POST", "/v1/connect").status, 204);
}

#ifndef _WIN32
// (Linux only: the client reaches the socket as curl does, through its path;
// on Windows the pipe is driven whole by the tests under tests/wine.)
// Over the socket: a long poll ends when its client goes away or after the
// longest wait, and other requests are answered meanwhile.
TEST(HandlerServe, LongPollEndsWithItsClient) {
  struct blocking : fakeService {
    // Not fired anywhere in the test, so a poll can end only by its client leaving or by the
    // longest wait.
    base::Event never;
    std::optional<base::Event> Next(uint64_t) override { return never; }
  } svc;
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time apart; what an earlier run left under
  // that name is removed first.
  fs::path dir = fs::temp_directory_path() / ("stavel-http-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::string path = (dir / "s.sock").string();
  auto l = ipc::ListenAt(path);
  ASSERT_TRUE(l) << l.error().Text();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Serve holds its thread until ctx is cancelled. The 60 s limit is far beyond the times used
  // below, so it cannot be what ends the first poll.
  std::thread t(
      [&, ctx = ctx] { (void)httpserver::Serve(ctx, *l, Handler(svc, HandlerOptions{60s})); });

  auto req = [&](std::string target, std::chrono::milliseconds timeout) {
    base::http::Request r;
    r.method = "GET";
    r.url = "http://staveld" + target;
    r.unixSocket = path;
    r.timeout = timeout;
    return base::http::Do(base::Context(), r);
  };
  auto poll = req("/v1/status?after=5", 300ms);
  EXPECT_FALSE(poll);  // timed out on the client side
  auto st = req("/v1/status", 5s);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->status, 200);
  // The wait ended with its client: the status it answers is built then.
  auto statuses = [&] {
    // The server's threads may be appending to calls at this moment.
    std::lock_guard l(svc.mu);
    return std::count(svc.calls.begin(), svc.calls.end(), "Status");
  };
  // Waits up to 100 times 20 ms, 2 s in all, for the server to notice that the client left. One
  // Status comes from the plain request, the second from the abandoned poll.
  for (int i = 0; i < 100 && statuses() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(statuses(), 2);
  // Cancel first, or join would wait for a server that has no reason to stop. The path is then
  // listened on again below.
  cancel();
  t.join();

  // The longest wait answers the full status.
  auto l2 = ipc::ListenAt(path);
  ASSERT_TRUE(l2) << l2.error().Text();
  auto [ctx2, cancel2] = base::WithCancel(base::Context());
  std::thread t2(
      [&, ctx = ctx2] { (void)httpserver::Serve(ctx, *l2, Handler(svc, HandlerOptions{200ms})); });
  // Nobody leaves this time: the server's 200 ms run out long before the client's 10 s, so the
  // answer comes from the time limit.
  auto late = req("/v1/status?after=5", 10s);
  ASSERT_TRUE(late) << late.error().Text();
  EXPECT_EQ(late->status, 200);
  auto got = ipc::Decode<ipc::Status>(late->body);
  ASSERT_TRUE(got) << late->body;
  EXPECT_EQ(got->Version, 3u);
  cancel2();
  // The server uses svc by reference, so its thread has to end before svc goes out of scope.
  t2.join();
  fs::remove_all(dir);
}

#endif

}  // namespace
}  // namespace stavel::daemon
