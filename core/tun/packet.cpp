/*
 * Turns raw IP bytes into Packet records and builds complete answers, with multi-byte fields in
 * network byte order. The payload of a parsed Packet is a view into the caller's bytes, so those
 * bytes must outlive it. A builder lays down the IP header and the transport part first and fills
 * in the transport checksum last, because the sum covers the finished bytes. Resets and
 * unreachables take the parsed packet and swap its endpoints. Nothing here keeps state between
 * calls.
 */
#include "core/tun/packet.h"

#include <cstring>

#include "core/transport/sock.h"

namespace stavel::core {

namespace {

// Does no bounds check: the caller must know that at + 1 lies inside s. The casts to uint8_t keep
// bytes from 0x80 up from being sign-extended into the upper half.
uint16_t Get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}
uint32_t Get32(std::string_view s, size_t at) {
  return (static_cast<uint32_t>(Get16(s, at)) << 16) | Get16(s, at + 2);
}
void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xff);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  Put16(s, at, static_cast<uint16_t>(v >> 16));
  Put16(s, at + 2, static_cast<uint16_t>(v));
}

size_t AddrLen(int family) { return family == 4 ? 4 : 16; }

// An IP header from src to dst for a payload of len bytes.
std::string IpHeader(const Endpoint& src, const Endpoint& dst, int proto, size_t len) {
  if (src.family == 4) {
    std::string h(20, '\0');
    h[0] = 0x45;
    // IPv4 counts its own header in the length, so 13 bytes of UDP give 33; the IPv6 field below
    // counts only what follows the fixed 40 bytes.
    Put16(h, 2, static_cast<uint16_t>(20 + len));
    h[6] = 0x40;  // don't fragment
    h[8] = 64;
    h[9] = static_cast<char>(proto);
    std::memcpy(&h[12], src.addr.data(), 4);
    std::memcpy(&h[16], dst.addr.data(), 4);
    // The checksum field must still be zero and all other fields set when the sum is taken. IPv6
    // has no header checksum.
    Put16(h, 10, FoldSum(SumBytes(h)) ^ 0xffff);
    return h;
  }
  std::string h(40, '\0');
  h[0] = 0x60;
  Put16(h, 4, static_cast<uint16_t>(len));
  h[6] = static_cast<char>(proto);
  h[7] = 64;
  std::memcpy(&h[8], src.addr.data(), 16);
  std::memcpy(&h[24], dst.addr.data(), 16);
  return h;
}

}  // namespace

std::string Endpoint::Host() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == 4 ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
  return buf;
}

std::string Endpoint::Text() const {
  if (family == 6) return "[" + Host() + "]:" + std::to_string(port);
  return Host() + ":" + std::to_string(port);
}

// Adds big-endian 16-bit words; a last odd byte counts as the high half of a word, so 01 02 03
// gives 0x0102 + 0x0300 = 0x0402. When sums are chained through the second argument, only the last
// piece may therefore have an odd length. Carries past 32 bits are added back at the bottom.
uint32_t SumBytes(std::string_view data, uint32_t sum) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  uint64_t s = sum;
  while (n >= 2) {
    s += static_cast<uint32_t>((p[0] << 8) | p[1]);
    p += 2;
    n -= 2;
  }
  if (n) s += static_cast<uint32_t>(p[0] << 8);
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return static_cast<uint32_t>(s);
}

// Folds until no carry is left, as one pass can carry again: 0xffffffff becomes 0x1fffe, then
// 0xffff. The result is not complemented; builders do that with ^ 0xffff.
uint16_t FoldSum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint32_t PseudoSum(const Endpoint& src, const Endpoint& dst, int proto, size_t len) {
  std::string_view s(reinterpret_cast<const char*>(src.addr.data()), AddrLen(src.family));
  std::string_view d(reinterpret_cast<const char*>(dst.addr.data()), AddrLen(dst.family));
  uint32_t sum = SumBytes(s, SumBytes(d));
  sum += static_cast<uint32_t>(proto);
  // The length goes in as two 16-bit words, which matches the 32-bit length field of the IPv6
  // pseudo header.
  sum += static_cast<uint32_t>(len & 0xffff) + static_cast<uint32_t>(len >> 16);
  return FoldSum(sum);
}

