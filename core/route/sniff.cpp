// The sniffers read only what they need and never trust a length they have
// not checked against the bytes they hold: their input is whatever a program
// on the machine chose to send first.
#include "core/route/sniff.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/route/sniff_internal.h"

namespace stavel::core {

namespace {

// How far the search for a Host header goes, in bytes from the start of the request.
constexpr size_t kMaxHttpHead = 8192;

Sniffed Result(SniffResult r) { return Sniffed{r, {}, {}}; }

Sniffed Found(std::string host, std::string protocol) {
  return Sniffed{SniffResult::Found, std::move(host), std::move(protocol)};
}

// Folds ASCII only, whatever the locale; other bytes pass through unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A name as routing compares it: lower case, no trailing dot, only the
// characters of host names (and of IPv6 literals when allowed).
std::optional<std::string> NormalHost(std::string_view raw, bool allow_colon) {
  // Only one dot goes: "x.example." becomes "x.example", while "." becomes empty and is refused.
  if (raw.ends_with('.')) raw.remove_suffix(1);
  // 253 characters is the longest a DNS name can be in text form.
  if (raw.empty() || raw.size() > 253) return std::nullopt;
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    c = Lower(c);
    // Anything else, such as a space, a slash, a NUL or a non-ASCII byte, refuses the whole name
    // instead of being dropped, so a name is never altered beyond case and the final dot.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || (allow_colon && c == ':');
    if (!ok) return std::nullopt;
    out += c;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return is cut at the end only, where a CRLF line leaves it once the line feed is
  // gone.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Checks the form of a port, one to five digits; the value is dropped, so it is not worked out.
bool Digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of a Host header's value, without its port.
std::optional<std::string> HostOfHeader(std::string_view v) {
  // An IPv6 literal stands in brackets, since its own colons would hide the port's. "[::1]:8080"
  // has its bracket at 4, leaves ":8080" as the rest and yields "::1".
  if (v.starts_with('[')) {
    size_t close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && Digits(rest.substr(1)))) return std::nullopt;
    return NormalHost(v.substr(1, close - 1), true);
  }
  // "x.example:8080" is cut at the first colon. An IPv6 address without brackets fails here: in
  // "::1" the text after the first colon is ":1", not digits.
  size_t colon = v.find(':');
  if (colon != std::string_view::npos) {
    if (!Digits(v.substr(colon + 1))) return std::nullopt;
    v = v.substr(0, colon);
  }
  return NormalHost(v, false);
}

// Bounds-checked reading of big-endian fields.
class Reader {
 public:
  // Failure sticks: once a read runs past the end, later reads return 0 or an empty view and
  // consume nothing. Callers may therefore read several fields in a row and check ok() once before
  // they rely on them. Only a view is kept, so the bytes must outlive the reader and the views it
  // hands out.
  explicit Reader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  bool empty() const { return b_.empty(); }
  size_t left() const { return b_.size(); }
  // n must be at most 8, or the first bytes are shifted out of the result.
  uint64_t Int(size_t n) {
    if (!ok_ || b_.size() < n) return Fail();
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | static_cast<uint8_t>(b_[i]);
    b_.remove_prefix(n);
    return v;
  }
  std::string_view Bytes(size_t n) {
    if (!ok_ || b_.size() < n) {
      Fail();
      return {};
    }
    std::string_view v = b_.substr(0, n);
    b_.remove_prefix(n);
    return v;
  }
  // A QUIC variable-length integer.
  uint64_t Varint() {
    if (!ok_ || b_.empty()) return Fail();
    // The top two bits of the first byte give the length: 1, 2, 4 or 8 bytes. In 0x41 0x00 they
    // are 01, so two bytes are read; the low six bits start the value at 1, and the next byte
    // makes it 256.
    size_t n = size_t{1} << (static_cast<uint8_t>(b_[0]) >> 6);
    if (b_.size() < n) return Fail();
    uint64_t v = static_cast<uint8_t>(b_[0]) & 0x3f;
    for (size_t i = 1; i < n; i++) v = (v << 8) | static_cast<uint8_t>(b_[i]);
    b_.remove_prefix(n);
    return v;
  }

