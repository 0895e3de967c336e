// The notification-area icon on Windows: Shell_NotifyIconW on a hidden window
// of its own, run by a message loop on the thread that calls Run. The
// menu is made anew from the model each time it opens and is shown with
// TrackPopupMenu; the picture is the ICO image nearest the small-icon size.
#include "platform/trayicon/trayicon_windows.h"

#include <shellapi.h>
#include <windows.h>

#include <mutex>

#include "internal/base/wide.h"
#include "platform/trayicon/trayicon.h"

namespace stavel::trayicon {

HICON IconFrom(std::string_view ico, int size) {
  const auto imgs = Images(ico);
  // The smallest image at least as large as asked, else the largest.
  const Image* best = nullptr;
  for (const auto& im : imgs) {
    if (im.width >= size && (!best || best->width < size || im.width < best->width)) best = &im;
  }
  for (const auto& im : imgs) {
    if (!best || (best->width < size && im.width > best->width)) best = &im;
  }
  if (!best) return nullptr;
  return ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(best->png.data())),
                                    static_cast<DWORD>(best->png.size()), TRUE, 0x00030000, size,
                                    size, LR_DEFAULTCOLOR);
}

namespace {

void addEntries(HMENU menu, const State& s, int parent) {
  for (const auto& e : s.entries) {
    if (e.parent != parent || !e.visible) continue;
    if (e.separator) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const std::wstring title = base::Widen(e.title);
    UINT flags = MF_STRING;
    if (e.checkable && e.checked) flags |= MF_CHECKED;
    if (!e.enabled) flags |= MF_GRAYED;
    bool hasChildren = false;
    for (const auto& c : s.entries) hasChildren = hasChildren || (c.parent == e.id && c.visible);
    if (hasChildren) {
      HMENU sub = ::CreatePopupMenu();
      addEntries(sub, s, e.id);
      ::AppendMenuW(menu, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), title.c_str());
    } else {
      ::AppendMenuW(menu, flags, static_cast<UINT_PTR>(kFirstCommand + e.id), title.c_str());
    }
  }
}

}  // namespace

HMENU MenuFrom(const State& s) {
  HMENU menu = ::CreatePopupMenu();
  if (menu) addEntries(menu, s, -1);
  return menu;
}

namespace {

constexpr UINT kNotify = WM_APP + 1;   // the icon's own messages
constexpr UINT kChanged = WM_APP + 2;  // the model changed
constexpr UINT kStop = WM_APP + 3;
constexpr UINT kIconId = 1;

class ShellDriver : public Driver {
 public:
  void Run(Host& host, std::function<void()> ready) override;
  void Stop() override;
  void Changed() override;

 private:
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  bool add();
  void sync();
  void showMenu();
  void post(UINT msg);

  std::mutex mu_;
  HWND hwnd_ = nullptr;
  bool stopped_ = false;

  // Only on the loop's thread.
  Host* host_ = nullptr;
  UINT taskbarCreated_ = 0;
  HICON icon_ = nullptr;
  std::string ico_;
  bool added_ = false;
  bool v4_ = false;  // the shell took NOTIFYICON_VERSION_4
};

void ShellDriver::post(UINT msg) {
  std::lock_guard l(mu_);
  if (hwnd_) ::PostMessageW(hwnd_, msg, 0, 0);
}

void ShellDriver::Stop() {
  std::lock_guard l(mu_);
  stopped_ = true;
  if (hwnd_) ::PostMessageW(hwnd_, kStop, 0, 0);
}

void ShellDriver::Changed() { post(kChanged); }

LRESULT CALLBACK ShellDriver::proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* d = reinterpret_cast<ShellDriver*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
  if (d && d->hwnd_ == w) return d->handle(msg, wp, lp);
  return ::DefWindowProcW(w, msg, wp, lp);
}

bool ShellDriver::add() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE;
  nid.uCallbackMessage = kNotify;
  if (!::Shell_NotifyIconW(NIM_ADD, &nid)) return false;
  nid.uVersion = NOTIFYICON_VERSION_4;
  v4_ = ::Shell_NotifyIconW(NIM_SETVERSION, &nid);  // older shells keep the old messages
  added_ = true;
  ico_.clear();
  sync();
  return true;
}

