// Throughput of one 64 MiB TCP download through WireGuard: through the core's
// "wireguard" outbound (its own TCP/IP on the tunnel) and, for comparison,
// through wireguard-go as a client (the kernel's TCP over wireguard-go's TUN,
// the download read by a small program in the client's namespace). Both go
// to one wireguard-go server in a network namespace of its own; the client
// runs in a second one, and the three are joined by veth pairs. Needs root
// (skipped otherwise) and Debian's wireguard-go and wireguard-tools.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/outbound/wireguard.h"
#include "core/testing/interop_peers.h"
#include "internal/base/bytes.h"
#include "internal/base/json.h"

// Times the same download through two WireGuard clients of one server. Both benchmarks call Once,
// whose first call builds the namespaces, tunnels, file server and core instance, and whose later
// calls return that same object. A setup step that fails leaves its text in Setup's error, and
// both benchmarks then skip with it. The core's bytes are read in this process and wireguard-go's
// in a Python child; either way the count is checked against kSize.
extern char** environ;

namespace {

using stavel::base::Json;
namespace t = stavel::core::testing;
namespace pc = stavel::core;
using namespace std::chrono_literals;

// 67,108,864 bytes. The server script builds its data by repeating a 256-byte block, so this has
// to stay a multiple of 256 or both length checks fail.
constexpr size_t kSize = 64 << 20;

// The same seed gives the same key at every call, so a private key and its Pub(seed) can go into
// separate configurations: 1 is the server, 2 the wireguard-go client, 3 the core. The cast wraps
// at 256: for seed 1 and i = 20, 1 + 260 = 261 becomes 5.
pc::WgKey Key(uint8_t seed) {
  pc::WgKey k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed + i * 13);
  return k;
}
std::string B64(const pc::WgKey& k) {
  return stavel::base::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32));
}
std::string Pub(uint8_t seed) { return B64(*pc::WgPublicKey(Key(seed))); }

// Blocks until the shell ends and returns its raw status, 0 for success. In a chain joined by &&
// the first failing command decides it.
int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Returns the child's pid, or -1 when the spawn fails, which Stop ignores. posix_spawn does not
// search PATH, so argv[0] has to be a full path.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added: stdout is the log by now, so stderr joins it
  // there.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the call; the list must end in a null
  // pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void Stop(pid_t pid) {
  // A failed Spawn leaves -1 in the list, and kill with -1 would signal every process this one may
  // signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st;
  // Gives the child 100 waits of 20 ms, about 2 s, to exit on SIGTERM before SIGKILL. Either way
  // it is reaped here.
  for (int i = 0; i < 100; i++) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
}

struct Setup {
  // Declared first, so it is destroyed last: the logs, key files and script stay until the
  // destructor has stopped their users.
  t::TempDir dir;
  // Empty means the setup is ready. The constructor returns at the first failure, and the
  // destructor still removes whatever had been made.
  std::string error;
  std::string s_ns, c_ns, s_if, c_if, host_if, sc_if;
  std::string s_ip, c_link_ip, s_link_ip;
  std::vector<pid_t> pids;
  std::shared_ptr<pc::Instance> in;

