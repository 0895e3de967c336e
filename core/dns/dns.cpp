// The DNS module. A query is answered from the cache, or from the first of
// the servers chosen for its name that gives a usable answer within its share
// of a short overall budget, so that a program waiting on the adapter hears
// SERVFAIL long before its own resolver gives up.
#include "core/dns/dns.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include "core/config/check.h"
#include "core/dns/dnsmsg.h"
#include "core/transport/transport.h"
#include "internal/base/crypto.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;
using namespace std::chrono_literals;
namespace dm = dnsmsg;

namespace {

// Whole lookups end within kLookupBudget; one server gets at most
// kAttemptBudget of it, so that a dead first server leaves time for the next.
constexpr auto kLookupBudget = 4s;
constexpr auto kAttemptBudget = 1500ms;
// The plain servers' UDP query is sent again when this much of an attempt
// passed without an answer: a lost datagram should not cost the whole
// attempt.
constexpr auto kUdpResend = 600ms;
// What the module offers over UDP (what passes without fragments on any path
// this side of the tunnel), and to DoH servers, whose HTTP carries any size.
constexpr uint16_t kEdnsSize = 1232;
constexpr uint16_t kEdnsSizeDoh = 4096;
constexpr size_t kCacheEntries = 4096;
constexpr size_t kCacheBytes = 4 << 20;
constexpr uint32_t kMaxTtl = 86400;
constexpr uint32_t kMaxNegativeTtl = 3600;
constexpr size_t kMaxHttpHead = 16384;
constexpr size_t kMaxIdleDoh = 4;

// An EDNS(0) OPT record that offers this many bytes.
std::string OptRecord(uint16_t size) {
  std::string r("\0\0\x29", 3);
  r += static_cast<char>(size >> 8);
  r += static_cast<char>(size & 0xff);
  r.append(6, '\0');  // extended rcode, version, flags, no options
  return r;
}

// --- HTTP/1.1 for DoH --------------------------------------------------------

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLower(a) == base::ToLower(b);
}

// One POST and its answer's body over a kept-alive stream. keep is cleared
// when the stream cannot carry another request.
base::Result<std::string> DohExchange(const base::Context& ctx, Conn& s, const DnsServerCfg& sv,
                                      std::string_view body, bool* keep) {
  *keep = false;
  std::string req = base::Sprintf(
      "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/dns-message\r\n"
      "Accept: application/dns-message\r\nContent-Length: %d\r\n\r\n",
      sv.path, sv.authority, body.size());
  req.append(body);
  if (auto e = s.Write(ctx, req)) return base::Unexpected(e);
  std::string in;
  char buf[4096];
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxHttpHead) return base::Unexpected(base::Error::New("answer head too long"));
    auto r = s.Read(ctx, buf, sizeof buf);
    if (!r) return base::Unexpected(r.error());
    if (*r == 0) return base::Unexpected(base::Error::New("connection closed before an answer"));
    in.append(buf, *r);
  }
  std::string_view head(in.data(), head_end);
  auto lines = base::Split(head, "\r\n");
  auto status = base::Split(lines[0], " ");
  if (status.size() < 2 || !status[0].starts_with("HTTP/1."))
    return base::Unexpected(Errorf("malformed answer %s", PeerText(lines[0])));
  bool close = status[0] == "HTTP/1.0";
  std::optional<size_t> length;
  bool chunked = false;
  for (size_t i = 1; i < lines.size(); i++) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = base::TrimSpace(std::string_view(lines[i]).substr(0, colon));
    std::string value =
        base::ToLower(base::TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
    if (EqualFold(name, "content-length")) {
      int64_t n = 0;
      if (!ParseInt(value, &n) || n < 0 || n > 65535)
        return base::Unexpected(Errorf("bad Content-Length %q", value));
      length = static_cast<size_t>(n);
    } else if (EqualFold(name, "transfer-encoding")) {
      chunked = value.find("chunked") != std::string::npos;
    } else if (EqualFold(name, "connection")) {
      close = close || value.find("close") != std::string::npos;
    }
  }
  if (status[1] != "200")
    return base::Unexpected(Errorf("server answered %s", PeerText(base::TrimSpace(lines[0]))));
  std::string rest = in.substr(head_end + 4);
  auto fill = [&](size_t want) -> base::Error {
    while (rest.size() < want) {
      auto r = s.Read(ctx, buf, sizeof buf);
      if (!r) return r.error();
      if (*r == 0) return base::Error::New("connection closed inside the answer");
      rest.append(buf, *r);
      if (rest.size() > 65535 + kMaxHttpHead) return base::Error::New("answer too long");
    }
    return {};
  };
  std::string out;
  if (chunked) {
    for (;;) {
      size_t eol;
      while ((eol = rest.find("\r\n")) == std::string::npos) {
        if (rest.size() > 64) return base::Unexpected(base::Error::New("malformed chunk"));
        if (auto e = fill(rest.size() + 1)) return base::Unexpected(e);
      }
      std::string_view size_text = std::string_view(rest).substr(0, eol);
      size_text = size_text.substr(0, size_text.find(';'));
      size_t n = 0;
      for (char c : base::TrimSpace(size_text)) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0 || n > 65535) return base::Unexpected(base::Error::New("malformed chunk"));
        n = n * 16 + static_cast<size_t>(v);
      }
      if (out.size() + n > 65535) return base::Unexpected(base::Error::New("answer too long"));
      if (auto e = fill(eol + 2 + n + 2)) return base::Unexpected(e);
      out.append(rest, eol + 2, n);
      rest.erase(0, eol + 2 + n + 2);
      if (n == 0) break;  // no trailers are sent for DNS answers
    }
  } else if (length) {
    if (auto e = fill(*length)) return base::Unexpected(e);
    out = rest.substr(0, *length);
    rest.erase(0, *length);
  } else {
    // Until the end of the stream.
    for (;;) {
      auto r = s.Read(ctx, buf, sizeof buf);
      if (!r) return base::Unexpected(r.error());
      if (*r == 0) break;
      rest.append(buf, *r);
      if (rest.size() > 65535) return base::Unexpected(base::Error::New("answer too long"));
    }
    out = std::move(rest);
    rest.clear();
    close = true;
  }
  *keep = !close && rest.empty();
  return out;
}

