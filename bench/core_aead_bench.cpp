// The shadowsocks and vmess readers alone, without sockets: 8 MiB from a
// server in reads of 64 KiB, framed as the servers frame it (ss-server in
// chunks of 16 KiB, v2ray in chunks of about 2 KiB, masked and padded). What
// the readers cost per byte bounds what a download through them can reach
// (core_bench and bench/tunnel_bench.py measure those).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "core/outbound/aead.h"
#include "core/outbound/shadowsocks.h"
#include "core/outbound/vmess.h"
#include "internal/base/crypto.h"

namespace {

namespace pc = stavel::core;

constexpr size_t kOpened = 8 << 20, kReadSize = 64 << 10;

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

void Feed(benchmark::State& state, const std::string& wire,
          const std::function<stavel::base::Error(std::string_view, std::string*)>& feed) {
  std::string plain;
  size_t got = 0;
  for (size_t at = 0; at < wire.size(); at += kReadSize) {
    plain.clear();
    if (auto e = feed(std::string_view(wire).substr(at, kReadSize), &plain)) {
      state.SkipWithError(e.Text().c_str());
      return;
    }
    got += plain.size();
  }
  if (got != kOpened) state.SkipWithError("short");
}

void BM_OpenShadowsocks(benchmark::State& state, pc::AeadKind kind) {
  std::string key = pc::BytesToKey("bench", pc::AeadKeySize(kind)), wire;
  auto w = pc::SsWriter::New(kind, key);
  if (!w || w->Append(Bytes(kOpened), &wire)) return state.SkipWithError("seal");
  for (auto _ : state) {
    pc::SsReader r(kind, key);
    Feed(state, wire, [&](std::string_view in, std::string* out) { return r.Feed(in, out); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOpened));
}

void BM_OpenVmess(benchmark::State& state, pc::VmessSecurity sec) {
  pc::VmessRequest req;
  req.security = sec;
  req.options = pc::VmessOptions(sec);
  req.key.fill(7);
  req.iv.fill(9);
  req.auth = 0x5a;
  // The server's side: its keys from the request's, its header, its chunks.
  auto v16 = [](const auto& a) { return std::string_view(reinterpret_cast<const char*>(a.data()), 16); };
  std::array<uint8_t, 16> key{}, iv{};
  auto k = stavel::base::Sha256(v16(req.key));
  auto v = stavel::base::Sha256(v16(req.iv));
  std::memcpy(key.data(), k.data(), 16);
  std::memcpy(iv.data(), v.data(), 16);
  auto sub = [&](const auto& base, std::string_view what) {
    auto h = pc::VmessKdf(v16(base), {what});
    return std::string(reinterpret_cast<const char*>(h.data()), 16);
  };
  std::string wire, head{static_cast<char>(req.auth), 0, 0, 0}, len{0, 4};
  auto a = pc::Aead::New(pc::AeadKind::Aes128Gcm, sub(key, "AEAD Resp Header Len Key"));
  auto b = pc::Aead::New(pc::AeadKind::Aes128Gcm, sub(key, "AEAD Resp Header Key"));
  auto w = pc::VmessWriter::New(sec, req.options, key, iv);
  if (!a || !b || !w ||
      a->Seal(pc::VmessKdf(v16(iv), {"AEAD Resp Header Len IV"}).data(), len, &wire) ||
      b->Seal(pc::VmessKdf(v16(iv), {"AEAD Resp Header IV"}).data(), head, &wire))
    return state.SkipWithError("seal");
  std::string data = Bytes(kOpened);
  for (size_t at = 0; at < data.size(); at += 2000)
    if (w->AppendChunk(std::string_view(data).substr(at, 2000), &wire))
      return state.SkipWithError("seal");
  for (auto _ : state) {
    auto r = pc::VmessReader::New(req);
    if (!r) return state.SkipWithError("reader");
    Feed(state, wire, [&](std::string_view in, std::string* out) { return r->Feed(in, out); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOpened));
}

BENCHMARK_CAPTURE(BM_OpenShadowsocks, chacha20_ietf_poly1305, pc::AeadKind::Chacha20Poly1305);
BENCHMARK_CAPTURE(BM_OpenShadowsocks, aes_128_gcm, pc::AeadKind::Aes128Gcm);
BENCHMARK_CAPTURE(BM_OpenVmess, aes_128_gcm, pc::VmessSecurity::Aes128Gcm);
BENCHMARK_CAPTURE(BM_OpenVmess, chacha20_poly1305, pc::VmessSecurity::Chacha20Poly1305);

}  // namespace
