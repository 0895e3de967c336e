// The "dns" outbound's flows: queries that arrive on port 53 are answered
// by the DNS module instead of leaving the machine.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/loop/stream.h"

namespace stavel::core {

// Wire format in, wire format out; empty when the query cannot be answered.
// atOnce (may be empty) answers without waiting when it can, so that a
// cached name costs no coroutine; ask waits for the servers, on the calling
// coroutine's executor, until its context ends.
struct DnsAnswer {
  std::function<std::optional<std::string>(std::string_view query)> atOnce;
  std::function<Task<std::string>(base::Context ctx, std::string query)> ask;
};

// The flows live on ex, their caller's executor; Close ends an answer under
// way.
//
// DNS over TCP: two-byte lengths before each message, answered in order.
std::unique_ptr<Stream> DnsStream(const Executor& ex, DnsAnswer answer);
// DNS over UDP: one answer per query datagram, cut to what the client takes.
std::unique_ptr<Datagrams> DnsDatagrams(const Executor& ex, DnsAnswer answer);

}  // namespace stavel::core
