#include "internal/corecfg/corecfg.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace stavel::corecfg {

namespace {

using base::Json;

constexpr std::string_view kDoH[] = {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"};

constexpr std::string_view kPrivateNetworks[] = {
    "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
    "192.168.0.0/16", "fc00::/7",      "fe80::/10",   "::1/128",
};

std::mutex probe_mu;
std::string& probeURL() {
  static std::string url(kDefaultProbeURL);
  return url;
}

// ---- parsing ----------------------------------------------------------------

// nlohmann's copy, compare and dump recurse, so a deeply nested answer is
// refused before it becomes a tree. Brackets inside strings do not count.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

base::Error parseError(std::string text) {
  return base::Errorf("core configs: %w", base::Error::New(std::move(text)));
}

bool isProxy(const Json& outbound) {
  auto it = outbound.find("tag");
  return it != outbound.end() && it->is_string() && it->get_ref<const std::string&>() == "proxy";
}

// ---- writing ----------------------------------------------------------------

// Numbers travel as double-precision values and come back in their shortest
// form: integral values become JSON integers again (443.0 is written 443).
Json number(double d) {
  if (std::isfinite(d) && d == std::trunc(d)) {
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return Json(static_cast<int64_t>(d));
    }
    if (d > 0 && d < 18446744073709551616.0) return Json(static_cast<uint64_t>(d));
  }
  return Json(d);
}

Json copyValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = copyValue(it.value());
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& e : v) out.push_back(copyValue(e));
      return out;
    }
    case Json::value_t::number_integer:
      return number(static_cast<double>(v.get<int64_t>()));
    case Json::value_t::number_unsigned:
      return number(static_cast<double>(v.get<uint64_t>()));
    case Json::value_t::number_float:
      return number(v.get<double>());
    default:
      return v;
  }
}

// A deep copy of one outbound, so that the stored servers are never changed.
base::Result<Json> clone(const Server& s) {
  if (!s.Outbound.is_object()) {
    return base::Unexpected(base::Errorf("server %q: outbound is %s, want object", s.Name,
                                         base::JsonTypeName(s.Outbound)));
  }
  return copyValue(s.Outbound);
}

Json stringList(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

Json field(Json rule) {
  rule["type"] = "field";
  return rule;
}

}  // namespace

Json Options::bind(Json outbound) const {
  if (Mark == 0 && Interface.empty()) return outbound;
  Json stream = Json::object();
  if (auto it = outbound.find("streamSettings"); it != outbound.end() && it->is_object()) {
    stream = std::move(*it);
  }
  Json sockopt = Json::object();
  if (auto it = stream.find("sockopt"); it != stream.end() && it->is_object()) {
    sockopt = std::move(*it);
  }
  if (Mark != 0) sockopt["mark"] = Mark;
  if (!Interface.empty()) sockopt["interface"] = Interface;
  stream["sockopt"] = std::move(sockopt);
  outbound["streamSettings"] = std::move(stream);
  return outbound;
}

std::string Tag(std::size_t i) { return "p" + std::to_string(i); }

Counters TrafficCounters(std::size_t n) {
  Counters c;
  c.Uplink.reserve(n);
  c.Downlink.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    c.Uplink.push_back("outbound>>>" + Tag(i) + ">>>traffic>>>uplink");
    c.Downlink.push_back("outbound>>>" + Tag(i) + ">>>traffic>>>downlink");
  }
  return c;
}

void SetProbeURL(std::string url) {
  std::lock_guard lock(probe_mu);
  probeURL() = url.empty() ? std::string(kDefaultProbeURL) : std::move(url);
}

std::string ProbeURL() {
  std::lock_guard lock(probe_mu);
  return probeURL();
}

