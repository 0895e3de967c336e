// The local API over its socket: one status round trip on a kept-alive
// connection, and 1,000 long polls that wait at once and are all woken by
// one change.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/event.h"
#include "internal/daemon/http_testing.h"
#include "internal/httpserver/server.h"
#include "internal/ipc/listen.h"

namespace {

using namespace stavel;
using namespace std::chrono_literals;

// The core object's status and change signal, without the rest of it.
struct service : daemon::testing::IdleService {
  std::mutex mu;
  uint64_t version = 1;
  base::Event changed;
  std::atomic<int> waiting{0};

  ipc::Status snapshot() {
    ipc::Status s;
    s.Version = version;
    s.DaemonVersion = "v0.4.3";
    s.CoreVersion = "26.3.27";
    s.SignedIn = true;
    s.Email = "user@example.com";
    s.State = "connected";
    for (int i = 0; i < 20; ++i)
      s.Servers.push_back(ipc::Server{"🇩🇪 Сервер " + std::to_string(i), true, 40 + i, ""});
    s.Active = s.Servers[3].Name;
    return s;
  }
  void bump() {
    std::lock_guard l(mu);
    ++version;
    changed.Fire();
    changed = base::Event();
  }
  ipc::Status Status() override {
    std::lock_guard l(mu);
    return snapshot();
  }
  std::optional<base::Event> Next(uint64_t after) override {
    std::lock_guard l(mu);
    if (after < version) return std::nullopt;
    ++waiting;
    return changed;
  }
};

struct server {
  service svc;
  std::string dir, path;
  httpserver::Listener l;
  base::CancelFunc cancel;
  std::thread t;

  server() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    dir = (std::filesystem::temp_directory_path() / ("stavel-bench-" + std::to_string(::getpid())))
              .string();
    path = dir + "/s.sock";
    l = std::move(*ipc::ListenAt(path));
    auto [ctx, c] = base::WithCancel(base::Context());
    cancel = c;
    // 1,000 long polls at once are past the service's connection cap.
    httpserver::ServeOptions o;
    o.maxConns = 4096;
    t = std::thread([this, ctx = ctx, o] { (void)httpserver::Serve(ctx, l, daemon::Handler(svc), o); });
  }
  ~server() {
    cancel();
    t.join();
    std::filesystem::remove_all(dir);
  }
  int dial() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
  }
};

// Reads one whole answer (headers and a Content-Length body) from fd; buf
// keeps what arrived beyond it.
bool readAnswer(int fd, std::string& buf) {
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t len = 0;
      auto cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) len = std::stoul(buf.substr(cl + 16));
      if (buf.size() >= end + 4 + len) {
        buf.erase(0, end + 4 + len);
        return true;
      }
    }
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

void BM_StatusRoundTrip(benchmark::State& state) {
  server s;
  int fd = s.dial();
  const std::string req = "GET /v1/status HTTP/1.1\r\nHost: staveld\r\n\r\n";
  std::string buf;
  for (auto _ : state) {
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    if (!readAnswer(fd, buf)) state.SkipWithError("connection closed");
  }
  ::close(fd);
}
BENCHMARK(BM_StatusRoundTrip)->Unit(benchmark::kMicrosecond);

