// The "wireguard" outbound: one tunnel (wireguard.h) to the first peer over
// a UDP socket of its own, started with the first association and driven by
// a thread that reads the peer's datagrams and runs the timers.
//
// UDP flows travel as IPv4 datagrams that the outbound builds itself with
// the interface's address and a port of the association; TCP connections
// are lwIP's, from an interface of a stack of the outbound's own that holds
// the same address (wireguard_tcp.h). The tunnel, the stack and their
// timers all run under one lock.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/config/check.h"
#include "core/outbound/outbound.h"
#include "core/outbound/wireguard.h"
#include "core/outbound/wireguard_tcp.h"
#include "core/transport/sock.h"
#include "core/tun/packet.h"
#include "internal/base/bytes.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;
using namespace std::chrono_literals;

namespace {

WgMs NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct WgSettings {
  WgConfig tunnel;
  Server endpoint;
  std::vector<Cidr> addresses;   // the interface's
  std::vector<Cidr> allowedIPs;  // what may come from the peer
  int mtu = 1420;
  SockOpt so;
};

// Datagrams to one association's port.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, Endpoint>> q;
  bool closed = false;
};

constexpr size_t kInboxMax = 512;

class Device {
 public:
  explicit Device(const WgSettings& s) : s_(s) {}
  ~Device() {
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
    netif_.reset();  // takes the lock itself
  }

  base::Error Start(const base::Context& ctx) {
    (void)ctx;
    std::lock_guard once(start_mu_);
    if (started_) return {};
    auto t = WgTunnel::New(s_.tunnel);
    if (!t) return t.error();
    Dest to;
    to.host = s_.endpoint.address;
    to.port = s_.endpoint.port;
    if (inet_pton(AF_INET, to.host.c_str(), to.addr.data()) == 1)
      to.family = AF_INET;
    else if (inet_pton(AF_INET6, to.host.c_str(), to.addr.data()) == 1)
      to.family = AF_INET6;
    int family = to.family ? to.family : AF_INET;
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (auto e = ResolveUdp(to, family, &sa, &len)) return e;
    auto sock = UdpSocket::Open(family, s_.so);
    if (!sock) return sock.error();
    if (auto e = (*sock)->Connect(reinterpret_cast<sockaddr*>(&sa), len)) return e;
    // A TCP sender's window arrives as a burst of datagrams; the default
    // buffer drops part of it.
    (*sock)->SetBuffers(4 << 20);
    std::shared_ptr<WgNetif> n;
    const Cidr* v4 = nullptr;
    for (const Cidr& c : s_.addresses)
      if (c.family == AF_INET && !v4) v4 = &c;
    if (v4) {
      std::memcpy(addr4_.data(), v4->addr.data(), 4);
      has4_ = true;
      // Its callbacks run under the lock, once the tunnel below is set.
      n = WgNetif::New(
          addr4_, s_.mtu, [this](std::string_view pkt) { tunnel_->Send(pkt, NowMs()); },
          [this] { FlushOut(); });
      if (!n) return base::Error::New("the stack refused the tunnel's interface");
    }
    {
      std::lock_guard l(mu_);
      tunnel_ = std::move(*t);
      sock_ = std::move(*sock);
      netif_ = std::move(n);
    }
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = c;
    cancel_ = cancel;
    auto [done, stop] = base::WithCancel(base::Context::Background());
    stop();
    now_ctx_ = done;
    loop_ = std::jthread([this] { Loop(); });
    started_ = true;
    return {};
  }

  // An IP packet into the tunnel.
  base::Error Send(const base::Context& ctx, std::string_view packet) {
    std::vector<std::string> out;
    {
      std::lock_guard l(mu_);
      tunnel_->Send(packet, NowMs());
      out = tunnel_->TakeOutput();
      if (tunnel_->Failure()) return tunnel_->Failure();
    }
    cv_.notify_all();  // the loop's next timer may have moved
    return Write(ctx, out);
  }

