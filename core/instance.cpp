// A running instance: routing, the balancer, the observatory and counters.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/dns/dns.h"
#include "core/dns/dnsout.h"
#include "core/internal.h"
#include "core/outbound/outbound.h"
#include "core/route/httpget.h"
#include "core/route/program.h"
#include "core/route/rules.h"
#include "core/transport/sock.h"
#include "core/tun/inbound.h"
#include "core/tun/packet.h"
#include "core/tun/tun.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

bool Cidr::Contains(int fam, const uint8_t* a) const {
  if (fam != family) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(addr.data(), a, full) != 0) return false;
  // This return also keeps the indexing below in range: a /128 has full == 16, one past the last
  // byte of an IPv6 address.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (addr[full] & mask) == (a[full] & mask);
}

// Names are compared byte for byte, without folding case, so host and value must already agree in
// case. A Regex matcher looks for its pattern anywhere in the host unless the pattern has anchors,
// and matches nothing when re is null.
bool DomainMatcher::Match(std::string_view host) const {
  switch (kind) {
    case Keyword:
      return host.find(value) != std::string_view::npos;
    case Full:
      return host == value;
    case Domain:
      // A suffix counts only at a label boundary: "example.com" matches "a.example.com" but not
      // "badexample.com", where the byte before the suffix is 'd'. The size test comes first so
      // that the index cannot go below zero.
      return host == value || (host.size() > value.size() && host.ends_with(value) &&
                               host[host.size() - value.size() - 1] == '.');
    case Regex:
      return re && RE2::PartialMatch(host, *re);
  }
  return false;
}

namespace {

// Atomic because flows add to it from their own threads while Instance::Counter reads it.
struct Tally {
  std::atomic<int64_t> v{0};
};

// Copies share the same tallies, so a wrapped connection adds to the very numbers the instance
// reports, and its tallies stay valid for as long as the wrapper lives.
struct Counters {
  std::shared_ptr<Tally> up, down;  // null when not counted
};

// Adds the bytes of a stream to its outbound's counters.
class CountingConn : public Conn {
 public:
  CountingConn(std::unique_ptr<Conn> c, Counters k) : c_(std::move(c)), k_(std::move(k)) {}
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    auto r = c_->Read(ctx, buf, n);
    if (r && k_.down) k_.down->v += static_cast<int64_t>(*r);
    return r;
  }
  base::Error Write(const base::Context& ctx, std::string_view data) override {
    auto e = c_->Write(ctx, data);
    // A write is counted whole and only on success; one that fails adds nothing, whatever part of
    // it may have gone out.
    if (!e && k_.up) k_.up->v += static_cast<int64_t>(data.size());
    return e;
  }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<Conn> c_;
  Counters k_;
};

// The same on the loop.
class CountingStream : public Stream {
 public:
  CountingStream(std::unique_ptr<Stream> s, Counters k) : s_(std::move(s)), k_(std::move(k)) {}
  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    auto r = co_await s_->Read(buf);
    // A failed read adds nothing, and the end of the stream adds its zero bytes.
    if (r && k_.down) k_.down->v += static_cast<int64_t>(*r);
    co_return r;
  }
  Task<base::Error> Write(std::string_view data) override {
    auto e = co_await s_->Write(data);
    if (!e && k_.up) k_.up->v += static_cast<int64_t>(data.size());
    co_return e;
  }
  Task<base::Error> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<Stream> s_;
  Counters k_;
};

// Counts payload bytes alone: what the outbound adds to frame or address a datagram is not in
// these numbers.
class CountingDatagrams : public Datagrams {
 public:
  CountingDatagrams(std::unique_ptr<Datagrams> d, Counters k)
      : d_(std::move(d)), k_(std::move(k)) {}
  Task<base::Error> WriteTo(std::string_view payload, const Dest& to) override {
    auto e = co_await d_->WriteTo(payload, to);
    if (!e && k_.up) k_.up->v += static_cast<int64_t>(payload.size());
    co_return e;
  }
  Task<base::Result<size_t>> ReadFrom(std::span<char> buf, Dest* from) override {
    auto r = co_await d_->ReadFrom(buf, from);
    if (r && k_.down) k_.down->v += static_cast<int64_t>(*r);
    co_return r;
  }
  void Close() override { d_->Close(); }

 private:
  std::unique_ptr<Datagrams> d_;
  Counters k_;
};

