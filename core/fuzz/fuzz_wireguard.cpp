// libFuzzer target: any bytes as datagrams from a WireGuard peer, to a
// tunnel whose initiation is out, in pieces the input's first byte sizes;
// the receiver index of the initiation is written into each piece, so that
// the checks past the index (mac1, the cookie's and the response's opening,
// the data's counter) are reached. Nothing may crash, and nothing that did
// not authenticate may come out as a packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/outbound/wireguard.h"

using namespace stavel::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = static_cast<size_t>(data[0]) * 2 + 4;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  WgConfig cfg;
  cfg.localPrivate.fill(3);
  cfg.remotePublic.fill(9);
  cfg.remotePublic[0] = 0x40;
  cfg.timestamp = [] { return std::array<uint8_t, 12>{}; };
  auto t = WgTunnel::New(cfg);
  if (!t) return 0;
  (*t)->Send("packet", 0);
  auto init = (*t)->TakeOutput();
  std::string idx = init.empty() ? std::string(4, '\0') : init[0].substr(4, 4);
  WgMs now = 1;
  for (size_t at = 0; at < in.size(); at += step) {
    std::string d(in.substr(at, step));
    if (d.size() >= 12) {
      size_t pos = d[0] == kWgResponse ? 8 : 4;
      d.replace(pos, 4, idx);
    }
    (void)(*t)->Receive(d, now, [](std::string_view) { std::abort(); });
    (*t)->Tick(now += 1000);
    (void)(*t)->TakeOutput();
  }
  return 0;
}