  Setup() {
    if (::geteuid() != 0) {
      error = "needs root for its network namespaces";
      return;
    }
    if (!std::filesystem::exists("/usr/bin/wireguard-go") || !std::filesystem::exists("/usr/bin/wg")) {
      error = "wireguard-go or wg is missing (scripts/install-deps installs them)";
      return;
    }
    // The pid keeps names and subnets of parallel runs apart. For pid 1234567, id is "34567" and n
    // is 167 + 20 = 187; n stays within 20 to 219, a valid octet. Names have at most ten
    // characters, under Linux's limit of 15 for an interface.
    std::string id = std::to_string(::getpid() % 100000);
    int n = ::getpid() % 200 + 20;
    s_ns = "stwbs" + id;
    c_ns = "stwbc" + id;
    s_if = "stwbs" + id;
    c_if = "stwbc" + id;
    host_if = "stwbh" + id;
    s_ip = "10.247." + std::to_string(n) + ".2";
    c_link_ip = "10.246." + std::to_string(n) + ".1";
    s_link_ip = "10.246." + std::to_string(n) + ".2";
    std::string S = "ip netns exec " + s_ns + " ", C = "ip netns exec " + c_ns + " ";
    // Two separate links lead to the server: host_if to its eth0 for the core, which stays in the
    // host's namespace, and eth1 to eth1 for the wireguard-go client. Each /30 holds just the two
    // ends. The chain stops at the first command that fails.
    bool ok =
        Shell("ip netns add " + s_ns) == 0 && Shell("ip netns add " + c_ns) == 0 &&
        Shell("ip link add " + host_if + " type veth peer name eth0 netns " + s_ns) == 0 &&
        Shell("ip addr add 10.247." + std::to_string(n) + ".1/30 dev " + host_if + " && ip link set " +
              host_if + " up") == 0 &&
        Shell(S + "ip addr add " + s_ip + "/30 dev eth0 && " + S + "ip link set eth0 up && " + S +
              "ip link set lo up") == 0 &&
        Shell("ip netns exec " + c_ns + " ip link add eth1 type veth peer name eth1 netns " + s_ns) ==
            0 &&
        Shell(C + "ip addr add " + c_link_ip + "/30 dev eth1 && " + C + "ip link set eth1 up && " + C +
              "ip link set lo up") == 0 &&
        Shell(S + "ip addr add " + s_link_ip + "/30 dev eth1 && " + S + "ip link set eth1 up") == 0;
    if (!ok) {
      error = "could not make the namespaces";
      return;
    }
    ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
    // Foreground mode, and ip replacing itself with the program it runs, keep the stored pid that
    // of wireguard-go itself, so Stop reaches it.
    for (auto [ns, ifn] : {std::pair{s_ns, s_if}, {c_ns, c_if}})
      pids.push_back(Spawn({"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/wireguard-go", "-f", ifn},
                           dir.path() + "/" + ifn + ".log"));
    // "wg show" fails until the interface exists. If one never appears, the loop ends after its
    // 100 tries and the configuration below fails with its own error.
    for (int i = 0; i < 100; i++) {
      if (Shell(S + "wg show " + s_if) == 0 && Shell(C + "wg show " + c_if) == 0) break;
      std::this_thread::sleep_for(50ms);
    }
    dir.File("s.key", B64(Key(1)) + "\n", 0600);
    dir.File("c.key", B64(Key(2)) + "\n", 0600);
    // The allowed addresses tie each tunnel address to one key, so they must match what the
    // clients use: .2 is the core's "address" below, .3 goes on the client's interface. The server
    // is given no endpoints and learns them from the clients' handshakes, so a client has to speak
    // first.
    ok = Shell(S + "wg set " + s_if + " private-key " + dir.path() + "/s.key listen-port 51820 peer " +
               Pub(3) + " allowed-ips 10.250.0.2/32 peer " + Pub(2) + " allowed-ips 10.250.0.3/32") ==
             0 &&
         Shell(S + "ip addr add 10.250.0.1/24 dev " + s_if + " && " + S + "ip link set " + s_if +
               " up") == 0 &&
         Shell(C + "wg set " + c_if + " private-key " + dir.path() + "/c.key peer " + Pub(1) +
               " endpoint " + s_link_ip + ":51820 allowed-ips 10.250.0.0/24") == 0 &&
         Shell(C + "ip addr add 10.250.0.3/24 dev " + c_if + " && " + C + "ip link set " + c_if +
               " up") == 0;
    if (!ok) {
      error = "could not configure wireguard-go";
      return;
    }
    // Started only now because the script binds the tunnel address, which the step above put on
    // the server's interface. Closing the socket after the data is what ends the reader's loop.
    std::string srv = dir.File("srv.py",
                               "import socket, threading\n"
                               "data = bytes(range(256)) * (" + std::to_string(kSize / 256) + ")\n"
                               "s = socket.socket()\n"
                               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               "s.bind(('10.250.0.1', 7008))\n"
                               "s.listen(16)\n"
                               "def serve(c):\n"
                               "    c.sendall(data)\n"
                               "    c.close()\n"
                               "while True:\n"
                               "    c, _ = s.accept()\n"
                               "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n");
    pids.push_back(Spawn({"/usr/sbin/ip", "netns", "exec", s_ns, "/usr/bin/python3", srv},
                         dir.path() + "/srv.log"));
    // The script does not report when it listens, and a connection made before that would be
    // refused.
    std::this_thread::sleep_for(500ms);
    // The endpoint is the server's address on the host's link, and the tag is the name DialVia
    // asks for.
    Json ob = {{"tag", "wg"},
               {"protocol", "wireguard"},
               {"settings",
                {{"secretKey", B64(Key(3))},
                 {"address", {"10.250.0.2/32"}},
                 {"peers", {{{"publicKey", Pub(1)},
                             {"endpoint", s_ip + ":51820"},
                             {"allowedIPs", {"10.250.0.0/24"}}}}}}}};
    auto i = pc::Instance::Start(Json{{"outbounds", Json::array({ob})}}.dump());
    if (!i) {
      error = i.error().Text();
      return;
    }
    in = *i;
  }

