#include "core/testing/interop_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace stavel::core::testing {

using base::Json;
using namespace std::chrono_literals;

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

bool MakeCertificates(const TempDir& dir) {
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
  if (std::system(cmd.c_str()) != 0) return false;
  ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  return true;
}

Json ServerStream(const std::string& network, const std::string& cert, const std::string& key,
                  const std::string& wsPath) {
  Json s = {{"network", network}};
  if (!cert.empty())
    s["security"] = "tls",
    s["tlsSettings"] = {
        {"certificates", Json::array({{{"certificateFile", cert}, {"keyFile", key}}})}};
  if (network == "ws") s["wsSettings"] = {{"path", wsPath}};
  if (network == "http") s["httpSettings"] = {{"host", Json::array({"localhost"})}, {"path", "/h2"}};
  return s;
}

std::unique_ptr<Peer> StartV2ray(const TempDir& dir, const std::string& name, size_t count,
                                 const std::function<Json(const std::vector<int>&)>& inbounds,
                                 std::vector<int>* ports, std::string* log) {
  for (int attempt = 0; attempt < 3; attempt++) {
    std::vector<int> p(count);
    for (int& port : p) port = FreePort();
    Json cfg = {{"log", {{"loglevel", "warning"}}},
                {"inbounds", inbounds(p)},
                {"outbounds", Json::array({{{"protocol", "freedom"}}})}};
    std::string file = name + "-" + std::to_string(p[0]);
    std::string conf = dir.File(file + ".json", cfg.dump(2));
    auto peer = std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/v2ray", "-config", conf},
                                       p[0], dir.path() + "/" + file + ".log");
    bool all = false;
    for (int i = 0; peer->ready() && !all && i < 100; i++) {
      all = std::all_of(p.begin(), p.end(), Accepts);
      if (!all) std::this_thread::sleep_for(50ms);
    }
    if (all) {
      *ports = p;
      return peer;
    }
    if (log) *log = peer->Log();
  }
  return nullptr;
}

std::unique_ptr<Peer> StartSsServer(const TempDir& dir, const std::string& method,
                                    const std::string& password) {
  for (int attempt = 0; attempt < 3; attempt++) {
    int port = FreePort();
    auto p =
        std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/ss-server", "-s", "127.0.0.1",
                                                        "-p", std::to_string(port), "-k", password,
                                                        "-m", method, "-u", "-t", "30"},
                               port, dir.path() + "/ss-server-" + std::to_string(port) + ".log");
    if (p->ready()) return p;
  }
  return nullptr;
}

