// The TUN inbound. One thread owns lwIP (which is single-threaded) and the
// device's reading side, and does only the stack's work: IPv4 TCP goes to
// lwIP, which terminates every connection to any address through one
// catch-all listener; UDP, ICMP and IPv6 are handled here. Each flow is a
// coroutine on a strand of the core's I/O pool; bytes pass between the two
// sides through the flow's buffers, and each side wakes the other by posting
// to it. Nothing waits without bound: the program's TCP window opens again
// only once the outbound has taken the bytes, and an outbound's bytes wait
// in a bounded buffer while the program is slow.
#include "core/tun/inbound.h"

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/loop/loop.h"
#include "core/route/rules.h"
#include "core/route/sniff.h"
#include "core/transport/sock.h"
#include "core/tun/packet.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/thread_annotations.h"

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
using namespace asio::experimental::awaitable_operators;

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

// Reads from an outbound start small and grow while they come full, so that
// an idle flow holds a small buffer and a busy one reads in large chunks.
constexpr size_t kReadMin = 2048, kReadMax = 64 * 1024;

// How long the stack's thread keeps looking for work after it had some.
constexpr auto kSpin = std::chrono::microseconds(50);

}  // namespace

struct TcpFlow;
struct UdpSession;

// Bytes read from an outbound: not zeroed first, which at 64 KiB a read
// cost as much as the copy.
struct Chunk {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

struct TunInbound::Impl {
  TunCfg cfg;
  std::unique_ptr<TunDevice> dev;
  TunEnv env;
  TunLimits lim;
  bool manual = false;
  std::shared_ptr<IoPool> pool;

  netif nif{};
  tcp_pcb* listener = nullptr;
  std::unique_ptr<TunWaker> waker;  // none for an inbound driven by hand

  base::Mutex qmu;
  std::vector<std::function<void()>> queue GUARDED_BY(qmu);  // work for the stack's thread

  // Owned by the stack's thread.
  std::map<TcpFlow*, std::shared_ptr<TcpFlow>> tcp;
  std::map<std::pair<Endpoint, Endpoint>, std::shared_ptr<UdpSession>> udp;
  size_t udp_dns = 0;  // the sessions of udp to port 53
  int64_t last_sweep = 0;

  // Every flow's coroutine; the inbound goes only once they have ended.
  TaskGroup tasks;

  std::atomic<bool> stopping{false};
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread loop;  // the stack's thread
  RateLog tcp_full, udp_full;
  std::string rx;

  void Post(std::function<void()> f) {
    bool first;
    {
      base::MutexLock l(qmu);
      first = queue.empty();
      queue.push_back(std::move(f));
    }
    // A queue that held work already has a wake-up on its way, or the
    // stack's thread is about to take it.
    if (first && waker) waker->Wake();
  }

  // True when there was work.
  bool RunPending() {
    bool any = false;
    for (int round = 0; round < 64; round++) {
      std::vector<std::function<void()>> q;
      {
        base::MutexLock l(qmu);
        q.swap(queue);
      }
      if (q.empty()) break;
      any = true;
      for (auto& f : q) f();
    }
    return any;
  }

  // The route of a flow, from its coroutine.
  Task<base::Result<const Outbound*>> Pick(FlowInfo& info, Endpoint local) {
    if (!env.pickBlocks) co_return env.pick(info, true, local);
    auto f = [this, &info, local] { return env.pick(info, true, local); };
    co_return co_await OffLoop<base::Result<const Outbound*>>(std::move(f));
  }

  // Whether a flow waits for its first bytes to be sniffed. Not where the
  // server speaks first, and not where no name could route it otherwise;
  // without routeOnly the name is also where the flow goes, so it matters.
  Task<bool> WaitsForName(FlowInfo& info, Endpoint local) {
    if (ServerSpeaksFirst(info.dest.port)) co_return false;
    if (!cfg.routeOnly || !env.nameCanRoute) co_return true;
    if (!env.pickBlocks) co_return env.nameCanRoute(info, local);
    auto f = [this, &info, local] { return base::Result<bool>(env.nameCanRoute(info, local)); };
    auto r = co_await OffLoop<base::Result<bool>>(std::move(f));
    co_return !r || *r;
  }

