// The window program's notification-area icon and its menu, kept in step with
// the service's status that the window's status watch hands over.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/tasks.h"
#include "internal/ipc/ipc.h"
#include "platform/trayicon/trayicon.h"

namespace stavel::tray {

// What the user chose in the menu. Called from the tray's own tasks, never
// with the tray's lock held; each must be quick (a non-blocking send) and
// must not destroy the tray, whose destructor joins those tasks.
struct Actions {
  std::function<void()> Open;
  std::function<void()> Toggle;
  // "" is the automatic choice.
  std::function<void(const std::string&)> Select;
  std::function<void()> Quit;
};

// What the tray shows for one status.
struct view {
  std::string Status;  // the first, inactive menu line
  std::string Tooltip;
  std::string Toggle;  // title of the connect/disconnect item
  bool On = false;     // connected: the coloured icon
  bool CanToggle = false;
  bool Servers = false;  // the location submenu is shown
};

class Tray {
 public:
  // Quits and waits for the loop and every task of the tray.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Every result of the status watch: the status (none before the first) and
  // the error of the last request (none when it succeeded).
  void Update(const std::optional<ipc::Status>& s, const base::Error& err);
  // Removes the icon and ends the tray's loop; later calls do nothing.
  void Quit();

 private:
  friend std::unique_ptr<Tray> Run(Actions, std::shared_ptr<trayicon::Icon>);
  Tray(Actions a, std::shared_ptr<trayicon::Icon> icon);
  void build();
  void refresh();
  void apply();
  // Under mu.
  void spawn(std::function<void()> task);

  Actions a;
  std::mutex mu;
  bool ready = false;
  std::optional<ipc::Status> s;
  base::Error offline;
  std::optional<bool> on;
  std::string shown;
  trayicon::Item status, toggle, location, auto_;
  std::vector<trayicon::Item> servers;
  std::vector<std::string> names;

  std::shared_ptr<trayicon::Icon> icon_;
  bool quit_ = false;  // under mu: ends the refresh task's sleeps
  std::condition_variable wake_;
  base::TaskGroup tasks_;
  std::thread loop_;
};

// Starts the tray on a thread of its own and returns at once; never fails.
// icon is the notification-area icon to drive (the platform's when null).
std::unique_ptr<Tray> Run(Actions a, std::shared_ptr<trayicon::Icon> icon = nullptr);

// The view of a status (or none) and the last error (or none).
view describe(const std::optional<ipc::Status>& s, const base::Error& err);

// One icon file of the embedded pictures, greyed or as drawn. A picture that
// cannot be read, decoded or encoded ends the program: it is part of it.
std::string build(bool greyed);
// The picture in grey at seven eighths of its opacity, as a PNG file.
base::Result<std::string> greyed(std::string_view png);
// An ICO file holding the PNG files unchanged, in order.
std::string ico(const std::vector<std::string>& pngs);

// The embedded picture of that name ("icon-16.png"), or none.
std::optional<std::string_view> picture(std::string_view name);

}  // namespace stavel::tray
