#include "internal/netcfg/netcfg.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "internal/netcfg/adapter.h"
#include "internal/netcfg/iphlp.h"

namespace stavel::netcfg {

using namespace std::chrono_literals;

const base::Error ErrOffline = base::Error::Sentinel("no default route: the computer is offline");
const base::Error ErrNoLinkDNS = base::Error::Sentinel("systemd-resolved does not run here");
const base::Error ErrNoIPv6 = base::Error::Sentinel("IPv6 is off");

namespace {

constexpr auto kAdapterWait = 10s;
constexpr auto kIPv6Wait = 2s;
constexpr auto kPoll = 100ms;
constexpr uint32_t kMTU = 1500;

// The adapter's fixed addresses and split default routes. The physical
// interface keeps its own default route; the two halves win by being longer.
struct FamilySettings {
  Prefix address;
  std::vector<RouteEntry> routes;
};

const FamilySettings& settings(Family f) {
  static const FamilySettings v4{{"172.19.0.1", 30}, {{{"0.0.0.0", 1}, 0}, {{"128.0.0.0", 1}, 0}}};
  static const FamilySettings v6{{"fdfe:dcba:9876::1", 126}, {{{"::", 1}, 0}, {{"8000::", 1}, 0}}};
  return f == Family::IPv4 ? v4 : v6;
}

// A dotted-quad IPv4 address in its canonical form; nothing else parses (no
// leading zeros, no shortened forms, no IPv6 spellings of IPv4 addresses).
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 4) ++pos;
    size_t len = pos - start;
    if (len == 0 || len > 3 || (len > 1 && s[start] == '0')) return std::nullopt;
    unsigned v = 0;
    std::from_chars(s.data() + start, s.data() + pos, v);
    if (v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

class steadyClock final : public Clock {
 public:
  base::Clock::time_point Now() override { return base::Clock::now(); }
  base::Error Sleep(const base::Context& ctx, base::Clock::duration d) override {
    return ctx.Sleep(d);
  }
};

}  // namespace

const char* FamilyName(Family f) { return f == Family::IPv4 ? "IPv4" : "IPv6"; }

Clock& SystemClock() {
  static steadyClock c;
  return c;
}

std::vector<std::string> appendIPv4(std::vector<std::string> list,
                                    const std::vector<std::string>& addrs) {
  for (const std::string& a : addrs) {
    auto ip = parseIPv4(a);
    if (!ip || (*ip)[0] == 127 || *ip == std::array<uint8_t, 4>{0, 0, 0, 0}) continue;
    std::string text = std::to_string((*ip)[0]) + "." + std::to_string((*ip)[1]) + "." +
                       std::to_string((*ip)[2]) + "." + std::to_string((*ip)[3]);
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  }
  return list;
}

base::Result<LUID> Setup::tunLUID(const std::string& name) {
  return ip_.GUIDToLUID(AdapterGUID(name));
}

base::Error Setup::Up(const base::Context& ctx, const Config& cfg, base::Logger& log) {
  // The core creates the adapter on its own schedule after it has started.
  LUID luid = 0;
  auto deadline = clock_.Now() + kAdapterWait;
  for (;;) {
    base::Error err;
    if (auto l = tunLUID(cfg.Name)) {
      auto row = ip_.GetIPInterface(*l, Family::IPv4);
      if (row) {
        luid = *l;
        break;
      }
      err = row.error();
    } else {
      err = l.error();
    }
    if (clock_.Now() >= deadline) return base::Errorf("tun %s: %w", cfg.Name, err);
    if (auto e = clock_.Sleep(ctx, kPoll)) return base::Errorf("tun %s: %w", cfg.Name, e);
  }

  // The IPv6 side shows up a little after the adapter, or never when IPv6 is
  // off on the system; then the tunnel carries IPv4 only.
  std::vector<Family> families{Family::IPv4};
  deadline = clock_.Now() + kIPv6Wait;
  for (;;) {
    auto row = ip_.GetIPInterface(luid, Family::IPv6);
    if (row) {
      families.push_back(Family::IPv6);
      break;
    }
    // Off for good (new interfaces get none): nothing to wait for. The
    // refusals of Guard keep IPv6 from going around the tunnel.
    if (base::Is(row.error(), ErrNoIPv6) || clock_.Now() >= deadline) break;
    if (auto e = clock_.Sleep(ctx, kPoll)) return e;
  }

  for (Family f : families) {
    if (auto e = upFamily(luid, f)) return e;
  }
  if (auto e = ip_.SetDNS(luid, Family::IPv4, {cfg.DNS})) {
    if (!base::Is(e, ErrNoLinkDNS)) return base::Errorf("dns: %w", e);
    // The tunnel works without its own DNS server; the system's resolver
    // then answers, which the user should be able to find in the log.
    log.Warn("tun DNS left to the system resolver: " + e.Text(),
             {{"link", static_cast<int64_t>(luid)}});
  }
  return {};
}

namespace {
std::vector<Prefix> routed(Family f) {
  std::vector<Prefix> out;
  for (const RouteEntry& r : settings(f).routes) out.push_back(r.Destination);
  return out;
}
}  // namespace

base::Error Setup::Guard() {
  for (Family f : {Family::IPv4, Family::IPv6}) {
    if (auto e = ip_.SetRefusals(f, routed(f)))
      return base::Errorf("refuse %s: %w", FamilyName(f), e);
  }
  return {};
}

base::Error Setup::Down() {
  // Everything is tried; the first failure is the one reported.
  base::Error first;
  for (Family f : {Family::IPv4, Family::IPv6}) {
    if (auto e = ip_.SetRefusals(f, {}); e && !first)
      first = base::Errorf("refuse %s: %w", FamilyName(f), e);
  }
  if (auto e = ip_.RestoreDNS(); e && !first) first = base::Errorf("dns: %w", e);
  return first;
}

base::Error Setup::upFamily(LUID luid, Family f) {
  const char* name = FamilyName(f);
  const FamilySettings& s = settings(f);
  if (auto e = ip_.SetAddresses(luid, f, {s.address})) {
    return base::Errorf("%s addresses: %w", name, e);
  }
  if (auto e = ip_.SetRoutes(luid, f, s.routes)) return base::Errorf("%s routes: %w", name, e);
  auto row = ip_.GetIPInterface(luid, f);
  if (!row) return base::Errorf("%s interface: %w", name, row.error());
  row->AutoMetric = false;
  row->Metric = 0;
  if (f == Family::IPv4) row->MTU = kMTU;
  if (auto e = ip_.SetIPInterface(luid, f, *row)) {
    return base::Errorf("%s interface metric: %w", name, e);
  }
  return {};
}

base::Result<LUID> Setup::defaultLUID() {
  // Before the adapter exists there is nothing to exclude.
  std::optional<LUID> own;
  if (auto l = tunLUID(kAdapterName)) own = *l;
  auto routes = ip_.IPv4Routes();
  if (!routes) return base::Unexpected(routes.error());

  std::optional<LUID> best;
  uint32_t bestCost = 0;
  for (const Route4& r : *routes) {
    if (r.PrefixLength != 0 || (own && r.Interface == *own)) continue;
    auto row = ip_.GetIPInterface(r.Interface, Family::IPv4);
    if (!row || !row->Connected) continue;
    uint32_t cost = r.Metric + row->Metric;  // unsigned 32-bit, as the system adds them
    if (!best || cost < bestCost) {
      best = r.Interface;
      bestCost = cost;
    }
  }
  if (!best) return base::Unexpected(ErrOffline);
  return *best;
}

base::Result<std::string> Setup::DefaultInterface() {
  auto luid = defaultLUID();
  if (!luid) return base::Unexpected(luid.error());
  return ip_.Alias(*luid);
}

base::Result<Bind> Setup::Binding() {
  auto name = DefaultInterface();
  if (!name) return base::Unexpected(name.error());
  return Bind{ip_.Mark(), *name};
}

std::vector<std::string> Setup::SystemDNS() {
  auto luid = defaultLUID();
  if (!luid) return {};
  auto servers = ip_.DNSServers(*luid);
  if (!servers) return {};
  return appendIPv4({}, *servers);
}

// ---- over the system ------------------------------------------------------

namespace {
Setup& systemSetup() {
  static Setup s(SystemIPHelper(), SystemClock());
  return s;
}
}  // namespace

base::Error Up(const base::Context& ctx, const Config& cfg, base::Logger& log) {
  return systemSetup().Up(ctx, cfg, log);
}
base::Error Guard() { return systemSetup().Guard(); }
base::Error Down() { return systemSetup().Down(); }
base::Result<std::string> DefaultInterface() { return systemSetup().DefaultInterface(); }

base::Result<Bind> Binding() { return systemSetup().Binding(); }

std::vector<std::string> SystemDNS() { return systemSetup().SystemDNS(); }

}  // namespace stavel::netcfg
