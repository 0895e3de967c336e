// The "wireguard" outbound: its cryptography and timers on their own, and
// UDP through a tunnel to Debian's wireguard-go (configured with wg) in a
// network namespace that the test makes; that part needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/outbound/outbound.h"
#include "core/outbound/wireguard.h"
#include "core/testing/interop_peers.h"
#include "internal/base/bytes.h"
#include "internal/base/json.h"

// Tests the WireGuard outbound at three levels. The WgCrypto and WgTunnel tests drive the code
// directly, passing the time in as a number, so that 90 seconds of retries take no real time.
// WgCheck loads whole configurations that differ from a good one in a single setting and looks for
// the reason in the error. The WgPeer tests build a network namespace with a real WireGuard peer
// and small Python servers inside it, then send datagrams and TCP through the tunnel; SetUp builds
// these in order, each step needing the one before, and TearDown takes them apart even when SetUp
// stopped halfway.
extern char** environ;

namespace stavel::core {
namespace {

using base::Json;
using namespace std::chrono_literals;
namespace t = testing;

// 4 MiB, or 4194304 bytes: far more than one TCP window without scaling, so the download depends
// on the window being reopened as data is read.
constexpr size_t kDownload = 4 << 20;

// Makes a repeatable key from a seed. Byte i is seed + 7i modulo 256, so Key(1) begins 1, 8, 15
// and the last byte of Key(50) is 50 + 217 = 267, kept as 11. Different seeds give different keys,
// which is all the tests ask of them.
WgKey Key(uint8_t seed) {
  WgKey k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

std::string B64(const WgKey& k) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32));
}

// The test vector of HChaCha20 in the XChaCha20 draft (section 2.2.1).
TEST(WgCrypto, HChaCha20KnownAnswer) {
  // The key is the bytes 0 to 31 in order, as the vector has it; one changed byte in the key or
  // the nonce would give an unrelated result.
  WgKey key{};
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i);
  const uint8_t nonce[16] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0, 0x31, 0x41, 0x59, 0x27};
  WgKey sub = HChaCha20(key, nonce);
  EXPECT_EQ(base::HexEncode(std::string_view(reinterpret_cast<const char*>(sub.data()), 32)),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// With no answer the initiation goes again every 5 s, each a new one, and
// after 90 s the tunnel gives up and drops what waited.
TEST(WgTunnel, RetriesTheHandshakeAndGivesUp) {
  WgConfig cfg;
  cfg.localPrivate = Key(1);
  // Only the public half of the peer's key is given to the tunnel. No peer exists in this test, so
  // no initiation is ever answered.
  cfg.remotePublic = *WgPublicKey(Key(2));
  auto tun = WgTunnel::New(cfg);
  ASSERT_TRUE(tun.has_value()) << tun.error().Text();
  WgTunnel& w = **tun;
  // An idle tunnel asks for no timer; the first Send is what starts the handshake.
  EXPECT_FALSE(w.NextTick().has_value());
  w.Send("packet", 0);
  auto first = w.TakeOutput();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].size(), kWgInitiationSize);
  EXPECT_EQ(first[0][0], kWgInitiation);
  // More data while waiting starts no second handshake.
  w.Send("more", 100);
  EXPECT_TRUE(w.TakeOutput().empty());
  ASSERT_TRUE(w.NextTick().has_value());
  // The time is absolute, not a delay: the initiation left at 0, so the next is due at 5000, and
  // the data sent at 100 did not move it.
  EXPECT_EQ(*w.NextTick(), 5000);
  std::string prev = first[0];
  int sent = 1;
  // Ticks 18 times, at 5000 to 90000. The first 17 each send an initiation, the last at 85 s, and
  // with the one sent at 0 that makes 18. The tick at 90 s sends nothing and gives up.
  for (WgMs now = 5000; now < 95000; now += 5000) {
    w.Tick(now);
    for (const std::string& d : w.TakeOutput()) {
      EXPECT_NE(d, prev);  // a fresh ephemeral key each time
      prev = d;
      sent++;
    }
  }
  EXPECT_EQ(sent, 18);  // 0, 5, ..., 85 s
  EXPECT_TRUE(w.Failure());
  EXPECT_FALSE(w.Established(95000));
  // With the tunnel given up there is nothing left to time, so it is back to asking for no tick.
  EXPECT_FALSE(w.NextTick().has_value());
}