// Any family other than AF_INET is laid out as IPv6. The port comes in host order and is swapped
// here; an IPv4 address is taken from the first four bytes of addr.
sockaddr_storage SockAddr(int family, const std::array<uint8_t, 16>& addr, int port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&a->sin_addr, addr.data(), 4);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&a->sin6_addr, addr.data(), 16);
  }
  return ss;
}

// A dial that failed before it began, as the coroutine its caller awaits.
template <class T>
Task<base::Result<T>> Failed(base::Error e) {
  // Lets a function that is not itself a coroutine return an error where a Task is expected. The
  // error is taken by value, so the coroutine's frame owns it until it is awaited.
  co_return base::Unexpected(std::move(e));
}

// The program that owns a flow's local socket; empty when unknown.
std::string LookUpProgram(bool udp, const Endpoint& local, const Dest& remote) {
  // The two ends name their family differently: an Endpoint holds the digit 4 for IPv4, while a
  // Dest already holds the socket constant.
  sockaddr_storage l = SockAddr(local.family == 4 ? AF_INET : AF_INET6, local.addr, local.port);
  sockaddr_storage r = SockAddr(remote.family, remote.addr, remote.port);
  return FindProgram(udp ? IPPROTO_UDP : IPPROTO_TCP, l, r).value_or("");
}

}  // namespace

// All that the callbacks and coroutines of a running instance share. They hold it by raw pointer,
// so it must stay at one address and outlive them; Close stops the observatory and the inbound
// before the state can go. The configuration and the two counter maps are not changed once Start
// has filled them, so they are read without a lock.
struct Instance::State {
  std::shared_ptr<const Config> cfg;
  std::map<std::string, std::shared_ptr<Tally>, std::less<>> counters;
  std::map<std::string, Counters, std::less<>> by_tag;
  bool has_process_rules = false;
  DnsAnswer dns_answer;
  std::unique_ptr<DnsModule> dns;  // outlives the inbound, whose flows ask it
  std::unique_ptr<TunInbound> tun;

  // The observatory's results in outbound order, once probed.
  mutable std::mutex obs_mu;
  // Replaced whole at the end of a round, under obs_mu; empty until the first round is done.
  std::vector<OutboundStatus> obs;
  bool obs_done = false;

  base::CancelFunc cancel;
  base::Context ctx;
  // The observatory: its rounds and probes are coroutines on one strand of
  // the core's pool, which alone touches stop_wake; Close wakes it there and
  // waits for them all.
  std::shared_ptr<IoPool> pool;
  Executor observer;
  std::unique_ptr<Wakeup> stop_wake;
  TaskGroup probes;
  std::atomic<bool> closed{false};

  // The blocking counterpart of DialStreamVia. An outbound without an entry in by_tag gets its
  // connection back unwrapped, so counting costs nothing when it is off.
  base::Result<std::unique_ptr<Conn>> DialVia(const base::Context& c, const Outbound& ob,
                                              const Dest& d) {
    auto conn = DialOutbound(c, ob, d);
    if (!conn) return base::Unexpected(Level(base::Sprintf("outbound %q", ob.tag), conn.error()));
    auto it = by_tag.find(ob.tag);
    if (it == by_tag.end()) return conn;
    return std::unique_ptr<Conn>(std::make_unique<CountingConn>(std::move(*conn), it->second));
  }

  // The context and destination are taken by value because the coroutine may run on after its
  // caller's arguments are gone. ob is a plain pointer into cfg->outbounds, which the state keeps
  // alive.
  Task<base::Result<std::unique_ptr<Stream>>> DialStreamVia(base::Context c, const Outbound* ob,
                                                            Dest d) {
    // A "dns" flow is answered on the executor of whoever awaits this, and returns before the
    // counter lookup, so its bytes are not counted under the outbound's tag.
    if (ob->protocol == "dns") {
      auto ex = co_await asio::this_coro::executor;
      co_return DnsStream(ex, dns_answer);
    }
    auto conn = co_await ob->impl->DialStream(c, d);
    if (!conn)
      co_return base::Unexpected(Level(base::Sprintf("outbound %q", ob->tag), conn.error()));
    auto it = by_tag.find(ob->tag);
    if (it == by_tag.end()) co_return conn;
    co_return std::unique_ptr<Stream>(
        std::make_unique<CountingStream>(std::move(*conn), it->second));
  }

