/*
 * Runs a Python sandbox script as a child process in its own temporary directory and talks to it
 * over loopback HTTP. Start writes the scenario there, spawns the script and polls until a port
 * file with a port in it turns up. Post, Get and AccessToken build their URLs from that port, so
 * they need a successful Start first. The destructor stops the child, then deletes the directory.
 */
#include "tests/httptest/sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/http.h"
#include "internal/base/json.h"

extern char** environ;

namespace stavel::httptest {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Sandbox::~Sandbox() {
  // Guards kill against -1, which would signal every process this user may signal. Start sets pid_
  // back to -1 when the spawn failed or the child has already been reaped.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (!dir_.empty()) {
    // With an error_code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool Sandbox::Start(std::string_view scenario) {
  char tmpl[] = "/tmp/stavel-sandbox-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    failure_ = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  std::string scen = dir_ + "/scenario.json";
  std::string portFile = dir_ + "/ports.json";
  std::string logFile = dir_ + "/sandbox.log";
  // The temporary stream closes at the end of this statement, so the scenario is on disk before
  // python3 starts.
  std::ofstream(scen) << scenario;

  std::string script = STAVEL_SANDBOX_SCRIPT;
  std::vector<std::string> args = {"python3",     script,   "--scenario", scen,
                                   "--port-file", portFile, "--quiet"};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    failure_ = "cannot start python3";
    return false;
  }
  // 200 rounds of 50 ms give the script about ten seconds.
  for (int i = 0; i < 200; i++) {
    std::error_code ec;
    if (std::filesystem::exists(portFile, ec)) {
      ports_ = readAll(portFile);
      auto j = base::ParseJson(ports_);
      // A file that exists may still be half written, so one that doesn't parse is simply read
      // again next round.
      if (j && j->is_object() && j->contains("port")) {
        port_ = (*j)["port"].get<int>();
        return true;
      }
    }
    int st = 0;
    // With WNOHANG this returns 0 while the child runs; its own pid means that it has ended and is
    // now reaped.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      failure_ = "sandbox exited: " + readAll(logFile);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  failure_ = "sandbox did not come up: " + readAll(logFile);
  return false;
}

std::string Sandbox::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool Sandbox::Post(std::string_view path, std::string_view body, std::string* answer) {
  base::http::Request req;
  req.method = "POST";
  req.url = URL() + std::string(path);
  req.body = std::string(body);
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = std::chrono::seconds(10);
  auto res = base::http::Do(base::Context(), req);
  if (!res) return false;
  // The body is handed over for any status, even a 500, but answer stays untouched when no
  // response came.
  if (answer) *answer = res->body;
  return res->status >= 200 && res->status < 300;
}

std::string Sandbox::Get(std::string_view path) {
  base::http::Request req;
  req.url = URL() + std::string(path);
  req.timeout = std::chrono::seconds(10);
  auto res = base::http::Do(base::Context(), req);
  return res ? res->body : std::string();
}

std::string Sandbox::AccessToken() {
  std::string out;
  if (!Post("/_token", "{}", &out)) return {};
  auto j = base::ParseJson(out);
  if (!j || !j->is_object() || !(*j)["access_token"].is_string()) return {};
  return (*j)["access_token"].get<std::string>();
}

}  // namespace stavel::httptest
