// Reading and checking the configuration document. Every malformed member is
// refused with the path that names it; members we do not know are ignored.
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "core/config/check.h"
#include "core/internal.h"
#include "core/outbound/outbound.h"
#include "core/transport/sock.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;
using base::Json;
using base::Result;

base::Error Level(std::string_view text, const base::Error& inner) {
  return Errorf("%s > %w", text, inner);
}

std::string PeerText(std::string_view bytes) {
  std::string_view cut = base::CutRunes(bytes, kPeerTextRunes);
  std::string out = base::Quote(cut);
  if (cut.size() < bytes.size())
    out += base::Sprintf(" (the first %d characters of %d bytes)", kPeerTextRunes, bytes.size());
  return out;
}

base::Error Bad(std::string_view path, std::string_view what) {
  return base::Error::New(base::Sprintf("%s: %s", path, what));
}

std::string TypeOf(const Json& j) { return std::string(base::JsonTypeName(j)); }

// Optional members: nullptr when absent or null.
const Json* Opt(const Json& obj, std::string_view key) {
  const Json* m = base::Member(obj, key);
  if (!m || m->is_null()) return nullptr;
  return m;
}

std::string Sub(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return base::Sprintf("%s.%s", path, key);
}
std::string Idx(std::string_view path, size_t i) { return base::Sprintf("%s[%d]", path, i); }

base::Error GetObject(const Json& obj, std::string_view key, std::string_view path,
                      const Json** out) {
  *out = Opt(obj, key);
  if (!*out) return {};
  if (!(*out)->is_object()) return Bad(Sub(path, key), "want object, have " + TypeOf(**out));
  return {};
}

base::Error GetString(const Json& obj, std::string_view key, std::string_view path,
                      std::string* out) {
  const Json* m = Opt(obj, key);
  if (!m) return {};
  if (!m->is_string()) return Bad(Sub(path, key), "want string, have " + TypeOf(*m));
  *out = m->get<std::string>();
  return {};
}

base::Error GetBool(const Json& obj, std::string_view key, std::string_view path, bool* out) {
  const Json* m = Opt(obj, key);
  if (!m) return {};
  if (!m->is_boolean()) return Bad(Sub(path, key), "want boolean, have " + TypeOf(*m));
  *out = m->get<bool>();
  return {};
}

base::Error GetInt(const Json& obj, std::string_view key, std::string_view path, int64_t* out) {
  const Json* m = Opt(obj, key);
  if (!m) return {};
  if (m->is_number_integer()) {
    *out = m->get<int64_t>();
    return {};
  }
  if (m->is_number_float()) {
    double d = m->get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) {
      *out = static_cast<int64_t>(d);
      return {};
    }
    return Bad(Sub(path, key), base::Sprintf("%v is not a whole number", d));
  }
  return Bad(Sub(path, key), "want number, have " + TypeOf(*m));
}

// A text or a list of texts.
base::Error GetStrings(const Json& obj, std::string_view key, std::string_view path,
                       std::vector<std::string>* out, bool* present) {
  const Json* m = Opt(obj, key);
  if (present) *present = m != nullptr;
  if (!m) return {};
  if (m->is_string()) {
    out->push_back(m->get<std::string>());
    return {};
  }
  if (!m->is_array()) return Bad(Sub(path, key), "want string list, have " + TypeOf(*m));
  for (size_t i = 0; i < m->size(); i++) {
    const Json& e = (*m)[i];
    if (!e.is_string()) return Bad(Idx(Sub(path, key), i), "want string, have " + TypeOf(e));
    out->push_back(e.get<std::string>());
  }
  return {};
}

bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

base::Error GetPort(const Json& obj, std::string_view key, std::string_view path, int* out,
                    bool required) {
  const Json* m = Opt(obj, key);
  std::string p = Sub(path, key);
  if (!m) return required ? Bad(p, "missing port") : base::Error();
  int64_t v = 0;
  if (m->is_string()) {
    if (!ParseInt(m->get<std::string>(), &v))
      return Bad(p, base::Quote(m->get<std::string>()) + " is not a port");
  } else if (auto e = GetInt(obj, key, path, &v)) {
    return e;
  }
  if (v < 1 || v > 65535) return Bad(p, base::Sprintf("%d is not a port", v));
  *out = static_cast<int>(v);
  return {};
}

