// The IP helper seam on Linux: rtnetlink for links, addresses and routes, and
// systemd-resolved (through busctl) for an interface's DNS servers.
//
// How the Windows notions map:
// - LUID: the interface index.
// - The adapter GUID: the TUN device named "ov" + hex of the GUID's first four
//   bytes (what LinuxName gives for the adapter's name).
// - IP row: the link. Connected is "up with carrier" (IFF_UP and IFF_RUNNING);
//   the MTU is the link's MTU for both families; the IPv6 row exists while
//   IPv6 is enabled on the link. Linux has no interface metric: a route's
//   priority is its whole cost, so the row reads metric 0 and writing another
//   metric fails.
// - Alias: the interface name, which is also what SO_BINDTODEVICE takes.
// - Routes: those of the main table. An interface's own routes are its
//   non-kernel unicast routes there; the kernel's routes for the interface's
//   own prefixes come and go with the addresses and stay.
// - DNS: per-link servers of systemd-resolved when it runs in this network
//   namespace, the adapter's link also taking every name (routing domain
//   "~." and the default route for lookups). Without it there is one list for
//   the whole system, /etc/resolv.conf, which names the adapter's server for
//   as long as the connection lasts (resolvconf_linux.h); the physical
//   interface's servers are read from the original.
//
// Every call opens its own netlink socket, so the helper is stateless and
// works in whichever network namespace the calling thread is in.
#include "internal/netcfg/iphlp_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>

#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/netcfg/iphlp.h"
#include "internal/netcfg/resolvconf_linux.h"

namespace stavel::netcfg {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

// The kernel's errno behind a refused netlink request.
struct Errno {
  int value;
};
bool isErrno(const base::Error& e, int value) {
  const Errno* n = base::As<Errno>(e);
  return n && n->value == value;
}

// ---- netlink --------------------------------------------------------------

// A request under construction: header, fixed part, attributes.
class Msg {
 public:
  Msg(uint16_t type, uint16_t flags) {
    buf_.resize(NLMSG_HDRLEN);
    hdr()->nlmsg_type = type;
    hdr()->nlmsg_flags = flags;
  }
  template <typename T>
  void fixed(const T& v) {
    put(&v, sizeof v);
  }
  void attr(uint16_t type, const void* data, size_t len) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    put(&a, sizeof a);
    put(data, len);
  }
  void attr32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
  // A whole payload as it came in a dump (fixed part and attributes).
  void raw(std::string_view payload) { put(payload.data(), payload.size()); }
  std::string finish(uint32_t seq) {
    hdr()->nlmsg_len = static_cast<uint32_t>(buf_.size());
    hdr()->nlmsg_seq = seq;
    return buf_;
  }

 private:
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  void put(const void* p, size_t n) {
    buf_.append(static_cast<const char*>(p), n);
    buf_.resize(NLMSG_ALIGN(buf_.size()));
  }
  std::string buf_;
};

// One reply message: its header and payload.
struct Reply {
  uint16_t type;
  std::string payload;  // after the header
  template <typename T>
  const T* fixed() const {
    return payload.size() >= sizeof(T) ? reinterpret_cast<const T*>(payload.data()) : nullptr;
  }
};

