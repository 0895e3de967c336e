// The TUN device seam: IP packets in and out of the adapter. Linux opens
// /dev/net/tun; the Windows adapter implements the same class.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "platform/proxycore/internal.h"

namespace stavel::proxycore {

// What the device finishes for a packet written to it.
struct TxOffload {
  // The TCP checksum at csum_offset after csum_start is left to the device;
  // the field holds the pseudo-header sum.
  bool needs_csum = false;
  uint16_t csum_start = 0, csum_offset = 0;
  // A TCP/IPv4 segment larger than the MTU, cut by the device into
  // segments of this payload size; 0 for a packet that fits.
  uint16_t gso_size = 0;
  uint16_t hdr_len = 0;  // IP and TCP header length of such a segment
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // The descriptor that is readable while packets wait.
  virtual int WaitHandle() const = 0;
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

}  // namespace stavel::proxycore
