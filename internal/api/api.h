// Client of the service's backend: the account, its devices and the server
// settings granted to a device. Every request carries a fresh bearer token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace stavel::api {

// Backend address used when Client::Base is empty and ORVANE_STAVEL_API is
// unset or empty. The maker's real address is not known to us yet.
inline constexpr std::string_view kBuiltinBase = "https://api.orvane.example/api";
// The environment variable that replaces the built-in base address.
inline constexpr const char* kBaseEnv = "ORVANE_STAVEL_API";
// The proxy core's configuration-format word, sent as "format" with the
// server settings request.
inline constexpr std::string_view kConfigFormat = "core-json";

// ORVANE_STAVEL_API when set and not empty, otherwise kBuiltinBase. Reads
// the environment on every call.
std::string DefaultBase();

// One HTTP exchange; the shape of base::http::Do. A transport failure must
// come back as an error holding base::http::RequestError.
using HTTPFunc = std::function<base::Result<base::http::Response>(const base::Context&,
                                                                  const base::http::Request&)>;

// Whole-request limit when Client::HTTP is absent.
inline constexpr std::chrono::seconds kTimeout{20};
// Answer bodies are cut to this many bytes without error.
inline constexpr size_t kMaxBody = 8 << 20;

// A failed backend request (status 400 or above, other than 401). Found in an
// error chain with base::As<api::Error>.
struct Error {
  int Status = 0;
  std::string Code;
  std::string Message;
  // Message when not empty, else "stavel-api: HTTP <status> <code>".
  std::string Text() const;
};

// Every answer of status 401; test with base::Is.
extern const base::Error ErrUnauthorized;  // "stavel-api: unauthorized"

// True when err's chain holds an api::Error whose Code equals code exactly.
bool IsCode(const base::Error& err, std::string_view code);

struct Traffic {
  base::Time ResetsAt;
  int64_t Up = 0;
  int64_t Down = 0;
  std::optional<int64_t> Limit;
};

struct Access {
  bool Active = false;
  std::string Reason;
  std::optional<base::Time> ExpiresAt;
  api::Traffic Traffic;
  std::optional<int64_t> DeviceLimit;
};

struct Grant {
  std::string Source;
  std::string TierName;
  bool Live = false;
  std::optional<base::Time> ExpiresAt;
};

struct Device {
  std::string ID;
  std::string Name;
  std::string Platform;
  int64_t Up = 0;
  int64_t Down = 0;
  std::optional<base::Time> LastSeenAt;
  base::Time CreatedAt;
  bool WithinLimit = false;
};

struct Me {
  std::string AccountID;
  api::Access Access;
  std::vector<Device> Devices;
  std::vector<Grant> Grants;
};

// Readers with the backend's rules: names matched without regard to case,
// unknown members ignored, null and absent both mean none.
base::Error FromJson(const base::Json& j, Traffic& out);
base::Error FromJson(const base::Json& j, Access& out);
base::Error FromJson(const base::Json& j, Grant& out);
base::Error FromJson(const base::Json& j, Device& out);
base::Error FromJson(const base::Json& j, Me& out);

// The client is never changed after it is made and may be used by several
// tasks at once.
class Client {
 public:
  // Empty: DefaultBase(). Paths are appended as they stand.
  std::string Base;
  // Gives the bearer token; its error is returned unchanged and nothing is
  // sent.
  std::function<base::Result<std::string>(const base::Context&)> Token;
  // Empty: base::http::Do with the 20-second limit.
  HTTPFunc HTTP;
  // Sent as User-Agent when not empty.
  std::string UserAgent;

  // GET /v1/me.
  base::Result<api::Me> Me(const base::Context& ctx) const;
  // POST /v1/me/devices; "install_id" only when install_id is not empty.
  base::Result<Device> CreateDevice(const base::Context& ctx, std::string_view name,
                                    std::string_view platform, std::string_view install_id) const;
  // DELETE /v1/me/devices/<id>.
  base::Error DeleteDevice(const base::Context& ctx, std::string_view device_id) const;
  // GET /v1/me/devices/<id>/config?format=<kConfigFormat>: the answer's JSON
  // value as it came (empty when the answer had no body).
  base::Result<std::string> CoreConfigs(const base::Context& ctx, std::string_view device_id) const;

 private:
  // The one request routine. body may be null (no body); decode, when set,
  // gets the body of a successful answer that has one, and its failure is
  // reported with the path. headers, when set, receives the answer's header
  // fields once an answer arrived.
  base::Error do_(const base::Context& ctx, std::string_view method, const std::string& path,
                  const base::Json* body,
                  const std::function<base::Error(std::string_view)>& decode,
                  base::http::Headers* headers = nullptr) const;
};

}  // namespace stavel::api
