// The "wireguard" outbound: one tunnel (wireguard.h) to the first peer over
// a UDP socket of its own, started with the first association and driven by
// coroutines on the stack's strand that read the peer's datagrams and run
// the timers.
//
// UDP flows travel as IPv4 datagrams that the outbound builds itself with
// the interface's address and a port of the association; TCP connections
// are lwIP's, from an interface of a stack of the outbound's own that holds
// the same address (wireguard_tcp.h). The tunnel, the stack and their
// timers all run under one lock.
#include <cstring>
#include <deque>
#include <map>

#include "core/config/check.h"
#include "core/outbound/outbound.h"
#include "core/outbound/wireguard.h"
#include "core/outbound/wireguard_tcp.h"
#include "core/loop/net.h"
#include "core/transport/sock.h"
#include "core/tun/packet.h"
#include "internal/base/bytes.h"
#include "internal/base/strings.h"
#include "internal/base/thread_annotations.h"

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

// Datagrams to one association's port, on the stack's strand.
struct Inbox {
  explicit Inbox(const Executor& ex) : wake(ex) {}
  Wakeup wake;
  uint16_t port = 0;
  std::deque<std::pair<std::string, Endpoint>> q;
  bool closed = false;
};

constexpr size_t kInboxMax = 512;
// Datagrams to the endpoint held while the socket's buffer is full.
constexpr size_t kSendQueueMax = 4096;

// Runs op on ex and resumes on the caller's executor.
template <class T>
Task<T> On(Executor ex, Task<T> op) {
  auto [e, v] = co_await asio::co_spawn(ex, std::move(op), kAwait);
  if (e) co_return detail::Fail<T>(FromException(e));
  co_return std::move(v);
}

base::Error NotAnswered(const base::Error& why) {
  return Errorf("wireguard: the peer has not answered the handshake (wrong keys?): %w", why);
}

// The device: the tunnel, its UDP socket, its interface on the stack and
// the associations' inboxes, all confined to the stack's strand. A
// coroutine takes the peer's datagrams and another runs the timers; both
// end at Stop.
class DevState : public std::enable_shared_from_this<DevState> {
 public:
  DevState(const WgSettings& s, std::shared_ptr<const Executor> stack)
      : s_(s), stack_(std::move(stack)), sock_(*stack_), timer_(*stack_) {}
  ~DevState() { netif_.reset(); }

  const Executor& ex() const { return *stack_; }

  Task<base::Error> Start(asio::ip::address endpoint) {
    if (started_) co_return base::Error{};
    if (stopped_) co_return base::Error::New("the outbound has gone");
    auto t = WgTunnel::New(s_.tunnel);
    if (!t) co_return t.error();
    int family = endpoint.is_v4() ? AF_INET : AF_INET6;
    auto sock = OpenUdpSocket(*stack_, family, s_.so);
    if (!sock) co_return sock.error();
    boost::system::error_code ec;
    sock->connect(asio::ip::udp::endpoint(endpoint, static_cast<uint16_t>(s_.endpoint.port)), ec);
    if (ec) co_return Errorf("udp connect: %s", ec.message());
    // A TCP sender's window arrives as a burst of datagrams; the default
    // buffer drops part of it.
    sock->set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    sock->set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    sock->non_blocking(true, ec);
    const Cidr* v4 = nullptr;
    for (const Cidr& c : s_.addresses)
      if (c.family == AF_INET && !v4) v4 = &c;
    std::shared_ptr<WgNetif> n;
    if (v4) {
      std::memcpy(addr4_.data(), v4->addr.data(), 4);
      n = WgNetif::New(
          addr4_, s_.mtu, [this](std::string_view pkt) { tunnel_->Send(pkt, NowMs()); },
          [this] { SendOut(); });
      if (!n) co_return base::Error::New("the stack refused the tunnel's interface");
    }
    tunnel_ = std::move(*t);
    sock_ = std::move(*sock);
    netif_ = std::move(n);
    started_ = true;
    auto self = shared_from_this();
    asio::co_spawn(*stack_, Receive(self), [](std::exception_ptr) {});
    asio::co_spawn(*stack_, Timers(self), [](std::exception_ptr) {});
    co_return base::Error{};
  }

