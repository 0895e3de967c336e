// staveld: the connection service, its proxy-core child and its small
// commands, chosen by the first word of the command line.
#include "cmd/staveld/entry.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cmd/staveld/service.h"
#include "core/core.h"
#include "internal/base/file.h"
#include "internal/base/flags.h"
#include "internal/base/interrupt.h"
#include "internal/base/logqueue.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/host.h"
#include "internal/daemon/http.h"
#include "internal/daemon/store.h"
#include "internal/engine/engine.h"
#include "internal/httpserver/server.h"
#include "internal/ipc/listen.h"

namespace staveld {

namespace base = stavel::base;
namespace daemon = stavel::daemon;
namespace httpserver = stavel::httpserver;
namespace ipc = stavel::ipc;

namespace {

void usage(std::ostream& out) {
  out << "staveld " << kVersion << " — служба Orvane Stavel\n\n"
      << "  staveld             запустить (так её запускают systemd и служба Windows)\n"
      << "  staveld version     версии службы и " << stavel::core::kName << "\n";
  platformUsage(out);
}

int core() {
  // The service's -debug reaches its child through the environment, so that
  // the child's command line stays the single word.
  if (base::Getenv(kCoreDebugEnv) == "1") base::Log().SetLevel(base::Level::Debug);
  if (auto err = serveCore()) {
    std::fprintf(stderr, "staveld core: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}

void versions(std::ostream& out) {
  out << "staveld " << kVersion << ", " << stavel::core::kName << " " << stavel::engine::Version()
      << "\n";
}

// The state folder made private, and its parent too in the default place,
// which the service makes as well.
base::Error secureStateDir() {
  return daemon::SecureStateDir(daemon::StateDir(), base::Getenv(daemon::kStateEnv).empty());
}

// The service mode: the state folder, the log file, then the framework.
int serviceMode(bool debug) {
  std::string dir = daemon::StateDir();
  std::FILE* log = nullptr;
  // A folder that cannot be made, or is refused, gets no log written into
  // it: the start (serve) reports it and the service stops.
  if (!secureStateDir()) {
    std::string path = base::JoinPath(dir, kLogName);
    rotateLog(path);
    log = openLog(path);
  }
  if (!log) log = stderr;
  auto code = runFramework(debug, log);
  if (!code) {
    std::fprintf(log, "service: %s\n", code.error().Text().c_str());
    std::fflush(log);
    return 0;
  }
  std::fflush(log);
  return *code;
}

int consoleMode(bool debug) {
  base::Context ctx = base::InterruptContext({.terminate = true});
#ifdef _WIN32
  base::Logger log;
  log.SetFile(stderr);
#else
  // A reader of the standard error that stalls (a pipe nobody reads, a
  // terminal held with Ctrl+S) must not hold up a request that logs.
  base::LogQueue queue(base::FdSink(2));
  base::Logger log;
  log.SetWriter(queue.Writer());
#endif
  log.SetLevel(debug ? base::Level::Debug : base::Level::Info);
  if (auto err = serve(ctx, log)) {
    log.Error("exit", {{"err", err}});
    return 1;
  }
  return 0;
}

int runService(bool debug) {
  // Before any thread: the proxy-core child logs at the service's level.
  base::Setenv(kCoreDebugEnv, debug ? "1" : "");
  auto svc = isService();
  if (!svc) {
    std::cerr << "staveld: " << svc.error().Text() << "\n";
    return 1;
  }
  return *svc ? serviceMode(debug) : consoleMode(debug);
}

}  // namespace

bool platformCommand(std::string_view word, int& code) {
  base::Error (*fn)() = nullptr;
  if (word == "install")
    fn = install;
  else if (word == "start")
    fn = start;
  else if (word == "uninstall")
    fn = uninstall;
  else
    return false;
  code = 0;
  if (auto err = fn()) {
    std::fprintf(stderr, "staveld: %s\n", err.Text().c_str());
    code = 1;
  }
  return true;
}

void platformUsage(std::ostream& out) {
  out << "  staveld install     зарегистрировать службу Windows (автозапуск) и запустить\n"
      << "  staveld uninstall   остановить и удалить службу\n"
      << "  staveld start       включить автозапуск службы и запустить её (окно зовёт с правами "
         "администратора)\n";
}

void rotateLog(const std::string& path) {
  std::error_code ec;
  const auto from = base::PathOf(path);
  auto size = std::filesystem::file_size(from, ec);
  if (ec || size <= static_cast<uintmax_t>(kLogLimit)) return;
  // Replaces the last rotation's file (on Windows too, where this is
  // MoveFileExW with the replace flag).
  std::filesystem::rename(from, base::PathOf(path + ".1"), ec);
}

base::Error serve(const base::Context& ctx, base::Logger& log) {
  // Before anything is read or written there.
  if (base::Error e = secureStateDir()) return e;
  // Client connections are capped well below the limit; the rest is the
  // interface watch's, the core's and the state file's.
  httpserver::RaiseDescriptorLimit();
  auto exe = base::Executable();
  if (!exe) return exe.error();
  daemon::Options o;
  o.Version = kVersion;
  o.Core = daemon::ChildCore(*exe);
  o.Log = &log;
  auto d = daemon::Daemon::New(std::move(o));
  if (!d) return d.error();
  auto l = ipc::Listen();
  if (!l) return base::Errorf("local API: %w", l.error());
  std::string coreVersion = stavel::engine::Version();
  std::string state = daemon::StateDir();
  log.Info("started", {{"version", kVersion}, {kCoreKey, coreVersion}, {"state", state}});

  daemon::ServiceOf<daemon::Daemon> svc(**d);
  base::Error served;
  httpserver::ServeOptions so;
  so.log = &log;
  daemon::HandlerOptions ho;
  ho.log = &log;
  std::thread server([&] { served = httpserver::Serve(ctx, *l, daemon::Handler(svc, ho), so); });
  (*d)->Run(ctx);
  server.join();
  return served;
}

int Main(int argc, char** argv) {
  bool debug = false;
  base::FlagSet flags("staveld");
  flags.Bool("debug", &debug, "подробный лог");
  flags.SetUsage(usage);
  // "--version" and "--help" answer on standard output, as the word version
  // and the other two programs do.
  flags.SetVersion(versions);
  flags.SetAnswerStream(&std::cout);
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr)) {
    case base::FlagSet::Outcome::Help:
      return 0;
    case base::FlagSet::Outcome::Error:
      return 2;
    case base::FlagSet::Outcome::Ok:
      break;
  }
  if (flags.Args().empty()) return runService(debug);
  const std::string& word = flags.Args().front();
  if (word == "core") return core();
  if (word == "version") {
    versions(std::cout);
    return 0;
  }
  int code = 0;
  if (platformCommand(word, code)) return code;
  usage(std::cerr);
  return 2;
}

}  // namespace staveld