InteropServers::InteropServers(const TempDir& dir) {
  if (::access("/usr/bin/v2ray", X_OK) != 0 || ::access("/usr/bin/trojan", X_OK) != 0) {
    error_ = "the test peers are missing: scripts/install-deps installs v2ray and trojan";
    return;
  }
  const std::string& d = dir.path();
  if (!MakeCertificates(dir)) {
    error_ = "openssl could not make the test certificates";
    return;
  }

  std::string log;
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
  std::vector<int> got;
  v2ray_ = StartV2ray(
      dir, "v2ray", 9,
      [&](const std::vector<int>& p) {
        return Json::array({
            in(p[0], "vless", vless, ServerStream("tcp")),
            in(p[1], "vless", vless, ServerStream("tcp", leaf, leaf_key)),
            in(p[2], "vless", vless, ServerStream("ws")),
            in(p[3], "vless", vless, ServerStream("ws", leaf, leaf_key)),
            in(p[4], "trojan", trojan, ServerStream("tcp", leaf, leaf_key)),
            in(p[5], "trojan", trojan, ServerStream("ws", leaf, leaf_key)),
            in(p[6], "vless", vless, ServerStream("tcp", other, other_key)),
            in(p[7], "trojan", trojan, ServerStream("tcp", other, other_key)),
            in(p[8], "vmess", Json{{"clients", Json::array({{{"id", kId}, {"alterId", 0}}})}},
               ServerStream("http", leaf, leaf_key)),
        });
      },
      &got, &log);
  if (!v2ray_) {
    error_ = "v2ray did not start:\n" + log;
    return;
  }
  ports_.vlessTCP = got[0];
  ports_.vlessTLS = got[1];
  ports_.vlessWs = got[2];
  ports_.vlessWsTLS = got[3];
  ports_.trojanTLS = got[4];
  ports_.trojanWsTLS = got[5];
  ports_.vlessWrongCert = got[6];
  ports_.trojanWrongCert = got[7];
  ports_.vmessH2TLS = got[8];

  if (::access("/usr/lib/python3/dist-packages/grpc/__init__.py", R_OK) != 0) {
    error_ = "the gRPC peer is missing: scripts/install-deps installs python3-grpcio";
    return;
  }
  for (int attempt = 0; attempt < 3 && !relay_; attempt++) {
    int plain = FreePort(), tls = FreePort();
    auto peer = std::make_unique<Peer>(
        std::vector<std::string>{"/usr/bin/python3", STAVEL_GRPC_RELAY, "--service", kGrpcService,
                                 "--target", std::to_string(ports_.vlessTCP), "--plain",
                                 std::to_string(plain), "--tls", std::to_string(tls), "--cert",
                                 leaf, "--key", leaf_key},
        plain, d + "/grpc-relay-" + std::to_string(plain) + ".log");
    for (int i = 0; peer->ready() && !Accepts(tls) && i < 100; i++)
      std::this_thread::sleep_for(50ms);
    if (peer->ready() && Accepts(tls)) {
      relay_ = std::move(peer);
      ports_.vlessGrpc = plain;
      ports_.vlessGrpcTLS = tls;
    } else {
      log = peer->Log();
    }
  }
  if (!relay_) {
    error_ = "the gRPC relay did not start:\n" + log;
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
         (trojan_ ? trojan_->Log() : "") + "\n--- grpc relay:\n" + (relay_ ? relay_->Log() : "");
}

Json Stream(const std::string& network, bool tls, const std::string& serverName) {
  Json s = {{"network", network}, {"security", tls ? "tls" : "none"}};
  if (tls) {
    s["tlsSettings"] = {{"fingerprint", "chrome"}};
    if (!serverName.empty()) s["tlsSettings"]["serverName"] = serverName;
  }
  if (network == "ws")
    s["wsSettings"] = {{"path", "/tunnel"}, {"headers", {{"Host", "localhost"}}}};
  if (network == "grpc") s["grpcSettings"] = {{"serviceName", kGrpcService}};
  if (network == "http") s["httpSettings"] = {{"host", Json::array({"localhost"})}, {"path", "/h2"}};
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

Json Vmess(const std::string& tag, int port, Json stream, const std::string& id) {
  return {{"tag", tag},
          {"protocol", "vmess"},
          {"settings",
           {{"vnext", Json::array({{{"address", "127.0.0.1"},
                                    {"port", port},
                                    {"users", Json::array({{{"id", id}, {"alterId", 0}}})}}})}}},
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
  return Json::array({Vless("p0", p.vlessTCP, Stream("tcp", false)),
                      Vless("p1", p.vlessTLS, Stream("raw", true)),
                      Vless("p2", p.vlessWs, Stream("ws", false)),
                      Vless("p3", p.vlessWsTLS, Stream("ws", true, "localhost")),
                      Trojan("p4", "127.0.0.1", p.trojanTLS, nullptr),
                      Trojan("p5", "localhost", p.trojanWsTLS, Stream("ws", true)),
                      Trojan("p6", "127.0.0.1", p.gfw, Stream("tcp", true, "localhost")),
                      Vless("p7", p.vlessGrpc, Stream("grpc", false)),
                      Vless("p8", p.vlessGrpcTLS, Stream("grpc", true, "localhost")),
                      Vless("p9", p.vlessGrpcTLS,
                            [] {
                              Json s = Stream("grpc", true);
                              s["grpcSettings"]["multiMode"] = true;
                              return s;
                            }()),
                      Vmess("p10", p.vmessH2TLS, Stream("http", true, "localhost"))});
}

std::string ExpectDownload(const base::Context& ctx, Conn& c, size_t size) {
  std::vector<char> buf(1 << 16);
  size_t got = 0;
  for (;;) {
    auto r = c.Read(ctx, buf.data(), buf.size());
    if (!r) return "read after " + std::to_string(got) + " bytes: " + r.error().Text();
    if (*r == 0) break;
    for (size_t k = 0; k < *r; k++)
      if (buf[k] != Pattern(got + k)) return "byte " + std::to_string(got + k) + " differs";
    got += *r;
  }
  if (got != size) return std::to_string(got) + " bytes of " + std::to_string(size);
  return "";
}

std::string ExpectHalfClose(const base::Context& ctx, Conn& c, size_t size) {
  std::string out(size, 0);
  for (size_t i = 0; i < size; i++) out[i] = Pattern(i);
  if (auto e = c.Write(ctx, out)) return "write: " + e.Text();
  if (auto e = c.CloseWrite()) return "close write: " + e.Text();
  return ExpectDownload(ctx, c, size);
}

std::string ExpectEcho(const base::Context& ctx, Conn& c, size_t size) {
  base::Error werr;
  std::string failed;
  {
    std::jthread writer([&] {
      std::string chunk(30000, 0);
      for (size_t at = 0; at < size && !werr; at += chunk.size()) {
        size_t n = std::min(chunk.size(), size - at);
        for (size_t k = 0; k < n; k++) chunk[k] = Pattern(at + k);
        werr = c.Write(ctx, std::string_view(chunk).substr(0, n));
      }
    });
    std::vector<char> buf(1 << 16);
    for (size_t got = 0; got < size && failed.empty();) {
      auto r = c.Read(ctx, buf.data(), buf.size());
      if (!r) {
        failed = "read after " + std::to_string(got) + " bytes: " + r.error().Text();
      } else if (*r == 0) {
        failed = "the stream ended after " + std::to_string(got) + " bytes";
      } else {
        for (size_t k = 0; k < *r && failed.empty(); k++)
          if (buf[k] != Pattern(got + k)) failed = "byte " + std::to_string(got + k) + " differs";
        got += *r;
      }
    }
    // The writer must not wait for an echo that no longer reads.
    if (!failed.empty()) c.Close();
  }
  if (failed.empty() && werr) failed = "write: " + werr.Text();
  return failed;
}

std::string ExpectDatagramEcho(const base::Context& ctx, PacketConn& pc, const Dest& to,
                               std::initializer_list<size_t> sizes) {
  for (size_t size : sizes) {
    std::string out(size, '\0');
    for (size_t k = 0; k < size; k++) out[k] = Pattern(size + k);
    std::string what = "a datagram of " + std::to_string(size) + " bytes: ";
    if (auto e = pc.WriteTo(ctx, out, to)) return what + "write: " + e.Text();
    std::string back(65536, '\0');
    Dest from;
    auto r = pc.ReadFrom(ctx, back.data(), back.size(), &from);
    if (!r) return what + "read: " + r.error().Text();
    back.resize(*r);
    if (back != out) return what + std::to_string(*r) + " other bytes came back";
    if (from.host != to.host || from.port != to.port)
      return what + "it came back from " + HostPort(from.host, from.port);
  }
  return "";
}

}  // namespace stavel::core::testing
