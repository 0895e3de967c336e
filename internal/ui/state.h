// The window program's state between frames: the last status of the service
// that the status watch keeps (and hands to the tray), and the action runner
// that performs one user action at a time against the service.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "design/design.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ipc/client.h"
#include "internal/ipc/ipc.h"

namespace stavel::ui {

// What the window asks of the local API; ipc::Client serves it through
// FromClient, the tests through a fake.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Error CancelLogin(const base::Context& ctx) = 0;
  virtual base::Error CheckUpdate(const base::Context& ctx) = 0;
  virtual base::Error Connect(const base::Context& ctx) = 0;
  virtual base::Error Disconnect(const base::Context& ctx) = 0;
  virtual base::Error InstallUpdate(const base::Context& ctx) = 0;
  virtual base::Result<std::string> Login(const base::Context& ctx) = 0;
  virtual base::Error Logout(const base::Context& ctx, bool forget) = 0;
  virtual base::Error Refresh(const base::Context& ctx) = 0;
  virtual base::Error Status(const base::Context& ctx, ipc::Status* out) = 0;
  virtual base::Error Update(const base::Context& ctx, const ipc::Settings& s) = 0;
  virtual base::Error Wait(const base::Context& ctx, uint64_t after, ipc::Status* out) = 0;
};

std::shared_ptr<Backend> FromClient(std::shared_ptr<ipc::Client> c);

// Asks the window for a new frame; callable from any thread.
using Invalidator = design::Invalidator;

// The error of operations this build cannot do ("unsupported operation").
extern const base::Error ErrUnsupported;

// A wake-up signal that holds at most one waiting signal; sends never block.
class Signal {
 public:
  void Send();
  // Waits for a signal, the time-out or the end of ctx; true for a signal.
  bool Wait(const base::Context& ctx, std::chrono::steady_clock::duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A snackbar message queued by a task for the next frame.
struct Note {
  std::string Text;
  int Tone = 0;  // 2: error
};

// The scroll position of a page: the first visible element and how far it
// has moved up, in pixels.
struct ListState {
  int First = 0;
  int Offset = 0;
  bool Moved() const { return First >= 1 || Offset > 0; }
};

using Op = std::function<base::Error(const base::Context&)>;
using StatusPtr = std::shared_ptr<const ipc::Status>;

class UI {
 public:
  UI(std::shared_ptr<Backend> b, Invalidator* w, std::string version);
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  std::function<base::Error(const std::string&)> OpenURL;
  std::function<base::Error(const base::Context&)> StartService;
  std::function<void(StatusPtr, base::Error)> OnStatus;
  bool Tray = false;

  void SetWindow(Invalidator* w);
  void SetStatus(StatusPtr s, base::Error err);
  void ShowPage(const std::string& page);
  design::Theme& Theme() { return *th; }

  void Toggle();
  void Select(const std::string& name);
  // Runs op under name in a task of its own unless another action runs; a
  // failure becomes an error snackbar.
  void act(const std::string& name, Op op);
  // The status watch; returns when ctx ends.
  void Watch(const base::Context& ctx);

  // Layout helpers of the screens and pages (paint.cpp).
  gui::Dimensions page(gui::Context& gtx, ListState& l, const gui::Widget& content);
  gui::Dimensions lonely(gui::Context& gtx, const std::vector<gui::Widget>& children);
  gui::Dimensions mark(gui::Context& gtx, float size);

  // Read under mu, for the screens and for tests.
  StatusPtr status_() const;
  base::Error offline_() const;
  std::string busy_() const;
  std::vector<Note> takePending();

  std::unique_ptr<design::Theme> th;
  std::shared_ptr<Backend> b;
  std::string version;
  Signal wake;

 private:
  void invalidate();

  mutable std::mutex mu;
  Invalidator* w = nullptr;
  StatusPtr status;
  base::Error offline;
  std::string busy;
  std::vector<Note> pending;

 public:
  // Widget states, touched only by the frame loop.
  design::Enum nav;
  ListState homeList, setList, routeList;
  design::Clickable toggle, signIn, cancelLogin, copyLink, fix, startSvc;
  design::Clickable auto_, renew, devices;
  std::vector<std::unique_ptr<design::Clickable>> servers;
  design::Bool autoOn, login;
  design::Clickable refresh, dash, signOut;
  design::Bool forget;
  design::Clickable doLogout, cancel;

 private:
  std::mutex taskMu;  // guards task; taken before mu, never inside it
  std::thread task;
};

// Builds the window state: the stored theme, in Russian, on the home page.
std::unique_ptr<UI> New(std::shared_ptr<Backend> b, Invalidator* w, std::string version);

}  // namespace stavel::ui
