#include "platform/proxycore/interop_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace stavel::proxycore::testing {

using base::Json;
using namespace std::chrono_literals;

namespace {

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

Json StreamIn(const std::string& network, bool tls, const std::string& cert,
              const std::string& key) {
  Json s = {{"network", network}};
  if (tls)
    s["security"] = "tls",
    s["tlsSettings"] = {
        {"certificates", Json::array({{{"certificateFile", cert}, {"keyFile", key}}})}};
  if (network == "ws") s["wsSettings"] = {{"path", "/tunnel"}};
  return s;
}

}  // namespace

char Pattern(size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }

// Sends size bytes of a known pattern to every client, then closes.
std::unique_ptr<Server> DownloadServer(size_t size) {
  return std::make_unique<Server>([size](int fd, const std::atomic<bool>& stop) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string chunk(65536, 0);
    for (size_t at = 0; at < size && !stop;) {
      size_t n = std::min(chunk.size(), size - at);
      for (size_t i = 0; i < n; i++) chunk[i] = Pattern(at + i);
      size_t sent = 0;
      while (sent < n) {
        ssize_t k = ::send(fd, chunk.data() + sent, n - sent, MSG_NOSIGNAL);
        if (k <= 0) return;
        sent += static_cast<size_t>(k);
      }
      at += n;
    }
    ::shutdown(fd, SHUT_WR);
  });
}

InteropServers::InteropServers(const TempDir& dir) {
  if (::access("/usr/bin/v2ray", X_OK) != 0 || ::access("/usr/bin/trojan", X_OK) != 0) {
    error_ = "the test peers are missing: scripts/install-deps installs v2ray and trojan";
    return;
  }
  const std::string& d = dir.path();
  dir.File("leaf.ext", "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
  dir.File("other.ext", "basicConstraints=CA:FALSE\nsubjectAltName=DNS:other.example\n");
  std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string cmd = "(cd " + d + " && openssl req -x509 " + key +
                    " -days 2 -subj /CN=stavel-test-ca -keyout ca.key -out ca.pem && "
                    "for n in leaf other; do openssl req " +
                    key +
                    " -subj /CN=$n -keyout $n.key -out $n.csr && "
                    "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                    "-extfile $n.ext -out $n.pem || exit 1; done) >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    error_ = "openssl could not make the test certificates";
    return;
  }
  // Read once, at the process's first TLS session.
  ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);

  std::string log;
  for (int attempt = 0; attempt < 3 && !v2ray_; attempt++) {
    InteropPorts p{};
    for (int* port : {&p.vless_tcp, &p.vless_tls, &p.vless_ws, &p.vless_ws_tls, &p.trojan_tls,
                      &p.trojan_ws_tls, &p.vless_wrong_cert, &p.trojan_wrong_cert})
      *port = FreePort();
    std::string leaf = d + "/leaf.pem", leaf_key = d + "/leaf.key";
    std::string other = d + "/other.pem", other_key = d + "/other.key";
    Json vless = {{"clients", Json::array({{{"id", kId}}})}, {"decryption", "none"}};
    Json trojan = {{"clients", Json::array({{{"password", kPassword}}})}};
    auto in = [](int port, const char* proto, const Json& settings, Json stream) {
      return Json{{"listen", "127.0.0.1"},
                  {"port", port},
                  {"protocol", proto},
                  {"settings", settings},
                  {"streamSettings", std::move(stream)}};
    };
    Json cfg = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         Json::array({
             in(p.vless_tcp, "vless", vless, StreamIn("tcp", false, "", "")),
             in(p.vless_tls, "vless", vless, StreamIn("tcp", true, leaf, leaf_key)),
             in(p.vless_ws, "vless", vless, StreamIn("ws", false, "", "")),
             in(p.vless_ws_tls, "vless", vless, StreamIn("ws", true, leaf, leaf_key)),
             in(p.trojan_tls, "trojan", trojan, StreamIn("tcp", true, leaf, leaf_key)),
             in(p.trojan_ws_tls, "trojan", trojan, StreamIn("ws", true, leaf, leaf_key)),
             in(p.vless_wrong_cert, "vless", vless, StreamIn("tcp", true, other, other_key)),
             in(p.trojan_wrong_cert, "trojan", trojan, StreamIn("tcp", true, other, other_key)),
         })},
        {"outbounds", Json::array({{{"protocol", "freedom"}}})}};
    std::string conf = dir.File("v2ray.json", cfg.dump(2));
    auto peer = std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/v2ray", "-config", conf},
                                       p.vless_tcp, d + "/v2ray.log");
    bool all = false;
    for (int i = 0; peer->ready() && !all && i < 100; i++) {
      all = Accepts(p.vless_tls) && Accepts(p.vless_ws) && Accepts(p.vless_ws_tls) &&
            Accepts(p.trojan_tls) && Accepts(p.trojan_ws_tls) && Accepts(p.vless_wrong_cert) &&
            Accepts(p.trojan_wrong_cert);
      if (!all) std::this_thread::sleep_for(50ms);
    }
    if (all) {
      v2ray_ = std::move(peer);
      ports_ = p;
    } else {
      log = peer->Log();
    }
  }
  if (!v2ray_) {
    error_ = "v2ray did not start:\n" + log;
    return;
  }

  for (int attempt = 0; attempt < 3 && !trojan_; attempt++) {
    int port = FreePort();
    // A wrong password is handed to this fallback, where nothing listens.
    int fallback = FreePort();
    Json cfg = {{"run_type", "server"},
                {"local_addr", "127.0.0.1"},
                {"local_port", port},
                {"remote_addr", "127.0.0.1"},
                {"remote_port", fallback},
                {"password", Json::array({kPassword})},
                {"log_level", 2},
                {"ssl",
                 {{"cert", d + "/leaf.pem"},
                  {"key", d + "/leaf.key"},
                  {"key_password", ""},
                  {"prefer_server_cipher", true},
                  {"alpn", Json::array({"http/1.1"})},
                  {"reuse_session", true},
                  {"session_ticket", false},
                  {"session_timeout", 600},
                  {"plain_http_response", ""},
                  {"curves", ""},
                  {"dhparam", ""}}},
                {"tcp",
                 {{"prefer_ipv4", true},
                  {"no_delay", true},
                  {"keep_alive", true},
                  {"reuse_port", false},
                  {"fast_open", false},
                  {"fast_open_qlen", 20}}},
                {"mysql", {{"enabled", false}}}};
    std::string conf = dir.File("trojan.json", cfg.dump(2));
    auto peer = std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/trojan", "-c", conf},
                                       port, d + "/trojan.log");
    if (peer->ready()) {
      trojan_ = std::move(peer);
      ports_.gfw = port;
    } else {
      log = peer->Log();
    }
  }
  if (!trojan_) error_ = "trojan did not start:\n" + log;
}

