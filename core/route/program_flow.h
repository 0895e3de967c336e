// What finding a flow's program does the same way on every system: the
// flow's two ends as plain values and the cache of recent answers. Each
// system adds only how it asks which process owns a socket.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/route/program.h"

namespace stavel::core {

// An address and port as the socket address holds them (network order),
// IPv4 as its own family.
struct FlowEnd {
  int family = 0;
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;  // network order

  auto key() const { return std::tie(family, addr, port); }
  bool operator<(const FlowEnd& o) const { return key() < o.key(); }
  bool operator==(const FlowEnd& o) const { return key() == o.key(); }
};

// The flow's local and remote end, nothing for a protocol other than TCP
// and UDP or ends that are not both IPv4 or both IPv6.
std::optional<std::pair<FlowEnd, FlowEnd>> FlowEnds(int ip_proto, const sockaddr_storage& local,
                                                    const sockaddr_storage& remote);

// The same end as an IPv6 socket that also speaks IPv4 sees it.
FlowEnd MappedToV6(const FlowEnd& e);

// Answers kept for a while, since a burst of flows asks the same question
// again and again. The lookup runs with the cache locked, so it may keep
// state of its own without a lock.
class ProgramCache {
 public:
  using Lookup = std::function<std::optional<std::string>(int ip_proto, const FlowEnd& local,
                                                          const FlowEnd& remote)>;
  explicit ProgramCache(Lookup lookup) : lookup_(std::move(lookup)) {}
  std::optional<std::string> Find(int ip_proto, const sockaddr_storage& local,
                                  const sockaddr_storage& remote);

 private:
  struct Key {
    int proto;
    FlowEnd local, remote;
    auto tie() const { return std::tie(proto, local, remote); }
    bool operator<(const Key& o) const { return tie() < o.tie(); }
  };
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::optional<std::string> exe;
  };
  Lookup lookup_;
  std::mutex mu_;
  std::map<Key, Entry> cache_;
};

}  // namespace stavel::core
