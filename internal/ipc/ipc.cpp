#include "internal/ipc/ipc.h"

#include <charconv>
#include <cstdlib>

namespace stavel::ipc {

using base::Json;
using base::ObjectReader;
using base::OrderedJson;

namespace {

OrderedJson TimeJson(const base::Time& t) { return base::FormatRFC3339(t); }

// A 32-bit float in its shortest form, as the records' writers show it.
OrderedJson FloatJson(float f) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return static_cast<double>(f);
  return std::strtod(std::string(buf, end).c_str(), nullptr);
}

OrderedJson StrList(const std::vector<std::string>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

template <typename T>
base::Error ReadOpt(const Json& j, std::optional<T>& out) {
  T v{};
  if (auto e = FromJson(j, v)) return e;
  out = std::move(v);
  return {};
}

}  // namespace

std::string Routing::Otherwise() const { return Default.empty() ? "proxy" : Default; }

base::Error ProblemError(Problem p) {
  std::string text = p.Message;
  return base::Error::WithPayload(std::move(text), std::move(p));
}

base::Error ProblemError(std::string code, std::string message) {
  return ProblemError(Problem{std::move(code), std::move(message)});
}

// ---- writers ---------------------------------------------------------------

OrderedJson ToJson(const Server& s) {
  OrderedJson j = OrderedJson::object();
  j["name"] = s.Name;
  if (s.Alive) j["alive"] = *s.Alive;
  if (s.Delay != 0) j["delay_ms"] = s.Delay;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

OrderedJson ToJson(const Access& a) {
  OrderedJson j = OrderedJson::object();
  j["active"] = a.Active;
  if (!a.Reason.empty()) j["reason"] = a.Reason;
  if (!a.Plan.empty()) j["plan"] = a.Plan;
  if (a.ExpiresAt) j["expires_at"] = TimeJson(*a.ExpiresAt);
  j["traffic_used"] = a.TrafficUsed;
  j["traffic_limit"] = a.TrafficLimit;
  if (!a.ResetsAt.IsZero()) j["resets_at"] = TimeJson(a.ResetsAt);
  j["device_limit"] = a.DeviceLimit;
  j["devices"] = a.Devices;
  return j;
}

OrderedJson ToJson(const Device& d) {
  OrderedJson j = OrderedJson::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["within_limit"] = d.WithinLimit;
  return j;
}

OrderedJson ToJson(const Geosite& g) {
  OrderedJson j = OrderedJson::object();
  j["version"] = g.Version;
  j["updated"] = TimeJson(g.Updated);
  j["categories"] = g.Categories;
  return j;
}

OrderedJson ToJson(const Update& u) {
  OrderedJson j = OrderedJson::object();
  if (!u.Version.empty()) j["version"] = u.Version;
  if (!u.Changelog.empty()) j["changelog"] = u.Changelog;
  if (u.Mandatory) j["mandatory"] = true;
  j["installable"] = u.Installable;
  j["page_url"] = u.PageURL;
  if (!u.State.empty()) j["state"] = u.State;
  if (u.Progress != 0) j["progress"] = FloatJson(u.Progress);
  if (!u.Error.empty()) j["error"] = u.Error;
  if (!u.Checked.IsZero()) j["checked"] = TimeJson(u.Checked);
  return j;
}

OrderedJson ToJson(const Rule& r) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = r.Kind;
  j["values"] = StrList(r.Values);
  j["action"] = r.Action;
  return j;
}

OrderedJson ToJson(const Routing& r) {
  OrderedJson j = OrderedJson::object();
  OrderedJson rules = OrderedJson::array();
  for (const Rule& x : r.Rules) rules.push_back(ToJson(x));
  j["rules"] = std::move(rules);
  j["ru"] = r.RU;
  if (!r.Default.empty()) j["default"] = r.Default;
  return j;
}

OrderedJson ToJson(const Settings& s) {
  OrderedJson j = OrderedJson::object();
  if (s.Selected) j["selected"] = *s.Selected;
  if (s.AutoConnect) j["auto_connect"] = *s.AutoConnect;
  if (s.Routing) j["routing"] = ToJson(*s.Routing);
  return j;
}

OrderedJson ToJson(const Status& s) {
  OrderedJson j = OrderedJson::object();
  j["version"] = s.Version;
  j["daemon_version"] = s.DaemonVersion;
  j["core_version"] = s.CoreVersion;
  j["signed_in"] = s.SignedIn;
  if (!s.Email.empty()) j["email"] = s.Email;
  if (!s.Login.empty()) j["login"] = s.Login;
  if (s.Access) j["access"] = ToJson(*s.Access);
  if (s.Device) j["device"] = ToJson(*s.Device);
  OrderedJson servers = OrderedJson::array();
  for (const Server& x : s.Servers) servers.push_back(ToJson(x));
  j["servers"] = std::move(servers);
  j["selected"] = s.Selected;
  j["auto_connect"] = s.AutoConnect;
  j["state"] = s.State;
  if (!s.Active.empty()) j["active"] = s.Active;
  if (!s.ConnectedAt.IsZero()) j["connected_at"] = TimeJson(s.ConnectedAt);
  j["up"] = s.Up;
  j["down"] = s.Down;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.ErrorCode.empty()) j["error_code"] = s.ErrorCode;
  if (!s.Refreshed.IsZero()) j["refreshed"] = TimeJson(s.Refreshed);
  // The status never shows an empty default: clients read it as written.
  ipc::Routing routing = s.Routing;
  routing.Default = routing.Otherwise();
  j["routing"] = ToJson(routing);
  if (s.Geosite) j["geosite"] = ToJson(*s.Geosite);
  if (s.Update) j["update"] = ToJson(*s.Update);
  return j;
}

