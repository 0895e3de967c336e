/*
 * Drives the backend client and checks both sides: the request that leaves it, and the value or
 * error made of the answer. Tests point a client at a local HTTP server with a canned reply, or
 * replace the client's HTTP function. The kinds of failure are kept apart: a refused status gives
 * an Error with a code, 401 gives ErrUnauthorized, an unreadable success gives a text starting
 * with the path, and a broken exchange gives a RequestError. Outside Windows the client also runs
 * against a sandbox backend, where later steps depend on what earlier calls left behind.
 */
#include "internal/api/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/httptest/httptest.h"
#ifndef _WIN32
// The sandbox runner starts python3 through POSIX calls: Linux only.
#include "tests/httptest/sandbox.h"
#endif

namespace stavel::api {
namespace {

using base::Context;
using httptest::JSON;
using httptest::Reply;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr const char* kToken = "tok-s3cret-abc";

// Takes the server's address at the time of the call, so the server must already be running. The
// client keeps no reference to srv; the caller has to keep srv alive while requests are made.
Client clientFor(const httptest::Server& srv) {
  Client c;
  c.Base = srv.URL() + "/api";
  c.Token = [](const Context&) -> base::Result<std::string> { return std::string(kToken); };
  c.UserAgent = "OrvaneStavel/v0.4.3 (windows)";
  return c;
}

// Runs one operation of the client; the error, if any.
using Op = std::function<base::Error(const Client&)>;
// Drops the value and keeps the error, so that operations with different result types fit one Op
// signature. An empty error, which tests as false, stands for success.
template <typename T>
base::Error errOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}
base::Error callMe(const Client& c) { return errOf(c.Me(Context())); }

TEST(Api, EveryRequestCarriesTheHeadersAndPath) {
  // The reply is chosen by method because the operations read different shapes: registration needs
  // an object, deletion is content with 204, and the configuration request accepts any valid JSON
  // text.
  httptest::Server srv([](const httptest::Request& r) {
    if (r.method == "POST") return JSON(201, R"({"id":"d1"})");
    if (r.method == "DELETE") return Reply{.status = 204};
    return JSON(200, "[]");
  });
  Client c = clientFor(srv);
  struct Case {
    std::string method, target;
    bool has_body;
    Op op;
  } cases[] = {
      {"GET", "/api/v1/me", false, callMe},
      {"POST", "/api/v1/me/devices", true,
       [](const Client& c) { return errOf(c.CreateDevice(Context(), "pc", "windows", "i-1")); }},
      {"DELETE", "/api/v1/me/devices/a%2Fb%20c", false,
       [](const Client& c) { return c.DeleteDevice(Context(), "a/b c"); }},
      {"GET",
       std::string("/api/v1/me/devices/a%2Fb%20c/config?format=") + std::string(kConfigFormat),
       false, [](const Client& c) { return errOf(c.CoreConfigs(Context(), "a/b c")); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    size_t before = srv.Count();
    // Me decodes "[]" into an object and fails; the request is what matters here.
    (void)tc.op(c);
    // Must stop the test here: without a new request, back() below would show the previous case's
    // request, or read an empty list in the first case.
    ASSERT_EQ(srv.Count(), before + 1);
    httptest::Request r = srv.Requests().back();
    EXPECT_EQ(r.method, tc.method);
    // The device ID "a/b c" must arrive as the single segment "a%2Fb%20c". An unescaped slash
    // would split it in two and address another path.
    EXPECT_EQ(r.target, tc.target);
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "OrvaneStavel/v0.4.3 (windows)");
    // The header is tied to the body: GET and DELETE go out without a Content-Type, not merely
    // with an empty one.
    EXPECT_EQ(r.HasHeader("Content-Type"), tc.has_body);
    if (tc.has_body) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
  }
}

TEST(Api, CreateDeviceBody) {
  httptest::Server srv([](const httptest::Request&) {
    return JSON(201, R"({"id":"d1","name":"pc","platform":"windows","within_limit":true,
                        "created_at":"2026-12-01T10:00:00Z","last_seen_at":null})");
  });
  Client c = clientFor(srv);
  auto d = c.CreateDevice(Context(), "pc <1>", "windows", "inst-1");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->ID, "d1");
  EXPECT_TRUE(d->WithinLimit);
  EXPECT_FALSE(d->LastSeenAt);
  EXPECT_EQ(srv.Requests().back().body,
            R"({"install_id":"inst-1","name":"pc \u003c1\u003e","platform":"windows"})");

