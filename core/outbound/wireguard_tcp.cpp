// The WireGuard outbound's TCP/IP: lwIP's TCP over an interface per tunnel.
// Built apart from the rest of the core, with only this stack's options and
// the header that renames its symbols, so that the TUN inbound's lwIP never
// meets this one.
#include "core/outbound/wireguard_tcp.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <string>

#include "internal/base/strings.h"
#include "internal/base/thread_annotations.h"

// The system's socket option of that name (from the loop's headers) is not
// used here; lwIP's option is this stack's segment size.
#undef TCP_MSS
// clang-format off
#include "wg_lwip_names.h"
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
// clang-format on

namespace stavel::core {

using base::Errorf;

namespace {

// Runs TCP connections inside WireGuard tunnels by joining coroutine streams to lwIP's callbacks.
// A packet from the tunnel enters through Input, and lwIP then calls OnRecv, OnSent or OnErr,
// which change the connection's Flow and wake the coroutine waiting on it. Going the other way,
// Dial, Read and Write call lwIP, which hands finished IP packets to Output; they gather behind
// out_ until flush_ is called. lwIP has no locks here, so apart from WgStack, which takes a mutex,
// the code must run on the one strand. Add must succeed before an interface is used.
base::Mutex g_stack_mu;
std::weak_ptr<const Executor> g_stack GUARDED_BY(g_stack_mu);
IoPool* g_stack_pool GUARDED_BY(g_stack_mu) = nullptr;

}  // namespace

std::shared_ptr<const Executor> WgStack(IoPool& pool) {
  base::MutexLock l(g_stack_mu);
  // The weak pointer lets the strand go with its last holder, and the next call makes another. The
  // pool pointer is only compared, to keep a strand of one pool from being given out for a
  // different one.
  if (auto s = g_stack.lock(); s && g_stack_pool == &pool) return s;
  auto s = std::make_shared<const Executor>(pool.Strand());
  g_stack = s;
  g_stack_pool = &pool;
  return s;
}

// Runs the lwIP timers that are due, retransmission among them. Packets they send reach out_, but
// nothing here calls flush_.
void WgStackTimers() { sys_check_timeouts(); }

namespace {

std::string ErrText(err_t e) {
  switch (e) {
    case ERR_RST:
      return "the destination reset the connection";
    case ERR_ABRT:
      return "the connection was aborted";
    case ERR_CLSD:
      return "the connection is closed";
    case ERR_MEM:
      return "out of memory";
    case ERR_TIMEOUT:
      return "timed out";
    default:
      // err_t is a small signed integer, so the cast makes it print as a number: ERR_USE gives
      // "stack error -8".
      return base::Sprintf("stack error %d", static_cast<int>(e));
  }
}

// One connection's state, which lwIP's callbacks (on the stack's strand,
// from the interface's input and the timers) share with its stream.
struct Flow {
  explicit Flow(const Executor& ex) : readable(ex), writable(ex) {}
  tcp_pcb* pcb = nullptr;
  Wakeup readable;  // data, the end, a failure, the connection made
  Wakeup writable;  // room in the send buffer, a failure
  std::deque<std::string> in;
  // Bytes of in.front() already given to the reader; back to 0 whenever that chunk is popped.
  size_t off = 0;
  bool connected = false, fin = false, failed = false, ended = false;
  err_t err = ERR_OK;
};

err_t OnConnected(void* arg, tcp_pcb*, err_t) {
  auto* f = static_cast<Flow*>(arg);
  if (f) {
    f->connected = true;
    f->readable.Notify();
  }
  return ERR_OK;
}

err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* f = static_cast<Flow*>(arg);
  if (!f) {
    if (p) {
      // With no Flow the bytes are thrown away, but they are still counted as received so that the
      // window does not stay shut.
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (!p) {
    f->fin = true;
  } else {
    // The pbuf may be a chain, so it is copied into one string and freed; returning ERR_OK means
    // we took it. tcp_recved is left to Read, so a slow reader holds the window down and the
    // window bounds this queue.
    std::string s(p->tot_len, '\0');
    pbuf_copy_partial(p, s.data(), p->tot_len, 0);
    f->in.push_back(std::move(s));
    pbuf_free(p);
  }
  f->readable.Notify();
  return ERR_OK;
}

err_t OnSent(void* arg, tcp_pcb*, u16_t) {
  if (arg) static_cast<Flow*>(arg)->writable.Notify();
  return ERR_OK;
}

void OnErr(void* arg, err_t err) {
  auto* f = static_cast<Flow*>(arg);
  if (!f) return;
  f->pcb = nullptr;  // lwIP has freed it
  f->failed = true;
  f->err = err;
  f->readable.Notify();
  f->writable.Notify();
}

// Cuts lwIP's links to the Flow. It has to come before tcp_abort, which would otherwise call OnErr
// on a Flow that is being given up.
void Detach(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

class NetifImpl;

class TcpStream : public Stream {
 public:
  TcpStream(std::shared_ptr<NetifImpl> n, std::unique_ptr<Flow> f, std::string where)
      : n_(std::move(n)), f_(std::move(f)), where_(std::move(where)) {}
  ~TcpStream() override { Close(); }

  Task<base::Result<size_t>> Read(std::span<char> buf) override;
  Task<base::Error> Write(std::string_view data) override;
  Task<base::Error> CloseWrite() override;
  void Close() override;

 private:
  base::Error Failed() const { return Errorf("wireguard: tcp %s: %s", where_, ErrText(f_->err)); }
  // Keeps the interface, to which the pcb is bound, alive for as long as the stream is.
  std::shared_ptr<NetifImpl> n_;
  std::unique_ptr<Flow> f_;
  std::string where_;
};

class NetifImpl : public WgNetif, public std::enable_shared_from_this<NetifImpl> {
 public:
  NetifImpl(const std::array<uint8_t, 4>& addr, int mtu, std::function<void(std::string_view)> out,
            std::function<void()> flush)
      : addr_(addr), mtu_(mtu), out_(std::move(out)), flush_(std::move(flush)) {}

  ~NetifImpl() override {
    if (added_) netif_remove(&nif_);
  }

  bool Add() {
    static bool initialised = false;  // on the stack's strand
    if (!initialised) {
      lwip_init();
      initialised = true;
    }
    ip4_addr_t a, mask, gw;
    IP4_ADDR(&a, addr_[0], addr_[1], addr_[2], addr_[3]);
    IP4_ADDR(&mask, 255, 255, 255, 255);
    IP4_ADDR(&gw, 0, 0, 0, 0);
    // The mask covers the tunnel's address alone and there is no gateway, so routing by
    // destination would not pick this interface; Dial binds each pcb to it instead. ip4_input is
    // called directly, as we are already on the strand.
    if (!netif_add(&nif_, &a, &mask, &gw, this, Init, ip4_input)) return false;
    netif_set_up(&nif_);
    netif_set_link_up(&nif_);
    added_ = true;
    return true;
  }

  void Input(std::string_view packet) override {
    // pbuf lengths are 16 bits, so anything longer than 65535 could not be described. A packet
    // dropped here or for want of memory is left to TCP to resend.
    if (packet.empty() || packet.size() > 0xffff) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    // On ERR_OK the stack owns the pbuf; on any other result it is still ours to free.
    if (nif_.input(p, &nif_) != ERR_OK) pbuf_free(p);
  }

  Task<base::Result<std::unique_ptr<Stream>>> Dial(base::Context ctx, std::array<uint8_t, 4> addr,
                                                   int port) override {
    std::string where = base::Sprintf("%d.%d.%d.%d:%d", addr[0], addr[1], addr[2], addr[3], port);
    auto ex = co_await asio::this_coro::executor;
    auto f = std::make_unique<Flow>(ex);
    tcp_pcb* pcb = tcp_new();
    if (!pcb) co_return base::Unexpected(base::Error::New("wireguard: tcp: out of memory"));
    tcp_bind_netif(pcb, &nif_);
    ip_addr_t local, dst;
    IP_ADDR4(&local, addr_[0], addr_[1], addr_[2], addr_[3]);
    IP_ADDR4(&dst, addr[0], addr[1], addr[2], addr[3]);
    if (tcp_bind(pcb, &local, 0) != ERR_OK) {
      tcp_abort(pcb);
      co_return base::Unexpected(base::Error::New("wireguard: tcp: no local port"));
    }
    tcp_arg(pcb, f.get());
    tcp_recv(pcb, OnRecv);
    tcp_sent(pcb, OnSent);
    tcp_err(pcb, OnErr);
    if (err_t e = tcp_connect(pcb, &dst, static_cast<u16_t>(port), OnConnected); e != ERR_OK) {
      Detach(pcb);
      tcp_abort(pcb);
      co_return base::Unexpected(Errorf("wireguard: connect to %s: %s", where, ErrText(e)));
    }
    f->pcb = pcb;
    // tcp_connect has only passed the SYN to out_; without this it would wait there.
    flush_();
    bool cancelled = false;
    {
      // The callback holds a raw pointer to the Flow, so the block ends the watch before f is
      // moved into a stream or freed.
      Flow* raw = f.get();
      Watch w(ctx, ex, [raw, &cancelled] {
        cancelled = true;
        raw->readable.Notify();
      });
      while (!f->connected && !f->failed && !cancelled) co_await f->readable.Wait();
    }
    // A connection made or failed just as the context ended counts as made or failed; only a
    // pending one is reported as cancelled.
    if (!f->connected && !f->failed) {
      if (f->pcb) {
        Detach(f->pcb);
        tcp_abort(f->pcb);
        f->pcb = nullptr;
      }
      co_return base::Unexpected(Errorf("wireguard: connect to %s: %w", where, ctx.Err()));
    }
    if (f->failed)
      co_return base::Unexpected(Errorf("wireguard: connect to %s: %s", where, ErrText(f->err)));
    // Moving the unique_ptr leaves the Flow at its address, so the pointer given to tcp_arg stays
    // good.
    co_return std::unique_ptr<Stream>(
        std::make_unique<TcpStream>(shared_from_this(), std::move(f), where));
  }

  void Flush() { flush_(); }

 private:
  static err_t Init(netif* n) {
    auto* self = static_cast<NetifImpl*>(n->state);
    n->name[0] = 'w';
    n->name[1] = 'g';
    n->output = Output;
    n->mtu = static_cast<u16_t>(self->mtu_);
    return ERR_OK;
  }
  static err_t Output(netif* n, pbuf* p, const ip4_addr_t*) {
    auto* self = static_cast<NetifImpl*>(n->state);
    // The packet lives only for this call, so out_ must copy what it wants to keep.
    std::string pkt(p->tot_len, '\0');
    pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
    self->out_(pkt);
    return ERR_OK;
  }

  std::array<uint8_t, 4> addr_;
  int mtu_;
  std::function<void(std::string_view)> out_;
  std::function<void()> flush_;
  netif nif_{};
  bool added_ = false;
};

Task<base::Result<size_t>> TcpStream::Read(std::span<char> buf) {
  Flow& f = *f_;
  // Queued data is delivered before any end or failure is reported. The end is tested before
  // failure because lwIP also calls OnErr, with ERR_CLSD, when a connection that both sides have
  // ended is finally freed.
  while (f.in.empty()) {
    if (f.fin) co_return size_t{0};
    if (f.failed) co_return base::Unexpected(Failed());
    if (!f.pcb) co_return base::Unexpected(base::Error::New("wireguard: read on a closed connection"));
    co_await f.readable.Wait();
  }
  size_t k = 0;
  // Fills buf across chunks: with 1000 and 500 bytes queued and room for 1200, it pops the first
  // and leaves off at 200 in the second.
  while (k < buf.size() && !f.in.empty()) {
    std::string& front = f.in.front();
    size_t n = std::min(buf.size() - k, front.size() - f.off);
    std::memcpy(buf.data() + k, front.data() + f.off, n);
    k += n;
    f.off += n;
    if (f.off == front.size()) {
      f.in.pop_front();
      f.off = 0;
    }
  }
  if (f.pcb) {
    // tcp_recved takes 16 bits, so 100000 bytes are reported as 65535 and then 34465.
    for (size_t left = k; left > 0;) {
      auto part = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
      tcp_recved(f.pcb, part);
      left -= part;
    }
  }
  n_->Flush();  // the window we opened
  co_return k;
}

Task<base::Error> TcpStream::Write(std::string_view data) {
  Flow& f = *f_;
  while (!data.empty()) {
    for (;;) {
      if (f.failed) co_return Failed();
      if (!f.pcb || f.ended) co_return base::Error::New("wireguard: write on a closed connection");
      // Needs free buffer space and more than 8 free places in the segment queue, since one write
      // may use several pbufs. After each wait the loop starts again from the failure checks, as
      // the pcb may be gone.
      if (tcp_sndbuf(f.pcb) > 0 && tcp_sndqueuelen(f.pcb) < TCP_SND_QUEUELEN - 8) break;
      // What is queued goes out while we wait for its acknowledgements.
      tcp_output(f.pcb);
      n_->Flush();
      co_await f.writable.Wait();
    }
    // The 16384 cap keeps n within 16 bits: 40000 bytes with ample room go as 16384, 16384 and
    // 7232.
    size_t n = std::min({data.size(), static_cast<size_t>(tcp_sndbuf(f.pcb)), size_t{16384}});
    // lwIP copies the bytes, so the caller may reuse data once Write returns, which can be before
    // they are acknowledged.
    err_t e = tcp_write(f.pcb, data.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
    if (e == ERR_OK) {
      data.remove_prefix(n);
    } else if (e != ERR_MEM) {
      co_return Errorf("wireguard: tcp %s: %s", where_, ErrText(e));
    } else {
      // Nothing was queued and data has not moved, so the same bytes are tried again after an
      // acknowledgement frees memory.
      tcp_output(f.pcb);
      n_->Flush();
      co_await f.writable.Wait();
      continue;
    }
    tcp_output(f.pcb);
  }
  n_->Flush();
  co_return base::Error{};
}

Task<base::Error> TcpStream::CloseWrite() {
  if (f_->failed) co_return Failed();
  if (!f_->pcb || f_->ended) co_return base::Error{};
  f_->ended = true;
  // Shuts only the sending side: the FIN follows what is queued, and Read goes on until the peer
  // ends too.
  if (err_t e = tcp_shutdown(f_->pcb, 0, 1); e != ERR_OK)
    co_return Errorf("wireguard: tcp %s: %s", where_, ErrText(e));
  n_->Flush();
  co_return base::Error{};
}

void TcpStream::Close() {
  if (!f_->pcb) return;
  tcp_pcb* pcb = f_->pcb;
  // Cleared first, so that a second Close, such as the destructor's, does nothing and a woken Read
  // or Write finds the connection closed.
  f_->pcb = nullptr;
  Detach(pcb);
  // Both ends done: a clean close; anything else is an abort.
  if (!(f_->fin && f_->ended) || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  f_->readable.Notify();
  f_->writable.Notify();
  n_->Flush();
}

}  // namespace

std::shared_ptr<WgNetif> WgNetif::New(const std::array<uint8_t, 4>& addr, int mtu,
                                      std::function<void(std::string_view)> out,
                                      std::function<void()> flush) {
  auto n = std::make_shared<NetifImpl>(addr, mtu, std::move(out), std::move(flush));
  // Add is a step of its own because it can fail; the destructor then skips netif_remove, as
  // added_ is still false.
  if (!n->Add()) return nullptr;
  return n;
}

}  // namespace stavel::core