  void Stop() {
    stopped_ = true;
    boost::system::error_code ec;
    sock_.close(ec);
    timer_.cancel();
    for (auto& [port, in] : inboxes_) {
      in->closed = true;
      in->wake.Notify();
    }
  }

  // An IP packet into the tunnel.
  Task<base::Error> Send(std::string packet) {
    if (stopped_) co_return base::Error::New("wireguard: the outbound has gone");
    tunnel_->Send(packet, NowMs());
    SendOut();
    co_return tunnel_->Failure();
  }

  // A TCP connection through the tunnel, a stream of the stack's strand.
  Task<base::Result<std::unique_ptr<Stream>>> Dial(base::Context ctx, std::array<uint8_t, 4> a,
                                                   int port) {
    if (!netif_)
      co_return base::Unexpected(base::Error::New("wireguard: the interface has no IPv4 address"));
    // As the transports bound their handshakes: a peer that never answers
    // must not hold a flow for the stack's minutes of SYN retries.
    auto [cctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
    auto c = co_await netif_->Dial(cctx, a, port);
    cancel();
    if (!c) {
      if (auto f = tunnel_->Failure()) co_return base::Unexpected(f);
      if (!tunnel_->Established(NowMs())) co_return base::Unexpected(NotAnswered(c.error()));
    }
    co_return c;
  }

  Task<base::Result<std::shared_ptr<Inbox>>> Open() {
    if (stopped_) co_return base::Unexpected(base::Error::New("wireguard: the outbound has gone"));
    auto rnd = base::RandomBytes(2);
    uint16_t p = rnd ? static_cast<uint16_t>(static_cast<uint8_t>((*rnd)[0]) << 8 |
                                             static_cast<uint8_t>((*rnd)[1]))
                     : 40000;
    for (int i = 0; i < 65536; i++, p++) {
      if (p < 20000) continue;
      if (!inboxes_.count(p)) break;
    }
    auto in = std::make_shared<Inbox>(*stack_);
    in->port = p;
    inboxes_[p] = in;
    co_return in;
  }

  // One datagram of the association, waiting for it.
  Task<base::Result<size_t>> Take(std::shared_ptr<Inbox> in, std::span<char> buf, Dest* from) {
    while (in->q.empty() && !in->closed) co_await in->wake.Wait();
    if (in->q.empty()) {
      if (auto f = tunnel_ ? tunnel_->Failure() : base::Error()) co_return base::Unexpected(f);
      // Closed by its owner, most often at its deadline: the levels say
      // why nothing came.
      if (tunnel_ && !tunnel_->Established(NowMs()))
        co_return base::Unexpected(base::Error::New(
            "wireguard: the peer has not answered the handshake (wrong keys?) > closed"));
      co_return base::Unexpected(base::Error::New("wireguard: closed"));
    }
    auto [data, src] = std::move(in->q.front());
    in->q.pop_front();
    size_t k = std::min(buf.size(), data.size());
    std::memcpy(buf.data(), data.data(), k);
    *from = Dest{};
    from->family = AF_INET;
    std::memcpy(from->addr.data(), src.addr.data(), 4);
    from->host = src.Host();
    from->port = src.port;
    co_return k;
  }

  void Release(const std::shared_ptr<Inbox>& in) {
    in->closed = true;
    in->wake.Notify();
    auto it = inboxes_.find(in->port);
    if (it != inboxes_.end() && it->second == in) inboxes_.erase(it);
  }

 private:
  // Sends what the tunnel has to send: at once while the socket takes it,
  // else in order once it has room.
  void SendOut() {
    if (!tunnel_) return;
    for (std::string& d : tunnel_->TakeOutput()) {
      if (stopped_) return;
      if (draining_) {
        if (queue_.size() < kSendQueueMax) queue_.push_back(std::move(d));
        continue;
      }
      boost::system::error_code ec;
      sock_.send(asio::buffer(d), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        queue_.push_back(std::move(d));
        draining_ = true;
        asio::co_spawn(*stack_, Drain(shared_from_this()), [](std::exception_ptr) {});
      }
      // Any other failure is a datagram lost, as the network may lose it;
      // the protocol's timers cover it.
    }
  }

  static Task<void> Drain(std::shared_ptr<DevState> s) {
    while (!s->queue_.empty() && !s->stopped_) {
      auto [ec, n] = co_await s->sock_.async_send(asio::buffer(s->queue_.front()), kAwait);
      s->queue_.pop_front();
      if (ec == asio::error::operation_aborted) break;
    }
    s->queue_.clear();
    s->draining_ = false;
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
    if (in.q.size() >= kInboxMax) in.q.pop_front();
    in.q.emplace_back(std::string(p->payload), p->src);
    in.wake.Notify();
  }

  static Task<void> Receive(std::shared_ptr<DevState> s) {
    std::vector<char> buf(65536);
    std::vector<std::string> pkts;
    auto collect = [&pkts](std::string_view pkt) { pkts.emplace_back(pkt); };
    while (!s->stopped_) {
      auto [ec, n] = co_await s->sock_.async_receive(asio::buffer(buf), kAwait);
      if (s->stopped_) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        continue;  // an ICMP error of an earlier send
      }
      pkts.clear();
      (void)s->tunnel_->Receive(std::string_view(buf.data(), n), NowMs(), collect);
      // What else has arrived is taken too, without waiting, before the
      // answers go out together. The stack sees the packets once the
      // tunnel is done with the datagrams: its answers go back through it.
      for (int more = 0; more < 255; more++) {
        boost::system::error_code e2;
        size_t k = s->sock_.receive(asio::buffer(buf), 0, e2);
        if (e2) break;
        (void)s->tunnel_->Receive(std::string_view(buf.data(), k), NowMs(), collect);
      }
      for (const std::string& pkt : pkts) s->Deliver(pkt);
      s->SendOut();
    }
  }