base::Result<Dest> ServerDest(const DnsServerCfg& sv) {
  return ParseDest("tcp", HostPort(sv.ip, sv.port));
}

// A DoH stream kept open for the next query, with when it was last used.
struct Idle {
  std::unique_ptr<Conn> s;
  base::Clock::time_point used;
};
// Servers close streams that sat idle; one older than this is not tried.
constexpr auto kIdleReuse = 20s;

// --- The cache ---------------------------------------------------------------

struct Entry {
  std::string tail;  // the records behind the question
  uint16_t flags = 0;
  uint16_t an = 0, ns = 0, ar = 0;
  std::vector<size_t> ttlAt;  // offsets into tail
  base::Clock::time_point stored, expires;
  std::list<std::string>::iterator lru;
};

}  // namespace

struct DnsModule::State {
  DnsTransport t;
  DnsCfg cfg;

  std::mutex mu;  // guards everything below
  std::map<std::string, Entry, std::less<>> cache;
  std::list<std::string> lru;  // most recently used first
  size_t cache_bytes = 0;
  std::vector<std::vector<Idle>> idle;  // per server, DoH only
  size_t lookups = 0;                   // under way, at most kMaxDnsLookups
  std::condition_variable lookup_done;

  // A place in the budget of lookups; false when ctx ended first.
  bool StartLookup(const base::Context& ctx) {
    std::unique_lock lock(mu);
    while (lookups >= kMaxDnsLookups) {
      if (ctx.Err()) return false;
      lookup_done.wait_for(lock, 20ms);
    }
    lookups++;
    return true;
  }
  void EndLookup() {
    {
      std::lock_guard lock(mu);
      lookups--;
    }
    lookup_done.notify_one();
  }

