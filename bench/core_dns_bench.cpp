// The proxy core's per-flow and per-query costs: the sniffers on a flow's
// first bytes, and the DNS module answering from its cache and from a server
// that answers at once.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/dns/dns.h"
#include "core/dns/dnsmsg.h"
#include "core/loop/loop.h"
#include "core/route/sniff.h"

extern char** environ;

namespace {

using namespace stavel;
using namespace stavel::core;
namespace dm = core::dnsmsg;

// A ClientHello as OpenSSL writes it.
std::string Hello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_tlsext_host_name(ssl, "www.example.org");
  SSL_connect(ssl);
  char* data = nullptr;
  long n = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
  std::string out(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

void BM_SniffHttp(benchmark::State& state) {
  std::string req =
      "GET /index.html HTTP/1.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\nHost: "
      "www.example.org\r\n\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(SniffHttp(req));
}
BENCHMARK(BM_SniffHttp);

void BM_SniffTls(benchmark::State& state) {
  std::string hello = Hello();
  for (auto _ : state) benchmark::DoNotOptimize(SniffTls(hello));
  state.counters["bytes"] = static_cast<double>(hello.size());
}
BENCHMARK(BM_SniffTls);

// The first datagram of Debian's ngtcp2 example client, or "" without it.
std::string RealInitial() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  const char* argv[] = {"gtlsclient", "-q", "127.0.0.1", port.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  std::string out;
  if (posix_spawnp(&pid, "gtlsclient", &fa, nullptr, const_cast<char**>(argv), environ) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[65536];
    if (::poll(&p, 1, 5000) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(fd);
  return out;
}

// Key derivation, header protection, AES-GCM and the hello: what the first
// datagram of every QUIC flow costs.
void BM_SniffQuicInitial(benchmark::State& state) {
  std::string dgram = RealInitial();
  if (SniffQuic(dgram).result != SniffResult::Found) {
    state.SkipWithError("no Initial from gtlsclient (Debian's ngtcp2-client)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(SniffQuic(dgram));
}
BENCHMARK(BM_SniffQuicInitial)->Unit(benchmark::kMicrosecond);

// Not an Initial at all: what every UDP flow to port 443 that is not QUIC
// costs.
void BM_SniffQuicNotThis(benchmark::State& state) {
  std::string dgram(1200, '\x40');
  for (auto _ : state) benchmark::DoNotOptimize(SniffQuic(dgram));
}
BENCHMARK(BM_SniffQuicNotThis);

// A server that answers every query at once with one A record, in the
// module's own process.
class Instant : public Datagrams {
 public:
  Task<base::Error> WriteTo(std::string_view q, const Dest&) override {
    auto m = dm::Parse(q);
    answer_ = dm::Header(m->id, dm::kQR | dm::kRD | dm::kRA, 1, 1, 0, 0);
    answer_ += q.substr(12, m->questionsEnd - 12);
    answer_ += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x01\x2c\x00\x04\xc6\x33\x64\x07", 16);
    co_return base::Error{};
  }
  Task<base::Result<size_t>> ReadFrom(std::span<char> buf, Dest* from) override {
    size_t len = std::min(buf.size(), answer_.size());
    answer_.copy(buf.data(), len);
    from->port = 53;
    co_return len;
  }
  void Close() override {}

 private:
  std::string answer_;
};

Task<base::Result<std::unique_ptr<Datagrams>>> ListenInstant(base::Context, Dest) {
  co_return std::unique_ptr<Datagrams>(std::make_unique<Instant>());
}

std::unique_ptr<DnsModule> Module() {
  auto cfg = Load(R"({"dns": {"servers": ["192.0.2.53"], "queryStrategy": "UseIPv4"}})");
  DnsTransport t;
  t.listenUDP = ListenInstant;
  return std::move(*DnsModule::Create(**cfg, t));
}

// Runs body's coroutine to its end on this thread's own loop: the module
// is awaited from a coroutine, as a flow awaits it.
template <class F>
void OnLoop(F& body) {
  asio::io_context io;
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  io.run();
}

std::string Query(const std::string& name) {
  std::string q = dm::Header(0x1234, dm::kRD, 1, 0, 0, 0);
  size_t at = 0;
  while (at <= name.size()) {
    size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - at);
    q += name.substr(at, dot - at);
    at = dot + 1;
  }
  return q + std::string("\x00\x00\x01\x00\x01", 5);
}

void BM_DnsCached(benchmark::State& state) {
  auto m = Module();
  std::string q = Query("www.example.org");
  auto fill = [&]() -> Task<void> {
    base::Context bg;
    (void)co_await m->Answer(bg, q);
  };
  OnLoop(fill);
  // As the adapter's DNS flows ask a name the module holds: at once, without
  // a coroutine.
  for (auto _ : state) benchmark::DoNotOptimize(m->AnswerAtOnce(q));
}
BENCHMARK(BM_DnsCached);

// Every query a new name: parse, server order, one exchange, cache insert
// (and, past 4096 names, eviction).
void BM_DnsAsked(benchmark::State& state) {
  auto m = Module();
  auto body = [&]() -> Task<void> {
    base::Context bg;
    int i = 0;
    for (auto _ : state) {
      std::string name = std::to_string(i++);
      name += ".example.org";
      std::string q = Query(name);
      std::string a = co_await m->Answer(bg, q);
      benchmark::DoNotOptimize(a);
    }
  };
  OnLoop(body);
}
BENCHMARK(BM_DnsAsked);

}  // namespace
