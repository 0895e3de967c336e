// The framing of the "vmess" protocol, apart from the sockets, so that tests
// and fuzz targets can drive it: the AEAD header (alterId 0) and the legacy
// header that servers with alterId above 0 still accept.
//
// The client opens with an authenticated, sealed request header that names
// the destination, the body keys and the chunk options; the server answers
// with a sealed response header under keys derived from the request's, then
// both directions carry chunks: a two-byte size (masked with a SHAKE128
// stream over the direction's IV when the options ask for it), the payload
// (sealed unless the security is "none") and random padding whose length
// comes from the same stream.
//
// The legacy header instead opens with an HMAC-MD5 of the time under the id
// (or one of the alter ids made from it), then the same request fields under
// AES-128-CFB; the answer's header is under AES-128-CFB too, and the answer's
// body keys are MD5 of the request's rather than SHA-256. Security "zero" is
// "none" without the chunks: the body is the stream's bytes as they are.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outbound/aead.h"
#include "internal/base/error.h"

namespace stavel::core {

enum class VmessSecurity : uint8_t { Aes128Gcm = 3, Chacha20Poly1305 = 4, None = 5 };

// Request options: chunked body, masked sizes, padding.
inline constexpr uint8_t kVmessChunkStream = 0x01;
inline constexpr uint8_t kVmessChunkMasking = 0x04;
inline constexpr uint8_t kVmessGlobalPadding = 0x08;

inline constexpr uint8_t kVmessTcp = 1;
inline constexpr uint8_t kVmessUdp = 2;

// The largest payload one chunk of ours carries.
inline constexpr size_t kVmessMaxPayload = 8192;

using Uuid = std::array<uint8_t, 16>;
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" or 32 hex digits.
std::optional<Uuid> ParseUuid(std::string_view text);

// The options a client sends for a security: sizes masked always, padding
// with the AEAD securities.
uint8_t VmessOptions(VmessSecurity sec);

// The key the user's id stands for in the header.
std::array<uint8_t, 16> VmessCmdKey(const Uuid& id);
// The protocol's key derivation: HMAC-SHA256 nested once per path element.
std::array<uint8_t, 32> VmessKdf(std::string_view key,
                                 std::initializer_list<std::string_view> path);

// What one request says, and the keys of its body.
struct VmessRequest {
  uint8_t command = kVmessTcp;
  Dest dest;
  VmessSecurity security = VmessSecurity::Aes128Gcm;
  uint8_t options = 0;
  std::array<uint8_t, 16> key{}, iv{};
  uint8_t auth = 0;  // the byte the response must echo
  bool legacy = false;  // the legacy header, and the answer's keys that go with it
};

// A request with fresh random keys.
base::Result<VmessRequest> NewVmessRequest(uint8_t command, const Dest& dest,
                                           VmessSecurity security);
// The sealed request header; now is the time in seconds since the epoch.
base::Result<std::string> SealVmessRequest(const std::array<uint8_t, 16>& cmd_key,
                                           const VmessRequest& req, int64_t now);

// The request's fields in the clear, from the version to the checksum.
base::Result<std::string> VmessRequestFields(const VmessRequest& req);

// The alter ids that a primary id with alterId n stands for, in order.
std::vector<Uuid> VmessAlterIds(const Uuid& primary, size_t n);
// The legacy request header: the authentication of id (the primary or one
// of its alter ids) at now, then the request's fields under the primary's
// command key.
base::Result<std::string> SealVmessLegacyRequest(const Uuid& primary, const Uuid& id,
                                                 const VmessRequest& req, int64_t now);

// AES-128 in CFB mode as a stream cipher: any number of bytes at a time.
class AesCfb {
 public:
  static base::Result<AesCfb> New(const std::array<uint8_t, 16>& key,
                                  const std::array<uint8_t, 16>& iv, bool encrypt);
  AesCfb(AesCfb&&) noexcept;
  AesCfb& operator=(AesCfb&&) noexcept;
  ~AesCfb();
  // Appends in, enciphered or deciphered, to *out.
  base::Error Apply(std::string_view in, std::string* out);

 private:
  struct Ctx;
  explicit AesCfb(std::unique_ptr<Ctx> c);
  std::unique_ptr<Ctx> c_;
};

// One direction's chunks as the sender writes them.
class VmessWriter {
 public:
  // key and iv are the direction's body key and IV.
  static base::Result<VmessWriter> New(VmessSecurity sec, uint8_t options,
                                       const std::array<uint8_t, 16>& key,
                                       const std::array<uint8_t, 16>& iv);
  // Appends data as chunks of at most kVmessMaxPayload to *out.
  base::Error Append(std::string_view data, std::string* out);
  // Appends one chunk; data must fit one.
  base::Error AppendChunk(std::string_view data, std::string* out);

 private:
  VmessWriter() = default;
  VmessSecurity sec_ = VmessSecurity::None;
  uint8_t options_ = 0;
  std::optional<Aead> aead_;
  std::array<uint8_t, 16> iv_{};
  uint16_t count_ = 0;
  std::optional<Shake128> mask_;
};

// The server's answer: its response header and then its chunks, fed with the
// bytes as they come. It holds at most one chunk besides what one Feed brings.
class VmessReader {
 public:
  // From the request the answer belongs to.
  static base::Result<VmessReader> New(const VmessRequest& req);
  // Calls chunk with the payload of every whole chunk so far. After an error
  // the reader stays failed.
  base::Error Feed(std::string_view in, const std::function<void(std::string_view)>& chunk);
  // The same, appending the payloads to *plain.
  base::Error Feed(std::string_view in, std::string* plain);
  // Whether the server has sent the chunk that ends its direction.
  bool Ended() const { return ended_; }
  // Whether the bytes so far end inside a header or a chunk.
  bool Partial() const {
    return !buf_.empty() || step_ == Step::Head || step_ == Step::LegacyCommand ||
           step_ == Step::Body;
  }

 private:
  VmessReader() = default;
  base::Error FeedTo(std::string_view in, std::string* plain,
                     const std::function<void(std::string_view)>* chunk);
  // Takes one whole piece of what step_ reads.
  base::Error Take(std::string_view unit, std::string* plain,
                   const std::function<void(std::string_view)>* chunk);
  enum class Step { HeadLen, Head, LegacyHead, LegacyCommand, Raw, Size, Body };
  Step step_ = Step::HeadLen;
  std::optional<AesCfb> cfb_;  // the legacy response header's
  VmessSecurity sec_ = VmessSecurity::None;
  uint8_t options_ = 0;
  uint8_t auth_ = 0;
  std::array<uint8_t, 16> key_{}, iv_{};  // the response's
  std::optional<Aead> aead_;
  std::optional<Shake128> mask_;
  uint16_t count_ = 0;
  size_t need_ = 0;     // bytes of the header or chunk being read
  size_t padding_ = 0;  // of the chunk being read
  bool ended_ = false;
  std::string buf_;
  std::string scratch_;  // a chunk opened for the callback
  base::Error failed_;
};

}  // namespace stavel::core