  ~Setup() {
    // The core goes first, while its peer still runs, then the processes, then the namespaces they
    // lived in. Deleting a namespace takes its veth ends along and with them the peers, so host_if
    // may already be gone; the results are ignored.
    in.reset();
    for (pid_t p : pids) Stop(p);
    Shell("ip netns del " + s_ns);
    Shell("ip netns del " + c_ns);
    Shell("ip link del " + host_if);
  }
};

Setup& Once() {
  // Built on the first call and destroyed at exit, so neither benchmark's timing includes the
  // setup beyond its first lines.
  static Setup s;
  return s;
}

void BM_WireguardDownload_Core(benchmark::State& state) {
  Setup& s = Once();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    // Each iteration has its own 120 s limit, covering the dial and all reads, so a stalled tunnel
    // ends in an error instead of a hang.
    auto [ctx, cancel] = stavel::base::WithTimeout(stavel::base::Context::Background(), 120s);
    auto c = s.in->DialVia(ctx, "wg", "tcp", "10.250.0.1:7008");
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    size_t got = 0;
    for (;;) {
      auto r = (*c)->Read(ctx, buf.data(), buf.size());
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
      // A read of 0 bytes is the end of the stream. A connection closed early looks the same,
      // hence the count check after the loop.
      if (*r == 0) break;
      got += *r;
    }
    if (got != kSize) {
      state.SkipWithError("short download");
      return;
    }
    cancel();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The same download read in the client's namespace through wireguard-go's
// TUN; the reader's start (about 30 ms) is part of each iteration.
void BM_WireguardDownload_WireguardGo(benchmark::State& state) {
  Setup& s = Once();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  // The script sits in double quotes for the shell, so it uses only single quotes itself. Its exit
  // status carries the length check back: anything but 0 skips the benchmark.
  std::string cmd = "ip netns exec " + s.c_ns +
                    " /usr/bin/python3 -c \"import socket,sys\n"
                    "c=socket.create_connection(('10.250.0.1',7008))\n"
                    "n=0\n"
                    "while True:\n"
                    "    d=c.recv(1<<16)\n"
                    "    if not d: break\n"
                    "    n+=len(d)\n"
                    "sys.exit(0 if n==" +
                    std::to_string(kSize) + " else 1)\"";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("the download through wireguard-go failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Wall time, because much of the work happens outside this thread and its CPU time would miss it.
// Three fixed iterations move 192 MiB per benchmark.
BENCHMARK(BM_WireguardDownload_Core)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WireguardDownload_WireguardGo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