base::Result<std::vector<Server>> ParseServers(std::string_view answer) {
  if (tooDeep(answer)) {
    return base::Unexpected(parseError(base::Sprintf("nesting deeper than %d levels", kMaxDepth)));
  }
  auto parsed = base::ParseJson(answer);
  if (!parsed) return base::Unexpected(base::Errorf("core configs: %w", parsed.error()));
  const Json& root = *parsed;

  std::vector<Server> servers;
  if (root.is_null()) return servers;
  if (!root.is_array()) {
    return base::Unexpected(
        parseError(base::Sprintf("answer is %s, want array", base::JsonTypeName(root))));
  }
  if (root.size() > kMaxServers) {
    return base::Unexpected(base::Error::WithPayload(
        base::Sprintf("core configs: %d servers, more than %d", root.size(), kMaxServers),
        TooManyServers{root.size()}));
  }
  int number = 0;
  for (const Json& elem : root) {
    ++number;
    if (elem.is_null()) continue;
    if (!elem.is_object()) {
      return base::Unexpected(parseError(
          base::Sprintf("element %d is %s, want object", number, base::JsonTypeName(elem))));
    }
    std::string remarks;
    if (const Json* r = base::Member(elem, "remarks"); r && !r->is_null()) {
      if (!r->is_string()) {
        return base::Unexpected(parseError(base::Sprintf(
            "element %d: \"remarks\" is %s, want string", number, base::JsonTypeName(*r))));
      }
      remarks = r->get<std::string>();
    }
    const Json* chosen = nullptr;
    if (const Json* obs = base::Member(elem, "outbounds"); obs && !obs->is_null()) {
      if (!obs->is_array()) {
        return base::Unexpected(parseError(base::Sprintf(
            "element %d: \"outbounds\" is %s, want array", number, base::JsonTypeName(*obs))));
      }
      int k = 0;
      for (const Json& ob : *obs) {
        ++k;
        if (ob.is_null()) continue;
        if (!ob.is_object()) {
          return base::Unexpected(parseError(base::Sprintf(
              "element %d: outbound %d is %s, want object", number, k, base::JsonTypeName(ob))));
        }
        // Later outbounds are still checked for their type, as a whole-answer
        // decode would.
        if (!chosen && isProxy(ob)) chosen = &ob;
      }
    }
    if (!chosen) continue;
    servers.push_back(Server{
        .Name = remarks.empty() ? base::Sprintf("Сервер %d", number) : std::move(remarks),
        .Outbound = *chosen,
    });
  }
  return servers;
}

