// The DNS module. A query is answered from the cache, or from the first of
// the servers chosen for its name that gives a usable answer within its share
// of a short overall budget, so that a program waiting on the adapter hears
// SERVFAIL long before its own resolver gives up.
#include "core/dns/dns.h"

#include <algorithm>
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
// when the stream cannot carry another request. The caller closes s when
// its context ends.
Task<base::Result<std::string>> DohExchange(Stream* s, const DnsServerCfg* sv, std::string body,
                                            bool* keep) {
  *keep = false;
  std::string req = base::Sprintf(
      "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/dns-message\r\n"
      "Accept: application/dns-message\r\nContent-Length: %d\r\n\r\n",
      sv->path, sv->authority, body.size());
  req.append(body);
  if (auto e = co_await s->Write(req)) co_return base::Unexpected(e);
  std::string in;
  char buf[4096];
  std::span<char> span(buf, sizeof buf);
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxHttpHead)
      co_return base::Unexpected(base::Error::New("answer head too long"));
    auto r = co_await s->Read(span);
    if (!r) co_return base::Unexpected(r.error());
    if (*r == 0) co_return base::Unexpected(base::Error::New("connection closed before an answer"));
    in.append(buf, *r);
  }
  std::string_view head(in.data(), head_end);
  auto lines = base::Split(head, "\r\n");
  auto status = base::Split(lines[0], " ");
  if (status.size() < 2 || !status[0].starts_with("HTTP/1."))
    co_return base::Unexpected(Errorf("malformed answer %s", PeerText(lines[0])));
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
        co_return base::Unexpected(Errorf("bad Content-Length %q", value));
      length = static_cast<size_t>(n);
    } else if (EqualFold(name, "transfer-encoding")) {
      chunked = value.find("chunked") != std::string::npos;
    } else if (EqualFold(name, "connection")) {
      close = close || value.find("close") != std::string::npos;
    }
  }
  if (status[1] != "200")
    co_return base::Unexpected(Errorf("server answered %s", PeerText(base::TrimSpace(lines[0]))));
  std::string rest = in.substr(head_end + 4);
  // Reads until rest holds want bytes.
  auto fill = [s, span, &rest](size_t want) -> Task<base::Error> {
    while (rest.size() < want) {
      auto r = co_await s->Read(span);
      if (!r) co_return r.error();
      if (*r == 0) co_return base::Error::New("connection closed inside the answer");
      rest.append(span.data(), *r);
      if (rest.size() > 65535 + kMaxHttpHead) co_return base::Error::New("answer too long");
    }
    co_return base::Error{};
  };
  std::string out;
  if (chunked) {
    for (;;) {
      size_t eol;
      while ((eol = rest.find("\r\n")) == std::string::npos) {
        if (rest.size() > 64) co_return base::Unexpected(base::Error::New("malformed chunk"));
        if (auto e = co_await fill(rest.size() + 1)) co_return base::Unexpected(e);
      }
      std::string_view size_text = std::string_view(rest).substr(0, eol);
      size_text = size_text.substr(0, size_text.find(';'));
      size_t n = 0;
      for (char c : base::TrimSpace(size_text)) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0 || n > 65535) co_return base::Unexpected(base::Error::New("malformed chunk"));
        n = n * 16 + static_cast<size_t>(v);
      }
      if (out.size() + n > 65535) co_return base::Unexpected(base::Error::New("answer too long"));
      if (auto e = co_await fill(eol + 2 + n + 2)) co_return base::Unexpected(e);
      out.append(rest, eol + 2, n);
      rest.erase(0, eol + 2 + n + 2);
      if (n == 0) break;  // no trailers are sent for DNS answers
    }
  } else if (length) {
    if (auto e = co_await fill(*length)) co_return base::Unexpected(e);
    out = rest.substr(0, *length);
    rest.erase(0, *length);
  } else {
    // Until the end of the stream.
    for (;;) {
      auto r = co_await s->Read(span);
      if (!r) co_return base::Unexpected(r.error());
      if (*r == 0) break;
      rest.append(buf, *r);
      if (rest.size() > 65535) co_return base::Unexpected(base::Error::New("answer too long"));
    }
    out = std::move(rest);
    rest.clear();
    close = true;
  }
  *keep = !close && rest.empty();
  co_return out;
}

