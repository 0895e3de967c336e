// libFuzzer target: any bytes as a server's answer on a trojan or vless
// stream: the datagram framings of both and vless's answer in front of a
// stream. The first byte picks the reader. Each must end with an error or
// the end, never crash, and never fill more than the buffer it is given.
#include <sys/socket.h>

#include <cstdlib>

#include "core/fuzz/fuzz_conn.h"
#include "core/outbound/outbound.h"
#include "core/transport/transport.h"

namespace {

using namespace stavel::core;

Task<void> ReadDatagrams(std::unique_ptr<stavel::core::Datagrams> pc) {
  char buf[1500];
  for (int i = 0; i < 100000; i++) {
    // A small buffer, so that longer datagrams are cut.
    size_t n = 1 + i % sizeof buf;
    Dest from;
    auto r = co_await pc->ReadFrom(std::span<char>(buf, n), &from);
    if (!r) break;
    if (*r > n || from.host.size() > 255 || from.port < 0 || from.port > 65535) std::abort();
  }
}

Task<void> ReadStream(std::unique_ptr<stavel::core::Stream> s, size_t size) {
  co_await fuzzing::ReadAllStream(*s, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int pick = data[0] % 3;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto conn = std::make_unique<fuzzing::InputStream>(in);
  if (pick == 2) {
    fuzzing::RunHere(ReadStream(VlessStream(std::move(conn)), size));
    return 0;
  }
  Dest to;
  to.host = "127.0.0.1";
  to.port = 53;
  to.family = AF_INET;
  to.addr = {127, 0, 0, 1};
  auto pc = pick == 0 ? TrojanDatagrams(std::move(conn)) : VlessDatagrams(std::move(conn), to);
  fuzzing::RunHere(ReadDatagrams(std::move(pc)));
  return 0;
}
