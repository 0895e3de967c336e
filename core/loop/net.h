// Name lookups and TCP streams on the loop.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/internal.h"
#include "core/loop/loop.h"
#include "core/loop/stream.h"

namespace stavel::core {

using Addresses = std::vector<asio::ip::address>;

// The one place that asks the system for a name's addresses (the system's
// resolver: hosts file, its DNS servers and search domains, as every other
// program on the machine). A few lookup threads run the system's blocking
// call side by side; a caller whose context ends gets its answer at once,
// while the abandoned lookup finishes on its thread and is dropped.
class Resolver {
 public:
  // Lookups run on these threads, side by side.
  explicit Resolver(asio::thread_pool& threads) : threads_(threads) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of host (a name or an address literal, which needs no
  // lookup); family AF_INET, AF_INET6 or 0 for both.
  Task<base::Result<Addresses>> Lookup(base::Context ctx, std::string host, int family);

  struct Job;

 private:
  asio::thread_pool& threads_;
  std::atomic<size_t> waiting_{0};
};

// How many lookups may wait for a thread at once.
inline constexpr size_t kLookupQueue = 4096;

// Lookup on the shared pool for callers off the loop.
base::Result<Addresses> LookupBlocking(const base::Context& ctx, const std::string& host,
                                       int family);

// A TCP connection to host:port with the outbound's socket options (bound
// to its interface, its mark), tried address by address. The stream belongs
// to the calling coroutine's executor.
Task<base::Result<std::unique_ptr<Stream>>> DialTcpStream(base::Context ctx, std::string host,
                                                          int port, SockOpt so);
// A connected TCP socket as a stream (for servers in tests, and the dial).
std::unique_ptr<Stream> TcpStream(asio::ip::tcp::socket s);

// A UDP socket of this family on ex, with the outbound's socket options,
// bound to a port of the system's choice.
base::Result<asio::ip::udp::socket> OpenUdpSocket(const Executor& ex, int family,
                                                  const SockOpt& so);

// The socket address of a and port.
socklen_t ToSockaddr(const asio::ip::address& a, int port, sockaddr_storage* out);

// Applies the outbound's socket options to a socket of this family.
base::Error ApplySockOpt(Sock fd, int family, const SockOpt& so);

}  // namespace stavel::core
