/*
 * Sends authenticated requests to the backend and turns the answers into typed records or errors.
 * The public Client methods build a path, and a JSON body where one is sent, and hand them to do_,
 * which gets a token, makes the exchange and sorts the outcome by size and then by status. A
 * decoder passed as a callback fills a local of the calling method while do_ runs; for records it
 * goes through the FromJson overloads.
 */
#include "internal/api/api.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace stavel::api {

namespace http = base::http;

const base::Error ErrUnauthorized = base::Error::Sentinel("stavel-api: unauthorized");

std::string DefaultBase() {
  std::string v = base::Getenv(kBaseEnv);
  return v.empty() ? std::string(kBuiltinBase) : v;
}

std::string Error::Text() const {
  if (!Message.empty()) return Message;
  return base::Sprintf("stavel-api: HTTP %d %s", Status, Code);
}

// A 401 never matches, whatever its body said, because do_ returns ErrUnauthorized for it without
// building an api::Error.
bool IsCode(const base::Error& err, std::string_view code) {
  const Error* e = base::As<Error>(err);
  return e != nullptr && e->Code == code;
}

namespace {

// Reads a whole number that may be null or absent (both mean none).
std::function<base::Error(const base::Json&)> optInt(std::string_view key,
                                                     std::optional<int64_t>& out) {
  return [key, &out](const base::Json& v) -> base::Error {
    // A non-negative integer may be held unsigned and exceed int64_t: 9223372036854775808 would
    // turn negative in the conversion, so it takes the error path, as do fractions and strings.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      out = v.get<int64_t>();
      return {};
    }
    return base::Errorf("json: cannot read %s of %q as a whole number", base::JsonTypeName(v), key);
  };
}

template <typename T>
base::Error readList(const base::Json& j, std::vector<T>& out) {
  // Filled apart from the list, so an element that fails to read is not appended half done.
  T v{};
  if (auto err = FromJson(j, v)) return err;
  out.push_back(std::move(v));
  return {};
}

}  // namespace

base::Error FromJson(const base::Json& j, Traffic& out) {
  base::ObjectReader r(j, "traffic");
  r.Time("resets_at", out.ResetsAt)
      .Int("up", out.Up)
      .Int("down", out.Down)
      .Any("limit", optInt("limit", out.Limit));
  return r.err();
}

base::Error FromJson(const base::Json& j, Access& out) {
  base::ObjectReader r(j, "access");
  r.Bool("active", out.Active)
      .Str("reason", out.Reason)
      .OptTime("expires_at", out.ExpiresAt)
      .Any("traffic", [&](const base::Json& v) { return FromJson(v, out.Traffic); })
      .Any("device_limit", optInt("device_limit", out.DeviceLimit));
  return r.err();
}

base::Error FromJson(const base::Json& j, Grant& out) {
  base::ObjectReader r(j, "grant");
  r.Str("source", out.Source)
      .Str("tier_name", out.TierName)
      .Bool("live", out.Live)
      .OptTime("expires_at", out.ExpiresAt);
  return r.err();
}

base::Error FromJson(const base::Json& j, Device& out) {
  base::ObjectReader r(j, "device");
  r.Str("id", out.ID)
      .Str("name", out.Name)
      .Str("platform", out.Platform)
      .Int("up", out.Up)
      .Int("down", out.Down)
      .OptTime("last_seen_at", out.LastSeenAt)
      .Time("created_at", out.CreatedAt)
      .Bool("within_limit", out.WithinLimit);
  return r.err();
}

base::Error FromJson(const base::Json& j, Me& out) {
  base::ObjectReader r(j, "me");
  // Elements are appended to whatever the lists already hold, so out should start empty, as it
  // does in Client::Me.
  r.Str("account_id", out.AccountID)
      .Any("access", [&](const base::Json& v) { return FromJson(v, out.Access); })
      .List("devices", [&](const base::Json& v) { return readList(v, out.Devices); })
      .List("grants", [&](const base::Json& v) { return readList(v, out.Grants); });
  return r.err();
}

namespace {

// The Content-Length the answer announced, when it did.
std::optional<uint64_t> contentLength(const http::Headers& h) {
  for (const auto& [k, v] : h) {
    if (!base::EqualFold(k, "Content-Length")) continue;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number parser stops at the first character that is not a digit, so "12x" yields 12 with
    // end short of the value; such a header is passed over and the search goes on.
    if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) return n;
  }
  return std::nullopt;
}

// Parses body and reads one record of type T from it.
template <typename T>
base::Error decodeInto(std::string_view body, T& out) {
  auto j = base::ParseJson(body);
  if (!j) return j.error();
  return FromJson(*j, out);
}

}  // namespace

