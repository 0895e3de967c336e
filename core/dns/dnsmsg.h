// DNS messages in wire format (RFC 1035): reading the parts the DNS module
// needs and building its own answers. Every read is checked against the
// message's length; names in compressed form are followed only backwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace stavel::core::dnsmsg {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kClassIN = 1;

inline constexpr int kNoError = 0;
inline constexpr int kFormErr = 1;
inline constexpr int kServFail = 2;
inline constexpr int kNXDomain = 3;
inline constexpr int kNotImp = 4;
inline constexpr int kRefused = 5;

// Header flag bits.
inline constexpr uint16_t kQR = 0x8000;
inline constexpr uint16_t kAA = 0x0400;
inline constexpr uint16_t kTC = 0x0200;
inline constexpr uint16_t kRD = 0x0100;
inline constexpr uint16_t kRA = 0x0080;

struct Question {
  std::string name;  // lower case, labels joined by dots, no trailing dot ("" is the root)
  uint16_t type = 0, klass = 0;
};

// One resource record, by where it lies in the message.
struct Record {
  int section = 0;  // 1 answer, 2 authority, 3 additional
  uint16_t type = 0, klass = 0;
  uint32_t ttl = 0;
  size_t start = 0;    // first byte of the record (its owner name)
  size_t ttlAt = 0;    // offset of the four TTL bytes
  size_t rdataAt = 0;  // offset of the data
  size_t rdlength = 0;
  size_t end = 0;  // one past the record's last byte
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  int rcode() const { return flags & 0x0f; }
  int opcode() const { return (flags >> 11) & 0x0f; }
  std::vector<Question> questions;
  size_t questionsEnd = 0;  // offset of the first record
  std::vector<Record> records;
};

// The whole message: header, questions and every record. Fails on anything
// that does not fit in the bytes given.
base::Result<Message> Parse(std::string_view wire);

// The minimum TTL of a SOA record's data (its last field); 0 when malformed.
uint32_t SoaMinimum(std::string_view wire, const Record& soa);

// The most bytes a UDP answer to this query may take: 512 (RFC 1035), or
// what its OPT record offers when that is more (RFC 6891).
inline constexpr size_t kUdpClassicSize = 512;
size_t UdpLimit(std::string_view query);

// answer cut to fit in limit bytes: the header, the questions, then as
// many whole records as fit, in their order (so that every compression
// pointer still points into what is kept), and the OPT record, if any,
// last. The TC bit is set when an answer or authority record was left
// out; additional records alone go without it (RFC 2181, section 9). An
// answer that fits, or that cannot be read, comes back as it is.
std::string FitUdp(std::string_view answer, size_t limit);

// A header of this id, flags and counts.
std::string Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar);

}  // namespace stavel::core::dnsmsg
