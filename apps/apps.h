// Client of the maker's update catalog: is there a newer release of a
// product for this platform, processor, channel and set of package kinds?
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

namespace stavel::apps {

// Catalog address used when Config::BaseURL is empty and ORVANE_STAVEL_CATALOG
// is unset or empty. A placeholder until the maker's address is known.
inline constexpr std::string_view kBuiltinBaseURL = "https://apps.orvane.example/api";
inline constexpr const char* kBaseURLEnv = "ORVANE_STAVEL_CATALOG";

// ORVANE_STAVEL_CATALOG when set and not empty, otherwise kBuiltinBaseURL.
std::string DefaultBaseURL();

// One HTTP exchange; the shape of base::http::Do.
using HTTPFunc = std::function<base::Result<base::http::Response>(const base::Context&,
                                                                  const base::http::Request&)>;

// Limits of one check.
inline constexpr std::chrono::seconds kTimeout{30};
inline constexpr size_t kMaxAnswer = 1 << 20;  // a 200 answer
inline constexpr size_t kMaxError = 64 << 10;  // any other answer

struct Config {
  std::string Identifier;
  std::string Version;
  std::string Platform;  // default "windows"
  std::string Arch;      // default "amd64"
  std::vector<std::string> Kinds;
  std::string Channel;    // default "stable"
  std::string BaseURL;    // default DefaultBaseURL(); trailing "/" removed
  HTTPFunc HTTPClient;    // default base::http::Do without a limit of its own
  std::string UserAgent;  // default "orvane-apps-kit"
};

struct Artifact {
  std::string ID;
  std::string Kind;
  std::string Arch;
  std::string Variant;
  std::string FileName;
  std::string SHA256;
  int64_t Size = 0;
  std::string Signature;
  std::string URL;
};

// The catalog's answer when a newer release exists.
struct Update {
  int64_t VersionCode = 0;
  std::string Version;  // "version_name"
  std::string Channel;
  std::string Changelog;
  base::Time PublishedAt;
  bool Mandatory = false;
  std::vector<Artifact> Artifacts;
};

base::Error FromJson(const base::Json& j, Artifact& out);
base::Error FromJson(const base::Json& j, Update& out);

// A failed catalog request; found with base::As<apps::Error>.
struct Error {
  int Status = 0;
  std::string Code;
  std::string Message;
  // "apps: <status> <code>: <message>" with a code, else "apps: HTTP <status>".
  std::string Text() const;
};

// Status 404: the catalog does not know the product.
extern const base::Error ErrNotFound;  // "apps: package not found"

class Client {
 public:
  explicit Client(Config cfg);
  // A newer release, or none when the running version is the newest.
  base::Result<std::optional<Update>> Check(const base::Context& ctx) const;
  const Config& config() const { return cfg; }

 private:
  Config cfg;
};

// The client with the defaults filled in.
Client New(Config cfg);

// MAJOR.MINOR.PATCH (each 0-999, an optional leading "v") as
// (major * 1000 + minor) * 1000 + patch.
base::Result<int64_t> versionCode(std::string_view version);

}  // namespace stavel::apps
