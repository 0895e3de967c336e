#include "apps/apps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/httptest/httptest.h"

namespace stavel::apps {
namespace {

using base::Context;
using httptest::JSON;
using httptest::Reply;
using testing::HasSubstr;
using testing::StartsWith;

const char* kRelease = R"({"version_code": 5000, "version_name": "v0.5.0", "channel": "stable",
  "changelog": "Быстрее", "published_at": "2026-12-20T10:00:00Z", "mandatory": true,
  "artifacts": [{"id": "a1", "kind": "zip", "arch": "amd64", "variant": "", "file_name": "s.zip",
                 "sha256": "ab", "size_bytes": 123, "signature": "", "url": "https://x.example/s.zip"}]})";

Config configFor(const httptest::Server& srv) {
  Config c;
  c.Identifier = "ru.orvane.stavel";
  c.Version = "0.4.3";
  c.BaseURL = srv.URL() + "/api";
  return c;
}

TEST(Apps, DefaultsAndAddress) {
  httptest::SetEnv(kBaseURLEnv, nullptr);
  Client d = New(Config{});
  EXPECT_EQ(d.config().Platform, "windows");
  EXPECT_EQ(d.config().Arch, "amd64");
  EXPECT_EQ(d.config().Channel, "stable");
  EXPECT_EQ(d.config().BaseURL, kBuiltinBaseURL);
  EXPECT_EQ(d.config().UserAgent, "orvane-apps-kit");
  EXPECT_TRUE(d.config().HTTPClient);
  httptest::SetEnv(kBaseURLEnv, "http://127.0.0.1:9/cat/");
  EXPECT_EQ(New(Config{}).config().BaseURL, "http://127.0.0.1:9/cat");
  httptest::SetEnv(kBaseURLEnv, nullptr);

  httptest::Server srv([](const httptest::Request&) { return Reply{.status = 204}; });
  Config c = configFor(srv);
  c.BaseURL += "///";
  c.Platform = "win dows/x";
  c.Identifier = "ru.orvane/stavel";
  c.Kinds = {"deb", "tar.gz", "zip"};
  c.Channel = "beta 1";
  auto u = New(c).Check(Context());
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_FALSE(*u);
  httptest::Request r = srv.Requests().back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target,
            "/api/v1/updates/win%20dows%2Fx/ru.orvane%2Fstavel"
            "?arch=amd64&channel=beta+1&kind=deb%2Ctar.gz%2Czip&version=0.4.3");
  EXPECT_EQ(r.Header("User-Agent"), "orvane-apps-kit");
  EXPECT_EQ(r.Header("Accept"), "application/json");

  c.Kinds.clear();
  ASSERT_TRUE(New(c).Check(Context()));
  EXPECT_EQ(srv.Requests().back().Query(), "arch=amd64&channel=beta+1&version=0.4.3");
}

TEST(Apps, VersionCode) {
  EXPECT_EQ(versionCode("v1.2.3").value(), (1 * 1000 + 2) * 1000 + 3);
  EXPECT_EQ(versionCode(" 999.0.10\n").value(), 999000010);
  EXPECT_EQ(versionCode("0.0.0").value(), 0);
  struct Case {
    std::string in, text;
  } bad[] = {
      {"1.2.3.4", "apps: version \"1.2.3.4\" is not MAJOR.MINOR.PATCH"},
      {"1.2", "apps: version \"1.2\" is not MAJOR.MINOR.PATCH"},
      {"dev", "apps: version \"dev\" is not MAJOR.MINOR.PATCH"},
      {"1.02.3", "apps: version \"1.02.3\" is not MAJOR.MINOR.PATCH (each 0–999)"},
      {"1.2.1000", "apps: version \"1.2.1000\" is not MAJOR.MINOR.PATCH (each 0–999)"},
      {"1..3", "apps: version \"1..3\" is not MAJOR.MINOR.PATCH (each 0–999)"},
      {"1.-2.3", "apps: version \"1.-2.3\" is not MAJOR.MINOR.PATCH (each 0–999)"},
      {"vv1.2.3", "apps: version \"vv1.2.3\" is not MAJOR.MINOR.PATCH (each 0–999)"},
  };
  for (const Case& tc : bad) {
    auto r = versionCode(tc.in);
    ASSERT_FALSE(r) << tc.in;
    EXPECT_EQ(r.error().Text(), tc.text);
  }
}

TEST(Apps, BadVersionSendsNothing) {
  httptest::Server srv([](const httptest::Request&) { return Reply{.status = 204}; });
  Config c = configFor(srv);
  c.Version = "dev";
  auto u = New(c).Check(Context());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "apps: version \"dev\" is not MAJOR.MINOR.PATCH");
  EXPECT_EQ(srv.Count(), 0u);
}