  Task<base::Result<std::unique_ptr<Datagrams>>> ListenDatagramsVia(base::Context c,
                                                                    const Outbound* ob, Dest d) {
    if (ob->protocol == "dns") {
      auto ex = co_await asio::this_coro::executor;
      co_return DnsDatagrams(ex, dns_answer);
    }
    // The error is given the outbound's tag here, so that a message shows which one refused.
    auto pc = co_await ob->impl->ListenDatagrams(c, d);
    if (!pc) co_return base::Unexpected(Level(base::Sprintf("outbound %q", ob->tag), pc.error()));
    auto it = by_tag.find(ob->tag);
    if (it == by_tag.end()) co_return pc;
    co_return std::unique_ptr<Datagrams>(
        std::make_unique<CountingDatagrams>(std::move(*pc), it->second));
  }

  // The least-delay live outbound of the balancer, else its fallback, else
  // its first. A UDP flow only goes to an outbound that can carry UDP while
  // the balancer has one: the least delay over an HTTP proxy would drop all
  // of its datagrams.
  std::string Balance(const Balancer& b, bool udp) const {
    // For TCP any tag passes, even an unknown one; for UDP the tag must name an outbound that
    // carries it.
    auto fits = [&](const std::string& tag) {
      if (!udp) return true;
      const Outbound* o = cfg->Find(tag);
      return o && o->impl->CarriesUdp();
    };
    std::string best;
    int64_t best_delay = 0;
    // Before the first round has finished obs is empty, so the choice falls through to the
    // fallback below.
    if (b.strategy == "leastPing" && cfg->observatory) {
      std::lock_guard l(obs_mu);
      for (const OutboundStatus& s : obs) {
        if (!s.alive || !cfg->Selected(b.selector, s.tag) || !fits(s.tag)) continue;
        // The strict comparison keeps the earlier outbound on a tie: with delays 40, 25 and 25 the
        // second one wins.
        if (best.empty() || s.delayMs < best_delay) {
          best = s.tag;
          best_delay = s.delayMs;
        }
      }
    }
    if (!best.empty()) return best;
    // The fallback is taken as configured: neither its last probe nor the balancer's selector is
    // asked.
    if (!b.fallback.empty() && fits(b.fallback)) return b.fallback;
    // The first selected outbound in configuration order, dead or alive. If none fits a UDP flow,
    // the call below repeats the choice with udp false; fits then accepts every tag, so it
    // recurses at most once.
    for (const Outbound& o : cfg->outbounds)
      if (cfg->Selected(b.selector, o.tag) && fits(o.tag)) return o.tag;
    // Nothing of the balancer carries UDP: the flow fails where TCP would go.
    return udp ? Balance(b, false) : std::string();
  }

  base::Result<std::string> Pick(const Dest& d) const {
    FlowInfo f;
    f.dest = d;
    return Pick(f);
  }

  // program, when given, looks up the flow's program: only once a rule
  // that names programs matches it on everything else.
  base::Result<std::string> Pick(const FlowInfo& flow,
                                 const std::function<std::string()>& program = nullptr) const {
    // Works on a copy, so a program found here is not written back to the caller's flow.
    FlowInfo f = flow;
    // True when there is nothing to look up or the program is already known. After one lookup it
    // stays true even if the answer was empty, so a flow pays for at most one lookup per call,
    // however many rules name programs.
    bool looked = !program || !f.program.empty();
    for (const Rule& r : cfg->rules) {
      if (!MatchesBesidesNameAndProgram(r, f) || !MatchesName(r, f)) continue;
      if (r.hasProcess && !looked) {
        f.program = program();
        looked = true;
      }
      if (!MatchesProgram(r, f)) continue;
      // An outbound tag takes precedence over a balancer tag in the same rule. If the rule names a
      // balancer that does not exist, the inner loop finds nothing and the next rule is tried.
      if (!r.outboundTag.empty()) return r.outboundTag;
      for (const Balancer& b : cfg->balancers) {
        if (b.tag != r.balancerTag) continue;
        std::string t = Balance(b, f.udp);
        // A matched balancer with nothing to offer fails the flow; it does not fall through to
        // later rules.
        if (t.empty()) return base::Unexpected(Errorf("balancer %q has no outbound", b.tag));
        return t;
      }
    }
    // No rule decided, so the first configured outbound is the default.
    if (cfg->outbounds.empty()) return base::Unexpected(base::Error::New("no outbound"));
    return cfg->outbounds.front().tag;
  }

