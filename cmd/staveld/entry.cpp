// staveld: the connection service, its proxy-core child and its small
// commands, chosen by the first word of the command line.
#include "cmd/staveld/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cmd/staveld/service.h"
#include "internal/base/file.h"
#include "internal/base/flags.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/http.h"
#include "internal/daemon/store.h"
#include "internal/engine/engine.h"
#include "internal/ipc/server.h"
#include "platform/proxycore/proxycore.h"

namespace staveld {

namespace base = stavel::base;
namespace daemon = stavel::daemon;
namespace ipc = stavel::ipc;

namespace {

void usage(std::ostream& out) {
  out << "staveld " << kVersion << " — служба Orvane Stavel\n\n"
      << "  staveld             запустить (так её запускают systemd и служба Windows)\n"
      << "  staveld version     версии службы и " << stavel::proxycore::kName << "\n";
  platformUsage(out);
}

// The child of a running service: answers only on the kept standard output;
// anything else the process prints goes to the standard error.
int core() {
  ::signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  int proto = ::dup(1);
  if (proto < 0 || ::dup2(2, 1) < 0) {
    std::perror("staveld core");
    return 1;
  }
  if (auto err = stavel::engine::ServeChild(0, proto)) {
    std::fprintf(stderr, "staveld core: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

int version() {
  std::cout << "staveld " << kVersion << ", " << stavel::proxycore::kName << " "
            << stavel::engine::Version() << "\n";
  return 0;
}

base::Result<std::string> executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Unexpected(base::PathError("readlink", "/proc/self/exe", ec.value()));
  return p.string();
}

// The service mode: the state folder, the log file, then the framework.
int serviceMode(bool debug) {
  std::string dir = daemon::StateDir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // The core object reports an unusable state folder itself.
  }
  std::string path = base::JoinPath(dir, kLogName);
  rotateLog(path);
  std::FILE* log = nullptr;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) log = ::fdopen(fd, "a");
  if (!log) {
    if (fd >= 0) ::close(fd);
    log = stderr;
  }
  auto code = runFramework(debug, log);
  if (!code) {
    std::fprintf(log, "service: %s\n", code.error().text().c_str());
    std::fflush(log);
    return 0;
  }
  std::fflush(log);
  return *code;
}

int consoleMode(bool debug) {
  base::Context ctx = interruptContext();
  base::Logger log;
  log.SetFile(stderr);
  log.SetLevel(debug ? base::Level::Debug : base::Level::Info);
  if (auto err = serve(ctx, log)) {
    log.Error("exit", {{"err", err}});
    return 1;
  }
  return 0;
}

int runService(bool debug) {
  auto svc = isService();
  if (!svc) {
    std::cerr << "staveld: " << svc.error().text() << "\n";
    return 1;
  }
  return *svc ? serviceMode(debug) : consoleMode(debug);
}

}  // namespace

void rotateLog(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= kLogLimit) return;
  std::string old = path + ".1";
  ::rename(path.c_str(), old.c_str());
}

base::Error serve(const base::Context& ctx, base::Logger& log) {
  auto exe = executable();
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
  std::thread server([&] { served = ipc::Serve(ctx, *l, daemon::Handler(svc)); });
  (*d)->Run(ctx);
  server.join();
  return served;
}

int Main(int argc, char** argv) {
  bool debug = false;
  base::FlagSet flags("staveld");
  flags.Bool("debug", &debug, "подробный лог");
  flags.SetUsage(usage);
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
  if (word == "version") return version();
  int code = 0;
  if (platformCommand(word, code)) return code;
  usage(std::cerr);
  return 2;
}

}  // namespace staveld