base::Result<Dest> ServerDest(const DnsServerCfg& sv) {
  return ParseDest("tcp", HostPort(sv.ip, sv.port));
}

// A DoH stream kept open for the next query, with when it was last used.
struct Idle {
  std::unique_ptr<Stream> s;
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
  // DoH streams are dialled and kept on this strand, so that a kept stream
  // serves the next query on the executor it belongs to. Only when the
  // configuration has a DoH server.
  std::shared_ptr<IoPool> pool;
  Executor doh;

  // One lookup waiting for its place in the budget; EndLookup hands a place
  // over by setting granted and waking it on its own executor.
  struct Waiter {
    explicit Waiter(const Executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool granted = false;  // under mu
  };

  std::mutex mu;  // guards everything below
  std::map<std::string, Entry, std::less<>> cache;
  std::list<std::string> lru;  // most recently used first
  size_t cache_bytes = 0;
  std::vector<std::vector<Idle>> idle;  // per server, DoH only
  size_t lookups = 0;                   // under way, at most kMaxDnsLookups
  std::list<std::shared_ptr<Waiter>> waiting;  // in their order of arrival

  // A place in the budget of lookups; false when ctx ended or the deadline
  // passed first.
  Task<bool> StartLookup(base::Context ctx, base::Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mu);
      if (lookups < kMaxDnsLookups) {
        lookups++;
        co_return true;
      }
      w = std::make_shared<Waiter>(ex);
      waiting.push_back(w);
    }
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (w->granted) co_return true;
        if (ctx.Err() || base::Clock::now() >= deadline) {
          waiting.remove(w);
          co_return false;
        }
      }
      // Woken at once when granted; the context is looked at between.
      w->timer.expires_after(20ms);
      (void)co_await w->timer.async_wait(kAwait);
    }
  }
  void EndLookup() {
    std::lock_guard lock(mu);
    if (waiting.empty()) {
      lookups--;
      return;
    }
    std::shared_ptr<Waiter> next = std::move(waiting.front());
    waiting.pop_front();
    next->granted = true;
    Executor ex = next->timer.get_executor();
    asio::post(ex, [next] { next->timer.cancel(); });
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

  // One exchange with a DoH server, on the doh strand: over a kept-alive
  // stream when there is one, and over a fresh one when that fails or there
  // is none.
  Task<base::Result<std::string>> AskDoh(base::Context ctx, size_t i, std::string query) {
    const DnsServerCfg& sv = cfg.servers[i];
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 2; round++) {
      std::unique_ptr<Stream> s;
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
        if (!t.dialTCP) co_return base::Unexpected(base::Error::New("no TCP transport"));
        auto dest = ServerDest(sv);
        if (!dest) co_return base::Unexpected(dest.error());
        Dest d = *dest;
        auto c = co_await t.dialTCP(ctx, d);
        if (!c) co_return base::Unexpected(c.error());
        // The certificate is checked for the server's address.
        TlsOptions o{sv.ip, {"http/1.1"}, false};
        auto tls = co_await ClientTlsStream(ctx, std::move(*c), o);
        if (!tls) co_return base::Unexpected(tls.error());
        s = std::move(*tls);
      }
      bool keep = false;
      base::Result<std::string> r = base::Unexpected(base::Error::New("no answer"));
      {
        Stream* raw = s.get();
        Watch w(ctx, ex, [raw] { raw->Close(); });
        r = co_await DohExchange(raw, &sv, query, &keep);
      }
      if (ctx.Err()) {
        s->Close();
        if (r) r = base::Unexpected(ctx.Err());
        co_return r;
      }
      if (!r && reused) continue;
      if (r && keep) {
        std::lock_guard lock(mu);
        if (idle[i].size() < kMaxIdleDoh) idle[i].push_back({std::move(s), base::Clock::now()});
      }
      co_return r;
    }
    co_return base::Unexpected(base::Error::New("no answer"));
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