base::Error ParseServer(const Json& s, std::string_view path, Server* out) {
  if (!s.is_object()) return Bad(path, "want object, have " + TypeOf(s));
  if (auto e = GetString(s, "address", path, &out->address)) return e;
  if (out->address.empty()) return Bad(Sub(path, "address"), "missing address");
  if (auto e = GetPort(s, "port", path, &out->port, true)) return e;
  const Json* users = Opt(s, "users");
  if (users) {
    std::string up = Sub(path, "users");
    if (!users->is_array()) return Bad(up, "want array, have " + TypeOf(*users));
    for (size_t i = 0; i < users->size(); i++) {
      const Json& u = (*users)[i];
      if (!u.is_object()) return Bad(Idx(up, i), "want object, have " + TypeOf(u));
      std::string user, pass;
      if (auto e = GetString(u, "user", Idx(up, i), &user)) return e;
      if (auto e = GetString(u, "pass", Idx(up, i), &pass)) return e;
      if (i == 0) {
        out->user = user;
        out->pass = pass;
      }
    }
  }
  return {};
}

// The first element of a required, non-empty array of servers.
base::Error EachServer(
    const Json& settings, std::string_view key, std::string_view path,
    const std::function<base::Error(size_t i, const Json& server, const std::string& path,
                                    const Server& s)>& fn) {
  const Json* list = Opt(settings, key);
  std::string p = Sub(path, key);
  if (!list) return Bad(p, "missing server list");
  if (!list->is_array()) return Bad(p, "want array, have " + TypeOf(*list));
  if (list->empty()) return Bad(p, "no servers");
  for (size_t i = 0; i < list->size(); i++) {
    std::string ip = Idx(p, i);
    Server s;
    if (auto e = ParseServer((*list)[i], ip, &s)) return e;
    if (auto e = fn(i, (*list)[i], ip, s)) return e;
  }
  return {};
}

base::Error FirstServer(const Json& settings, std::string_view key, std::string_view path,
                        Server* out) {
  return EachServer(settings, key, path,
                    [&](size_t i, const Json&, const std::string&, const Server& s) {
                      if (i == 0) *out = s;
                      return base::Error();
                    });
}

// "host:port" with a well-formed port; IPv6 hosts in brackets.
base::Error ParseEndpoint(std::string_view text, std::string_view path, Server* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return Bad(path, base::Quote(text) + " is not host:port");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int64_t port = 0;
  if (!ParseInt(text.substr(colon + 1), &port) || port < 1 || port > 65535)
    return Bad(path, base::Quote(text) + " has no valid port");
  out->address = std::string(host);
  out->port = static_cast<int>(port);
  return {};
}

