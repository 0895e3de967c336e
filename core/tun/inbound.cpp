// The TUN inbound. One thread owns lwIP (which is single-threaded) and the
// device's reading side: IPv4 TCP goes to lwIP, which terminates every
// connection to any address through one catch-all listener; UDP, ICMP and
// IPv6 are handled here. Each flow has its own threads for the outbound's
// blocking calls, which hand work back to the stack's thread through a
// queue. Nothing waits without bound: the program's TCP window is held
// shut while an outbound is slow, and an outbound's bytes wait in a bounded
// buffer while the program is slow.
#include "core/tun/inbound.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/route/rules.h"
#include "core/route/sniff.h"
#include "core/transport/sock.h"
#include "core/tun/packet.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
}

namespace stavel::core {

namespace {

using Ms = std::chrono::milliseconds;

int64_t NowMs() {
  return std::chrono::duration_cast<Ms>(base::Clock::now().time_since_epoch()).count();
}

Dest DestOf(const Endpoint& e) {
  Dest d;
  d.family = e.family == 4 ? AF_INET : AF_INET6;
  d.addr = e.addr;
  d.host = e.Host();
  d.port = e.port;
  return d;
}

Endpoint FromLwip(const ip_addr_t& a, u16_t port) {
  Endpoint e;
  e.family = 4;
  std::memcpy(e.addr.data(), &ip_2_ip4(&a)->addr, 4);
  e.port = port;
  return e;
}

// A log line at most once a minute per kind, for limits that a busy machine
// reaches again and again.
class RateLog {
 public:
  bool Due() {
    int64_t now = NowMs();
    int64_t last = last_.load();
    if (last != 0 && now - last < 60000) return false;
    return last_.compare_exchange_strong(last, now);
  }

 private:
  std::atomic<int64_t> last_{0};
};

}  // namespace

struct TcpFlow;
struct UdpSession;

struct TunInbound::Impl {
  TunCfg cfg;
  std::unique_ptr<TunDevice> dev;
  TunEnv env;
  TunLimits lim;
  bool manual = false;

  netif nif{};
  tcp_pcb* listener = nullptr;
  std::unique_ptr<TunWaker> waker;  // none for an inbound driven by hand

  std::mutex qmu;
  std::vector<std::function<void()>> queue;  // work for the stack's thread

  // Owned by the stack's thread.
  std::map<TcpFlow*, std::shared_ptr<TcpFlow>> tcp;
  std::map<std::pair<Endpoint, Endpoint>, std::shared_ptr<UdpSession>> udp;
  size_t udp_dns = 0;  // the sessions of udp to port 53
  int64_t last_sweep = 0;

  // Ended flows wait here to have their threads joined off the stack's
  // thread.
  std::mutex jmu;
  std::condition_variable jcv;
  std::vector<std::shared_ptr<void>> graves;
  bool jstop = false;
  std::jthread janitor;

  std::atomic<bool> stopping{false};
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread loop;
  RateLog tcp_full, udp_full;
  std::string rx;

  void Post(std::function<void()> f) {
    {
      std::lock_guard l(qmu);
      queue.push_back(std::move(f));
    }
    if (waker) waker->Wake();
  }

  void Bury(std::shared_ptr<void> p) {
    std::lock_guard l(jmu);
    graves.push_back(std::move(p));
    jcv.notify_one();
  }

  void Janitor() {
    std::unique_lock l(jmu);
    for (;;) {
      jcv.wait(l, [&] { return jstop || !graves.empty(); });
      if (graves.empty() && jstop) return;
      std::vector<std::shared_ptr<void>> g;
      g.swap(graves);
      l.unlock();
      g.clear();  // joins the flows' threads
      l.lock();
    }
  }

  void RunPending() {
    for (int round = 0; round < 64; round++) {
      std::vector<std::function<void()>> q;
      {
        std::lock_guard l(qmu);
        q.swap(queue);
      }
      if (q.empty()) return;
      for (auto& f : q) f();
    }
  }

  void Input(std::string_view pkt);
  void InputUdp(std::string_view pkt, const Packet& p);
  void EndUdp(decltype(udp)::iterator it);

  // Whether a flow waits for its first bytes to be sniffed. Not where the
  // server speaks first, and not where no name could route it otherwise;
  // without routeOnly the name is also where the flow goes, so it matters.
  bool WaitsForName(FlowInfo& info, const Endpoint& local) const {
    if (ServerSpeaksFirst(info.dest.port)) return false;
    if (!cfg.routeOnly || !env.nameCanRoute) return true;
    return env.nameCanRoute(info, local);
  }
  void RefuseV6(std::string_view pkt, const Packet& p);
  void Sweep();
  void Run();
  void Shutdown();
  err_t Accept(tcp_pcb* pcb);
  err_t Output(pbuf* p);
};

namespace {

TunInbound::Impl* g_inbound = nullptr;  // the one stack's owner
std::mutex g_mu;

}  // namespace

// ---- TCP flows --------------------------------------------------------------

struct TcpFlow : std::enable_shared_from_this<TcpFlow> {
  TunInbound::Impl* in = nullptr;
  tcp_pcb* pcb = nullptr;  // stack's thread only; null once lwIP let go of it
  Endpoint src, dst;
  bool worker_done = false;  // stack's thread only
  bool fin_sent = false, fin_rcvd = false;

