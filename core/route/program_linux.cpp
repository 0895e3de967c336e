// The program behind a flow on Linux: the kernel's socket diagnostics name the
// socket's inode and owner, and /proc tells which process holds a descriptor
// for that inode and which executable it runs.
//
// The flow's socket lives in the network namespace of the adapter, which is
// the namespace the core runs in, so the netlink socket asks the right kernel
// tables without further ado.
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/route/program_flow.h"

namespace stavel::core {
namespace {

constexpr size_t kRecentOwners = 8;
// A dump of every UDP socket of a busy machine stays well below this.
constexpr size_t kDumpLimit = 64 << 20;

bool anyAddress(const FlowEnd& e, const uint8_t* a) {
  size_t n = e.family == AF_INET ? 4 : 16;
  return std::all_of(a, a + n, [](uint8_t b) { return b == 0; });
}

struct Owner {
  uint32_t inode = 0;
  uint32_t uid = 0;
};

class Diag {
 public:
  Diag() { fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }
  ~Diag() {
    if (fd_ >= 0) ::close(fd_);
  }
  Diag(const Diag&) = delete;
  Diag& operator=(const Diag&) = delete;

  // The TCP socket of exactly this four-tuple.
  std::optional<Owner> tcp(const FlowEnd& local, const FlowEnd& remote) {
    inet_diag_req_v2 req = request(IPPROTO_TCP, local.family);
    req.idiag_states = ~0u;
    fill(req.id, local, remote);
    std::optional<Owner> found;
    ask(req, false, [&](const inet_diag_msg& m) {
      found = Owner{m.idiag_inode, m.idiag_uid};
      return true;
    });
    return found;
  }

  // The UDP socket that receives at local: bound to that address and port,
  // or to the port on the any-address; a connected one to remote first.
  std::optional<Owner> udp(const FlowEnd& local, const FlowEnd& remote) {
    inet_diag_req_v2 req = request(IPPROTO_UDP, local.family);
    req.idiag_states = ~0u;
    int best = 0;
    std::optional<Owner> found;
    size_t n = local.family == AF_INET ? 4 : 16;
    ask(req, true, [&](const inet_diag_msg& m) {
      if (m.id.idiag_sport != local.port) return false;
      const auto* src = reinterpret_cast<const uint8_t*>(m.id.idiag_src);
      const auto* dst = reinterpret_cast<const uint8_t*>(m.id.idiag_dst);
      bool exact = std::memcmp(src, local.addr.data(), n) == 0;
      if (!exact && !anyAddress(local, src)) return false;
      bool connected = m.id.idiag_dport != 0;
      if (connected &&
          (m.id.idiag_dport != remote.port || std::memcmp(dst, remote.addr.data(), n) != 0)) {
        return false;
      }
      int score = (connected ? 2 : 0) + (exact ? 1 : 0) + 1;
      if (score > best) {
        best = score;
        found = Owner{m.idiag_inode, m.idiag_uid};
      }
      return false;
    });
    return found;
  }

 private:
  static inet_diag_req_v2 request(int proto, int family) {
    inet_diag_req_v2 req{};
    req.sdiag_family = static_cast<uint8_t>(family);
    req.sdiag_protocol = static_cast<uint8_t>(proto);
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return req;
  }

  static void fill(inet_diag_sockid& id, const FlowEnd& local, const FlowEnd& remote) {
    size_t n = local.family == AF_INET ? 4 : 16;
    id.idiag_sport = local.port;
    id.idiag_dport = remote.port;
    std::memcpy(id.idiag_src, local.addr.data(), n);
    std::memcpy(id.idiag_dst, remote.addr.data(), n);
  }

  // Sends the request and hands each answer to take until it returns true,
  // the answers end, or anything goes wrong (which only means "not found").
  template <typename F>
  void ask(const inet_diag_req_v2& req, bool dump, F&& take) {
    if (fd_ < 0) return;
    struct {
      nlmsghdr h;
      inet_diag_req_v2 r;
    } msg{};
    msg.h.nlmsg_len = sizeof msg;
    msg.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.h.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    msg.h.nlmsg_seq = ++seq_;
    msg.r = req;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
        0) {
      return;
    }
    std::vector<char> buf(1 << 16);
    size_t total = 0;
    bool done = false, stop = false;
    while (!done) {
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, 2000);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      total += static_cast<size_t>(got);
      if (total > kDumpLimit) return;
      size_t len = static_cast<size_t>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          continue;
        inet_diag_msg m;
        std::memcpy(&m, NLMSG_DATA(h), sizeof m);
        if (!stop && take(m)) stop = true;
        if (!dump) done = true;
      }
    }
  }

  int fd_ = -1;
  uint32_t seq_ = 0;
};