base::Result<std::string> Build(const std::vector<Server>& servers, const Options& opts) {
  if (servers.empty()) return base::Unexpected(base::Error::New("no servers"));
  try {
    std::optional<std::size_t> selected;
    std::size_t fallback = 0;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      if (!opts.Selected.empty() && servers[i].Name == opts.Selected) selected = i;
      if (!opts.Fallback.empty() && servers[i].Name == opts.Fallback) fallback = i;
    }
    // Every rule that sends traffic through the tunnel carries this target.
    auto withProxy = [&](Json rule) {
      if (selected) {
        rule["outboundTag"] = Tag(*selected);
      } else {
        rule["balancerTag"] = "auto";
      }
      return field(std::move(rule));
    };
    auto withAction = [&](Json rule, Action a) {
      switch (a) {
        case Action::Direct:
          rule["outboundTag"] = "direct";
          return field(std::move(rule));
        case Action::Block:
          rule["outboundTag"] = "block";
          return field(std::move(rule));
        case Action::Proxy:
        default:
          return withProxy(std::move(rule));
      }
    };

    Json outbounds = Json::array();
    for (std::size_t i = 0; i < servers.size(); ++i) {
      auto ob = clone(servers[i]);
      if (!ob) return base::Unexpected(ob.error());
      (*ob)["tag"] = Tag(i);
      outbounds.push_back(opts.bind(std::move(*ob)));
    }
    outbounds.push_back(opts.bind(Json{{"tag", "direct"}, {"protocol", "freedom"}}));
    outbounds.push_back(Json{{"tag", "block"}, {"protocol", "blackhole"}});
    outbounds.push_back(Json{{"tag", "dns-out"}, {"protocol", "dns"}});

    // DNS: which resolver answers which names.
    Json proxied = Json::array();
    Json direct = Json::array();
    for (const Route& r : opts.Routes) {
      if (r.action == Action::Proxy) {
        for (const auto& d : r.Domains) proxied.push_back(d);
      } else if (r.action == Action::Direct) {
        for (const auto& d : r.Domains) direct.push_back(d);
      }
    }
    Json dnsServers = Json::array();
    bool dnsDirect = false;
    if (!opts.DNS.empty() && opts.Default == Action::Direct) {
      if (!proxied.empty()) {
        for (auto url : kDoH) {
          dnsServers.push_back(
              Json{{"address", url}, {"domains", proxied}, {"skipFallback", true}});
        }
      }
      for (const auto& a : opts.DNS) dnsServers.push_back(a);
      dnsDirect = true;
    } else if (!opts.DNS.empty() && !direct.empty()) {
      for (const auto& a : opts.DNS) {
        dnsServers.push_back(
            Json{{"address", a}, {"port", 53}, {"domains", direct}, {"skipFallback", true}});
      }
      for (auto url : kDoH) dnsServers.push_back(url);
      dnsDirect = true;
    } else {
      for (auto url : kDoH) dnsServers.push_back(url);
    }

    Json rules = Json::array();
    rules.push_back(field(
        Json{{"inboundTag", Json::array({"tun"})}, {"port", "53"}, {"outboundTag", "dns-out"}}));
    if (dnsDirect) {
      rules.push_back(field(Json{{"inboundTag", Json::array({"dns"})},
                                 {"ip", stringList(opts.DNS)},
                                 {"outboundTag", "direct"}}));
    }
    if (opts.Default != Action::Proxy) {
      rules.push_back(withProxy(Json{{"inboundTag", Json::array({"dns"})}}));
    }
    Json privateNets = Json::array();
    for (auto n : kPrivateNetworks) privateNets.push_back(n);
    rules.push_back(field(Json{{"ip", std::move(privateNets)}, {"outboundTag", "direct"}}));
    rules.push_back(field(Json{{"ip", Json::array({"::/0"})}, {"outboundTag", "block"}}));

    // QUIC is dropped from the first rule that sends traffic through the
    // tunnel onwards, so browsers fall back to TCP there.
    bool quicPlaced = false;
    auto placeQUIC = [&] {
      if (quicPlaced) return;
      rules.push_back(field(Json{{"network", "udp"}, {"port", "443"}, {"outboundTag", "block"}}));
      quicPlaced = true;
    };
    for (const Route& r : opts.Routes) {
      if (r.action == Action::Proxy) placeQUIC();
      if (!r.Domains.empty())
        rules.push_back(withAction(Json{{"domain", stringList(r.Domains)}}, r.action));
      if (!r.IPs.empty()) rules.push_back(withAction(Json{{"ip", stringList(r.IPs)}}, r.action));
      if (!r.Processes.empty()) {
        rules.push_back(withAction(Json{{"process", stringList(r.Processes)}}, r.action));
      }
    }
    if (opts.Default == Action::Proxy) placeQUIC();
    rules.push_back(withAction(Json{{"network", "tcp,udp"}}, opts.Default));

    Json routing = {{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}};
    if (!selected) {
      routing["balancers"] = Json::array({Json{{"tag", "auto"},
                                               {"selector", Json::array({"p"})},
                                               {"strategy", Json{{"type", "leastPing"}}},
                                               {"fallbackTag", Tag(fallback)}}});
    }

    Json doc = Json::object();
    doc["dns"] =
        Json{{"tag", "dns"}, {"servers", std::move(dnsServers)}, {"queryStrategy", "UseIPv4"}};
    if (!opts.TUN.empty()) {
      doc["inbounds"] = Json::array({Json{
          {"tag", "tun"},
          {"protocol", "tun"},
          {"port", 0},
          {"settings", Json{{"name", opts.TUN}, {"mtu", 1500}}},
          {"sniffing", Json{{"enabled", true},
                            {"destOverride", Json::array({"http", "tls", "quic"})},
                            {"routeOnly", true}}},
      }});
    }
    doc["log"] = Json{{"loglevel", "error"}, {"access", "none"}, {"dnsLog", false}};
    doc["observatory"] = Json{{"subjectSelector", Json::array({"p"})},
                              {"probeUrl", ProbeURL()},
                              {"probeInterval", "1m"},
                              {"enableConcurrency", true}};
    doc["outbounds"] = std::move(outbounds);
    doc["policy"] =
        Json{{"system", Json{{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
    doc["routing"] = std::move(routing);
    doc["stats"] = Json::object();
    return base::DumpJson(doc, 2);
  } catch (const std::exception& e) {
    return base::Unexpected(base::Error::New(e.what()));
  }
}

base::Result<std::string> Probe(const Server& server, const Options& opts) {
  try {
    auto ob = clone(server);
    if (!ob) return base::Unexpected(ob.error());
    (*ob)["tag"] = "proxy";
    Json doc = {{"log", Json{{"loglevel", "none"}}},
                {"outbounds", Json::array({opts.bind(std::move(*ob))})}};
    return base::DumpJson(doc);
  } catch (const std::exception& e) {
    return base::Unexpected(base::Error::New(e.what()));
  }
}

}  // namespace stavel::corecfg
