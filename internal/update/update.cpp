/*
 * Keeps the catalog's last good answer as the update record and hands out copies of it. Loop
 * repeats Check, which asks the client without holding the mutex and then writes the record
 * through set, so a slow request does not block Status. The change callback runs after the mutex
 * is released and may therefore read the status itself.
 */
#include "internal/update/update.h"

#include <filesystem>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace stavel::update {

std::string DownloadPage() {
  std::string v = base::Getenv(kPageEnv);
  return v.empty() ? std::string(kBuiltinPage) : v;
}

namespace {

std::string_view trimV(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

}  // namespace

Updater::Updater(std::string version, std::string dir, apps::Client client, base::Logger* log,
                 std::function<void()> on_change)
    : Version(std::move(version)),
      Dir(std::move(dir)),
      Client(std::move(client)),
      Log(log != nullptr ? log : &base::Log()),
      OnChange(std::move(on_change)) {}

std::unique_ptr<Updater> New(std::string_view version, std::string dir, base::Logger* log,
                             std::function<void()> on_change) {
  std::string v(trimV(version));
  // The catalog client's reader is the one reader of versions; it alone
  // would also take blanks around the text and a second "v".
  if (v != base::TrimUnicodeSpace(v) || v.starts_with('v') || !apps::versionCode(v)) return nullptr;
  apps::Config cfg;
  cfg.Identifier = std::string(kIdentifier);
  cfg.Version = v;
  cfg.Kinds = {"deb", "tar.gz", "zip"};
  cfg.UserAgent = "Orvane-Stavel/" + v;
  return std::make_unique<Updater>(v, std::move(dir), apps::New(std::move(cfg)), log,
                                   std::move(on_change));
}

ipc::Update Updater::Status() const {
  ipc::Update out;
  {
    std::lock_guard l(mu);
    out = st;
  }
  // Both fields are set on the copy, so the page follows the environment at each call, whatever
  // the stored record holds.
  out.Installable = false;
  out.PageURL = DownloadPage();
  return out;
}

void Updater::set(const std::function<void(ipc::Update&)>& change) {
  {
    std::lock_guard l(mu);
    // Runs with mu held, so change must not call Status or set: the mutex is not recursive.
    change(st);
  }
  if (OnChange) OnChange();
}

base::Error Updater::Check(const base::Context& ctx) {
  auto res = Client.Check(ctx);
  std::optional<apps::Update> got;
  if (res) {
    got = std::move(*res);
  } else if (!base::Is(res.error(), apps::ErrNotFound)) {
    return res.error();
  }
  {
    std::lock_guard l(mu);
    found = got;
  }
  base::Time now = base::Time::Now();
  std::string version = got ? std::string(trimV(got->Version)) : std::string();
  set([&](ipc::Update& u) {
    // Starting from an empty record keeps the changelog or mandatory flag of an earlier release
    // from surviving.
    u = ipc::Update{};
    u.Checked = now;
    if (got) {
      u.Version = version;
      u.Changelog = got->Changelog;
      u.Mandatory = got->Mandatory;
    }
  });
  if (got) Log->Info("update available", {{"version", version}});
  return {};
}

void Updater::Loop(const base::Context& ctx) {
  for (;;) {
    // An error that comes after ctx has ended is taken as part of stopping and is not logged.
    if (auto err = Check(ctx); err && !ctx.Err()) Log->Warn("update check", {{"err", err}});
    if (ctx.Sleep(Every)) return;
  }
}

base::Error Updater::Install(const base::Context&) {
  return ipc::ProblemError("update_manual", "Это обновление ставится вручную: " + DownloadPage());
}

void Updater::Clean() {
  std::error_code ec;
  // The error_code overload reports file system errors there instead of throwing; a missing folder
  // is no error.
  std::filesystem::remove_all(base::PathOf(Dir), ec);
}

}  // namespace stavel::update