  static Task<void> Timers(std::shared_ptr<DevState> s) {
    while (!s->stopped_) {
      WgMs now = NowMs();
      s->tunnel_->Tick(now);
      // The stack's retransmissions and delayed acknowledgements.
      if (s->netif_) WgStackTimers();
      s->SendOut();
      WgMs wait = 1000;
      if (auto next = s->tunnel_->NextTick()) wait = std::clamp<WgMs>(*next - now, 1, 1000);
      if (s->netif_) wait = std::min<WgMs>(wait, 100);
      s->timer_.expires_after(std::chrono::milliseconds(wait));
      co_await s->timer_.async_wait(kAwait);
    }
  }

  WgSettings s_;
  std::shared_ptr<const Executor> stack_;
  asio::ip::udp::socket sock_;
  asio::steady_timer timer_;
  std::unique_ptr<WgTunnel> tunnel_;
  std::shared_ptr<WgNetif> netif_;
  std::array<uint8_t, 4> addr4_{};
  std::map<uint16_t, std::shared_ptr<Inbox>> inboxes_;
  std::deque<std::string> queue_;
  bool draining_ = false;
  bool started_ = false;
  bool stopped_ = false;
};

// The handle of a device that its outbound and every stream and
// association through it hold: the last one lets the device stop, on its
// strand.
class Device {
 public:
  Device(const WgSettings& s, std::shared_ptr<const Executor> stack)
      : st_(std::make_shared<DevState>(s, std::move(stack))) {}
  ~Device() {
    Executor ex = st_->ex();
    asio::post(ex, [st = std::move(st_)] { st->Stop(); });
  }
  DevState& state() { return *st_; }
  const Executor& ex() const { return st_->ex(); }

