// The service's updater: asks the update catalog for the running version at
// start and hourly and keeps the answer as the status's update record. The
// service installs nothing; a newer version is reported with its download
// page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apps/apps.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/ipc/ipc.h"

namespace stavel::update {

// The product's download page; ORVANE_STAVEL_DOWNLOAD_PAGE replaces it.
inline constexpr std::string_view kBuiltinPage = "https://orvane.example/download";
inline constexpr const char* kPageEnv = "ORVANE_STAVEL_DOWNLOAD_PAGE";
std::string DownloadPage();

// The product in the catalog and the package kinds asked for.
inline constexpr std::string_view kIdentifier = "ru.orvane.stavel";

class Updater {
 public:
  // Running version without a leading "v", e.g. "0.4.3".
  std::string Version;
  // The download folder; removed by Clean, nothing is written into it.
  std::string Dir;
  apps::Client Client;
  base::Logger* Log = nullptr;
  // Called after every change of the record, never with mu held.
  std::function<void()> OnChange;
  // Time between the end of one check and the next in Loop.
  std::chrono::steady_clock::duration Every = std::chrono::hours(1);

  Updater(std::string version, std::string dir, apps::Client client, base::Logger* log,
          std::function<void()> on_change);

  // The record for the status: never installable, with the download page.
  ipc::Update Status() const;
  // Checks at once, then Every after each check, until ctx ends.
  void Loop(const base::Context& ctx);
  // Asks the catalog now; a failure leaves the record as it was.
  base::Error Check(const base::Context& ctx);
  // Always the problem "update_manual" naming the download page.
  base::Error Install(const base::Context& ctx);
  // Removes the download folder with everything in it; errors are ignored.
  void Clean();

 private:
  void set(const std::function<void(ipc::Update&)>& change);

  mutable std::mutex mu;
  ipc::Update st;
  std::optional<apps::Update> found;
};

// None when version (an optional leading "v", then MAJOR.MINOR.PATCH) does
// not match the version pattern. log null means the process's logger.
std::unique_ptr<Updater> New(std::string_view version, std::string dir, base::Logger* log,
                             std::function<void()> on_change);

}  // namespace stavel::update