std::optional<Packet> ParsePacket(std::string_view pkt) {
  if (pkt.empty()) return std::nullopt;
  Packet p;
  int version = static_cast<uint8_t>(pkt[0]) >> 4;
  std::string_view l4;
  if (version == 4) {
    if (pkt.size() < 20) return std::nullopt;
    size_t hl = (static_cast<uint8_t>(pkt[0]) & 0x0f) * 4u;
    size_t total = Get16(pkt, 2);
    // Bytes after the total length are accepted but cut off below, so they never reach the
    // payload.
    if (hl < 20 || total < hl || total > pkt.size()) return std::nullopt;
    p.family = 4;
    p.proto = static_cast<uint8_t>(pkt[9]);
    uint16_t frag = Get16(pkt, 6);
    // True for the first fragment (more to come) and for later ones (nonzero offset);
    // don't-fragment alone, 0x4000, does not count.
    p.fragment = (frag & 0x2000) != 0 || (frag & 0x1fff) != 0;
    std::memcpy(p.src.addr.data(), pkt.data() + 12, 4);
    std::memcpy(p.dst.addr.data(), pkt.data() + 16, 4);
    p.ipHlen = hl;
    l4 = pkt.substr(hl, total - hl);
  } else if (version == 6) {
    if (pkt.size() < 40) return std::nullopt;
    size_t plen = Get16(pkt, 4);
    if (40 + plen > pkt.size()) return std::nullopt;
    p.family = 6;
    std::memcpy(p.src.addr.data(), pkt.data() + 8, 16);
    std::memcpy(p.dst.addr.data(), pkt.data() + 24, 16);
    // Extension headers are not followed: TCP and UDP come right after the
    // fixed header from every common stack; anything else is not ours.
    p.proto = static_cast<uint8_t>(pkt[6]);
    p.ipHlen = 40;
    l4 = pkt.substr(40, plen);
    p.fragment = p.proto == 44;
  } else {
    return std::nullopt;
  }
  p.src.family = p.dst.family = p.family;
  // Must come before the ports are read: a later fragment has no transport header, and its data
  // would be taken for ports. Ports stay 0.
  if (p.fragment) {
    p.payload = l4;
    return p;
  }
  if (p.proto == IPPROTO_UDP) {
    if (l4.size() < 8) return std::nullopt;
    size_t ulen = Get16(l4, 4);
    if (ulen < 8 || ulen > l4.size()) return std::nullopt;
    p.src.port = Get16(l4, 0);
    p.dst.port = Get16(l4, 2);
    p.payload = l4.substr(8, ulen - 8);
  } else if (p.proto == IPPROTO_TCP) {
    if (l4.size() < 20) return std::nullopt;
    size_t off = (static_cast<uint8_t>(l4[12]) >> 4) * 4u;
    if (off < 20 || off > l4.size()) return std::nullopt;
    p.src.port = Get16(l4, 0);
    p.dst.port = Get16(l4, 2);
    p.tcpSeq = Get32(l4, 4);
    p.tcpFlags = static_cast<uint8_t>(l4[13]);
    p.payload = l4.substr(off);
    // SYN and FIN each take one sequence number, so a bare SYN has length 1. BuildTcpReset relies
    // on this for its acknowledgement.
    p.tcpLen = p.payload.size() + ((p.tcpFlags & 0x02) ? 1 : 0) + ((p.tcpFlags & 0x01) ? 1 : 0);
  } else {
    p.payload = l4;
  }
  return p;
}

