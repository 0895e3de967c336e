// The WebSocket client (RFC 6455) that carries an outbound's stream in
// binary frames. The server's frames are read as they come: a data frame's
// payload goes straight to the caller, so a frame's announced length costs
// no memory; control frames are small by the protocol and answered here.
#include <openssl/evp.h>

#include <cstring>
#include <mutex>
#include <vector>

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

class WsConn : public Conn {
 public:
  WsConn(std::unique_ptr<Conn> c, std::string buffered)
      : c_(std::move(c)), buf_(std::max<size_t>(kChunk, buffered.size())) {
    std::memcpy(buf_.data(), buffered.data(), buffered.size());
    end_ = buffered.size();
  }

  base::Result<size_t> Read(const base::Context& ctx, char* out, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      if (closed_) return size_t{0};
      if (left_ > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left_, n));
        if (pos_ == end_ && want >= kChunk) {
          // A large read skips the buffer.
          auto r = c_->Read(ctx, out, want);
          if (!r) return base::Unexpected(r.error());
          if (*r == 0) return base::Unexpected(Fail("the stream ended inside a frame"));
          left_ -= *r;
          return *r;
        }
        if (pos_ == end_) {
          auto f = Fill(ctx);
          if (!f) return base::Unexpected(f.error());
          if (!*f) return base::Unexpected(Fail("the stream ended inside a frame"));
        }
        size_t got = std::min(want, end_ - pos_);
        std::memcpy(out, buf_.data() + pos_, got);
        pos_ += got;
        left_ -= got;
        return got;
      }
      if (auto e = NextFrame(ctx)) return base::Unexpected(e);
    }
  }

  base::Error Write(const base::Context& ctx, std::string_view data) override {
    std::lock_guard w(wmu_);
    while (!data.empty()) {
      std::string_view part = data.substr(0, 1 << 16);
      if (auto e = SendLocked(ctx, 0x2, part)) return e;
      if (auto e = SendPong(ctx)) return e;
      data.remove_prefix(part.size());
    }
    return {};
  }

  void Close() override { c_->Close(); }

 private:
  base::Error Fail(std::string_view what) { return Errorf("websocket: %s", what); }

  // Reads more of the stream behind what the buffer holds; false at its
  // end. Only the reading thread calls it.
  base::Result<bool> Fill(const base::Context& ctx) {
    if (pos_ == end_) {
      pos_ = end_ = 0;
    } else if (buf_.size() - end_ < kMaxControl) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    auto r = c_->Read(ctx, buf_.data() + end_, buf_.size() - end_);
    if (!r) return base::Unexpected(r.error());
    end_ += *r;
    return *r > 0;
  }

  // n bytes of a frame's header or of a control frame (n <= kMaxControl).
  base::Error Take(const base::Context& ctx, char* out, size_t n) {
    while (end_ - pos_ < n) {
      auto f = Fill(ctx);
      if (!f) return f.error();
      if (!*f) return Fail("the stream ended inside a frame");
    }
    std::memcpy(out, buf_.data() + pos_, n);
    pos_ += n;
    return {};
  }

  // Reads the next frame's header; answers and consumes control frames.
  base::Error NextFrame(const base::Context& ctx) {
    if (wmu_.try_lock()) {
      std::lock_guard w(wmu_, std::adopt_lock);
      if (auto e = SendPong(ctx)) return e;
    }
    if (pos_ == end_) {
      // A stream that ends between frames ends the connection cleanly.
      auto f = Fill(ctx);
      if (!f) return f.error();
      if (!*f) {
        closed_ = true;
        return {};
      }
    }
    unsigned char h[2];
    if (auto e = Take(ctx, reinterpret_cast<char*>(h), 2)) return e;
    bool fin = h[0] & 0x80;
    int op = h[0] & 0x0f;
    if (h[0] & 0x70) return Fail("reserved bits set in a frame");
    if (h[1] & 0x80) return Fail("masked frame from the server");
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char x[2];
      if (auto e = Take(ctx, reinterpret_cast<char*>(x), 2)) return e;
      len = uint64_t{x[0]} << 8 | x[1];
    } else if (len == 127) {
      unsigned char x[8];
      if (auto e = Take(ctx, reinterpret_cast<char*>(x), 8)) return e;
      len = 0;
      for (unsigned char b : x) len = len << 8 | b;
    }
    switch (op) {
      case 0x0:
      case 0x1:
      case 0x2:
        if (len > kMaxWsFrame) return Fail(base::Sprintf("frame of %d bytes is too long", len));
        left_ = len;
        return {};
      case 0x8:
      case 0x9:
      case 0xa:
        break;
      default:
        return Fail(base::Sprintf("unknown frame type %d", op));
    }
    if (!fin || len > 125) return Fail("malformed control frame");
    char payload[kMaxControl];
    if (auto e = Take(ctx, payload, static_cast<size_t>(len))) return e;
    std::string_view p(payload, static_cast<size_t>(len));
    if (op == 0x9) {
      {
        std::lock_guard l(pmu_);
        pong_ = p;  // only the latest ping needs its answer
        has_pong_ = true;
      }
      // The reader must not wait for a writer that waits for the peer,
      // which may wait for us to read: a busy writer sends the answer.
      if (wmu_.try_lock()) {
        std::lock_guard w(wmu_, std::adopt_lock);
        return SendPong(ctx);
      }
    }
    if (op == 0x8) {
      closed_ = true;
      // The closing handshake's answer, when the writer is not busy; the
      // stream ends either way.
      if (wmu_.try_lock()) {
        std::lock_guard w(wmu_, std::adopt_lock);
        (void)SendLocked(ctx, 0x8, p.substr(0, std::min<size_t>(p.size(), 2)));
      }
    }
    return {};
  }

  // wmu_ is held.
  base::Error SendPong(const base::Context& ctx) {
    std::string p;
    {
      std::lock_guard l(pmu_);
      if (!has_pong_) return {};
      p = std::move(pong_);
      has_pong_ = false;
    }
    return SendLocked(ctx, 0xa, p);
  }

  // One frame; wmu_ is held.
  base::Error SendLocked(const base::Context& ctx, int op, std::string_view payload) {
    auto key = base::RandomBytes(4);
    if (!key) return key.error();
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
    return c_->Write(ctx, f);
  }

  static constexpr size_t kChunk = 16384;
  static constexpr size_t kMaxControl = 125;

  std::unique_ptr<Conn> c_;
  std::vector<char> buf_;  // [pos_, end_) read from the stream and not yet used
  size_t pos_ = 0, end_ = 0;
  uint64_t left_ = 0;  // of the current data frame's payload
  bool closed_ = false;
  std::mutex wmu_;  // frames from the writing thread and answers from the reading one
  std::mutex pmu_;
  std::string pong_;  // under pmu_: the answer to the last ping, not yet sent
  bool has_pong_ = false;
};

