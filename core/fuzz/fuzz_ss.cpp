// libFuzzer target: any bytes as what a shadowsocks server sends. The stream
// reader gets them raw and also sealed under the right key as chunks whose
// lengths the input chooses (so that the checks after the tag are reached);
// the packet opener and the address reader get them raw. Nothing may crash,
// and the reader may hold no more than one chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/outbound/aead.h"
#include "core/outbound/shadowsocks.h"

using namespace stavel::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  AeadKind kind = static_cast<AeadKind>(data[0] % 3);
  size_t step = data[1] + 1;
  std::string key = BytesToKey("fuzz", AeadKeySize(kind));

  auto feed = [&](std::string_view wire) {
    SsReader r(kind, key);
    std::string plain;
    for (size_t at = 0; at < wire.size(); at += step) {
      plain.clear();
      if (r.Feed(wire.substr(at, step), &plain)) break;
      if (plain.size() > step + kSsMaxPayload) std::abort();
    }
  };
  feed(in);

  // Records of a two-byte length and the bytes that follow it.
  std::string salt(AeadKeySize(kind), 'S');
  auto sub = HkdfSha1(key, salt, "ss-subkey", AeadKeySize(kind));
  auto a = Aead::New(kind, *sub);
  std::array<uint8_t, kAeadNonce> nonce{};
  auto next = [&] {
    for (uint8_t& b : nonce)
      if (++b != 0) break;
  };
  std::string wire = salt;
  std::string_view rest = in;
  while (rest.size() >= 2) {
    (void)a->Seal(nonce.data(), rest.substr(0, 2), &wire);
    next();
    size_t n = static_cast<uint8_t>(rest[0]) << 8 | static_cast<uint8_t>(rest[1]);
    rest.remove_prefix(2);
    std::string_view body = rest.substr(0, std::min(n, rest.size()));
    rest.remove_prefix(body.size());
    (void)a->Seal(nonce.data(), body, &wire);
    next();
  }
  feed(wire);

  auto pkt = SsOpenPacket(kind, key, in);
  Dest d;
  size_t used = 0;
  if (!ParseSocksAddr(in, &d, &used) && used > in.size()) std::abort();
  (void)pkt;
  return 0;
}