  // An empty install ID is left out of the body altogether; it is not sent as an empty string.
  ASSERT_TRUE(c.CreateDevice(Context(), "pc", "windows", ""));
  EXPECT_EQ(srv.Requests().back().body, R"({"name":"pc","platform":"windows"})");
}

TEST(Api, BaseAddressIsUsedAsItStands) {
  std::string url;
  Client c;
  c.Token = [](const Context&) -> base::Result<std::string> { return std::string("t"); };
  // Stands in for the network: it records the address, answers 204 and lets nothing leave the
  // process, so the built-in address can be tested without being contacted.
  c.HTTP = [&](const Context&, const base::http::Request& r) -> base::Result<base::http::Response> {
    url = r.url;
    EXPECT_EQ(r.maxBody, kMaxBody);
    return base::http::Response{.status = 204};
  };
  // The variable belongs to the whole process. It is cleared first so that a value from the
  // developer's shell can't steer the test, and cleared again below so that later tests don't
  // inherit ours.
  httptest::SetEnv(kBaseEnv, nullptr);
  // DeleteDevice returns a plain Error, so false means success here. For operations that return a
  // Result it is the other way round.
  ASSERT_FALSE(c.DeleteDevice(Context(), "d"));
  EXPECT_EQ(url, std::string(kBuiltinBase) + "/v1/me/devices/d");

  // The same client follows the change, which shows that an empty Base is resolved for each
  // request and not remembered from the first one.
  httptest::SetEnv(kBaseEnv, "http://127.0.0.1:9/x");
  ASSERT_FALSE(c.DeleteDevice(Context(), "d"));
  EXPECT_EQ(url, "http://127.0.0.1:9/x/v1/me/devices/d");
  httptest::SetEnv(kBaseEnv, nullptr);

  // No slash is trimmed or merged: "/api/" followed by "/v1/me" gives "/api//v1/me". Whoever sets
  // Base has to leave the trailing slash off.
  c.Base = "http://127.0.0.1:9/api/";
  ASSERT_FALSE(c.DeleteDevice(Context(), "d"));
  EXPECT_EQ(url, "http://127.0.0.1:9/api//v1/me/devices/d");
}

// The text is the server's message when there is one, otherwise "stavel-api: HTTP", the status and
// the code. A code that is missing, of the wrong type or in an unreadable body is replaced by one
// made from the status: a 502 with an HTML page gives "http_502".
TEST(Api, FailedStatuses) {
  struct Case {
    std::string name;
    Reply reply;
    std::string text, code;
    int status;
  } cases[] = {
      {"409 device limit", JSON(409, R"({"code":"device_limit","message":"too many devices"})"),
       "too many devices", "device_limit", 409},
      {"404 not found", JSON(404, R"({"code":"not_found","message":"no such device"})"),
       "no such device", "not_found", 404},
      {"500 empty", Reply{.status = 500}, "stavel-api: HTTP 500 http_500", "http_500", 500},
      {"502 html", Reply{.status = 502, .body = "<html>bad gateway</html>"},
       "stavel-api: HTTP 502 http_502", "http_502", 502},
      {"400 code only", JSON(400, R"({"code":"bad_request"})"), "stavel-api: HTTP 400 bad_request",
       "bad_request", 400},
      {"403 wrong types", JSON(403, R"({"code":7,"message":["x"]})"),
       "stavel-api: HTTP 403 http_403", "http_403", 403},
      {"503 truncated json", JSON(503, R"({"code":"maint)"), "stavel-api: HTTP 503 http_503",
       "http_503", 503},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    httptest::Server srv([&](const httptest::Request&) { return tc.reply; });
    base::Error err = callMe(clientFor(srv));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), tc.text);
    const Error* e = base::As<Error>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, tc.status);
    EXPECT_EQ(e->Code, tc.code);
    EXPECT_TRUE(IsCode(err, tc.code));
    // The code has to be found through wrapping as well, since callers add their own context with
    // %w before the error is examined.
    EXPECT_TRUE(IsCode(base::Errorf("connect: %w", err), tc.code));
    // Codes are compared whole: "device_limitx" must not match an error whose code is
    // "device_limit".
    EXPECT_FALSE(IsCode(err, tc.code + "x"));
    EXPECT_FALSE(base::Is(err, ErrUnauthorized));
  }
  // The code is a field of Error, not a matter of text: a plain error that happens to read
  // "device_limit" doesn't count, and neither does an empty error.
  EXPECT_FALSE(IsCode(base::Error::New("device_limit"), "device_limit"));
  EXPECT_FALSE(IsCode(base::Error(), "device_limit"));
}

