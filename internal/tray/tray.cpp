#include "internal/tray/tray.h"

#include <chrono>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/ipc/client.h"

namespace stavel::tray {
namespace {

using namespace std::chrono_literals;

// The icon files, built once at start and kept for the life of the process.
const std::string& coloured() {
  static const std::string f = build(false);
  return f;
}
const std::string& grey() {
  static const std::string f = build(true);
  return f;
}

void check(trayicon::Item& item, bool on) {
  if (on) {
    item.Check();
  } else {
    item.Uncheck();
  }
}

}  // namespace

view describe(const std::optional<ipc::Status>& s, const base::Error& err) {
  if (err) return {"Служба не запущена", "Orvane Stavel: служба не запущена", "Подключить"};
  if (!s) return {"Связываемся со службой…", "Orvane Stavel", "Подключить"};
  if (!s->SignedIn) return {"Вход не выполнен", "Orvane Stavel: войдите в аккаунт", "Подключить"};
  view v;
  v.CanToggle = true;
  v.Servers = !s->Servers.empty();
  if (s->State == "connected") {
    v.Status = "Подключено";
    if (!s->Active.empty()) v.Status += " · " + base::Printable(ipc::Display(s->Active));
    v.Toggle = "Отключить";
    v.On = true;
  } else if (s->State == "connecting") {
    v.Status = "Подключение…";
    v.Toggle = "Отключить";
  } else {
    v.Status = "Отключено";
    v.Toggle = "Подключить";
  }
  v.Tooltip = "Orvane Stavel: " + v.Status;
  // A problem matters while the connection is not up; once connected the
  // icon tells enough.
  if (!s->Error.empty() && !v.On) v.Tooltip += "\n" + base::Printable(s->Error);
  return v;
}

Tray::Tray(Actions actions, std::shared_ptr<trayicon::Icon> icon)
    : a(std::move(actions)), icon_(std::move(icon)) {}

Tray::~Tray() {
  Quit();
  // The loop and every task end with the icon's loop; the actions are quick
  // sends, so none of them runs this from a task of the tray's own.
  if (loop_.joinable()) loop_.join();
  tasks_.Wait();
}

std::unique_ptr<Tray> Run(Actions a, std::shared_ptr<trayicon::Icon> icon) {
  // A broken picture stops the program here, at its start.
  coloured();
  grey();
  if (!icon) icon = trayicon::New();
  std::unique_ptr<Tray> t(new Tray(std::move(a), std::move(icon)));
  Tray* p = t.get();
  t->loop_ = std::thread([p] { p->icon_->Run([p] { p->build(); }); });
  return t;
}

void Tray::Update(const std::optional<ipc::Status>& st, const base::Error& err) {
  std::lock_guard l(mu);
  s = st;
  offline = err;
  if (ready) apply();
}

void Tray::Quit() {
  {
    std::lock_guard l(mu);
    if (quit_) return;
    quit_ = true;
  }
  wake_.notify_all();
  icon_->Quit();
}

void Tray::spawn(std::function<void()> task) {
  // After Quit the destructor may have collected the tasks already.
  if (quit_) return;
  // A task that cannot be started is a click that did nothing.
  (void)tasks_.Go(std::move(task));
}

void Tray::build() {
  icon_->SetIcon(grey());
  icon_->SetTooltip("Orvane Stavel");
  icon_->SetLeftClick([this] {
    if (a.Open) a.Open();
  });

  std::lock_guard l(mu);
  if (quit_) return;
  status = icon_->AddItem("Orvane Stavel", "");
  status.Disable();
  toggle = icon_->AddItem("Подключить", "");
  location = icon_->AddItem("Локация", "");
  auto_ = location.AddSubItemCheckbox("Лучшая локация",
                                      "Самый быстрый сервер на момент подключения", true);
  location.AddSubSeparator();
  icon_->AddSeparator();
  trayicon::Item open = icon_->AddItem("Открыть Orvane Stavel", "");
  trayicon::Item quit =
      icon_->AddItem("Выйти", "Закрыть окно и значок. Подключение продолжит работать");
  ready = true;
  apply();

  // Some desktops drop what was set while their panel was still starting:
  // set everything again a little later, three times.
  spawn([this] {
    for (auto d : {1s, 3s, 10s}) {
      {
        std::unique_lock w(mu);
        if (wake_.wait_for(w, d, [&] { return quit_; })) return;
      }
      refresh();
    }
  });
  spawn([this, quit, open, aut = auto_, tog = toggle] {
    const trayicon::Item items[] = {quit, open, aut, tog};
    while (true) {
      switch (trayicon::WaitAnyClick(items)) {
        case 0:
          if (a.Quit) a.Quit();
          break;
        case 1:
          if (a.Open) a.Open();
          break;
        case 2:
          // Also when the automatic choice is set already: the service
          // then reconnects to the fastest server.
          if (a.Select) a.Select("");
          break;
        case 3:
          if (a.Toggle) a.Toggle();
          break;
        default:
          return;
      }
    }
  });
}

void Tray::refresh() {
  std::lock_guard l(mu);
  on.reset();
  shown.clear();
  apply();
}

void Tray::apply() {
  view v = describe(s, offline);
  base::OrderedJson k =
      base::OrderedJson::array({v.Status, v.Tooltip, v.Toggle, v.On, v.CanToggle, v.Servers});
  if (s) {
    k.push_back(s->Selected);
    for (const ipc::Server& sv : s->Servers) k.push_back(ipc::ToJson(sv));
  }
  std::string key = base::DumpJson(k);
  if (key == shown) return;
  shown = key;

  if (!on || *on != v.On) {
    icon_->SetIcon(v.On ? coloured() : grey());
    on = v.On;
  }
  icon_->SetTooltip(v.Tooltip);
  status.SetTitle(v.Status);
  toggle.SetTitle(v.Toggle);
  if (v.CanToggle) {
    toggle.Enable();
  } else {
    toggle.Disable();
  }

  if (!v.Servers || !s) {
    location.Hide();
    return;
  }
  location.Show();
  check(auto_, s->Selected.empty());

  while (servers.size() < s->Servers.size()) {
    trayicon::Item item = location.AddSubItemCheckbox("", "", false);
    size_t i = servers.size();
    servers.push_back(item);
    names.emplace_back();
    spawn([this, item, i] {
      while (item.WaitClick()) {
        std::string name;
        {
          std::lock_guard l(mu);
          name = names[i];
        }
        // A name no longer listed is still sent: the service judges it.
        if (a.Select) a.Select(name);
      }
    });
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i >= s->Servers.size()) {
      servers[i].Hide();
      continue;
    }
    const std::string& name = s->Servers[i].Name;
    names[i] = name;
    std::string country = ipc::Country(name), display = ipc::Display(name);
    // Names come from the backend: their control characters show as
    // stand-ins, never as a menu title's line breaks.
    display = base::Printable(display);
    servers[i].SetTitle(country.empty() ? display : country + "  " + display);
    check(servers[i], name == s->Selected);
    servers[i].Show();
  }
}

}  // namespace stavel::tray
