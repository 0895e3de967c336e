#include "core/transport/grpc.h"

#include <cstring>

#include "core/outbound/aead.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

namespace {

void PutVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    *out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *out += static_cast<char>(v);
}

// A varint from the front of *in; false when it is cut or too long.
bool GetVarint(std::string_view* in, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in->empty()) return false;
    auto b = static_cast<uint8_t>(in->front());
    in->remove_prefix(1);
    *v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The fields 1 of one message; other fields are skipped as protobuf says.
base::Error Fields(std::string_view msg, const std::function<void(std::string_view)>& data) {
  while (!msg.empty()) {
    uint64_t key = 0;
    if (!GetVarint(&msg, &key)) return base::Error::New("a message's field key is cut");
    uint64_t v = 0;
    switch (key & 7) {
      case 0:
        if (!GetVarint(&msg, &v)) return base::Error::New("a message's number is cut");
        break;
      case 1:
      case 5: {
        size_t n = (key & 7) == 1 ? 8 : 4;
        if (msg.size() < n) return base::Error::New("a message's fixed field is cut");
        msg.remove_prefix(n);
        break;
      }
      case 2: {
        if (!GetVarint(&msg, &v) || v > msg.size())
          return base::Error::New("a message's bytes are cut");
        std::string_view b = msg.substr(0, v);
        msg.remove_prefix(v);
        if (key >> 3 == 1 && !b.empty()) data(b);
        break;
      }
      default:
        return Errorf("a message has a field of wire type %d", static_cast<int>(key & 7));
    }
  }
  return {};
}

// grpc-message is percent-encoded; what is not a valid escape stays as it is.
std::string PercentDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    if (in[i] == '%' && i + 2 < in.size() &&
        hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

class GrpcConn : public Stream {
 public:
  explicit GrpcConn(std::unique_ptr<H2Stream> h) : h_(std::move(h)) {}

  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    while (plain_.empty()) {
      if (failed_) co_return base::Unexpected(failed_);
      if (ended_) co_return size_t{0};
      auto got = co_await h_->Read(std::span<char>(in_.data(), in_.size()));
      if (!got) co_return base::Unexpected(Fail(Errorf("grpc: %w", got.error())));
      std::string* plain = plain_.Refill();
      if (*got == 0) {
        if (r_.Partial())
          co_return base::Unexpected(Fail(base::Error::New("grpc: the call ended inside a message")));
        if (auto e = CallFailed()) co_return base::Unexpected(Fail(e));
        ended_ = true;
        co_return size_t{0};
      }
      if (auto e = r_.Feed(std::string_view(in_.data(), *got),
                           [&](std::string_view b) { *plain += b; }))
        co_return base::Unexpected(Fail(Errorf("grpc: %w", e)));
    }
    co_return plain_.Take(buf.data(), buf.size());
  }

  Task<base::Error> Write(std::string_view data) override {
    out_.clear();
    while (!data.empty()) {
      std::string_view part = data.substr(0, 1 << 15);
      data.remove_prefix(part.size());
      GrpcAppendMessage(part, &out_);
    }
    if (auto e = co_await h_->Write(out_)) {
      // A call the server refused at once ends before our first message:
      // its status says why.
      if (auto f = CallFailed()) co_return f;
      co_return Errorf("grpc: %w", e);
    }
    co_return base::Error{};
  }

  Task<base::Error> CloseWrite() override { co_return co_await h_->CloseWrite(); }
  void Close() override { h_->Close(); }

 private:
  // The call's outcome, from its trailers (or from the headers of a call
  // that failed at once): empty when it did not fail.
  base::Error CallFailed() {
    std::string status = h_->Header("grpc-status");
    if (status.empty() || status == "0") return {};
    std::string msg = h_->Header("grpc-message");
    return Errorf("grpc: the call failed with status %s%s", status,
                  !msg.empty() ? ": " + PercentDecode(msg) : "");
  }

  base::Error Fail(base::Error e) {
    failed_ = e;
    return e;
  }
  std::unique_ptr<H2Stream> h_;
  GrpcReader r_;
  Opened plain_;
  std::string out_;
  std::vector<char> in_ = std::vector<char>(16384);
  bool ended_ = false;
  base::Error failed_;
};

}  // namespace

void GrpcAppendMessage(std::string_view data, std::string* out) {
  std::string msg;
  msg += '\x0a';  // field 1, bytes
  PutVarint(data.size(), &msg);
  msg += data;
  *out += '\0';  // not compressed
  for (int i = 3; i >= 0; i--) *out += static_cast<char>(msg.size() >> (8 * i));
  *out += msg;
}

base::Error GrpcReader::Feed(std::string_view in,
                             const std::function<void(std::string_view)>& data) {
  if (failed_) return failed_;
  buf_.append(in);
  size_t at = 0;
  base::Error e;
  while (buf_.size() - at >= 5) {
    auto flag = static_cast<uint8_t>(buf_[at]);
    uint32_t len = 0;
    for (int i = 1; i <= 4; i++) len = len << 8 | static_cast<uint8_t>(buf_[at + i]);
    if (flag != 0) {
      e = Errorf("a message with flags %d (compressed?) is not taken", static_cast<int>(flag));
      break;
    }
    if (len > kMaxGrpcMessage) {
      e = Errorf("a message of %d bytes is above the limit", static_cast<int64_t>(len));
      break;
    }
    if (buf_.size() - at - 5 < len) break;
    e = Fields(std::string_view(buf_).substr(at + 5, len), data);
    if (e) break;
    at += 5 + len;
  }
  if (e) {
    failed_ = e;
    buf_.clear();
    return e;
  }
  buf_.erase(0, at);
  return {};
}

std::unique_ptr<Stream> GrpcStream(std::unique_ptr<H2Stream> h) {
  return std::make_unique<GrpcConn>(std::move(h));
}

H2Target GrpcTarget(const std::string& authority, const std::string& serviceName, bool multi,
                    bool tls) {
  H2Target t;
  t.method = "POST";
  t.scheme = tls ? "https" : "http";
  t.authority = authority;
  t.path = "/" + serviceName + (multi ? "/TunMulti" : "/Tun");
  t.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  return t;
}

}  // namespace stavel::core
