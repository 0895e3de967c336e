// The TUN inbound's device on Linux: a TUN device named after the adapter's
// GUID, non-blocking, with virtio-net headers so that large TCP segments and
// their checksums are left to the kernel.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/tun/tun.h"
#include "internal/base/strings.h"
#include "internal/netcfg/adapter.h"

namespace stavel::core {

namespace {

// The virtio-net header before every packet (linux/virtio_net.h, which
// does not compile as C++).
struct virtio_net_hdr {
  // The fields add up to 10 bytes with no padding. They go to and from the kernel as raw memory,
  // so order and widths must not change.
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;

class LinuxTun : public TunDevice {
 public:
  // Takes ownership of fd, which the destructor closes.
  LinuxTun(int fd, int mtu, bool offload) : fd_(fd), mtu_(mtu), offload_(offload) {}
  ~LinuxTun() override { ::close(fd_); }
  int WaitHandle() const override { return fd_; }
  bool Offloads() const override { return offload_; }
  int Mtu() const override { return mtu_; }

  base::Result<size_t> Read(char* buf, size_t n) override {
    virtio_net_hdr h{};
    // One readv splits the virtio header from the packet, so buf starts at the IP header. The
    // header's contents are not passed on; partial TCP checksums do no harm because lwIP is
    // configured not to check them.
    iovec iov[2] = {{&h, sizeof h}, {buf, n}};
    for (;;) {
      ssize_t r = ::readv(fd_, iov, 2);
      // The count includes the header: 1510 bytes read are a packet of 1500.
      if (r >= 0) return r < static_cast<ssize_t>(sizeof h) ? 0 : r - sizeof h;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return base::Unexpected(base::Error::New(std::string("tun read: ") + std::strerror(errno)));
    }
  }

  base::Error Write(std::span<const std::string_view> parts, const TxOffload& o) override {
    // An all-zero header marks a plain packet. Without offload the requests in o are ignored, so
    // the caller must then hand over finished checksums and segments that fit the MTU.
    virtio_net_hdr h{};
    if (offload_ && o.needsCsum) {
      h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
      h.csum_start = o.csumStart;
      h.csum_offset = o.csumOffset;
    }
    if (offload_ && o.gsoSize) {
      h.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
      h.gso_size = o.gsoSize;
      h.hdr_len = o.hdrLen;
    }
    iovec iov[64];
    size_t k = 0;
    iov[k++] = {&h, sizeof h};
    for (std::string_view p : parts) {
      // Room for 63 parts besides the header; a longer list is refused before anything is written.
      if (k == std::size(iov)) return base::Error::New("tun write: too many parts");
      iov[k++] = {const_cast<char*>(p.data()), p.size()};
    }
    for (;;) {
      // The device takes one writev as one packet, so writers on different threads cannot mix
      // their parts.
      ssize_t r = ::writev(fd_, iov, static_cast<int>(k));
      if (r >= 0) return {};
      if (errno == EINTR) continue;
      // A full queue is reported as success, so that the caller does not take a dropped packet for
      // a broken device.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return {};
      return base::Error::New(std::string("tun write: ") + std::strerror(errno));
    }
  }

 private:
  int fd_, mtu_;
  bool offload_;
};

}  // namespace

base::Result<std::unique_ptr<TunDevice>> OpenTun(const TunCfg& t) {
  std::string name = netcfg::LinuxName(t.name);
  auto fail = [&](std::string_view what, int err) {
    std::string hint = err == EPERM || err == EACCES ? " (creating the adapter needs root)" : "";
    return base::Unexpected(
        base::Error::New(base::Sprintf("tun %s: %s: %s%s", name, what, std::strerror(err), hint)));
  };
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("open /dev/net/tun", errno);
  ifreq ifr{};
  // IFF_VNET_HDR makes the kernel put the header before each packet, which Read and Write count
  // on; IFF_NO_PI leaves out the other prefix.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  // The struct is zeroed, so copying at most IFNAMSIZ - 1 bytes leaves a terminating zero.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail("create", err);
  }
  // Large segments from the programs come in whole (fewer packets to read);
  // without the offload the kernel cuts them first.
  bool offload = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) == 0;
  // The MTU belongs to the network interface and is set through an ordinary socket, not through
  // the tun descriptor.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    ifreq m{};
    std::strncpy(m.ifr_name, name.c_str(), IFNAMSIZ - 1);
    m.ifr_mtu = t.mtu;
    int r = ::ioctl(s, SIOCSIFMTU, &m);
    int err = errno;
    ::close(s);
    if (r != 0) {
      ::close(fd);
      return fail("set mtu", err);
    }
  }
  return std::unique_ptr<TunDevice>(std::make_unique<LinuxTun>(fd, t.mtu, offload));
}

base::Result<std::unique_ptr<TunWaker>> TunWaker::Open() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return base::Unexpected(base::Error::New(std::string("eventfd: ") + std::strerror(errno)));
  return std::unique_ptr<TunWaker>(new TunWaker(fd));
}

TunWaker::~TunWaker() { ::close(own_); }

void TunWaker::Wake() {
  // The write adds to the eventfd's counter, so several wakes before a sleep merge into one.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(own_, &one, sizeof one);
}

base::Result<bool> TunWaker::Wait(TunHandle dev, int timeout_ms) {
  // poll skips negative descriptors, so with kNoTunHandle only a wake or the timeout ends the
  // sleep.
  pollfd p[2] = {{dev, POLLIN, 0}, {own_, POLLIN, 0}};
  int n = ::poll(p, 2, timeout_ms);
  if (n < 0 && errno != EINTR)
    return base::Unexpected(base::Error::New(std::string("poll: ") + std::strerror(errno)));
  // A signal ends the sleep early and looks like a wake without packets.
  if (n < 0) return false;
  if (p[1].revents) {
    // One read resets the counter to zero; without it every later poll would return at once.
    uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(own_, &v, sizeof v);
  }
  return (p[0].revents & POLLIN) != 0;
}

}  // namespace stavel::core
