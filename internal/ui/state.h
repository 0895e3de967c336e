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

#include "design/button.h"
#include "design/checkbox.h"
#include "design/design.h"
#include "design/dialog.h"
#include "design/flow.h"
#include "design/listitem.h"
#include "design/navigation.h"
#include "design/progress.h"
#include "design/snackbar.h"
#include "design/textfield.h"
#include "design/themeswitch.h"
#include "design/topbar.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ipc/client.h"
#include "internal/ipc/ipc.h"
#include "internal/osutil/osutil.h"
#include "platform/gui/list.h"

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

// What the connection card shows for a status and the running action.
struct ConnectionLook {
  std::string Title, Subtitle, Badge;
  design::BadgeTone Tone = design::BadgeNeutral;
  bool Connected = false, Progress = false;
};
ConnectionLook lookOf(const ipc::Status& s, const std::string& busy);

// The click states of one rule row.
struct ruleRow {
  design::Clickable edit, up, down, del;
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
  gui::Dimensions page(gui::Context& gtx, gui::List& l, const gui::Widget& content);
  gui::Dimensions section(gui::Context& gtx, const std::string& title, const gui::Widget& trailing,
                          bool outlined, const std::vector<gui::Widget>& children);
  gui::Dimensions lonely(gui::Context& gtx, const std::vector<gui::Widget>& children);
  gui::Dimensions mark(gui::Context& gtx, float size);

  // Read under mu, for the screens and for tests.
  StatusPtr status_() const;
  base::Error offline_() const;
  std::string busy_() const;
  std::vector<design::SnackbarMessage> takePending();

  // One frame of the window (screens.cpp).
  gui::Dimensions Layout(gui::Context& gtx);
  // Opens the rule dialog on the rule at i of the status (screenshot mode).
  void ShowRule(int i);

  // Writes the start-at-sign-in setting; a seam for tests.
  std::function<base::Error(bool)> setAutostart = osutil::SetAutostart;

  std::unique_ptr<design::Theme> th;
  std::shared_ptr<Backend> b;
  std::string version;
  Signal wake;

 private:
  void invalidate();

  mutable std::mutex mu;
  Invalidator* w = nullptr;
  int calling = 0;  // calls of w's Invalidate in progress
  std::condition_variable idle;
  StatusPtr status;
  base::Error offline;
  std::string busy;
  std::vector<design::SnackbarMessage> pending;
  // The rule dialog's save result, set by the save task.
  std::string ruleErr;
  bool ruleClose = false;

 public:
  // The screens and pages, drawn by Layout; public for the tests.
  gui::Dimensions loading(gui::Context& gtx);
  gui::Dimensions noService(gui::Context& gtx, const base::Error& err, const std::string& busy);
  gui::Dimensions welcome(gui::Context& gtx, const ipc::Status& s, const std::string& busy);
  gui::Dimensions main(gui::Context& gtx, const ipc::Status& s, const std::string& busy);
  void logoutDialog(gui::Context& gtx, const std::string& busy);
  base::Error startService(const base::Context& ctx);

  gui::Dimensions home(const ipc::Status& s, const std::string& busy, gui::Context& gtx);
  gui::Widget problem(const ipc::Status& s);
  gui::Widget connection(const ipc::Status& s, const std::string& busy);
  gui::Dimensions power(gui::Context& gtx, bool connected, bool progress);
  gui::Dimensions code(gui::Context& gtx, const std::string& name, float size);
  gui::Widget current(const ipc::Status& s);
  gui::Widget traffic(const ipc::Status& s);
  gui::Widget plan(const ipc::Status& s);
  gui::Widget locations(const ipc::Status& s, gui::Context& gtx);

  gui::Dimensions settings(const ipc::Status& s, const std::string& busy, gui::Context& gtx);
  gui::Widget updateFacts(const std::optional<ipc::Update>& u, const std::string& busy);

  gui::Dimensions routing(const ipc::Status& s, const std::string& busy, gui::Context& gtx);
  gui::Widget ruleList(const std::vector<ipc::Rule>& rules, const std::string& busy);
  gui::Widget ruleItem(int i, const ipc::Rule& r, int n, const std::string& busy);
  void openRule(int i, const std::string& kind, const std::vector<std::string>& values,
                const std::string& action);
  void saveRouting(ipc::Routing r, std::function<void(base::Error)> done = nullptr);
  void ruleDialog(const ipc::Status& s, const std::string& busy, gui::Context& gtx);
  gui::Widget updateBanner(const ipc::Status& s, const std::string& busy);

 public:
  // Widget states, touched only by the frame loop.
  // Clickables are input tags by address: lists of them hold pointers so
  // that growing a list never moves a state.
  design::Enum nav;
  design::AppBarState bar;
  gui::List homeList, setList, routeList;
  design::SnackbarHost snacks;
  design::Clickable toggle, signIn, cancelLogin, copyLink, fix, startSvc;
  design::Clickable auto_, renew, devices;
  std::vector<std::unique_ptr<design::Clickable>> servers;
  design::ProgressState usage;
  design::Bool routeRU;
  design::Enum routeDefault;
  std::vector<std::unique_ptr<ruleRow>> rules;
  design::Clickable addRule, ruleSave, ruleCancel;
  design::DialogState ruleDlg;
  design::Enum ruleKind, ruleAction;
  design::Editor ruleValues;
  int ruleIndex = -1;
  design::Clickable updInstall, updCheck;
  design::ProgressState updProgress;
  design::ThemeSwitcherState switcher;
  design::Bool autoOn, login;
  design::Clickable refresh, dash, signOut;
  design::Bool forget;
  design::DialogState confirm;
  design::Clickable doLogout, cancel;

 private:
  std::mutex taskMu;  // guards task; taken before mu, never inside it
  std::thread task;
};

// Builds the window state: the stored theme, in Russian, on the home page.
std::unique_ptr<UI> New(std::shared_ptr<Backend> b, Invalidator* w, std::string version);

}  // namespace stavel::ui