  // A GET of u through the outbound the rules choose for its address.
  Task<base::Result<int>> Get(base::Context ctx, HttpUrl u) {
    std::string address = u.Address();
    // Failures up to the connection are reported as dial errors with the address; those of the
    // HTTP exchange afterwards are passed on as they are.
    auto fail = [&](const base::Error& e) {
      return base::Unexpected(Level(base::Sprintf("proxycore: dial tcp %s", address), e));
    };
    auto d = ParseDest("tcp", address);
    if (!d) co_return fail(d.error());
    auto tag = Pick(*d);
    if (!tag) co_return fail(tag.error());
    const Outbound* ob = cfg->Find(*tag);
    if (!ob) co_return fail(Errorf("no outbound %q", *tag));
    Dest dest = *d;
    auto c = co_await DialStreamVia(ctx, ob, dest);
    if (!c) co_return fail(c.error());
    co_return co_await HttpGetOver(ctx, std::move(*c), u);
  }

  // One probe through ob, on the observer's strand.
  Task<OutboundStatus> ProbeOne(const Outbound* ob) {
    OutboundStatus st;
    st.tag = ob->tag;
    // A probe never lasts longer than the interval: an interval of 5 s gives a limit of 5 s, one
    // of 60 s gives 10 s.
    auto limit =
        std::min<std::chrono::nanoseconds>(cfg->observatory->interval, std::chrono::seconds(10));
    // Derived from ctx, so that Close cuts a running probe short as well as the time limit does.
    auto [pctx, pcancel] = base::WithTimeout(ctx, limit);
    auto t0 = base::Clock::now();
    base::Result<int> status = base::Unexpected(base::Error::New("no probe"));
    auto u = ParseHttpUrl(cfg->observatory->url);
    if (!u) {
      status = base::Unexpected(u.error());
    } else {
      auto d = ParseDest("tcp", u->Address());
      if (!d) {
        status = base::Unexpected(d.error());
      } else {
        // Dials ob itself and not what the rules would pick, since the result has to describe this
        // one outbound.
        auto c = co_await DialStreamVia(pctx, ob, *d);
        if (!c)
          status = base::Unexpected(c.error());
        else
          status = co_await HttpGetOver(pctx, std::move(*c), *u);
      }
    }
    // Covers the dial and the whole GET, so an outbound's handshakes are part of the delay that
    // Balance compares.
    auto elapsed = base::Clock::now() - t0;
    if (!status) {
      // The clock is checked too because the dial or the GET may fail at the deadline before pctx
      // itself reports it. That second test is skipped once ctx has ended, so that closing is not
      // taken for a timeout.
      bool late = base::Is(pctx.Err(), base::ErrDeadlineExceeded) ||
                  (!ctx.Err() && base::Clock::now() >= *pctx.Deadline());
      st.lastError = late ? "timeout" : status.error().Text();
    } else if (*status >= 400) {
      // Statuses below 400, redirects included, count as alive.
      st.lastError = base::Sprintf("HTTP %d", *status);
    } else {
      st.alive = true;
      st.delayMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    }
    // Cancelled only after pctx.Err() has been read above, so the timeout test cannot see this
    // cancel.
    pcancel();
    co_return st;
  }

  // Takes the subjects in turn until none is left; a fixed few of these run
  // at once, however long the list the backend sent, so that descriptors
  // and memory stay bounded.
  Task<void> ProbeWorker(std::vector<const Outbound*>* subjects, std::vector<OutboundStatus>* out,
                         size_t* next, size_t* running, Wakeup* done) {
    // The shared counters need no lock: the workers run on one strand, and nothing is awaited
    // between the test of *next and its increment, so no two take the same subject.
    while (*next < subjects->size()) {
      size_t i = (*next)++;
      (*out)[i] = co_await ProbeOne((*subjects)[i]);
    }
    if (--*running == 0) done->Notify();
  }

