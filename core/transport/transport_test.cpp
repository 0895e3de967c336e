// The WebSocket framing against scripted server bytes.
#include "core/transport/transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/outbound/outbound.h"
#include "core/testing/testpeers.h"

namespace stavel::core {
namespace {

// Hands out the server's bytes a few at a time and keeps what is written.
class Script : public Conn {
 public:
  Script(std::string in, size_t step, std::string* out)
      : in_(std::move(in)), step_(step), out_(out) {}
  base::Result<size_t> Read(const base::Context&, char* buf, size_t n) override {
    size_t k = std::min({n, step_, in_.size() - pos_});
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Error Write(const base::Context&, std::string_view data) override {
    out_->append(data);
    return {};
  }
  void Close() override {}

 private:
  std::string in_;
  size_t pos_ = 0, step_;
  std::string* out_;
};

// The same as a stream on the loop.
class ScriptStream : public Stream {
 public:
  ScriptStream(std::string in, size_t step, std::string* out)
      : in_(std::move(in)), step_(step), out_(out) {}
  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    size_t k = std::min({buf.size(), step_, in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, k);
    pos_ += k;
    co_return k;
  }
  Task<base::Error> Write(std::string_view data) override {
    out_->append(data);
    co_return base::Error{};
  }
  Task<base::Error> CloseWrite() override { co_return base::Error{}; }
  void Close() override {}

 private:
  std::string in_;
  size_t pos_ = 0, step_;
  std::string* out_;
};

// The blocking forms over the shared loop, for the tests' plain loops.
std::unique_ptr<PacketConn> OnLoop(std::unique_ptr<Datagrams> d) {
  auto pool = IoPool::Shared();
  Executor ex = pool->Strand();
  return BlockingPacketConn(std::move(pool), ex, std::move(d));
}
std::unique_ptr<Conn> OnLoop(std::unique_ptr<Stream> s) {
  auto pool = IoPool::Shared();
  Executor ex = pool->Strand();
  return BlockingConn(std::move(pool), ex, std::move(s));
}

std::string Frame(int first, std::string_view payload, bool mask = false) {
  std::string f(1, static_cast<char>(first));
  size_t n = payload.size();
  char m = mask ? '\x80' : 0;
  if (n < 126) {
    f += static_cast<char>(m | n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; i--) f += static_cast<char>(uint64_t{n} >> (8 * i));
  }
  if (mask) f += std::string(4, '\0');
  return f + std::string(payload);
}

// The frames a client wrote: opcode and unmasked payload each; the client
// must mask every one.
std::vector<std::pair<int, std::string>> Frames(std::string_view w) {
  std::vector<std::pair<int, std::string>> out;
  while (w.size() >= 2) {
    int op = w[0] & 0x0f;
    EXPECT_TRUE(w[1] & 0x80) << "unmasked client frame";
    uint64_t n = w[1] & 0x7f;
    size_t at = 2;
    if (n == 126) {
      n = uint64_t{static_cast<uint8_t>(w[2])} << 8 | static_cast<uint8_t>(w[3]);
      at = 4;
    } else if (n == 127) {
      n = 0;
      for (int i = 0; i < 8; i++) n = n << 8 | static_cast<uint8_t>(w[2 + i]);
      at = 10;
    }
    std::string_view key = w.substr(at, 4);
    std::string p(w.substr(at + 4, n));
    for (size_t i = 0; i < p.size(); i++) p[i] ^= key[i & 3];
    out.emplace_back(op, p);
    w.remove_prefix(at + 4 + n);
  }
  EXPECT_TRUE(w.empty());
  return out;
}

struct Outcome {
  std::string data;
  std::string error;  // empty at a clean end
  std::string written;
};

// The WebSocket framing over scripted bytes, on the loop.
std::unique_ptr<Conn> WsOver(const std::string& in, size_t step, std::string* written,
                             std::string buffered = "") {
  auto pool = IoPool::Shared();
  Executor ex = pool->Strand();
  return BlockingConn(pool, ex,
                      WebSocketStreamFrames(std::make_unique<ScriptStream>(in, step, written),
                                            std::move(buffered), ex));
}

Outcome ReadAll(const std::string& in, size_t step, std::string buffered = "") {
  Outcome o;
  auto c = WsOver(in, step, &o.written, std::move(buffered));
  char buf[1000];
  for (int i = 0; i < 100000; i++) {
    auto r = c->Read(base::Context::Background(), buf, sizeof buf);
    if (!r) {
      o.error = r.error().Text();
      return o;
    }
    if (*r == 0) return o;
    o.data.append(buf, *r);
  }
  o.error = "no end";
  return o;
}

TEST(WebSocket, ReadsFramesAndAnswersControlFrames) {
  std::string big(70000, 'b');
  const std::string kBye = Frame(0x88, "\x03\xe8");
  const std::pair<int, std::string> kByeAnswer{0x8, "\x03\xe8"};
  struct Case {
    const char* name;
    std::string in;
    std::string data;
    std::string error;  // a part of the text
    std::vector<std::pair<int, std::string>> answers;
  };
  const Case cases[] = {
      {"binary, text and continuation frames",
       Frame(0x82, "hello ") + Frame(0x01, "wor") + Frame(0x80, "ld") + Frame(0x82, "") + kBye,
       "hello world",
       "",
       {kByeAnswer}},
      {"16- and 64-bit lengths",
       Frame(0x82, std::string(300, 'a')) + Frame(0x82, big) + kBye,
       std::string(300, 'a') + big,
       "",
       {kByeAnswer}},
      {"ping between data is answered",
       Frame(0x82, "a") + Frame(0x89, "hb") + Frame(0x82, "b") + kBye,
       "ab",
       "",
       {{0xa, "hb"}, kByeAnswer}},
      {"pong is ignored", Frame(0x8a, "x") + Frame(0x82, "a") + kBye, "a", "", {kByeAnswer}},
      // Without the server's close frame the data may have been cut.
      {"end between frames without a close frame",
       Frame(0x82, "a"),
       "a",
       "without a close frame",
       {}},
      {"close ends the stream and is answered",
       Frame(0x82, "a") +
           Frame(0x88,
                 "\x03\xe8"
                 "bye") +
           Frame(0x82, "never"),
       "a",
       "",
       {{0x8, "\x03\xe8"}}},
      {"masked frame", Frame(0x82, "a", true), "", "masked frame from the server", {}},
      {"reserved bits", Frame(0xc2, "a"), "", "reserved bits set", {}},
      {"unknown opcode", Frame(0x83, "a"), "", "unknown frame type 3", {}},
      {"fragmented ping", Frame(0x09, "a"), "", "malformed control frame", {}},
      {"long ping", Frame(0x89, std::string(126, 'p')), "", "malformed control frame", {}},
      {"huge length",
       std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10),
       "",
       "too long",
       {}},
      {"end inside a frame", Frame(0x82, "abcdef").substr(0, 5), "abc", "ended inside a frame", {}},
      {"end inside a header", std::string("\x82\x7e\x01", 3), "", "ended inside a frame", {}},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, size_t{1 << 20}}) {
      Outcome o = ReadAll(c.in, step);
      EXPECT_EQ(o.data, c.data) << c.name << " step " << step;
      if (c.error.empty()) {
        EXPECT_EQ(o.error, "") << c.name;
      } else {
        EXPECT_NE(o.error.find(c.error), std::string::npos) << c.name << ": " << o.error;
      }
      EXPECT_EQ(Frames(o.written), c.answers) << c.name;
    }
  }
  // Bytes read past the handshake are the first frames.
  std::string in = Frame(0x82, "early") + Frame(0x82, "late") + kBye;
  Outcome o = ReadAll(in.substr(5), 3, in.substr(0, 5));
  EXPECT_EQ(o.data, "earlylate");
  EXPECT_EQ(o.error, "");
}

