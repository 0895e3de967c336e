#include "internal/daemon/http.h"

#include <any>
#include <charconv>
#include <cstdio>
#include <exception>
#include <functional>
#include <vector>

#include "internal/base/json.h"
#include "internal/daemon/errors.h"
#include "internal/daemon/wire.h"

namespace stavel::daemon {

namespace {

constexpr const char* kJSON = "application/json; charset=utf-8";

httpserver::Response json(int status, std::string body) {
  return httpserver::Response{status, kJSON, std::move(body)};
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

// The most JSON values (every member, element and nested value) a body of
// this route can hold while still valid: a routing setting has at most 200
// rules of 2000 values each, so twice that is far past any valid setting.
// A body over it is refused before the reader expands it into objects (a
// few bytes such as "{}," each become a whole object there).
constexpr size_t kMaxSettingsValues = 2 * 200 * (2000 + 16);
constexpr size_t kMaxPasteValues = 10000;

// Whether text holds more than limit JSON values, counted without parsing:
// every value but the first follows a ',' or opens inside '[' or '{'.
bool tooManyValues(std::string_view text, size_t limit) {
  size_t n = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char x = text[i];
    if (in_string) {
      if (x == '\\')
        ++i;
      else if (x == '"')
        in_string = false;
      continue;
    }
    if (x == '"')
      in_string = true;
    else if ((x == ',' || x == '[' || x == '{') && ++n > limit)
      return true;
  }
  return false;
}

// Reads the request body as one JSON value into a record; on failure the
// answer to give instead of calling the operation.
std::optional<httpserver::Response> readBody(const httpserver::Request& r, size_t maxValues,
                                      const std::function<base::Error(const base::Json&)>& read) {
  base::Error err;
  std::string_view text = base::FirstJsonValue(r.body);
  if (r.bodyTooLarge || tooManyValues(text, maxValues)) {
    err = base::Error::New("http: request body too large");
  } else if (auto j = base::ParseJson(text); !j) {
    err = j.error();
  } else {
    err = read(*j);
  }
  if (!err) return std::nullopt;
  return problem(ipc::ProblemError("invalid_json", err.Text()));
}

// The requesting account as the connection told it, for the log.
std::string uidOf(const httpserver::Request& r) {
  if (const std::any* v = r.ctx.Value(httpserver::connKey))
    if (const auto* p = std::any_cast<httpserver::Peer>(v); p && p->uid) return std::to_string(*p->uid);
  return "unknown";
}

// Recovery: a crash inside a route answers 500 without a body and the
// service goes on.
template <typename F>
httpserver::Response recovered(const httpserver::Request& r, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "staveld: panic serving %s %s: %s\n", r.method.c_str(), r.path.c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "staveld: panic serving %s %s\n", r.method.c_str(), r.path.c_str());
  }
  return httpserver::Response{500, "", ""};
}

struct route {
  std::string method;
  std::string path;
  // A route that may block; it runs on the worker pool.
  std::function<httpserver::Response(httpserver::Request&)> fn;
  // A route that answers from memory or waits without a thread.
  std::function<void(httpserver::Request&, httpserver::Answer)> async = nullptr;
};

