// Runs tools/sandbox/sandbox.py on free loopback ports for one test and
// stops it at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace stavel::httptest {

class Sandbox {
 public:
  Sandbox() = default;
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Starts the sandbox with this scenario (a JSON object) and waits until it
  // listens. False with Failure() set when it did not come up.
  bool Start(std::string_view scenario);
  const std::string& Failure() const { return failure_; }

  // "http://127.0.0.1:<port>": every service lives below it (see the
  // sandbox's README for the prefixes).
  std::string URL() const;
  int Port() const { return port_; }
  // The whole port file the sandbox wrote (a JSON object).
  const std::string& Ports() const { return ports_; }

  // POST to a control endpoint such as "/_faults"; true on a 2xx answer.
  bool Post(std::string_view path, std::string_view body, std::string* answer = nullptr);
  // GET of any path; the body, empty on failure.
  std::string Get(std::string_view path);
  // A valid access token issued by the sandbox's identity server.
  std::string AccessToken();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string ports_;
  std::string failure_;
};

}  // namespace stavel::httptest
