/*
 * Converts bytes to and from hex and Base64 text. The encoders accept any input; the decoders
 * return an error at the first character or length that does not fit, with no partial output. Both
 * Base64 directions take their alphabet from the same table, so they cannot drift apart.
 */
#include "internal/base/bytes.h"

namespace stavel::base {

namespace {
const char* Alphabet(Base64Kind k) {
  return k == Base64Kind::URL ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}
}  // namespace

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
    int a = HexDigit(hex[i]), b = HexDigit(hex[i + 1]);
    if (a < 0 || b < 0) return Unexpected(Error::New("encoding/hex: invalid byte"));
    // "4f" gives 4 << 4 | 15 = 79, the letter O.
    out += static_cast<char>(a << 4 | b);
  }
  return out;
}

// Three bytes make 24 bits, written as four 6-bit indexes into the alphabet.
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
    // The missing bytes count as zero. A lone "a" (0x61) gives the indexes 24 and 16, so "YQ",
    // then "==" if padded.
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
  // Inverts the alphabet; entries left at -1 mark characters outside it, '=' included, so padding
  // in the middle is refused.
  for (int k = 0; k < 64; ++k) rev[static_cast<uint8_t>(a[k])] = static_cast<int8_t>(k);
  auto bad = [] { return Unexpected(Error::New("illegal base64 data")); };
  if (pad) {
    if (in.size() % 4) return bad();
    size_t eq = 0;
    while (eq < 2 && eq < in.size() && in[in.size() - 1 - eq] == '=') ++eq;
    // At most two '=' are removed; a third fails in the loop below.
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
    // Old bits shifted out at the top are already written, so the wrap of the 32-bit value does no
    // harm. "YQ==" collects 24 << 6 | 16 = 1552: 1552 >> 4 is 97, "a", and the low four bits are
    // zero. "YR==" leaves a 1 there and is refused.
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

}  // namespace stavel::base