 private:
  uint64_t Fail() {
    ok_ = false;
    return 0;
  }
  std::string_view b_;
  bool ok_ = true;
};

// The host_name of the server_name extension of a ClientHello's body (the
// handshake message without its four-byte header).
std::optional<std::string> HelloServerName(std::string_view body) {
  // The fixed fields must be read in wire order to reach the extensions. Input cut short among
  // them shows up as a zero length or in the ok() check after the compression methods.
  Reader r(body);
  if (r.Int(1) != 3) return std::nullopt;  // legacy_version 3.x
  r.Int(1);
  r.Bytes(32);  // random
  size_t sid = r.Int(1);
  if (sid > 32) return std::nullopt;
  r.Bytes(sid);
  // Each suite takes two bytes, so an odd or empty list is malformed.
  size_t suites = r.Int(2);
  if (suites < 2 || suites % 2 != 0) return std::nullopt;
  r.Bytes(suites);
  size_t comp = r.Int(1);
  if (comp < 1) return std::nullopt;
  r.Bytes(comp);
  if (!r.ok() || r.empty()) return std::nullopt;  // no extensions, so no name
  size_t ext_len = r.Int(2);
  // A reader of its own confines the extensions to their declared length; the same is done for
  // each extension and for the name list, so a wrong inner length cannot reach into the field
  // behind.
  Reader ext(r.Bytes(ext_len));
  if (!r.ok()) return std::nullopt;
  while (ext.ok() && !ext.empty()) {
    uint64_t type = ext.Int(2);
    Reader data(ext.Bytes(ext.Int(2)));
    if (!ext.ok()) return std::nullopt;
    // Type 0 is server_name; other extensions were already stepped over whole by their length.
    if (type != 0) continue;
    Reader list(data.Bytes(data.Int(2)));
    while (list.ok() && !list.empty()) {
      uint64_t name_type = list.Int(1);
      std::string_view name = list.Bytes(list.Int(2));
      if (!list.ok()) return std::nullopt;
      // The first entry of type host_name decides, even when NormalHost refuses it.
      if (name_type == 0) return NormalHost(name, false);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// A complete handshake stream's first message, when it is a ClientHello.
// NeedMore while the message is incomplete.
Sniffed HelloFromHandshake(std::string_view hs, bool complete_input, const char* protocol) {
  // With complete_input false, an empty stream asks for more: the handshake bytes may still be on
  // their way.
  if (hs.empty()) return Result(complete_input ? SniffResult::NotThis : SniffResult::NeedMore);
  // The type is tested before the rest of the header is there, so another message is turned away
  // after one byte.
  if (static_cast<uint8_t>(hs[0]) != 1) return Result(SniffResult::NotThis);
  if (hs.size() < 4) return Result(SniffResult::NeedMore);
  // The length is 24 bits, big-endian, and leaves out the four header bytes: 00 02 00 means 512,
  // so 516 bytes must be held.
  size_t len = (static_cast<uint8_t>(hs[1]) << 16) | (static_cast<uint8_t>(hs[2]) << 8) |
               static_cast<uint8_t>(hs[3]);
  // A length over the limit is refused at once; waiting for it would hold up the flow for a
  // message that is not going to be accepted.
  if (len > kMaxClientHello) return Result(SniffResult::NotThis);
  if (hs.size() < 4 + len) return Result(SniffResult::NeedMore);
  auto host = HelloServerName(hs.substr(4, len));
  // The message is whole, so more bytes would not bring a name: the answer is final.
  if (!host) return Result(SniffResult::NotThis);
  return Found(std::move(*host), protocol);
}

// The contexts sit in unique_ptr with these deleters, so each early return frees them.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The chain stops at the first failing call, starting with a null context, and out counts only
// when the result is true. len goes in as the room in out and comes back as the bytes written,
// which must be the full 32 of SHA-256.
bool HkdfExtract(std::string_view salt, std::string_view ikm, std::array<uint8_t, 32>* out) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> c(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  size_t len = out->size();
  return c && EVP_PKEY_derive_init(c.get()) == 1 &&
         EVP_PKEY_CTX_set_hkdf_md(c.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_hkdf_mode(c.get(), EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_salt(c.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                                     static_cast<int>(salt.size())) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_key(c.get(), reinterpret_cast<const unsigned char*>(ikm.data()),
                                    static_cast<int>(ikm.size())) == 1 &&
         EVP_PKEY_derive(c.get(), out->data(), &len) == 1 && len == out->size();
}

// TLS 1.3's HKDF-Expand-Label with an empty context.
bool ExpandLabel(const uint8_t* secret, size_t secret_len, std::string_view label, uint8_t* out,
                 size_t out_len) {
  // The label block: output length in two bytes, label length with its "tls13 " prefix, the label,
  // and a zero for the empty context. For "quic key" and 16 bytes that is 00 10, 0e (6 + 8),
  // "tls13 quic key", 00.
  std::string info;
  info += static_cast<char>(out_len >> 8);
  info += static_cast<char>(out_len & 0xff);
  info += static_cast<char>(6 + label.size());
  info += "tls13 ";
  info += label;
  info += '\0';
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> c(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  size_t len = out_len;
  return c && EVP_PKEY_derive_init(c.get()) == 1 &&
         EVP_PKEY_CTX_set_hkdf_md(c.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_hkdf_mode(c.get(), EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_key(c.get(), secret, static_cast<int>(secret_len)) == 1 &&
         EVP_PKEY_CTX_add1_hkdf_info(c.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                     static_cast<int>(info.size())) == 1 &&
         EVP_PKEY_derive(c.get(), out, &len) == 1 && len == out_len;
}

// Encrypts one 16-byte block of ciphertext with the hp key. The sample must hold 16 bytes, which
// OpenInitial checks first; it uses at most the first five bytes of the mask.
bool HeaderMask(const QuicInitialKeys& k, std::string_view sample, uint8_t mask[16]) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  int len = 0;
  return c && EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, k.hp.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1 &&
         EVP_EncryptUpdate(c.get(), mask, &len,
                           reinterpret_cast<const unsigned char*>(sample.data()), 16) == 1 &&
         len == 16;
}

// Removes header protection and decrypts one Initial packet whose packet
// number starts at pn_offset; the plaintext payload (the frames).
std::optional<std::string> OpenInitial(std::string_view pkt, size_t pn_offset,
                                       const QuicInitialKeys& k) {
  // The sample starts four bytes past pn_offset, as if the packet number had its longest form,
  // because its real length is still masked at this point.
  if (pkt.size() < pn_offset + 4 + 16) return std::nullopt;
  uint8_t mask[16];
  if (!HeaderMask(k, pkt.substr(pn_offset + 4, 16), mask)) return std::nullopt;
  std::string header(pkt.substr(0, pn_offset + 4));
  // In a long header only the low four bits of the first byte are masked. They must be cleared
  // before the next line, which takes the packet number's length from the lowest two: 0 to 3 stand
  // for 1 to 4 bytes.
  header[0] = static_cast<char>(header[0] ^ (mask[0] & 0x0f));
  size_t pn_len = (static_cast<uint8_t>(header[0]) & 3) + 1;
  uint64_t pn = 0;
  for (size_t i = 0; i < pn_len; i++) {
    header[pn_offset + i] = static_cast<char>(header[pn_offset + i] ^ mask[1 + i]);
    pn = (pn << 8) | static_cast<uint8_t>(header[pn_offset + i]);
  }
  // The unmasked header, up to and including the packet number, is authenticated along with the
  // payload. One byte too many or too few makes decryption fail.
  header.resize(pn_offset + pn_len);
  std::string_view sealed = pkt.substr(pn_offset + pn_len);
  if (sealed.size() < 16) return std::nullopt;
  std::string_view ct = sealed.substr(0, sealed.size() - 16);
  std::string tag(sealed.substr(sealed.size() - 16));
  std::array<uint8_t, 12> nonce = k.iv;
  // The packet number is XORed big-endian into the last eight of the twelve bytes: 0x0102 changes
  // byte 11 by 02 and byte 10 by 01.
  for (size_t i = 0; i < 8; i++) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  std::string plain(ct.size(), '\0');
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The order matters: the cipher, then the IV length, then key and nonce. The header goes in with
  // a null output, which marks it as authenticated data, before the ciphertext; the tag must be
  // set before the final call.
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, k.key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(header.data()),
                        static_cast<int>(header.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), out, &len, reinterpret_cast<const unsigned char*>(ct.data()),
                        static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1)
    return std::nullopt;
  int tail = 0;
  // This call checks the tag. Until it succeeds the text in plain is unproven, so nothing is
  // returned on failure.
  if (EVP_DecryptFinal_ex(c.get(), out + len, &tail) != 1) return std::nullopt;
  plain.resize(static_cast<size_t>(len + tail));
  return plain;
}

// The CRYPTO stream of the Initial packets, put together from fragments that
// may come in any order, repeat or overlap.
class CryptoStream {
 public:
  bool Add(uint64_t offset, std::string_view data) {
    // The limit is the largest accepted message plus its four-byte header. Testing offset first
    // keeps the subtraction from wrapping, and no sum is formed that could overflow.
    if (offset > kMaxClientHello + 4 || data.size() > kMaxClientHello + 4 - offset) return false;
    size_t end = static_cast<size_t>(offset) + data.size();
    // Growing fills a gap with zeros, which look like data; spans_ is what tells received bytes
    // from filler. Where fragments overlap, the later one overwrites.
    if (buf_.size() < end) buf_.resize(end);
    std::copy(data.begin(), data.end(), buf_.begin() + static_cast<ptrdiff_t>(offset));
    spans_.emplace_back(static_cast<size_t>(offset), end);
    return true;
  }
  // The bytes from offset 0 that every fragment so far covers without a gap.
  std::string_view Prefix() {
    // Sorted by start, the spans can be joined in one pass: 0-100, 50-300 and 400-500 reach 300
    // and stop at the gap. The view returned holds only until the next Add.
    std::sort(spans_.begin(), spans_.end());
    size_t reach = 0;
    for (auto [lo, hi] : spans_) {
      if (lo > reach) break;
      reach = std::max(reach, hi);
    }
    return std::string_view(buf_).substr(0, reach);
  }

 private:
  std::string buf_;
  std::vector<std::pair<size_t, size_t>> spans_;
};

// The frames of a decrypted Initial; false on a frame an Initial cannot hold
// or a malformed one.
bool ReadFrames(std::string_view payload, CryptoStream* crypto) {
  Reader r(payload);
  while (r.ok() && !r.empty()) {
    // A failed read gives 0, which passes for PADDING; the loop then ends on ok() and the function
    // returns false.
    uint64_t type = r.Varint();
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK
        r.Varint();
        r.Varint();
        uint64_t ranges = r.Varint();
        r.Varint();
        // Each range takes at least two bytes, so a count above the bytes left is impossible and
        // is refused before the loop.
        if (ranges > r.left()) return false;
        for (uint64_t i = 0; i < ranges && r.ok(); i++) {
          r.Varint();
          r.Varint();
        }
        // Type 0x03 carries three ECN counts behind the ranges; they must be consumed or the next
        // frame would be read from the wrong place.
        if (type == 0x03) {
          r.Varint();
          r.Varint();
          r.Varint();
        }
        break;
      }
      case 0x06: {  // CRYPTO
        uint64_t offset = r.Varint();
        uint64_t len = r.Varint();
        // The length is compared as 64 bits before it is narrowed to size_t, so the cast cannot
        // cut it short.
        if (!r.ok() || len > r.left()) return false;
        if (!crypto->Add(offset, r.Bytes(static_cast<size_t>(len)))) return false;
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        r.Varint();
        r.Varint();
        uint64_t len = r.Varint();
        if (!r.ok() || len > r.left()) return false;
        r.Bytes(static_cast<size_t>(len));
        break;
      }
      default:
        // Frames carry no common length, so an unknown one cannot be skipped to reach the next.
        return false;
    }
  }
  return r.ok();
}

}  // namespace

// Extracts a first secret from the connection ID, expands it to the client's secret, and that to
// key, IV and header key. Only the client's side is derived, as its packets carry the ClientHello.
// When this returns false, k may be partly filled and must not be used.
bool DeriveInitialKeys(std::string_view dcid, QuicInitialKeys* k) {
  static constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                        0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  std::array<uint8_t, 32> initial{}, client{};
  return HkdfExtract(std::string_view(reinterpret_cast<const char*>(kSaltV1), sizeof kSaltV1), dcid,
                     &initial) &&
         ExpandLabel(initial.data(), initial.size(), "client in", client.data(), client.size()) &&
         ExpandLabel(client.data(), client.size(), "quic key", k->key.data(), k->key.size()) &&
         ExpandLabel(client.data(), client.size(), "quic iv", k->iv.data(), k->iv.size()) &&
         ExpandLabel(client.data(), client.size(), "quic hp", k->hp.data(), k->hp.size());
}

Sniffed SniffHttp(std::string_view b) {
  static constexpr std::string_view kMethods[] = {
      "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  // A method counts once its trailing space is there; shorter input counts while it could still
  // become one. "GE" asks for more, "GEX" is refused, and empty input asks for more.
  bool method = false, prefix = false;
  for (std::string_view m : kMethods) {
    if (b.size() >= m.size())
      method = method || b.starts_with(m);
    else
      prefix = prefix || m.starts_with(b);
  }
  if (!method) return Result(prefix ? SniffResult::NeedMore : SniffResult::NotThis);
  auto more = [&] {
    return Result(b.size() > kMaxHttpHead ? SniffResult::NotThis : SniffResult::NeedMore);
  };
  size_t eol = b.find('\n');
  if (eol == std::string_view::npos) return more();
  std::string_view line = Trim(b.substr(0, eol));
  // The version is what follows the last space; Trim has already taken the carriage return off.
  size_t last = line.rfind(' ');
  if (last == std::string_view::npos || !line.substr(last + 1).starts_with("HTTP/1."))
    return Result(SniffResult::NotThis);
  for (size_t pos = eol + 1;;) {
    size_t end = b.find('\n', pos);
    // A line that ends beyond the limit is refused even when it is complete; without a line end,
    // more() decides by the size held.
    if (end == std::string_view::npos || end > kMaxHttpHead) {
      if (end != std::string_view::npos) return Result(SniffResult::NotThis);
      return more();
    }
    std::string_view h = b.substr(pos, end - pos);
    // Lines may end in CRLF or in a bare line feed.
    if (h.ends_with('\r')) h.remove_suffix(1);
    if (h.empty()) return Result(SniffResult::NotThis);  // the headers ended without a Host
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return Result(SniffResult::NotThis);
    // The first Host header decides; a malformed value ends the search and no later one is tried.
    if (EqualFold(h.substr(0, colon), "host")) {
      auto host = HostOfHeader(Trim(h.substr(colon + 1)));
      if (!host) return Result(SniffResult::NotThis);
      return Found(std::move(*host), "http");
    }
    pos = end + 1;
  }
}

Sniffed SniffTls(std::string_view b) {
  // The handshake bytes without the record headers, since a ClientHello may be split over several
  // records. Nothing is kept between calls: b must hold the stream from its first byte each time.
  std::string hs;
  size_t pos = 0;
  for (;;) {
    std::string_view rec = b.substr(pos);
    // Each record header byte is checked as soon as it is there, so that a
    // stream that is not TLS is told apart after its first byte.
    if (!rec.empty() && static_cast<uint8_t>(rec[0]) != 0x16) return Result(SniffResult::NotThis);
    if (rec.size() >= 2 && rec[1] != 3) return Result(SniffResult::NotThis);
    if (rec.size() >= 3 && static_cast<uint8_t>(rec[2]) > 4) return Result(SniffResult::NotThis);
    if (rec.size() < 5) break;
    size_t len = (static_cast<uint8_t>(rec[3]) << 8) | static_cast<uint8_t>(rec[4]);
    // 16384 is the largest plaintext a TLS record may carry.
    if (len == 0 || len > 16384) return Result(SniffResult::NotThis);
    // substr gives what is there when the record is still incomplete, so the handshake type and
    // length can be judged before the record is whole.
    std::string_view frag = rec.substr(5, len);
    hs.append(frag);
    Sniffed s = HelloFromHandshake(hs, false, "tls");
    if (s.result != SniffResult::NeedMore) return s;
    // A partial record means the input is used up; pos must not move past its end, where substr
    // would throw.
    if (frag.size() < len) break;
    pos += 5 + len;
  }
  // The limit applies only to input that is still undecided; a complete hello has returned before
  // this.
  if (b.size() > kSniffMaxBytes) return Result(SniffResult::NotThis);
  return Result(SniffResult::NeedMore);
}

Sniffed SniffQuic(std::string_view d) {
  // Shared by all packets in d, since a ClientHello may be spread over several Initials, in one
  // datagram or in joined ones.
  CryptoStream crypto;
  bool initial = false;
  // The connection ID that keys belongs to, so that packets with the same ID share one derivation.
  // It starts empty, and an empty ID is turned away before the comparison.
  std::string keys_for;
  QuicInitialKeys keys;
  Reader r(d);
  while (!r.empty()) {
    // Padding after the last packet of a datagram, seen when datagrams of a
    // flow are joined.
    if (initial && d[d.size() - r.left()] == 0) {
      r.Int(1);
      continue;
    }
    size_t start = d.size() - r.left();
    uint8_t first = static_cast<uint8_t>(r.Int(1));
    // The top bits mark a long header and QUIC's fixed bit; both must be set. Leaving the loop
    // here, as at the other breaks, keeps what earlier packets gave.
    if ((first & 0xc0) != 0xc0) break;  // not a long header
    if (r.Int(4) != 1) break;           // QUIC v1 only
    std::string_view dcid = r.Bytes(r.Int(1) & 0xff);
    if (dcid.size() > 20) break;
    size_t scid_len = r.Int(1);
    if (scid_len > 20) break;
    r.Bytes(scid_len);
    int type = (first >> 4) & 3;
    if (type == 3) break;  // Retry: no length, nothing of ours follows
    // Only an Initial has a token before its length; reading one from another type would misplace
    // all that follows.
    if (type == 0) r.Bytes(static_cast<size_t>(r.Varint()));  // token
    uint64_t length = r.Varint();
    // One check covers the header fields read so far, and must come before length is used to cut
    // the packet out of d.
    if (!r.ok() || length > r.left()) break;
    // Counted from the start of d, while OpenInitial gets it relative to the packet. length runs
    // from here over packet number, payload and tag.
    size_t pn_offset = d.size() - r.left();
    std::string_view pkt = d.substr(start, pn_offset - start + length);
    r.Bytes(static_cast<size_t>(length));
    // These use other keys, but r is already past them, so an Initial behind them is still found.
    if (type != 0) continue;  // 0-RTT or Handshake packets coalesced behind
    if (dcid.empty()) break;
    if (keys_for != dcid) {
      if (!DeriveInitialKeys(dcid, &keys)) break;
      keys_for = std::string(dcid);
    }
    auto payload = OpenInitial(pkt, pn_offset - start, keys);
    if (!payload || !ReadFrames(*payload, &crypto)) break;
    initial = true;
  }
  // Without one opened Initial this is not taken for QUIC. With one, a gap at the start of the
  // stream leaves the prefix empty, and the answer is NeedMore.
  if (!initial) return Result(SniffResult::NotThis);
  Sniffed s = HelloFromHandshake(crypto.Prefix(), false, "quic");
  return s;
}

}  // namespace stavel::core
