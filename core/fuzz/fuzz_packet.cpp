// libFuzzer target for the packet path: any bytes, cut into packets by a
// two-byte length before each, go into the TUN inbound (lwIP for IPv4 TCP,
// our own code for the rest) and the packet parser. No outbound is reached:
// every flow's route fails, so the flows end as soon as they start.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/route/sniff.h"
#include "core/tun/inbound.h"
#include "core/tun/packet.h"

namespace {

using namespace stavel;
using namespace stavel::core;

class NullDevice : public TunDevice {
 public:
  TunHandle WaitHandle() const override { return kNoTunHandle; }
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  base::Error Write(std::span<const std::string_view> parts, const TxOffload&) override {
    size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    if (n == 0) return base::Error::New("empty packet");
    return {};
  }
  bool Offloads() const override { return true; }
  int Mtu() const override { return 1500; }
};

TunInbound& Inbound() {
  static std::unique_ptr<TunInbound> in = [] {
    TunCfg cfg;
    cfg.tag = "tun";
    cfg.name = "fuzz";
    cfg.sniff = cfg.sniffHTTP = cfg.sniffTLS = cfg.sniffQuic = true;
    cfg.routeOnly = true;
    TunEnv env;
    env.pick = [](FlowInfo&, bool, const Endpoint&) -> base::Result<const Outbound*> {
      return base::Unexpected(base::Error::New("no route in the fuzzer"));
    };
    TunLimits lim;
    lim.maxTCP = 64;
    lim.maxUDP = 64;
    lim.sniffWait = std::chrono::milliseconds(0);
    return std::move(*TunInbound::StartManual(cfg, std::make_unique<NullDevice>(), env, lim));
  }();
  return *in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  TunInbound& in = Inbound();
  while (rest.size() >= 2) {
    size_t n = (static_cast<uint8_t>(rest[0]) << 8) | static_cast<uint8_t>(rest[1]);
    rest.remove_prefix(2);
    std::string_view pkt = rest.substr(0, n);
    rest.remove_prefix(pkt.size());
    if (auto p = ParsePacket(pkt); p && p->proto == 17) {
      DnsServfail(p->payload);
      SniffQuic(p->payload);
    }
    SniffHttp(pkt);
    SniffTls(pkt);
    in.Input(pkt);
    in.RunPending();
  }
  in.RunPending();
  return 0;
}
