// libFuzzer target: any bytes as what a vmess server answers. The reader gets
// them raw, and also as a response header and chunks sealed and masked
// correctly whose lengths and contents the input chooses, so that the checks
// after authentication are reached; the same for the legacy answer. Nothing
// may crash, and the reader's two ways of handing out payloads must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/outbound/aead.h"
#include "core/outbound/vmess.h"
#include "internal/base/crypto.h"

using namespace stavel::core;

namespace {

std::string_view View(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  VmessSecurity sec = static_cast<VmessSecurity>(3 + data[0] % 3);
  size_t step = data[1] + 1;
  size_t head_len = data[2];
  std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::string_view all = in;

  VmessRequest req;
  req.security = sec;
  req.options = VmessOptions(sec);
  req.key.fill(7);
  req.iv.fill(9);
  req.auth = 0x5a;

  // Two readers, one handing out chunks and one appending to a stream's
  // bytes, must agree on every piece.
  auto feed = [&](std::string_view wire) {
    auto r = VmessReader::New(req);
    auto s = VmessReader::New(req);
    if (!r || !s) std::abort();
    std::string chunks, bytes;
    for (size_t at = 0; at < wire.size(); at += step) {
      size_t got = 0;
      std::string_view piece = wire.substr(at, step);
      bool failed = static_cast<bool>(r->Feed(piece, [&](std::string_view b) {
        got += b.size();
        chunks += b;
      }));
      if (failed != static_cast<bool>(s->Feed(piece, &bytes)) || chunks != bytes ||
          r->Partial() != s->Partial() || r->Ended() != s->Ended())
        std::abort();
      if (failed) break;
      if (got > step + 65535) std::abort();
    }
  };
  feed(in);

  // The server's side, with the keys the reader derives.
  auto k = stavel::base::Sha256(View(req.key.data(), 16));
  auto v = stavel::base::Sha256(View(req.iv.data(), 16));
  std::array<uint8_t, 16> key{}, iv{};
  std::memcpy(key.data(), k.data(), 16);
  std::memcpy(iv.data(), v.data(), 16);
  auto kdf16 = [](std::string_view base, std::string_view what) {
    auto h = VmessKdf(base, {what});
    return std::string(View(h.data(), 16));
  };
  std::string wire;
  std::string_view head = in.substr(0, std::min(head_len, in.size()));
  in.remove_prefix(head.size());
  std::string len{static_cast<char>(0), static_cast<char>(head.size())};
  auto a = Aead::New(AeadKind::Aes128Gcm, kdf16(View(key.data(), 16), "AEAD Resp Header Len Key"));
  (void)a->Seal(VmessKdf(View(iv.data(), 16), {"AEAD Resp Header Len IV"}).data(), len, &wire);
  auto b = Aead::New(AeadKind::Aes128Gcm, kdf16(View(key.data(), 16), "AEAD Resp Header Key"));
  (void)b->Seal(VmessKdf(View(iv.data(), 16), {"AEAD Resp Header IV"}).data(), head, &wire);
  // Then chunks of the lengths the input names, written as a server would.
  auto w = VmessWriter::New(sec, req.options, key, iv);
  if (!w) std::abort();
  while (!in.empty()) {
    size_t n = static_cast<uint8_t>(in[0]) * 40;
    in.remove_prefix(1);
    std::string_view body = in.substr(0, std::min({n, in.size(), kVmessMaxPayload}));
    in.remove_prefix(body.size());
    (void)w->AppendChunk(body, &wire);
  }
  feed(wire);

  // The legacy answer: raw, and as a header under AES-CFB whose auth byte
  // is right, so that the command's length is read from the input; with
  // "zero" when the first byte says so.
  req.legacy = true;
  if (data[0] & 0x80) req.options = 0;
  feed(all);
  auto cfb = AesCfb::New(stavel::base::Md5(View(req.key.data(), 16)),
                         stavel::base::Md5(View(req.iv.data(), 16)), true);
  if (!cfb) std::abort();
  std::string legacy, plain = std::string(1, static_cast<char>(req.auth)) + std::string(all);
  (void)cfb->Apply(plain, &legacy);
  feed(legacy);
  return 0;
}
