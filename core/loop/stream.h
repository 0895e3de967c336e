// The asynchronous streams and datagram associations every outbound and
// transport is written on, and the blocking Conn/PacketConn over them for
// callers off the loop.
//
// A stream belongs to the executor it was dialled on (a flow's strand): its
// operations are started there, one Read and one Write at a time, which may
// be pending at once. Close may be called on that executor at any moment;
// it ends the pending operations, which then return errors.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/internal.h"
#include "core/loop/loop.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace stavel::core {

class PacketConn;

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to buf.size() bytes. 0 is the peer's clean end of its direction (a
  // TCP FIN, a TLS close_notify, a WebSocket close frame, an AEAD stream
  // ending between chunks); a stream that ends any other way (cut inside a
  // record or chunk, a FIN without close_notify) is an error, so that a
  // truncated stream never looks whole.
  virtual Task<base::Result<size_t>> Read(std::span<char> buf) = 0;
  // All of data, or an error.
  virtual Task<base::Error> Write(std::string_view data) = 0;
  // Ends the sending direction as the protocol carries it (a TCP
  // write-shutdown after the last chunk, an end-of-stream chunk, TLS
  // close_notify, a WebSocket close frame); reading goes on.
  virtual Task<base::Error> CloseWrite() = 0;
  // Aborts both directions (a TCP reset where there is a socket) and ends
  // the pending operations. Later calls do nothing.
  virtual void Close() = 0;
};

// A UDP association: datagrams to and from any destination.
class Datagrams {
 public:
  virtual ~Datagrams() = default;
  virtual Task<base::Error> WriteTo(std::string_view payload, const Dest& to) = 0;
  // One datagram into buf (a longer one is cut to its size), its source in
  // *from.
  virtual Task<base::Result<size_t>> ReadFrom(std::span<char> buf, Dest* from) = 0;
  virtual void Close() = 0;
};

// Reads exactly buf.size() bytes; an end before that is an error.
Task<base::Error> ReadFull(Stream& s, std::span<char> buf);

// ---- Blocking facades ---------------------------------------------------------

// The blocking Conn over a stream for callers off the loop: each call runs
// the operation on the stream's executor and waits for it; a context that
// ends closes the stream. Read and Write may be called on two threads at
// once.
std::unique_ptr<Conn> BlockingConn(std::shared_ptr<IoPool> pool, Executor ex,
                                   std::unique_ptr<Stream> s);
// The same for a datagram association.
std::unique_ptr<PacketConn> BlockingPacketConn(std::shared_ptr<IoPool> pool, Executor ex,
                                               std::unique_ptr<Datagrams> d);

}  // namespace stavel::core