TEST(Api, UnauthorizedWhateverTheBody) {
  // The status alone decides. The second body carries a well-formed code, yet the result must stay
  // ErrUnauthorized and must not answer to IsCode, or a lost session would be taken for a full
  // device list.
  for (std::string body : {"", R"({"code":"device_limit","message":"x"})", "garbage"}) {
    httptest::Server srv([&](const httptest::Request&) { return JSON(401, body); });
    base::Error err = callMe(clientFor(srv));
    EXPECT_TRUE(base::Is(err, ErrUnauthorized)) << body;
    EXPECT_EQ(err.Text(), "stavel-api: unauthorized");
    EXPECT_FALSE(IsCode(err, "device_limit"));
    EXPECT_TRUE(base::Is(base::Errorf("me: %w", err), ErrUnauthorized));
  }
}

TEST(Api, EmptySuccessLeavesTheRecordEmpty) {
  // 204 and a 200 without a body are treated alike: both succeed, and no attempt to decode the
  // missing body turns into an error.
  for (Reply rep : {Reply{.status = 204}, Reply{.status = 200}}) {
    httptest::Server srv([&](const httptest::Request&) { return rep; });
    Client c = clientFor(srv);
    auto me = c.Me(Context());
    ASSERT_TRUE(me) << me.error().Text();
    EXPECT_EQ(me->AccountID, "");
    EXPECT_TRUE(me->Devices.empty());
    auto d = c.CreateDevice(Context(), "pc", "windows", "");
    ASSERT_TRUE(d);
    // Success therefore doesn't prove that a record came back. A caller that needs the ID has to
    // look whether it is empty.
    EXPECT_EQ(d->ID, "");
    auto cfg = c.CoreConfigs(Context(), "d1");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(*cfg, "");
  }
}

// The cases cover broken syntax, wrong types and leftovers. A device limit of 2.5 is refused, not
// rounded to 2, and a second object after a complete first one spoils the whole answer.
TEST(Api, UndecodableSuccess) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"syntax", R"({"account_id": )"},
      {"not json", "<html>ok</html>"},
      {"wrong type", R"({"account_id": 5})"},
      {"devices not a list", R"({"devices": {"id": "x"}})"},
      {"traffic limit not a number", R"({"access": {"traffic": {"limit": "lots"}}})"},
      {"device limit fraction", R"({"access": {"device_limit": 2.5}})"},
      {"bad time", R"({"access": {"expires_at": "tomorrow"}})"},
      {"trailing data", R"({"account_id": "a"} {"account_id": "b"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    httptest::Server srv([&](const httptest::Request&) { return JSON(200, tc.body); });
    base::Error err = callMe(clientFor(srv));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), StartsWith("stavel-api /v1/me: "));
    // The status was a success, so there is no Error with a code in the chain. Code that looks
    // only for IsCode doesn't see these failures.
    EXPECT_EQ(base::As<Error>(err), nullptr);
  }
  // The configuration is handed on as raw text, but its syntax is still checked first. The prefix
  // names the full target with the escaped ID and the query.
  httptest::Server srv([](const httptest::Request&) { return JSON(200, "[{"); });
  auto cfg = clientFor(srv).CoreConfigs(Context(), "d 1");
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Text(),
              StartsWith(std::string("stavel-api /v1/me/devices/d%201/config?format=") +
                         std::string(kConfigFormat) + ": "));
}