namespace {

base::Error ParseOutbound(const Json& o, std::string_view path, Outbound* out) {
  if (!o.is_object()) return Bad(path, "want object, have " + TypeOf(o));
  if (auto e = GetString(o, "tag", path, &out->tag)) return e;
  if (auto e = GetString(o, "protocol", path, &out->protocol)) return e;
  std::string p = out->tag.empty() ? std::string(path) : base::Sprintf("outbound %q", out->tag);
  if (out->protocol.empty()) return Bad(p, "missing protocol");
  ProtocolParser parse = FindProtocol(out->protocol);
  if (!parse) return Bad(p, base::Sprintf("unknown protocol %q", out->protocol));
  const Json* settings = nullptr;
  if (auto e = GetObject(o, "settings", p, &settings)) return e;
  static const Json kEmpty = Json::object();
  const Json* stream = nullptr;
  if (auto e = GetObject(o, "streamSettings", p, &stream)) return e;
  if (stream) {
    const Json* so = nullptr;
    std::string ssp = Sub(p, "streamSettings");
    if (auto e = GetObject(*stream, "sockopt", ssp, &so)) return e;
    if (so) {
      std::string sop = Sub(ssp, "sockopt");
      if (auto e = GetString(*so, "interface", sop, &out->sockopt.iface)) return e;
      if (auto e = GetInt(*so, "mark", sop, &out->sockopt.mark)) return e;
      if (out->sockopt.mark < 0 || out->sockopt.mark > 0xffffffffLL)
        return Bad(Sub(sop, "mark"), base::Sprintf("%d is out of range", out->sockopt.mark));
      if (out->sockopt.iface.size() > 15)
        return Bad(Sub(sop, "interface"), base::Quote(out->sockopt.iface) + " is too long");
    }
  }
  OutboundSpec spec{out->protocol, settings ? *settings : kEmpty, stream, p, out->sockopt};
  auto impl = parse(spec);
  if (!impl) return impl.error();
  out->impl = std::move(*impl);
  return {};
}

base::Result<std::vector<PortRange>> ParsePorts(const Json& v, std::string_view path) {
  std::vector<PortRange> out;
  std::string text;
  if (v.is_number()) {
    double d = v.get<double>();
    if (!(d >= 0 && d <= 65535 && std::floor(d) == d))
      return base::Unexpected(Bad(path, base::Sprintf("%v is not a port", d)));
    text = std::to_string(static_cast<int>(d));
  } else if (v.is_string()) {
    text = v.get<std::string>();
  } else {
    return base::Unexpected(Bad(path, "want string or number, have " + TypeOf(v)));
  }
  for (const std::string& part : base::Split(text, ",")) {
    std::string_view s = base::TrimSpace(part);
    std::string_view lo = s, hi = s;
    if (size_t dash = s.find('-'); dash != std::string_view::npos) {
      lo = base::TrimSpace(s.substr(0, dash));
      hi = base::TrimSpace(s.substr(dash + 1));
    }
    int64_t a = 0, b = 0;
    if (!ParseInt(lo, &a) || !ParseInt(hi, &b) || a < 0 || b > 65535 || a > b)
      return base::Unexpected(Bad(path, base::Quote(text) + " is not a port list"));
    out.push_back({static_cast<int>(a), static_cast<int>(b)});
  }
  return out;
}

using CategoryCache = std::map<std::string, std::vector<DomainMatcher>, std::less<>>;

base::Error ParseDomain(std::string_view value, std::string_view path, CategoryCache& cache,
                        std::vector<DomainMatcher>* out) {
  auto prefixed = [&](std::string_view prefix) { return value.starts_with(prefix); };
  DomainMatcher m;
  if (prefixed("regexp:")) {
    m.kind = DomainMatcher::Regex;
    m.value = std::string(value.substr(7));
    RE2::Options opts;
    opts.set_log_errors(false);
    m.re = std::make_shared<RE2>(m.value, opts);
    if (!m.re->ok())
      return Bad(path, base::Sprintf("invalid regular expression %q: %s", m.value, m.re->error()));
  } else if (prefixed("domain:")) {
    m.kind = DomainMatcher::Domain;
    m.value = base::ToLower(value.substr(7));
  } else if (prefixed("full:")) {
    m.kind = DomainMatcher::Full;
    m.value = base::ToLower(value.substr(5));
  } else if (prefixed("keyword:")) {
    m.kind = DomainMatcher::Keyword;
    m.value = base::ToLower(value.substr(8));
  } else if (prefixed("ext:")) {
    std::string_view rest = value.substr(4);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size())
      return Bad(path, base::Quote(value) + " is not ext:FILE:CATEGORY");
    std::string key(value);
    auto it = cache.find(key);
    if (it == cache.end()) {
      auto cat = LoadCategory(rest.substr(0, colon), rest.substr(colon + 1));
      if (!cat) return Level(base::Sprintf("%s: %s", path, value), cat.error());
      it = cache.emplace(key, std::move(*cat)).first;
    }
    out->insert(out->end(), it->second.begin(), it->second.end());
    return {};
  } else if (prefixed("geosite:") || prefixed("geoip:")) {
    return Bad(path,
               base::Quote(value) + ": built-in lists are not supported; use ext:FILE:CATEGORY");
  } else {
    m.kind = DomainMatcher::Keyword;
    m.value = base::ToLower(value);
  }
  if (m.kind != DomainMatcher::Regex && m.value.empty())
    return Bad(path, base::Quote(value) + " is empty");
  out->push_back(std::move(m));
  return {};
}