  std::mutex mu;
  std::condition_variable cv;
  std::string up;  // from the program, not yet written to the outbound
  bool up_eof = false;
  // From the outbound, not yet taken by lwIP: the reads as they came (no
  // copying to join them), the first taken up to down_off.
  std::deque<std::string> down;
  size_t down_off = 0;
  size_t down_bytes = 0;
  bool down_eof = false;
  bool drain_posted = false;
  bool dead = false;

  std::atomic<int64_t> last{NowMs()};
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread worker;

  ~TcpFlow() {
    Kill();
    if (worker.joinable()) worker.join();
  }

  void Kill() {
    {
      std::lock_guard l(mu);
      dead = true;
    }
    cv.notify_all();
    if (cancel) cancel();
  }

  void Main();
  void Writer(Conn& c);
  // Opens the program's window again by n bytes that the outbound took.
  void Taken(size_t n);

  // Work for the stack's thread about this flow. A flow that is being
  // destroyed (which joins this thread) takes no more work.
  template <class F>
  void PostSelf(F f) {
    auto self = weak_from_this().lock();
    if (!self) return;
    in->Post([self = std::move(self), f = std::move(f)]() mutable { f(self); });
  }
};

namespace {

void Detach(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

// Stack's thread: lets a flow go whose threads have ended and whose pcb is
// gone.
void Reap(const std::shared_ptr<TcpFlow>& f) {
  if (f->pcb || !f->worker_done) return;
  auto it = f->in->tcp.find(f.get());
  if (it == f->in->tcp.end()) return;
  f->in->Bury(std::move(it->second));
  f->in->tcp.erase(it);
}

// Stack's thread: the program's side ends with a reset. True when a pcb
// was aborted (a callback then returns ERR_ABRT).
bool Abort(const std::shared_ptr<TcpFlow>& f) {
  f->Kill();
  bool aborted = false;
  if (f->pcb) {
    tcp_pcb* pcb = f->pcb;
    f->pcb = nullptr;
    Detach(pcb);
    tcp_abort(pcb);
    aborted = true;
  }
  Reap(f);
  return aborted;
}

// Stack's thread: both sides have sent their FIN; true when lwIP could not
// close and the pcb was aborted.
bool CloseGracefully(const std::shared_ptr<TcpFlow>& f) {
  if (!f->pcb) return false;
  tcp_pcb* pcb = f->pcb;
  f->pcb = nullptr;
  Detach(pcb);
  bool aborted = false;
  if (tcp_close(pcb) != ERR_OK) {
    tcp_abort(pcb);
    aborted = true;
  }
  Reap(f);
  return aborted;
}

// Stack's thread: hands waiting outbound bytes to lwIP as far as the
// program's window and the send buffer allow. True when the pcb was
// aborted.
bool Drain(const std::shared_ptr<TcpFlow>& f) {
  if (!f->pcb) return false;
  bool fin = false;
  bool wrote = false;
  {
    std::lock_guard l(f->mu);
    f->drain_posted = false;
    while (!f->down.empty()) {
      size_t room = tcp_sndbuf(f->pcb);
      if (room == 0 || tcp_sndqueuelen(f->pcb) >= TCP_SND_QUEUELEN - 4) break;
      const std::string& chunk = f->down.front();
      size_t n = std::min({room, chunk.size() - f->down_off, size_t{TCP_MSS}});
      u8_t flags = TCP_WRITE_FLAG_COPY;
      if (f->down_bytes > n) flags |= TCP_WRITE_FLAG_MORE;
      err_t e = tcp_write(f->pcb, chunk.data() + f->down_off, static_cast<u16_t>(n), flags);
      if (e == ERR_MEM) break;
      if (e != ERR_OK) {
        f->dead = true;
        break;
      }
      f->down_off += n;
      f->down_bytes -= n;
      if (f->down_off == chunk.size()) {
        f->down.pop_front();
        f->down_off = 0;
      }
      wrote = true;
    }
    fin = f->down_eof && f->down.empty() && !f->fin_sent;
    if (f->dead) fin = false;
  }
  f->cv.notify_all();
  if (f->dead) return Abort(f);
  if (wrote) f->last = NowMs();
  if (fin) {
    f->fin_sent = true;
    tcp_shutdown(f->pcb, 0, 1);
  }
  if (f->pcb) tcp_output(f->pcb);
  if (f->fin_sent && f->fin_rcvd) return CloseGracefully(f);
  return false;
}

err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* raw = static_cast<TcpFlow*>(arg);
  if (!raw) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  std::shared_ptr<TcpFlow> f = raw->shared_from_this();
  if (!p) {
    {
      std::lock_guard l(f->mu);
      f->up_eof = true;
    }
    f->cv.notify_all();
    f->fin_rcvd = true;
    f->last = NowMs();
    if (f->fin_sent && CloseGracefully(f)) return ERR_ABRT;
    return ERR_OK;
  }
  {
    std::lock_guard l(f->mu);
    if (f->dead) {
      tcp_recved(pcb, p->tot_len);
    } else {
      // lwIP hands over no more than the window it announced, and the
      // window opens again only as the outbound takes the bytes.
      size_t at = f->up.size();
      f->up.resize(at + p->tot_len);
      pbuf_copy_partial(p, f->up.data() + at, p->tot_len, 0);
    }
  }
  f->cv.notify_all();
  f->last = NowMs();
  pbuf_free(p);
  return ERR_OK;
}

err_t OnSent(void* arg, tcp_pcb*, u16_t) {
  auto* raw = static_cast<TcpFlow*>(arg);
  if (raw && Drain(raw->shared_from_this())) return ERR_ABRT;
  return ERR_OK;
}

void OnErr(void* arg, err_t) {
  auto* raw = static_cast<TcpFlow*>(arg);
  if (!raw) return;
  std::shared_ptr<TcpFlow> f = raw->shared_from_this();
  f->pcb = nullptr;  // already freed by lwIP
  f->Kill();
  Reap(f);
}

err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* in = static_cast<TunInbound::Impl*>(arg);
  if (err != ERR_OK || !pcb || !in) return ERR_VAL;
  return in->Accept(pcb);
}

err_t OnOutput(netif* nif, pbuf* p, const ip4_addr_t*) {
  auto* in = static_cast<TunInbound::Impl*>(nif->state);
  if (!in) return ERR_IF;
  return in->Output(p);
}

err_t OnNetifInit(netif* nif) {
  nif->name[0] = 'o';
  nif->name[1] = 'v';
  nif->output = OnOutput;
  return ERR_OK;
}

}  // namespace