// The attributes after a fixed part of size `skip`, by type (last wins).
struct Attrs {
  std::vector<std::string_view> byType;
  Attrs(std::string_view payload, size_t skip) {
    if (payload.size() < NLMSG_ALIGN(skip)) return;
    payload.remove_prefix(NLMSG_ALIGN(skip));
    while (payload.size() >= sizeof(rtattr)) {
      rtattr a;
      std::memcpy(&a, payload.data(), sizeof a);
      if (a.rta_len < sizeof(rtattr) || a.rta_len > payload.size()) break;
      uint16_t t = a.rta_type & NLA_TYPE_MASK;
      if (t >= byType.size()) byType.resize(t + 1);
      byType[t] = payload.substr(RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
      payload.remove_prefix(std::min<size_t>(RTA_ALIGN(a.rta_len), payload.size()));
    }
  }
  std::optional<std::string_view> get(uint16_t t) const {
    if (t < byType.size() && byType[t].data() != nullptr) return byType[t];
    return std::nullopt;
  }
  std::optional<uint32_t> u32(uint16_t t) const {
    auto v = get(t);
    if (!v || v->size() < 4) return std::nullopt;
    uint32_t x;
    std::memcpy(&x, v->data(), 4);
    return x;
  }
};

class Netlink {
 public:
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Error open() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return base::Errorf("netlink socket: %s", errnoText(errno));
    int one = 1;
    // The kernel's own explanation of a refusal reads better than errno alone.
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      return base::Errorf("netlink bind: %s", errnoText(errno));
    }
    return {};
  }

  // Sends one request and gathers its replies: every message of a dump up to
  // NLMSG_DONE, or up to the acknowledgement. A refusal is the error.
  base::Result<std::vector<Reply>> call(Msg msg) {
    std::string req = msg.finish(++seq_);
    // NLM_F_DUMP's bits mean other things on requests that change (REPLACE,
    // EXCL), so only a GET asks for a dump.
    const auto* rh = reinterpret_cast<const nlmsghdr*>(req.data());
    bool dump = (rh->nlmsg_type & 3) == 2 && (rh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      return base::Unexpected(base::Errorf("netlink send: %s", errnoText(errno)));
    }
    std::vector<Reply> out;
    std::string buf(1 << 16, '\0');
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, 5000);
      if (n == 0) return base::Unexpected(base::Error::New("netlink: no answer from the kernel"));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::Errorf("netlink poll: %s", errnoText(errno)));
      }
      ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::Errorf("netlink receive: %s", errnoText(errno)));
      }
      size_t len = static_cast<size_t>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq_) continue;
        std::string_view payload(static_cast<const char*>(NLMSG_DATA(h)),
                                 h->nlmsg_len - NLMSG_HDRLEN);
        if (h->nlmsg_type == NLMSG_DONE) return out;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (payload.size() < sizeof(nlmsgerr)) {
            return base::Unexpected(base::Error::New("netlink: short error message"));
          }
          nlmsgerr e;
          std::memcpy(&e, payload.data(), sizeof e);
          if (e.error == 0) {
            if (!dump) return out;
            continue;
          }
          return base::Unexpected(
              base::Error::WithPayload(refusal(*h, payload, -e.error), Errno{-e.error}));
        }
        out.push_back(Reply{h->nlmsg_type, std::string(payload)});
        if (!dump) return out;
      }
    }
  }

 private:
  static std::string refusal(const nlmsghdr& h, std::string_view payload, int err) {
    std::string text = errnoText(err);
    if (!(h.nlmsg_flags & NLM_F_ACK_TLVS)) return text;
    size_t skip = sizeof(nlmsgerr);
    if (!(h.nlmsg_flags & NLM_F_CAPPED)) {
      nlmsgerr e;
      std::memcpy(&e, payload.data(), sizeof e);
      skip = sizeof(int) + e.msg.nlmsg_len;
    }
    if (skip > payload.size()) return text;
    Attrs a(payload.substr(skip), 0);
    if (auto m = a.get(NLMSGERR_ATTR_MSG)) {
      std::string msg(m->data(), strnlen(m->data(), m->size()));
      if (!msg.empty()) text += " (" + msg + ")";
    }
    return text;
  }

  int fd_ = -1;
  uint32_t seq_ = 0;
};

base::Result<std::vector<Reply>> rtnl(Msg msg) {
  Netlink nl;
  if (auto e = nl.open()) return base::Unexpected(e);
  return nl.call(std::move(msg));
}

int afOf(Family f) { return f == Family::IPv4 ? AF_INET : AF_INET6; }

// The address bytes of text in family f.
base::Result<std::string> addrBytes(Family f, const std::string& text) {
  unsigned char b[16];
  if (inet_pton(afOf(f), text.c_str(), b) != 1) {
    return base::Unexpected(base::Errorf("%q is no %s address", text, FamilyName(f)));
  }
  return std::string(reinterpret_cast<char*>(b), f == Family::IPv4 ? 4 : 16);
}