DnsModule::~DnsModule() {
  // The kept streams have nothing pending: they go with the module, taken
  // under the lock that handed them over last.
  std::vector<std::vector<Idle>> idle;
  std::lock_guard lock(s_->mu);
  idle.swap(s_->idle);
}

base::Result<std::unique_ptr<DnsModule>> DnsModule::Create(const Config& cfg, DnsTransport t) {
  auto s = std::make_unique<State>();
  s->t = std::move(t);
  if (cfg.dns) s->cfg = *cfg.dns;
  s->idle.resize(s->cfg.servers.size());
  if (std::any_of(s->cfg.servers.begin(), s->cfg.servers.end(),
                  [](const DnsServerCfg& sv) { return sv.doh; })) {
    s->pool = IoPool::Shared();
    s->doh = s->pool->Strand();
  }
  return std::unique_ptr<DnsModule>(new DnsModule(std::move(s)));
}

namespace {

// One UDP exchange: the query goes out, once more when kUdpResend passed
// without an answer, and the first datagram that answers it ends the
// exchange. The resend is a timer's handler on the caller's strand (not a
// second coroutine: most answers come long before it), which shares the
// exchange; the exchange waits only for a resend under way.
struct UdpExchange {
  UdpExchange(const Executor& ex, Datagrams* d) : d(d), resend(ex), resent(ex) {}
  Datagrams* d;
  Dest dest;
  std::string query;
  uint16_t id = 0;
  std::string_view question;
  const dm::Question* q = nullptr;
  asio::steady_timer resend;
  Wakeup resent;           // a resend under way has ended
  bool resending = false;  // the caller's strand only
  bool over = false;
  bool truncated = false;
  base::Result<std::string> out = base::Unexpected(base::Error::New("no answer"));
};

Task<void> Resend(UdpExchange* x) {
  if (auto e = co_await x->d->WriteTo(x->query, x->dest); e && !x->over) {
    // The reader would wait for nothing.
    x->out = base::Unexpected(e);
    x->d->Close();
  }
}

void ArmResend(const std::shared_ptr<UdpExchange>& x, const Executor& ex) {
  x->resend.expires_after(kUdpResend);
  x->resend.async_wait([x, ex](boost::system::error_code ec) {
    if (ec || x->over) return;
    x->resending = true;
    asio::co_spawn(ex, Resend(x.get()), [x](std::exception_ptr) {
      x->resending = false;
      x->resent.Notify();
    });
  });
}

Task<void> UdpRead(UdpExchange* x) {
  // Not zeroed: a datagram fills what it uses.
  auto buf = std::make_unique_for_overwrite<char[]>(65535);
  std::span<char> span(buf.get(), 65535);
  for (;;) {
    Dest from;
    auto n = co_await x->d->ReadFrom(span, &from);
    if (!n) {
      x->out = base::Unexpected(n.error());
      break;
    }
    if (from.port != x->dest.port || (from.family && from.addr != x->dest.addr)) continue;
    std::string_view got(buf.get(), *n);
    auto m = dm::Parse(got);
    if (!m || m->id != x->id) continue;  // a stray datagram: keep waiting
    // A datagram for another question is a stray; a failure from the server
    // ends the attempt, so that the next server is asked at once.
    if (!(m->flags & dm::kQR) || !SameQuestion(*m, x->question, *x->q)) continue;
    if (m->flags & dm::kTC)
      x->truncated = true;
    else
      x->out = std::string(got);
    break;
  }
  x->over = true;
  x->resend.cancel();
  while (x->resending) co_await x->resent.Wait();
}

// One exchange with a plain server: UDP, then TCP when the answer was cut.
// ctx ending closes what the exchange has open.
Task<base::Result<std::string>> AskPlain(base::Context ctx, const DnsTransport* t,
                                         const DnsServerCfg* sv, std::string query, uint16_t id,
                                         std::string_view question, const dm::Question* q) {
  auto ex = co_await asio::this_coro::executor;
  auto dest = ServerDest(*sv);
  if (!dest) co_return base::Unexpected(dest.error());
  Dest d = *dest;
  bool truncated = false;
  if (t->listenUDP) {
    auto pc = co_await t->listenUDP(ctx, d);
    if (!pc) co_return base::Unexpected(pc.error());
    Datagrams* raw = pc->get();
    auto x = std::make_shared<UdpExchange>(ex, raw);
    x->dest = d;
    x->query = query;
    x->id = id;
    x->question = question;
    x->q = q;
    {
      Watch w(ctx, ex, [raw] { raw->Close(); });
      base::Error e = co_await raw->WriteTo(query, d);
      if (!e) {
        ArmResend(x, ex);
        co_await UdpRead(x.get());
      } else {
        x->out = base::Unexpected(e);
      }
    }
    raw->Close();
    if (ctx.Err()) co_return base::Unexpected(ctx.Err());
    if (!x->truncated) co_return std::move(x->out);
    truncated = true;
  }
  if (!truncated && t->listenUDP) co_return base::Unexpected(base::Error::New("no answer"));
  if (!t->dialTCP) co_return base::Unexpected(base::Error::New("no TCP transport"));
  auto c = co_await t->dialTCP(ctx, d);
  if (!c) co_return base::Unexpected(c.error());
  Stream* s = c->get();
  std::string got;
  base::Error e;
  {
    Watch w(ctx, ex, [s] { s->Close(); });
    std::string framed;
    framed += static_cast<char>(query.size() >> 8);
    framed += static_cast<char>(query.size() & 0xff);
    framed += query;
    e = co_await s->Write(framed);
    char len[2];
    if (!e) e = co_await ReadFull(*s, std::span<char>(len, 2));
    if (!e) {
      got.assign(Id16(std::string_view(len, 2)), '\0');
      e = co_await ReadFull(*s, std::span<char>(got.data(), got.size()));
    }
  }
  s->Close();
  if (ctx.Err()) co_return base::Unexpected(ctx.Err());
  if (e) co_return base::Unexpected(e);
  co_return got;
}

}  // namespace