TEST(WebSocket, WritesMaskedBinaryFrames) {
  std::string written;
  auto c = WsOver("", 1, &written);
  std::string big(200000, 'z');
  ASSERT_FALSE(c->Write(base::Context::Background(), "hi"));
  ASSERT_FALSE(c->Write(base::Context::Background(), big));
  auto f = Frames(written);
  ASSERT_EQ(f.size(), 5u);  // the large write in frames of 64 KiB
  EXPECT_EQ(f[0], std::make_pair(0x2, std::string("hi")));
  std::string joined;
  for (size_t i = 1; i < f.size(); i++) {
    EXPECT_EQ(f[i].first, 0x2);
    joined += f[i].second;
  }
  EXPECT_EQ(joined, big);
  EXPECT_EQ(written[0] & 0xf0, 0x80);  // FIN, no reserved bits
  // The end of our side is the close frame; no data frame may follow it.
  ASSERT_FALSE(c->CloseWrite());
  f = Frames(written);
  EXPECT_EQ(f.back(), std::make_pair(0x8, std::string("\x03\xe8")));
  EXPECT_TRUE(c->Write(base::Context::Background(), "late"));
}

}  // namespace
}  // namespace stavel::core

namespace stavel::core {
namespace {

std::string TrojanDatagram(std::string addr, std::string_view payload, std::string crlf = "\r\n") {
  addr += static_cast<char>(payload.size() >> 8);
  addr += static_cast<char>(payload.size() & 0xff);
  return addr + crlf + std::string(payload);
}

std::string Be16(size_t n) {
  return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
}

struct Got {
  std::vector<std::string> datagrams;
  std::vector<std::string> sources;
  std::string error;
};

Got ReadDatagrams(std::unique_ptr<PacketConn> pc, size_t n) {
  Got g;
  for (int i = 0; i < 100; i++) {
    std::string buf(n, 0);
    Dest from;
    auto r = pc->ReadFrom(base::Context::Background(), buf.data(), n, &from);
    if (!r) {
      g.error = r.error().Text();
      break;
    }
    g.datagrams.push_back(buf.substr(0, *r));
    g.sources.push_back(HostPort(from.host, from.port));
  }
  return g;
}

TEST(Datagrams, TrojanFraming) {
  const std::string v4("\x01\x7f\x00\x00\x01\x00\x35", 7);  // 127.0.0.1:53
  const std::string v6 =
      std::string("\x04", 1) + std::string(15, '\0') + "\x01\x01\xbb";  // [::1]:443
  const std::string name = std::string("\x03\x0b") + "Example.COM" + std::string("\x00\x50", 2);
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> datagrams, sources;
    std::string error;
  };
  const Case cases[] = {
      {"addresses of every kind, a datagram cut to the buffer",
       TrojanDatagram(v4, "hello") + TrojanDatagram(v6, std::string(20, 'L')) +
           TrojanDatagram(name, ""),
       {"hello", std::string(16, 'L'), ""},
       {"127.0.0.1:53", "[::1]:443", "example.com:80"},
       "unexpected end of stream"},
      {"no line break after the length",
       TrojanDatagram(v4, "x", "\r\r"),
       {},
       {},
       "malformed datagram header"},
      {"unknown address type", std::string("\x05\x00", 2), {}, {}, "unknown address type 5"},
      {"the stream ends inside a datagram",
       TrojanDatagram(v4, "hello").substr(0, 12),
       {},
       {},
       "unexpected end of stream"},
  };
  for (const Case& c : cases) {
    std::string written;
    Got g = ReadDatagrams(
        OnLoop(TrojanDatagrams(std::make_unique<ScriptStream>(c.in, 3, &written))), 16);
    EXPECT_EQ(g.datagrams, c.datagrams) << c.name;
    EXPECT_EQ(g.sources, c.sources) << c.name;
    EXPECT_NE(g.error.find(c.error), std::string::npos) << c.name << ": " << g.error;
    EXPECT_EQ(g.error.rfind("trojan > ", 0), 0u) << g.error;
  }
}

TEST(Datagrams, VlessAnswerAndFraming) {
  Dest to;
  to.host = "192.0.2.1";
  to.port = 53;
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> datagrams;
    std::string error;
  };
  const Case cases[] = {
      {"answer with add-ons, then datagrams, one cut",
       std::string("\x00\x03xyz", 5) + Be16(2) + "ab" + Be16(20) + std::string(20, 'c') + Be16(0),
       {"ab", std::string(16, 'c'), ""},
       "unexpected end of stream"},
      {"no answer", "", {}, "the server closed the connection without answering"},
      {"unknown version", std::string("\x01\x00", 2), {}, "unknown answer version 1"},
      {"the stream ends inside the add-ons",
       std::string("\x00\x05xy", 4),
       {},
       "unexpected end of stream"},
  };
  for (const Case& c : cases) {
    std::string written;
    Got g = ReadDatagrams(
        OnLoop(VlessDatagrams(std::make_unique<ScriptStream>(c.in, 2, &written), to)), 16);
    EXPECT_EQ(g.datagrams, c.datagrams) << c.name;
    for (const std::string& s : g.sources) EXPECT_EQ(s, "192.0.2.1:53");
    EXPECT_NE(g.error.find(c.error), std::string::npos) << c.name << ": " << g.error;
  }
  // A stream gives the destination's bytes after the answer.
  std::string written;
  auto c = OnLoop(VlessStream(
      std::make_unique<ScriptStream>(std::string("\x00\x00", 2) + "data", 1, &written)));
  std::string got;
  char buf[10];
  for (;;) {
    auto r = c->Read(base::Context::Background(), buf, sizeof buf);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    if (*r == 0) break;
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "data");
}

}  // namespace
}  // namespace stavel::core

namespace stavel::core {
namespace {

// A server that accepts and then says nothing cannot hold a dial past the
// handshake's time, even when the caller gives no deadline.
TEST(DialTransportStream, SilentServerEndsTheHandshake) {
  auto silent = testing::Server::Handler([](int, const std::atomic<bool>& stop) {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  testing::Server server(silent);
  for (const char* security : {"tls", "none"}) {
    base::Json stream = {{"network", "ws"}, {"security", security}};
    auto t = ParseTransport(&stream, "outbound \"x\"");
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    t->handshakeTimeout = std::chrono::milliseconds(200);
    auto pool = IoPool::Shared();
    base::Context bg;
    SockOpt so;
    auto c = Await(pool->Strand(), DialTransportStream(bg, "127.0.0.1", server.port(), *t, so));
    ASSERT_FALSE(c.has_value()) << security;
    EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded)) << c.error().Text();
    EXPECT_NE(c.error().Text().find(*security == 't' ? "tls handshake" : "websocket"),
              std::string::npos)
        << c.error().Text();
  }
}

}  // namespace
}  // namespace stavel::core