// Whether the process holds a descriptor for the socket with this inode.
bool holds(const std::string& pidDir, const std::string& wanted) {
  std::string fdDir = pidDir + "/fd";
  DIR* d = ::opendir(fdDir.c_str());
  if (!d) return false;
  bool found = false;
  char link[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, link, sizeof link);
    if (n > 0 && static_cast<size_t>(n) == wanted.size() && wanted.compare(0, n, link, n) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::optional<std::string> executable(const std::string& pidDir) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink((pidDir + "/exe").c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  // A program replaced on disk while it runs (an update) is still itself.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted))
    buf.resize(buf.size() - kDeleted.size());
  return buf;
}

// Which process holds a flow's socket. Not safe to share between threads:
// the cache that calls it holds its lock.
class Owners {
 public:
  std::optional<std::string> find(int proto, const FlowEnd& local, const FlowEnd& remote) {
    if (auto owner = lookup(proto, local, remote); owner && owner->inode != 0) return owns(*owner);
    return std::nullopt;
  }

 private:
  std::optional<Owner> lookup(int proto, const FlowEnd& local, const FlowEnd& remote) {
    Diag diag;
    auto one = [&](const FlowEnd& l, const FlowEnd& r) {
      return proto == IPPROTO_TCP ? diag.tcp(l, r) : diag.udp(l, r);
    };
    if (auto o = one(local, remote)) return o;
    // An IPv6 socket that also speaks IPv4 holds IPv4 flows under mapped
    // addresses.
    if (local.family == AF_INET) {
      Diag diag6;
      FlowEnd l = MappedToV6(local), r = MappedToV6(remote);
      return proto == IPPROTO_TCP ? diag6.tcp(l, r) : diag6.udp(l, r);
    }
    return std::nullopt;
  }

  // The executable of the process that holds the socket: the owners of the
  // last answers first, since flows come in bursts from one program, then
  // the processes of the socket's user, then (a program that changed its
  // user after making the socket) all others.
  std::optional<std::string> owns(const Owner& o) {
    std::string wanted = "socket:[" + std::to_string(o.inode) + "]";
    for (pid_t pid : recent_) {
      std::string dir = "/proc/" + std::to_string(pid);
      if (holds(dir, wanted)) return executable(dir);
    }
    for (bool sameUser : {true, false}) {
      if (auto exe = scan(wanted, o.uid, sameUser)) return exe;
    }
    return std::nullopt;
  }

  std::optional<std::string> scan(const std::string& wanted, uint32_t uid, bool sameUser) {
    DIR* d = ::opendir("/proc");
    if (!d) return std::nullopt;
    std::optional<std::string> exe;
    while (dirent* e = ::readdir(d)) {
      pid_t pid = 0;
      const char* end = e->d_name + std::strlen(e->d_name);
      auto [p, ec] = std::from_chars(e->d_name, end, pid);
      if (ec != std::errc() || p != end || pid <= 0) continue;
      if (std::find(recent_.begin(), recent_.end(), pid) != recent_.end()) continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || (st.st_uid == uid) != sameUser) continue;
      std::string dir = "/proc/" + std::to_string(pid);
      if (!holds(dir, wanted)) continue;
      exe = executable(dir);
      recent_.push_front(pid);
      if (recent_.size() > kRecentOwners) recent_.pop_back();
      break;
    }
    ::closedir(d);
    return exe;
  }

  std::deque<pid_t> recent_;
};

}  // namespace

std::optional<std::string> FindProgram(int ip_proto, const sockaddr_storage& local,
                                       const sockaddr_storage& remote) {
  static Owners owners;
  static ProgramCache cache(
      [](int proto, const FlowEnd& l, const FlowEnd& r) { return owners.find(proto, l, r); });
  return cache.Find(ip_proto, local, remote);
}

}  // namespace stavel::core