 private:
  std::shared_ptr<DevState> st_;
};

// A TCP connection of the stack as a stream of the flow's executor: each
// operation runs on the stack's strand.
class WgStream : public Stream {
 public:
  WgStream(std::shared_ptr<Device> d, std::unique_ptr<Stream> inner)
      : d_(std::move(d)), inner_(std::move(inner)) {}
  ~WgStream() override {
    Executor ex = d_->ex();
    asio::post(ex, [s = std::move(inner_), d = std::move(d_)]() mutable {
      s->Close();
      s.reset();
      d.reset();
    });
  }
  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    auto op = inner_->Read(buf);
    co_return co_await On(d_->ex(), std::move(op));
  }
  Task<base::Error> Write(std::string_view data) override {
    auto op = inner_->Write(data);
    co_return co_await On(d_->ex(), std::move(op));
  }
  Task<base::Error> CloseWrite() override {
    auto op = inner_->CloseWrite();
    co_return co_await On(d_->ex(), std::move(op));
  }
  void Close() override {
    asio::post(d_->ex(), [s = inner_] { s->Close(); });
  }

 private:
  std::shared_ptr<Device> d_;
  std::shared_ptr<Stream> inner_;  // the stack's; touched on its strand only
};

// The IPv4 address of d, looked up here for a name.
Task<base::Result<std::array<uint8_t, 4>>> V4Of(Dest d) {
  std::array<uint8_t, 4> a{};
  if (d.family == AF_INET) {
    std::memcpy(a.data(), d.addr.data(), 4);
    co_return a;
  }
  if (d.family != 0)
    co_return base::Unexpected(Errorf("wireguard: %s: IPv6 is not carried inside the tunnel",
                                      HostPort(d.host, d.port)));
  IoPool* pool = IoPool::Current();
  if (!pool) co_return base::Unexpected(base::Error::New("wireguard: not on the core's loop"));
  base::Context bg;
  std::string host = d.host;
  auto found = co_await pool->resolver().Lookup(bg, host, AF_INET);
  if (!found) co_return base::Unexpected(Errorf("wireguard: %w", found.error()));
  auto b = found->front().to_v4().to_bytes();
  std::memcpy(a.data(), b.data(), 4);
  co_return a;
}

class WgPackets : public Datagrams {
 public:
  WgPackets(std::shared_ptr<Device> d, Endpoint self, std::shared_ptr<Inbox> in, int mtu)
      : d_(std::move(d)), self_(self), in_(std::move(in)), mtu_(mtu) {}
  ~WgPackets() override { Close(); }

  Task<base::Error> WriteTo(std::string_view payload, const Dest& to) override {
    Dest dest = to;
    auto a = co_await V4Of(dest);
    if (!a) co_return a.error();
    Endpoint dst;
    dst.family = 4;
    std::memcpy(dst.addr.data(), a->data(), 4);
    dst.port = static_cast<uint16_t>(to.port);
    if (payload.size() + 28 > static_cast<size_t>(mtu_))
      co_return Errorf("wireguard: a datagram of %d bytes is above the tunnel's MTU %d",
                       static_cast<int64_t>(payload.size()), mtu_);
    std::string pkt = BuildUdp(self_, dst, payload);
    if (pkt.empty()) co_return base::Error::New("wireguard: the datagram does not fit a packet");
    auto op = d_->state().Send(std::move(pkt));
    co_return co_await On(d_->ex(), std::move(op));
  }

  Task<base::Result<size_t>> ReadFrom(std::span<char> buf, Dest* from) override {
    auto op = d_->state().Take(in_, buf, from);
    co_return co_await On(d_->ex(), std::move(op));
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    asio::post(d_->ex(), [in = in_, d = d_] { d->state().Release(in); });
  }

