/*
 * Tests a flow against a routing rule in separate parts, for the program, the name and everything
 * else, and predicts from them whether a sniffed name could change the route. The conditions of a
 * rule must all hold, one matching value is enough for a list, and a condition the rule lacks
 * holds. The prediction walks the rules in order and puts off the program lookup until a rule
 * needs it.
 */
#include "core/route/rules.h"

#include <algorithm>
#include <array>

#include "core/route/program.h"

namespace stavel::core {

bool MatchesProgram(const Rule& r, const FlowInfo& f) {
  if (!r.hasProcess) return true;
  // An unknown program fails a rule that names programs, so that rule is passed over.
  if (f.program.empty()) return false;
  return std::any_of(r.processes.begin(), r.processes.end(),
                     [&](const std::string& v) { return ProgramMatches(v, f.program); });
}

bool MatchesBesidesName(const Rule& r, const FlowInfo& f) {
  return MatchesProgram(r, f) && MatchesBesidesNameAndProgram(r, f);
}

bool MatchesBesidesNameAndProgram(const Rule& r, const FlowInfo& f) {
  const Dest& d = f.dest;
  if (r.hasInbound && (f.inbound.empty() || std::find(r.inboundTags.begin(), r.inboundTags.end(),
                                                      f.inbound) == r.inboundTags.end()))
    return false;
  if (r.network && !(f.udp ? r.network->second : r.network->first)) return false;
  if (r.ports && std::none_of(r.ports->begin(), r.ports->end(), [&](const PortRange& p) {
        return d.port >= p.lo && d.port <= p.hi;
      }))
    return false;
  // Family 0 means the destination is still a name, so there is no address to compare and the
  // condition fails.
  if (r.hasIP && (d.family == 0 || std::none_of(r.ips.begin(), r.ips.end(), [&](const Cidr& c) {
                    return c.Contains(d.family, d.addr.data());
                  })))
    return false;
  return true;
}

bool MatchesName(const Rule& r, const FlowInfo& f) {
  if (!r.hasDomain) return true;
  const Dest& d = f.dest;
  // The sniffed name comes first; a plain address without one leaves host empty, which fails the
  // rule.
  std::string_view host = !f.domain.empty() ? std::string_view(f.domain)
                          : d.family == 0   ? std::string_view(d.host)
                                            : std::string_view();
  if (host.empty()) return false;
  return std::any_of(r.domains.begin(), r.domains.end(),
                     [&](const DomainMatcher& m) { return m.Match(host); });
}

bool NameCanRoute(const std::vector<Rule>& rules, const FlowInfo& f) {
  return NameCanRoute(rules, f, nullptr);
}

bool NameCanRoute(const std::vector<Rule>& rules, const FlowInfo& flow,
                  const std::function<std::string()>& program) {
  // A copy, so that the program found below is kept for later rules without touching the caller's
  // flow.
  FlowInfo f = flow;
  bool looked = !program || !f.program.empty();
  for (const Rule& r : rules) {
    if (!MatchesBesidesNameAndProgram(r, f)) continue;
    if (r.hasProcess && !looked) {
      f.program = program();
      looked = true;
    }
    if (!MatchesProgram(r, f)) continue;
    // All but the name holds here, so the name alone decides whether this rule takes the flow.
    if (r.hasDomain) return true;
    return false;  // this rule decides, whatever the name
  }
  return false;  // the first outbound takes every flow alike
}

bool ServerSpeaksFirst(int port) {
  static constexpr std::array<int, 7> kPorts = {
      21,    // FTP
      22,    // SSH
      25,    // SMTP
      110,   // POP3
      143,   // IMAP
      587,   // SMTP submission
      3306,  // MySQL
  };
  return std::find(kPorts.begin(), kPorts.end(), port) != kPorts.end();
}

}  // namespace stavel::core
