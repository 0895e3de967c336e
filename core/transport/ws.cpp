// The WebSocket client (RFC 6455) that carries an outbound's stream in
// binary frames. The server's frames are read as they come: a data frame's
// payload goes straight to the caller, so a frame's announced length costs
// no memory; control frames are small by the protocol and answered here.
#include <openssl/evp.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "core/loop/loop.h"
#include "core/transport/transport.h"
#include "internal/base/crypto.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string AcceptFor(std::string_view key) {
  std::string in = std::string(key) + std::string(kGuid);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return base::Base64Encode(std::string_view(reinterpret_cast<char*>(md), len));
}

// The framing on the loop. Reader and writer share the stream's strand; they
// meet only at the lower stream's sending side, which one holds at a time
// (the gate), so that the reader's answers (a pong, the closing handshake's
// close) never interleave with a frame the writer is sending.
class WsStream : public Stream {
 public:
  WsStream(std::unique_ptr<Stream> c, std::string buffered, const Executor& ex)
      : c_(std::move(c)), buf_(std::max<size_t>(kChunk, buffered.size())), gate_(ex) {
    std::memcpy(buf_.data(), buffered.data(), buffered.size());
    end_ = buffered.size();
  }

  Task<base::Result<size_t>> Read(std::span<char> out) override {
    if (out.empty()) co_return size_t{0};
    for (;;) {
      if (closed_) co_return size_t{0};
      if (failed_) co_return base::Unexpected(failed_);
      if (left_ > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left_, out.size()));
        if (pos_ == end_ && want >= kChunk) {
          // A large read skips the buffer.
          auto r = co_await c_->Read(out.first(want));
          if (!r) co_return base::Unexpected(r.error());
          if (*r == 0) co_return Fail("the stream ended inside a frame");
          left_ -= *r;
          co_return *r;
        }
        if (pos_ == end_) {
          auto f = co_await Fill();
          if (!f) co_return base::Unexpected(f.error());
          if (!*f) co_return Fail("the stream ended inside a frame");
        }
        size_t got = std::min(want, end_ - pos_);
        std::memcpy(out.data(), buf_.data() + pos_, got);
        pos_ += got;
        left_ -= got;
        co_return got;
      }
      if (auto e = co_await NextFrame()) co_return base::Unexpected(e);
    }
  }

  Task<base::Error> Write(std::string_view data) override {
    if (sent_close_) co_return base::Error::New("websocket: write after the close frame");
    while (!data.empty()) {
      std::string_view part = data.substr(0, 1 << 16);
      auto f = Frame(0x2, part);
      if (!f) co_return f.error();
      if (auto e = co_await Send(*f)) co_return e;
      data.remove_prefix(part.size());
    }
    co_return base::Error{};
  }

  // The close frame (normal closure), then the end of the lower stream's
  // sending side; the server's frames are read until its own close.
  Task<base::Error> CloseWrite() override {
    if (sent_close_) co_return base::Error{};
    auto f = Frame(0x8, std::string_view("\x03\xe8", 2));
    if (!f) co_return f.error();
    sent_close_ = true;
    if (auto e = co_await Send(*f)) co_return e;
    // The server may answer the close frame by closing at once, before we
    // end our side: that end is then already made.
    (void)co_await c_->CloseWrite();
    co_return base::Error{};
  }

  void Close() override { c_->Close(); }

 private:
  base::Result<size_t> Fail(std::string_view what) {
    failed_ = Errorf("websocket: %s", what);
    return base::Unexpected(failed_);
  }
  base::Error FailErr(std::string_view what) {
    failed_ = Errorf("websocket: %s", what);
    return failed_;
  }

  // Sends frames (f, then any pong that is due) holding the gate.
  Task<base::Error> Send(std::string f) {
    while (sending_) co_await gate_.Wait();
    sending_ = true;
    base::Error e = co_await c_->Write(f);
    while (!e && has_pong_ && !sent_close_) {
      has_pong_ = false;
      auto p = Frame(0xa, pong_);
      // Not a conditional over a co_await: GCC 12 destroys its result twice.
      if (!p) {
        e = p.error();
        break;
      }
      e = co_await c_->Write(*p);
    }
    sending_ = false;
    gate_.Notify();
    co_return e;
  }

  // Reads more of the stream behind what the buffer holds; false at its
  // end. Only the reader calls it.
  Task<base::Result<bool>> Fill() {
    if (pos_ == end_) {
      pos_ = end_ = 0;
    } else if (buf_.size() - end_ < kMaxControl) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    auto r = co_await c_->Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!r) co_return base::Unexpected(r.error());
    end_ += *r;
    co_return *r > 0;
  }

  // n bytes of a frame's header or of a control frame (n <= kMaxControl).
  Task<base::Error> Take(char* out, size_t n) {
    while (end_ - pos_ < n) {
      auto f = co_await Fill();
      if (!f) co_return f.error();
      if (!*f) co_return FailErr("the stream ended inside a frame");
    }
    std::memcpy(out, buf_.data() + pos_, n);
    pos_ += n;
    co_return base::Error{};
  }

  // Reads the next frame's header; answers and consumes control frames.
  Task<base::Error> NextFrame() {
    if (pos_ == end_) {
      auto f = co_await Fill();
      if (!f) co_return f.error();
      // The server's end between frames without its close frame: the
      // stream may have been cut, so it is not the clean end.
      if (!*f) co_return FailErr("the server ended the connection without a close frame");
    }
    unsigned char h[2];
    if (auto e = co_await Take(reinterpret_cast<char*>(h), 2)) co_return e;
    bool fin = h[0] & 0x80;
    int op = h[0] & 0x0f;
    if (h[0] & 0x70) co_return FailErr("reserved bits set in a frame");
    if (h[1] & 0x80) co_return FailErr("masked frame from the server");
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char x[2];
      if (auto e = co_await Take(reinterpret_cast<char*>(x), 2)) co_return e;
      len = uint64_t{x[0]} << 8 | x[1];
    } else if (len == 127) {
      unsigned char x[8];
      if (auto e = co_await Take(reinterpret_cast<char*>(x), 8)) co_return e;
      len = 0;
      for (unsigned char b : x) len = len << 8 | b;
    }
    switch (op) {
      case 0x0:
      case 0x1:
      case 0x2:
        if (len > kMaxWsFrame)
          co_return FailErr(base::Sprintf("frame of %d bytes is too long", len));
        left_ = len;
        co_return base::Error{};
      case 0x8:
      case 0x9:
      case 0xa:
        break;
      default:
        co_return FailErr(base::Sprintf("unknown frame type %d", op));
    }
    if (!fin || len > 125) co_return FailErr("malformed control frame");
    char payload[kMaxControl];
    if (auto e = co_await Take(payload, static_cast<size_t>(len))) co_return e;
    std::string_view p(payload, static_cast<size_t>(len));
    if (op == 0x9) {
      pong_ = p;  // only the latest ping needs its answer
      has_pong_ = true;
      // A busy writer sends the answer after its frame.
      if (!sending_ && !sent_close_) {
        has_pong_ = false;
        auto pf = Frame(0xa, pong_);
        if (!pf) co_return pf.error();
        if (auto e = co_await Send(*pf)) co_return e;
      }
    }
    if (op == 0x8) {
      closed_ = true;
      // The closing handshake's answer when ours has not gone yet; the
      // stream ends cleanly either way.
      if (!sent_close_ && !sending_) {
        sent_close_ = true;
        auto f = Frame(0x8, p.substr(0, std::min<size_t>(p.size(), 2)));
        if (f) (void)co_await Send(*f);
      }
    }
    co_return base::Error{};
  }

  // One masked frame.
  static base::Result<std::string> Frame(int op, std::string_view payload) {
    auto key = base::RandomBytes(4);
    if (!key) return base::Unexpected(key.error());
    std::string f;
    f.reserve(payload.size() + 14);
    f += static_cast<char>(0x80 | op);
    size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n <= 0xffff) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; i--) f += static_cast<char>((uint64_t{n} >> (8 * i)) & 0xff);
    }
    f += *key;
    size_t at = f.size();
    f += payload;
    const char* k = key->data();
    for (size_t i = 0; i < n; i++) f[at + i] ^= k[i & 3];
    return f;
  }

  static constexpr size_t kChunk = 16384;
  static constexpr size_t kMaxControl = 125;

  std::unique_ptr<Stream> c_;
  std::vector<char> buf_;  // [pos_, end_) read from the stream and not yet used
  size_t pos_ = 0, end_ = 0;
  uint64_t left_ = 0;  // of the current data frame's payload
  bool closed_ = false;
  base::Error failed_;
  Wakeup gate_;
  bool sending_ = false;     // someone writes to the lower stream
  bool sent_close_ = false;  // no data frame may follow
  std::string pong_;         // the answer to the last ping, not yet sent
  bool has_pong_ = false;
};