  // A TCP connection through the tunnel.
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const Dest& d) {
    if (!netif_ || !has4_)
      return base::Unexpected(base::Error::New("wireguard: the interface has no IPv4 address"));
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (auto e = ResolveUdp(d, AF_INET, &sa, &len)) return base::Unexpected(Errorf("wireguard: %w", e));
    std::array<uint8_t, 4> a{};
    std::memcpy(a.data(), &reinterpret_cast<sockaddr_in*>(&sa)->sin_addr, 4);
    // As the transports bound their handshakes: a peer that never answers
    // must not hold a flow for the stack's minutes of SYN retries.
    auto [cctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
    auto c = netif_->Dial(cctx, a, d.port);
    cancel();
    if (!c) {
      if (auto f = Failure()) return base::Unexpected(f);
      if (!Established())
        return base::Unexpected(Errorf(
            "wireguard: the peer has not answered the handshake (wrong keys?): %w", c.error()));
    }
    return c;
  }

  // Sends what the tunnel has to send.
  void FlushOut() {
    std::vector<std::string> out;
    {
      std::lock_guard l(mu_);
      out = tunnel_->TakeOutput();
    }
    (void)Write(ctx_, out);
  }

  std::shared_ptr<Inbox> Open(uint16_t* port) {
    std::lock_guard l(mu_);
    auto rnd = base::RandomBytes(2);
    uint16_t p = rnd ? static_cast<uint16_t>(static_cast<uint8_t>((*rnd)[0]) << 8 |
                                             static_cast<uint8_t>((*rnd)[1]))
                     : 40000;
    for (int i = 0; i < 65536; i++, p++) {
      if (p < 20000) continue;
      if (!inboxes_.count(p)) break;
    }
    auto in = std::make_shared<Inbox>();
    inboxes_[p] = in;
    *port = p;
    return in;
  }
  void Release(uint16_t port) {
    std::lock_guard l(mu_);
    inboxes_.erase(port);
  }
  base::Error Failure() {
    std::lock_guard l(mu_);
    return tunnel_ ? tunnel_->Failure() : base::Error();
  }
  bool Established() {
    std::lock_guard l(mu_);
    return tunnel_ && tunnel_->Established(NowMs());
  }

 private:
  base::Error Write(const base::Context& ctx, const std::vector<std::string>& out) {
    std::lock_guard w(write_mu_);
    for (const std::string& d : out)
      if (auto e = sock_->Send(ctx, d)) return Errorf("wireguard: %w", e);
    return {};
  }

  void Deliver(std::string_view pkt) {
    auto p = ParsePacket(pkt);
    if (!p || p->family != 4) return;
    int fam = AF_INET;
    bool allowed = false;
    for (const Cidr& c : s_.allowedIPs) allowed = allowed || c.Contains(fam, p->src.addr.data());
    if (!allowed) return;  // the peer may not speak for that address
    if (p->proto == IPPROTO_TCP) {
      if (netif_) netif_->Input(pkt);
      return;
    }
    if (p->proto != IPPROTO_UDP || p->fragment) return;
    auto it = inboxes_.find(p->dst.port);
    if (it == inboxes_.end()) return;
    Inbox& in = *it->second;
    {
      std::lock_guard l(in.mu);
      if (in.q.size() >= kInboxMax) in.q.pop_front();
      in.q.emplace_back(std::string(p->payload), p->src);
    }
    in.cv.notify_all();
  }

  void Loop() {
    std::vector<char> buf(65536);
    while (!ctx_.Err()) {
      WgMs wait = 1000;
      std::vector<std::string> out;
      {
        std::lock_guard l(mu_);
        WgMs now = NowMs();
        tunnel_->Tick(now);
        if (netif_) WgStackTimers();
        out = tunnel_->TakeOutput();
        if (auto next = tunnel_->NextTick()) wait = std::clamp<WgMs>(*next - now, 1, 1000);
        // The stack's retransmissions and delayed acknowledgements.
        if (netif_) wait = std::min<WgMs>(wait, 100);
      }
      (void)Write(ctx_, out);
      auto [rctx, rcancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(wait));
      auto r = sock_->Recv(rctx, buf.data(), buf.size(), nullptr);
      rcancel();
      if (!r) {
        if (ctx_.Err()) return;
        continue;
      }
      // What else has arrived is taken too, without waiting, before the
      // answers go out together.
      std::vector<std::string> batch{std::string(buf.data(), *r)};
      while (batch.size() < 256) {
        auto more = sock_->Recv(now_ctx_, buf.data(), buf.size(), nullptr);
        if (!more) break;
        batch.emplace_back(buf.data(), *more);
      }
      {
        std::lock_guard l(mu_);
        // Handed on once the tunnel is done with the datagram: the stack's
        // answers go back through the tunnel.
        std::vector<std::string> pkts;
        for (const std::string& d : batch)
          (void)tunnel_->Receive(d, NowMs(), [&](std::string_view pkt) { pkts.emplace_back(pkt); });
        for (const std::string& pkt : pkts) Deliver(pkt);
        out = tunnel_->TakeOutput();
      }
      (void)Write(ctx_, out);
    }
  }

  WgSettings s_;
  std::mutex& mu_ = WgLock();  // tunnel_, inboxes_, the stack
  std::mutex start_mu_;
  bool started_ = false;
  std::array<uint8_t, 4> addr4_{};
  bool has4_ = false;
  std::shared_ptr<WgNetif> netif_;
  std::mutex write_mu_;
  std::condition_variable cv_;
  std::unique_ptr<WgTunnel> tunnel_;
  std::unique_ptr<UdpSocket> sock_;
  std::map<uint16_t, std::shared_ptr<Inbox>> inboxes_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Context now_ctx_;  // ended: a receive that does not wait
  std::jthread loop_;
};

