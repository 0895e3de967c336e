// The encrypted outbounds against independent servers: Debian's v2ray (as a
// vless and trojan server over raw TCP, TLS and WebSocket) and trojan, run
// as black boxes on loopback with configurations written here. Every server
// certificate comes from a test authority that only this process trusts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/json.h"
#include "platform/proxycore/internal.h"
#include "platform/proxycore/outbound.h"
#include "platform/proxycore/proxycore.h"
#include "platform/proxycore/testpeers.h"

namespace stavel::proxycore {
namespace {

using base::Json;
using namespace std::chrono_literals;
namespace t = testing;

constexpr const char* kId = "0b7a3f4e-5c1d-4e8f-9a2b-3c4d5e6f7a8b";
constexpr const char* kOtherId = "0b7a3f4e-5c1d-4e8f-9a2b-3c4d5e6f7a8c";
constexpr const char* kPassword = "correct horse";
constexpr size_t kDownload = 8 << 20;

char Pattern(size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }

// Sends kDownload bytes of a known pattern to every client, then closes.
std::unique_ptr<t::Server> DownloadServer() {
  return std::make_unique<t::Server>([](int fd, const std::atomic<bool>& stop) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string chunk(65536, 0);
    for (size_t at = 0; at < kDownload && !stop;) {
      size_t n = std::min(chunk.size(), kDownload - at);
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

// Sends every datagram back to where it came from.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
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
  ~UdpEcho() {
    loop_.request_stop();
    loop_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::jthread loop_;
};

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

// The ports of the servers, one per way of reaching them.
struct Ports {
  int vless_tcp, vless_tls, vless_ws, vless_ws_tls;
  int trojan_tls, trojan_ws_tls;
  int vless_wrong_cert, trojan_wrong_cert;
  int gfw;  // Debian's trojan
};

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

class Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/bin/v2ray", X_OK) != 0 || ::access("/usr/bin/trojan", X_OK) != 0) {
      skip_ = "the test peers are missing: scripts/install-deps installs v2ray and trojan";
      return;
    }
    dir_ = new t::TempDir();
    const std::string& d = dir_->path();
    dir_->File("leaf.ext",
               "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
    dir_->File("other.ext", "basicConstraints=CA:FALSE\nsubjectAltName=DNS:other.example\n");
    std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string cmd =
        "(cd " + d + " && openssl req -x509 " + key +
        " -days 2 -subj /CN=stavel-test-ca -keyout ca.key -out ca.pem && "
        "for n in leaf other; do openssl req " +
        key +
        " -subj /CN=$n -keyout $n.key -out $n.csr && "
        "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile $n.ext -out $n.pem || exit 1; done) >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      skip_ = "openssl could not make the test certificates";
      return;
    }
    // Read once, at the process's first TLS session.
    ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);

    std::string log;
    for (int attempt = 0; attempt < 3 && !v2ray_; attempt++) {
      Ports p{};
      for (int* port : {&p.vless_tcp, &p.vless_tls, &p.vless_ws, &p.vless_ws_tls, &p.trojan_tls,
                        &p.trojan_ws_tls, &p.vless_wrong_cert, &p.trojan_wrong_cert})
        *port = t::FreePort();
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
      std::string conf = dir_->File("v2ray.json", cfg.dump(2));
      auto peer =
          std::make_unique<t::Peer>(std::vector<std::string>{"/usr/bin/v2ray", "-config", conf},
                                    p.vless_tcp, d + "/v2ray.log");
      bool all = false;
      for (int i = 0; peer->ready() && !all && i < 100; i++) {
        all = Accepts(p.vless_tls) && Accepts(p.vless_ws) && Accepts(p.vless_ws_tls) &&
              Accepts(p.trojan_tls) && Accepts(p.trojan_ws_tls) && Accepts(p.vless_wrong_cert) &&
              Accepts(p.trojan_wrong_cert);
        if (!all) std::this_thread::sleep_for(50ms);
      }
      if (all) {
        v2ray_ = peer.release();
        ports_ = p;
      } else {
        log = peer->Log();
      }
    }
    if (!v2ray_) {
      skip_ = "v2ray did not start:\n" + log;
      return;
    }

    for (int attempt = 0; attempt < 3 && !gfw_; attempt++) {
      int port = t::FreePort();
      // A wrong password is handed to this fallback, where nothing listens.
      int fallback = t::FreePort();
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
      std::string conf = dir_->File("trojan.json", cfg.dump(2));
      auto peer = std::make_unique<t::Peer>(std::vector<std::string>{"/usr/bin/trojan", "-c", conf},
                                            port, d + "/trojan.log");
      if (peer->ready()) {
        gfw_ = peer.release();
        ports_.gfw = port;
      } else {
        log = peer->Log();
      }
    }
    if (!gfw_) skip_ = "trojan did not start:\n" + log;
  }

