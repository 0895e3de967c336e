#include "core/testing/testpeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace stavel::core::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "stavel-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name, const std::string& content, int mode) const {
  std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), mode);
  return p;
}

namespace {

// A socket of this type bound to a free port of 127.0.0.1, given in *port.
int BindLoopback(int type, int* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Listen(int* port) {
  int fd = BindLoopback(SOCK_STREAM, port);
  ::listen(fd, 64);
  return fd;
}

bool ReadSome(int fd, std::string* out, const std::atomic<bool>& stop) {
  char buf[4096];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out->append(buf, n);
    return true;
  }
  return false;
}

bool ReadN(int fd, char* buf, size_t n, const std::atomic<bool>& stop) {
  size_t got = 0;
  while (got < n && !stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += r;
  }
  return got == n;
}

void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(n);
  }
}

void Relay(int a, int b, const std::atomic<bool>& stop) {
  char buf[16384];
  while (!stop) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (!p[i].revents) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) return;
      SendAll(to, std::string_view(buf, n));
    }
  }
}

}  // namespace

Server::Server(Handler h) : h_(std::move(h)) {
  fd_ = Listen(&port_);
  loop_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_++;
      std::lock_guard l(mu_);
      fds_.push_back(c);
      conns_.emplace_back([this, c] { h_(c, stop_); });
    }
  });
}

Server::~Server() {
  stop_ = true;
  loop_.join();
  std::lock_guard l(mu_);
  for (auto& t : conns_) t.join();
  for (int c : fds_) ::close(c);
  ::close(fd_);
}

std::unique_ptr<Server> HttpEndpoint(int status) {
  return std::make_unique<Server>([status](int fd, const std::atomic<bool>& stop) {
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos)
      if (!ReadSome(fd, &req, stop)) return;
    if (status == 0) {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    SendAll(fd, "HTTP/1.1 " + std::to_string(status) +
                    " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
  });
}

std::unique_ptr<Server> AnsweringServer(std::string answer) {
  return std::make_unique<Server>([answer](int fd, const std::atomic<bool>& stop) {
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos)
      if (!ReadSome(fd, &req, stop)) return;
    SendAll(fd, answer);
    ::shutdown(fd, SHUT_WR);
  });
}

std::unique_ptr<Server> EchoServer() {
  return std::make_unique<Server>([](int fd, const std::atomic<bool>& stop) {
    std::string buf;
    while (ReadSome(fd, &buf, stop)) {
      SendAll(fd, buf);
      buf.clear();
    }
    ::shutdown(fd, SHUT_WR);
  });
}

std::unique_ptr<Server> AuthSocks(const std::string& user, const std::string& pass,
                                  std::atomic<int>* refused) {
  return std::make_unique<Server>([=](int fd, const std::atomic<bool>& stop) {
    char b[512];
    if (!ReadN(fd, b, 2, stop) || b[0] != 5 || !ReadN(fd, b + 2, static_cast<uint8_t>(b[1]), stop))
      return;
    bool offers = std::memchr(b + 2, 2, static_cast<uint8_t>(b[1])) != nullptr;
    if (!offers) {
      (*refused)++;
      SendAll(fd, std::string("\x05\xff", 2));
      return;
    }
    SendAll(fd, std::string("\x05\x02", 2));
    if (!ReadN(fd, b, 2, stop)) return;
    std::string u(static_cast<uint8_t>(b[1]), 0);
    if (!ReadN(fd, u.data(), u.size(), stop) || !ReadN(fd, b, 1, stop)) return;
    std::string p(static_cast<uint8_t>(b[0]), 0);
    if (!ReadN(fd, p.data(), p.size(), stop)) return;
    if (u != user || p != pass) {
      (*refused)++;
      SendAll(fd, std::string("\x01\x01", 2));
      return;
    }
    SendAll(fd, std::string("\x01\x00", 2));
    if (!ReadN(fd, b, 4, stop) || b[3] != 1 || !ReadN(fd, b + 4, 6, stop)) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, b + 4, 4);
    std::memcpy(&a.sin_port, b + 8, 2);
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      SendAll(fd, std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
      ::close(up);
      return;
    }
    SendAll(fd, std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10));
    Relay(fd, up, stop);
    ::close(up);
  });
}

UdpEcho::UdpEcho() {
  fd_ = BindLoopback(SOCK_DGRAM, &port_);
  loop_ = std::jthread([this](std::stop_token st) {
    char buf[65536];
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n >= 0) ::sendto(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
}

UdpEcho::~UdpEcho() {
  loop_.request_stop();
  loop_.join();
  ::close(fd_);
}

int FreePort() {
  int port = 0;
  int fd = Listen(&port);
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

Peer::Peer(std::vector<std::string> argv, int port, std::string log)
    : port_(port), log_(std::move(log)) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ < 0) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    if (Accepts(port)) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Peer::~Peer() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; i++) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
}

std::string Peer::Log() const {
  std::ifstream f(log_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::unique_ptr<Peer> StartDanted(const TempDir& dir) {
  for (int attempt = 0; attempt < 3; attempt++) {
    int port = FreePort();
    std::string conf =
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = " +
        std::to_string(port) +
        "\n"
        "external: 127.0.0.1\n"
        "socksmethod: none\n"
        "clientmethod: none\n";
    if (::geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
    conf +=
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    std::string name = "danted-" + std::to_string(port);
    std::string path = dir.File(name + ".conf", conf);
    auto p = std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/danted", "-f", path, "-p",
                                                             dir.path() + "/" + name + ".pid"},
                                    port, dir.path() + "/" + name + ".log");
    if (p->ready()) return p;
  }
  return nullptr;
}

std::unique_ptr<Peer> StartTinyproxy(const TempDir& dir, const std::string& user,
                                     const std::string& pass) {
  for (int attempt = 0; attempt < 3; attempt++) {
    int port = FreePort();
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n";
    if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
    if (!user.empty()) conf += "BasicAuth " + user + " " + pass + "\n";
    std::string name = "tinyproxy-" + std::to_string(port);
    std::string path = dir.File(name + ".conf", conf);
    auto p =
        std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", path},
                               port, dir.path() + "/" + name + ".log");
    if (p->ready()) return p;
  }
  return nullptr;
}

}  // namespace stavel::core::testing
