// libFuzzer target: any bytes as what a client sends to the local API. One
// server with the service's routes (over a stand-in for the core object)
// runs for the whole run; each input goes over a connection of its own,
// whose sending side is then shut. The server must answer with HTTP or
// close the connection, and go on serving.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "internal/daemon/http_testing.h"
#include "internal/httpserver/server.h"
#include "internal/ipc/listen.h"

using namespace stavel;

namespace {

struct service final : daemon::testing::IdleService {
  ipc::Status Status() override { return ipc::Status{}; }
  std::optional<base::Event> Next(uint64_t after) override {
    if (after < 1) return std::nullopt;
    base::Event ev;
    ev.Fire();
    return ev;
  }
  base::Result<std::string> BeginLogin(const base::Context&) override { return std::string("u"); }
};

struct running {
  service svc;
  std::string path = "/tmp/stavel-fuzz-http-" + std::to_string(::getpid()) + ".sock";
  httpserver::Listener l;
  base::Logger quiet;
  std::jthread t;
  running() {
    quiet.SetWriter([](std::string_view) {});
    auto made = ipc::ListenAt(path);
    if (!made) std::abort();
    l = std::move(*made);
    httpserver::ServeOptions o;
    o.headerTimeout = std::chrono::milliseconds(500);
    o.bodyTimeout = std::chrono::milliseconds(500);
    o.admit = [](const httpserver::Peer&) { return true; };
    o.log = &quiet;
    daemon::HandlerOptions ho;
    ho.log = &quiet;
    ho.longest = std::chrono::milliseconds(10);
    t = std::jthread(
        [this, o, ho] { (void)httpserver::Serve(base::Context(), l, daemon::Handler(svc, ho), o); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static running* r = new running;  // serves until the process ends
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, r->path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  for (size_t off = 0; off < size;) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!got.empty() && got.rfind("HTTP/1.", 0) != 0) std::abort();
  return 0;
}