  Task<void> ProbeRound(Executor ex) {
    std::vector<const Outbound*> subjects;
    for (const Outbound& o : cfg->outbounds)
      if (cfg->Selected(cfg->observatory->selector, o.tag)) subjects.push_back(&o);
    // Sized up front so that each worker writes its result at its subject's index; the results
    // keep outbound order however the probes finish.
    std::vector<OutboundStatus> out(subjects.size());
    // With no subjects no worker would run, and nothing would ever notify done.
    if (!subjects.empty()) {
      size_t workers =
          cfg->observatory->concurrent ? std::min(subjects.size(), kObservatoryWorkers) : 1;
      // running starts at the full number of workers, so one that finishes early cannot bring it
      // to zero while others are still to be spawned. These locals are lent to the workers by
      // pointer, so this frame must wait for the last of them even when the instance is closing.
      size_t next = 0, running = workers;
      Wakeup done(ex);
      for (size_t w = 0; w < workers; w++)
        probes.Spawn(ex, ProbeWorker(&subjects, &out, &next, &running, &done));
      co_await done.Wait();
    }
    if (ctx.Err()) co_return;  // closing: the cut-short round says nothing
    // Held only for the swap and not across an await; readers see either the previous round or the
    // new one, never a mixture.
    std::lock_guard l(obs_mu);
    obs = std::move(out);
    obs_done = true;
  }

  // The rounds, one interval apart, on the observer's strand until Close.
  Task<void> Observe(Executor ex) {
    while (!ctx.Err()) {
      co_await ProbeRound(ex);
      if (ctx.Err()) break;
      // The interval runs from the end of a round, so a round of 4 s with an interval of 60 s
      // starts again after 64 s. Close cancels ctx before it posts the wake, so a wait cut short
      // finds ctx ended and the loop stops.
      co_await stop_wake->WaitUntil(
          asio::steady_timer::clock_type::now() +
          std::chrono::duration_cast<std::chrono::nanoseconds>(cfg->observatory->interval));
    }
  }
};

Instance::Instance(std::shared_ptr<State> s) : s_(std::move(s)) {}

Instance::~Instance() { (void)Close(); }  // nobody left to tell

base::Result<std::shared_ptr<Instance>> Instance::Start(std::string_view json) {
  auto cfg = Load(json);
  if (!cfg) return base::Unexpected(cfg.error());
  return Start(*cfg);
}

