// Loopback peers for tests: small servers in this process and the real SOCKS5
// and HTTP proxies (danted, tinyproxy) run in the foreground on free ports.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stavel::core::testing {

// A folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

// A TCP listener on 127.0.0.1 with one thread per accepted connection.
class Server {
 public:
  using Handler = std::function<void(int fd, const std::atomic<bool>& stop)>;
  explicit Server(Handler h);
  ~Server();
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  Handler h_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
};

// Answers every request with this status and no body; status 0 never answers.
std::unique_ptr<Server> HttpEndpoint(int status);
// Reads a request's head (up to its blank line), sends these bytes and
// closes.
std::unique_ptr<Server> AnsweringServer(std::string answer);
// Sends back every byte it gets.
std::unique_ptr<Server> EchoServer();
// A SOCKS5 server that demands this user name and password, then relays to
// the IPv4 destination. Counts failed logins.
std::unique_ptr<Server> AuthSocks(const std::string& user, const std::string& pass,
                                  std::atomic<int>* refused);

// Sends every datagram back to where it came from, on 127.0.0.1.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread loop_;
};

// A port that was free a moment ago.
int FreePort();
// Whether 127.0.0.1:port accepts a connection now.
bool Accepts(int port);

// A program run in the foreground, ended (TERM, then KILL) with the object.
class Peer {
 public:
  // Starts argv with its output in log; ready once 127.0.0.1:port accepts.
  Peer(std::vector<std::string> argv, int port, std::string log);
  ~Peer();
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  int port_;
  std::string log_;
  bool ready_ = false;
};

// danted (SOCKS5, no authentication) on a free loopback port.
std::unique_ptr<Peer> StartDanted(const TempDir& dir);
// tinyproxy (HTTP CONNECT) on a free loopback port, with basic
// authentication when user is not empty.
std::unique_ptr<Peer> StartTinyproxy(const TempDir& dir, const std::string& user = "",
                                     const std::string& pass = "");

}  // namespace stavel::core::testing
