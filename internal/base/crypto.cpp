/*
 * Computes SHA-256 and MD5 digests and seals messages with AES-256-GCM through OpenSSL's EVP
 * calls. SealAESGCM writes nonce, ciphertext and tag into one string and OpenAESGCM takes the same
 * layout apart, so the offsets 12 and 16 must change in both together. Nothing is kept between
 * calls, and the sealing pair reports failures as the error side of a Result.
 */
#include "internal/base/crypto.h"

#include <openssl/evp.h>

#include <memory>

namespace stavel::base {

namespace {

// N must match the output size of md: EVP_Digest writes that many bytes into out without knowing
// N.
template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

}  // namespace

std::array<uint8_t, 32> Sha256(std::string_view data) { return Digest<32>(EVP_sha256(), data); }
std::array<uint8_t, 16> Md5(std::string_view data) { return Digest<16>(EVP_md5(), data); }

Result<std::string> SealAESGCM(std::string_view key, std::string_view plain) {
  if (key.size() != 32) return Unexpected(Error::New("aes-gcm: key must be 32 bytes"));
  // GCM breaks down when a nonce repeats under one key, so each call draws a new one and sends it
  // along in front.
  auto nonce = RandomBytes(12);
  if (!nonce) return Unexpected(nonce.error());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  std::string out = *nonce;
  // Sized before encrypting because ciphertext and tag are written in place: "tokens" needs 12 + 6
  // + 16 = 34 bytes.
  out.resize(12 + plain.size() + 16);
  int len = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The order matters: the tag can be read only after EVP_EncryptFinal_ex.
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
  // 28 is the nonce plus the tag, so a message of exactly 28 bytes holds an empty plaintext.
  if (sealed.size() < 28) return Unexpected(Error::New("aes-gcm: message too short"));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  size_t n = sealed.size() - 28;
  std::string out(n, '\0');
  int len = 0;
  auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string tag(sealed.substr(12 + n));
  // EVP_DecryptUpdate fills out before anything is verified; the tag is compared in
  // EVP_DecryptFinal_ex and must be set before it. Hence out is returned only after the whole
  // chain succeeds.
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