base::Error ParseRule(const Json& r, std::string_view path, CategoryCache& cache, Rule* out) {
  if (!r.is_object()) return Bad(path, "want object, have " + TypeOf(r));
  std::string type;
  if (auto e = GetString(r, "type", path, &type)) return e;
  if (!type.empty() && type != "field")
    return Bad(Sub(path, "type"), base::Sprintf("unknown rule type %q", type));
  if (auto e = GetStrings(r, "inboundTag", path, &out->inboundTags, &out->hasInbound)) return e;
  if (auto e = GetStrings(r, "process", path, &out->processes, &out->hasProcess)) return e;
  for (size_t i = 0; i < out->processes.size(); i++) {
    if (out->processes[i].empty()) return Bad(Idx(Sub(path, "process"), i), "empty program");
  }
  if (const Json* p = Opt(r, "port")) {
    auto ports = ParsePorts(*p, Sub(path, "port"));
    if (!ports) return ports.error();
    out->ports = std::move(*ports);
  }
  if (const Json* n = Opt(r, "network")) {
    std::vector<std::string> nets;
    if (n->is_string()) {
      nets = base::Split(n->get<std::string>(), ",");
    } else if (auto e = GetStrings(r, "network", path, &nets)) {
      return e;
    }
    std::pair<bool, bool> tu{false, false};
    for (const std::string& s : nets) {
      std::string v = base::ToLower(base::TrimSpace(s));
      if (v == "tcp")
        tu.first = true;
      else if (v == "udp")
        tu.second = true;
      else
        return Bad(Sub(path, "network"), base::Sprintf("unknown network %q", s));
    }
    out->network = tu;
  }
  std::vector<std::string> ips;
  if (auto e = GetStrings(r, "ip", path, &ips, &out->hasIP)) return e;
  for (size_t i = 0; i < ips.size(); i++) {
    auto c = ParseCidr(ips[i], Idx(Sub(path, "ip"), i));
    if (!c) return c.error();
    out->ips.push_back(*c);
  }
  std::vector<std::string> domains;
  if (auto e = GetStrings(r, "domain", path, &domains, &out->hasDomain)) return e;
  for (size_t i = 0; i < domains.size(); i++) {
    if (auto e = ParseDomain(domains[i], Idx(Sub(path, "domain"), i), cache, &out->domains))
      return e;
  }
  if (auto e = GetString(r, "outboundTag", path, &out->outboundTag)) return e;
  if (auto e = GetString(r, "balancerTag", path, &out->balancerTag)) return e;
  if (out->outboundTag.empty() && out->balancerTag.empty())
    return Bad(path, "neither outboundTag nor balancerTag");
  return {};
}

bool IsAddress(const std::string& s) {
  uint8_t buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A server's address: an IP address for plain DNS, or an https:// URL whose
// host is an IP address. A DoH server named by a host name would need a
// lookup before the module can ask anything, and that lookup would come back
// to the module itself.
base::Error ParseDnsAddress(const std::string& addr, std::string_view path, DnsServerCfg* out) {
  out->address = addr;
  if (!addr.starts_with("https://")) {
    if (addr.find("://") != std::string::npos)
      return Bad(path, base::Quote(addr) + ": only plain DNS and https:// servers are supported");
    if (!IsAddress(addr))
      return Bad(path, base::Quote(addr) + " is not an IP address or an https:// URL");
    out->ip = addr;
    return {};
  }
  std::string_view rest = std::string_view(addr).substr(8);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  if (size_t hash = target.find('#'); hash != std::string_view::npos)
    target = target.substr(0, hash);
  std::string_view host = authority;
  int port = 443;
  size_t bracket = authority.rfind(']');
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket) &&
      (authority.starts_with('[') || authority.find(':') == colon)) {
    int64_t p = 0;
    if (!ParseInt(authority.substr(colon + 1), &p) || p < 1 || p > 65535)
      return Bad(path, base::Quote(addr) + " has no valid port");
    port = static_cast<int>(p);
    host = authority.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!IsAddress(std::string(host)))
    return Bad(path, base::Quote(addr) + ": the URL's host must be an IP address");
  out->doh = true;
  out->ip = std::string(host);
  out->port = port;
  out->authority = std::string(authority);
  out->path = target.empty() || target.front() == '?' ? "/dns-query" : "";
  out->path.append(target);
  return {};
}