std::string BuildUdp(const Endpoint& src, const Endpoint& dst, std::string_view payload) {
  size_t len = 8 + payload.size();
  // Keeps the length within 16 bits under either IP header; the largest payload is 65,487 bytes.
  if (len > 65535 - 40) return {};
  std::string out = IpHeader(src, dst, IPPROTO_UDP, len);
  size_t at = out.size();
  out.resize(at + 8);
  Put16(out, at, src.port);
  Put16(out, at + 2, dst.port);
  Put16(out, at + 4, static_cast<uint16_t>(len));
  out.append(payload);
  uint16_t sum =
      FoldSum(SumBytes(std::string_view(out).substr(at), PseudoSum(src, dst, IPPROTO_UDP, len))) ^
      0xffff;
  // In UDP a zero checksum means that none was computed, so a computed zero is sent as its one's
  // complement equal, 0xffff.
  Put16(out, at + 6, sum == 0 ? 0xffff : sum);
  return out;
}

std::string BuildTcpReset(const Packet& seg) {
  std::string out = IpHeader(seg.dst, seg.src, IPPROTO_TCP, 20);
  size_t at = out.size();
  out.resize(at + 20);
  Put16(out, at, seg.dst.port);
  Put16(out, at + 2, seg.src.port);
  Put32(out, at + 4, 0);
  // Acknowledges everything the segment occupied; the addition wraps modulo 2^32 as sequence
  // numbers do.
  Put32(out, at + 8, seg.tcpSeq + static_cast<uint32_t>(seg.tcpLen));
  out[at + 12] = 0x50;
  out[at + 13] = 0x14;  // RST, ACK
  uint16_t sum = FoldSum(SumBytes(std::string_view(out).substr(at),
                                  PseudoSum(seg.dst, seg.src, IPPROTO_TCP, 20))) ^
                 0xffff;
  Put16(out, at + 16, sum);
  return out;
}

std::string BuildUnreachable(std::string_view pkt, const Packet& p) {
  // As much of the offending packet as the minimum MTU allows.
  size_t keep = std::min(pkt.size(), p.family == 4 ? size_t{548} : size_t{1232});
  std::string icmp(8, '\0');
  int proto = p.family == 4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  if (p.family == 4) {
    icmp[0] = 3;   // destination unreachable
    icmp[1] = 13;  // communication administratively prohibited
  } else {
    icmp[0] = 1;  // destination unreachable
    icmp[1] = 1;  // communication administratively prohibited
  }
  icmp.append(pkt.substr(0, keep));
  // Only ICMPv6 includes the pseudo header in its checksum.
  uint32_t sum = p.family == 4 ? 0 : PseudoSum(p.dst, p.src, proto, icmp.size());
  Put16(icmp, 2, FoldSum(SumBytes(icmp, sum)) ^ 0xffff);
  return IpHeader(p.dst, p.src, proto, icmp.size()) + icmp;
}

std::string DnsServfail(std::string_view query) {
  if (query.size() < 12) return {};
  std::string out(query.substr(0, 12));
  // The mask 0x79 also clears the authoritative and truncated bits.
  out[2] = static_cast<char>(0x80 | (query[2] & 0x79));  // QR, opcode and RD kept
  out[3] = static_cast<char>(0x80 | 2);                  // RA, SERVFAIL
  // The question is kept when it is one well-formed entry; the counts say
  // what follows.
  size_t at = 12;
  bool one = Get16(query, 4) == 1;
  if (one) {
    // Hops from label to label: for example.com, at goes 12, 20, 24 and stops on the zero byte. A
    // byte above 63, such as a compression pointer, ends the walk on a nonzero byte, so the
    // question is dropped.
    while (at < query.size() && query[at] != 0) {
      uint8_t l = static_cast<uint8_t>(query[at]);
      if (l > 63) break;
      at += l + 1u;
    }
    // The 5 bytes are the closing zero, the type and the class.
    one = at < query.size() && query[at] == 0 && at + 5 <= query.size();
  }
  for (size_t i = 4; i < 12; i++) out[i] = 0;
  if (one) {
    out[5] = 1;
    out.append(query.substr(12, at + 5 - 12));
  }
  return out;
}

}  // namespace stavel::core