// "Account_ID" and the second device's "ID" show that member names match without regard to case;
// the "unknown" object shows that extra members are skipped.
TEST(Api, ReadsTheAccount) {
  httptest::Server srv([](const httptest::Request&) {
    return JSON(200, R"({
      "Account_ID": "acc-1", "unknown": {"x": [1, 2]},
      "access": {"active": false, "reason": "traffic_limit", "expires_at": "2027-01-31T00:00:00+03:00",
                 "traffic": {"resets_at": "2027-01-01T00:00:00Z", "up": 5000000000, "down": 7,
                             "limit": null},
                 "device_limit": 3},
      "devices": [{"id": "d1", "name": "pc", "platform": "windows", "up": 1, "down": 2,
                   "last_seen_at": "2026-12-20T08:00:00Z", "created_at": "2026-12-01T10:00:00Z",
                   "within_limit": true},
                  {"ID": "d2", "within_limit": false}],
      "grants": [{"source": "shop", "tier_name": "Plus", "live": true, "expires_at": null},
                 {"source": "promo", "live": false}]
    })");
  });
  auto me = clientFor(srv).Me(Context());
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->AccountID, "acc-1");
  EXPECT_FALSE(me->Access.Active);
  EXPECT_EQ(me->Access.Reason, "traffic_limit");
  ASSERT_TRUE(me->Access.ExpiresAt);
  // Midnight at +03:00 is 21:00 UTC on the day before, 2027-01-30, which is 1801342800. Ignoring
  // the offset would give a value 10800 larger.
  EXPECT_EQ(me->Access.ExpiresAt->Unix(), 1801342800);
  // Above 4294967295, so a counter narrowed to 32 bits would fail here.
  EXPECT_EQ(me->Access.Traffic.Up, 5000000000);
  EXPECT_EQ(me->Access.Traffic.Down, 7);
  // null leaves the limit absent, which is not the same as a limit of 0.
  EXPECT_FALSE(me->Access.Traffic.Limit);
  EXPECT_EQ(me->Access.Traffic.ResetsAt.Unix(), 1798761600);
  EXPECT_EQ(me->Access.DeviceLimit, 3);
  ASSERT_EQ(me->Devices.size(), 2u);
  EXPECT_EQ(me->Devices[0].Name, "pc");
  ASSERT_TRUE(me->Devices[0].LastSeenAt);
  EXPECT_TRUE(me->Devices[0].WithinLimit);
  EXPECT_EQ(me->Devices[1].ID, "d2");
  EXPECT_FALSE(me->Devices[1].LastSeenAt);
  // The two times show absence differently: LastSeenAt is optional and stays empty, CreatedAt is a
  // plain time and stays zero.
  EXPECT_TRUE(me->Devices[1].CreatedAt.IsZero());
  ASSERT_EQ(me->Grants.size(), 2u);
  EXPECT_EQ(me->Grants[0].TierName, "Plus");
  EXPECT_TRUE(me->Grants[0].Live);
  EXPECT_FALSE(me->Grants[0].ExpiresAt);
  EXPECT_FALSE(me->Grants[1].Live);
}

TEST(Api, CoreConfigsKeepsTheAnswerAsItCame) {
  const std::string body =
      "[ {\"remarks\": \"A\", \"outbounds\": [{\"tag\":\"proxy\",\"port\":443}]} ]\n";
  httptest::Server srv([&](const httptest::Request&) { return JSON(200, body); });
  auto cfg = clientFor(srv).CoreConfigs(Context(), "d1");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Compared byte for byte, with the odd spacing and the final newline. Parsing the text and
  // writing it out again would lose them.
  EXPECT_EQ(*cfg, body);
}