bool ValidToken(std::string_view s) {
  for (char ch : s)
    if (ch == '\r' || ch == '\n' || ch == ' ' || ch == '\0') return false;
  return true;
}

}  // namespace

std::unique_ptr<Stream> WebSocketStreamFrames(std::unique_ptr<Stream> c, std::string buffered,
                                              const Executor& ex) {
  return std::make_unique<WsStream>(std::move(c), std::move(buffered), ex);
}

namespace {

// The opening handshake's request, and the key the answer must accept.
base::Result<std::string> Upgrade(const std::string& host, const std::string& path,
                                  std::string* key) {
  if (!ValidToken(host) || !ValidToken(path))
    return base::Unexpected(base::Error::New("websocket: invalid host or path"));
  auto nonce = base::RandomBytes(16);
  if (!nonce) return base::Unexpected(nonce.error());
  *key = base::Base64Encode(*nonce);
  std::string target = path.empty() || path.front() != '/' ? "/" + path : path;
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + *key +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Checks the answer's header (without its blank line).
base::Error CheckAnswer(const std::string& head, const std::string& key) {
  auto lines = base::Split(head, "\r\n");
  std::string_view status = lines.empty() ? std::string_view() : std::string_view(lines[0]);
  auto parts = base::Split(status, " ");
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/1."))
    return Errorf("websocket: malformed answer %s", PeerText(status));
  if (parts[1] != "101") return Errorf("websocket: the server answered %s", PeerText(status));
  bool accepted = false;
  std::string want = AcceptFor(key);
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::ToLower(std::string(base::TrimSpace(line.substr(0, colon)))) !=
        "sec-websocket-accept")
      continue;
    accepted = base::TrimSpace(line.substr(colon + 1)) == want;
  }
  if (!accepted) return base::Error::New("websocket: the server did not accept the key");
  return {};
}

}  // namespace