  // The servers to ask for name, in order: those whose domains match it, then
  // every other one that does not skip fallback.
  std::vector<size_t> Order(const std::string& name) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < cfg.servers.size(); i++) {
      const auto& d = cfg.servers[i].domains;
      if (std::any_of(d.begin(), d.end(), [&](const DomainMatcher& m) { return m.Match(name); }))
        out.push_back(i);
    }
    for (size_t i = 0; i < cfg.servers.size(); i++) {
      if (cfg.servers[i].skipFallback || std::find(out.begin(), out.end(), i) != out.end())
        continue;
      out.push_back(i);
    }
    return out;
  }

  // One exchange with a DoH server: over a kept-alive stream when there is
  // one, and over a fresh one when that fails or there is none.
  base::Result<std::string> AskDoh(const base::Context& ctx, size_t i, const std::string& query) {
    const DnsServerCfg& sv = cfg.servers[i];
    for (int round = 0; round < 2; round++) {
      std::unique_ptr<Conn> s;
      if (round == 0) {
        std::lock_guard lock(mu);
        auto& list = idle[i];
        while (!list.empty() && !s) {
          Idle last = std::move(list.back());
          list.pop_back();
          if (base::Clock::now() - last.used < kIdleReuse) s = std::move(last.s);
        }
      }
      bool reused = s != nullptr;
      if (!s) {
        if (!t.dialTCP) return base::Unexpected(base::Error::New("no TCP transport"));
        auto dest = ServerDest(sv);
        if (!dest) return base::Unexpected(dest.error());
        auto c = t.dialTCP(ctx, *dest);
        if (!c) return base::Unexpected(c.error());
        // The certificate is checked for the server's address.
        auto tls = ClientTls(ctx, std::move(*c), {.serverName = sv.ip, .alpn = {"http/1.1"}});
        if (!tls) return base::Unexpected(tls.error());
        s = std::move(*tls);
      }
      bool keep = false;
      auto r = DohExchange(ctx, *s, sv, query, &keep);
      if (!r && reused && !ctx.Err()) continue;
      if (r && keep) {
        std::lock_guard lock(mu);
        if (idle[i].size() < kMaxIdleDoh) idle[i].push_back({std::move(s), base::Clock::now()});
      }
      return r;
    }
    return base::Unexpected(base::Error::New("no answer"));
  }

  void Forget(std::map<std::string, Entry, std::less<>>::iterator it) {
    cache_bytes -= it->second.tail.size() + it->first.size();
    lru.erase(it->second.lru);
    cache.erase(it);
  }

  std::optional<Entry> Lookup(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = cache.find(key);
    if (it == cache.end()) return std::nullopt;
    if (base::Clock::now() >= it->second.expires) {
      Forget(it);
      return std::nullopt;
    }
    lru.splice(lru.begin(), lru, it->second.lru);
    return it->second;
  }

  void Store(const std::string& key, Entry e) {
    if (e.tail.size() + key.size() > kCacheBytes / 16) return;
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) Forget(it);
    while (!lru.empty() && (cache.size() >= kCacheEntries ||
                            cache_bytes + e.tail.size() + key.size() > kCacheBytes))
      Forget(cache.find(lru.back()));
    lru.push_front(key);
    e.lru = lru.begin();
    cache_bytes += e.tail.size() + key.size();
    cache.emplace(key, std::move(e));
  }
};

namespace {

// What a server said, made ready for the client and the cache.
struct Upstream {
  Entry entry;
  uint32_t ttl = 0;  // 0: not to be cached
};

bool SameQuestion(const dm::Message& m, std::string_view question, const dm::Question& q) {
  return m.questions.size() == 1 && m.questions[0].name == q.name &&
         m.questions[0].type == q.type && m.questions[0].klass == q.klass &&
         m.questionsEnd == 12 + question.size();
}

// Checks that answer answers query's question and keeps its records, without
// any OPT (the module sends its own) nor what follows one.
base::Result<Upstream> Digest(std::string_view answer, uint16_t id, std::string_view question,
                              const dm::Question& q) {
  auto m = dm::Parse(answer);
  if (!m) return base::Unexpected(m.error());
  if (m->id != id) return base::Unexpected(base::Error::New("answer with another id"));
  if (!(m->flags & dm::kQR)) return base::Unexpected(base::Error::New("not an answer"));
  if (!SameQuestion(*m, question, q))
    return base::Unexpected(base::Error::New("answer to another question"));
  int rcode = m->rcode();
  if (rcode != dm::kNoError && rcode != dm::kNXDomain)
    return base::Unexpected(Errorf("server answered rcode %d", rcode));
  Upstream u;
  size_t end = m->questionsEnd;
  uint32_t ttl = kMaxTtl;
  uint32_t negative = 0;
  bool any_answer = false;
  for (const dm::Record& r : m->records) {
    if (r.type == dm::kTypeOPT) break;
    end = r.end;
    u.entry.ttlAt.push_back(r.ttlAt - m->questionsEnd);
    (r.section == 1 ? u.entry.an : r.section == 2 ? u.entry.ns : u.entry.ar)++;
    if (r.section == 1) any_answer = true;
    if (r.section <= 2) ttl = std::min(ttl, r.ttl);
    if (r.section == 2 && r.type == dm::kTypeSOA)
      negative = std::min({r.ttl, dm::SoaMinimum(answer, r), kMaxNegativeTtl});
  }
  u.entry.tail = std::string(answer.substr(m->questionsEnd, end - m->questionsEnd));
  // A cut answer (possible only over DoH, where nothing retries) goes to the
  // client as it came, with its TC bit, and is not cached.
  u.entry.flags = static_cast<uint16_t>(m->flags & (0x0f | dm::kTC));
  if (m->flags & dm::kTC)
    u.ttl = 0;
  else if (rcode == dm::kNXDomain || !any_answer)
    u.ttl = negative;  // no SOA: not cached
  else
    u.ttl = ttl;
  return u;
}

uint16_t Id16(std::string_view b) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[0]) << 8) | static_cast<uint8_t>(b[1]));
}

}  // namespace

