// The legacy vmess header, which servers whose user has alterId above 0
// accept: an HMAC-MD5 of the time, then the request's fields under AES-128-CFB.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "core/outbound/vmess.h"
#include "internal/base/crypto.h"

namespace stavel::core {

namespace {

std::string_view View(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// The alter ids follow from the primary one by one: MD5 of the previous id
// and a fixed text, salted again in the rare case it repeats the previous.
Uuid NextId(const Uuid& prev) {
  std::string in(View(prev.data(), prev.size()));
  in += "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
  for (;;) {
    Uuid next = base::Md5(in);
    if (next != prev) return next;
    in += "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";
  }
}

}  // namespace

std::vector<Uuid> VmessAlterIds(const Uuid& primary, size_t n) {
  std::vector<Uuid> out;
  out.reserve(n);
  Uuid prev = primary;
  for (size_t i = 0; i < n; i++) {
    prev = NextId(prev);
    out.push_back(prev);
  }
  return out;
}

struct AesCfb::Ctx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

AesCfb::AesCfb(std::unique_ptr<Ctx> c) : c_(std::move(c)) {}
AesCfb::AesCfb(AesCfb&&) noexcept = default;
AesCfb& AesCfb::operator=(AesCfb&&) noexcept = default;
AesCfb::~AesCfb() = default;

base::Result<AesCfb> AesCfb::New(const std::array<uint8_t, 16>& key,
                                 const std::array<uint8_t, 16>& iv, bool encrypt) {
  auto c = std::make_unique<Ctx>();
  if (!c->c ||
      EVP_CipherInit_ex(c->c, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(),
                        encrypt ? 1 : 0) != 1)
    return base::Unexpected(base::Error::New("aes-cfb: cipher setup failed"));
  return AesCfb(std::move(c));
}

base::Error AesCfb::Apply(std::string_view in, std::string* out) {
  if (in.empty()) return {};
  size_t at = out->size();
  out->resize(at + in.size());
  int len = 0;
  if (EVP_CipherUpdate(c_->c, reinterpret_cast<uint8_t*>(out->data() + at), &len,
                       reinterpret_cast<const uint8_t*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      static_cast<size_t>(len) != in.size()) {
    out->resize(at);
    return base::Error::New("aes-cfb: cipher failed");
  }
  return {};
}

base::Result<std::string> SealVmessLegacyRequest(const Uuid& primary, const Uuid& id,
                                                 const VmessRequest& req, int64_t now) {
  // Clients send a time a little off their own, so that it tells less.
  auto rnd = base::RandomBytes(1);
  if (!rnd) return base::Unexpected(rnd.error());
  int64_t ts = now + static_cast<uint8_t>((*rnd)[0]) % 61 - 30;
  uint8_t tsb[8];
  for (int i = 0; i < 8; i++) tsb[i] = static_cast<uint8_t>(static_cast<uint64_t>(ts) >> (56 - 8 * i));

  std::string out(16, '\0');
  unsigned int mac_len = 0;
  if (!HMAC(EVP_md5(), id.data(), static_cast<int>(id.size()), tsb, sizeof tsb,
            reinterpret_cast<uint8_t*>(out.data()), &mac_len) ||
      mac_len != 16)
    return base::Unexpected(base::Error::New("vmess: hmac failed"));

  auto fields = VmessRequestFields(req);
  if (!fields) return base::Unexpected(fields.error());
  std::string four;
  for (int i = 0; i < 4; i++) four.append(View(tsb, sizeof tsb));
  auto cfb = AesCfb::New(VmessCmdKey(primary), base::Md5(four), true);
  if (!cfb) return base::Unexpected(cfb.error());
  if (auto e = cfb->Apply(*fields, &out)) return base::Unexpected(e);
  return out;
}

}  // namespace stavel::core