TEST(Api, OversizedAnswerIsRefusedWithItsSize) {
  // A valid JSON text that only ends after the limit.
  std::string big = "{\"account_id\": \"" + std::string(kMaxBody, 'a') + "\"}";
  httptest::Server srv([&](const httptest::Request&) { return JSON(200, big); });
  Client c = clientFor(srv);
  size_t seen = 0;
  // Wraps the real transport only to note how many body bytes it kept; the exchange itself is
  // unchanged.
  c.HTTP = [&](const Context& ctx, const base::http::Request& r) {
    auto res = base::http::Do(ctx, r);
    if (res) seen = res->body.size();
    return res;
  };
  base::Error err = callMe(c);
  ASSERT_TRUE(err);
  // The size the answer announced, not a parse error at its cut.
  EXPECT_EQ(err.Text(), "stavel-api /v1/me: answer too large: " + std::to_string(big.size()) +
                            " bytes, the limit is " + std::to_string(kMaxBody));
  // The transport kept just the limit, 18 bytes fewer than were sent, so the full size in the
  // message can't have come from counting the body.
  EXPECT_EQ(seen, kMaxBody);

  // A client that ignores the limit is refused all the same, with the size
  // it brought; one that cut the body without a length says what it knows.
  c.HTTP = [&](const Context&, const base::http::Request&) -> base::Result<base::http::Response> {
    return base::http::Response{.status = 200, .body = big};
  };
  err = callMe(c);
  EXPECT_EQ(err.Text(), "stavel-api /v1/me: answer too large: " + std::to_string(big.size()) +
                            " bytes, the limit is " + std::to_string(kMaxBody));
  c.HTTP = [&](const Context&, const base::http::Request&) -> base::Result<base::http::Response> {
    // The body is exactly kMaxBody long, the same length as the accepted answer further down. Only
    // the truncated flag tells the two apart.
    return base::http::Response{
        .status = 200, .body = big.substr(0, kMaxBody), .truncated = true};
  };
  err = callMe(c);
  EXPECT_EQ(err.Text(), "stavel-api /v1/me: answer too large: more than " +
                            std::to_string(kMaxBody) + " bytes, the limit is " +
                            std::to_string(kMaxBody));
  // Exactly at the limit is an answer like any other.
  std::string full = "{\"account_id\": \"" + std::string(kMaxBody - 18, 'a') + "\"}";
  // The 18 are the characters around the filler: 16 up to and including the opening quote of the
  // value, and 2 for the closing quote and brace.
  ASSERT_EQ(full.size(), kMaxBody);
  c.HTTP = [&](const Context&, const base::http::Request&) -> base::Result<base::http::Response> {
    return base::http::Response{.status = 200, .body = full};
  };
  EXPECT_FALSE(callMe(c));
}

TEST(Api, TokenFailureSendsNothing) {
  // Would answer any request with a success, so a request sent in spite of the failed token shows
  // up in the results as well as in the count.
  httptest::Server srv([](const httptest::Request&) { return JSON(200, "{}"); });
  Client c = clientFor(srv);
  const base::Error signedOut = base::Error::Sentinel("signed out");
  c.Token = [&](const Context&) -> base::Result<std::string> {
    return base::Unexpected(signedOut);
  };
  // The token function's error comes back as it is, without a prefix, so that callers can compare
  // it with their own sentinel.
  EXPECT_EQ(callMe(c), signedOut);
  EXPECT_EQ(c.DeleteDevice(Context(), "d"), signedOut);
  EXPECT_EQ(c.CoreConfigs(Context(), "d").error(), signedOut);
  EXPECT_EQ(c.CreateDevice(Context(), "n", "windows", "i").error(), signedOut);
  EXPECT_EQ(srv.Count(), 0u);
}

TEST(Api, TransportFailuresCarryTheRequestError) {
  // The second case announces 100 bytes and brings 14: a short body is a failed exchange, not a
  // JSON error, even though the status line said 200.
  struct Case {
    std::string name;
    Reply reply;
  } cases[] = {
      {"hang up", Reply{.hangup = true}},
      {"truncated body",
       Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"account_id\":"}},
      {"garbage status line", Reply{.raw = "SSH-2.0-OpenSSH\r\n\r\n"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    httptest::Server srv([&](const httptest::Request&) { return tc.reply; });
    base::Error err = callMe(clientFor(srv));
    ASSERT_TRUE(err);
    EXPECT_NE(base::As<base::http::RequestError>(err), nullptr) << err.Text();
    // These texts may end up in logs, so the access token that was sent must not appear in them.
    EXPECT_THAT(err.Text(), Not(HasSubstr(kToken)));
  }

  // Nobody listening.
  std::string url;
  {
    // Lives just long enough to be given a port. Once the block ends nothing listens there, and
    // the client's connection has to fail.
    httptest::Server gone;
    url = gone.URL();
  }
  Client c;
  c.Base = url + "/api";
  c.Token = [](const Context&) -> base::Result<std::string> { return std::string(kToken); };
  base::Error err = callMe(c);
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<base::http::RequestError>(err), nullptr) << err.Text();
  EXPECT_THAT(err.Text(), Not(HasSubstr(kToken)));
}

