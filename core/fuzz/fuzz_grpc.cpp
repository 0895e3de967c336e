// libFuzzer target: any bytes as what a gRPC server sends, in pieces the
// input chooses: to the message reader as a response body, and to the
// HTTP/2 client after a valid server preface, so that frames past the
// settings are reached. Nothing may crash and no data may appear from
// nowhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/transport/grpc.h"
#include "core/transport/h2.h"

using namespace stavel::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = data[0] + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  GrpcReader r;
  size_t got = 0;
  for (size_t at = 0; at < in.size(); at += step)
    if (r.Feed(in.substr(at, step), [&](std::string_view b) { got += b.size(); })) break;
  if (got > in.size()) std::abort();

  auto h = H2Request::New(GrpcTarget("localhost:443", "svc", (data[0] & 1) != 0, true));
  if (!h) std::abort();
  (void)(*h)->Output();
  // An empty SETTINGS frame: the server's preface.
  std::string wire("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  wire += in;
  for (size_t at = 0; at < wire.size(); at += step) {
    if ((*h)->Feed(std::string_view(wire).substr(at, step))) break;
    (void)(*h)->Output();
    if ((*h)->TakeBody().size() > wire.size()) std::abort();
  }
  (*h)->ConnectionEnded();
  return 0;
}
