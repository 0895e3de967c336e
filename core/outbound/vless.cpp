// "vless": a request of the user's id, a command and the destination, then
// the stream; the server's answer (a version and its add-ons) comes before
// its first bytes. UDP to one destination travels over the same kind of
// stream as datagrams with a length in front.

#include "core/config/check.h"
#include "core/outbound/aead.h"
#include "core/outbound/outbound.h"
#include "core/transport/sock.h"
#include "core/transport/transport.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

bool ParseUuid(std::string_view text, std::array<uint8_t, 16>* out) {
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); i++) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return false;
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return false;
  }
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 16; i++) {
    int hi = v(hex[2 * i]), lo = v(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

namespace {

constexpr char kTcp = 1, kUdp = 2;

// Reads the server's answer in front of its first bytes.
Task<base::Error> ReadAnswer(Stream& c) {
  char h[2];
  auto r = co_await c.Read(std::span<char>(h, 1));
  if (!r) co_return r.error();
  if (*r == 0) co_return base::Error::New("the server closed the connection without answering");
  if (auto e = co_await ReadFull(c, std::span<char>(h + 1, 1))) co_return e;
  if (h[0] != 0) co_return Errorf("unknown answer version %d", static_cast<int>(h[0]));
  char addons[255];
  co_return co_await ReadFull(c, std::span<char>(addons, static_cast<uint8_t>(h[1])));
}

class VlessConn : public Stream {
 public:
  VlessConn(std::unique_ptr<Stream> c, std::string level)
      : c_(std::move(c)), level_(std::move(level)) {}
  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    if (!answered_) {
      if (auto e = co_await ReadAnswer(*c_)) co_return base::Unexpected(Level(level_, e));
      answered_ = true;
    }
    co_return co_await c_->Read(buf);
  }
  Task<base::Error> Write(std::string_view data) override { return c_->Write(data); }
  // No end marker of its own: the lower stream's end is the stream's.
  Task<base::Error> CloseWrite() override { return c_->CloseWrite(); }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<Stream> c_;
  std::string level_;
  bool answered_ = false;  // only the reader looks
};

class VlessPackets : public Datagrams {
 public:
  VlessPackets(std::unique_ptr<Stream> c, Dest to, std::string level)
      : c_(std::move(c)), to_(std::move(to)), level_(std::move(level)) {}

  Task<base::Error> WriteTo(std::string_view payload, const Dest& to) override {
    if (to.host != to_.host || to.port != to_.port)
      co_return Level(level_, Errorf("this association carries datagrams to %s only",
                                     HostPort(to_.host, to_.port)));
    std::string f;
    if (auto e = DatagramLength(payload.size(), &f)) co_return Level(level_, e);
    f += payload;
    if (auto e = co_await c_->Write(f)) co_return Level(level_, e);
    co_return base::Error{};
  }

  Task<base::Result<size_t>> ReadFrom(std::span<char> buf, Dest* from) override {
    auto r = co_await Next(buf);
    if (!r) co_return base::Unexpected(Level(level_, r.error()));
    *from = to_;
    co_return r;
  }

  void Close() override { c_->Close(); }

 private:
  Task<base::Result<size_t>> Next(std::span<char> buf) {
    if (!answered_) {
      if (auto e = co_await ReadAnswer(*c_)) co_return base::Unexpected(e);
      answered_ = true;
    }
    char h[2];
    if (auto e = co_await ReadFull(*c_, std::span<char>(h, 2))) co_return base::Unexpected(e);
    size_t len = size_t{static_cast<uint8_t>(h[0])} << 8 | static_cast<uint8_t>(h[1]);
    co_return co_await ReadDatagram(*c_, len, buf);
  }

  std::unique_ptr<Stream> c_;
  Dest to_;
  std::string level_;
  bool answered_ = false;
};

class Vless : public Protocol {
 public:
  Vless(Server s, std::array<uint8_t, 16> id, std::string bad_id, std::string flow,
        std::string encryption, Transport t, SockOpt so)
      : server_(std::move(s)),
        id_(id),
        bad_id_(std::move(bad_id)),
        flow_(std::move(flow)),
        encryption_(std::move(encryption)),
        t_(std::move(t)),
        so_(std::move(so)) {
    level_ = "vless " + HostPort(server_.address, server_.port);
  }


  Task<base::Result<std::unique_ptr<Stream>>> DialStream(base::Context ctx, Dest d) const override {
    auto c = co_await Open(ctx, kTcp, d);
    if (!c) co_return c;
    co_return std::unique_ptr<Stream>(std::make_unique<VlessConn>(std::move(*c), level_));
  }

  Task<base::Result<std::unique_ptr<Datagrams>>> ListenDatagrams(base::Context ctx,
                                                                 Dest first) const override {
    auto c = co_await Open(ctx, kUdp, first);
    if (!c) co_return base::Unexpected(c.error());
    co_return std::unique_ptr<Datagrams>(
        std::make_unique<VlessPackets>(std::move(*c), first, level_));
  }

 private:
  Task<base::Result<std::unique_ptr<Stream>>> Open(base::Context ctx, char cmd, Dest d) const {
    if (!bad_id_.empty())
      co_return base::Unexpected(Level(level_, Errorf("id %q is not a UUID", bad_id_)));
    if (!flow_.empty())
      co_return base::Unexpected(
          Level(level_, Errorf("flow %q is not supported by this core", flow_)));
    if (encryption_ != "none")
      co_return base::Unexpected(
          Level(level_, Errorf("encryption %q is not supported by this core", encryption_)));
    std::string req(1, '\0');
    req.append(reinterpret_cast<const char*>(id_.data()), id_.size());
    req += '\0';  // no add-ons
    req += cmd;
    AppendPort(d.port, &req);
    if (auto e = AppendAddr(d, kVlessCodes, &req)) co_return base::Unexpected(Level(level_, e));
    auto c = co_await DialTransportStream(ctx, server_.address, server_.port, t_, so_);
    if (!c) co_return base::Unexpected(Level(level_, c.error()));
    // The server answers once it has reached the destination, together
    // with the destination's first bytes; the answer is read then.
    if (auto e = co_await (*c)->Write(req)) {
      (*c)->Close();
      co_return base::Unexpected(Level(level_, e));
    }
    co_return std::move(*c);
  }

  Server server_;
  std::array<uint8_t, 16> id_;
  std::string bad_id_;  // the id when it is not a UUID
  std::string flow_, encryption_;
  Transport t_;
  SockOpt so_;
  std::string level_;
};

}  // namespace

std::unique_ptr<Datagrams> VlessDatagrams(std::unique_ptr<Stream> c, Dest to) {
  return std::make_unique<VlessPackets>(std::move(c), to, "vless");
}
std::unique_ptr<Stream> VlessStream(std::unique_ptr<Stream> c) {
  return std::make_unique<VlessConn>(std::move(c), "vless");
}

base::Result<std::shared_ptr<const Protocol>> ParseVless(const OutboundSpec& spec) {
  std::string sp = Sub(spec.path, "settings");
  Server s;
  if (auto e = FirstServer(spec.settings, "vnext", sp, &s)) return base::Unexpected(e);
  std::string first = Idx(Sub(sp, "vnext"), 0);
  const base::Json& server = spec.settings["vnext"][0];
  const base::Json* users = Opt(server, "users");
  std::string up = Sub(first, "users");
  if (!users) return base::Unexpected(Bad(up, "missing users"));
  if (!users->is_array()) return base::Unexpected(Bad(up, "want array, have " + TypeOf(*users)));
  if (users->empty()) return base::Unexpected(Bad(up, "no users"));
  const base::Json& user = (*users)[0];
  std::string u0 = Idx(up, 0);
  std::string id, flow, encryption;
  if (auto e = GetString(user, "id", u0, &id)) return base::Unexpected(e);
  if (auto e = GetString(user, "flow", u0, &flow)) return base::Unexpected(e);
  if (auto e = GetString(user, "encryption", u0, &encryption)) return base::Unexpected(e);
  if (encryption.empty()) encryption = "none";
  if (id.empty()) return base::Unexpected(Bad(Sub(u0, "id"), "missing id"));
  // An id of another form loads, as other servers' outbounds must not fail
  // with it, and fails when dialled.
  std::array<uint8_t, 16> uuid{};
  std::string bad_id;
  if (!ParseUuid(id, &uuid)) bad_id = id;
  auto t = ParseTransport(spec.stream, spec.path);
  if (!t) return base::Unexpected(t.error());
  return std::make_shared<Vless>(std::move(s), uuid, std::move(bad_id), std::move(flow),
                                 std::move(encryption), std::move(*t), spec.sockopt);
}

}  // namespace stavel::core