err_t TunInbound::Impl::Accept(tcp_pcb* pcb) {
  if (stopping || tcp.size() >= lim.maxTCP) {
    if (!stopping && tcp_full.Due())
      base::Log().Warn("tun: too many TCP flows, new ones are refused",
                       {{"limit", static_cast<int64_t>(lim.maxTCP)}});
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  auto f = std::make_shared<TcpFlow>();
  f->in = this;
  f->pcb = pcb;
  f->src = FromLwip(pcb->remote_ip, pcb->remote_port);
  f->dst = FromLwip(pcb->local_ip, pcb->local_port);
  auto [c, cancel_fn] = base::WithCancel(ctx);
  f->ctx = c;
  f->cancel = cancel_fn;
  tcp_arg(pcb, f.get());
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_err(pcb, OnErr);
  tcp_nagle_disable(pcb);
  tcp.emplace(f.get(), f);
  TcpFlow* raw = f.get();
  f->worker = std::jthread([raw] { raw->Main(); });
  return ERR_OK;
}

void TcpFlow::Writer(Conn& c) {
  // Two buffers change places, so that neither is allocated anew per write.
  std::string chunk;
  for (;;) {
    bool eof = false;
    chunk.clear();
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return dead || !up.empty() || up_eof; });
      if (dead) return;
      chunk.swap(up);
      eof = up_eof && chunk.empty();
    }
    if (eof) {
      (void)c.CloseWrite();  // harmless: the flow ends either way
      return;
    }
    if (auto e = c.Write(ctx, chunk)) {
      PostSelf([](const std::shared_ptr<TcpFlow>& self) { Abort(self); });
      return;
    }
    last = NowMs();
    size_t n = chunk.size();
    Taken(n);
  }
}

void TcpFlow::Taken(size_t n) {
  PostSelf([n](const std::shared_ptr<TcpFlow>& self) {
    if (!self->pcb) return;
    for (size_t left = n; left > 0;) {
      u16_t k = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
      tcp_recved(self->pcb, k);
      left -= k;
    }
  });
}