Task<base::Result<std::unique_ptr<Stream>>> ClientWebSocketStream(base::Context ctx,
                                                                  std::unique_ptr<Stream> c,
                                                                  std::string host,
                                                                  std::string path) {
  std::string key;
  auto req = Upgrade(host, path, &key);
  if (!req) co_return base::Unexpected(req.error());
  auto ex = co_await asio::this_coro::executor;
  std::string head;
  size_t end = std::string::npos;
  base::Error e;
  {
    Stream* raw = c.get();
    Watch w(ctx, ex, [raw] { raw->Close(); });
    if (auto we = co_await c->Write(*req)) e = Errorf("websocket: %w", we);
    char buf[4096];
    while (!e && (end = head.find("\r\n\r\n")) == std::string::npos) {
      if (head.size() > 16384) {
        e = base::Error::New("websocket: answer header too long");
        break;
      }
      auto r = co_await c->Read(std::span<char>(buf, sizeof buf));
      if (!r) {
        e = Errorf("websocket: %w", r.error());
      } else if (*r == 0) {
        e = base::Error::New("websocket: the server closed the connection");
      } else {
        head.append(buf, *r);
      }
    }
  }
  if (auto ce = ctx.Err()) e = Errorf("websocket: %w", ce);
  if (!e) {
    std::string h = head.substr(0, end);
    e = CheckAnswer(h, key);
  }
  if (e) {
    c->Close();
    co_return base::Unexpected(e);
  }
  co_return WebSocketStreamFrames(std::move(c), head.substr(end + 4), ex);
}

}  // namespace stavel::core