  void Input(std::string_view pkt);
  void InputUdp(std::string_view pkt, const Packet& p);
  void EndUdp(decltype(udp)::iterator it);
  void RefuseV6(std::string_view pkt, const Packet& p);
  bool EvictTcp();
  bool EvictUdp(bool dns);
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

// A flow's fields are of three kinds: the stack's thread's (the pcb and its
// state), the flow's strand's (the outbound's stream and the wake-ups of its
// two coroutines), and those that both sides touch, under mu.
struct TcpFlow : std::enable_shared_from_this<TcpFlow> {
  TcpFlow(TunInbound::Impl* in, Executor ex) : in(in), ex(ex), up_wake(ex), down_wake(ex) {}

  TunInbound::Impl* const in;
  const Executor ex;  // the flow's strand
  Endpoint src, dst;

  // Stack's thread only.
  tcp_pcb* pcb = nullptr;  // null once lwIP let go of it
  bool task_done = false;
  bool fin_sent = false, fin_rcvd = false;

  base::Mutex mu;
  std::string up GUARDED_BY(mu);  // from the program, not yet written to the outbound
  bool up_eof GUARDED_BY(mu) = false;
  bool up_posted GUARDED_BY(mu) = false;  // a wake of the writer is on its way
  // From the outbound, not yet taken by lwIP: the reads as they came (no
  // copying to join them), the first taken up to down_off.
  std::deque<Chunk> down GUARDED_BY(mu);
  size_t down_off GUARDED_BY(mu) = 0;
  size_t down_bytes GUARDED_BY(mu) = 0;
  bool down_eof GUARDED_BY(mu) = false;
  bool down_wait GUARDED_BY(mu) = false;  // the reader waits for room
  bool drain_posted GUARDED_BY(mu) = false;
  bool dead GUARDED_BY(mu) = false;

  std::atomic<int64_t> last{NowMs()};
  base::Context ctx;  // the dial's; cancelled by Kill
  base::CancelFunc cancel;

  // The flow's strand only.
  Wakeup up_wake, down_wake;
  std::unique_ptr<Stream> stream;
  bool failed = false;

  // Any thread: ends the flow (its coroutines return, the stream is
  // aborted).
  void Kill() {
    {
      base::MutexLock l(mu);
      dead = true;
    }
    if (cancel) cancel();
    asio::post(ex, [self = shared_from_this()] { self->Fail(); });
  }

  // Strand: the outbound's side has failed or the flow is over.
  void Fail() {
    failed = true;
    if (stream) stream->Close();
    up_wake.Notify();
    down_wake.Notify();
  }

  bool Dead() {
    base::MutexLock l(mu);
    return dead;
  }

  // Stack's thread: bytes or the end came from the program.
  void WakeWriter() REQUIRES(mu) {
    if (up_posted) return;
    up_posted = true;
    asio::post(ex, [self = shared_from_this()] {
      {
        base::MutexLock l(self->mu);
        self->up_posted = false;
      }
      self->up_wake.Notify();
    });
  }

