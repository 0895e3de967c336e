// A small HTTP/1.1 server on the IPv4 loopback for tests: every request is
// recorded and answered by a handler, which can also delay the answer, write
// raw bytes (a truncated or malformed answer) or hang up without one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stavel::httptest {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;
  // The first header of that name (any case); empty when none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::string Path() const;   // target before '?'
  std::string Query() const;  // target after '?', empty when none
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // When set, written as the whole answer (status line included), then the
  // connection is closed.
  std::optional<std::string> raw;
  // Close the connection without any answer.
  bool hangup = false;
};

// A JSON answer.
Reply JSON(int status, std::string body);

class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;
  explicit Server(Handler h = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int Port() const;
  void Handle(Handler h);
  std::vector<Request> Requests() const;
  size_t Count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Sets (or, with null, removes) a variable of this process's environment,
// where both the C runtime and the system read it.
void SetEnv(const char* name, const char* value);

}  // namespace stavel::httptest