base::Error ParseDNS(const Json& d, CategoryCache& cache, std::optional<DnsCfg>* out) {
  if (!d.is_object()) return Bad("dns", "want object, have " + TypeOf(d));
  DnsCfg cfg;
  if (auto e = GetString(d, "tag", "dns", &cfg.tag)) return e;
  std::string& s = cfg.strategy;
  if (auto e = GetString(d, "queryStrategy", "dns", &s)) return e;
  if (!s.empty() && s != "UseIP" && s != "UseIPv4" && s != "UseIPv6")
    return Bad("dns.queryStrategy", base::Sprintf("unknown strategy %q", s));
  const Json* servers = Opt(d, "servers");
  if (servers && !servers->is_array())
    return Bad("dns.servers", "want array, have " + TypeOf(*servers));
  for (size_t i = 0; servers && i < servers->size(); i++) {
    const Json& e = (*servers)[i];
    std::string p = Idx("dns.servers", i);
    DnsServerCfg sv;
    if (e.is_string()) {
      if (e.get<std::string>().empty()) return Bad(p, "empty address");
      if (auto err = ParseDnsAddress(e.get<std::string>(), p, &sv)) return err;
      cfg.servers.push_back(std::move(sv));
      continue;
    }
    if (!e.is_object()) return Bad(p, "want string or object, have " + TypeOf(e));
    std::string addr;
    if (auto err = GetString(e, "address", p, &addr)) return err;
    if (addr.empty()) return Bad(Sub(p, "address"), "missing address");
    if (auto err = ParseDnsAddress(addr, Sub(p, "address"), &sv)) return err;
    if (!sv.doh) {
      if (auto err = GetPort(e, "port", p, &sv.port, false)) return err;
    }
    std::vector<std::string> domains;
    if (auto err = GetStrings(e, "domains", p, &domains)) return err;
    for (size_t j = 0; j < domains.size(); j++) {
      if (auto err = ParseDomain(domains[j], Idx(Sub(p, "domains"), j), cache, &sv.domains))
        return err;
    }
    if (auto err = GetBool(e, "skipFallback", p, &sv.skipFallback)) return err;
    cfg.servers.push_back(std::move(sv));
  }
  *out = std::move(cfg);
  return {};
}

base::Error ParseInbound(const Json& in, std::string_view path, std::optional<TunCfg>* tun) {
  if (!in.is_object()) return Bad(path, "want object, have " + TypeOf(in));
  std::string tag, proto;
  if (auto e = GetString(in, "tag", path, &tag)) return e;
  if (auto e = GetString(in, "protocol", path, &proto)) return e;
  std::string p = tag.empty() ? std::string(path) : base::Sprintf("inbound %q", tag);
  if (proto.empty()) return Bad(p, "missing protocol");
  if (proto != "tun") return Bad(p, base::Sprintf("unknown protocol %q", proto));
  if (*tun) return Bad(p, "only one tun inbound is supported");
  int64_t port = 0;
  if (auto e = GetInt(in, "port", p, &port)) return e;
  const Json* settings = nullptr;
  if (auto e = GetObject(in, "settings", p, &settings)) return e;
  TunCfg t;
  t.tag = tag;
  if (settings) {
    std::string sp = Sub(p, "settings");
    if (auto e = GetString(*settings, "name", sp, &t.name)) return e;
    int64_t mtu = 1500;
    if (auto e = GetInt(*settings, "mtu", sp, &mtu)) return e;
    if (mtu < 576 || mtu > 65535)
      return Bad(Sub(sp, "mtu"), base::Sprintf("%d is out of range", mtu));
    t.mtu = static_cast<int>(mtu);
  }
  if (t.name.empty()) return Bad(Sub(p, "settings.name"), "missing adapter name");
  const Json* sniff = nullptr;
  if (auto e = GetObject(in, "sniffing", p, &sniff)) return e;
  if (sniff) {
    std::vector<std::string> dest;
    std::string sp = Sub(p, "sniffing");
    if (auto e = GetBool(*sniff, "enabled", sp, &t.sniff)) return e;
    if (auto e = GetBool(*sniff, "routeOnly", sp, &t.routeOnly)) return e;
    if (auto e = GetStrings(*sniff, "destOverride", sp, &dest)) return e;
    for (const std::string& d : dest) {
      if (d == "http")
        t.sniffHTTP = true;
      else if (d == "tls")
        t.sniffTLS = true;
      else if (d == "quic")
        t.sniffQuic = true;
    }
  }
  *tun = t;
  return {};
}

