#include "internal/daemon/http.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <functional>
#include <vector>

#include "internal/base/json.h"
#include "internal/daemon/errors.h"

namespace stavel::daemon {

namespace {

constexpr const char* kJSON = "application/json; charset=utf-8";

ipc::Response json(int status, std::string body) {
  return ipc::Response{status, kJSON, std::move(body)};
}

// Go's strconv.ParseUint(s, 10, 64): decimal digits only, no sign, no blanks.
std::optional<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads the request body as one JSON value into a record; on failure the
// answer to give instead of calling the operation.
std::optional<ipc::Response> readBody(const ipc::Request& r,
                                      const std::function<base::Error(const base::Json&)>& read) {
  base::Error err;
  if (r.body_too_large) {
    err = base::Error::New("http: request body too large");
  } else if (auto j = base::ParseFirstJson(r.body); !j) {
    err = j.error();
  } else {
    err = read(*j);
  }
  if (!err) return std::nullopt;
  return problem(ipc::ProblemError("invalid_json", err.text()));
}

struct route {
  std::string method;
  std::string path;
  std::function<ipc::Response(ipc::Request&)> fn;
};

std::vector<route> routes(Service& s, HandlerOptions o) {
  return {
      {"GET", "/v1/status",
       [&s, o](ipc::Request& r) {
         auto after = parseUint(r.Query("after").value_or(""));
         ipc::Status st = after ? s.Wait(r.ctx, *after, o.longest) : s.Status();
         return json(200, ipc::Encode(st));
       }},
      {"POST", "/v1/login",
       [&s](ipc::Request& r) {
         // The sign-in's wait outlives this request; BeginLogin detaches it.
         auto url = s.BeginLogin(r.ctx);
         if (!url) return problem(url.error());
         base::OrderedJson j = base::OrderedJson::object();
         j["url"] = *url;
         return json(200, base::DumpJson(j));
       }},
      {"DELETE", "/v1/login",
       [&s](ipc::Request&) {
         s.CancelLogin();
         return reply({});
       }},
      {"POST", "/v1/login/paste",
       [&s](ipc::Request& r) {
         std::string address;
         auto read = [&](const base::Json& j) {
           return base::ObjectReader(j, "paste").Str("address", address).err();
         };
         if (auto bad = readBody(r, read)) return *bad;
         return reply(s.PasteLogin(r.ctx, address));
       }},
      {"POST", "/v1/logout",
       [&s](ipc::Request& r) {
         bool forget = r.Query("forget").value_or("") == "true";
         return reply(s.Logout(r.ctx, forget));
       }},
      {"POST", "/v1/connect",
       [&s](ipc::Request& r) {
         // A connect runs to its end even when its client leaves; the core
         // object still ends it when the service stops.
         return reply(s.Connect(base::WithoutCancel(r.ctx)));
       }},
      {"POST", "/v1/disconnect", [&s](ipc::Request&) { return reply(s.Disconnect()); }},
      {"POST", "/v1/refresh",
       [&s](ipc::Request& r) { return reply(s.Refresh(base::WithoutCancel(r.ctx))); }},
      {"POST", "/v1/update/check", [&s](ipc::Request& r) { return reply(s.CheckUpdate(r.ctx)); }},
      {"POST", "/v1/update/install", [&s](ipc::Request&) { return reply(s.InstallUpdate()); }},
      {"PUT", "/v1/settings",
       [&s](ipc::Request& r) {
         ipc::Settings in;
         if (auto bad = readBody(r, [&](const base::Json& j) { return ipc::FromJson(j, in); }))
           return *bad;
         return reply(s.Update(std::move(in.Selected), in.AutoConnect, std::move(in.Routing)));
       }},
  };
}

ipc::Response notFound() { return ipc::Response{404, "text/plain", "404 page not found"}; }

}  // namespace

int problemStatus(std::string_view code) { return problemStatusOf(code); }

std::optional<ipc::Response> allowed(const ipc::Request&) { return std::nullopt; }

ipc::Response reply(const base::Error& err) {
  if (!err) return ipc::Response{204, "", ""};
  return problem(err);
}

ipc::Response problem(const base::Error& err) {
  ipc::Problem p;
  if (const auto* found = base::As<ipc::Problem>(err)) {
    p = *found;
  } else {
    auto [code, message] = describe(err);
    p = ipc::Problem{std::move(code), std::move(message)};
  }
  int status = problemStatus(p.Code);
  return json(status, ipc::Encode(p));
}

ipc::Handler Handler(Service& s, HandlerOptions o) {
  auto table = std::make_shared<const std::vector<route>>(routes(s, o));
  return [table](ipc::Request& r) -> ipc::Response {
    // Recovery: a crash inside a route answers 500 without a body and the
    // service goes on.
    try {
      if (auto denied = allowed(r)) return *denied;
      for (const route& rt : *table)
        if (rt.path == r.path && rt.method == r.method) return rt.fn(r);
      return notFound();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "staveld: panic serving %s %s: %s\n", r.method.c_str(), r.path.c_str(),
                   e.what());
    } catch (...) {
      std::fprintf(stderr, "staveld: panic serving %s %s\n", r.method.c_str(), r.path.c_str());
    }
    return ipc::Response{500, "", ""};
  };
}

}  // namespace stavel::daemon
