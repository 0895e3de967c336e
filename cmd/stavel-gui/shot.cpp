/*
 * Builds demo statuses, one per mode name, and renders the window showing one of them to a PNG.
 * The signed-in modes start from base_, and connected, routing and update then fill in further
 * parts of the same status. screenshot hands the result to the UI, opens the page or dialog the
 * mode needs, and only then renders, so the frames already show it. The mode live drops the demo
 * status and asks the running service instead.
 */
#include "cmd/stavel-gui/shot.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/gui/render.h"

namespace stavel::gui_main {

using namespace std::chrono_literals;

namespace {

// Times are offsets from now, so the plan has four days left whenever the picture is taken. The
// traffic numbers are bytes: 16106127360 is 15 GiB and 214748364800 is 200 GiB.
ipc::Status base_(const base::Time& now) {
  ipc::Status s;
  s.DaemonVersion = kVersion;
  s.CoreVersion = "26.3.27";
  s.SignedIn = true;
  s.Email = "anna@orvane.example";
  ipc::Access a;
  a.Active = true;
  a.Plan = "Стандарт";
  a.ExpiresAt = now.Add(4 * 24h);
  a.TrafficUsed = 16106127360;
  a.TrafficLimit = 214748364800;
  a.DeviceLimit = 5;
  a.Devices = 3;
  s.Access = a;
  s.Device = ipc::Device{"d", "stavelsuite-test", true};
  for (const char* n : {"🇳🇱 Нидерланды Raw", "🇳🇱 Нидерланды Vision 2", "🇳🇱 Нидерланды gRPC",
                        "🇳🇱 Нидерланды XHTTP"}) {
    s.Servers.push_back(ipc::Server{n, std::nullopt, 0, ""});
  }
  s.State = "disconnected";
  s.Refreshed = now.Add(-20min);
  return s;
}

// Needs Servers filled first, since it writes into the entries base_ made. 4980 s is a session of
// 1 h 23 min; the counters are 48 MiB up and 912 MiB down.
void connected(ipc::Status& s, const base::Time& now) {
  s.State = "connected";
  s.Active = "🇳🇱 Нидерланды XHTTP";
  s.ConnectedAt = now.Add(-4980s);
  s.Up = 50331648;
  s.Down = 956301312;
  const int64_t delays[] = {278, 297, 350, 271};
  for (size_t i = 0; i < s.Servers.size() && i < 4; ++i) {
    s.Servers[i].Alive = true;
    s.Servers[i].Delay = delays[i];
  }
}

// The order of the rules matters: in the mode rule, screenshot opens index 1, which is the process
// rule here.
void routing(ipc::Status& s, const base::Time& now) {
  s.Routing.RU = true;
  s.Routing.Rules = {
      {"domain",
       {"domain:example.com", "domain:example.org", "domain:example.net", "domain:test.example"},
       "direct"},
      {"process", {"steam", "qbittorrent"}, "direct"},
      {"ip", {"203.0.113.0/24"}, "block"},
      {"category", {"youtube", "google"}, "proxy"},
  };
  s.Geosite = ipc::Geosite{"202610180000", now.Add(-3h), 1342};
}

ipc::Update update() {
  ipc::Update u;
  u.Version = "0.4.0";
  u.Changelog =
      "- Обновления из каталога прямо в приложении.\n- Исправлена загрузка категорий сайтов.";
  u.Installable = true;
  u.PageURL = "https://orvane.example/download";
  return u;
}

}  // namespace

Demo demoStatus(const std::string& mode) {
  const base::Time now = base::Time::Now();
  auto make = [](ipc::Status s) {
    return Demo{std::make_shared<const ipc::Status>(std::move(s)), {}};
  };
  if (mode == "signed-out") {
    ipc::Status s;
    s.DaemonVersion = kVersion;
    return make(s);
  }
  if (mode == "login") {
    ipc::Status s;
    s.DaemonVersion = kVersion;
    s.Login = "https://id.orvane.example/oauth2/auth?…";
    return make(s);
  }
  // There is no status here, only an error; %w keeps ErrNotRunning findable by base::Is under the
  // longer text.
  if (mode == "offline") {
    return Demo{nullptr, base::Errorf("%w (dial unix /run/orvane-stavel/staveld.sock: connect: no "
                                      "such file or directory)",
                                      ipc::ErrNotRunning)};
  }
  // A mode that no branch below names keeps this plain, disconnected status.
  ipc::Status s = base_(now);
  if (mode == "error") {
    s.Error = "Достигнут лимит устройств тарифа. Удалите лишнее устройство в личном кабинете";
    s.ErrorCode = "device_limit";
  } else if (mode == "connected" || mode == "settings") {
    connected(s, now);
  } else if (mode == "routing" || mode == "rule") {
    routing(s, now);
    connected(s, now);
  } else if (mode == "update" || mode == "updating") {
    // Set by hand rather than through connected(), so the servers keep Alive unset and the traffic
    // counters are not filled.
    s.State = "connected";
    s.ConnectedAt = now.Add(-4980s);
    s.Active = "🇳🇱 Нидерланды XHTTP";
    s.Update = update();
    if (mode == "updating") {
      s.Update->State = "downloading";
      s.Update->Progress = 0.45f;
    }
  }
  return make(std::move(s));
}

base::Error screenshot(ui::UI& ui, const std::string& mode, const std::string& path, int width,
                       int height, float scale) {
  Demo d = demoStatus(mode);
  if (mode == "live") {
    auto c = ipc::NewClient();
    auto s = std::make_shared<ipc::Status>();
    base::Error err = c->Status(base::Context::Background(), s.get());
    d = err ? Demo{nullptr, err} : Demo{s, {}};
  }
  ui.SetStatus(d.status, d.err);
  if (mode == "rule") {
    ui.ShowRule(1);
  } else if (mode == "routing" || mode == "settings") {
    ui.ShowPage(mode);
  }
  if (width <= 0 || height <= 0) return base::Errorf("screenshot: bad size %dx%d", width, height);
  const auto t0 = std::chrono::system_clock::now();
  gui::Frame f;
  // Frame times are t0, t0 + 1 s and t0 + 2 s, passed to the renderer without waiting. The same ui
  // carries its state from frame to frame; the first two images are dropped.
  for (int i = 0; i < 3; ++i) {
    f = gui::RenderOffscreen({width, height}, {scale, scale}, t0 + std::chrono::seconds(i),
                             [&](gui::Context& g) { ui.Layout(g); });
  }
  if (auto err = f.Img.WritePNG(path)) return err;
  std::printf("wrote %s\n", path.c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace stavel::gui_main