// Feeds the tunnel messages it must turn away while its own initiation is pending. Each must
// return an error naming the reason, hand no payload to the callback and leave the tunnel without
// a session. The cases share one tunnel, so a bad message must not disturb the handling of the
// next.
TEST(WgTunnel, DropsWhatDoesNotAuthenticate) {
  WgConfig cfg;
  cfg.localPrivate = Key(1);
  cfg.remotePublic = *WgPublicKey(Key(2));
  auto tun = WgTunnel::New(cfg);
  ASSERT_TRUE(tun.has_value());
  (*tun)->Send("x", 0);
  auto init = (*tun)->TakeOutput();
  ASSERT_EQ(init.size(), 1u);
  // Bytes 4 to 7 of an initiation are the sender's index, which a cookie reply must repeat. Using
  // the real one gets the forged cookie past the index check, so that it fails at decryption
  // instead.
  std::string idx = init[0].substr(4, 4);
  // Builds the message byte by byte, since a string made from a plain literal would end at its
  // first zero byte, and the three bytes after the type are zero.
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
  };
  // The lengths are chosen to reach the check under test. A response is 92 bytes, so 91 fails on
  // size while 4 + 88 goes on to mac1; a cookie reply is 64, made as 4 + 60 or as 4 + 4 + 56.
  struct {
    const char* name;
    std::string msg;
    const char* says;
  } cases[] = {
      {"too short", "\x02\x00", "cut short"},
      {"an unknown type", bytes({9, 0, 0, 0, 1, 2, 3, 4}), "type 9"},
      {"an initiation", std::string(kWgInitiationSize, '\x01'), "only initiates"},
      {"a response of the wrong size", std::string(91, '\x02'), "wrong size"},
      {"a response with a wrong mac1", bytes({2, 0, 0, 0}) + std::string(88, 'r'), "mac1"},
      {"a cookie for another initiation", bytes({3, 0, 0, 0}) + std::string(60, 'c'), "no initiation"},
      {"a cookie that does not open", bytes({3, 0, 0, 0}) + idx + std::string(56, 'c'),
       "does not authenticate"},
      {"data for no session", bytes({4, 0, 0, 0}) + std::string(40, 'd'), "no session"},
  };
  for (const auto& c : cases) {
    // The callback would receive decrypted packets, so its being called at all fails the test.
    auto e = (*tun)->Receive(c.msg, 10, [&](std::string_view) { ADD_FAILURE() << c.name; });
    ASSERT_TRUE(e) << c.name;
    EXPECT_NE(e.Text().find(c.says), std::string::npos) << c.name << ": " << e.Text();
  }
  EXPECT_FALSE((*tun)->Established(10));
}