  static Task<void> Main(std::shared_ptr<TcpFlow> self);
  Task<bool> Carry();  // true when the flow failed
  Task<void> Reader();
  Task<void> Writer();
  // Opens the program's window again by n bytes that the outbound took.
  void Taken(size_t n);
};

namespace {

void Detach(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

// Stack's thread: lets a flow go whose coroutine has ended and whose pcb is
// gone.
void Reap(const std::shared_ptr<TcpFlow>& f) {
  if (f->pcb || !f->task_done) return;
  auto it = f->in->tcp.find(f.get());
  if (it != f->in->tcp.end() && it->second == f) f->in->tcp.erase(it);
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
  bool dead = false;
  bool wake = false;
  {
    base::MutexLock l(f->mu);
    f->drain_posted = false;
    while (!f->down.empty()) {
      size_t room = tcp_sndbuf(f->pcb);
      if (room == 0 || tcp_sndqueuelen(f->pcb) >= TCP_SND_QUEUELEN - 4) break;
      const Chunk& chunk = f->down.front();
      size_t n = std::min({room, chunk.size - f->down_off, size_t{TCP_MSS}});
      u8_t flags = TCP_WRITE_FLAG_COPY;
      if (f->down_bytes > n) flags |= TCP_WRITE_FLAG_MORE;
      err_t e = tcp_write(f->pcb, chunk.data.get() + f->down_off, static_cast<u16_t>(n), flags);
      if (e == ERR_MEM) break;
      if (e != ERR_OK) {
        f->dead = true;
        break;
      }
      f->down_off += n;
      f->down_bytes -= n;
      if (f->down_off == chunk.size) {
        f->down.pop_front();
        f->down_off = 0;
      }
      wrote = true;
    }
    fin = f->down_eof && f->down.empty() && !f->fin_sent;
    dead = f->dead;
    if (f->down_wait && f->down_bytes < f->in->lim.downBuffer) {
      f->down_wait = false;
      wake = true;
    }
  }
  if (dead) return Abort(f);
  if (wake) asio::post(f->ex, [f] { f->down_wake.Notify(); });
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
      base::MutexLock l(f->mu);
      f->up_eof = true;
      f->WakeWriter();
    }
    f->fin_rcvd = true;
    f->last = NowMs();
    if (f->fin_sent && CloseGracefully(f)) return ERR_ABRT;
    return ERR_OK;
  }
  {
    base::MutexLock l(f->mu);
    if (f->dead) {
      tcp_recved(pcb, p->tot_len);
    } else {
      // lwIP hands over no more than the window it announced, and the
      // window opens again only as the outbound takes the bytes.
      for (pbuf* q = p; q; q = q->next)
        f->up.append(static_cast<const char*>(q->payload), q->len);
      f->WakeWriter();
    }
  }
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

// Stack's thread: closes the TCP flow that has carried nothing the longest,
// when one has been idle long enough; false when none has.
bool TunInbound::Impl::EvictTcp() {
  int64_t now = NowMs();
  std::shared_ptr<TcpFlow> oldest;
  for (auto& [raw, f] : tcp) {
    int64_t last = f->last;
    if (now - last < lim.evictIdle.count()) continue;
    if (!oldest || last < oldest->last) oldest = f;
  }
  if (!oldest) return false;
  Abort(oldest);
  tcp.erase(oldest.get());  // its coroutine ends on its own
  return true;
}

err_t TunInbound::Impl::Accept(tcp_pcb* pcb) {
  if (stopping || (tcp.size() >= lim.maxTCP && !EvictTcp())) {
    if (!stopping && tcp_full.Due())
      base::Log().Warn("tun: too many TCP flows, new ones are refused",
                       {{"limit", static_cast<int64_t>(lim.maxTCP)}});
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  auto f = std::make_shared<TcpFlow>(this, pool->Strand());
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
  tasks.Spawn(f->ex, TcpFlow::Main(f));
  return ERR_OK;
}

void TcpFlow::Taken(size_t n) {
  in->Post([self = shared_from_this(), n] {
    if (!self->pcb) return;
    for (size_t left = n; left > 0;) {
      u16_t k = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
      tcp_recved(self->pcb, k);
      left -= k;
    }
  });
}

Task<void> TcpFlow::Main(std::shared_ptr<TcpFlow> self) {
  bool abort = co_await self->Carry();
  if (self->stream) {
    // A stream that did not end both ways is reset; one that did is closed.
    self->stream->Close();
    self->stream.reset();
  }
  self->in->Post([self, abort] {
    self->task_done = true;
    if (abort) {
      Abort(self);
      return;
    }
    if (self->pcb && self->fin_sent && self->fin_rcvd) CloseGracefully(self);
    Reap(self);
  });
}

Task<bool> TcpFlow::Carry() {
  FlowInfo info;
  info.inbound = in->cfg.tag;
  info.dest = DestOf(dst);
  const TunCfg& tc = in->cfg;
  if (tc.sniff && (tc.sniffHTTP || tc.sniffTLS) && co_await in->WaitsForName(info, src)) {
    auto until = asio::steady_timer::clock_type::now() + in->lim.sniffWait;
    size_t seen = 0;
    for (;;) {
      bool more = false;
      {
        base::MutexLock l(mu);
        if (dead) co_return true;
        if (up.size() > seen || up_eof) {
          seen = up.size();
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
        }
        more = true;
      }
      if (more && !co_await up_wake.WaitUntil(until)) break;
    }
  }
  Dest target = info.dest;
  if (!info.domain.empty() && !tc.routeOnly) {
    target.host = info.domain;
    target.family = 0;
    target.addr = {};
  }
  auto ob = co_await in->Pick(info, src);
  if (!ob) {
    std::string d = dst.Text(), e = ob.error().Text();
    base::Log().Debug("tun: no route",
                      {{"dest", std::string_view(d)}, {"error", std::string_view(e)}});
    co_return true;
  }
  const Outbound* o = *ob;
  base::Context dial_ctx = ctx;
  auto conn = co_await in->env.dial(dial_ctx, o, target);
  if (!conn) {
    std::string d = dst.Text(), e = conn.error().Text();
    base::Log().Debug("tun: dial failed", {{"dest", std::string_view(d)},
                                           {"domain", std::string_view(info.domain)},
                                           {"error", std::string_view(e)}});
    co_return true;
  }
  stream = std::move(*conn);
  if (Dead()) co_return true;
  co_await (Reader() && Writer());
  co_return failed;
}

// Program to outbound. The program's end becomes the outbound's half close.
Task<void> TcpFlow::Writer() {
  for (;;) {
    std::string chunk;
    bool eof = false;
    {
      base::MutexLock l(mu);
      if (dead) co_return;
      chunk.swap(up);
      eof = up_eof && chunk.empty();
    }
    if (failed) co_return;
    if (chunk.empty() && !eof) {
      co_await up_wake.Wait();
      continue;
    }
    if (eof) {
      if (auto e = co_await stream->CloseWrite()) Fail();
      co_return;
    }
    if (auto e = co_await stream->Write(chunk)) {
      Fail();
      co_return;
    }
    last = NowMs();
    Taken(chunk.size());
  }
}

// Outbound to program. A clean end becomes the program's FIN; a stream that
// fails or was cut short, a reset.
Task<void> TcpFlow::Reader() {
  size_t size = kReadMin;
  for (;;) {
    Chunk buf{std::unique_ptr<char[]>(new char[size]), 0};
    auto r = co_await stream->Read(std::span<char>(buf.data.get(), size));
    if (!r || failed) {
      Fail();
      co_return;
    }
    bool eof = *r == 0;
    if (*r == size)
      size = std::min(size * 2, kReadMax);
    else if (*r < size / 4)
      size = std::max(size / 2, kReadMin);
    buf.size = *r;
    bool post = false, wait = false;
    {
      base::MutexLock l(mu);
      if (dead) co_return;
      if (eof) {
        down_eof = true;
      } else {
        down_bytes += buf.size;
        down.push_back(std::move(buf));
        wait = down_bytes >= in->lim.downBuffer;
        down_wait = wait;
      }
      post = !drain_posted;
      drain_posted = true;
    }
    last = NowMs();
    if (post) in->Post([self = shared_from_this()] { Drain(self); });
    if (eof) co_return;
    while (wait) {
      co_await down_wake.Wait();
      if (failed) co_return;
      base::MutexLock l(mu);
      if (dead) co_return;
      wait = down_bytes >= in->lim.downBuffer;
      down_wait = wait;
    }
  }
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

// As a TCP flow: the stack's thread queues the program's datagrams under mu
// and wakes the session's coroutines on its strand.
struct UdpSession : std::enable_shared_from_this<UdpSession> {
  UdpSession(TunInbound::Impl* in, Executor ex) : in(in), ex(ex), wake(ex) {}

  TunInbound::Impl* const in;
  const Executor ex;
  Endpoint src, dst;
  std::atomic<bool> dns{false};
  // No outbound takes the session's datagrams: they are dropped until it
  // has been silent for the idle time, without a new route each.
  std::atomic<bool> failed{false};

  base::Mutex mu;
  std::deque<std::string> q GUARDED_BY(mu);
  bool dead GUARDED_BY(mu) = false;
  bool posted GUARDED_BY(mu) = false;

  std::atomic<int64_t> last{NowMs()};
  base::Context ctx;
  base::CancelFunc cancel;

  // The session's strand only.
  Wakeup wake;
  std::unique_ptr<Datagrams> conn;
  bool over = false;

  void Kill() {
    {
      base::MutexLock l(mu);
      dead = true;
    }
    if (cancel) cancel();
    asio::post(ex, [self = shared_from_this()] { self->End(); });
  }
  void End() {
    over = true;
    if (conn) conn->Close();
    wake.Notify();
  }
  void Wake() REQUIRES(mu) {
    if (posted) return;
    posted = true;
    asio::post(ex, [self = shared_from_this()] {
      {
        base::MutexLock l(self->mu);
        self->posted = false;
      }
      self->wake.Notify();
    });
  }

  static Task<void> Main(std::shared_ptr<UdpSession> self);
  Task<void> Carry();
  Task<void> Reader();
  Task<void> Writer(Dest target);
};

Task<void> UdpSession::Main(std::shared_ptr<UdpSession> self) {
  co_await self->Carry();
  self->failed = true;
  {
    base::MutexLock l(self->mu);
    self->q.clear();
  }
  if (self->conn) {
    // The outbound's association ended: the next datagram starts anew.
    self->conn->Close();
    self->conn.reset();
    self->in->Post([self] {
      auto it = self->in->udp.find({self->src, self->dst});
      if (it != self->in->udp.end() && it->second == self) self->in->EndUdp(it);
    });
  }
  // A session that no outbound takes stays in the table, dropping what
  // comes, until the sweep finds it silent.
}

Task<void> UdpSession::Carry() {
  std::string first;
  for (;;) {
    {
      base::MutexLock l(mu);
      if (dead) co_return;
      if (!q.empty()) {
        first = q.front();
        break;
      }
    }
    co_await wake.Wait();
  }
  FlowInfo info;
  info.inbound = in->cfg.tag;
  info.udp = true;
  info.dest = DestOf(dst);
  const TunCfg& tc = in->cfg;
  if (tc.sniff && tc.sniffQuic && dst.port == 443 && co_await in->WaitsForName(info, src)) {
    // A ClientHello too large for one Initial continues in the next
    // datagrams of the flow; they stay queued for the outbound.
    auto until = asio::steady_timer::clock_type::now() + in->lim.sniffWait;
    std::string joined = first;
    size_t used = 1;
    for (;;) {
      Sniffed s = SniffQuic(joined);
      if (s.result == SniffResult::Found) info.domain = base::ToLower(s.host);
      if (s.result != SniffResult::NeedMore || joined.size() >= kSniffMaxBytes) break;
      bool got = false;
      {
        base::MutexLock l(mu);
        if (dead) co_return;
        if (q.size() > used) {
          joined += q[used++];
          got = true;
        }
      }
      if (!got && !co_await wake.WaitUntil(until)) break;
    }
  }
  Dest target = info.dest;
  if (!info.domain.empty() && !tc.routeOnly) {
    target.host = info.domain;
    target.family = 0;
    target.addr = {};
  }
  auto ob = co_await in->Pick(info, src);
  if (!ob) co_return;
  dns = (*ob)->protocol == "dns";
  const Outbound* o = *ob;
  base::Context listen_ctx = ctx;
  auto pc = co_await in->env.listen(listen_ctx, o, target);
  if (!pc) {
    std::string d = dst.Text(), e = pc.error().Text();
    base::Log().Debug("tun: udp refused",
                      {{"dest", std::string_view(d)}, {"error", std::string_view(e)}});
    co_return;
  }
  conn = std::move(*pc);
  if (over) co_return;
  co_await (Reader() && Writer(target));
}

Task<void> UdpSession::Reader() {
  // Not zeroed: the pages of a session's buffer become resident only as far
  // as its datagrams fill them, so that thousands of quiet sessions stay
  // small while any one can take the largest datagram.
  constexpr size_t kMax = 65535;
  std::unique_ptr<char[]> buf(new char[kMax]);
  for (;;) {
    Dest from;
    auto r = co_await conn->ReadFrom(std::span<char>(buf.get(), kMax), &from);
    if (!r || over) {
      End();
      co_return;
    }
    last = NowMs();
    // Replies come from the address the program sent to, whatever the
    // outbound says, so that its socket takes them.
    std::string pkt = BuildUdp(dst, src, std::string_view(buf.get(), *r));
    if (pkt.empty()) continue;
    std::string_view part(pkt);
    (void)in->dev->Write(std::span(&part, 1), {});  // lost, as a packet on a wire
  }
}

Task<void> UdpSession::Writer(Dest target) {
  for (;;) {
    std::optional<std::string> d;
    {
      base::MutexLock l(mu);
      if (dead) co_return;
      if (!q.empty()) {
        d = std::move(q.front());
        q.pop_front();
      }
    }
    if (over) co_return;
    if (!d) {
      co_await wake.Wait();
      continue;
    }
    if (auto e = co_await conn->WriteTo(*d, target)) {
      End();
      co_return;
    }
    last = NowMs();
  }
}

// ---- The stack's thread -------------------------------------------------------

void TunInbound::Impl::RefuseV6(std::string_view pkt, const Packet& p) {
  std::string out = p.proto == IPPROTO_TCP ? BuildTcpReset(p) : BuildUnreachable(pkt, p);
  std::string_view part(out);
  (void)dev->Write(std::span(&part, 1), {});  // lost, as a packet on a wire
}


void TunInbound::Impl::EndUdp(decltype(udp)::iterator it) {
  if (it->first.second.port == 53) udp_dns--;
  udp.erase(it);
}

// Stack's thread: ends the UDP session (of the DNS budget, or of the other)
// that has carried nothing the longest, when one has been idle long enough
// (any for DNS: each lookup of a resolver comes from a port of its own, and
// the oldest is long done with); false when none may go.
bool TunInbound::Impl::EvictUdp(bool dns) {
  int64_t now = NowMs();
  auto oldest = udp.end();
  for (auto it = udp.begin(); it != udp.end(); ++it) {
    if ((it->first.second.port == 53) != dns) continue;
    int64_t last = it->second->last;
    if (!dns && now - last < lim.evictIdle.count()) continue;
    if (oldest == udp.end() || last < oldest->second->last) oldest = it;
  }
  if (oldest == udp.end()) return false;
  oldest->second->Kill();
  EndUdp(oldest);
  return true;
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
    size_t used = dns ? udp_dns : udp.size() - udp_dns;
    size_t cap = dns ? lim.maxDNS : lim.maxUDP;
    if (used >= cap && !EvictUdp(dns)) {
      if (udp_full.Due())
        base::Log().Warn("tun: too many UDP sessions, new ones are dropped",
                         {{"limit", static_cast<int64_t>(cap)}});
      return;
    }
    auto s = std::make_shared<UdpSession>(this, pool->Strand());
    s->src = p.src;
    s->dst = p.dst;
    auto [c, cancel_fn] = base::WithCancel(ctx);
    s->ctx = c;
    s->cancel = cancel_fn;
    it = udp.emplace(key, s).first;
    if (dns) udp_dns++;
    tasks.Spawn(s->ex, UdpSession::Main(s));
  }
  UdpSession& s = *it->second;
  s.last = NowMs();
  if (s.failed) return;
  base::MutexLock l(s.mu);
  if (s.dead || s.q.size() >= lim.udpQueue) return;
  s.q.emplace_back(p.payload);
  s.Wake();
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
      base::MutexLock l(f->mu);
      half = f->up_eof || f->down_eof;
    }
    auto limit = half ? lim.tcpHalfClosed : lim.tcpIdle;
    if (now - f->last > limit.count()) idle.push_back(f);
  }
  for (auto& f : idle) {
    Abort(f);
    tcp.erase(f.get());
  }
  for (auto it = udp.begin(); it != udp.end();) {
    auto limit = it->second->dns ? lim.dnsIdle : lim.udpIdle;
    if (now - it->second->last > limit.count()) {
      it->second->Kill();
      EndUdp(it++);
    } else {
      ++it;
    }
  }
}

void TunInbound::Impl::Run() {
  rx.resize(65536 + 64);
  bool more = false;  // the last batch was cut short: packets still wait
  auto spin_until = base::Clock::now();
  while (!stopping) {
    u32_t sleep = sys_timeouts_sleeptime();
    // Right after work the answer to it is usually a few microseconds away:
    // looking again without sleeping saves the wake-up, which costs more
    // than the look.
    bool spin = more || base::Clock::now() < spin_until;
    if (spin && !more) std::this_thread::yield();  // as the I/O threads do
    int timeout = spin ? 0 : static_cast<int>(std::min<u32_t>(sleep, 250));
    auto ready = waker->Wait(dev->WaitHandle(), timeout);
    if (!ready) break;
    bool worked = RunPending();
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
      worked = worked || i > 0;
    }
    if (worked) spin_until = base::Clock::now() + kSpin;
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
  }
  for (auto& [key, s] : udp) s->Kill();
  // Every flow's coroutine ends now that its flow is dead; what they post
  // on the way refers to them only.
  tasks.Wait();
  RunPending();
  tcp.clear();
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
  for (;;) {
    std::vector<std::function<void()>> q;
    {
      base::MutexLock l(qmu);
      q.swap(queue);
    }
    if (q.empty()) break;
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
  in->pool = IoPool::Shared();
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