InteropServers::~InteropServers() = default;

std::string InteropServers::Logs() const {
  return "\n--- v2ray:\n" + (v2ray_ ? v2ray_->Log() : "") + "\n--- trojan:\n" +
         (trojan_ ? trojan_->Log() : "");
}

Json Stream(const std::string& network, bool tls, const std::string& server_name) {
  Json s = {{"network", network}, {"security", tls ? "tls" : "none"}};
  if (tls) {
    s["tlsSettings"] = {{"fingerprint", "chrome"}};
    if (!server_name.empty()) s["tlsSettings"]["serverName"] = server_name;
  }
  if (network == "ws")
    s["wsSettings"] = {{"path", "/tunnel"}, {"headers", {{"Host", "localhost"}}}};
  return s;
}

Json Vless(const std::string& tag, int port, Json stream, const std::string& id) {
  return {{"tag", tag},
          {"protocol", "vless"},
          {"settings",
           {{"vnext",
             Json::array({{{"address", "127.0.0.1"},
                           {"port", port},
                           {"users", Json::array({{{"id", id}, {"encryption", "none"}}})}}})}}},
          {"streamSettings", std::move(stream)}};
}

Json Trojan(const std::string& tag, const std::string& address, int port, Json stream,
            const std::string& password) {
  Json ob = {{"tag", tag},
             {"protocol", "trojan"},
             {"settings",
              {{"servers",
                Json::array({{{"address", address}, {"port", port}, {"password", password}}})}}}};
  if (!stream.is_null()) ob["streamSettings"] = std::move(stream);
  return ob;
}

// Every working way through the servers, as outbounds p0, p1, ...
Json Working(const InteropPorts& p) {
  return Json::array({Vless("p0", p.vless_tcp, Stream("tcp", false)),
                      Vless("p1", p.vless_tls, Stream("raw", true)),
                      Vless("p2", p.vless_ws, Stream("ws", false)),
                      Vless("p3", p.vless_ws_tls, Stream("ws", true, "localhost")),
                      Trojan("p4", "127.0.0.1", p.trojan_tls, nullptr),
                      Trojan("p5", "localhost", p.trojan_ws_tls, Stream("ws", true)),
                      Trojan("p6", "127.0.0.1", p.gfw, Stream("tcp", true, "localhost"))});
}

}  // namespace stavel::proxycore::testing