std::string addrText(int af, std::string_view bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if ((af == AF_INET && bytes.size() == 4) || (af == AF_INET6 && bytes.size() == 16)) {
    inet_ntop(af, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

// ---- links ----------------------------------------------------------------

struct Link {
  unsigned flags = 0;
  uint32_t mtu = 0;
  std::string name;
};

base::Result<Link> getLink(LUID luid) {
  if (luid == 0 || luid > INT32_MAX) {
    return base::Unexpected(base::Errorf("interface %d: %s", luid, errnoText(ENODEV)));
  }
  Msg m(RTM_GETLINK, NLM_F_REQUEST);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(luid);
  m.fixed(ifi);
  m.attr32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  auto r = rtnl(std::move(m));
  if (!r) return base::Unexpected(base::Errorf("interface %d: %w", luid, r.error()));
  for (const Reply& rep : *r) {
    const auto* info = rep.fixed<ifinfomsg>();
    if (rep.type != RTM_NEWLINK || !info) continue;
    Attrs a(rep.payload, sizeof(ifinfomsg));
    Link l;
    l.flags = info->ifi_flags;
    l.mtu = a.u32(IFLA_MTU).value_or(0);
    if (auto n = a.get(IFLA_IFNAME)) l.name.assign(n->data(), strnlen(n->data(), n->size()));
    return l;
  }
  return base::Unexpected(base::Errorf("interface %d: %s", luid, errnoText(ENODEV)));
}

base::Error setLink(LUID luid, unsigned flags, unsigned change, std::optional<uint32_t> mtu) {
  Msg m(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(luid);
  ifi.ifi_flags = flags;
  ifi.ifi_change = change;
  m.fixed(ifi);
  if (mtu) m.attr32(IFLA_MTU, *mtu);
  auto r = rtnl(std::move(m));
  if (!r) return r.error();
  return {};
}

// IPv6 is there for a link while its IPv6 configuration exists and is not
// switched off (system-wide or for the link).
// Neither comes back for the link (its switch was set when it was made), so
// both are ErrNoIPv6.
base::Error ipv6Enabled(const std::string& name) {
  std::string path = "/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6";
  auto v = base::ReadFile(path, 64);
  if (!v) return base::Errorf("IPv6 is not available on %s: %w", name, ErrNoIPv6);
  if (base::TrimSpace(*v) != "0")
    return base::Errorf("IPv6 is disabled on %s: %w", name, ErrNoIPv6);
  return {};
}

// ---- systemd-resolved -----------------------------------------------------

// Runs argv (no shell) and gives its standard output; a failure carries its
// standard error. busctl's own time-out bounds the call.
base::Result<std::string> run(const std::vector<std::string>& argv) {
  auto r = base::Capture(base::Context::Background(), argv);
  if (!r) return base::Unexpected(r.error());
  if (!r->status.Success()) {
    std::string why(base::TrimSpace(r->err));
    if (why.empty()) why = r->status.String();
    return base::Unexpected(base::Errorf("%s: %s", argv[0], why));
  }
  return std::move(r->out);
}

// systemd-resolved only knows the links of the network namespace it runs in,
// which is the one of process 1; from any other namespace its link numbers
// would name other interfaces.
bool resolvedHere() {
  struct stat st;
  if (::stat("/run/systemd/resolve/io.systemd.Resolve", &st) != 0 &&
      ::stat("/run/systemd/resolve/resolv.conf", &st) != 0) {
    return false;
  }
  char self[64] = {}, init[64] = {};
  if (::readlink("/proc/thread-self/ns/net", self, sizeof self - 1) < 0) return false;
  if (::readlink("/proc/1/ns/net", init, sizeof init - 1) < 0) return errno == EACCES;
  return std::strcmp(self, init) == 0;
}

base::Result<std::vector<std::string>> resolvedDNS(LUID luid) {
  std::vector<std::string> argv = {"busctl",
                                   "--system",
                                   "--timeout=5",
                                   "get-property",
                                   "org.freedesktop.resolve1",
                                   "/org/freedesktop/resolve1",
                                   "org.freedesktop.resolve1.Manager",
                                   "DNS"};
  auto out = run(argv);
  if (!out) return base::Unexpected(out.error());
  auto servers = ParseResolvedDNS(*out);
  if (!servers) return base::Unexpected(servers.error());
  std::vector<std::string> link, global;
  for (const auto& [index, addr] : *servers) {
    if (index == static_cast<int>(luid)) link.push_back(addr);
    if (index == 0) global.push_back(addr);
  }
  // A link without servers of its own resolves through the global ones.
  return link.empty() ? global : link;
}

// The system's servers as they were before the connection pointed the file
// at the adapter.
base::Result<std::vector<std::string>> resolvConfDNS() {
  auto text = SystemResolvConf().Original();
  if (!text) return base::Unexpected(text.error());
  return Nameservers(*text);
}

constexpr uint32_t kIPv6DefaultMetric = 1024;  // IP6_RT_PRIO_USER

// ---- the refusing stand-ins -------------------------------------------------
//
// An `unreachable` route beside the adapter's in the main table would also
// catch the core's own sockets: a lookup bound to the physical interface
// that meets a refusing route is taken as "on link" by the kernel and loses
// its gateway. So the stand-ins live in a table of their own, behind two
// rules just ahead of the main table's:
//   kRulePref:     the main table without its default routes, where the
//                  adapter's two halves (and the local networks) are found
//                  while the adapter exists;
//   kRulePref + 1: every socket not marked kMark: the stand-ins, which
//                  refuse.
// The core's sockets carry kMark and go on to the main table's default
// route. Rules and table outlive the service, so a crashed one still fails
// closed until its next start removes them.
constexpr uint32_t kRefuseTable = 0x4f56;
constexpr uint32_t kRulePref = 0x4f56;
constexpr uint32_t kMark = 0x4f56;

bool ourRule(const Reply& r) {
  const auto* h = r.fixed<fib_rule_hdr>();
  if (r.type != RTM_NEWRULE || !h) return false;
  Attrs a(r.payload, sizeof(fib_rule_hdr));
  auto pref = a.u32(FRA_PRIORITY);
  return pref && (*pref == kRulePref || *pref == kRulePref + 1);
}

bool ourRoute(const Reply& r) {
  const auto* rtm = r.fixed<rtmsg>();
  if (r.type != RTM_NEWROUTE || !rtm) return false;
  Attrs a(r.payload, sizeof(rtmsg));
  return a.u32(RTA_TABLE).value_or(rtm->rtm_table) == kRefuseTable;
}

// Sends a dumped message back as a deletion, as `ip rule flush` does.
base::Error echoDelete(const Reply& r, uint16_t type) {
  Msg del(type, NLM_F_REQUEST | NLM_F_ACK);
  del.raw(r.payload);
  auto res = rtnl(std::move(del));
  if (!res && !isErrno(res.error(), ENOENT) && !isErrno(res.error(), ESRCH)) return res.error();
  return {};
}

base::Result<std::vector<Reply>> dump(uint16_t type, int af) {
  Msg m(type, NLM_F_REQUEST | NLM_F_DUMP);
  if (type == RTM_GETRULE) {
    fib_rule_hdr h{};
    h.family = static_cast<unsigned char>(af);
    m.fixed(h);
  } else {
    rtmsg q{};
    q.rtm_family = static_cast<unsigned char>(af);
    m.fixed(q);
  }
  return rtnl(std::move(m));
}

base::Error addRule(int af, uint32_t pref, uint32_t table, bool refusing) {
  Msg m(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  fib_rule_hdr h{};
  h.family = static_cast<unsigned char>(af);
  h.action = FR_ACT_TO_TBL;
  h.table = table == RT_TABLE_MAIN ? RT_TABLE_MAIN : RT_TABLE_UNSPEC;
  if (refusing) h.flags = FIB_RULE_INVERT;
  m.fixed(h);
  m.attr32(FRA_PRIORITY, pref);
  m.attr32(FRA_TABLE, table);
  if (refusing) {
    m.attr32(FRA_FWMARK, kMark);
    m.attr32(FRA_FWMASK, 0xffffffff);
  } else {
    m.attr32(FRA_SUPPRESS_PREFIXLEN, 0);
  }
  auto r = rtnl(std::move(m));
  if (!r) return base::Errorf("rule %d: %w", pref, r.error());
  return {};
}

base::Error setRefusals(Family f, const std::vector<Prefix>& prefixes) {
  const int af = afOf(f);
  struct Want {
    std::string dst;
    int len;
    bool present = false;
  };
  std::vector<Want> want;
  for (const Prefix& p : prefixes) {
    auto b = addrBytes(f, p.Address);
    if (!b) return b.error();
    want.push_back({*b, p.Length});
  }
  auto rules = dump(RTM_GETRULE, af);
  if (!rules) {
    // No such family here at all: nothing can go around the tunnel by it.
    if (isErrno(rules.error(), EAFNOSUPPORT)) return {};
    return base::Errorf("list rules: %w", rules.error());
  }
  auto routes = dump(RTM_GETROUTE, af);
  if (!routes) return base::Errorf("list routes: %w", routes.error());

  // The table: the wanted stand-ins first, then away with the rest, so that
  // a repeated call never leaves a moment without them.
  std::vector<const Reply*> extra;
  for (const Reply& r : *routes) {
    if (!ourRoute(r)) continue;
    const auto* rtm = r.fixed<rtmsg>();
    Attrs a(r.payload, sizeof(rtmsg));
    std::string dst(a.get(RTA_DST).value_or(std::string_view()));
    dst.resize(f == Family::IPv4 ? 4 : 16, '\0');
    auto w = std::find_if(want.begin(), want.end(), [&](const Want& w) {
      return !w.present && w.dst == dst && w.len == rtm->rtm_dst_len;
    });
    if (w != want.end() && rtm->rtm_type == RTN_UNREACHABLE) {
      w->present = true;
    } else {
      extra.push_back(&r);
    }
  }
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].present) continue;
    Msg add(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
    rtmsg rtm{};
    rtm.rtm_family = static_cast<unsigned char>(af);
    rtm.rtm_dst_len = static_cast<unsigned char>(want[i].len);
    rtm.rtm_table = RT_TABLE_UNSPEC;
    rtm.rtm_protocol = RTPROT_STATIC;
    rtm.rtm_scope = RT_SCOPE_UNIVERSE;
    rtm.rtm_type = RTN_UNREACHABLE;
    add.fixed(rtm);
    add.attr(RTA_DST, want[i].dst.data(), want[i].dst.size());
    add.attr32(RTA_TABLE, kRefuseTable);
    auto r = rtnl(std::move(add));
    if (!r && !isErrno(r.error(), EEXIST))
      return base::Errorf("add %s/%d: %w", prefixes[i].Address, prefixes[i].Length, r.error());
  }
  for (const Reply* r : extra) {
    if (auto e = echoDelete(*r, RTM_DELROUTE)) return base::Errorf("remove a stand-in: %w", e);
  }

  // The rules: kept while both are in place as wanted, else made anew.
  int found = 0;
  for (const Reply& r : *rules) found += ourRule(r) ? 1 : 0;
  bool keep = !want.empty() && found == 2;
  if (!keep) {
    for (const Reply& r : *rules) {
      if (!ourRule(r)) continue;
      if (auto e = echoDelete(r, RTM_DELRULE)) return base::Errorf("remove a rule: %w", e);
    }
  }
  if (!want.empty() && !keep) {
    if (auto e = addRule(af, kRulePref, RT_TABLE_MAIN, false)) return e;
    if (auto e = addRule(af, kRulePref + 1, kRefuseTable, true)) return e;
  }
  return {};
}

// ---- the helper -----------------------------------------------------------

class LinuxIPHelper final : public IPHelper {
 public:
  base::Result<LUID> GUIDToLUID(const GUID& guid) override {
    std::string name =
        "ov" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(guid.data()), 4));
    unsigned idx = ::if_nametoindex(name.c_str());
    if (idx == 0) {
      int e = errno;
      if (e == ENODEV || e == ENXIO || e == 0)
        return base::Unexpected(base::Errorf("no interface %s", name));
      return base::Unexpected(base::Errorf("interface %s: %s", name, errnoText(e)));
    }
    return LUID(idx);
  }

  base::Result<IPRow> GetIPInterface(LUID luid, Family f) override {
    auto l = getLink(luid);
    if (!l) return base::Unexpected(l.error());
    if (f == Family::IPv6) {
      if (auto e = ipv6Enabled(l->name)) return base::Unexpected(e);
    }
    IPRow row;
    row.Connected = (l->flags & IFF_UP) && (l->flags & IFF_RUNNING);
    row.MTU = l->mtu;
    return row;
  }

  base::Error SetIPInterface(LUID luid, Family, const IPRow& row) override {
    if (row.AutoMetric || row.Metric != 0) {
      return base::Error::New(
          "Linux has no interface metric; only metric 0 without automatic metric can be set");
    }
    auto l = getLink(luid);
    if (!l) return l.error();
    if (row.MTU == 0 || row.MTU == l->mtu) return {};
    return setLink(luid, 0, 0, row.MTU);
  }

  base::Result<std::string> Alias(LUID luid) override {
    auto l = getLink(luid);
    if (!l) return base::Unexpected(l.error());
    return l->name;
  }

  base::Error SetAddresses(LUID luid, Family f, const std::vector<Prefix>& addrs) override {
    // A new TUN device starts down, where the Windows adapter starts up; the
    // kernel takes no routes over a link that is down.
    if (auto e = setLink(luid, IFF_UP, IFF_UP, std::nullopt)) {
      return base::Errorf("bring interface up: %w", e);
    }
    std::vector<std::pair<std::string, int>> want;
    for (const Prefix& p : addrs) {
      auto b = addrBytes(f, p.Address);
      if (!b) return b.error();
      want.emplace_back(*b, p.Length);
    }

    Msg dump(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
    ifaddrmsg q{};
    q.ifa_family = static_cast<unsigned char>(afOf(f));
    dump.fixed(q);
    auto have = rtnl(std::move(dump));
    if (!have) return base::Errorf("list: %w", have.error());
    for (const Reply& r : *have) {
      const auto* ifa = r.fixed<ifaddrmsg>();
      if (r.type != RTM_NEWADDR || !ifa || ifa->ifa_index != luid || ifa->ifa_family != afOf(f)) {
        continue;
      }
      Attrs a(r.payload, sizeof(ifaddrmsg));
      auto local = a.get(IFA_LOCAL);
      if (!local) local = a.get(IFA_ADDRESS);
      if (!local) continue;
      bool wanted = std::any_of(want.begin(), want.end(), [&](const auto& w) {
        return w.first == *local && w.second == ifa->ifa_prefixlen;
      });
      if (wanted) continue;
      // The dumped message names the address exactly as the kernel keys it.
      Msg del(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK);
      del.fixed(*ifa);
      if (auto v = a.get(IFA_LOCAL)) del.attr(IFA_LOCAL, v->data(), v->size());
      if (auto v = a.get(IFA_ADDRESS)) del.attr(IFA_ADDRESS, v->data(), v->size());
      auto r2 = rtnl(std::move(del));
      if (!r2 && !isErrno(r2.error(), EADDRNOTAVAIL)) {
        return base::Errorf("remove %s/%d: %w", addrText(afOf(f), *local), ifa->ifa_prefixlen,
                            r2.error());
      }
    }

    for (size_t i = 0; i < want.size(); ++i) {
      Msg add(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE);
      ifaddrmsg ifa{};
      ifa.ifa_family = static_cast<unsigned char>(afOf(f));
      ifa.ifa_prefixlen = static_cast<unsigned char>(want[i].second);
      ifa.ifa_scope = RT_SCOPE_UNIVERSE;
      ifa.ifa_index = static_cast<unsigned>(luid);
      // Usable at once, as on Windows: there is no one else on a TUN link.
      if (f == Family::IPv6) ifa.ifa_flags = IFA_F_NODAD;
      add.fixed(ifa);
      if (f == Family::IPv4) add.attr(IFA_LOCAL, want[i].first.data(), want[i].first.size());
      add.attr(IFA_ADDRESS, want[i].first.data(), want[i].first.size());
      if (f == Family::IPv6) add.attr32(IFA_FLAGS, IFA_F_NODAD);
      auto r = rtnl(std::move(add));
      if (!r) return base::Errorf("add %s/%d: %w", addrs[i].Address, addrs[i].Length, r.error());
    }
    return {};
  }

  base::Error SetRoutes(LUID luid, Family f, const std::vector<RouteEntry>& routes) override {
    struct Want {
      std::string dst;
      int len;
      uint32_t metric;
      bool present = false;
    };
    std::vector<Want> want;
    for (const RouteEntry& r : routes) {
      auto b = addrBytes(f, r.Destination.Address);
      if (!b) return b.error();
      // IPv6 has no route metric 0: the kernel gives such routes its user
      // default, so that is the metric to look for.
      uint32_t metric = f == Family::IPv6 && r.Metric == 0 ? kIPv6DefaultMetric : r.Metric;
      want.push_back({*b, r.Destination.Length, metric});
    }

    auto have = dumpRoutes(f);
    if (!have) return base::Errorf("list: %w", have.error());
    for (const Reply& r : *have) {
      const auto* rtm = r.fixed<rtmsg>();
      Attrs a(r.payload, sizeof(rtmsg));
      if (!ownRoute(rtm, a, luid)) continue;
      std::string dst(a.get(RTA_DST).value_or(std::string_view()));
      dst.resize(f == Family::IPv4 ? 4 : 16, '\0');
      uint32_t metric = a.u32(RTA_PRIORITY).value_or(0);
      auto w = std::find_if(want.begin(), want.end(), [&](const Want& w) {
        return !w.present && w.dst == dst && w.len == rtm->rtm_dst_len && w.metric == metric;
      });
      if (w != want.end()) {
        w->present = true;
        continue;
      }
      Msg del(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK);
      del.fixed(*rtm);
      if (auto v = a.get(RTA_DST)) del.attr(RTA_DST, v->data(), v->size());
      del.attr32(RTA_OIF, static_cast<uint32_t>(luid));
      del.attr32(RTA_PRIORITY, metric);
      if (auto v = a.get(RTA_GATEWAY)) del.attr(RTA_GATEWAY, v->data(), v->size());
      if (auto v = a.get(RTA_TABLE)) del.attr(RTA_TABLE, v->data(), v->size());
      auto r2 = rtnl(std::move(del));
      if (!r2 && !isErrno(r2.error(), ESRCH)) {
        return base::Errorf("remove %s/%d: %w", addrText(afOf(f), dst), rtm->rtm_dst_len,
                            r2.error());
      }
    }

    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i].present) continue;
      // Neither replace nor refuse a route of the same destination on another
      // interface: both stay, as they would on Windows.
      Msg add(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
      rtmsg rtm{};
      rtm.rtm_family = static_cast<unsigned char>(afOf(f));
      rtm.rtm_dst_len = static_cast<unsigned char>(want[i].len);
      rtm.rtm_table = RT_TABLE_MAIN;
      rtm.rtm_protocol = RTPROT_STATIC;
      rtm.rtm_scope = f == Family::IPv4 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
      rtm.rtm_type = RTN_UNICAST;
      add.fixed(rtm);
      add.attr(RTA_DST, want[i].dst.data(), want[i].dst.size());
      add.attr32(RTA_OIF, static_cast<uint32_t>(luid));
      add.attr32(RTA_PRIORITY, want[i].metric);
      auto r = rtnl(std::move(add));
      if (!r) {
        return base::Errorf("add %s/%d: %w", routes[i].Destination.Address,
                            routes[i].Destination.Length, r.error());
      }
    }
    return {};
  }

  base::Result<std::vector<Route4>> IPv4Routes() override {
    auto have = dumpRoutes(Family::IPv4);
    if (!have) return base::Unexpected(have.error());
    std::vector<Route4> out;
    for (const Reply& r : *have) {
      const auto* rtm = r.fixed<rtmsg>();
      if (r.type != RTM_NEWROUTE || !rtm || rtm->rtm_type != RTN_UNICAST) continue;
      Attrs a(r.payload, sizeof(rtmsg));
      if (a.u32(RTA_TABLE).value_or(rtm->rtm_table) != RT_TABLE_MAIN) continue;
      uint32_t metric = a.u32(RTA_PRIORITY).value_or(0);
      if (auto oif = a.u32(RTA_OIF)) {
        out.push_back({*oif, rtm->rtm_dst_len, metric});
      } else if (auto mp = a.get(RTA_MULTIPATH)) {
        // A route over several next hops counts once per interface.
        std::string_view rest = *mp;
        while (rest.size() >= sizeof(rtnexthop)) {
          rtnexthop nh;
          std::memcpy(&nh, rest.data(), sizeof nh);
          if (nh.rtnh_len < sizeof nh || nh.rtnh_len > rest.size()) break;
          out.push_back({static_cast<LUID>(nh.rtnh_ifindex), rtm->rtm_dst_len, metric});
          rest.remove_prefix(std::min<size_t>(RTNH_ALIGN(nh.rtnh_len), rest.size()));
        }
      }
    }
    return out;
  }

  base::Result<std::vector<std::string>> DNSServers(LUID luid) override {
    if (resolvedHere()) {
      if (auto s = resolvedDNS(luid)) return s;
    }
    // Without resolved the system has one list for all interfaces.
    return resolvConfDNS();
  }

  base::Error SetDNS(LUID luid, Family f, const std::vector<std::string>& servers) override {
    for (const std::string& s : servers) {
      if (auto b = addrBytes(f, s); !b) return b.error();
    }
    if (!resolvedHere()) return SystemResolvConf().Point(servers);
    auto calls = ResolvedLinkCommands(static_cast<int>(luid), afOf(f), servers);
    if (!calls) return calls.error();
    for (const auto& argv : *calls) {
      if (auto r = run(argv); !r) return r.error();
    }
    return {};
  }

  base::Error RestoreDNS() override {
    // resolved forgets a link's settings with the link; the file stays.
    return SystemResolvConf().Restore();
  }

  base::Error SetRefusals(Family f, const std::vector<Prefix>& prefixes) override {
    return setRefusals(f, prefixes);
  }

  int Mark() override { return static_cast<int>(kMark); }

 private:
  static base::Result<std::vector<Reply>> dumpRoutes(Family f) {
    Msg m(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
    rtmsg q{};
    q.rtm_family = static_cast<unsigned char>(afOf(f));
    m.fixed(q);
    return rtnl(std::move(m));
  }

  // The interface's own routes: unicast routes of the main table over it
  // that the kernel did not derive from an address.
  static bool ownRoute(const rtmsg* rtm, const Attrs& a, LUID luid) {
    if (!rtm || rtm->rtm_type != RTN_UNICAST || rtm->rtm_protocol == RTPROT_KERNEL) return false;
    if (rtm->rtm_flags & RTM_F_CLONED) return false;
    if (a.u32(RTA_TABLE).value_or(rtm->rtm_table) != RT_TABLE_MAIN) return false;
    return a.u32(RTA_OIF) == std::optional<uint32_t>(static_cast<uint32_t>(luid));
  }
};

}  // namespace