// n long polls on connections of their own: sent, woken by one change and
// read to the end of their answers. The time from the change to the last
// answer read.
double wakeAll(server& s, int n) {
  s.svc.waiting = 0;
  uint64_t v = s.svc.Status().Version;
  std::string req =
      "GET /v1/status?after=" + std::to_string(v) + " HTTP/1.1\r\nHost: staveld\r\n\r\n";
  std::vector<int> fds(n);
  for (int& fd : fds) {
    fd = s.dial();
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  }
  while (s.svc.waiting.load() < n) std::this_thread::sleep_for(1ms);

  auto t0 = std::chrono::steady_clock::now();
  s.svc.bump();
  std::vector<pollfd> pfd(n);
  std::vector<std::string> bufs(n);
  for (int i = 0; i < n; ++i) pfd[i] = {fds[i], POLLIN, 0};
  int left = n;
  while (left > 0) {
    ::poll(pfd.data(), pfd.size(), 1000);
    for (int i = 0; i < n; ++i) {
      if (pfd[i].fd < 0 || !(pfd[i].revents & (POLLIN | POLLHUP))) continue;
      char tmp[65536];
      ssize_t got = ::recv(pfd[i].fd, tmp, sizeof tmp, 0);
      if (got > 0) bufs[i].append(tmp, static_cast<size_t>(got));
      auto end = bufs[i].find("\r\n\r\n");
      bool whole = false;
      if (end != std::string::npos) {
        auto cl = bufs[i].find("Content-Length: ");
        size_t len = cl != std::string::npos ? std::stoul(bufs[i].substr(cl + 16)) : 0;
        whole = bufs[i].size() >= end + 4 + len;
      }
      if (whole || got <= 0) {
        pfd[i].fd = -1;
        --left;
      }
    }
  }
  auto t1 = std::chrono::steady_clock::now();
  for (int fd : fds) ::close(fd);
  return std::chrono::duration<double>(t1 - t0).count();
}

// From the change to the last of the waiting clients holding its answer.
void BM_LongPollWakeAll(benchmark::State& state) {
  server s;
  for (auto _ : state) state.SetIterationTime(wakeAll(s, static_cast<int>(state.range(0))));
}

double rssMB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The process's resident memory once 1,000 long polls came and went, against
// before them (the server had answered one status request).
void BM_LongPollMemory(benchmark::State& state) {
  server s;
  {
    int fd = s.dial();
    const std::string req = "GET /v1/status HTTP/1.1\r\nHost: staveld\r\n\r\n";
    std::string buf;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    readAnswer(fd, buf);
    ::close(fd);
  }
  std::this_thread::sleep_for(100ms);
  double before = rssMB();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The clients are a child process, so that only the server's memory is
    // in the figure.
    s.svc.waiting = 0;
    std::string req = "GET /v1/status?after=" + std::to_string(s.svc.Status().Version) +
                      " HTTP/1.1\r\nHost: staveld\r\n\r\n";
    pid_t child = ::fork();
    if (child == 0) {
      std::vector<int> fds;
      for (int i = 0; i < n; ++i) {
        int fd = s.dial();
        (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
      }
      std::string buf;
      for (int fd : fds) {
        buf.clear();
        readAnswer(fd, buf);
        ::close(fd);
      }
      ::_exit(0);
    }
    while (s.svc.waiting.load() < n) std::this_thread::sleep_for(1ms);
    s.svc.bump();
    ::waitpid(child, nullptr, 0);
  }
  std::this_thread::sleep_for(500ms);
  state.counters["rss_before_MB"] = before;
  state.counters["rss_growth_MB"] = rssMB() - before;
}
// The peak of resident memory while 40 clients send a 31 MiB settings body
// each at once, above the memory before (the clients share one buffer).
// Bodies held at once share 64 MiB: the rest answer 503.
void BM_BigBodies(benchmark::State& state) {
  server s;
  const size_t size = size_t{31} << 20;
  std::string body = "{\"selected\":\"" + std::string(size - 16, 'x') + "\"}";
  std::string head = "PUT /v1/settings HTTP/1.1\r\nHost: staveld\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  double peak = 0;
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    double before = rssMB();
    std::vector<std::thread> clients;
    for (int i = 0; i < 40; ++i)
      clients.emplace_back([&] {
        int fd = s.dial();
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        for (size_t off = 0; off < body.size();) {
          ssize_t n = ::send(fd, body.data() + off, body.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        std::string buf;
        (void)readAnswer(fd, buf);
        ::close(fd);
      });
    for (auto& c : clients) c.join();
    std::ifstream st("/proc/self/status");
    std::string line;
    while (std::getline(st, line))
      if (line.rfind("VmHWM:", 0) == 0)
        peak = std::max(peak, std::stod(line.substr(6)) / 1024 - before);
  }
  state.counters["peak_growth_MB"] = peak;
}
BENCHMARK(BM_BigBodies)->Iterations(2)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_LongPollMemory)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_LongPollWakeAll)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
