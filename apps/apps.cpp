#include "apps/apps.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace stavel::apps {

namespace http = base::http;

const base::Error ErrNotFound = base::Error::Sentinel("apps: package not found");

std::string DefaultBaseURL() {
  std::string v = base::Getenv(kBaseURLEnv);
  return v.empty() ? std::string(kBuiltinBaseURL) : v;
}

std::string Error::Text() const {
  if (!Code.empty()) return base::Sprintf("apps: %d %s: %s", Status, Code, Message);
  return base::Sprintf("apps: HTTP %d", Status);
}

base::Error FromJson(const base::Json& j, Artifact& out) {
  base::ObjectReader r(j, "artifact");
  r.Str("id", out.ID)
      .Str("kind", out.Kind)
      .Str("arch", out.Arch)
      .Str("variant", out.Variant)
      .Str("file_name", out.FileName)
      .Str("sha256", out.SHA256)
      .Int("size_bytes", out.Size)
      .Str("signature", out.Signature)
      .Str("url", out.URL);
  return r.err();
}

base::Error FromJson(const base::Json& j, Update& out) {
  base::ObjectReader r(j, "update");
  r.Int("version_code", out.VersionCode)
      .Str("version_name", out.Version)
      .Str("channel", out.Channel)
      .Str("changelog", out.Changelog)
      .Time("published_at", out.PublishedAt)
      .Bool("mandatory", out.Mandatory)
      .List("artifacts", [&](const base::Json& v) -> base::Error {
        Artifact a;
        if (auto err = FromJson(v, a)) return err;
        out.Artifacts.push_back(std::move(a));
        return {};
      });
  return r.err();
}

Client::Client(Config c) : cfg(std::move(c)) {}

Client New(Config cfg) {
  if (cfg.Platform.empty()) cfg.Platform = "windows";
  if (cfg.Arch.empty()) cfg.Arch = "amd64";
  if (cfg.Channel.empty()) cfg.Channel = "stable";
  if (cfg.BaseURL.empty()) cfg.BaseURL = DefaultBaseURL();
  while (!cfg.BaseURL.empty() && cfg.BaseURL.back() == '/') cfg.BaseURL.pop_back();
  if (!cfg.HTTPClient)
    cfg.HTTPClient = [](const base::Context& ctx, const http::Request& req) {
      return http::Do(ctx, req);
    };
  if (cfg.UserAgent.empty()) cfg.UserAgent = "orvane-apps-kit";
  return Client(std::move(cfg));
}

base::Result<int64_t> versionCode(std::string_view version) {
  std::string_view v = base::TrimUnicodeSpace(version);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<std::string> parts = base::Split(v, ".");
  if (parts.size() != 3)
    return base::Unexpected(base::Errorf("apps: version %q is not MAJOR.MINOR.PATCH", version));
  int64_t code = 0;
  for (const std::string& p : parts) {
    bool ok = !p.empty() && p.size() <= 3 && !(p.size() > 1 && p[0] == '0') &&
              std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ok)
      return base::Unexpected(
          base::Errorf("apps: version %q is not MAJOR.MINOR.PATCH (each 0–999)", version));
    code = code * 1000 + std::stoi(p);
  }
  return code;
}

base::Result<std::optional<Update>> Client::Check(const base::Context& ctx) const {
  if (auto code = versionCode(cfg.Version); !code) return base::Unexpected(code.error());

  // Members in key order, as a form query is written.
  std::map<std::string, std::string> q{
      {"arch", cfg.Arch}, {"channel", cfg.Channel}, {"version", cfg.Version}};
  if (!cfg.Kinds.empty()) q["kind"] = base::Join(cfg.Kinds, ",");
  std::string query;
  for (const auto& [k, v] : q) {
    if (!query.empty()) query += '&';
    query += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }

  http::Request req;
  req.method = "GET";
  req.url = base::Sprintf("%s/v1/updates/%s/%s?%s", cfg.BaseURL, http::PathEscape(cfg.Platform),
                          http::PathEscape(cfg.Identifier), query);
  req.headers = {{"User-Agent", cfg.UserAgent}, {"Accept", "application/json"}};
  req.maxBody = kMaxAnswer;
  req.followRedirects = true;

  auto [cctx, cancel] = base::WithTimeout(ctx, kTimeout);
  auto res = cfg.HTTPClient(cctx, req);
  cancel();
  if (!res) return base::Unexpected(base::Errorf("apps: check: %w", res.error()));
  std::string_view body = res->body;

  switch (res->status) {
    case 200: {
      if (body.size() > kMaxAnswer) body = body.substr(0, kMaxAnswer);
      auto j = base::ParseFirstJson(body);
      Update u;
      base::Error err = j ? FromJson(*j, u) : j.error();
      if (err) return base::Unexpected(base::Errorf("apps: check: bad answer: %w", err));
      if (u.Artifacts.empty())
        return base::Unexpected(base::Error::New("apps: check: update without files"));
      return std::optional<Update>(std::move(u));
    }
    case 204:
      return std::optional<Update>();
    case 404:
      return base::Unexpected(ErrNotFound);
    default: {
      Error e;
      e.Status = static_cast<int>(res->status);
      if (body.size() > kMaxError) body = body.substr(0, kMaxError);
      if (auto j = base::ParseFirstJson(body); j && j->is_object()) {
        if (const base::Json* c = base::Member(*j, "code"); c && c->is_string())
          e.Code = c->get<std::string>();
        if (const base::Json* m = base::Member(*j, "message"); m && m->is_string())
          e.Message = m->get<std::string>();
      }
      std::string text = e.Text();
      return base::Unexpected(base::Error::WithPayload(std::move(text), std::move(e)));
    }
  }
}

}  // namespace stavel::apps
