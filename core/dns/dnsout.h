// The "dns" outbound's flows: queries that arrive on port 53 are answered
// by the DNS module instead of leaving the machine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/outbound/outbound.h"

namespace stavel::core {

// Wire format in, wire format out; empty when the query cannot be answered.
using DnsAnswer = std::function<std::string(const base::Context&, std::string_view query)>;

// DNS over TCP: two-byte lengths before each message.
std::unique_ptr<Conn> DnsStreamConn(DnsAnswer answer);
// DNS over UDP: one answer per query datagram.
std::unique_ptr<PacketConn> DnsPacketConn(DnsAnswer answer);

}  // namespace stavel::core
