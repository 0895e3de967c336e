// libFuzzer target: any bytes as a server's answer on a trojan or vless
// stream: the datagram framings of both and vless's answer in front of a
// stream. The first byte picks the reader. Each must end with an error or
// the end, never crash, and never fill more than the buffer it is given.
#include <sys/socket.h>

#include <cstdlib>

#include "core/fuzz/fuzz_conn.h"
#include "core/outbound/outbound.h"
#include "core/transport/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace stavel::core;
  if (size == 0) return 0;
  int pick = data[0] % 3;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto ctx = stavel::base::Context::Background();
  auto conn = std::make_unique<fuzzing::InputConn>(in);
  char buf[1500];
  if (pick == 2) {
    fuzzing::ReadAll(*VlessStream(std::move(conn)), size);
    return 0;
  }
  Dest to;
  to.host = "127.0.0.1";
  to.port = 53;
  to.family = AF_INET;
  to.addr = {127, 0, 0, 1};
  auto pc = pick == 0 ? TrojanDatagrams(std::move(conn)) : VlessDatagrams(std::move(conn), to);
  for (int i = 0; i < 100000; i++) {
    // A small buffer, so that longer datagrams are cut.
    size_t n = 1 + i % sizeof buf;
    Dest from;
    auto r = pc->ReadFrom(ctx, buf, n, &from);
    if (!r) break;
    if (*r > n || from.host.size() > 255 || from.port < 0 || from.port > 65535) std::abort();
  }
  return 0;
}