// Builds the state in order of need: counters, then the DNS module and the inbound that asks it,
// then the observatory. A failure on the way returns the error and drops what was built so far.
base::Result<std::shared_ptr<Instance>> Instance::Start(std::shared_ptr<const Config> cfg) {
  auto s = std::make_shared<State>();
  s->cfg = cfg;
  if (cfg->stats) {
    for (const Outbound& o : cfg->outbounds) {
      // Counters are named and found by tag, so an outbound without one cannot be counted. The tag
      // "proxy" gives "outbound>>>proxy>>>traffic>>>uplink".
      if (o.tag.empty()) continue;
      Counters k;
      if (cfg->statsUp) {
        k.up = std::make_shared<Tally>();
        s->counters["outbound>>>" + o.tag + ">>>traffic>>>uplink"] = k.up;
      }
      if (cfg->statsDown) {
        k.down = std::make_shared<Tally>();
        s->counters["outbound>>>" + o.tag + ">>>traffic>>>downlink"] = k.down;
      }
      if (k.up || k.down) s->by_tag[o.tag] = k;
    }
  }
  // Worked out once, so that flows skip the program lookup when no rule could use it; it also sets
  // env.pickBlocks below.
  for (const Rule& r : cfg->rules) s->has_process_rules = s->has_process_rules || r.hasProcess;
  // Stands until a DNS module exists. Without a TUN inbound there is none, and ask stays empty.
  s->dns_answer.atOnce = [](std::string_view q) { return DnsServfail(q); };
  if (cfg->tun) {
    auto fail = [&](const base::Error& e) {
      return base::Unexpected(
          Level("proxycore: start", Level(base::Sprintf("inbound %q", cfg->tun->tag), e)));
    };
    auto dev = OpenTun(*cfg->tun);
    if (!dev) return fail(dev.error());
    // The callbacks below take a raw pointer on purpose: the state owns the objects that hold
    // them, and a shared_ptr in them would form a cycle that never frees it.
    State* raw = s.get();
    // The DNS module's own queries are routed as flows of the inbound "dns".
    auto dns_route = [raw](const Dest& d, bool udp) -> base::Result<const Outbound*> {
      FlowInfo f;
      f.inbound = "dns";
      f.udp = udp;
      f.dest = d;
      auto tag = raw->Pick(f);
      if (!tag) return base::Unexpected(tag.error());
      const Outbound* ob = raw->cfg->Find(*tag);
      if (!ob) return base::Unexpected(Errorf("no outbound %q", *tag));
      // Such a route would hand the module's own query back to the module, round and round.
      if (ob->protocol == "dns")
        return base::Unexpected(Errorf("outbound %q would send the query back to itself", *tag));
      return ob;
    };
    DnsTransport t;
    t.dialTCP = [raw, dns_route](base::Context c,
                                 Dest d) -> Task<base::Result<std::unique_ptr<Stream>>> {
      // These lambdas are ordinary functions that return a Task, which is why Failed is needed. As
      // coroutines they would read their captures through the closure object after it might be
      // gone.
      auto ob = dns_route(d, false);
      if (!ob) return Failed<std::unique_ptr<Stream>>(ob.error());
      return raw->DialStreamVia(std::move(c), *ob, std::move(d));
    };
    t.listenUDP = [raw, dns_route](base::Context c,
                                   Dest d) -> Task<base::Result<std::unique_ptr<Datagrams>>> {
      auto ob = dns_route(d, true);
      if (!ob) return Failed<std::unique_ptr<Datagrams>>(ob.error());
      return raw->ListenDatagramsVia(std::move(c), *ob, std::move(d));
    };
    auto dns = DnsModule::Create(*cfg, std::move(t));
    if (!dns) return fail(dns.error());
    s->dns = std::move(*dns);
    // Both answers are put in place before the inbound starts, since its flows may ask at once.
    s->dns_answer.atOnce = [raw](std::string_view q) { return raw->dns->AnswerAtOnce(q); };
    s->dns_answer.ask = [raw](base::Context c, std::string q) {
      return raw->dns->Answer(std::move(c), std::move(q));
    };
    TunEnv env;
    env.pick = [raw](FlowInfo& f, bool may_look_up,
                     const Endpoint& local) -> base::Result<const Outbound*> {
      // The lookup borrows f and local by reference, which holds because Pick calls it, if at all,
      // before it returns.
      std::function<std::string()> program;
      if (may_look_up && raw->has_process_rules)
        program = [&f, &local] { return LookUpProgram(f.udp, local, f.dest); };
      auto tag = raw->Pick(f, program);
      if (!tag) return base::Unexpected(tag.error());
      const Outbound* ob = raw->cfg->Find(*tag);
      if (!ob) return base::Unexpected(Errorf("no outbound %q", *tag));
      return ob;
    };
    env.nameCanRoute = [raw](FlowInfo& f, const Endpoint& local) {
      std::function<std::string()> program;
      if (raw->has_process_rules)
        program = [&f, &local] { return LookUpProgram(f.udp, local, f.dest); };
      return NameCanRoute(raw->cfg->rules, f, program);
    };
    // Queries that reach the "dns" outbound from the adapter are answered
    // here; the core's own dials through it fail as before.
    env.pickBlocks = s->has_process_rules;
    env.dial = [raw](base::Context c, const Outbound* ob, Dest d) {
      return raw->DialStreamVia(std::move(c), ob, std::move(d));
    };
    env.listen = [raw](base::Context c, const Outbound* ob, Dest d) {
      return raw->ListenDatagramsVia(std::move(c), ob, std::move(d));
    };
    // Started last in this block: from here on flows can call the callbacks above, so the DNS
    // module has to be in place.
    auto in = TunInbound::Start(*cfg->tun, std::move(*dev), std::move(env));
    if (!in) return fail(in.error());
    s->tun = std::move(*in);
  }
  // Must be set before Observe is spawned, since its loop tests ctx from the first step.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->ctx = ctx;
  s->cancel = cancel;
  if (cfg->observatory) {
    State* raw = s.get();
    s->pool = IoPool::Shared();
    s->observer = s->pool->Strand();
    s->stop_wake = std::make_unique<Wakeup>(s->observer);
    s->probes.Spawn(s->observer, raw->Observe(s->observer));
  }
  return std::shared_ptr<Instance>(new Instance(std::move(s)));
}