// The worker keeps no reference of its own past its last post: the flow may
// then be destroyed (joining this thread) by whoever holds the last one.
void TcpFlow::Main() {
  auto finish = [this](bool abort) {
    PostSelf([abort](const std::shared_ptr<TcpFlow>& self) {
      self->worker_done = true;
      if (abort) {
        Abort(self);
        return;
      }
      if (self->pcb && self->fin_sent && self->fin_rcvd) CloseGracefully(self);
      Reap(self);
    });
  };
  FlowInfo info;
  info.inbound = in->cfg.tag;
  info.dest = DestOf(dst);
  const TunCfg& tc = in->cfg;
  if (tc.sniff && (tc.sniffHTTP || tc.sniffTLS) && in->WaitsForName(info, src)) {
    auto until = base::Clock::now() + in->lim.sniffWait;
    std::unique_lock l(mu);
    for (;;) {
      bool got = cv.wait_until(l, until, [&] { return dead || up_eof || !up.empty(); });
      if (dead) break;
      if (!got || up.empty()) break;
      Sniffed s{SniffResult::NotThis, {}, {}};
      std::string_view first(up);
      if (tc.sniffHTTP) s = SniffHttp(first);
      if (s.result != SniffResult::Found && tc.sniffTLS) {
        Sniffed t = SniffTls(first);
        if (t.result != SniffResult::NotThis || s.result == SniffResult::NotThis) s = t;
      }
      if (s.result == SniffResult::Found) {
        info.domain = base::ToLower(s.host);
        break;
      }
      // More bytes may finish a hello split over segments; the window
      // bounds how many can come.
      if (s.result == SniffResult::NotThis || up_eof || up.size() >= kSniffMaxBytes) break;
      size_t have = up.size();
      if (!cv.wait_until(l, until, [&] { return dead || up_eof || up.size() > have; })) break;
    }
    if (dead) {
      l.unlock();
      finish(true);
      return;
    }
  }
  Dest target = info.dest;
  if (!info.domain.empty() && !tc.routeOnly) {
    target.host = info.domain;
    target.family = 0;
    target.addr = {};
  }
  auto ob = in->env.pick(info, true, src);
  if (!ob) {
    std::string d = dst.Text(), e = ob.error().Text();
    base::Log().Debug("tun: no route",
                      {{"dest", std::string_view(d)}, {"error", std::string_view(e)}});
    finish(true);
    return;
  }
  auto conn = in->env.dial(ctx, **ob, target);
  if (!conn) {
    std::string d = dst.Text(), e = conn.error().Text();
    base::Log().Debug("tun: dial failed", {{"dest", std::string_view(d)},
                                           {"domain", std::string_view(info.domain)},
                                           {"error", std::string_view(e)}});
    finish(true);
    return;
  }
  Conn& c = **conn;
  // The first bytes (a request, a hello) go out from this thread: the
  // answer should not wait for another thread to be scheduled.
  std::string first;
  {
    std::lock_guard l(mu);
    first.swap(up);
  }
  if (!first.empty()) {
    if (c.Write(ctx, first)) {
      c.Close();
      finish(true);
      return;
    }
    Taken(first.size());
  }
  std::jthread writer([this, &c] { Writer(c); });
  bool failed = false;
  for (;;) {
    // Read straight into the chunk that will wait in the queue, without
    // clearing it first.
    std::string buf;
    base::Result<size_t> r = size_t{0};
    buf.resize_and_overwrite(64 * 1024, [&](char* p, size_t n) {
      r = c.Read(ctx, p, n);
      return r ? *r : 0;
    });
    if (!r) {
      failed = true;
      break;
    }
    last = NowMs();
    bool post = false;
    {
      std::unique_lock l(mu);
      if (*r == 0) {
        down_eof = true;
      } else {
        cv.wait(l, [&] { return dead || down_bytes < in->lim.downBuffer; });
        if (dead) break;
        down_bytes += buf.size();
        down.push_back(std::move(buf));
      }
      post = !drain_posted;
      drain_posted = true;
    }
    if (post) PostSelf([](const std::shared_ptr<TcpFlow>& self) { Drain(self); });
    if (*r == 0) break;
  }
  {
    std::lock_guard l(mu);
    failed = failed || dead;
  }
  if (failed) {
    Kill();
  }
  writer.join();
  c.Close();
  finish(failed);
}