  static void TearDownTestSuite() {
    delete gfw_;
    delete v2ray_;
    delete dir_;
    gfw_ = nullptr;
    v2ray_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::string Logs() {
    return "\n--- v2ray:\n" + (v2ray_ ? v2ray_->Log() : "") + "\n--- trojan:\n" +
           (gfw_ ? gfw_->Log() : "");
  }

  static inline std::string skip_;
  static inline t::TempDir* dir_ = nullptr;
  static inline t::Peer* v2ray_ = nullptr;
  static inline t::Peer* gfw_ = nullptr;
  static inline Ports ports_{};
};

Json Stream(const std::string& network, bool tls, const std::string& server_name = "") {
  Json s = {{"network", network}, {"security", tls ? "tls" : "none"}};
  if (tls) {
    s["tlsSettings"] = {{"fingerprint", "chrome"}};
    if (!server_name.empty()) s["tlsSettings"]["serverName"] = server_name;
  }
  if (network == "ws")
    s["wsSettings"] = {{"path", "/tunnel"}, {"headers", {{"Host", "localhost"}}}};
  return s;
}

Json Vless(const std::string& tag, int port, Json stream, const std::string& id = kId) {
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
            const std::string& password = kPassword) {
  Json ob = {{"tag", tag},
             {"protocol", "trojan"},
             {"settings",
              {{"servers",
                Json::array({{{"address", address}, {"port", port}, {"password", password}}})}}}};
  if (!stream.is_null()) ob["streamSettings"] = std::move(stream);
  return ob;
}

// Every working way through the servers, as outbounds p0, p1, ...
Json Working(const Ports& p) {
  return Json::array({Vless("p0", p.vless_tcp, Stream("tcp", false)),
                      Vless("p1", p.vless_tls, Stream("raw", true)),
                      Vless("p2", p.vless_ws, Stream("ws", false)),
                      Vless("p3", p.vless_ws_tls, Stream("ws", true, "localhost")),
                      Trojan("p4", "127.0.0.1", p.trojan_tls, nullptr),
                      Trojan("p5", "localhost", p.trojan_ws_tls, Stream("ws", true)),
                      Trojan("p6", "127.0.0.1", p.gfw, Stream("tcp", true, "localhost"))});
}
const char* const kWays[] = {"vless over TCP",       "vless over TLS",
                             "vless over WebSocket", "vless over WebSocket and TLS",
                             "trojan (v2ray)",       "trojan over WebSocket (v2ray)",
                             "trojan (trojan)"};

Json Counted(Json outbounds) {
  return {
      {"outbounds", std::move(outbounds)},
      {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
      {"stats", Json::object()}};
}

TEST_F(Interop, DownloadThroughEachWay) {
  auto src = DownloadServer();
  Json obs = Working(ports_);
  auto in = Instance::Start(Counted(obs).dump());
  ASSERT_TRUE(in.has_value()) << in.error().text();
  for (size_t i = 0; i < obs.size(); i++) {
    std::string tag = obs[i]["tag"];
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto c = (*in)->DialVia(ctx, tag, "tcp", src->addr());
    ASSERT_TRUE(c.has_value()) << kWays[i] << ": " << c.error().text() << Logs();
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    bool same = true;
    for (;;) {
      auto r = (*c)->Read(ctx, buf.data(), buf.size());
      ASSERT_TRUE(r.has_value()) << kWays[i] << " after " << got << ": " << r.error().text();
      if (*r == 0) break;
      for (size_t k = 0; k < *r; k++) same = same && buf[k] == Pattern(got + k);
      got += *r;
    }
    EXPECT_EQ(got, kDownload) << kWays[i];
    EXPECT_TRUE(same) << kWays[i];
    EXPECT_GE(*(*in)->Counter("outbound>>>" + tag + ">>>traffic>>>downlink"),
              static_cast<int64_t>(kDownload))
        << kWays[i];
    cancel();
  }
}

TEST_F(Interop, UdpEchoThroughEachWay) {
  UdpEcho echo;
  Json obs = Working(ports_);
  auto cfg = Load(Json{{"outbounds", obs}}.dump());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  auto to = ParseDest("tcp", "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(to.has_value());
  for (size_t i = 0; i < obs.size(); i++) {
    const Outbound* ob = (*cfg)->Find(obs[i]["tag"].get<std::string>());
    ASSERT_TRUE(ob);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto pc = ob->impl->ListenPacket(ctx, *to);
    ASSERT_TRUE(pc.has_value()) << kWays[i] << ": " << pc.error().text() << Logs();
    // v2ray cuts datagrams from the destination to 2048 bytes (and ends
    // itself when the rest of one arrives after the association closed).
    for (size_t size : {size_t{1}, size_t{1200}, size_t{2000}}) {
      std::string out(size, static_cast<char>('0' + size % 10));
      ASSERT_FALSE((*pc)->WriteTo(ctx, out, *to)) << kWays[i];
      std::string back(65536, 0);
      Dest from;
      auto r = (*pc)->ReadFrom(ctx, back.data(), back.size(), &from);
      ASSERT_TRUE(r.has_value()) << kWays[i] << ": " << r.error().text() << Logs();
      back.resize(*r);
      EXPECT_EQ(back, out) << kWays[i] << " " << size;
      EXPECT_EQ(from.port, echo.port()) << kWays[i];
    }
    (*pc)->Close();
    cancel();
  }
}

// A wrong secret, a server that closes, a certificate for another name: a
// clean error on the stream, soon, and nothing carried.
TEST_F(Interop, FailuresAreCleanErrors) {
  auto src = DownloadServer();
  auto closer = std::make_unique<t::Server>(
      [](int fd, const std::atomic<bool>&) { ::shutdown(fd, SHUT_RDWR); });
  auto http = t::HttpEndpoint(204);
  const Ports& p = ports_;
  struct Case {
    const char* name;
    Json outbound;
    std::string error;  // a part of the dial's or the first read's error text
  };
  const Case cases[] = {
      {"vless with a wrong id", Vless("x", p.vless_tcp, Stream("tcp", false), kOtherId),
       "vless 127.0.0.1:" + std::to_string(p.vless_tcp) +
           " > the server closed the connection without answering"},
      {"vless over WebSocket and TLS with a wrong id",
       Vless("x", p.vless_ws_tls, Stream("ws", true, "localhost"), kOtherId),
       "the server closed the connection without answering"},
      // The server ends the stream (or hands it to its fallback) without
      // a word: the stream ends before any byte of the destination's.
      {"trojan (v2ray) with a wrong password",
       Trojan("x", "127.0.0.1", p.trojan_tls, nullptr, "wrong"), ""},
      {"trojan (trojan) with a wrong password", Trojan("x", "127.0.0.1", p.gfw, nullptr, "wrong"),
       ""},
      {"vless, certificate for another name than the address",
       Vless("x", p.vless_wrong_cert, Stream("tcp", true)), "certificate: IP address mismatch"},
      {"vless, certificate for another host name",
       Vless("x", p.vless_wrong_cert, Stream("tcp", true, "localhost")),
       "certificate: hostname mismatch"},
      {"trojan, certificate for another name",
       Trojan("x", "localhost", p.trojan_wrong_cert, nullptr), "certificate: hostname mismatch"},
      {"trojan to a server that closes at once", Trojan("x", "127.0.0.1", closer->port(), nullptr),
       "tls handshake: the server closed the connection"},
      {"vless over TLS to a plain TCP server", Vless("x", p.vless_tcp, Stream("tcp", true)),
       "tls handshake"},
      {"vless over WebSocket to a server that is not one",
       Vless("x", http->port(), Stream("ws", false)), "websocket: the server answered"},
      {"vless over WebSocket to the wrong path",
       [&] {
         Json s = Stream("ws", false);
         s["wsSettings"]["path"] = "/elsewhere";
         return Vless("x", p.vless_ws, s);
       }(),
       "websocket: the server answered"},
  };
  for (const Case& c : cases) {
    auto in = Instance::Start(Json{{"outbounds", Json::array({c.outbound})}}.dump());
    ASSERT_TRUE(in.has_value()) << c.name << ": " << in.error().text();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto conn = (*in)->DialVia(ctx, "x", "tcp", src->addr());
    base::Error err;
    size_t got = 0;
    if (!conn) {
      err = conn.error();
    } else {
      char buf[4096];
      for (;;) {
        auto r = (*conn)->Read(ctx, buf, sizeof buf);
        if (!r) {
          err = r.error();
          break;
        }
        if (*r == 0) break;
        got += *r;
      }
    }
    EXPECT_EQ(got, 0u) << c.name;
    EXPECT_FALSE(base::Is(err, base::ErrDeadlineExceeded)) << c.name << ": no answer in time";
    if (!c.error.empty()) {
      EXPECT_NE(err.text().find(c.error), std::string::npos) << c.name << ": " << err.text();
    }
    cancel();
  }
  // The certificate is good for its own name, and an insecure outbound
  // takes any.
  Json named = Vless("a", p.vless_wrong_cert, Stream("tcp", true, "other.example"));
  Json insecure = Trojan("b", "127.0.0.1", p.trojan_wrong_cert, Stream("tcp", true));
  insecure["streamSettings"]["tlsSettings"]["allowInsecure"] = true;
  auto in = Instance::Start(Json{{"outbounds", Json::array({named, insecure})}}.dump());
  ASSERT_TRUE(in.has_value()) << in.error().text();
  for (const char* tag : {"a", "b"}) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto conn = (*in)->DialVia(ctx, tag, "tcp", src->addr());
    ASSERT_TRUE(conn.has_value()) << tag << ": " << conn.error().text();
    char buf[100];
    auto r = (*conn)->Read(ctx, buf, sizeof buf);
    ASSERT_TRUE(r.has_value()) << tag << ": " << r.error().text();
    EXPECT_GT(*r, 0u) << tag;
    cancel();
  }
}

TEST_F(Interop, TheObservatoryProbesThroughEachWay) {
  auto ok = t::HttpEndpoint(204);
  Json obs = Working(ports_);
  obs.push_back(Vless("p7", ports_.vless_tls, Stream("tcp", true), kOtherId));
  Json cfg = Counted(obs);
  cfg["observatory"] = {{"subjectSelector", {"p"}},
                        {"probeUrl", "http://" + ok->addr() + "/generate_204"},
                        {"probeInterval", "1s"},
                        {"enableConcurrency", true}};
  auto in = Instance::Start(cfg.dump());
  ASSERT_TRUE(in.has_value()) << in.error().text();
  std::vector<OutboundStatus> st;
  for (int i = 0; i < 500 && st.size() < obs.size(); i++) {
    std::this_thread::sleep_for(20ms);
    st = *(*in)->Observe();
  }
  ASSERT_EQ(st.size(), obs.size());
  for (size_t i = 0; i + 1 < st.size(); i++) {
    EXPECT_TRUE(st[i].alive) << kWays[i] << ": " << st[i].last_error;
    EXPECT_GE(st[i].delay_ms, 0) << kWays[i];
  }
  EXPECT_FALSE(st.back().alive);
  EXPECT_FALSE(st.back().last_error.empty());
  EXPECT_FALSE((*in)->Close());
}

}  // namespace
}  // namespace stavel::proxycore