base::Error Client::do_(const base::Context& ctx, std::string_view method, const std::string& path,
                        const base::Json* body,
                        const std::function<base::Error(std::string_view)>& decode,
                        http::Headers* headers) const {
  if (!Token) return base::Error::New("stavel-api: no token source");
  auto token = Token(ctx);
  if (!token) return token.error();

  http::Request req;
  req.method = std::string(method);
  if (body != nullptr) req.body = base::DumpJson(*body);
  // The paths passed in start with a slash, so a base that ends in one gives a double slash.
  req.url = (Base.empty() ? DefaultBase() : Base) + path;
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  req.headers.emplace_back("Accept", "application/json");
  if (!UserAgent.empty()) req.headers.emplace_back("User-Agent", UserAgent);
  if (body != nullptr) req.headers.emplace_back("Content-Type", "application/json");
  req.maxBody = kMaxBody;
  req.followRedirects = true;

  base::Result<http::Response> res;
  if (HTTP) {
    res = HTTP(ctx, req);
  } else {
    req.timeout = kTimeout;
    res = http::Do(ctx, req);
  }
  if (!res) return res.error();
  http::Response& resp = *res;
  if (headers != nullptr) *headers = resp.headers;
  // An answer cut at the limit would only fail to decode somewhere in its
  // last megabyte; say what is wrong with it. A custom client may not honour
  // the limit, so the check is ours either way.
  if (resp.truncated || resp.body.size() > kMaxBody) {
    // Names the best size known: the bytes received if they exceed the limit, else an announced
    // length above it, else only the limit. A truncated answer that announced 10485760 is reported
    // with that number.
    std::string size;
    if (resp.body.size() > kMaxBody) {
      size = std::to_string(resp.body.size()) + " bytes";
    } else if (auto n = contentLength(resp.headers); n && *n > kMaxBody) {
      size = std::to_string(*n) + " bytes";
    } else {
      size = "more than " + std::to_string(kMaxBody) + " bytes";
    }
    return base::Errorf("stavel-api %s: answer too large: %s, the limit is %d", path, size,
                        kMaxBody);
  }

  // Status is looked at only after the size check, so an oversized 401 is reported as too large
  // and not as ErrUnauthorized.
  if (resp.status == 401) return ErrUnauthorized;
  if (resp.status < 400) {
    // An empty body skips the decoder and still counts as success, leaving the caller's result at
    // its defaults.
    if (decode && !resp.body.empty()) {
      if (auto err = decode(resp.body)) return base::Errorf("stavel-api %s: %w", path, err);
    }
    return {};
  }
  Error e;
  e.Status = static_cast<int>(resp.status);
  // The error body is a courtesy: whatever part of it is readable is used.
  if (auto j = base::ParseJson(resp.body); j && j->is_object()) {
    // Code and message are checked separately: a numeric code beside a text message keeps the
    // message and gets the fallback code below.
    if (const base::Json* c = base::Member(*j, "code"); c && c->is_string())
      e.Code = c->get<std::string>();
    if (const base::Json* m = base::Member(*j, "message"); m && m->is_string())
      e.Message = m->get<std::string>();
  }
  // Must come before Text, which may print the code: a 502 with an HTML body becomes "stavel-api:
  // HTTP 502 http_502".
  if (e.Code.empty()) e.Code = "http_" + std::to_string(e.Status);
  // Made in its own statement because arguments of one call have no fixed order, and e is moved
  // from in the next.
  std::string text = e.Text();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Result<Me> Client::Me(const base::Context& ctx) const {
  // Inside the class, Me names this method, so the record type needs its namespace.
  api::Me out;
  auto err =
      do_(ctx, "GET", "/v1/me", nullptr, [&](std::string_view b) { return decodeInto(b, out); });
  if (err) return base::Unexpected(err);
  return out;
}

base::Result<Device> Client::CreateDevice(const base::Context& ctx, std::string_view name,
                                          std::string_view platform,
                                          std::string_view install_id) const {
  base::Json body = base::Json::object();
  body["name"] = std::string(name);
  body["platform"] = std::string(platform);
  if (!install_id.empty()) body["install_id"] = std::string(install_id);
  Device out;
  auto err = do_(ctx, "POST", "/v1/me/devices", &body,
                 [&](std::string_view b) { return decodeInto(b, out); });
  if (err) return base::Unexpected(err);
  return out;
}

base::Error Client::DeleteDevice(const base::Context& ctx, std::string_view device_id) const {
  // The id is escaped so that a slash in it does not add a path segment. With no decoder, the body
  // of a successful answer is ignored.
  return do_(ctx, "DELETE", "/v1/me/devices/" + http::PathEscape(device_id), nullptr, nullptr);
}

base::Result<std::string> Client::CoreConfigs(const base::Context& ctx,
                                              std::string_view device_id) const {
  std::string path = "/v1/me/devices/" + http::PathEscape(device_id) +
                     "/config?format=" + http::QueryEscape(kConfigFormat);
  std::string out;
  auto err = do_(ctx, "GET", path, nullptr, [&](std::string_view b) -> base::Error {
    // Kept as it came; only checked to be one JSON value.
    auto j = base::ParseJson(b);
    if (!j) return j.error();
    // The view points into the response held by do_, which is gone once do_ returns, so the text
    // is copied, and only after it has parsed.
    out = std::string(b);
    return {};
  });
  if (err) return base::Unexpected(err);
  return out;
}

}  // namespace stavel::api