err_t TunInbound::Impl::Output(pbuf* p) {
  if (p->len < 20) return ERR_VAL;
  auto* b = static_cast<uint8_t*>(p->payload);
  size_t hl = (b[0] & 0x0f) * 4u;
  if (p->len < hl + 20) return ERR_VAL;
  size_t thl = (b[hl + 12] >> 4) * 4u;
  size_t total = p->tot_len;
  if (thl < 20 || total < hl + thl) return ERR_VAL;
  std::string_view parts[64];
  size_t k = 0;
  for (pbuf* q = p; q && k < std::size(parts); q = q->next)
    if (q->len) parts[k++] = std::string_view(static_cast<const char*>(q->payload), q->len);
  Endpoint s, d;
  s.family = d.family = 4;
  std::memcpy(s.addr.data(), b + 12, 4);
  std::memcpy(d.addr.data(), b + 16, 4);
  uint32_t pseudo = PseudoSum(s, d, IPPROTO_TCP, total - hl);
  TxOffload o;
  if (dev->Offloads()) {
    uint16_t v = static_cast<uint16_t>(pseudo);
    b[hl + 16] = static_cast<uint8_t>(v >> 8);
    b[hl + 17] = static_cast<uint8_t>(v & 0xff);
    o.needsCsum = true;
    o.csumStart = static_cast<uint16_t>(hl);
    o.csumOffset = 16;
    size_t seg = static_cast<size_t>(dev->Mtu()) - hl - thl;
    if (total - hl - thl > seg) {
      o.gsoSize = static_cast<uint16_t>(seg);
      o.hdrLen = static_cast<uint16_t>(hl + thl);
    }
  } else {
    b[hl + 16] = b[hl + 17] = 0;
    std::string seg;
    seg.resize(total - hl);
    pbuf_copy_partial(p, seg.data(), static_cast<u16_t>(seg.size()), static_cast<u16_t>(hl));
    uint16_t v = FoldSum(SumBytes(seg, pseudo)) ^ 0xffff;
    b[hl + 16] = static_cast<uint8_t>(v >> 8);
    b[hl + 17] = static_cast<uint8_t>(v & 0xff);
  }
  if (auto e = dev->Write(std::span(parts, k), o)) {
    std::string t = e.Text();
    base::Log().Debug("tun: write failed", {{"error", std::string_view(t)}});
  }
  return ERR_OK;
}

// ---- UDP sessions -----------------------------------------------------------

struct UdpSession : std::enable_shared_from_this<UdpSession> {
  TunInbound::Impl* in = nullptr;
  Endpoint src, dst;
  std::atomic<bool> dns{false};
  // No outbound takes the session's datagrams: they are dropped until it
  // has been silent for the idle time, without a new route and thread each.
  std::atomic<bool> failed{false};
  bool worker_done = false;  // stack's thread only

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> q;
  bool dead = false;

  std::atomic<int64_t> last{NowMs()};
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread worker;

  ~UdpSession() {
    Kill();
    if (worker.joinable()) worker.join();
  }
  void Kill() {
    {
      std::lock_guard l(mu);
      dead = true;
    }
    cv.notify_all();
    if (cancel) cancel();
  }
  void Main();

  // Work for the stack's thread about this flow. A flow that is being
  // destroyed (which joins this thread) takes no more work.
  template <class F>
  void PostSelf(F f) {
    auto self = weak_from_this().lock();
    if (!self) return;
    in->Post([self = std::move(self), f = std::move(f)]() mutable { f(self); });
  }
};

void UdpSession::Main() {
  auto finish = [this] {
    Kill();
    PostSelf([](const std::shared_ptr<UdpSession>& self) {
      self->worker_done = true;
      auto it = self->in->udp.find({self->src, self->dst});
      if (it != self->in->udp.end() && it->second == self) self->in->EndUdp(it);
    });
  };
  std::string first;
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return dead || !q.empty(); });
    if (dead) {
      l.unlock();
      finish();
      return;
    }
    first = q.front();
  }
  FlowInfo info;
  info.inbound = in->cfg.tag;
  info.udp = true;
  info.dest = DestOf(dst);
  const TunCfg& tc = in->cfg;
  if (tc.sniff && tc.sniffQuic && dst.port == 443 && in->WaitsForName(info, src)) {
    // A ClientHello too large for one Initial continues in the next
    // datagrams of the flow; they stay queued for the outbound.
    auto until = base::Clock::now() + in->lim.sniffWait;
    std::string joined = first;
    size_t used = 1;
    for (;;) {
      Sniffed s = SniffQuic(joined);
      if (s.result == SniffResult::Found) info.domain = base::ToLower(s.host);
      if (s.result != SniffResult::NeedMore || joined.size() >= kSniffMaxBytes) break;
      std::unique_lock l(mu);
      if (!cv.wait_until(l, until, [&] { return dead || q.size() > used; }) || dead) break;
      joined += q[used++];
    }
  }
  Dest target = info.dest;
  if (!info.domain.empty() && !tc.routeOnly) {
    target.host = info.domain;
    target.family = 0;
    target.addr = {};
  }
  auto drop_all = [&] {
    failed = true;
    std::unique_lock l(mu);
    q.clear();
    cv.wait(l, [&] { return dead; });
  };
  auto ob = in->env.pick(info, true, src);
  if (!ob) {
    drop_all();
    finish();
    return;
  }
  dns = (*ob)->protocol == "dns";
  auto pc = in->env.listen(ctx, **ob, target);
  if (!pc) {
    std::string d = dst.Text(), e = pc.error().Text();
    base::Log().Debug("tun: udp refused",
                      {{"dest", std::string_view(d)}, {"error", std::string_view(e)}});
    drop_all();
    finish();
    return;
  }
  PacketConn& c = **pc;
  std::jthread reader([this, &c] {
    std::vector<char> buf(65535);
    for (;;) {
      Dest from;
      auto r = c.ReadFrom(ctx, buf.data(), buf.size(), &from);
      if (!r) return;
      last = NowMs();
      // Replies come from the address the program sent to, whatever the
      // outbound says, so that its socket takes them.
      std::string pkt = BuildUdp(dst, src, std::string_view(buf.data(), *r));
      if (pkt.empty()) continue;
      std::string_view part(pkt);
      (void)in->dev->Write(std::span(&part, 1), {});  // lost, as a packet on a wire
    }
  });
  for (;;) {
    std::string d;
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return dead || !q.empty(); });
      if (dead) break;
      d = std::move(q.front());
      q.pop_front();
    }
    if (c.WriteTo(ctx, d, target)) break;
    last = NowMs();
  }
  Kill();
  reader.join();
  c.Close();
  finish();
}

