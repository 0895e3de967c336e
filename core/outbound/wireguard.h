// The WireGuard protocol of the "wireguard" outbound, as a client (always
// the initiator), apart from the sockets so that tests and fuzz targets can
// drive it: bytes in and bytes out, time as an argument.
//
// The handshake is Noise IKpsk2 over X25519, ChaCha20-Poly1305 and BLAKE2s
// (OpenSSL underneath; XChaCha20 for the cookie is HChaCha20 in front of
// OpenSSL's ChaCha20-Poly1305). Transport data is ChaCha20-Poly1305 under
// the session's keys with a 64-bit counter and a replay window. The timers
// are the protocol's own: rekey after 120 s or 2^60 messages, reject after
// 180 s, handshake retries every 5 s for 90 s, a keep-alive 10 s after data
// that nothing answered, the persistent keep-alive when set, and a new
// handshake when data sent finds no answer in 15 s.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outbound/aead.h"
#include "internal/base/error.h"

namespace stavel::core {

using WgKey = std::array<uint8_t, 32>;

// The public key of a private one (X25519).
base::Result<WgKey> WgPublicKey(const WgKey& priv);
// A key from its base64 text.
base::Result<WgKey> WgParseKey(std::string_view base64);

// BLAKE2s-256 over the concatenation of parts, and the keyed 16-byte MAC.
std::array<uint8_t, 32> WgHash(std::initializer_list<std::string_view> parts);
std::array<uint8_t, 16> WgMac(std::string_view key, std::string_view data);
// XChaCha20-Poly1305 opening (the cookie reply's); false when it fails.
bool WgXOpen(const WgKey& key, const uint8_t* nonce24, std::string_view sealed,
             std::string_view ad, std::string* out);
// HChaCha20 of a key and a 16-byte nonce (for XChaCha20).
WgKey HChaCha20(const WgKey& key, const uint8_t* nonce16);

inline constexpr uint8_t kWgInitiation = 1, kWgResponse = 2, kWgCookie = 3, kWgData = 4;
inline constexpr size_t kWgInitiationSize = 148, kWgResponseSize = 92, kWgCookieSize = 64;
inline constexpr size_t kWgDataHeader = 16;  // type, receiver, counter

// Milliseconds of a monotonic clock that the caller reads.
using WgMs = int64_t;

struct WgConfig {
  WgKey localPrivate{};
  WgKey remotePublic{};
  WgKey presharedKey{};       // zeros: none
  int keepAliveSeconds = 0;   // 0: no persistent keep-alive
  std::array<uint8_t, 3> reserved{};  // the bytes after the type in what we send
  // The TAI64N label of now; by default the wall clock's.
  std::function<std::array<uint8_t, 12>()> timestamp;
};

// One peer's tunnel.
class WgTunnel {
 public:
  static base::Result<std::unique_ptr<WgTunnel>> New(WgConfig cfg);
  ~WgTunnel();

  // An IP packet to the peer: sealed at once over a live session, else
  // held (a bounded queue) until a handshake completes, which it starts.
  void Send(std::string_view packet, WgMs now);
  // A datagram from the peer's endpoint; the IP packets in it go to packet.
  // Anything that does not authenticate is dropped and said in the error.
  base::Error Receive(std::string_view datagram, WgMs now,
                      const std::function<void(std::string_view)>& packet);
  // Runs what the timers want by now: retries, rekeying, keep-alives.
  void Tick(WgMs now);
  // When Tick is wanted next (now or later); nullopt: not until Send or Receive.
  std::optional<WgMs> NextTick() const;
  // Datagrams to send to the endpoint, in order.
  std::vector<std::string> TakeOutput();

  // Whether a session can carry data now.
  bool Established(WgMs now) const;
  // Why the packets waiting were dropped: the handshake found no answer for
  // 90 s. Cleared by the next handshake that completes.
  const base::Error& Failure() const { return failed_; }
  // Handshakes completed so far.
  int Handshakes() const { return handshakes_; }

  struct Session;
  struct Pending;

 private:
  WgTunnel() = default;
  void StartHandshake(WgMs now);
  void SendInitiation(WgMs now);
  void Seal(Session& s, std::string_view packet, WgMs now);
  void Flush(WgMs now);
  base::Error OnResponse(std::string_view msg, WgMs now);
  base::Error OnCookie(std::string_view msg);
  base::Error OnData(std::string_view msg, WgMs now,
                     const std::function<void(std::string_view)>& packet);
  Session* Current(WgMs now);

  WgConfig cfg_;
  WgKey localPublic_{};
  std::array<uint8_t, 32> mac1Key_{};    // HASH("mac1----" || the peer's key)
  WgKey cookieKey_{};                    // HASH("cookie--" || the peer's key)
  std::array<uint8_t, 32> initHash_{}, initChain_{};  // the protocol's start, with the peer's key
  std::unique_ptr<Pending> hs_;          // the handshake under way
  WgMs hsStarted_ = 0;                   // the first initiation of this attempt
  bool hsActive_ = false;
  std::optional<std::array<uint8_t, 16>> cookie_;
  WgMs cookieAt_ = 0;
  std::unique_ptr<Session> cur_, prev_;
  std::deque<std::string> queue_;
  std::vector<std::string> out_;
  WgMs lastSent_ = -1;          // anything sent
  WgMs lastReceived_ = -1;      // anything authenticated received
  WgMs keepAliveDue_ = -1;      // data came in and nothing went back since
  WgMs unanswered_ = -1;        // data went out and nothing came back since
  bool rekeyAsked_ = false;     // by an old session's data (once per session)
  int handshakes_ = 0;
  base::Error failed_;
};

}  // namespace stavel::core
