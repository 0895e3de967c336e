// The domain-category list: the newest "dlc.dat" release kept in the state
// folder's "geo", its facts in "dlc.json", and the category index in memory.
// The file on disk and the index always come from the same download.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/time.h"
#include "internal/routing/routing.h"

namespace stavel::routing {

// The latest release's "dlc.dat" of the public domain-category data set. Its
// release area answers the checksum file's address with a redirect to the
// release-specific one, which names the release's tag.
inline constexpr std::string_view kDefaultGeositeSource =
    "https://github.com/v2fly/domain-list-community/releases/latest/download/dlc.dat";

// Limits of what a release may bring.
inline constexpr size_t kMaxSumFile = 4096;
inline constexpr size_t kMaxGeosite = 32u << 20;  // 33,554,432 bytes

// What the status shows of the loaded list.
struct ListInfo {
  std::string Version;  // the release's tag
  base::Time Updated;   // when the list was last fetched or confirmed current
  int64_t Categories = 0;
};

// The facts stored as "dlc.json".
struct geositeMeta {
  std::string Version;  // "version": the release's tag
  std::string SHA256;   // "sha256": 64 lower-case hex digits of the loaded dlc.dat
  base::Time Updated;   // "updated": when the release was last confirmed the newest
};

class Geosite {
 public:
  // One HTTP exchange; base::http::Do unless a test puts in another. It has
  // no time-out of its own: the caller's context bounds every call.
  using HttpClient = std::function<base::Result<base::http::Response>(const base::Context&,
                                                                      const base::http::Request&)>;

  std::string Dir;     // the state folder's "geo"
  HttpClient Client;   // base::http::Do by default
  std::string Source;  // address of the latest "dlc.dat"; kDefaultGeositeSource by default

  Geosite() = default;
  Geosite(const Geosite&) = delete;
  Geosite& operator=(const Geosite&) = delete;

  // The current index, nullptr while no list is loaded. Readers may keep it:
  // a new list replaces it instead of changing it.
  IndexPtr Categories() const;
  // The status record, none while no list is loaded.
  std::optional<ListInfo> Info() const;
  // No list loaded, or more than 24 hours since the last confirmation.
  bool Due() const;
  // Brings the list up to date with the latest release. first: whether a new
  // list was loaded; second: the failure, if any (it may come with first set
  // when only "dlc.json" could not be written). A failure before the new
  // "dlc.dat" is in place leaves the index, the facts and both files as they
  // were. Only one Update may run at a time.
  std::pair<bool, base::Error> Update(const base::Context& ctx);

  // Due at the instant now (Due uses the current time).
  bool dueAt(const base::Time& now) const;
  // A copy of the stored facts.
  geositeMeta metaCopy() const;

 private:
  friend std::unique_ptr<Geosite> OpenGeosite(const std::string& dir);

  base::Error saveMeta(std::string version, std::string sum, base::Time t);
  base::Result<std::string> release(const base::Context& ctx, const std::string& url);
  base::Result<std::string> get(const base::Context& ctx, const std::string& url, size_t limit);

  mutable std::mutex mu;  // guards meta and cats, never held across I/O
  geositeMeta meta;
  IndexPtr cats;
};

// Loads what lies in dir; never fails. Without a readable "dlc.dat" the
// object has no list; without a readable "dlc.json" its facts are empty and
// the list is due at once.
std::unique_ptr<Geosite> OpenGeosite(const std::string& dir);

// ---- package-private steps, declared here for the tests and fuzzers ------

// The first white-space-separated field as 64 lower-case hex digits, or none.
std::optional<std::string> parseSum(std::string_view text);
// The category index of a GeoSiteList; "dlc.dat: ..." on failure.
base::Result<IndexPtr> parseGeosite(std::string_view data);
// Creates path's folder and replaces path with data in one step.
base::Error writeFile(const std::string& path, std::string_view data);

}  // namespace stavel::routing
