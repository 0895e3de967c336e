// A stand-in for the core object behind the local API's routes, for the
// benchmarks and fuzz targets that drive the routes without a Daemon: every
// operation succeeds at once and does nothing; the status and its change
// signal are theirs to give.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/daemon/http.h"

namespace stavel::daemon::testing {

class IdleService : public Service {
 public:
  base::Result<std::string> BeginLogin(const base::Context&) override { return std::string(); }
  base::Error PasteLogin(const base::Context&, std::string_view) override { return {}; }
  void CancelLogin() override {}
  base::Error Logout(const base::Context&, bool) override { return {}; }
  base::Error Connect(const base::Context&) override { return {}; }
  base::Error Disconnect() override { return {}; }
  base::Error Refresh(const base::Context&) override { return {}; }
  base::Error CheckUpdate(const base::Context&) override { return {}; }
  base::Error InstallUpdate() override { return {}; }
  base::Error Update(std::optional<std::string>, std::optional<bool>,
                     std::optional<routing::Routing>) override {
    return {};
  }
};

}  // namespace stavel::daemon::testing