class WgPackets : public PacketConn {
 public:
  WgPackets(std::shared_ptr<Device> d, Endpoint self, std::shared_ptr<Inbox> in, int mtu)
      : d_(std::move(d)), self_(self), in_(std::move(in)), mtu_(mtu) {}
  ~WgPackets() override { Close(); }

  base::Error WriteTo(const base::Context& ctx, std::string_view payload, const Dest& to) override {
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (auto e = ResolveUdp(to, AF_INET, &sa, &len)) return Errorf("wireguard: %w", e);
    Endpoint dst;
    dst.family = 4;
    std::memcpy(dst.addr.data(), &reinterpret_cast<sockaddr_in*>(&sa)->sin_addr, 4);
    dst.port = static_cast<uint16_t>(to.port);
    if (payload.size() + 28 > static_cast<size_t>(mtu_))
      return Errorf("wireguard: a datagram of %d bytes is above the tunnel's MTU %d",
                    static_cast<int64_t>(payload.size()), mtu_);
    std::string pkt = BuildUdp(self_, dst, payload);
    if (pkt.empty()) return base::Error::New("wireguard: the datagram does not fit a packet");
    return d_->Send(ctx, pkt);
  }

  base::Result<size_t> ReadFrom(const base::Context& ctx, char* buf, size_t n,
                                Dest* from) override {
    std::unique_lock l(in_->mu);
    while (in_->q.empty()) {
      if (in_->closed) return base::Unexpected(base::Error::New("wireguard: closed"));
      if (auto e = ctx.Err()) {
        if (auto f = d_->Failure()) return base::Unexpected(f);
        if (!d_->Established())
          return base::Unexpected(
              Errorf("wireguard: the peer has not answered the handshake (wrong keys?): %w", e));
        return base::Unexpected(e);
      }
      in_->cv.wait_for(l, 50ms);
    }
    auto [data, src] = std::move(in_->q.front());
    in_->q.pop_front();
    size_t k = std::min(n, data.size());
    std::memcpy(buf, data.data(), k);
    *from = Dest{};
    from->family = AF_INET;
    std::memcpy(from->addr.data(), src.addr.data(), 4);
    from->host = src.Host();
    from->port = src.port;
    return k;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard l(in_->mu);
      in_->closed = true;
    }
    in_->cv.notify_all();
    d_->Release(self_.port);
  }

 private:
  std::shared_ptr<Device> d_;
  Endpoint self_;
  std::shared_ptr<Inbox> in_;
  int mtu_;
  bool closed_ = false;
};

