// The notification-area icon on Linux: an app indicator (StatusNotifierItem)
// with a GTK menu, run by a GTK main loop on the thread that calls Run.
//
// An app indicator takes an icon by name from a folder, not as bytes, so each
// picture is written as a PNG file into a private folder under the runtime
// folder; a new picture gets a new name because hosts keep icons by name.
// Hosts open the menu on a left click and offer no click of their own to the
// program, so the left-click action is not reached here; the menu holds the
// same actions.
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/trayicon/trayicon.h"

namespace stavel::trayicon {
namespace {

class GtkDriver : public Driver {
 public:
  void Run(Host& host, std::function<void()> ready) override;
  void Stop() override;
  void Changed() override;

 private:
  struct Widget {
    GtkWidget* item = nullptr;
    GtkWidget* submenu = nullptr;
    gulong handler = 0;
    bool checked = false;
    bool checkable = false;
  };
  struct Activation {
    GtkDriver* d;
    int id;
  };

  static gboolean syncIdle(gpointer self);
  static gboolean readyIdle(gpointer self);
  static gboolean quitIdle(gpointer self);
  static void activated(GtkMenuItem* item, gpointer act);
  void sync();
  void setIcon(const std::string& ico);
  void cleanup();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  GMainLoop* loop_ = nullptr;
  bool pending_ = false;

  // Only on the loop's thread.
  Host* host_ = nullptr;
  std::function<void()> ready_;
  AppIndicator* ind_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<Widget> widgets_;
  std::vector<std::unique_ptr<Activation>> acts_;
  std::string dir_, ico_, tooltip_;
  bool dead_ = false;
};

// The picture folders this process holds, so that every way out (a quit,
// a signal, a fatal error) can take them along.
std::mutex g_foldersMu;
std::set<std::string> g_folders;

constexpr std::string_view kPrefix = "orvane-stavel-tray-";

// Folders of ours whose process is gone (it crashed or was killed before it
// could clean up): named with that process's id, owned by this user.
void removeStale(const std::string& base) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(base, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const std::string rest = name.substr(kPrefix.size());
    const size_t dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(rest.c_str(), &end, 10);
    if (end != rest.c_str() + dash || pid <= 0) continue;
    if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      continue;
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
  }
}

// A private folder for the pictures, removed when the loop ends.
std::string makeFolder() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  std::string base =
      (rt && rt[0] == '/' && ::stat(rt, &st) == 0 && S_ISDIR(st.st_mode)) ? rt : "/tmp";
  removeStale(base);
  std::string t = base + "/" + std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX";
  if (!::mkdtemp(t.data())) return "";
  std::lock_guard l(g_foldersMu);
  g_folders.insert(t);
  return t;
}

void removeFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::lock_guard l(g_foldersMu);
  g_folders.erase(dir);
}

uint64_t fnv(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

void GtkDriver::Run(Host& host, std::function<void()> ready) {
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
  }
  host_ = &host;
  // Without a display there is nothing to show: stay quiet until Quit.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return stopped_; });
    return;
  }
  ready_ = std::move(ready);
  dir_ = makeFolder();
  ind_ = app_indicator_new("orvane-stavel", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!dir_.empty()) app_indicator_set_icon_theme_path(ind_, dir_.c_str());
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  app_indicator_set_menu(ind_, GTK_MENU(menu_));
  app_indicator_set_status(ind_, APP_INDICATOR_STATUS_ACTIVE);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard l(mu_);
    if (!stopped_) {
      loop_ = loop;
      pending_ = true;
      g_idle_add(readyIdle, this);
    }
  }
  if (loop_) g_main_loop_run(loop);
  {
    std::lock_guard l(mu_);
    loop_ = nullptr;
  }
  g_main_loop_unref(loop);
  cleanup();
}