// ---- The stack's thread -------------------------------------------------------

void TunInbound::Impl::RefuseV6(std::string_view pkt, const Packet& p) {
  std::string out = p.proto == IPPROTO_TCP ? BuildTcpReset(p) : BuildUnreachable(pkt, p);
  std::string_view part(out);
  (void)dev->Write(std::span(&part, 1), {});  // lost, as a packet on a wire
}

void TunInbound::Impl::EndUdp(decltype(udp)::iterator it) {
  if (it->first.second.port == 53) udp_dns--;
  Bury(std::move(it->second));
  udp.erase(it);
}

void TunInbound::Impl::InputUdp(std::string_view pkt, const Packet& p) {
  auto key = std::make_pair(p.src, p.dst);
  auto it = udp.find(key);
  if (it == udp.end()) {
    if (p.family == 6) {
      // The router is asked at once: IPv6 is blocked for all but private
      // networks, and a program must learn that before it waits.
      FlowInfo info;
      info.inbound = cfg.tag;
      info.udp = true;
      info.dest = DestOf(p.dst);
      auto ob = env.pick(info, false, p.src);
      if (!ob || (*ob)->protocol == "blackhole") {
        RefuseV6(pkt, p);
        return;
      }
    }
    if (stopping) return;
    const bool dns = p.dst.port == 53;
    if (dns && udp_dns >= lim.maxDNS) {
      // Each lookup of a resolver comes from a port of its own: the oldest
      // session is long done with.
      auto oldest = udp.end();
      for (auto i = udp.begin(); i != udp.end(); ++i)
        if (i->first.second.port == 53 &&
            (oldest == udp.end() || i->second->last < oldest->second->last))
          oldest = i;
      if (oldest != udp.end()) {
        oldest->second->Kill();
        EndUdp(oldest);
      }
    }
    if (dns ? udp_dns >= lim.maxDNS : udp.size() - udp_dns >= lim.maxUDP) {
      if (udp_full.Due())
        base::Log().Warn("tun: too many UDP sessions, new ones are dropped",
                         {{"limit", static_cast<int64_t>(dns ? lim.maxDNS : lim.maxUDP)}});
      return;
    }
    auto s = std::make_shared<UdpSession>();
    s->in = this;
    s->src = p.src;
    s->dst = p.dst;
    auto [c, cancel_fn] = base::WithCancel(ctx);
    s->ctx = c;
    s->cancel = cancel_fn;
    it = udp.emplace(key, s).first;
    if (dns) udp_dns++;
    UdpSession* raw = s.get();
    s->worker = std::jthread([raw] { raw->Main(); });
  }
  UdpSession& s = *it->second;
  s.last = NowMs();
  if (s.failed) return;
  {
    std::lock_guard l(s.mu);
    if (s.dead || s.q.size() >= lim.udpQueue) return;
    s.q.emplace_back(p.payload);
  }
  s.cv.notify_all();
}

void TunInbound::Impl::Input(std::string_view pkt) {
  auto p = ParsePacket(pkt);
  if (!p || p->fragment) return;
  if (p->family == 4 && p->proto == IPPROTO_TCP) {
    if (pkt.size() > 0xffff) return;
    pbuf* b = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
    if (!b) return;
    pbuf_take(b, pkt.data(), static_cast<u16_t>(pkt.size()));
    if (nif.input(b, &nif) != ERR_OK) pbuf_free(b);
    return;
  }
  if (p->proto == IPPROTO_UDP) {
    InputUdp(pkt, *p);
    return;
  }
  if (p->family == 6 && p->proto == IPPROTO_TCP) {
    if ((p->tcpFlags & 0x04) == 0) RefuseV6(pkt, *p);  // never answer a reset
    return;
  }
  // ICMP and everything else: no outbound carries it.
}

void TunInbound::Impl::Sweep() {
  int64_t now = NowMs();
  if (now - last_sweep < 1000) return;
  last_sweep = now;
  std::vector<std::shared_ptr<TcpFlow>> idle;
  for (auto& [raw, f] : tcp) {
    bool half;
    {
      std::lock_guard l(f->mu);
      half = f->up_eof || f->down_eof;
    }
    auto limit = half ? lim.tcpHalfClosed : lim.tcpIdle;
    if (now - f->last > limit.count()) idle.push_back(f);
  }
  for (auto& f : idle) Abort(f);
  for (auto& [key, s] : udp) {
    auto limit = s->dns ? lim.dnsIdle : lim.udpIdle;
    if (now - s->last > limit.count()) s->Kill();
  }
}

