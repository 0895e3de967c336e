// The table of outbound protocols, the transports under them and the
// protocols this core accepts but cannot speak.
#include "platform/proxycore/outbound.h"

#include <map>

#include "internal/base/strings.h"
#include "platform/proxycore/check.h"

namespace stavel::proxycore {

using base::Errorf;

base::Result<std::unique_ptr<PacketConn>> Protocol::ListenPacket(const base::Context&,
                                                                 const Dest&) const {
  return base::Unexpected(base::Error::New("this outbound does not carry UDP"));
}

ProtocolParser FindProtocol(std::string_view name) {
  static const std::map<std::string_view, ProtocolParser> kTable = {
      {"freedom", ParseFreedom},
      {"blackhole", ParseBlackhole},
      {"dns", ParseDnsOut},
      {"socks", ParseSocks},
      {"http", ParseHttp},
      {"vless", ParseVless},
      {"vmess", ParseVmess},
      {"trojan", ParseTrojan},
      {"shadowsocks", ParseShadowsocks},
      {"wireguard", ParseWireguard},
      {"hysteria", ParseHysteria}};
  auto it = kTable.find(name);
  return it == kTable.end() ? nullptr : it->second;
}

namespace {

class UnsupportedProtocol : public Protocol {
 public:
  explicit UnsupportedProtocol(std::string what) : what_(std::move(what)) {}
  base::Result<std::unique_ptr<Conn>> Dial(const base::Context&, const Dest&) const override {
    return base::Unexpected(base::Error::New(what_));
  }
  base::Result<std::unique_ptr<PacketConn>> ListenPacket(const base::Context&,
                                                         const Dest&) const override {
    return base::Unexpected(base::Error::New(what_));
  }

 private:
  std::string what_;
};

}  // namespace

std::shared_ptr<const Protocol> Unsupported(std::string what) {
  return std::make_shared<UnsupportedProtocol>(std::move(what));
}

base::Result<std::unique_ptr<Conn>> DialOutbound(const base::Context& ctx, const Outbound& ob,
                                                 const Dest& d) {
  return ob.impl->Dial(ctx, d);
}

base::Result<Transport> ParseTransport(const base::Json* stream, std::string_view path) {
  Transport t;
  if (!stream) return t;
  std::string sp = Sub(path, "streamSettings");
  if (auto e = GetString(*stream, "network", sp, &t.network)) return base::Unexpected(e);
  if (auto e = GetString(*stream, "security", sp, &t.security)) return base::Unexpected(e);
  if (t.network.empty()) t.network = "tcp";
  if (t.security.empty()) t.security = "none";
  return t;
}

base::Result<std::unique_ptr<Conn>> DialTransport(const base::Context& ctx, const std::string& host,
                                                  int port, const Transport& t, const SockOpt& so) {
  if (t.network != "tcp" && t.network != "raw")
    return base::Unexpected(Errorf("transport %q is not supported by this core", t.network));
  if (t.security != "none")
    return base::Unexpected(Errorf("security %q is not supported by this core", t.security));
  return DialTCP(ctx, host, port, so);
}

}  // namespace stavel::proxycore