 private:
  std::shared_ptr<Device> d_;
  Endpoint self_;
  std::shared_ptr<Inbox> in_;  // touched on the stack's strand only
  int mtu_;
  bool closed_ = false;
};

class Wireguard : public Protocol {
 public:
  explicit Wireguard(WgSettings s) : s_(std::move(s)) {}


  Task<base::Result<std::unique_ptr<Stream>>> DialStream(base::Context ctx, Dest dest) const override {
    auto d = co_await Started(ctx);
    if (!d) co_return base::Unexpected(d.error());
    auto a = co_await V4Of(dest);
    if (!a) co_return base::Unexpected(a.error());
    auto op = (*d)->state().Dial(ctx, *a, dest.port);
    auto c = co_await On((*d)->ex(), std::move(op));
    if (!c) co_return base::Unexpected(c.error());
    co_return std::unique_ptr<Stream>(std::make_unique<WgStream>(*d, std::move(*c)));
  }

  Task<base::Result<std::unique_ptr<Datagrams>>> ListenDatagrams(base::Context ctx,
                                                                 Dest) const override {
    auto started = co_await Started(ctx);
    if (!started) co_return base::Unexpected(started.error());
    std::shared_ptr<Device> d = *started;
    const Cidr* v4 = nullptr;
    for (const Cidr& c : s_.addresses)
      if (c.family == AF_INET && !v4) v4 = &c;
    if (!v4)
      co_return base::Unexpected(base::Error::New("wireguard: the interface has no IPv4 address"));
    auto op = d->state().Open();
    auto in = co_await On(d->ex(), std::move(op));
    if (!in) co_return base::Unexpected(in.error());
    Endpoint self;
    self.family = 4;
    std::memcpy(self.addr.data(), v4->addr.data(), 4);
    self.port = (*in)->port;
    co_return std::unique_ptr<Datagrams>(std::make_unique<WgPackets>(d, self, *in, s_.mtu));
  }

 private:
  Task<base::Result<std::shared_ptr<Device>>> Started(base::Context ctx) const {
    std::shared_ptr<Device> d;
    {
      base::MutexLock l(mu_);
      // The device's sockets live on this pool: it stays while the
      // outbound does.
      if (!pool_) pool_ = IoPool::Shared();
      if (!dev_) dev_ = std::make_shared<Device>(s_, WgStack(*pool_));
      d = dev_;
    }
    // The endpoint's name is looked up once, for the device's socket.
    std::optional<asio::ip::address> known;
    {
      base::MutexLock l(mu_);
      known = endpoint_;
    }
    asio::ip::address endpoint;
    boost::system::error_code ec;
    if (known) {
      endpoint = *known;
    } else if (endpoint = asio::ip::make_address(s_.endpoint.address, ec); ec) {
      IoPool* pool = IoPool::Current();
      if (!pool) co_return base::Unexpected(base::Error::New("wireguard: not on the core's loop"));
      std::string host = s_.endpoint.address;
      auto found = co_await pool->resolver().Lookup(ctx, host, AF_INET);
      if (!found) co_return base::Unexpected(Errorf("wireguard: %w", found.error()));
      endpoint = found->front();
    }
    auto op = d->state().Start(endpoint);
    if (auto e = co_await On(d->ex(), std::move(op)))
      co_return base::Unexpected(Errorf("wireguard: %w", e));
    {
      base::MutexLock l(mu_);
      if (!endpoint_) endpoint_ = endpoint;
    }
    co_return d;
  }

  WgSettings s_;
  mutable base::Mutex mu_;
  mutable std::shared_ptr<IoPool> pool_ GUARDED_BY(mu_);
  mutable std::shared_ptr<Device> dev_ GUARDED_BY(mu_);
  mutable std::optional<asio::ip::address> endpoint_ GUARDED_BY(mu_);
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
