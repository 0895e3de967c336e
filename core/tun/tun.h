// The TUN device seam: IP packets in and out of the adapter. Linux opens
// /dev/net/tun; Windows runs a Wintun adapter behind the same class.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/internal.h"
#include "internal/base/error.h"

namespace stavel::core {

// What the device finishes for a packet written to it.
struct TxOffload {
  // The TCP checksum at csumOffset after csumStart is left to the device;
  // the field holds the pseudo-header sum.
  bool needsCsum = false;
  uint16_t csumStart = 0, csumOffset = 0;
  // A TCP/IPv4 segment larger than the MTU, cut by the device into
  // segments of this payload size; 0 for a packet that fits.
  uint16_t gsoSize = 0;
  uint16_t hdrLen = 0;  // IP and TCP header length of such a segment
};

#ifdef _WIN32
// An event that is signalled when packets arrive after Read found none.
using TunHandle = void*;
inline const TunHandle kNoTunHandle = nullptr;
#else
// A descriptor that is readable while packets wait.
using TunHandle = int;
inline constexpr TunHandle kNoTunHandle = -1;
#endif

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // What the stack's thread sleeps on; kNoTunHandle for a device that is
  // only driven by hand.
  virtual TunHandle WaitHandle() const = 0;
  // One packet into buf (cut to n bytes); 0 when none waits.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // One packet made of parts, whole or not at all; safe from any thread. A
  // full device queue drops it, as a link would.
  virtual base::Error Write(std::span<const std::string_view> parts, const TxOffload& o) = 0;
  // Whether Write takes checksum and segmentation offloads.
  virtual bool Offloads() const = 0;
  virtual int Mtu() const = 0;
};

// The TUN adapter, held open for the instance's life; closing it removes it.
base::Result<std::unique_ptr<TunDevice>> OpenTun(const TunCfg& t);

// The sleep of the stack's thread: until the device has packets, another
// thread wakes it, or the time is up.
class TunWaker {
 public:
  static base::Result<std::unique_ptr<TunWaker>> Open();
  ~TunWaker();
  TunWaker(const TunWaker&) = delete;
  TunWaker& operator=(const TunWaker&) = delete;
  // From any thread; a wake while nobody sleeps ends the next sleep at once.
  void Wake();
  // Whether the device's handle shows packets; a failure ends the loop.
  base::Result<bool> Wait(TunHandle dev, int timeout_ms);

 private:
  explicit TunWaker(TunHandle own) : own_(own) {}
  TunHandle own_;
};

}  // namespace stavel::core