OrderedJson ToJson(const Problem& p) {
  OrderedJson j = OrderedJson::object();
  j["code"] = p.Code;
  j["message"] = p.Message;
  return j;
}

// ---- readers ---------------------------------------------------------------

base::Error FromJson(const Json& j, Server& s) {
  return ObjectReader(j, "Server")
      .Str("name", s.Name)
      .OptBool("alive", s.Alive)
      .Int("delay_ms", s.Delay)
      .Str("error", s.Error)
      .err();
}

base::Error FromJson(const Json& j, Access& a) {
  return ObjectReader(j, "Access")
      .Bool("active", a.Active)
      .Str("reason", a.Reason)
      .Str("plan", a.Plan)
      .OptTime("expires_at", a.ExpiresAt)
      .Int("traffic_used", a.TrafficUsed)
      .Int("traffic_limit", a.TrafficLimit)
      .Time("resets_at", a.ResetsAt)
      .Int("device_limit", a.DeviceLimit)
      .Int("devices", a.Devices)
      .err();
}

base::Error FromJson(const Json& j, Device& d) {
  return ObjectReader(j, "Device")
      .Str("id", d.ID)
      .Str("name", d.Name)
      .Bool("within_limit", d.WithinLimit)
      .err();
}

base::Error FromJson(const Json& j, Geosite& g) {
  return ObjectReader(j, "Geosite")
      .Str("version", g.Version)
      .Time("updated", g.Updated)
      .Int("categories", g.Categories)
      .err();
}

base::Error FromJson(const Json& j, Update& u) {
  return ObjectReader(j, "Update")
      .Str("version", u.Version)
      .Str("changelog", u.Changelog)
      .Bool("mandatory", u.Mandatory)
      .Bool("installable", u.Installable)
      .Str("page_url", u.PageURL)
      .Str("state", u.State)
      .Float("progress", u.Progress)
      .Str("error", u.Error)
      .Time("checked", u.Checked)
      .err();
}

base::Error FromJson(const Json& j, Rule& r) {
  return ObjectReader(j, "Rule")
      .Str("kind", r.Kind)
      .StrList("values", r.Values)
      .Str("action", r.Action)
      .err();
}

base::Error FromJson(const Json& j, Routing& r) {
  return ObjectReader(j, "Routing")
      .List("rules",
            [&](const Json& e) {
              Rule x;
              if (auto err = FromJson(e, x)) return err;
              r.Rules.push_back(std::move(x));
              return base::Error();
            })
      .Bool("ru", r.RU)
      .Str("default", r.Default)
      .err();
}

base::Error FromJson(const Json& j, Settings& s) {
  return ObjectReader(j, "Settings")
      .OptStr("selected", s.Selected)
      .OptBool("auto_connect", s.AutoConnect)
      .Any("routing", [&](const Json& e) { return ReadOpt(e, s.Routing); })
      .err();
}

base::Error FromJson(const Json& j, Status& s) {
  return ObjectReader(j, "Status")
      .Uint("version", s.Version)
      .Str("daemon_version", s.DaemonVersion)
      .Str("core_version", s.CoreVersion)
      .Bool("signed_in", s.SignedIn)
      .Str("email", s.Email)
      .Str("login", s.Login)
      .Any("access", [&](const Json& e) { return ReadOpt(e, s.Access); })
      .Any("device", [&](const Json& e) { return ReadOpt(e, s.Device); })
      .List("servers",
            [&](const Json& e) {
              Server x;
              if (auto err = FromJson(e, x)) return err;
              s.Servers.push_back(std::move(x));
              return base::Error();
            })
      .Str("selected", s.Selected)
      .Bool("auto_connect", s.AutoConnect)
      .Str("state", s.State)
      .Str("active", s.Active)
      .Time("connected_at", s.ConnectedAt)
      .Int("up", s.Up)
      .Int("down", s.Down)
      .Str("error", s.Error)
      .Str("error_code", s.ErrorCode)
      .Time("refreshed", s.Refreshed)
      .Any("routing", [&](const Json& e) { return FromJson(e, s.Routing); })
      .Any("geosite", [&](const Json& e) { return ReadOpt(e, s.Geosite); })
      .Any("update", [&](const Json& e) { return ReadOpt(e, s.Update); })
      .err();
}

base::Error FromJson(const Json& j, Problem& p) {
  return ObjectReader(j, "Problem").Str("code", p.Code).Str("message", p.Message).err();
}

}  // namespace stavel::ipc
