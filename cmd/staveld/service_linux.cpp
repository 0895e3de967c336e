// The Linux shell of the service: systemd stands in for the Windows service
// control manager. A unit of Type=notify starts staveld with NOTIFY_SOCKET
// set, which marks the service mode; readiness and stopping are reported on
// that socket, and SIGTERM is the stop request.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/staveld/service.h"
#include "internal/base/file.h"
#include "internal/base/interrupt.h"
#include "internal/base/logqueue.h"
#include "internal/base/process.h"
#include "internal/engine/engine.h"

namespace staveld {

namespace base = stavel::base;

namespace {

constexpr const char* kUnit = "orvane-stavel.service";
constexpr const char* kUnitPath = "/etc/systemd/system/orvane-stavel.service";
// How long a stop may take before the process ends without waiting: the
// unit's TimeoutStopSec.
constexpr std::chrono::seconds kStopLimit{10};

// One datagram to the service manager's notification socket.
void notify(const char* msg) {
  std::string path = base::Getenv("NOTIFY_SOCKET");
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (a.sun_path[0] == '@') a.sun_path[0] = 0;  // an abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  ::sendto(fd, msg, std::strlen(msg), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), len);
  ::close(fd);
}

// Runs systemctl with args; quiet sends its output away. The exit status,
// or an error when it could not run.
base::Result<int> systemctl(std::vector<std::string> args, bool quiet) {
  args.insert(args.begin(), "systemctl");
  base::ProcessOptions o;
  o.nullStdout = o.nullStderr = quiet;
  auto p = base::Process::Start(args, o);
  if (!p) return base::Unexpected(p.error());
  auto st = p->Wait(base::Context::Background());
  if (!st) return base::Unexpected(st.error());
  return st->signal ? 128 + st->signal : st->code;
}

base::Error run(std::vector<std::string> args) {
  std::string what = "systemctl";
  for (const auto& a : args) what += " " + a;
  auto rc = systemctl(std::move(args), false);
  if (!rc) return rc.error();
  if (*rc != 0) return base::Errorf("%s: exit status %d", what, *rc);
  return {};
}

base::Result<bool> installed() {
  auto rc = systemctl({"cat", kUnit}, true);
  if (!rc) return base::Unexpected(rc.error());
  return *rc == 0;
}

std::string unitText(const std::string& exe) {
  return "[Unit]\n"
         "Description=Orvane Stavel: защищённое подключение, маршруты и вход в аккаунт\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         exe +
         "\n"
         "StateDirectory=orvane-stavel\n"
         "StateDirectoryMode=0700\n"
         "RuntimeDirectory=orvane-stavel\n"
         "RuntimeDirectoryMode=0755\n"
         "Environment=ORVANE_STAVEL_STATE=/var/lib/orvane-stavel\n"
         "Environment=ORVANE_STAVEL_PIPE=/run/orvane-stavel/staveld.sock\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "LimitNOFILE=65536\n"
         "TimeoutStopSec=10\n\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace

// The service words; the entry dispatches them.
base::Error install() {
  auto exe = base::Executable();
  if (!exe) return exe.error();
  auto have = installed();
  if (!have) return have.error();
  if (*have) return base::Error::New("служба уже установлена");
  if (auto err = base::WriteFileAtomic(kUnitPath, unitText(*exe), 0644)) return err;
  if (auto err = run({"daemon-reload"})) return err;
  if (auto err = run({"enable", kUnit})) return err;
  return run({"start", kUnit});
}

base::Error start() {
  auto have = installed();
  if (!have) return have.error();
  if (!*have) return base::Error::New("служба не установлена: переустановите Orvane Stavel");
  auto enabled = systemctl({"is-enabled", "--quiet", kUnit}, true);
  if (!enabled) return enabled.error();
  if (*enabled != 0)
    if (auto err = run({"enable", kUnit})) return err;
  // Starting a running unit succeeds without change.
  return run({"start", kUnit});
}

base::Error uninstall() {
  auto have = installed();
  if (!have) return have.error();
  if (!*have) return base::Error::New("служба не установлена");
  // systemctl stop waits for the stop itself, bounded by the unit's
  // TimeoutStopSec; the removal goes on either way.
  (void)systemctl({"stop", kUnit}, false);
  (void)systemctl({"disable", kUnit}, true);
  if (::unlink(kUnitPath) != 0 && errno != ENOENT)
    return base::PathError("remove", kUnitPath, errno);
  return run({"daemon-reload"});
}

base::Error serveCore() {
  ::signal(SIGPIPE, SIG_IGN);
  std::fflush(stdout);
  int proto = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (proto < 0 || ::dup2(2, 1) < 0) return base::Errorf("dup: %s", std::strerror(errno));
  return stavel::engine::ServeChild(0, proto);
}

std::FILE* openLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

base::Result<bool> isService() { return !base::Getenv("NOTIFY_SOCKET").empty(); }

// The TUN driver is part of the Linux kernel: there is no library to look for.
base::Error checkWintun() { return {}; }

base::Result<int> runFramework(bool debug, std::FILE* logFile) {
  if (auto err = checkWintun()) {
    std::fprintf(logFile, "%s\n", err.Text().c_str());
    return 1;
  }
  base::Context stop = base::InterruptContext({.terminate = true});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The log file, and the journal when systemd started the service (it
  // sets JOURNAL_STREAM and takes the standard error), each behind a queue
  // of its own: neither a slow disk nor a slow journal holds up a request
  // that logs, nor the other stream.
  base::LogQueue file(base::FdSink(::fileno(logFile)));
  std::unique_ptr<base::LogQueue> journal;
  if (!base::Getenv("JOURNAL_STREAM").empty() && logFile != stderr)
    journal = std::make_unique<base::LogQueue>(base::FdSink(2));
  auto log = std::make_shared<base::Logger>();
  log->SetWriter([&file, j = journal.get()](std::string_view line) {
    file.Push(line);
    if (j) j->Push(line);
  });
  log->SetLevel(debug ? base::Level::Debug : base::Level::Info);

  // serve's result travels through a box of capacity 1, so the task never
  // blocks, also when nobody waits any more.
  struct box {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Error> result;
    bool stopping = false;
  };
  auto b = std::make_shared<box>();
  std::jthread task([b, log, ctx = ctx] {
    base::Error err = serve(ctx, *log);
    std::lock_guard l(b->mu);
    b->result = err;
    b->cv.notify_all();
  });
  uint64_t sub = stop.Done().Subscribe([b] {
    std::lock_guard l(b->mu);
    b->stopping = true;
    b->cv.notify_all();
  });
  notify("READY=1");

  std::unique_lock l(b->mu);
  b->cv.wait(l, [&] { return b->result || b->stopping; });
  if (b->result && !b->stopping) {
    l.unlock();
    stop.Done().Unsubscribe(sub);
    task.join();
    if (*b->result) {
      log->Error("exit", {{"err", *b->result}});
      return 1;
    }
    return 0;
  }
  l.unlock();
  notify("STOPPING=1");
  cancel();
  l.lock();
  if (!b->cv.wait_for(l, kStopLimit, [&] { return b->result.has_value(); })) {
    // The last resort: the stop ends every operation within the local API's
    // grace, so only a task that ignores its context gets here, and the
    // service manager would kill the process at its own limit anyway.
    // Written past the queue: the process ends before its task would.
    std::string line = base::FormatLogLine(
        base::LogTime(), base::Level::Error, "stop overran its limit, ending without waiting",
        {{"limit", base::Sprintf("%ds", static_cast<int>(kStopLimit.count()))}});
    std::fprintf(logFile, "%s\n", line.c_str());
    std::fflush(logFile);
    ::_exit(0);
  }
  l.unlock();
  task.join();
  return 0;
}

}  // namespace staveld