bool ValidToken(std::string_view s) {
  for (char ch : s)
    if (ch == '\r' || ch == '\n' || ch == ' ' || ch == '\0') return false;
  return true;
}

}  // namespace

std::unique_ptr<Conn> WebSocketFrames(std::unique_ptr<Conn> c, std::string buffered) {
  return std::make_unique<WsConn>(std::move(c), std::move(buffered));
}

base::Result<std::unique_ptr<Conn>> ClientWebSocket(const base::Context& ctx,
                                                    std::unique_ptr<Conn> c,
                                                    const std::string& host,
                                                    const std::string& path) {
  if (!ValidToken(host) || !ValidToken(path))
    return base::Unexpected(base::Error::New("websocket: invalid host or path"));
  auto nonce = base::RandomBytes(16);
  if (!nonce) return base::Unexpected(nonce.error());
  std::string key = base::Base64Encode(*nonce);
  std::string target = path.empty() || path.front() != '/' ? "/" + path : path;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (auto e = c->Write(ctx, req)) return base::Unexpected(Errorf("websocket: %w", e));
  std::string head;
  size_t end;
  char buf[4096];
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > 16384)
      return base::Unexpected(base::Error::New("websocket: answer header too long"));
    auto r = c->Read(ctx, buf, sizeof buf);
    if (!r) return base::Unexpected(Errorf("websocket: %w", r.error()));
    if (*r == 0)
      return base::Unexpected(base::Error::New("websocket: the server closed the connection"));
    head.append(buf, *r);
  }
  std::string rest = head.substr(end + 4);
  head.resize(end);
  auto lines = base::Split(head, "\r\n");
  std::string_view status = lines.empty() ? std::string_view() : std::string_view(lines[0]);
  auto parts = base::Split(status, " ");
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/1."))
    return base::Unexpected(Errorf("websocket: malformed answer %s", PeerText(status)));
  if (parts[1] != "101")
    return base::Unexpected(Errorf("websocket: the server answered %s", PeerText(status)));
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
  if (!accepted)
    return base::Unexpected(base::Error::New("websocket: the server did not accept the key"));
  return WebSocketFrames(std::move(c), std::move(rest));
}

}  // namespace stavel::core
