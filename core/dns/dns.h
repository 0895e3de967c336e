// The DNS module: answers the queries that arrive on the adapter from the
// servers of the configuration's "dns" object, in their order, with a cache.
// Plain servers are asked over UDP, and over TCP when the answer was cut;
// DNS-over-HTTPS servers (RFC 8484) by POST over TLS, their certificate
// checked against the system's roots and the URL's IP address. The module's
// own connections come from the transport, so that the caller routes them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/internal.h"
#include "core/loop/loop.h"
#include "core/loop/stream.h"
#include "core/outbound/outbound.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace stavel::core {

// Lookups that ask the servers at once: the module's own budget, apart from
// the adapter's flows, so that a burst of new names neither opens sockets
// without bound nor waits on anyone else's flows. The rest wait their turn
// within their time.
inline constexpr size_t kMaxDnsLookups = 128;

// The module's own connections, on the calling coroutine's executor.
struct DnsTransport {
  std::function<Task<base::Result<std::unique_ptr<Stream>>>(base::Context, Dest)> dialTCP;
  std::function<Task<base::Result<std::unique_ptr<Datagrams>>>(base::Context, Dest)> listenUDP;
};

class DnsModule {
 public:
  // A module for cfg's "dns" object (no servers when it has none: every
  // query is then answered SERVFAIL).
  static base::Result<std::unique_ptr<DnsModule>> Create(const Config& cfg, DnsTransport t);
  ~DnsModule();
  DnsModule(const DnsModule&) = delete;
  DnsModule& operator=(const DnsModule&) = delete;

  // The answer to one query, both in wire format, on the calling
  // coroutine's executor (a strand: the exchanges with a server run two
  // coroutines on it). There is always an answer with the query's id:
  // SERVFAIL when no server answered in time, FORMERR for a malformed
  // question. It is empty only when the query is too short to hold a
  // header. It waits for the servers at most about four seconds (less when
  // ctx ends sooner). Any number may run at once, on any strands.
  Task<std::string> Answer(base::Context ctx, std::string query);
  // The answer when it needs no server (from the cache, or for a query the
  // module refuses), without waiting; nullopt when Answer must ask one.
  std::optional<std::string> AnswerAtOnce(std::string_view query);

  struct State;

 private:
  explicit DnsModule(std::unique_ptr<State> s);
  struct Asked;
  std::optional<std::string> Prepare(std::string_view query, Asked* a);
  std::unique_ptr<State> s_;
};

}  // namespace stavel::core