void ShellDriver::sync() {
  if (!added_) return;
  const State s = host_->Snapshot();
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = kIconId;
  nid.uFlags = NIF_TIP | NIF_SHOWTIP;
  if (s.ico != ico_) {
    if (HICON ic = IconFrom(s.ico, ::GetSystemMetrics(SM_CXSMICON))) {
      if (icon_) ::DestroyIcon(icon_);
      icon_ = ic;
      ico_ = s.ico;
    }
  }
  if (icon_) {
    nid.uFlags |= NIF_ICON;
    nid.hIcon = icon_;
  }
  const std::wstring tip = base::Widen(s.tooltip).substr(0, std::size(nid.szTip) - 1);
  tip.copy(nid.szTip, tip.size());
  (void)::Shell_NotifyIconW(NIM_MODIFY, &nid);  // a refused change leaves the icon as it was
}

void ShellDriver::showMenu() {
  HMENU menu = MenuFrom(host_->Snapshot());
  if (!menu) return;
  POINT pt{};
  ::GetCursorPos(&pt);
  // Without the foreground the menu would not close on a click elsewhere.
  ::SetForegroundWindow(hwnd_);
  const int cmd = static_cast<int>(::TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd_, nullptr));
  ::PostMessageW(hwnd_, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  if (cmd >= kFirstCommand) host_->Click(cmd - kFirstCommand);
}

LRESULT ShellDriver::handle(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kNotify) {
    switch (ClickAction(LOWORD(lp), v4_)) {
      case Click::Left:
        host_->LeftClick();
        break;
      case Click::Menu:
        showMenu();
        break;
      case Click::None:
        break;
    }
    return 0;
  }
  if (msg == kChanged) {
    sync();
    return 0;
  }
  if (msg == kStop) {
    ::DestroyWindow(hwnd_);
    return 0;
  }
  if (taskbarCreated_ && msg == taskbarCreated_) {
    // The shell restarted and forgot its icons.
    added_ = false;
    (void)add();  // a shell that refuses leaves no icon, as at the start
    return 0;
  }
  if (msg == WM_DESTROY) {
    if (added_) {
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof nid;
      nid.hWnd = hwnd_;
      nid.uID = kIconId;
      (void)::Shell_NotifyIconW(NIM_DELETE, &nid);  // the window goes either way
      added_ = false;
    }
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(hwnd_, msg, wp, lp);
}

void ShellDriver::Run(Host& host, std::function<void()> ready) {
  host_ = &host;
  static const wchar_t* kClass = L"OrvaneStavelTray";
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  ::RegisterClassExW(&wc);  // a second icon of the process finds it registered
  taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    // A hidden top-level window rather than a message-only one: only those
    // hear the shell's TaskbarCreated broadcast.
    hwnd_ = ::CreateWindowExW(0, kClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                              this);
    if (!hwnd_) return;
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  if (add() && ready) ready();
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  std::lock_guard l(mu_);
  hwnd_ = nullptr;
  if (icon_) ::DestroyIcon(icon_);
  icon_ = nullptr;
}

}  // namespace

std::shared_ptr<Icon> New() { return std::make_shared<Icon>(std::make_unique<ShellDriver>()); }

// The shell takes the picture as a handle; nothing is written to disk.
void RemovePictures() {}

// Version 4 puts the event in the low word and sends, for one click, both
// the mouse message and its own (NIN_SELECT, WM_CONTEXTMENU): only its own
// counts then. Older shells send the mouse message alone.
Click ClickAction(unsigned event, bool v4) {
  switch (event) {
    case NIN_SELECT:
    case NIN_KEYSELECT:
      return Click::Left;
    case WM_CONTEXTMENU:
      return Click::Menu;
    case WM_LBUTTONUP:
      return v4 ? Click::None : Click::Left;
    case WM_RBUTTONUP:
      return v4 ? Click::None : Click::Menu;
    default:
      return Click::None;
  }
}

}  // namespace stavel::trayicon