base::Result<std::vector<std::pair<int, std::string>>> ParseResolvedDNS(std::string_view text) {
  // busctl prints the signature, then the count, then per server its link
  // index, family, byte count and bytes: "a(iiay) 1 2 2 4 192 168 1 1".
  std::istringstream in{std::string(text)};
  std::string sig;
  long count = -1;
  if (!(in >> sig >> count) || sig != "a(iiay)" || count < 0) {
    return base::Unexpected(
        base::Errorf("resolved DNS: unexpected answer %q", base::TrimSpace(text)));
  }
  std::vector<std::pair<int, std::string>> out;
  for (long i = 0; i < count; ++i) {
    long index = 0, af = 0, len = 0;
    if (!(in >> index >> af >> len) || len < 0 || len > 16) {
      return base::Unexpected(
          base::Errorf("resolved DNS: unexpected answer %q", base::TrimSpace(text)));
    }
    std::string bytes;
    for (long j = 0; j < len; ++j) {
      int b = 0;
      if (!(in >> b) || b < 0 || b > 255) {
        return base::Unexpected(
            base::Errorf("resolved DNS: unexpected answer %q", base::TrimSpace(text)));
      }
      bytes.push_back(static_cast<char>(b));
    }
    std::string addr = addrText(static_cast<int>(af), bytes);
    if (!addr.empty()) out.emplace_back(static_cast<int>(index), addr);
  }
  return out;
}