// The first caller does the work; a later or concurrent one returns at once, without waiting for
// it to finish. The state itself is kept, so counters and the last probe results can still be read
// afterwards.
base::Error Instance::Close() {
  if (!s_ || s_->closed.exchange(true)) return {};
  if (s_->cancel) s_->cancel();
  if (s_->stop_wake) {
    Wakeup* w = s_->stop_wake.get();
    // Posted because the wakeup may be touched only on the observer's strand. The raw pointer
    // stays good, as the state still owns the object.
    asio::post(s_->observer, [w] { w->Notify(); });
  }
  // Waits for Observe and its workers, which use the state and its outbounds through raw pointers.
  s_->probes.Wait();
  // Every flow ends and the device goes away with the inbound.
  s_->tun.reset();
  return {};
}

bool Instance::HasStats() const { return s_->cfg->stats; }

// An unknown name gives nullopt, which is distinct from a counter that stands at 0.
std::optional<int64_t> Instance::Counter(std::string_view name) const {
  auto it = s_->counters.find(name);
  if (it == s_->counters.end()) return std::nullopt;
  return it->second->v.load();
}

bool Instance::HasObservatory() const { return s_->cfg->observatory.has_value(); }

// Hands out a copy made under the lock. Before the first round has finished the list is empty,
// which is not an error.
base::Result<std::vector<OutboundStatus>> Instance::Observe() const {
  if (!s_->cfg->observatory)
    return base::Unexpected(base::Error::New("observatory: not configured"));
  std::lock_guard l(s_->obs_mu);
  return s_->obs;
}

base::Result<std::unique_ptr<Conn>> Instance::Dial(const base::Context& ctx,
                                                   std::string_view network,
                                                   std::string_view address) {
  auto fail = [&](const base::Error& e) {
    return base::Unexpected(Level(base::Sprintf("proxycore: dial %s %s", network, address), e));
  };
  if (s_->closed) return fail(base::Error::New("instance is closed"));
  auto d = ParseDest(network, address);
  if (!d) return fail(d.error());
  // No program lookup is passed, so the rules see a flow whose program has not been looked up.
  auto tag = s_->Pick(*d);
  if (!tag) return fail(tag.error());
  const Outbound* ob = s_->cfg->Find(*tag);
  if (!ob) return fail(Errorf("no outbound %q", *tag));
  auto c = s_->DialVia(ctx, *ob, *d);
  if (!c) return fail(c.error());
  return c;
}

// The caller names the outbound, so rules and balancers are not consulted; the tag must be an
// outbound's own.
base::Result<std::unique_ptr<Conn>> Instance::DialVia(const base::Context& ctx,
                                                      std::string_view tag,
                                                      std::string_view network,
                                                      std::string_view address) {
  auto fail = [&](const base::Error& e) {
    return base::Unexpected(Level(base::Sprintf("proxycore: dial %s %s", network, address), e));
  };
  if (s_->closed) return fail(base::Error::New("instance is closed"));
  auto d = ParseDest(network, address);
  if (!d) return fail(d.error());
  const Outbound* ob = s_->cfg->Find(tag);
  if (!ob) return fail(Errorf("no outbound %q", tag));
  auto c = s_->DialVia(ctx, *ob, *d);
  if (!c) return fail(c.error());
  return c;
}

base::Result<int> Instance::HttpGet(const base::Context& ctx, std::string_view url) {
  if (s_->closed) return base::Unexpected(base::Error::New("proxycore: instance is closed"));
  auto u = ParseHttpUrl(url);
  if (!u) return base::Unexpected(u.error());
  auto pool = IoPool::Shared();
  Executor ex = pool->Strand();
  base::Context c = ctx;
  HttpUrl target = *u;
  // Blocks the calling thread while the request runs on a strand of the shared pool.
  return Await(ex, s_->Get(c, target));
}

base::Result<std::string> Instance::Pick(std::string_view network, std::string_view address) const {
  const bool udp = network == "udp" || network == "udp4" || network == "udp6";
  // The address reads the same for both; only the rules tell them apart.
  std::string net(network);
  // Turns "udp", "udp4" and "udp6" into the matching "tcp" name, digit kept, while f.udp still
  // carries the difference to the rules.
  if (udp) net.replace(0, 3, "tcp");
  auto d = ParseDest(net, address);
  if (!d) return base::Unexpected(d.error());
  FlowInfo f;
  f.dest = *d;
  f.udp = udp;
  return s_->Pick(f);
}

}  // namespace stavel::core