TEST(WgCheck, RefusesMalformedSettings) {
  std::string pub = B64(*WgPublicKey(Key(2)));
  // Wraps the settings in the smallest configuration with one outbound, so the errors come through
  // Load, as they would for a user's file.
  auto wg = [&](Json settings) {
    return Json{{"outbounds", Json::array({{{"tag", "w"},
                                            {"protocol", "wireguard"},
                                            {"settings", settings}}})}}
        .dump();
  };
  Json peer = {{"publicKey", pub}, {"endpoint", "127.0.0.1:51820"}};
  Json good = {{"secretKey", B64(Key(1))}, {"address", {"10.0.0.2/32"}}, {"peers", {peer}}};
  // Returns a copy of good with the given top-level keys replaced; good itself is unchanged, so
  // the cases do not affect each other.
  auto with = [&](Json more) {
    Json j = good;
    j.update(more);
    return j;
  };
  // Changes keys within the one peer. It rebuilds the whole peers array because update replaces an
  // array instead of merging into it.
  auto peer_with = [&](Json more) {
    Json p = peer;
    p.update(more);
    return with({{"peers", {p}}});
  };
  struct {
    Json settings;
    const char* says;
  } cases[] = {
      {with({{"secretKey", ""}}), "missing secretKey"},
      {with({{"secretKey", "c2hvcnQ="}}), "not a key"},
      {with({{"address", {"10.0.0.300/32"}}}), "is not an address"},
      {with({{"mtu", 100}}), "mtu: 100 is out of range"},
      {with({{"reserved", {1, 2}}}), "want three numbers"},
      {with({{"reserved", {1, 2, 256}}}), "from 0 to 255"},
      {with({{"peers", Json::array()}}), "no peers"},
      {peer_with({{"publicKey", "x"}}), "publicKey: not a key"},
      {peer_with({{"endpoint", "127.0.0.1"}}), "endpoint"},
      {peer_with({{"keepAlive", -1}}), "keepAlive: -1 is out of range"},
      {peer_with({{"allowedIPs", {"10.0.0.0/99"}}}), "is not a network"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(wg(c.settings));
    ASSERT_FALSE(cfg.has_value()) << c.settings.dump();
    EXPECT_NE(cfg.error().Text().find(c.says), std::string::npos) << cfg.error().Text();
  }
  // The unchanged settings must load; otherwise the refusals above could come from the base and
  // not from the setting each case changed.
  ASSERT_TRUE(Load(wg(good)).has_value());
}

// ---- against wireguard-go ----

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Starts a program with its output and errors in log, and returns its pid, or -1 if it could not
// be started. posix_spawn does not search PATH, so argv[0] must be a full path.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the open, so that descriptor 2 becomes a copy of the log and not of the test's own
  // output.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  // These pointers refer to the strings in argv, which outlive the call; the list must end with a
  // null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void Stop(pid_t pid) {
  // Covers processes that were not started. It matters because kill treats 0 and -1 as a whole
  // group or every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Gives the process up to 100 waits of 20 ms, about 2 s, to end on SIGTERM before it is killed.
  // Either way waitpid collects it, so no zombie stays behind.
  for (int i = 0; i < 100; i++) {
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
}

// wireguard-go with its own TUN in a namespace of its own, reached over a
// veth pair; a UDP echo on the tunnel's address inside.
class WgPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespace";
    for (const char* bin : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/sbin/ip"})
      if (!std::filesystem::exists(bin) && !std::filesystem::exists(std::string("/bin/") + std::filesystem::path(bin).filename().string()))
        GTEST_SKIP() << bin << " is missing (scripts/install-deps installs wireguard-go and wireguard-tools)";
    int id = ::getpid() % 200 + 20;
    ns_ = "stwg" + std::to_string(::getpid());
    // wireguard-go's control socket is named after the interface in a
    // folder that namespaces share: the name must be this run's own.
    wg_if_ = "stwg" + std::to_string(::getpid() % 100000);
    // Linux allows interface names of 15 characters; five digits at most after the prefix keep
    // this one to 10.
    host_if_ = "stwgh" + std::to_string(::getpid() % 100000);
    host_ip_ = "10.249." + std::to_string(id) + ".1";
    peer_ip_ = "10.249." + std::to_string(id) + ".2";
    std::string in = "ip netns exec " + ns_ + " ";
    ASSERT_EQ(Shell("ip netns add " + ns_), 0);
    // Set as soon as the namespace exists, because TearDown runs even after a failed assertion in
    // SetUp and must know to delete it.
    made_ = true;
    ASSERT_EQ(Shell("ip link add " + host_if_ + " type veth peer name eth0 netns " + ns_), 0);
    ASSERT_EQ(Shell("ip addr add " + host_ip_ + "/30 dev " + host_if_ + " && ip link set " +
                  host_if_ + " up"),
              0);
    ASSERT_EQ(Shell(in + "ip addr add " + peer_ip_ + "/30 dev eth0 && " + in +
                  "ip link set eth0 up && " + in + "ip link set lo up"),
              0);
    ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
    // Stays in the foreground, and ip replaces itself with the command, so the pid kept here is
    // the one Stop must signal.
    wg_ = Spawn({"/usr/sbin/ip", "netns", "exec", ns_, "/usr/bin/wireguard-go", "-f", wg_if_},
                dir_.path() + "/wireguard-go.log");
    ASSERT_GT(wg_, 0);
    bool up = false;
    // The interface appears some time after the process starts, so it is polled up to 100 times,
    // 50 ms apart, which is about 5 s. The wg set below would fail without it.
    for (int i = 0; i < 100 && !up; i++) {
      up = Shell(in + "wg show " + wg_if_) == 0;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << "wireguard-go did not make " << wg_if_;
    serverKey_ = Key(50);
    clientKey_ = Key(80);
    psk_ = Key(110);
    dir_.File("server.key", B64(serverKey_) + "\n", 0600);
    dir_.File("psk", B64(psk_) + "\n", 0600);
    // wg reads its keys from files, hence the two written above. allowed-ips must match the
    // address in Outbound, since WireGuard drops decrypted packets from any other source.
    ASSERT_EQ(Shell(in + "wg set " + wg_if_ + " private-key " + dir_.path() + "/server.key listen-port 51820 peer " +
                  B64(*WgPublicKey(clientKey_)) + " preshared-key " + dir_.path() +
                  "/psk allowed-ips 10.250.0.2/32"),
              0);
    ASSERT_EQ(Shell(in + "ip addr add 10.250.0.1/24 dev " + wg_if_ + " && " + in + "ip link set " +
                    wg_if_ + " up"),
              0);
    // Binds to the tunnel's own address, so it can start only now that the address has been added.
    std::string echo = dir_.File("echo.py",
                                 "import socket\n"
                                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "s.bind(('10.250.0.1', 7007))\n"
                                 "while True:\n"
                                 "    d, a = s.recvfrom(65536)\n"
                                 "    s.sendto(d, a)\n");
    echo_ = Spawn({"/usr/sbin/ip", "netns", "exec", ns_, "/usr/bin/python3", echo},
                  dir_.path() + "/echo.log");
    ASSERT_GT(echo_, 0);
    // TCP inside: a file of Pattern for downloads, an echo that ends its
    // side after ours, and an HTTP endpoint answering 204 for the observatory.
    std::string file(kDownload, '\0');
    // Each byte depends on its offset, so lost, repeated or reordered data shows up in the
    // download and not only a wrong length.
    for (size_t i = 0; i < file.size(); i++) file[i] = t::Pattern(i);
    dir_.File("download.bin", file);
    // One script serves three modes. Each sends its answer and then shuts its sending side; echo
    // does so only after it has read the end of ours, which is what the half-close check relies
    // on.
    std::string tcp = dir_.File(
        "tcp.py",
        "import socket, sys, threading\n"
        "mode, port = sys.argv[1], int(sys.argv[2])\n"
        "data = open(sys.argv[3], 'rb').read() if mode == 'file' else b''\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('10.250.0.1', port))\n"
        "s.listen(64)\n"
        "def serve(c):\n"
        "    if mode == 'file':\n"
        "        c.sendall(data)\n"
        "    elif mode == 'echo':\n"
        "        while True:\n"
        "            d = c.recv(65536)\n"
        "            if not d: break\n"
        "            c.sendall(d)\n"
        "    else:\n"
        "        c.recv(65536)\n"
        "        c.sendall(b'HTTP/1.1 204 No Content\\r\\nContent-Length: 0\\r\\n\\r\\n')\n"
        "    c.shutdown(socket.SHUT_WR)\n"
        "    c.close()\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n");
    for (auto [mode, port] : {std::pair{"file", 7008}, {"echo", 7009}, {"http", 7010}})
      tcp_.push_back(Spawn({"/usr/sbin/ip", "netns", "exec", ns_, "/usr/bin/python3", tcp, mode,
                            std::to_string(port), dir_.path() + "/download.bin"},
                           dir_.path() + "/tcp-" + mode + ".log"));
    // Nothing polls the Python servers, so this gives them time to bind before the first test
    // connects.
    std::this_thread::sleep_for(500ms);
  }

  void TearDown() override {
    // The processes go first, while their namespace still exists. Whatever was not started is
    // still -1 or an empty list, and is passed over.
    for (pid_t p : tcp_) Stop(p);
    Stop(echo_);
    Stop(wg_);
    if (made_) Shell("ip netns del " + ns_);
    // Empty when SetUp skipped before choosing names. Deleting the namespace may already have
    // removed this end of the veth pair, so the result is ignored.
    if (!host_if_.empty()) Shell("ip link del " + host_if_);
  }

  // The client's half of the setup in SetUp: same preshared key, port and tunnel address. Passing
  // the server's key as an argument lets a test give a wrong one, and a keepAlive of 0 leaves the
  // setting out.
  Json Outbound(const std::string& tag, const WgKey& serverPub, int keepAlive = 0) {
    Json peer = {{"publicKey", B64(serverPub)},
                 {"preSharedKey", B64(psk_)},
                 {"endpoint", peer_ip_ + ":51820"},
                 {"allowedIPs", {"10.250.0.0/24"}}};
    if (keepAlive) peer["keepAlive"] = keepAlive;
    return {{"tag", tag},
            {"protocol", "wireguard"},
            {"settings",
             {{"secretKey", B64(clientKey_)},
              {"address", {"10.250.0.2/32"}},
              {"mtu", 1420},
              {"peers", {peer}}}}};
  }

  // The peer's own log so far, added to failure messages because the reason for a failed handshake
  // is often seen only there.
  std::string Log() {
    std::ifstream f(dir_.path() + "/wireguard-go.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  t::TempDir dir_;
  std::string ns_, wg_if_, host_if_, host_ip_, peer_ip_;
  bool made_ = false;
  pid_t wg_ = -1, echo_ = -1;
  std::vector<pid_t> tcp_;
  WgKey serverKey_{}, clientKey_{}, psk_{};
};

TEST_F(WgPeer, EchoesDatagramsThroughTheTunnel) {
  Json obs = Json::array({Outbound("w", *WgPublicKey(serverKey_), 25)});
  auto cfg = Load(Json{{"outbounds", obs}}.dump());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  Dest to = *ParseDest("tcp", "10.250.0.1:7007");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto pc = (*cfg)->Find("w")->impl->ListenPacket(ctx, to);
  ASSERT_TRUE(pc.has_value()) << pc.error().Text();
  // 1392 is the largest payload that fits: 1420 of MTU less 20 for the IPv4 header and 8 for UDP.
  EXPECT_EQ(t::ExpectDatagramEcho(ctx, **pc, to, {1, 512, 1392}), "") << Log();
  // A second association shares the tunnel, with a port of its own.
  auto pc2 = (*cfg)->Find("w")->impl->ListenPacket(ctx, to);
  ASSERT_TRUE(pc2.has_value());
  EXPECT_EQ(t::ExpectDatagramEcho(ctx, **pc2, to, {100}), "");
  // Goes back to the first association after the second has been used, to show that replies still
  // reach the right one.
  EXPECT_EQ(t::ExpectDatagramEcho(ctx, **pc, to, {200}), "");
  // Above the tunnel's MTU: refused here, not cut.
  auto e = (*pc)->WriteTo(ctx, std::string(1400, 'x'), to);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("MTU"), std::string::npos) << e.Text();
  cancel();
}

// TCP through the tunnel on the outbound's own stack: a download whose
// bytes are checked, an echo both ways at once, the end of our side crossing
// to the server and its end coming back, and the observatory's probe.
TEST_F(WgPeer, CarriesTcpThroughTheTunnel) {
  // The second outbound differs only in the server key it expects, so its handshake cannot
  // complete. The observatory probes both, and must tell them apart.
  Json cfg = {{"outbounds", Json::array({Outbound("w", *WgPublicKey(serverKey_)),
                                         Outbound("wrong", *WgPublicKey(Key(7)))})},
              {"observatory",
               {{"subjectSelector", {"w", "wrong"}},
                {"probeUrl", "http://10.250.0.1:7010/generate_204"},
                {"probeInterval", "2s"}}}};
  auto in = Instance::Start(cfg.dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto dl = (*in)->DialVia(ctx, "w", "tcp", "10.250.0.1:7008");
  ASSERT_TRUE(dl.has_value()) << dl.error().Text() << Log();
  EXPECT_EQ(t::ExpectDownload(ctx, **dl, kDownload), "");
  auto echo = (*in)->DialVia(ctx, "w", "tcp", "10.250.0.1:7009");
  ASSERT_TRUE(echo.has_value()) << echo.error().Text();
  // Sends 1 MiB, more than the 16-bit send window without scaling, so writing has to wait for
  // acknowledgements.
  EXPECT_EQ(t::ExpectEcho(ctx, **echo, 1 << 20), "");
  auto half = (*in)->DialVia(ctx, "w", "tcp", "10.250.0.1:7009");
  ASSERT_TRUE(half.has_value()) << half.error().Text();
  EXPECT_EQ(t::ExpectHalfClose(ctx, **half, 100000), "");
  // Connections held open add no thread: the device and its streams are
  // coroutines on the core's pool.
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // Counted after the earlier connections have started whatever threads the core needs, so that
  // only growth from the eight below is measured. The allowance of 2 is well short of one thread
  // for each.
  size_t before = threads();
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 8; i++) {
    auto c = (*in)->DialVia(ctx, "w", "tcp", "10.250.0.1:7009");
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    held.push_back(std::move(*c));
  }
  EXPECT_LE(threads(), before + 2);
  // Uses every held connection, so the thread count above was taken with streams that really work.
  for (auto& c : held) EXPECT_EQ(t::ExpectEcho(ctx, *c, 1000), "");
  held.clear();
  // A port where nothing listens: the peer's stack resets the connection.
  auto refused = (*in)->DialVia(ctx, "w", "tcp", "10.250.0.1:9");
  ASSERT_FALSE(refused.has_value());
  // The word comes from ErrText for ERR_RST: the reset reaches OnErr while Dial is waiting, and
  // Dial returns it as its error.
  EXPECT_NE(refused.error().Text().find("reset"), std::string::npos) << refused.error().Text();
  std::vector<OutboundStatus> st;
  // Probes run in the background, so this polls up to 750 times, 20 ms apart, about 15 s, and
  // stops once both outbounds are listed and the first is alive.
  for (int i = 0; i < 750 && (st.size() < 2 || !st[0].alive); i++) {
    std::this_thread::sleep_for(20ms);
    st = *(*in)->Observe();
  }
  ASSERT_EQ(st.size(), 2u);
  EXPECT_TRUE(st[0].alive) << st[0].lastError;
  EXPECT_GE(st[0].delayMs, 0);
  EXPECT_FALSE(st[1].alive);
  EXPECT_FALSE(st[1].lastError.empty());
  EXPECT_FALSE((*in)->Close());
  cancel();
}

// The client seals its initiation to a key the server does not hold, so the server stays silent.
// The test checks that the caller learns this from the error, and not merely that time ran out.
TEST_F(WgPeer, AWrongKeyFailsCleanly) {
  Json obs = Json::array({Outbound("w", *WgPublicKey(Key(7)))});
  auto cfg = Load(Json{{"outbounds", obs}}.dump());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  Dest to = *ParseDest("tcp", "10.250.0.1:7007");
  // 3 s is shorter than the 5 s before a second initiation, and far from the 90 s at which the
  // tunnel gives up, so the error has to come from the context ending.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  auto pc = (*cfg)->Find("w")->impl->ListenPacket(ctx, to);
  ASSERT_TRUE(pc.has_value()) << pc.error().Text();
  // Writing succeeds because the datagram waits for the handshake; the trouble shows only in the
  // read that follows.
  ASSERT_FALSE((*pc)->WriteTo(ctx, "hello", to));
  char buf[100];
  Dest from;
  auto r = (*pc)->ReadFrom(ctx, buf, sizeof buf, &from);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("has not answered the handshake"), std::string::npos)
      << r.error().Text();
  cancel();
}

}  // namespace
}  // namespace stavel::core