base::Result<std::vector<std::vector<std::string>>> ResolvedLinkCommands(
    int link, int af, const std::vector<std::string>& servers) {
  const std::vector<std::string> manager = {"busctl",
                                            "--system",
                                            "--timeout=5",
                                            "call",
                                            "org.freedesktop.resolve1",
                                            "/org/freedesktop/resolve1",
                                            "org.freedesktop.resolve1.Manager"};
  std::string index = std::to_string(link);
  std::vector<std::string> dns = manager;
  dns.insert(dns.end(), {"SetLinkDNS", "ia(iay)", index, std::to_string(servers.size())});
  for (const std::string& s : servers) {
    auto b = addrBytes(af == AF_INET ? Family::IPv4 : Family::IPv6, s);
    if (!b) return base::Unexpected(b.error());
    dns.push_back(std::to_string(af));
    dns.push_back(std::to_string(b->size()));
    for (unsigned char c : *b) dns.push_back(std::to_string(c));
  }
  // "~." as a routing-only domain: every name may be asked on this link,
  // and the link is where lookups without a better match go.
  std::vector<std::string> domains = manager;
  domains.insert(domains.end(), {"SetLinkDomains", "ia(sb)", index, "1", ".", "true"});
  std::vector<std::string> route = manager;
  route.insert(route.end(), {"SetLinkDefaultRoute", "ib", index, "true"});
  return std::vector<std::vector<std::string>>{dns, domains, route};
}

IPHelper& SystemIPHelper() {
  static LinuxIPHelper h;
  return h;
}

}  // namespace stavel::netcfg
