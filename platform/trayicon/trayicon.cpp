/*
 * Keeps a tray icon's menu in one Model that the Icon, its Items and a Driver work on. Changes to
 * the State are made under mu and then announced with the driver's Changed; clicks come back
 * through Host, where Click marks the entry and wakes the threads in WaitAnyClick. An entry's id
 * is its index in both entries and pending, and entries are never removed, so ids stay valid. Once
 * the driver's Run returns or Quit is called, ended is set for good and the waiters are released.
 * Images stands apart and splits an ICO file into its pictures.
 */
#include "platform/trayicon/trayicon.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace stavel::trayicon {

// mu guards the state, the pending clicks, the left-click action and running. The driver is called
// with mu released, because one that takes a Snapshot from Changed would otherwise deadlock.
struct Model : Host {
  std::unique_ptr<Driver> driver;
  mutable std::mutex mu;
  std::condition_variable cv;
  State st;
  std::vector<bool> pending;  // a click nobody has taken yet, by id
  std::function<void()> left;
  bool running = false;

  State Snapshot() const override {
    std::lock_guard l(mu);
    return st;
  }
  void Click(int id) override {
    {
      std::lock_guard l(mu);
      if (id < 0 || id >= int(pending.size()) || st.ended) return;
      // A flag, not a count: two clicks before anyone waits are delivered as one.
      pending[id] = true;
    }
    // Threads may wait for different items, and waking just one could pick a thread this click
    // does not concern.
    cv.notify_all();
  }
  void LeftClick() override {
    std::function<void()> fn;
    {
      std::lock_guard l(mu);
      if (st.ended) return;
      // The action is copied and run after mu is released, so it may itself change the menu, which
      // locks mu again.
      fn = left;
    }
    if (fn) fn();
  }

  // Runs fn on the entry under mu, then tells the driver.
  template <typename F>
  void edit(int id, F fn) {
    {
      std::lock_guard l(mu);
      if (id < 0 || id >= int(st.entries.size())) return;
      fn(st.entries[id]);
    }
    driver->Changed();
  }
  int add(Entry e) {
    int id;
    {
      // Taking the id and growing both vectors under one lock keeps their indexes equal when
      // several threads add entries.
      std::lock_guard l(mu);
      id = int(st.entries.size());
      e.id = id;
      st.entries.push_back(std::move(e));
      pending.push_back(false);
    }
    driver->Changed();
    return id;
  }
  void end() {
    {
      std::lock_guard l(mu);
      st.ended = true;
    }
    cv.notify_all();
  }
};

void Item::SetTitle(const std::string& t) {
  if (m_) m_->edit(id_, [&](Entry& e) { e.title = t; });
}
void Item::SetTooltip(const std::string& t) {
  if (m_) m_->edit(id_, [&](Entry& e) { e.tooltip = t; });
}
void Item::Check() {
  if (m_) m_->edit(id_, [](Entry& e) { e.checked = true; });
}
void Item::Uncheck() {
  if (m_) m_->edit(id_, [](Entry& e) { e.checked = false; });
}
bool Item::Checked() const {
  if (!m_) return false;
  std::lock_guard l(m_->mu);
  return m_->st.entries[id_].checked;
}
void Item::Enable() {
  if (m_) m_->edit(id_, [](Entry& e) { e.enabled = true; });
}
void Item::Disable() {
  if (m_) m_->edit(id_, [](Entry& e) { e.enabled = false; });
}
void Item::Show() {
  if (m_) m_->edit(id_, [](Entry& e) { e.visible = true; });
}
void Item::Hide() {
  if (m_) m_->edit(id_, [](Entry& e) { e.visible = false; });
}

Item Item::AddSubItem(const std::string& title, const std::string& tooltip) {
  // An empty Item hands out empty Items, so building a submenu on one does nothing.
  if (!m_) return {};
  return Item(m_, m_->add({.parent = id_, .title = title, .tooltip = tooltip}));
}
Item Item::AddSubItemCheckbox(const std::string& title, const std::string& tooltip, bool checked) {
  if (!m_) return {};
  return Item(m_, m_->add({.parent = id_,
                           .checkable = true,
                           .checked = checked,
                           .title = title,
                           .tooltip = tooltip}));
}
void Item::AddSubSeparator() {
  if (m_) m_->add({.parent = id_, .separator = true});
}

bool Item::WaitClick() const {
  if (!m_) return false;
  return WaitAnyClick(std::span<const Item>(this, 1)) == 0;
}

