// The TUN inbound on Linux: a TUN device named after the adapter's GUID,
// open for the instance's life. It carries no packets.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/netcfg/adapter.h"
#include "platform/proxycore/internal.h"

namespace stavel::proxycore {

base::Result<int> OpenTun(const TunCfg& t) {
  std::string name = netcfg::LinuxName(t.name);
  auto fail = [&](std::string_view what, int err) {
    std::string hint = err == EPERM || err == EACCES ? " (creating the adapter needs root)" : "";
    return base::Unexpected(
        base::Error::New(base::Sprintf("tun %s: %s: %s%s", name, what, std::strerror(err), hint)));
  };
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("open /dev/net/tun", errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return fail("create", err);
  }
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
  return fd;
}

// The device goes away with its last descriptor.
void CloseTun(int fd) { ::close(fd); }

}  // namespace stavel::proxycore
