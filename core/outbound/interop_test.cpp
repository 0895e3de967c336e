// The encrypted outbounds against independent servers (interop_peers.h):
// Debian's v2ray and trojan, run as black boxes on loopback.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "core/core.h"
#include "core/internal.h"
#include "core/loop/net.h"
#include "core/outbound/outbound.h"
#include "core/testing/interop_peers.h"
#include "core/transport/transport.h"
#include "internal/base/json.h"

namespace stavel::core {
namespace {

using base::Json;
using namespace std::chrono_literals;
namespace t = testing;

using t::kOtherId, t::kWays, t::Stream, t::Trojan, t::Vless, t::Working;

constexpr size_t kDownload = 8 << 20;

class Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new t::TempDir();
    servers_ = new t::InteropServers(*dir_);
    skip_ = servers_->error();
    ports_ = servers_->ports();
  }

  static void TearDownTestSuite() {
    delete servers_;
    delete dir_;
    servers_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::string Logs() { return servers_ ? servers_->Logs() : ""; }

  static inline std::string skip_;
  static inline t::TempDir* dir_ = nullptr;
  static inline t::InteropServers* servers_ = nullptr;
  static inline t::InteropPorts ports_{};
};

Json Counted(Json outbounds) {
  return {
      {"outbounds", std::move(outbounds)},
      {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
      {"stats", Json::object()}};
}

TEST_F(Interop, DownloadThroughEachWay) {
  auto src = t::DownloadServer(kDownload);
  Json obs = Working(ports_);
  auto in = Instance::Start(Counted(obs).dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  for (size_t i = 0; i < obs.size(); i++) {
    std::string tag = obs[i]["tag"];
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto c = (*in)->DialVia(ctx, tag, "tcp", src->addr());
    ASSERT_TRUE(c.has_value()) << kWays[i] << ": " << c.error().Text() << Logs();
    EXPECT_EQ(t::ExpectDownload(ctx, **c, kDownload), "") << kWays[i];
    EXPECT_GE(*(*in)->Counter("outbound>>>" + tag + ">>>traffic>>>downlink"),
              static_cast<int64_t>(kDownload))
        << kWays[i];
    cancel();
  }
}

// The relay writes on one thread while it reads on another: both at once,
// with the echo's bytes coming back while more go out.
TEST_F(Interop, EchoBothWaysAtOnce) {
  auto echo = t::EchoServer();
  Json obs = Working(ports_);
  auto in = Instance::Start(Json{{"outbounds", obs}}.dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  constexpr size_t kSize = 4 << 20;
  for (size_t i = 0; i < obs.size(); i++) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    // By name, so that the servers resolve it.
    auto c = (*in)->DialVia(ctx, obs[i]["tag"].get<std::string>(), "tcp",
                            "localhost:" + std::to_string(echo->port()));
    ASSERT_TRUE(c.has_value()) << kWays[i] << ": " << c.error().Text();
    EXPECT_EQ(t::ExpectEcho(ctx, **c, kSize), "") << kWays[i];
    cancel();
  }
}

// The program's end reaches the destination through each way and the
// destination's answer and end come back; a deadline only guards a hang.
TEST_F(Interop, HalfCloseThroughEachWay) {
  auto echo = t::EchoServer();
  Json obs = Working(ports_);
  auto in = Instance::Start(Json{{"outbounds", obs}}.dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  for (size_t i = 0; i < obs.size(); i++) {
    std::string way = kWays[i];
    // Peers that end both directions at the client's end: nothing a client
    // sends can keep their answer coming.
    static const std::map<std::string, std::string> kNoHalfClose = {
        {"vless over WebSocket", "v2ray answers a close frame by closing (RFC 6455 lets it)"},
        {"vless over WebSocket and TLS", "the same"},
        {"trojan over WebSocket (v2ray)", "the same"},
        {"trojan (trojan)", "trojan 1.16 ends the session at the client's end"}};
    if (auto it = kNoHalfClose.find(way); it != kNoHalfClose.end()) {
      std::cout << "skipped " << way << ": " << it->second << "\n";
      continue;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto c = (*in)->DialVia(ctx, obs[i]["tag"].get<std::string>(), "tcp", echo->addr());
    ASSERT_TRUE(c.has_value()) << way << ": " << c.error().Text();
    EXPECT_EQ(t::ExpectHalfClose(ctx, **c, 100000), "") << way << Logs();
    cancel();
  }
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An echo server on one thread of its own however many connections it
// holds, so that the process's threads are the core's and the test's.
class LoopEcho {
 public:
  LoopEcho() : acc_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, Accept(), [](std::exception_ptr) {});
    th_ = std::jthread([this] { io_.run(); });
  }
  ~LoopEcho() { io_.stop(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }

 private:
  Task<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kAwait);
      if (ec) co_return;
      asio::co_spawn(io_, Echo(std::move(s)), [](std::exception_ptr) {});
    }
  }
  static Task<void> Echo(asio::ip::tcp::socket s) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
      if (ec) co_return;
      auto [we, m] = co_await asio::async_write(s, asio::buffer(buf, n), kAwait);
      if (we) co_return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  std::jthread th_;
};

// Streams held open through every way add no thread to the process: each
// transport and protocol is coroutines on the core's pool, however many
// streams there are.
TEST_F(Interop, HeldStreamsAddNoThreads) {
  auto echo = std::make_unique<LoopEcho>();
  Json obs = Working(ports_);
  auto in = Instance::Start(Json{{"outbounds", obs}}.dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  std::vector<std::unique_ptr<Conn>> held;
  auto dialEach = [&] {
    for (size_t i = 0; i < obs.size(); i++) {
      auto c = (*in)->DialVia(ctx, obs[i]["tag"].get<std::string>(), "tcp", echo->addr());
      ASSERT_TRUE(c.has_value()) << kWays[i] << ": " << c.error().Text();
      ASSERT_FALSE((*c)->Write(ctx, "x")) << kWays[i];
      held.push_back(std::move(*c));
    }
  };
  // What starts once (the pool, the resolver's threads) has started.
  dialEach();
  size_t before = Threads();
  for (int k = 0; k < 4 && !HasFatalFailure(); k++) dialEach();
  EXPECT_LE(Threads(), before + 2) << held.size() << " streams held";
  for (size_t i = 0; i < held.size(); i++) {
    char b = 0;
    auto r = held[i]->Read(ctx, &b, 1);
    ASSERT_TRUE(r.has_value()) << kWays[i % obs.size()] << ": " << r.error().Text();
    EXPECT_EQ(*r, 1u) << kWays[i % obs.size()];
  }
  cancel();
}

// A TLS server of OpenSSL's on loopback that sends size bytes of Pattern
// and then ends the connection, with close_notify or cut without it.
std::unique_ptr<t::Server> TlsSender(const std::string& dir, size_t size, bool notify) {
  return std::make_unique<t::Server>([=](int fd, const std::atomic<bool>&) {
    SSL_CTX* sc = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(sc, (dir + "/leaf.pem").c_str());
    SSL_CTX_use_PrivateKey_file(sc, (dir + "/leaf.key").c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(sc);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string out(size, 0);
      for (size_t i = 0; i < size; i++) out[i] = t::Pattern(i);
      for (size_t at = 0; at < size;) {
        int k =
            SSL_write(ssl, out.data() + at, static_cast<int>(std::min<size_t>(16384, size - at)));
        if (k <= 0) break;
        at += static_cast<size_t>(k);
      }
      if (notify) SSL_shutdown(ssl);
    }
    ::shutdown(fd, SHUT_WR);
    SSL_free(ssl);
    SSL_CTX_free(sc);
  });
}

// Reads s to its end: the bytes and how it ended.
Task<std::pair<size_t, base::Error>> Drain(core::Stream& s) {
  char buf[16384];
  size_t got = 0;
  for (;;) {
    auto r = co_await s.Read(std::span<char>(buf, sizeof buf));
    if (!r) co_return std::make_pair(got, r.error());
    if (*r == 0) co_return std::make_pair(got, base::Error{});
    got += *r;
  }
}

// A TLS connection that ends without close_notify may have been cut: the
// stream reports an error, never a clean end; with close_notify it ends
// cleanly after every byte.
TEST_F(Interop, TlsCutWithoutCloseNotifyIsAnError) {
  constexpr size_t kSize = 300000;
  for (bool notify : {true, false}) {
    auto srv = TlsSender(dir_->path(), kSize, notify);
    auto pool = IoPool::Shared();
    Executor ex = pool->Strand();
    auto run = [port = srv->port()]() -> Task<base::Result<std::pair<size_t, base::Error>>> {
      base::Context ctx;
      SockOpt so;
      auto c = co_await DialTcpStream(ctx, "127.0.0.1", port, so);
      if (!c) co_return base::Unexpected(c.error());
      TlsOptions o{"127.0.0.1", {}, true};
      auto tls = co_await ClientTlsStream(ctx, std::move(*c), o);
      if (!tls) co_return base::Unexpected(tls.error());
      auto got = co_await Drain(**tls);
      (*tls)->Close();
      co_return got;
    };
    auto got = Await(ex, run());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    if (notify) {
      EXPECT_EQ(got->first, kSize);
      EXPECT_FALSE(got->second) << got->second.Text();
    } else {
      EXPECT_LE(got->first, kSize);
      ASSERT_TRUE(got->second);
      EXPECT_NE(got->second.Text().find("without close_notify"), std::string::npos)
          << got->second.Text();
    }
  }
}

TEST_F(Interop, UdpEchoThroughEachWay) {
  t::UdpEcho echo;
  Json obs = Working(ports_);
  auto cfg = Load(Json{{"outbounds", obs}}.dump());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  auto to = ParseDest("tcp", "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(to.has_value());
  for (size_t i = 0; i < obs.size(); i++) {
    const Outbound* ob = (*cfg)->Find(obs[i]["tag"].get<std::string>());
    ASSERT_TRUE(ob);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto pc = ob->impl->ListenPacket(ctx, *to);
    ASSERT_TRUE(pc.has_value()) << kWays[i] << ": " << pc.error().Text() << Logs();
    // v2ray cuts datagrams from the destination to 2048 bytes (and ends
    // itself when the rest of one arrives after the association closed);
    // a vmess chunk must fit that whole, with its tag and up to 63 bytes of
    // padding.
    bool vmess = std::string_view(kWays[i]).starts_with("vmess");
    std::string failed = vmess ? t::ExpectDatagramEcho(ctx, **pc, *to, {1, 1200, 1900})
                               : t::ExpectDatagramEcho(ctx, **pc, *to, {1, 1200, 2000});
    EXPECT_EQ(failed, "") << kWays[i] << Logs();
    (*pc)->Close();
    cancel();
  }
}

// A wrong secret, a server that closes, a certificate for another name: a
// clean error on the stream, soon, and nothing carried.
TEST_F(Interop, FailuresAreCleanErrors) {
  auto src = t::DownloadServer(kDownload);
  auto closer = std::make_unique<t::Server>(
      [](int fd, const std::atomic<bool>&) { ::shutdown(fd, SHUT_RDWR); });
  auto http = t::HttpEndpoint(204);
  const t::InteropPorts& p = ports_;
  struct Case {
    const char* name;
    Json outbound;
    std::string error;  // a part of the dial's or the first read's error text
    // The server holds a stranger's connection silent, as v2ray's vmess
    // does, and the context ends it.
    bool silent = false;
  };
  const Case cases[] = {
      {"vless with a wrong id", Vless("x", p.vlessTCP, Stream("tcp", false), kOtherId),
       "vless 127.0.0.1:" + std::to_string(p.vlessTCP) +
           " > the server closed the connection without answering"},
      {"vless over WebSocket and TLS with a wrong id",
       Vless("x", p.vlessWsTLS, Stream("ws", true, "localhost"), kOtherId),
       "the server closed the connection without answering"},
      // The server ends the stream (or hands it to its fallback) without
      // a word: the stream ends before any byte of the destination's.
      {"trojan (v2ray) with a wrong password",
       Trojan("x", "127.0.0.1", p.trojanTLS, nullptr, "wrong"), ""},
      {"trojan (trojan) with a wrong password", Trojan("x", "127.0.0.1", p.gfw, nullptr, "wrong"),
       ""},
      {"vless, certificate for another name than the address",
       Vless("x", p.vlessWrongCert, Stream("tcp", true)), "certificate: IP address mismatch"},
      {"vless, certificate for another host name",
       Vless("x", p.vlessWrongCert, Stream("tcp", true, "localhost")),
       "certificate: hostname mismatch"},
      {"trojan, certificate for another name", Trojan("x", "localhost", p.trojanWrongCert, nullptr),
       "certificate: hostname mismatch"},
      {"trojan to a server that closes at once", Trojan("x", "127.0.0.1", closer->port(), nullptr),
       "tls handshake: the server closed the connection"},
      {"vless over TLS to a plain TCP server", Vless("x", p.vlessTCP, Stream("tcp", true)),
       "tls handshake"},
      {"vless over WebSocket to a server that is not one",
       Vless("x", http->port(), Stream("ws", false)), "websocket: the server answered"},
      {"vless over gRPC with a wrong id", Vless("x", p.vlessGrpcTLS, Stream("grpc", true), kOtherId),
       "vless 127.0.0.1:" + std::to_string(p.vlessGrpcTLS) +
           " > the server closed the connection without answering"},
      {"vless over gRPC to another service",
       [&] {
         Json s = Stream("grpc", false);
         s["grpcSettings"]["serviceName"] = "other.Service";
         return Vless("x", p.vlessGrpc, s);
       }(),
       "grpc: the call failed with status 12"},
      {"vless over gRPC to a server that is not HTTP/2", Vless("x", p.vlessTCP, Stream("grpc", false)),
       "grpc: "},
      {"vmess over HTTP/2 with a wrong id", t::Vmess("x", p.vmessH2TLS, Stream("http", true), kOtherId),
       "vmess 127.0.0.1:" + std::to_string(p.vmessH2TLS) + " > context deadline exceeded", true},
      {"vmess over HTTP/2 to the wrong path",
       [&] {
         Json s = Stream("http", true);
         s["httpSettings"]["path"] = "/elsewhere";
         return t::Vmess("x", p.vmessH2TLS, s);
       }(),
       "the server answered 404"},
      {"vmess over HTTP/2 for a host the server does not serve",
       [&] {
         Json s = Stream("http", true);
         s["httpSettings"]["host"] = Json::array({"other.example"});
         return t::Vmess("x", p.vmessH2TLS, s);
       }(),
       "the server answered 404"},
      {"vless over WebSocket to the wrong path",
       [&] {
         Json s = Stream("ws", false);
         s["wsSettings"]["path"] = "/elsewhere";
         return Vless("x", p.vlessWs, s);
       }(),
       "websocket: the server answered"},
  };
  for (const Case& c : cases) {
    auto in = Instance::Start(Json{{"outbounds", Json::array({c.outbound})}}.dump());
    ASSERT_TRUE(in.has_value()) << c.name << ": " << in.error().Text();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.silent ? 3s : 20s);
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
    if (!c.silent) {
      EXPECT_FALSE(base::Is(err, base::ErrDeadlineExceeded)) << c.name << ": no answer in time";
    }
    if (!c.error.empty()) {
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.name << ": " << err.Text();
    }
    cancel();
  }
  // The certificate is good for its own name, and an insecure outbound
  // takes any.
  Json named = Vless("a", p.vlessWrongCert, Stream("tcp", true, "other.example"));
  Json insecure = Trojan("b", "127.0.0.1", p.trojanWrongCert, Stream("tcp", true));
  insecure["streamSettings"]["tlsSettings"]["allowInsecure"] = true;
  auto in = Instance::Start(Json{{"outbounds", Json::array({named, insecure})}}.dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  for (const char* tag : {"a", "b"}) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto conn = (*in)->DialVia(ctx, tag, "tcp", src->addr());
    ASSERT_TRUE(conn.has_value()) << tag << ": " << conn.error().Text();
    char buf[100];
    auto r = (*conn)->Read(ctx, buf, sizeof buf);
    ASSERT_TRUE(r.has_value()) << tag << ": " << r.error().Text();
    EXPECT_GT(*r, 0u) << tag;
    cancel();
  }
}

TEST_F(Interop, TheObservatoryProbesThroughEachWay) {
  auto ok = t::HttpEndpoint(204);
  Json obs = Working(ports_);
  obs.push_back(Vless("p-wrong-id", ports_.vlessTLS, Stream("tcp", true), kOtherId));
  Json cfg = Counted(obs);
  cfg["observatory"] = {{"subjectSelector", {"p"}},
                        {"probeUrl", "http://" + ok->addr() + "/generate_204"},
                        {"probeInterval", "1s"},
                        {"enableConcurrency", true}};
  auto in = Instance::Start(cfg.dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  std::vector<OutboundStatus> st;
  for (int i = 0; i < 500 && st.size() < obs.size(); i++) {
    std::this_thread::sleep_for(20ms);
    st = *(*in)->Observe();
  }
  ASSERT_EQ(st.size(), obs.size());
  for (size_t i = 0; i + 1 < st.size(); i++) {
    EXPECT_TRUE(st[i].alive) << kWays[i] << ": " << st[i].lastError;
    EXPECT_GE(st[i].delayMs, 0) << kWays[i];
  }
  EXPECT_FALSE(st.back().alive);
  EXPECT_FALSE(st.back().lastError.empty());
  EXPECT_FALSE((*in)->Close());
}

// A server behind trojan that answers kilobytes of garbage: the bytes come
// back through the tunnel where the probe's HTTP answer belongs, and the
// status holds them escaped and cut.
TEST_F(Interop, GarbageThroughTrojanIsCutInTheStatus) {
  std::string garbage;
  for (int i = 0; i < 6000; i++) {
    char ch = static_cast<char>((i * 37 + 11) % 256);
    garbage += ch == '\r' ? '.' : ch;
  }
  auto web = t::AnsweringServer(garbage + "\r\n\r\n");
  Json cfg = {{"outbounds", Json::array({Trojan("p0", "127.0.0.1", ports_.trojanTLS, nullptr),
                                         Trojan("p1", "127.0.0.1", ports_.gfw, nullptr)})},
              {"observatory",
               {{"subjectSelector", {"p"}},
                {"probeUrl", "http://" + web->addr() + "/"},
                {"probeInterval", "1h"},
                {"enableConcurrency", true}}}};
  auto in = Instance::Start(cfg.dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  std::vector<OutboundStatus> st;
  for (int i = 0; i < 1000 && st.size() < 2; i++) {
    std::this_thread::sleep_for(20ms);
    st = *(*in)->Observe();
  }
  ASSERT_EQ(st.size(), 2u);
  for (const OutboundStatus& s : st) {
    EXPECT_FALSE(s.alive) << s.tag;
    EXPECT_NE(s.lastError.find("malformed HTTP status line"), std::string::npos) << s.lastError;
    EXPECT_NE(s.lastError.find("(the first 200 characters of 6000 bytes)"), std::string::npos)
        << s.lastError;
    EXPECT_LT(s.lastError.size(), 1000u) << s.lastError;
  }
  EXPECT_FALSE((*in)->Close());
}

}  // namespace
}  // namespace stavel::core