base::Error ParseObservatory(const Json& o, std::optional<ObservatoryCfg>* out) {
  if (!o.is_object()) return Bad("observatory", "want object, have " + TypeOf(o));
  ObservatoryCfg c;
  if (auto e = GetStrings(o, "subjectSelector", "observatory", &c.selector)) return e;
  if (auto e = GetString(o, "probeUrl", "observatory", &c.url)) return e;
  if (c.url.empty()) c.url = "https://www.gstatic.com/generate_204";
  if (!c.url.starts_with("http://") && !c.url.starts_with("https://"))
    return Bad("observatory.probeUrl", base::Quote(c.url) + " is not an http or https URL");
  std::string interval;
  if (auto e = GetString(o, "probeInterval", "observatory", &interval)) return e;
  if (!interval.empty()) {
    std::chrono::nanoseconds d{};
    if (!base::ParseDuration(interval, &d) || d <= std::chrono::nanoseconds::zero())
      return Bad("observatory.probeInterval", base::Quote(interval) + " is not a duration");
    c.interval = d;
  }
  if (auto e = GetBool(o, "enableConcurrency", "observatory", &c.concurrent)) return e;
  *out = c;
  return {};
}

base::Error ParseBalancer(const Json& b, std::string_view path, Balancer* out) {
  if (!b.is_object()) return Bad(path, "want object, have " + TypeOf(b));
  if (auto e = GetString(b, "tag", path, &out->tag)) return e;
  if (out->tag.empty()) return Bad(path, "missing tag");
  std::string p = base::Sprintf("balancer %q", out->tag);
  if (auto e = GetStrings(b, "selector", p, &out->selector)) return e;
  if (auto e = GetString(b, "fallbackTag", p, &out->fallback)) return e;
  const Json* strategy = nullptr;
  if (auto e = GetObject(b, "strategy", p, &strategy)) return e;
  if (strategy) {
    if (auto e = GetString(*strategy, "type", Sub(p, "strategy"), &out->strategy)) return e;
    if (!out->strategy.empty() && out->strategy != "leastPing")
      return Bad(Sub(p, "strategy.type"), base::Sprintf("unknown strategy %q", out->strategy));
  }
  return {};
}

base::Error ParseAll(const Json& root, Config* cfg) {
  if (!root.is_object()) return base::Error::New("want a JSON object, have " + TypeOf(root));
  const Json* log = nullptr;
  if (auto e = GetObject(root, "log", "", &log)) return e;
  if (log) {
    std::string level;
    if (auto e = GetString(*log, "loglevel", "log", &level)) return e;
    static const std::set<std::string, std::less<>> levels = {"",        "debug", "info",
                                                              "warning", "error", "none"};
    if (!levels.contains(level))
      return Bad("log.loglevel", base::Sprintf("unknown level %q", level));
  }
  // Category files are read once for the DNS servers and the rules alike.
  CategoryCache cache;
  if (const Json* dns = Opt(root, "dns")) {
    if (auto e = ParseDNS(*dns, cache, &cfg->dns)) return e;
  }
  if (const Json* ins = Opt(root, "inbounds")) {
    if (!ins->is_array()) return Bad("inbounds", "want array, have " + TypeOf(*ins));
    for (size_t i = 0; i < ins->size(); i++) {
      if (auto e = ParseInbound((*ins)[i], Idx("inbounds", i), &cfg->tun)) return e;
    }
  }
  std::set<std::string, std::less<>> tags;
  if (const Json* outs = Opt(root, "outbounds")) {
    if (!outs->is_array()) return Bad("outbounds", "want array, have " + TypeOf(*outs));
    for (size_t i = 0; i < outs->size(); i++) {
      Outbound ob;
      if (auto e = ParseOutbound((*outs)[i], Idx("outbounds", i), &ob)) return e;
      if (!ob.tag.empty() && !tags.insert(ob.tag).second)
        return Bad(base::Sprintf("outbound %q", ob.tag), "duplicate tag");
      cfg->outbounds.push_back(std::move(ob));
    }
  }
  if (const Json* obs = Opt(root, "observatory")) {
    if (auto e = ParseObservatory(*obs, &cfg->observatory)) return e;
  }
  if (const Json* pol = Opt(root, "policy")) {
    if (!pol->is_object()) return Bad("policy", "want object, have " + TypeOf(*pol));
    const Json* sys = nullptr;
    if (auto e = GetObject(*pol, "system", "policy", &sys)) return e;
    if (sys) {
      if (auto e = GetBool(*sys, "statsOutboundUplink", "policy.system", &cfg->statsUp)) return e;
      if (auto e = GetBool(*sys, "statsOutboundDownlink", "policy.system", &cfg->statsDown))
        return e;
    }
  }
  if (const Json* st = Opt(root, "stats")) {
    if (!st->is_object()) return Bad("stats", "want object, have " + TypeOf(*st));
    cfg->stats = true;
  }
  const Json* routing = nullptr;
  if (auto e = GetObject(root, "routing", "", &routing)) return e;
  if (routing) {
    std::string strategy;
    if (auto e = GetString(*routing, "domainStrategy", "routing", &strategy)) return e;
    if (!strategy.empty() && strategy != "AsIs" && strategy != "IPIfNonMatch" &&
        strategy != "IPOnDemand")
      return Bad("routing.domainStrategy", base::Sprintf("unknown strategy %q", strategy));
    if (const Json* bs = Opt(*routing, "balancers")) {
      if (!bs->is_array()) return Bad("routing.balancers", "want array, have " + TypeOf(*bs));
      for (size_t i = 0; i < bs->size(); i++) {
        Balancer b;
        if (auto e = ParseBalancer((*bs)[i], Idx("routing.balancers", i), &b)) return e;
        for (const Balancer& o : cfg->balancers)
          if (o.tag == b.tag) return Bad(base::Sprintf("balancer %q", b.tag), "duplicate tag");
        if (!b.fallback.empty() && !tags.contains(b.fallback))
          return Bad(base::Sprintf("balancer %q", b.tag),
                     base::Sprintf("unknown fallback outbound %q", b.fallback));
        cfg->balancers.push_back(std::move(b));
      }
    }
    if (const Json* rs = Opt(*routing, "rules")) {
      if (!rs->is_array()) return Bad("routing.rules", "want array, have " + TypeOf(*rs));
      for (size_t i = 0; i < rs->size(); i++) {
        Rule r;
        std::string p = Idx("routing.rules", i);
        if (auto e = ParseRule((*rs)[i], p, cache, &r)) return e;
        if (!r.outboundTag.empty() && !tags.contains(r.outboundTag))
          return Bad(p, base::Sprintf("unknown outbound %q", r.outboundTag));
        if (r.outboundTag.empty()) {
          bool found = false;
          for (const Balancer& b : cfg->balancers) found = found || b.tag == r.balancerTag;
          if (!found) return Bad(p, base::Sprintf("unknown balancer %q", r.balancerTag));
        }
        cfg->rules.push_back(std::move(r));
      }
    }
  }
  return {};
}

}  // namespace