void TunInbound::Impl::Run() {
  rx.resize(65536 + 64);
  bool more = false;  // the last batch was cut short: packets still wait
  while (!stopping) {
    u32_t sleep = sys_timeouts_sleeptime();
    int timeout = more ? 0 : static_cast<int>(std::min<u32_t>(sleep, 250));
    auto ready = waker->Wait(dev->WaitHandle(), timeout);
    if (!ready) break;
    RunPending();
    // A device whose handle is signalled only once it was read empty
    // (Wintun) is read on without waiting for it.
    bool again = std::exchange(more, false);
    if (*ready || again) {
      // A bounded batch, so that queued work and timers are not starved.
      int i = 0;
      for (; i < 256; i++) {
        auto r = dev->Read(rx.data(), rx.size());
        if (!r || *r == 0) break;
        Input(std::string_view(rx.data(), *r));
      }
      more = i == 256;
    }
    sys_check_timeouts();
    Sweep();
  }
}

void TunInbound::Impl::Shutdown() {
  stopping = true;
  if (cancel) cancel();
  if (!manual) {
    Post([] {});
    if (loop.joinable()) loop.join();
  }
  // The stack's thread has ended: lwIP is ours here.
  RunPending();
  for (auto& [raw, f] : tcp) {
    f->Kill();
    if (f->pcb) {
      tcp_pcb* pcb = f->pcb;
      f->pcb = nullptr;
      Detach(pcb);
      tcp_abort(pcb);
    }
    Bury(f);
  }
  tcp.clear();
  for (auto& [key, s] : udp) {
    s->Kill();
    Bury(s);
  }
  udp.clear();
  udp_dns = 0;
  // Connections that lwIP still closes on its own.
  while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
  if (listener) {
    tcp_close(listener);
    listener = nullptr;
  }
  netif_remove(&nif);
  {
    std::lock_guard l(jmu);
    jstop = true;
  }
  jcv.notify_all();
  if (janitor.joinable()) janitor.join();
  // Work that flows posted while they ended refers to them only; it is
  // dropped outside the locks that posting takes.
  for (;;) {
    std::vector<std::function<void()>> q;
    std::vector<std::shared_ptr<void>> g;
    {
      std::lock_guard l(qmu);
      q.swap(queue);
    }
    {
      std::lock_guard l(jmu);
      g.swap(graves);
    }
    if (q.empty() && g.empty()) break;
  }
  waker.reset();
  dev.reset();
}

}  // namespace stavel::core

// ---- lwIP's entry points --------------------------------------------------------

using stavel::core::g_inbound;

extern "C" u32_t sys_now(void) { return static_cast<u32_t>(stavel::core::NowMs()); }

extern "C" int stavel_ip4_input_hook(struct pbuf* p, struct netif* inp) {
  auto drop = [&] {
    pbuf_free(p);
    return 1;
  };
  if (!g_inbound || p->len < 20 || p->len != p->tot_len) return drop();
  auto* b = static_cast<uint8_t*>(p->payload);
  size_t hl = (b[0] & 0x0f) * 4u;
  size_t total = (static_cast<size_t>(b[2]) << 8) | b[3];
  if (hl < 20 || total < hl + 20 || total > p->len || b[9] != IPPROTO_TCP) return drop();
  uint32_t dst;
  std::memcpy(&dst, b + 16, 4);
  uint32_t h = ntohl(dst);
  // Nothing to terminate for "this network", broadcast or multicast.
  if (h == 0 || h == 0xffffffffu || (h >> 28) == 0xe) return drop();
  uint8_t* tcp = b + hl;
  size_t off = (tcp[12] >> 4) * 4u;
  if (off < 20 || hl + off > total) return drop();
  // The destination becomes the interface's address for this segment, so
  // that lwIP takes it; netif_set_ipaddr would abort every connection bound
  // to the address it replaces.
  ip_2_ip4(&inp->ip_addr)->addr = dst;
  if (g_inbound->listener)
    g_inbound->listener->local_port = static_cast<u16_t>((tcp[2] << 8) | tcp[3]);
  if ((tcp[13] & 0x12) == 0x02) {
    // A new connection on the ports of one that lwIP keeps in TIME_WAIT:
    // lwIP would answer the SYN with the old connection's ACK for the whole
    // wait, and the program's connect would time out. The program has
    // chosen the port again, so the old connection is over.
    uint32_t src;
    std::memcpy(&src, b + 12, 4);
    u16_t sport = static_cast<u16_t>((tcp[0] << 8) | tcp[1]);
    u16_t dport = static_cast<u16_t>((tcp[2] << 8) | tcp[3]);
    for (tcp_pcb* tw = tcp_tw_pcbs; tw; tw = tw->next) {
      if (tw->remote_port == sport && tw->local_port == dport &&
          ip_2_ip4(&tw->remote_ip)->addr == src && ip_2_ip4(&tw->local_ip)->addr == dst) {
        tcp_abort(tw);  // a TIME_WAIT pcb goes without a reset
        break;
      }
    }
  }
  // Options are checked here: lwIP 2.1.3 reads one byte past the header
  // when an option's kind is its last byte. A SYN's MSS is raised where the
  // device cuts large segments itself.
  bool raise = (tcp[13] & 0x12) == 0x02 && g_inbound->dev->Offloads();
  for (size_t i = 20; i < off;) {
    uint8_t kind = tcp[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 1 >= off) return drop();
    uint8_t len = tcp[i + 1];
    if (len < 2 || i + len > off) return drop();
    if (raise && kind == 2 && len == 4) {
      tcp[i + 2] = static_cast<uint8_t>(TCP_MSS >> 8);
      tcp[i + 3] = static_cast<uint8_t>(TCP_MSS & 0xff);
    }
    i += len;
  }
  return 0;
}