// A query as the module reads it, and the answers it makes for it.
struct DnsModule::Asked {
  std::string_view query;
  uint16_t id = 0, rd = 0;
  dm::Message m;
  const dm::Question* q = nullptr;
  std::string_view question;  // its wire form
  bool edns = false;
  std::string key;  // of the cache

  std::string Bare(int rcode) const {
    return dm::Header(id, static_cast<uint16_t>(dm::kQR | rd | dm::kRA | rcode), 0, 0, 0, 0);
  }
  std::string Reply(uint16_t rcode, uint16_t an, uint16_t ns, uint16_t ar,
                    std::string_view tail) const {
    std::string out;
    out.reserve(12 + question.size() + tail.size() + (edns ? 11 : 0));
    out += dm::Header(id, static_cast<uint16_t>(dm::kQR | rd | dm::kRA | rcode), 1, an, ns,
                      static_cast<uint16_t>(ar + (edns ? 1 : 0)));
    out += question;
    out += tail;
    if (edns) out += OptRecord(kEdnsSize);
    // Whatever carries the answer back frames it in 16 bits.
    if (out.size() > 65535) return Bare(dm::kServFail);
    return out;
  }
};

// Reads query into *a; the answer when it needs no server (a malformed
// query, the strategy, the cache).
std::optional<std::string> DnsModule::Prepare(std::string_view query, Asked* asked) {
  Asked& a = *asked;
  State& st = *s_;
  if (query.size() < 12) return "";
  a.query = query;
  a.id = Id16(query);
  a.rd = Id16(query.substr(2)) & dm::kRD;
  auto m = dm::Parse(query);
  if (!m) return a.Bare(dm::kFormErr);
  if (m->flags & dm::kQR) return a.Bare(dm::kFormErr);
  if (m->opcode() != 0) return a.Bare(dm::kNotImp);
  if (m->questions.size() != 1) return a.Bare(dm::kFormErr);
  const dm::Question& q = m->questions[0];
  a.question = query.substr(12, m->questionsEnd - 12);
  a.edns = std::any_of(m->records.begin(), m->records.end(),
                       [](const dm::Record& r) { return r.type == dm::kTypeOPT; });
  if (q.klass != dm::kClassIN) return a.Reply(dm::kNotImp, 0, 0, 0, "");
  if ((st.cfg.strategy == "UseIPv4" && q.type == dm::kTypeAAAA) ||
      (st.cfg.strategy == "UseIPv6" && q.type == dm::kTypeA))
    return a.Reply(dm::kNoError, 0, 0, 0, "");

  a.key.reserve(q.name.size() + 5);
  a.key = q.name;
  a.key += '\0';
  a.key.append(query.substr(m->questionsEnd - 4, 4));
  if (auto e = st.Lookup(a.key)) {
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
    return a.Reply(e->flags, e->an, e->ns, e->ar, tail);
  }
  a.m = std::move(*m);
  a.q = &a.m.questions[0];
  return std::nullopt;
}

