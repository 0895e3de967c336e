// The local API's records, shared by the service and both clients. A change
// to a record is a change to the protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace stavel::ipc {

struct Server {
  std::string Name;
  std::optional<bool> Alive;
  int64_t Delay = 0;  // "delay_ms"
  std::string Error;
  bool operator==(const Server&) const = default;
};

struct Access {
  bool Active = false;
  std::string Reason;
  std::string Plan;
  std::optional<base::Time> ExpiresAt;
  int64_t TrafficUsed = 0;
  int64_t TrafficLimit = 0;
  base::Time ResetsAt;
  int64_t DeviceLimit = 0;
  int64_t Devices = 0;
};

struct Device {
  std::string ID;
  std::string Name;
  bool WithinLimit = false;
  bool operator==(const Device&) const = default;
};

struct Geosite {
  std::string Version;
  base::Time Updated;
  int64_t Categories = 0;
};

struct Update {
  std::string Version;
  std::string Changelog;
  bool Mandatory = false;
  bool Installable = false;
  std::string PageURL;
  std::string State;
  float Progress = 0;
  std::string Error;
  base::Time Checked;
};

struct Rule {
  std::string Kind;
  std::vector<std::string> Values;
  std::string Action;
  bool operator==(const Rule&) const = default;
};

struct Routing {
  std::vector<Rule> Rules;
  bool RU = false;
  std::string Default;
  // Default, or "proxy" when Default is empty; any other text unchanged.
  std::string Otherwise() const;
  bool operator==(const Routing&) const = default;
};

struct Settings {
  std::optional<std::string> Selected;
  std::optional<bool> AutoConnect;
  std::optional<ipc::Routing> Routing;
};

// The name of the proxy core whose version Status.CoreVersion gives, as the
// clients show it; the service checks that it names the core it runs.
inline constexpr std::string_view kCoreName = "Stavel Core";

struct Status {
  uint64_t Version = 0;
  std::string DaemonVersion;
  std::string CoreVersion;
  bool SignedIn = false;
  std::string Email;
  std::string Login;
  std::optional<ipc::Access> Access;
  std::optional<ipc::Device> Device;
  std::vector<Server> Servers;
  std::string Selected;
  bool AutoConnect = false;
  std::string State;
  std::string Active;
  base::Time ConnectedAt;
  int64_t Up = 0;
  int64_t Down = 0;
  std::string Error;
  std::string ErrorCode;
  base::Time Refreshed;
  ipc::Routing Routing;
  std::optional<ipc::Geosite> Geosite;
  std::optional<ipc::Update> Update;
};

// The body of every failed request. As an error value its text is Message.
struct Problem {
  std::string Code;
  std::string Message;
};
// An error whose text is p.Message and which carries p (base::As<Problem>).
base::Error ProblemError(Problem p);
base::Error ProblemError(std::string code, std::string message);

// The local API's pipe path: ORVANE_STAVEL_PIPE when set and not empty,
// otherwise the platform's default. Reads the environment on every call.
std::string PipeName();

// JSON forms: members in record order, the omit rules of each record.
base::OrderedJson ToJson(const Server&);
base::OrderedJson ToJson(const Access&);
base::OrderedJson ToJson(const Device&);
base::OrderedJson ToJson(const Geosite&);
base::OrderedJson ToJson(const Update&);
base::OrderedJson ToJson(const Rule&);
base::OrderedJson ToJson(const Routing&);
base::OrderedJson ToJson(const Settings&);
base::OrderedJson ToJson(const Status&);
base::OrderedJson ToJson(const Problem&);

// Readers: unknown members ignored, names matched without regard to case, a
// missing member left at its zero value; a type mismatch is an error.
base::Error FromJson(const base::Json&, Server&);
base::Error FromJson(const base::Json&, Access&);
base::Error FromJson(const base::Json&, Device&);
base::Error FromJson(const base::Json&, Geosite&);
base::Error FromJson(const base::Json&, Update&);
base::Error FromJson(const base::Json&, Rule&);
base::Error FromJson(const base::Json&, Routing&);
base::Error FromJson(const base::Json&, Settings&);
base::Error FromJson(const base::Json&, Status&);
base::Error FromJson(const base::Json&, Problem&);

// Compact text with the \u003c \u003e \u0026 escaping.
template <typename T>
std::string Encode(const T& v) {
  return base::DumpJson(ToJson(v));
}
// Parses text and reads one record; the reader's error text on failure.
template <typename T>
base::Result<T> Decode(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Unexpected(j.error());
  T v{};
  if (auto err = FromJson(*j, v)) return base::Unexpected(err);
  return v;
}

}  // namespace stavel::ipc
