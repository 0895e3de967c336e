// The full-screen view of the terminal client: follows the service's status
// by long polling and offers keys for the common actions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "design/theme/theme.h"
#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/ipc/client.h"
#include "internal/ipc/ipc.h"
#include "platform/term/term.h"

namespace stavel::cli {

// What the view asks of the service; the local-API client in the program, a
// fake in tests.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Error Status(const base::Context& ctx, ipc::Status* out) = 0;
  virtual base::Error Wait(const base::Context& ctx, uint64_t after, ipc::Status* out) = 0;
  virtual base::Error Connect(const base::Context& ctx) = 0;
  virtual base::Error Disconnect(const base::Context& ctx) = 0;
  virtual base::Error Refresh(const base::Context& ctx) = 0;
  virtual base::Result<std::string> Login(const base::Context& ctx) = 0;
  virtual base::Error CancelLogin(const base::Context& ctx) = 0;
  virtual base::Error PasteLogin(const base::Context& ctx, const std::string& address) = 0;
  virtual base::Error Logout(const base::Context& ctx, bool forget) = 0;
  virtual base::Error Update(const base::Context& ctx, const ipc::Settings& s) = 0;
  virtual base::Error OpenURL(const std::string& address) = 0;
};

// The Service over the local-API client and the browser opener.
std::shared_ptr<Service> ClientService(std::shared_ptr<ipc::Client> c);

struct styles {
  term::Style title, muted, ok, warn, bad, accent, selected, key, box;
};
// The colour roles of the saved seed, dark ones on a dark terminal.
styles newStyles(const theme::State& saved, bool dark, term::ColorProfile profile);
std::string hex(const tokens::Color& c);

struct statusMsg {
  std::optional<ipc::Status> s;
  base::Error err;
};
// The state line's clock moved on: the connection time is drawn again.
struct TickMsg {};
struct doneMsg {
  std::string msg;
  base::Error err;
};

struct model {
  std::shared_ptr<Service> c;
  styles st;
  std::optional<ipc::Status> s;
  base::Error err;
  size_t cursor = 0;
  std::string msg;
  bool busy = false;
  bool login = false;
  std::string input;
  bool confirm = false;
  // The terminal's size (0 while unknown) and whether a clock tick is
  // outstanding (only while connected).
  int width = 0, height = 0;
  bool ticking = false;
  // The clock the connection time is read from.
  std::function<base::Time()> now = [] { return base::Time::Now(); };
  // How long a failed status request waits before it reports.
  std::chrono::milliseconds retry{2000};

  term::Cmd Init() const;
  std::pair<model, term::Cmd> Update(const term::Msg& m) const;
  std::string View() const;
  // The key help, on as many lines as the terminal's width needs (at most
  // two from 40 columns on).
  std::string help() const;

  term::Cmd wait(std::optional<uint64_t> after) const;
  term::Cmd do_(std::string text, std::function<base::Error(const base::Context&)> action) const;
  std::pair<model, term::Cmd> key(const term::Key& k) const;
  // Sleeps until the connection time shown changes, then reports TickMsg.
  term::Cmd tick() const;
};

// Below this size the view shows only a one-line hint; above it, lines that
// do not fit are cut at the edge.
constexpr int kMinWidth = 32, kMinHeight = 8;

model newModel(std::shared_ptr<Service> c, styles st);

// Runs the view on the alternate screen until it quits.
base::Error tui(std::shared_ptr<ipc::Client> c);

}  // namespace stavel::cli