DnsModule::DnsModule(std::unique_ptr<State> s) : s_(std::move(s)) {}
DnsModule::~DnsModule() = default;

base::Result<std::unique_ptr<DnsModule>> DnsModule::Create(const Config& cfg, DnsTransport t) {
  auto s = std::make_unique<State>();
  s->t = std::move(t);
  if (cfg.dns) s->cfg = *cfg.dns;
  s->idle.resize(s->cfg.servers.size());
  return std::unique_ptr<DnsModule>(new DnsModule(std::move(s)));
}

namespace {

// One exchange with a plain server: UDP, then TCP when the answer was cut.
base::Result<std::string> AskPlain(const base::Context& ctx, const DnsTransport& t,
                                   const DnsServerCfg& sv, const std::string& query, uint16_t id,
                                   std::string_view question, const dm::Question& q) {
  auto dest = ServerDest(sv);
  if (!dest) return base::Unexpected(dest.error());
  bool truncated = false;
  if (t.listenUDP) {
    auto pc = t.listenUDP(ctx, *dest);
    if (!pc) return base::Unexpected(pc.error());
    if (auto e = (*pc)->WriteTo(ctx, query, *dest)) return base::Unexpected(e);
    auto resend = base::Clock::now() + kUdpResend;
    bool resent = false;
    std::string buf(65535, '\0');
    for (;;) {
      base::Context rctx = ctx;
      base::CancelFunc cancel = [] {};
      if (!resent) std::tie(rctx, cancel) = base::WithDeadline(ctx, resend);
      Dest from;
      auto n = (*pc)->ReadFrom(rctx, buf.data(), buf.size(), &from);
      cancel();
      if (!n) {
        if (ctx.Err()) return base::Unexpected(ctx.Err());
        if (!resent && rctx.Err()) {
          resent = true;
          if (auto e = (*pc)->WriteTo(ctx, query, *dest)) return base::Unexpected(e);
          continue;
        }
        return base::Unexpected(n.error());
      }
      if (from.port != dest->port || (from.family && from.addr != dest->addr)) continue;
      std::string_view got(buf.data(), *n);
      auto m = dm::Parse(got);
      if (!m || m->id != id) continue;  // a stray datagram: keep waiting
      // A datagram for another question is a stray; a failure from the server
      // ends the attempt, so that the next server is asked at once.
      if (!(m->flags & dm::kQR) || !SameQuestion(*m, question, q)) continue;
      if (m->flags & dm::kTC) {
        truncated = true;
        break;
      }
      (*pc)->Close();
      return std::string(got);
    }
    (*pc)->Close();
  }
  if (!truncated && t.listenUDP) return base::Unexpected(base::Error::New("no answer"));
  if (!t.dialTCP) return base::Unexpected(base::Error::New("no TCP transport"));
  auto c = t.dialTCP(ctx, *dest);
  if (!c) return base::Unexpected(c.error());
  std::string framed;
  framed += static_cast<char>(query.size() >> 8);
  framed += static_cast<char>(query.size() & 0xff);
  framed += query;
  if (auto e = (*c)->Write(ctx, framed)) return base::Unexpected(e);
  char len[2];
  if (auto e = ReadFull(ctx, **c, len, 2)) return base::Unexpected(e);
  std::string got(Id16(std::string_view(len, 2)), '\0');
  if (auto e = ReadFull(ctx, **c, got.data(), got.size())) return base::Unexpected(e);
  (*c)->Close();
  return got;
}

}  // namespace