TEST(Api, RedirectElsewhereDropsTheToken) {
  httptest::Server other(
      [](const httptest::Request&) { return JSON(200, R"({"account_id":"moved"})"); });
  // The handler refers to other, which is declared first so that it outlives this server.
  httptest::Server srv([&](const httptest::Request&) {
    return Reply{.status = 307, .headers = {{"Location", other.URL() + "/api/v1/me"}}};
  });
  auto me = clientFor(srv).Me(Context());
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->AccountID, "moved");
  // Stops the test before Requests()[0] is read from a list that may be empty.
  ASSERT_EQ(other.Count(), 1u);
  EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));
}

TEST(Api, SlowAnswerEndsWithTheContext) {
  httptest::Server srv([](const httptest::Request&) {
    return Reply{.status = 200, .body = "{}", .delay = std::chrono::seconds(5)};
  });
  // The deadline of 200 ms lies far below the server's delay of 5 seconds, so it is the context
  // that has to end the request.
  auto [ctx, cancel] = base::WithTimeout(Context(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto me = clientFor(srv).Me(ctx);
  cancel();
  ASSERT_FALSE(me);
  EXPECT_NE(base::As<base::http::RequestError>(me.error()), nullptr) << me.error().Text();
  // The bound is generous for slow machines, yet below the 5-second delay: waiting for the whole
  // answer would break it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// The same client against the sandbox's backend, signed in through its
// identity server's token endpoint.
#ifndef _WIN32
TEST(ApiSandbox, DeviceRoundTrip) {
  httptest::Sandbox sb;
  ASSERT_TRUE(sb.Start(R"({"account": {"device_limit": 1}})")) << sb.Failure();
  std::string token = sb.AccessToken();
  ASSERT_FALSE(token.empty());
  Client c;
  c.Base = sb.URL() + "/api";
  // Captures token by reference, so assigning to the variable later changes what this same client
  // sends.
  c.Token = [&](const Context&) -> base::Result<std::string> { return token; };

  auto dev = c.CreateDevice(Context(), "pc", "windows", "inst-1");
  ASSERT_TRUE(dev) << dev.error().Text();
  EXPECT_TRUE(dev->WithinLimit);
  // The account was started with a limit of 1 and "inst-1" holds that place, so another install ID
  // is refused by code.
  auto again = c.CreateDevice(Context(), "pc2", "windows", "inst-2");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsCode(again.error(), "device_limit"));

  auto me = c.Me(Context());
  ASSERT_TRUE(me) << me.error().Text();
  ASSERT_EQ(me->Devices.size(), 1u);
  EXPECT_EQ(me->Devices[0].ID, dev->ID);
  EXPECT_EQ(me->Access.DeviceLimit, 1);

  auto cfg = c.CoreConfigs(Context(), dev->ID);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_THAT(*cfg, HasSubstr("\"outbounds\""));

  EXPECT_FALSE(c.DeleteDevice(Context(), dev->ID));
  // Deleting twice is not a silent success: the second call reports not_found, and a caller for
  // whom "already gone" is fine has to accept that code.
  base::Error gone = c.DeleteDevice(Context(), dev->ID);
  EXPECT_TRUE(IsCode(gone, "not_found")) << gone.Text();

  token = "expired-or-made-up";
  EXPECT_TRUE(base::Is(c.Me(Context()).error(), ErrUnauthorized));
}

TEST(ApiSandbox, ScenarioFaults) {
  httptest::Sandbox sb;
  ASSERT_TRUE(sb.Start("{}")) << sb.Failure();
  std::string token = sb.AccessToken();
  Client c;
  c.Base = sb.URL() + "/api";
  c.Token = [&](const Context&) -> base::Result<std::string> { return token; };
  // The faults are used in turn, once each: the first call gets an empty 500, the second a 200
  // whose JSON breaks off after {"access": [, and the third reaches the real backend again.
  ASSERT_TRUE(
      sb.Post("/_faults",
              R"([{"method": "GET", "path": "/api/v1/me", "status": 500, "body": "", "times": 1},
                                      {"path": "/api/v1/me", "status": 200, "body": "{\"access\": [", "times": 1}])"));
  base::Error err = callMe(c);
  EXPECT_EQ(err.Text(), "stavel-api: HTTP 500 http_500");
  err = callMe(c);
  EXPECT_THAT(err.Text(), StartsWith("stavel-api /v1/me: "));
  EXPECT_FALSE(callMe(c)) << "faults are used up";
}

#endif

}  // namespace
}  // namespace stavel::api
