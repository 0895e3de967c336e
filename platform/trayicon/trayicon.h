// The notification-area icon with its popup menu: an icon from ICO bytes, a
// tooltip, a left-click action, and a menu of items (title, tooltip, checkbox,
// enabled, shown) with submenus and separators whose clicks are waited for per
// item. One loop runs on one thread; everything else may be called from any.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stavel::trayicon {

struct Model;

// One menu entry; copies name the same entry. A default Item names none and
// ignores every call.
class Item {
 public:
  Item() = default;

  void SetTitle(const std::string& title);
  void SetTooltip(const std::string& tooltip);
  void Check();
  void Uncheck();
  bool Checked() const;
  void Enable();
  void Disable();
  void Show();
  void Hide();

  // Entries of this item's submenu, appended at its end.
  Item AddSubItem(const std::string& title, const std::string& tooltip);
  Item AddSubItemCheckbox(const std::string& title, const std::string& tooltip, bool checked);
  void AddSubSeparator();

  // Waits for the next click on this item; clicks nobody waited for collapse
  // into one. False once the icon's loop has ended.
  bool WaitClick() const;

  int id() const { return id_; }
  explicit operator bool() const { return m_ != nullptr; }

 private:
  friend class Icon;
  friend int WaitAnyClick(std::span<const Item>);
  Item(std::shared_ptr<Model> m, int id) : m_(std::move(m)), id_(id) {}
  std::shared_ptr<Model> m_;
  int id_ = -1;
};

// Waits for a click on any of items (all of one Icon); the index of the
// clicked one, or -1 once the loop has ended.
int WaitAnyClick(std::span<const Item> items);

// One entry as it stands.
struct Entry {
  int id = -1;
  int parent = -1;  // -1: the top menu
  bool separator = false;
  bool checkable = false;
  bool checked = false;
  bool enabled = true;
  bool visible = true;
  std::string title;
  std::string tooltip;
};

// Everything the icon shows, entries in menu order per parent.
struct State {
  std::string ico;
  std::string tooltip;
  std::vector<Entry> entries;
  bool ended = false;
};

// What a platform puts on the screen. It reads the model through its host and
// reports the user's clicks back to it.
class Host {
 public:
  virtual ~Host() = default;
  virtual State Snapshot() const = 0;
  virtual void Click(int id) = 0;
  virtual void LeftClick() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Runs the platform's loop on the calling thread until Stop; calls ready on
  // that thread once the icon exists (never, when it cannot be shown).
  virtual void Run(Host& host, std::function<void()> ready) = 0;
  // From any thread, before, during or after Run.
  virtual void Stop() = 0;
  // The model changed; the driver shows the new Snapshot on its own thread.
  virtual void Changed() = 0;
};

class Icon {
 public:
  explicit Icon(std::unique_ptr<Driver> driver);
  ~Icon();
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;

  // Runs the loop on the calling thread until Quit (once per Icon); ready runs
  // on that thread once the icon is shown.
  void Run(std::function<void()> ready);
  // Ends the loop; from any thread, also before Run; later calls do nothing.
  void Quit();

  // An ICO file whose images are PNG files.
  void SetIcon(std::string ico);
  void SetTooltip(const std::string& tooltip);
  void SetLeftClick(std::function<void()> action);
  Item AddItem(const std::string& title, const std::string& tooltip);
  Item AddItemCheckbox(const std::string& title, const std::string& tooltip, bool checked);
  void AddSeparator();

  // What is shown and the user's actions: the platform's driver feeds these,
  // tests call them directly.
  State Snapshot() const;
  void Click(int id);
  void LeftClick();
  // The entry with this title, or a default Item.
  Item Find(std::string_view title) const;

 private:
  std::shared_ptr<Model> m_;
};

// The platform's notification-area icon.
std::shared_ptr<Icon> New();
// Removes the files the platform's icons of this process keep on disk (the
// pictures' folder), now. For the ways out that end the process without
// ending the icon's loop: a fatal error, a quit that does not wait. Any
// thread; a picture set later is not shown.
void RemovePictures();
// An icon with no platform behind it: Run calls ready at once and waits for
// Quit. For tests of what is built on top.
std::shared_ptr<Icon> NewFake();

// The PNG images of an ICO file with their widths, in file order; empty when
// the bytes are no such file.
struct Image {
  int width = 0;
  std::string_view png;
};
std::vector<Image> Images(std::string_view ico);

}  // namespace stavel::trayicon