std::string DnsModule::Answer(const base::Context& ctx, std::string_view query) {
  if (query.size() < 12) return "";
  State& st = *s_;
  uint16_t id = Id16(query);
  uint16_t rd = Id16(query.substr(2)) & dm::kRD;
  auto bare = [&](int rcode) {
    return dm::Header(id, static_cast<uint16_t>(dm::kQR | rd | dm::kRA | rcode), 0, 0, 0, 0);
  };
  auto m = dm::Parse(query);
  if (!m) return bare(dm::kFormErr);
  if (m->flags & dm::kQR) return bare(dm::kFormErr);
  if (m->opcode() != 0) return bare(dm::kNotImp);
  if (m->questions.size() != 1) return bare(dm::kFormErr);
  const dm::Question& q = m->questions[0];
  std::string_view question = query.substr(12, m->questionsEnd - 12);
  bool edns = std::any_of(m->records.begin(), m->records.end(),
                          [](const dm::Record& r) { return r.type == dm::kTypeOPT; });
  auto reply = [&](uint16_t rcode, uint16_t an, uint16_t ns, uint16_t ar, std::string_view tail) {
    std::string out = dm::Header(id, static_cast<uint16_t>(dm::kQR | rd | dm::kRA | rcode), 1, an,
                                 ns, static_cast<uint16_t>(ar + (edns ? 1 : 0)));
    out += question;
    out += tail;
    if (edns) out += OptRecord(kEdnsSize);
    // Whatever carries the answer back frames it in 16 bits.
    if (out.size() > 65535)
      return dm::Header(id, static_cast<uint16_t>(dm::kQR | rd | dm::kRA | dm::kServFail), 0, 0, 0,
                        0);
    return out;
  };
  if (q.klass != dm::kClassIN) return reply(dm::kNotImp, 0, 0, 0, "");
  if ((st.cfg.strategy == "UseIPv4" && q.type == dm::kTypeAAAA) ||
      (st.cfg.strategy == "UseIPv6" && q.type == dm::kTypeA))
    return reply(dm::kNoError, 0, 0, 0, "");

  std::string key = q.name;
  key += '\0';
  key.append(query.substr(m->questionsEnd - 4, 4));
  if (auto e = st.Lookup(key)) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(base::Clock::now() - e->stored);
    auto elapsed = static_cast<uint32_t>(std::max<int64_t>(0, age.count()));
    std::string tail = e->tail;
    for (size_t at : e->ttlAt) {
      uint32_t ttl = (uint32_t{static_cast<uint8_t>(tail[at])} << 24) |
                     (uint32_t{static_cast<uint8_t>(tail[at + 1])} << 16) |
                     (uint32_t{static_cast<uint8_t>(tail[at + 2])} << 8) |
                     static_cast<uint8_t>(tail[at + 3]);
      ttl = ttl > elapsed ? ttl - elapsed : 0;
      for (int i = 0; i < 4; i++) tail[at + i] = static_cast<char>(ttl >> (24 - 8 * i));
    }
    return reply(e->flags, e->an, e->ns, e->ar, tail);
  }

  auto [lctx, cancel] = base::WithTimeout(ctx, kLookupBudget);
  auto deadline = base::Clock::now() + kLookupBudget;
  if (!st.StartLookup(lctx)) {
    cancel();
    return reply(dm::kServFail, 0, 0, 0, "");
  }
  struct Ended {
    State& st;
    ~Ended() { st.EndLookup(); }
  } ended{st};
  for (size_t i : st.Order(q.name)) {
    if (lctx.Err()) break;
    const DnsServerCfg& sv = st.cfg.servers[i];
    auto left = deadline - base::Clock::now();
    auto [actx, acancel] =
        base::WithTimeout(lctx, std::min<base::Clock::duration>(kAttemptBudget, left));
    uint16_t qid = 0;  // RFC 8484 asks for 0 over HTTPS, where the stream tells answers apart
    if (!sv.doh) {
      auto r = base::RandomBytes(2);
      qid = r ? Id16(*r) : static_cast<uint16_t>(base::Clock::now().time_since_epoch().count());
    }
    std::string upstream = dm::Header(qid, dm::kRD, 1, 0, 0, 1);
    upstream += question;
    upstream += OptRecord(sv.doh ? kEdnsSizeDoh : kEdnsSize);
    base::Result<std::string> got = sv.doh ? st.AskDoh(actx, i, upstream)
                                           : AskPlain(actx, st.t, sv, upstream, qid, question, q);
    acancel();
    if (!got) continue;
    auto u = Digest(*got, qid, question, q);
    if (!u) continue;
    if (u->ttl > 0) {
      Entry e = u->entry;
      e.stored = base::Clock::now();
      e.expires = e.stored + std::chrono::seconds(u->ttl);
      st.Store(key, std::move(e));
    }
    cancel();
    return reply(u->entry.flags, u->entry.an, u->entry.ns, u->entry.ar, u->entry.tail);
  }
  cancel();
  return reply(dm::kServFail, 0, 0, 0, "");
}

}  // namespace stavel::core