class Wireguard : public Protocol {
 public:
  explicit Wireguard(WgSettings s) : s_(std::move(s)) {}

  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const Dest& dest) const override {
    auto d = Started(ctx);
    if (!d) return base::Unexpected(d.error());
    auto c = (*d)->Dial(ctx, dest);
    if (!c) return base::Unexpected(c.error());
    return std::unique_ptr<Conn>(std::make_unique<Held>(std::move(*c), *d));
  }

  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context& ctx,
                                                         const Dest&) const override {
    auto started = Started(ctx);
    if (!started) return base::Unexpected(started.error());
    std::shared_ptr<Device> d = *started;
    const Cidr* v4 = nullptr;
    for (const Cidr& c : s_.addresses)
      if (c.family == AF_INET && !v4) v4 = &c;
    if (!v4)
      return base::Unexpected(base::Error::New("wireguard: the interface has no IPv4 address"));
    Endpoint self;
    self.family = 4;
    std::memcpy(self.addr.data(), v4->addr.data(), 4);
    auto in = d->Open(&self.port);
    return std::unique_ptr<PacketConn>(std::make_unique<WgPackets>(d, self, in, s_.mtu));
  }

 private:
  // A connection that keeps its tunnel up while it lives.
  class Held : public Conn {
   public:
    Held(std::unique_ptr<Conn> c, std::shared_ptr<Device> d) : c_(std::move(c)), d_(std::move(d)) {}
    ~Held() override { c_.reset(); }
    base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
      return c_->Read(ctx, buf, n);
    }
    base::Error Write(const base::Context& ctx, std::string_view data) override {
      return c_->Write(ctx, data);
    }
    base::Error CloseWrite() override { return c_->CloseWrite(); }
    void Close() override { c_->Close(); }

   private:
    std::unique_ptr<Conn> c_;
    std::shared_ptr<Device> d_;
  };

  base::Result<std::shared_ptr<Device>> Started(const base::Context& ctx) const {
    std::shared_ptr<Device> d;
    {
      std::lock_guard l(mu_);
      if (!dev_) dev_ = std::make_shared<Device>(s_);
      d = dev_;
    }
    if (auto e = d->Start(ctx)) return base::Unexpected(Errorf("wireguard: %w", e));
    return d;
  }

  WgSettings s_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<Device> dev_;
};

}  // namespace