namespace stavel::core {

TunInbound::TunInbound(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}

TunInbound::~TunInbound() {
  impl_->Shutdown();
  std::lock_guard l(g_mu);
  if (g_inbound == impl_.get()) g_inbound = nullptr;
}

namespace {

base::Result<std::unique_ptr<TunInbound::Impl>> Make(const TunCfg& cfg,
                                                     std::unique_ptr<TunDevice> dev, TunEnv env,
                                                     TunLimits lim, bool manual) {
  static std::once_flag once;
  std::call_once(once, [] { lwip_init(); });
  auto in = std::make_unique<TunInbound::Impl>();
  in->cfg = cfg;
  in->dev = std::move(dev);
  in->env = std::move(env);
  in->lim = lim;
  in->manual = manual;
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  in->ctx = c;
  in->cancel = cancel;
  std::lock_guard l(g_mu);
  if (g_inbound)
    return base::Unexpected(base::Error::New("tun: another TUN inbound runs in this process"));
  if (!manual) {
    auto w = TunWaker::Open();
    if (!w) return base::Unexpected(w.error());
    in->waker = std::move(*w);
  }
  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, 0, 0, 0, 0);
  IP4_ADDR(&mask, 255, 255, 255, 255);
  IP4_ADDR(&gw, 0, 0, 0, 0);
  if (!netif_add(&in->nif, &addr, &mask, &gw, in.get(), OnNetifInit, ip4_input))
    return base::Unexpected(base::Error::New("tun: the stack refused its interface"));
  // Segments to the programs may be as large as the device can cut.
  in->nif.mtu = in->dev->Offloads() ? 0xffff : static_cast<u16_t>(in->dev->Mtu());
  netif_set_default(&in->nif);
  netif_set_up(&in->nif);
  netif_set_link_up(&in->nif);
  tcp_pcb* pcb = tcp_new();
  if (!pcb || tcp_bind(pcb, IP4_ADDR_ANY, 1) != ERR_OK) {
    if (pcb) tcp_close(pcb);
    netif_remove(&in->nif);
    return base::Unexpected(base::Error::New("tun: the stack refused its listener"));
  }
  in->listener = tcp_listen(pcb);
  tcp_arg(in->listener, in.get());
  tcp_accept(in->listener, OnAccept);
  g_inbound = in.get();
  TunInbound::Impl* raw = in.get();
  in->janitor = std::jthread([raw] { raw->Janitor(); });
  if (!manual) in->loop = std::jthread([raw] { raw->Run(); });
  return in;
}

}  // namespace

base::Result<std::unique_ptr<TunInbound>> TunInbound::Start(const TunCfg& cfg,
                                                            std::unique_ptr<TunDevice> dev,
                                                            TunEnv env, TunLimits lim) {
  auto in = Make(cfg, std::move(dev), std::move(env), lim, false);
  if (!in) return base::Unexpected(in.error());
  return std::unique_ptr<TunInbound>(new TunInbound(std::move(*in)));
}

base::Result<std::unique_ptr<TunInbound>> TunInbound::StartManual(const TunCfg& cfg,
                                                                  std::unique_ptr<TunDevice> dev,
                                                                  TunEnv env, TunLimits lim) {
  auto in = Make(cfg, std::move(dev), std::move(env), lim, true);
  if (!in) return base::Unexpected(in.error());
  return std::unique_ptr<TunInbound>(new TunInbound(std::move(*in)));
}

void TunInbound::Input(std::string_view packet) {
  impl_->Input(packet);
  sys_check_timeouts();
}

void TunInbound::RunPending() { impl_->RunPending(); }

}  // namespace stavel::core