std::vector<route> routes(Service& s, HandlerOptions o) {
  base::Logger* log = o.log ? o.log : &base::Log();
  return {
      {"GET", "/v1/status", nullptr,
       [&s, o](httpserver::Request& r, httpserver::Answer a) {
         auto answer = [&s, &r] {
           return recovered(r, [&s] { return json(200, ipc::Encode(s.Status())); });
         };
         auto after = parseUint(r.Query("after").value_or(""));
         std::optional<base::Event> next = after ? s.Next(*after) : std::nullopt;
         if (!next) return a(answer());
         a.WaitFor(*next, o.longest, [a, answer] { a(answer()); });
       }},
      {"POST", "/v1/login",
       [&s, log](httpserver::Request& r) {
         log->Info("sign-in requested", {{"uid", uidOf(r)}});
         // The sign-in's wait outlives this request; BeginLogin detaches it.
         auto url = s.BeginLogin(r.ctx);
         if (!url) return problem(url.error());
         base::OrderedJson j = base::OrderedJson::object();
         j["url"] = *url;
         return json(200, base::DumpJson(j));
       }},
      {"DELETE", "/v1/login",
       [&s](httpserver::Request&) {
         s.CancelLogin();
         return reply({});
       }},
      {"POST", "/v1/login/paste",
       [&s](httpserver::Request& r) {
         std::string address;
         auto read = [&](const base::Json& j) {
           return base::ObjectReader(j, "paste").Str("address", address).err();
         };
         if (auto bad = readBody(r, kMaxPasteValues, read)) return *bad;
         return reply(s.PasteLogin(r.ctx, address));
       }},
      {"POST", "/v1/logout",
       [&s, log](httpserver::Request& r) {
         bool forget = r.Query("forget").value_or("") == "true";
         log->Info("sign-out requested", {{"uid", uidOf(r)}, {"forget", forget}});
         return reply(s.Logout(r.ctx, forget));
       }},
      {"POST", "/v1/connect",
       [&s](httpserver::Request& r) {
         // A connect runs to its end even when its client leaves; the core
         // object still ends it when the service stops.
         return reply(s.Connect(base::WithoutCancel(r.ctx)));
       }},
      {"POST", "/v1/disconnect", [&s](httpserver::Request&) { return reply(s.Disconnect()); }},
      {"POST", "/v1/refresh",
       [&s](httpserver::Request& r) { return reply(s.Refresh(base::WithoutCancel(r.ctx))); }},
      {"POST", "/v1/update/check", [&s](httpserver::Request& r) { return reply(s.CheckUpdate(r.ctx)); }},
      {"POST", "/v1/update/install", [&s](httpserver::Request&) { return reply(s.InstallUpdate()); }},
      {"PUT", "/v1/settings",
       [&s, log](httpserver::Request& r) {
         ipc::Settings in;
         if (auto bad = readBody(r, kMaxSettingsValues,
                                 [&](const base::Json& j) { return ipc::FromJson(j, in); }))
           return *bad;
         log->Info("settings change requested", {{"uid", uidOf(r)}});
         std::optional<routing::Routing> rt;
         if (in.Routing) rt = fromWire(*in.Routing);
         return reply(s.Update(std::move(in.Selected), in.AutoConnect, std::move(rt)));
       }},
  };
}

httpserver::Response notFound() { return httpserver::Response{404, "text/plain", "404 page not found"}; }

}  // namespace

int problemStatus(std::string_view code) { return problemStatusOf(code); }

std::optional<httpserver::Response> allowed(const httpserver::Request& r) {
  // The connection is there for a check per request; the pipe's access list
  // already made the only one this platform needs.
  (void)r.ctx.Value(httpserver::connKey);
  return std::nullopt;
}

httpserver::Response reply(const base::Error& err) {
  if (!err) return httpserver::Response{204, "", ""};
  return problem(err);
}

httpserver::Response problem(const base::Error& err) {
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

httpserver::Handler Handler(Service& s, HandlerOptions o) {
  auto table = std::make_shared<const std::vector<route>>(routes(s, o));
  return httpserver::Handler([table](httpserver::Request& r, httpserver::Answer a) {
    std::optional<httpserver::Response> now = recovered(r, [&]() -> httpserver::Response {
      if (auto denied = allowed(r)) return *denied;
      for (const route& rt : *table) {
        if (rt.path != r.path || rt.method != r.method) continue;
        if (rt.async) {
          rt.async(r, a);
        } else {
          a.Work([&r, &rt] { return recovered(r, [&] { return rt.fn(r); }); });
        }
        return httpserver::Response{0, "", ""};
      }
      return notFound();
    });
    // Status 0: the route answers on its own.
    if (now->status != 0) a(std::move(*now));
  });
}

}  // namespace stavel::daemon