base::Result<Cidr> ParseCidr(std::string_view text, std::string_view path) {
  Cidr c;
  std::string addr(text);
  int bits = -1;
  size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    addr = std::string(text.substr(0, slash));
    int64_t b = 0;
    if (!ParseInt(text.substr(slash + 1), &b) || b < 0 || b > 128)
      return base::Unexpected(Bad(path, base::Quote(text) + " is not a network"));
    bits = static_cast<int>(b);
  }
  if (inet_pton(AF_INET, addr.c_str(), c.addr.data()) == 1) {
    c.family = AF_INET;
    if (bits < 0) bits = 32;
    if (bits > 32) return base::Unexpected(Bad(path, base::Quote(text) + " is not a network"));
  } else if (inet_pton(AF_INET6, addr.c_str(), c.addr.data()) == 1) {
    c.family = AF_INET6;
    if (bits < 0) bits = 128;
  } else {
    return base::Unexpected(Bad(path, base::Quote(text) + " is not an address or network"));
  }
  c.bits = bits;
  return c;
}

const Outbound* Config::Find(std::string_view tag) const {
  for (const Outbound& o : outbounds)
    if (o.tag == tag) return &o;
  return nullptr;
}

bool Config::Selected(const std::vector<std::string>& selector, std::string_view tag) const {
  for (const std::string& p : selector)
    if (tag.starts_with(p)) return true;
  return false;
}

base::Result<std::shared_ptr<const Config>> Load(std::string_view json) {
  Json root;
  try {
    root = Json::parse(json.begin(), json.end());
  } catch (const std::exception& e) {
    return base::Unexpected(Level("proxycore: load config", Errorf("invalid JSON: %s", e.what())));
  }
  auto cfg = std::make_shared<Config>();
  if (auto e = ParseAll(root, cfg.get()))
    return base::Unexpected(Level("proxycore: load config", e));
  return std::shared_ptr<const Config>(std::move(cfg));
}

}  // namespace stavel::core
