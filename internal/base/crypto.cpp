#include "internal/base/crypto.h"

#include <memory>

#ifdef _WIN32
#include <windows.h>
// after windows.h, whose types it uses
#include <bcrypt.h>
#endif
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace stavel::base {

namespace {
template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* Alphabet(Base64Kind k) {
  return k == Base64Kind::URL ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}
}  // namespace

std::array<uint8_t, 32> Sha256(std::string_view data) { return Digest<32>(EVP_sha256(), data); }
std::array<uint8_t, 16> Md5(std::string_view data) { return Digest<16>(EVP_md5(), data); }

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
#ifdef _WIN32
  // The system's generator, as every other Windows program's keys use.
  if (n &&
      !BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                      static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Unexpected(Error::New("crypto/rand: random source failed"));
  }
#else
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Unexpected(Error::New("crypto/rand: random source failed"));
  }
#endif
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return Unexpected(Error::New("encoding/hex: odd length hex string"));
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = HexVal(hex[i]), b = HexVal(hex[i + 1]);
    if (a < 0 || b < 0) return Unexpected(Error::New("encoding/hex: invalid byte"));
    out += static_cast<char>(a << 4 | b);
  }
  return out;
}

std::string Base64Encode(std::string_view in, Base64Kind kind, bool pad) {
  const char* a = Alphabet(kind);
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = uint8_t(in[i]) << 16 | (rest > 1 ? uint8_t(in[i + 1]) << 8 : 0);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (rest > 1) out += a[v >> 6 & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in, Base64Kind kind, bool pad) {
  const char* a = Alphabet(kind);
  int8_t rev[256];
  for (auto& r : rev) r = -1;
  for (int k = 0; k < 64; ++k) rev[static_cast<uint8_t>(a[k])] = static_cast<int8_t>(k);
  auto bad = [] { return Unexpected(Error::New("illegal base64 data")); };
  if (pad) {
    if (in.size() % 4) return bad();
    size_t eq = 0;
    while (eq < 2 && eq < in.size() && in[in.size() - 1 - eq] == '=') ++eq;
    in.remove_suffix(eq);
  } else if (in.size() % 4 == 1) {
    return bad();
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return bad();
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero (strict decoding).
  if (bits && (acc & ((1u << bits) - 1))) return bad();
  return out;
}

Result<std::string> SealAESGCM(std::string_view key, std::string_view plain) {
  if (key.size() != 32) return Unexpected(Error::New("aes-gcm: key must be 32 bytes"));
  auto nonce = RandomBytes(12);
  if (!nonce) return Unexpected(nonce.error());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  std::string out = *nonce;
  out.resize(12 + plain.size() + 16);
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!c ||
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce->data())) != 1 ||
      EVP_EncryptUpdate(c.get(), o + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), o + 12 + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, o + 12 + plain.size()) != 1) {
    return Unexpected(Error::New("aes-gcm: encryption failed"));
  }
  return out;
}

Result<std::string> OpenAESGCM(std::string_view key, std::string_view sealed) {
  if (key.size() != 32) return Unexpected(Error::New("aes-gcm: key must be 32 bytes"));
  if (sealed.size() < 28) return Unexpected(Error::New("aes-gcm: message too short"));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  size_t n = sealed.size() - 28;
  std::string out(n, '\0');
  int len = 0;
  auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string tag(sealed.substr(12 + n));
  if (!c ||
      EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), s) != 1 ||
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len, s + 12,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) {
    return Unexpected(Error::New("aes-gcm: message authentication failed"));
  }
  return out;
}

}  // namespace stavel::base