int WaitAnyClick(std::span<const Item> items) {
  // The items must all belong to the same icon, since every id is looked up in the first one's
  // Model. -1 means there is nothing to wait for or the icon has ended.
  if (items.empty() || !items[0].m_) return -1;
  Model& m = *items[0].m_;
  std::unique_lock l(m.mu);
  while (true) {
    // Tested before the clicks, so one still pending when the icon ends is not delivered.
    if (m.st.ended) return -1;
    for (size_t i = 0; i < items.size(); ++i) {
      int id = items[i].id_;
      if (id >= 0 && id < int(m.pending.size()) && m.pending[id]) {
        m.pending[id] = false;
        // The earliest item in the span wins; other pending clicks stay for the next call.
        return int(i);
      }
    }
    m.cv.wait(l);
  }
}

Icon::Icon(std::unique_ptr<Driver> driver) : m_(std::make_shared<Model>()) {
  m_->driver = std::move(driver);
}

Icon::~Icon() { Quit(); }

void Icon::Run(std::function<void()> ready) {
  {
    std::lock_guard l(m_->mu);
    // Run works once, as running is never cleared. After a Quit it returns at once and ready is
    // not called.
    if (m_->running || m_->st.ended) return;
    m_->running = true;
  }
  m_->driver->Run(*m_, std::move(ready));
  // The driver may return without Quit having been called, and waiters must be released then too.
  m_->end();
}

void Icon::Quit() {
  // The destructor calls Quit again, so a driver's Stop has to accept repeated calls, and calls
  // before Run.
  m_->driver->Stop();
  m_->end();
}

void Icon::SetIcon(std::string ico) {
  {
    std::lock_guard l(m_->mu);
    m_->st.ico = std::move(ico);
  }
  m_->driver->Changed();
}

void Icon::SetTooltip(const std::string& tooltip) {
  {
    std::lock_guard l(m_->mu);
    m_->st.tooltip = tooltip;
  }
  m_->driver->Changed();
}

void Icon::SetLeftClick(std::function<void()> action) {
  std::lock_guard l(m_->mu);
  // No Changed here: the action is not part of the State that a driver sees.
  m_->left = std::move(action);
}

Item Icon::AddItem(const std::string& title, const std::string& tooltip) {
  return Item(m_, m_->add({.title = title, .tooltip = tooltip}));
}
Item Icon::AddItemCheckbox(const std::string& title, const std::string& tooltip, bool checked) {
  return Item(m_,
              m_->add({.checkable = true, .checked = checked, .title = title, .tooltip = tooltip}));
}
void Icon::AddSeparator() { m_->add({.separator = true}); }

State Icon::Snapshot() const { return m_->Snapshot(); }
void Icon::Click(int id) { m_->Click(id); }
void Icon::LeftClick() { m_->LeftClick(); }

Item Icon::Find(std::string_view title) const {
  std::lock_guard l(m_->mu);
  for (const Entry& e : m_->st.entries) {
    // The first entry with the title wins, at whatever depth of the menu, as sub-items are in the
    // same list.
    if (!e.separator && e.title == title) return Item(m_, e.id);
  }
  return {};
}

namespace {

class FakeDriver : public Driver {
 public:
  void Run(Host&, std::function<void()> ready) override {
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
    }
    // Called without mu_, so ready may call Quit, whose Stop takes it; the wait below then sees
    // stopped_ and returns at once.
    if (ready) ready();
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return stopped_; });
  }
  void Stop() override {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  void Changed() override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The bytes go through uint8_t first, since a signed char of 0x80 or more would spread its sign
// over the upper bits. The caller makes sure that four bytes are there.
uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

}  // namespace

std::shared_ptr<Icon> NewFake() { return std::make_shared<Icon>(std::make_unique<FakeDriver>()); }

std::vector<Image> Images(std::string_view ico) {
  // One comparison covers two fields: the bytes 00 00 01 00 are the reserved zero and type 1, an
  // icon.
  if (ico.size() < 6 || le32(ico, 0) != 0x00010000u) return {};
  size_t n = uint8_t(ico[4]) | size_t(uint8_t(ico[5])) << 8;
  if (ico.size() < 6 + 16 * n) return {};
  std::vector<Image> out;
  for (size_t i = 0; i < n; ++i) {
    size_t d = 6 + 16 * i;
    int w = uint8_t(ico[d]);
    uint32_t size = le32(ico, d + 8), off = le32(ico, d + 12);
    // Subtracting after the test of off avoids a sum that could wrap in 32 bits. A single entry
    // out of bounds discards the whole file.
    if (off > ico.size() || size > ico.size() - off) return {};
    // The width is a single byte, in which 0 stands for 256.
    out.push_back({w == 0 ? 256 : w, ico.substr(off, size)});
  }
  return out;
}

}  // namespace stavel::trayicon
