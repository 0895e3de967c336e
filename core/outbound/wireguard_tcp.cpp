// The WireGuard outbound's TCP/IP: lwIP's TCP over an interface per tunnel.
// Built apart from the rest of the core, with only this stack's options and
// the header that renames its symbols, so that the TUN inbound's lwIP never
// meets this one.
#include "core/outbound/wireguard_tcp.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "internal/base/strings.h"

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
using namespace std::chrono_literals;

std::mutex& WgLock() {
  static std::mutex mu;
  return mu;
}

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
      return base::Sprintf("stack error %d", static_cast<int>(e));
  }
}

struct Flow {
  tcp_pcb* pcb = nullptr;
  std::condition_variable cv;
  std::deque<std::string> in;
  size_t off = 0;
  bool connected = false, fin = false, failed = false, ended = false;
  err_t err = ERR_OK;
};

err_t OnConnected(void* arg, tcp_pcb*, err_t) {
  auto* f = static_cast<Flow*>(arg);
  if (f) {
    f->connected = true;
    f->cv.notify_all();
  }
  return ERR_OK;
}

err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* f = static_cast<Flow*>(arg);
  if (!f) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (!p) {
    f->fin = true;
  } else {
    std::string s(p->tot_len, '\0');
    pbuf_copy_partial(p, s.data(), p->tot_len, 0);
    f->in.push_back(std::move(s));
    pbuf_free(p);
  }
  f->cv.notify_all();
  return ERR_OK;
}

err_t OnSent(void* arg, tcp_pcb*, u16_t) {
  if (arg) static_cast<Flow*>(arg)->cv.notify_all();
  return ERR_OK;
}

void OnErr(void* arg, err_t err) {
  auto* f = static_cast<Flow*>(arg);
  if (!f) return;
  f->pcb = nullptr;  // lwIP has freed it
  f->failed = true;
  f->err = err;
  f->cv.notify_all();
}

