// IP packets as the TUN inbound reads and writes them: parsing with every
// length checked, and the few packets it builds itself (UDP replies, TCP
// resets and ICMPv6 errors for refused IPv6 flows).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace stavel::core {

// An address and port of either family.
struct Endpoint {
  int family = 0;  // 4 or 6
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
  auto operator<=>(const Endpoint&) const = default;
  std::string Text() const;  // "1.2.3.4:80", "[::1]:80"
  std::string Host() const;  // the address alone
};

struct Packet {
  int family = 0;            // 4 or 6
  int proto = 0;             // IPPROTO_TCP, IPPROTO_UDP, IPPROTO_ICMP, ...
  Endpoint src, dst;         // ports set for TCP and UDP
  size_t ipHlen = 0;         // up to the transport header
  std::string_view payload;  // the transport's payload (UDP); the transport header on
                             // for other protocols
  uint8_t tcpFlags = 0;
  uint32_t tcpSeq = 0;
  size_t tcpLen = 0;  // sequence space the segment takes (payload + SYN + FIN)
  bool fragment = false;
};

// Parses an IPv4 or IPv6 packet; nullopt when it is malformed or cut short.
std::optional<Packet> ParsePacket(std::string_view pkt);

// The Internet checksum's one's complement sum over data, added to sum.
uint32_t SumBytes(std::string_view data, uint32_t sum = 0);
uint16_t FoldSum(uint32_t sum);
// The pseudo-header sum of a transport segment of this length.
uint32_t PseudoSum(const Endpoint& src, const Endpoint& dst, int proto, size_t len);

// A UDP datagram from src to dst; empty when the payload does not fit one.
std::string BuildUdp(const Endpoint& src, const Endpoint& dst, std::string_view payload);
// A TCP reset answering a segment (src and dst as in that segment).
std::string BuildTcpReset(const Packet& seg);
// An ICMPv6 destination unreachable (administratively prohibited) or ICMP
// unreachable answering this packet.
std::string BuildUnreachable(std::string_view pkt, const Packet& p);

// A DNS answer with SERVFAIL and the query's question; empty when the query
// has no header.
std::string DnsServfail(std::string_view query);

}  // namespace stavel::core