void GtkDriver::cleanup() {
  if (ind_) {
    app_indicator_set_status(ind_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(ind_);
    ind_ = nullptr;
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
  }
  widgets_.clear();
  // Idle calls queued before the loop ended name this driver: let them run
  // (as no-ops) now rather than in some later loop after it is gone.
  dead_ = true;
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  if (!dir_.empty()) removeFolder(dir_);
}

void GtkDriver::Stop() {
  std::lock_guard l(mu_);
  if (stopped_) return;
  stopped_ = true;
  cv_.notify_all();
  if (loop_) g_idle_add(quitIdle, this);
}

void GtkDriver::Changed() {
  std::lock_guard l(mu_);
  // Before the loop runs, its first sync shows everything anyway.
  if (pending_ || !loop_ || stopped_) return;
  pending_ = true;
  g_idle_add(syncIdle, this);
}

gboolean GtkDriver::quitIdle(gpointer self) {
  auto* d = static_cast<GtkDriver*>(self);
  std::lock_guard l(d->mu_);
  if (d->loop_) g_main_loop_quit(d->loop_);
  return G_SOURCE_REMOVE;
}

gboolean GtkDriver::readyIdle(gpointer self) {
  auto* d = static_cast<GtkDriver*>(self);
  if (d->dead_) return G_SOURCE_REMOVE;
  d->sync();
  if (d->ready_) d->ready_();
  return G_SOURCE_REMOVE;
}

gboolean GtkDriver::syncIdle(gpointer self) {
  auto* d = static_cast<GtkDriver*>(self);
  if (!d->dead_) d->sync();
  return G_SOURCE_REMOVE;
}

void GtkDriver::activated(GtkMenuItem*, gpointer p) {
  auto* a = static_cast<Activation*>(p);
  GtkDriver* d = a->d;
  if (d->dead_) return;
  Widget& w = d->widgets_[a->id];
  // A check item flips itself; the program decides what it shows.
  if (w.checkable) {
    g_signal_handler_block(w.item, w.handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w.item), w.checked);
    g_signal_handler_unblock(w.item, w.handler);
  }
  d->host_->Click(a->id);
}

void GtkDriver::setIcon(const std::string& ico) {
  if (ico == ico_ || dir_.empty()) return;
  std::vector<Image> imgs = Images(ico);
  if (imgs.empty()) return;
  // The largest picture: hosts scale down to their panel (also on HiDPI
  // screens) more cleanly than they scale up.
  const Image* best = &imgs[0];
  for (const Image& i : imgs) {
    if (i.width > best->width) best = &i;
  }
  char name[64];
  std::snprintf(name, sizeof name, "orvane-stavel-%016llx",
                static_cast<unsigned long long>(fnv(best->png)));
  std::string path = dir_ + "/" + name + ".png";
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wbe");  // close-on-exec
  if (!f) return;
  bool ok = std::fwrite(best->png.data(), 1, best->png.size(), f) == best->png.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return;
  }
  app_indicator_set_icon_full(ind_, name, "Orvane Stavel");
  ico_ = ico;
}

void GtkDriver::sync() {
  {
    std::lock_guard l(mu_);
    pending_ = false;
  }
  State st = host_->Snapshot();
  setIcon(st.ico);
  if (st.tooltip != tooltip_) {
    app_indicator_set_title(ind_, st.tooltip.c_str());
    tooltip_ = st.tooltip;
  }
  for (const Entry& e : st.entries) {
    if (e.id >= int(widgets_.size())) widgets_.resize(e.id + 1);
    Widget& w = widgets_[e.id];
    if (!w.item) {
      GtkWidget* shell = menu_;
      if (e.parent >= 0 && e.parent < int(widgets_.size()) && widgets_[e.parent].item) {
        Widget& p = widgets_[e.parent];
        if (!p.submenu) {
          p.submenu = gtk_menu_new();
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(p.item), p.submenu);
        }
        shell = p.submenu;
      }
      if (e.separator) {
        w.item = gtk_separator_menu_item_new();
      } else if (e.checkable) {
        w.item = gtk_check_menu_item_new_with_label(e.title.c_str());
        w.checkable = true;
      } else {
        w.item = gtk_menu_item_new_with_label(e.title.c_str());
      }
      if (!e.separator) {
        acts_.push_back(std::make_unique<Activation>(Activation{this, e.id}));
        w.handler = g_signal_connect(w.item, "activate", G_CALLBACK(activated), acts_.back().get());
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), w.item);
    }
    if (e.separator) {
      gtk_widget_set_visible(w.item, e.visible);
      continue;
    }
    if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(w.item)), e.title.c_str()) != 0) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(w.item), e.title.c_str());
    }
    gtk_widget_set_tooltip_text(w.item, e.tooltip.empty() ? nullptr : e.tooltip.c_str());
    gtk_widget_set_sensitive(w.item, e.enabled);
    gtk_widget_set_visible(w.item, e.visible);
    if (w.checkable) {
      w.checked = e.checked;
      g_signal_handler_block(w.item, w.handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w.item), e.checked);
      g_signal_handler_unblock(w.item, w.handler);
    }
  }
}

}  // namespace

std::shared_ptr<Icon> New() { return std::make_shared<Icon>(std::make_unique<GtkDriver>()); }

void RemovePictures() {
  std::lock_guard l(g_foldersMu);
  for (const std::string& dir : g_folders) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  g_folders.clear();
}

}  // namespace stavel::trayicon