std::optional<std::string> DnsModule::AnswerAtOnce(std::string_view query) {
  Asked a;
  return Prepare(query, &a);
}

Task<std::string> DnsModule::Answer(base::Context ctx, std::string query) {
  Asked a;
  if (auto at_once = Prepare(query, &a)) co_return std::move(*at_once);
  State& st = *s_;
  const dm::Question& q = *a.q;
  std::string_view question = a.question;
  // The lookup's budget is a time point, not a context of its own: each
  // attempt's context ends at the sooner of its share and the budget.
  auto deadline = base::Clock::now() + kLookupBudget;
  if (!co_await st.StartLookup(ctx, deadline)) {
    co_return a.Reply(dm::kServFail, 0, 0, 0, "");
  }
  struct Ended {
    State& st;
    ~Ended() { st.EndLookup(); }
  } ended{st};
  for (size_t i : st.Order(q.name)) {
    if (ctx.Err() || base::Clock::now() >= deadline) break;
    const DnsServerCfg& sv = st.cfg.servers[i];
    auto left = deadline - base::Clock::now();
    auto [actx, acancel] =
        base::WithTimeout(ctx, std::min<base::Clock::duration>(kAttemptBudget, left));
    uint16_t qid = 0;  // RFC 8484 asks for 0 over HTTPS, where the stream tells answers apart
    if (!sv.doh) {
      auto r = base::RandomBytes(2);
      qid = r ? Id16(*r) : static_cast<uint16_t>(base::Clock::now().time_since_epoch().count());
    }
    std::string upstream = dm::Header(qid, dm::kRD, 1, 0, 0, 1);
    upstream += question;
    upstream += OptRecord(sv.doh ? kEdnsSizeDoh : kEdnsSize);
    base::Result<std::string> got = base::Unexpected(base::Error::New("no answer"));
    base::Context attempt = actx;
    if (sv.doh) {
      auto [thrown, r] = co_await asio::co_spawn(st.doh, st.AskDoh(attempt, i, upstream), kAwait);
      if (thrown)
        got = base::Unexpected(FromException(thrown));
      else
        got = std::move(r);
    } else {
      got = co_await AskPlain(attempt, &st.t, &sv, upstream, qid, question, &q);
    }
    acancel();
    if (!got) continue;
    auto u = Digest(*got, qid, question, q);
    if (!u) continue;
    if (u->ttl > 0) {
      Entry e = u->entry;
      e.stored = base::Clock::now();
      e.expires = e.stored + std::chrono::seconds(u->ttl);
      st.Store(a.key, std::move(e));
    }
    co_return a.Reply(u->entry.flags, u->entry.an, u->entry.ns, u->entry.ar, u->entry.tail);
  }
  co_return a.Reply(dm::kServFail, 0, 0, 0, "");
}

}  // namespace stavel::core