void Detach(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

class NetifImpl;

class TcpConn : public Conn {
 public:
  TcpConn(std::shared_ptr<NetifImpl> n, std::unique_ptr<Flow> f, std::string where)
      : n_(std::move(n)), f_(std::move(f)), where_(std::move(where)) {}
  ~TcpConn() override { Close(); }

  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override;
  base::Error Write(const base::Context& ctx, std::string_view data) override;
  base::Error CloseWrite() override;
  void Close() override;

 private:
  base::Error Failed() const {
    return Errorf("wireguard: tcp %s: %s", where_, ErrText(f_->err));
  }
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
    std::lock_guard l(WgLock());
    if (added_) netif_remove(&nif_);
  }

  bool Add() {
    static std::once_flag once;
    std::call_once(once, [] { lwip_init(); });
    ip4_addr_t a, mask, gw;
    IP4_ADDR(&a, addr_[0], addr_[1], addr_[2], addr_[3]);
    IP4_ADDR(&mask, 255, 255, 255, 255);
    IP4_ADDR(&gw, 0, 0, 0, 0);
    if (!netif_add(&nif_, &a, &mask, &gw, this, Init, ip4_input)) return false;
    netif_set_up(&nif_);
    netif_set_link_up(&nif_);
    added_ = true;
    return true;
  }

  void Input(std::string_view packet) override {
    if (packet.empty() || packet.size() > 0xffff) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    if (nif_.input(p, &nif_) != ERR_OK) pbuf_free(p);
  }

  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx,
                                           const std::array<uint8_t, 4>& addr,
                                           int port) override {
    std::string where = base::Sprintf("%d.%d.%d.%d:%d", addr[0], addr[1], addr[2], addr[3], port);
    auto f = std::make_unique<Flow>();
    {
      std::lock_guard l(WgLock());
      tcp_pcb* pcb = tcp_new();
      if (!pcb) return base::Unexpected(base::Error::New("wireguard: tcp: out of memory"));
      tcp_bind_netif(pcb, &nif_);
      ip_addr_t local, dst;
      IP_ADDR4(&local, addr_[0], addr_[1], addr_[2], addr_[3]);
      IP_ADDR4(&dst, addr[0], addr[1], addr[2], addr[3]);
      if (tcp_bind(pcb, &local, 0) != ERR_OK) {
        tcp_abort(pcb);
        return base::Unexpected(base::Error::New("wireguard: tcp: no local port"));
      }
      tcp_arg(pcb, f.get());
      tcp_recv(pcb, OnRecv);
      tcp_sent(pcb, OnSent);
      tcp_err(pcb, OnErr);
      if (err_t e = tcp_connect(pcb, &dst, static_cast<u16_t>(port), OnConnected); e != ERR_OK) {
        Detach(pcb);
        tcp_abort(pcb);
        return base::Unexpected(Errorf("wireguard: connect to %s: %s", where, ErrText(e)));
      }
      f->pcb = pcb;
    }
    flush_();
    std::unique_lock l(WgLock());
    while (!f->connected && !f->failed) {
      if (auto e = ctx.Err()) {
        if (f->pcb) {
          Detach(f->pcb);
          tcp_abort(f->pcb);
          f->pcb = nullptr;
        }
        return base::Unexpected(Errorf("wireguard: connect to %s: %w", where, e));
      }
      f->cv.wait_for(l, 50ms);
    }
    if (f->failed)
      return base::Unexpected(Errorf("wireguard: connect to %s: %s", where, ErrText(f->err)));
    l.unlock();
    return std::unique_ptr<Conn>(std::make_unique<TcpConn>(shared_from_this(), std::move(f), where));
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

base::Result<size_t> TcpConn::Read(const base::Context& ctx, char* buf, size_t n) {
  size_t k = 0;
  {
    std::unique_lock l(WgLock());
    while (f_->in.empty()) {
      if (f_->fin) return size_t{0};
      if (f_->failed) return base::Unexpected(Failed());
      if (!f_->pcb) return base::Unexpected(base::Error::New("wireguard: read on a closed connection"));
      if (auto e = ctx.Err()) return base::Unexpected(e);
      f_->cv.wait_for(l, 50ms);
    }
    std::string& front = f_->in.front();
    k = std::min(n, front.size() - f_->off);
    std::memcpy(buf, front.data() + f_->off, k);
    f_->off += k;
    if (f_->off == front.size()) {
      f_->in.pop_front();
      f_->off = 0;
    }
    if (f_->pcb) tcp_recved(f_->pcb, static_cast<u16_t>(k));
  }
  n_->Flush();  // the window we opened
  return k;
}

base::Error TcpConn::Write(const base::Context& ctx, std::string_view data) {
  while (!data.empty()) {
    {
      std::unique_lock l(WgLock());
      for (;;) {
        if (f_->failed) return Failed();
        if (!f_->pcb || f_->ended) return base::Error::New("wireguard: write on a closed connection");
        size_t space = tcp_sndbuf(f_->pcb);
        if (space > 0 && tcp_sndqueuelen(f_->pcb) < TCP_SND_QUEUELEN - 8) break;
        if (auto e = ctx.Err()) return e;
        // Let what is queued go out while we wait for room.
        tcp_output(f_->pcb);
        l.unlock();
        n_->Flush();
        l.lock();
        if (f_->pcb && tcp_sndbuf(f_->pcb) == 0) f_->cv.wait_for(l, 50ms);
      }
      size_t n = std::min({data.size(), static_cast<size_t>(tcp_sndbuf(f_->pcb)), size_t{16384}});
      err_t e = tcp_write(f_->pcb, data.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
      if (e == ERR_OK) data.remove_prefix(n);
      else if (e != ERR_MEM) return Errorf("wireguard: tcp %s: %s", where_, ErrText(e));
      tcp_output(f_->pcb);
    }
    n_->Flush();
  }
  return {};
}

base::Error TcpConn::CloseWrite() {
  {
    std::lock_guard l(WgLock());
    if (f_->failed) return Failed();
    if (!f_->pcb || f_->ended) return {};
    f_->ended = true;
    if (err_t e = tcp_shutdown(f_->pcb, 0, 1); e != ERR_OK)
      return Errorf("wireguard: tcp %s: %s", where_, ErrText(e));
  }
  n_->Flush();
  return {};
}

void TcpConn::Close() {
  {
    std::lock_guard l(WgLock());
    if (!f_->pcb) return;
    tcp_pcb* pcb = f_->pcb;
    f_->pcb = nullptr;
    Detach(pcb);
    // Both ends done: a clean close; anything else is an abort.
    if (!(f_->fin && f_->ended) || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  n_->Flush();
}

}  // namespace

std::shared_ptr<WgNetif> WgNetif::New(const std::array<uint8_t, 4>& addr, int mtu,
                                      std::function<void(std::string_view)> out,
                                      std::function<void()> flush) {
  auto n = std::make_shared<NetifImpl>(addr, mtu, std::move(out), std::move(flush));
  std::lock_guard l(WgLock());
  if (!n->Add()) return nullptr;
  return n;
}

}  // namespace stavel::core