TEST(Apps, ReadsARelease) {
  httptest::Server srv([](const httptest::Request&) {
    return JSON(200, std::string(kRelease) + "\n{\"trailing\": ");
  });
  auto u = New(configFor(srv)).Check(Context());
  ASSERT_TRUE(u) << u.error().Text();
  ASSERT_TRUE(*u);
  EXPECT_EQ((*u)->VersionCode, 5000);
  EXPECT_EQ((*u)->Version, "v0.5.0");
  EXPECT_EQ((*u)->Changelog, "Быстрее");
  EXPECT_TRUE((*u)->Mandatory);
  EXPECT_EQ((*u)->PublishedAt.Unix(), 1797760800);
  ASSERT_EQ((*u)->Artifacts.size(), 1u);
  EXPECT_EQ((*u)->Artifacts[0].Size, 123);
  EXPECT_EQ((*u)->Artifacts[0].FileName, "s.zip");
}

TEST(Apps, Answers) {
  // What the error carries beside its text.
  enum Carries { Text, NotFound, Record, Transport };
  struct Case {
    std::string name;
    Reply reply;
    std::string text;  // prefix of the error text
    Carries carries = Text;
  } cases[] = {
      {"404", JSON(404, R"({"code":"x","message":"y"})"), "apps: package not found", NotFound},
      {"503 with code", JSON(503, R"({"code":"maintenance","message":"back soon"})"),
       "apps: 503 maintenance: back soon", Record},
      {"503 empty", Reply{.status = 503}, "apps: HTTP 503"},
      {"500 html", Reply{.status = 500, .body = "<h1>oops</h1>"}, "apps: HTTP 500"},
      {"429 code without message", JSON(429, R"({"code":"slow_down"})"), "apps: 429 slow_down: "},
      {"301 unexpected", Reply{.status = 301}, "apps: HTTP 301"},
      {"304 unexpected", Reply{.status = 304}, "apps: HTTP 304"},
      {"200 empty", Reply{.status = 200}, "apps: check: bad answer: EOF"},
      {"200 malformed", JSON(200, R"({"version_name": )"), "apps: check: bad answer: "},
      {"200 wrong type", JSON(200, R"({"version_name": 5, "artifacts": [{}]})"),
       "apps: check: bad answer: "},
      {"200 no files", JSON(200, R"({"version_name": "0.5.0", "artifacts": []})"),
       "apps: check: update without files"},
      {"200 null", JSON(200, "null"), "apps: check: update without files"},
      {"200 oversized", JSON(200, "[\"" + std::string(kMaxAnswer, 'a') + "\"]"),
       "apps: check: bad answer: "},
      {"hang up", Reply{.hangup = true}, "apps: check: Get \"", Transport},
      {"truncated",
       Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"version_name\":"},
       "apps: check: Get \"", Transport},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    httptest::Server srv([&](const httptest::Request&) { return tc.reply; });
    auto u = New(configFor(srv)).Check(Context());
    ASSERT_FALSE(u);
    EXPECT_THAT(u.error().Text(), StartsWith(tc.text));
    EXPECT_EQ(base::Is(u.error(), ErrNotFound), tc.carries == NotFound);
    EXPECT_EQ(base::As<base::http::RequestError>(u.error()) != nullptr, tc.carries == Transport);
    const Error* e = base::As<Error>(u.error());
    if (tc.carries == Record) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Status, 503);
      EXPECT_EQ(e->Code, "maintenance");
      EXPECT_EQ(e->Message, "back soon");
    }
  }
}

TEST(Apps, OversizedErrorBodyIsIgnored) {
  // The code sits beyond the first 64 KiB, so the cut body does not decode.
  std::string body = "{\"pad\": \"" + std::string(kMaxError, ' ') + "\", \"code\": \"late\"}";
  httptest::Server srv([&](const httptest::Request&) { return JSON(502, body); });
  auto u = New(configFor(srv)).Check(Context());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "apps: HTTP 502");
}

TEST(Apps, CallerContextBoundsTheCheck) {
  httptest::Server srv([](const httptest::Request&) {
    return Reply{.status = 204, .delay = std::chrono::seconds(5)};
  });
  auto [ctx, cancel] = base::WithTimeout(Context(), std::chrono::milliseconds(200));
  auto u = New(configFor(srv)).Check(ctx);
  cancel();
  ASSERT_FALSE(u);
  EXPECT_THAT(u.error().Text(), StartsWith("apps: check: "));
  EXPECT_NE(base::As<base::http::RequestError>(u.error()), nullptr);
}

}  // namespace
}  // namespace stavel::apps