base::Result<std::shared_ptr<const Protocol>> ParseWireguard(const OutboundSpec& spec) {
  std::string sp = Sub(spec.path, "settings");
  auto bad = [](base::Error e) { return base::Unexpected(std::move(e)); };
  WgSettings s;
  s.so = spec.sockopt;
  std::string secret;
  if (auto e = GetString(spec.settings, "secretKey", sp, &secret)) return bad(e);
  if (secret.empty()) return bad(Bad(Sub(sp, "secretKey"), "missing secretKey"));
  auto key = WgParseKey(secret);
  if (!key) return bad(Bad(Sub(sp, "secretKey"), key.error().Text()));
  s.tunnel.localPrivate = *key;
  std::vector<std::string> addrs;
  if (auto e = GetStrings(spec.settings, "address", sp, &addrs)) return bad(e);
  for (size_t i = 0; i < addrs.size(); i++) {
    auto c = ParseCidr(addrs[i], Idx(Sub(sp, "address"), i));
    if (!c) return bad(c.error());
    s.addresses.push_back(*c);
  }
  int64_t mtu = 1420;
  if (auto e = GetInt(spec.settings, "mtu", sp, &mtu)) return bad(e);
  if (mtu != 0 && (mtu < 576 || mtu > 65535))
    return bad(Bad(Sub(sp, "mtu"), base::Sprintf("%d is out of range", mtu)));
  if (mtu != 0) s.mtu = static_cast<int>(mtu);
  if (const base::Json* r = Opt(spec.settings, "reserved")) {
    std::string rp = Sub(sp, "reserved");
    if (!r->is_array() || r->size() != 3) return bad(Bad(rp, "want three numbers"));
    for (size_t i = 0; i < 3; i++) {
      if (!(*r)[i].is_number_integer() || (*r)[i].get<int64_t>() < 0 || (*r)[i].get<int64_t>() > 255)
        return bad(Bad(Idx(rp, i), "want a number from 0 to 255"));
      s.tunnel.reserved[i] = static_cast<uint8_t>((*r)[i].get<int64_t>());
    }
  }

  std::string pp = Sub(sp, "peers");
  const base::Json* peers = Opt(spec.settings, "peers");
  if (!peers) return bad(Bad(pp, "missing peers"));
  if (!peers->is_array()) return bad(Bad(pp, "want array, have " + TypeOf(*peers)));
  if (peers->empty()) return bad(Bad(pp, "no peers"));
  for (size_t i = 0; i < peers->size(); i++) {
    const base::Json& peer = (*peers)[i];
    std::string ip = Idx(pp, i);
    if (!peer.is_object()) return bad(Bad(ip, "want object, have " + TypeOf(peer)));
    std::string ep, pub, psk;
    if (auto e = GetString(peer, "endpoint", ip, &ep)) return bad(e);
    Server srv;
    if (auto e = ParseEndpoint(ep, Sub(ip, "endpoint"), &srv)) return bad(e);
    if (auto e = GetString(peer, "publicKey", ip, &pub)) return bad(e);
    if (pub.empty()) return bad(Bad(Sub(ip, "publicKey"), "missing publicKey"));
    auto pk = WgParseKey(pub);
    if (!pk) return bad(Bad(Sub(ip, "publicKey"), pk.error().Text()));
    if (auto e = GetString(peer, "preSharedKey", ip, &psk)) return bad(e);
    WgKey psk_key{};
    if (!psk.empty()) {
      auto k = WgParseKey(psk);
      if (!k) return bad(Bad(Sub(ip, "preSharedKey"), k.error().Text()));
      psk_key = *k;
    }
    int64_t keep = 0;
    if (auto e = GetInt(peer, "keepAlive", ip, &keep)) return bad(e);
    if (keep < 0 || keep > 65535)
      return bad(Bad(Sub(ip, "keepAlive"), base::Sprintf("%d is out of range", keep)));
    std::vector<std::string> allowed;
    bool has_allowed = false;
    if (auto e = GetStrings(peer, "allowedIPs", ip, &allowed, &has_allowed)) return bad(e);
    std::vector<Cidr> nets;
    for (size_t k = 0; k < allowed.size(); k++) {
      auto c = ParseCidr(allowed[k], Idx(Sub(ip, "allowedIPs"), k));
      if (!c) return bad(c.error());
      nets.push_back(*c);
    }
    if (!has_allowed) {
      for (const char* all : {"0.0.0.0/0", "::/0"}) nets.push_back(*ParseCidr(all, ip));
    }
    // The first peer carries every flow; the others are checked only.
    if (i == 0) {
      s.endpoint = srv;
      s.tunnel.remotePublic = *pk;
      s.tunnel.presharedKey = psk_key;
      s.tunnel.keepAliveSeconds = static_cast<int>(keep);
      s.allowedIPs = nets;
    }
  }
  return std::make_shared<Wireguard>(std::move(s));
}

}  // namespace stavel::core
